// The settings page's controls: one per setting, built from settings.json (the names, words and
// ranges that sensor.cgi itself accepts) in the groups of presentation.js and the texts of the
// language shown; what the user has changed, the controls that have no effect in the current
// state, the picture (the camera's snapshot where camera.json names one, else the sample drawing)
// and the panel for connecting a recorder. The exchanges with the camera are in app.js.
"use strict";

// The layout of style.css below which the page is one column with the action bar at the bottom.
const PHONE = window.matchMedia("(max-width: 820px)");

// How settings show on the sample picture, by setting name. A level is given as a factor: 1 at
// the middle of its range, 0 at the bottom, 2 at the top. A switch is on when its word is stored
// as a digit other than 0. Settings the schema lacks simply do not show.
const PICTURE_LEVELS = {
  brightness: (factor) => `brightness(${factor.toFixed(3)})`,
  contrast: (factor) => `contrast(${factor.toFixed(3)})`,
  saturation: (factor) => `saturate(${factor.toFixed(3)})`,
  sharpness: (factor) => {
    setSharpness(factor - 1);
    return "url(#sharpness-filter)";
  },
};
const PICTURE_SWITCHES = {
  mirror: "scaleX(-1)",
  flip: "scaleY(-1)",
};
// The settings whose effect a picture shows plainly: a picture taken after one of them was sent
// that is the same as the one before proves the image daemon has not (yet) acted on it.
const PICTURE_SETTINGS = [...Object.keys(PICTURE_LEVELS), ...Object.keys(PICTURE_SWITCHES)];

const page = {
  schema: [],          // the settings, in report order
  document: null,      // settings.json as read
  timing: null,        // the program's fixed waits, from settings.json
  protocol: null,      // the program's parameters, answer keys and refusal lines
  resetKeeps: null,    // the setting a reset reports as stored
  stored: null,        // the last report: what the camera has stored; null until one arrived
  controls: new Map(), // name -> control
  groups: new Map(),   // group id -> its box, heading, change count and controls
  working: false,
  reached: false,      // a report has arrived since the page was loaded
  previewShowing: false, // a preview may be on the camera, sent from this browser
  unknown: false,      // an answer left open what is stored, and no report has come since
  facts: null,         // camera.json: this camera's device, snapshot and ONVIF ways in
  snapshot: null,      // the last snapshot asked for: { state: loading, shown or failed, at,
                       // pixels once shown, sent: what the daemon had been sent when asked }
  sent: {},            // the values of the picture's settings the image daemon was last sent
  elsewhere: new Map(), // name -> the value shown before another client changed it
  unseen: false,       // a change made elsewhere is marked that no Save has been asked about yet
  actions: 0,          // counts the exchanges started, so a poll's late answer is dropped
  live: {              // previews sent while a control moves (app.js)
    timer: null,       // the next one, waiting for its turn
    running: null,     // the one under way: a promise that ends with it
    last: -Infinity,   // when the last one was sent (performance.now)
    told: {},          // every setting's value as the image daemon was last sent it
    shown: false,      // a live preview was sent since the stored settings were last taken up
  },
  edits: 0,            // counts every edit, so a request knows which came after it started
  message: null,       // what the message box says, kept to say it again in another language
  firstReport: null,   // the report asked for as the page starts, until load() reads it
};

const $ = (id) => document.getElementById(id);

function element(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "class") node.className = value;
    else if (name === "text") node.textContent = value;
    else node.setAttribute(name, value);
  }
  node.append(...children);
  return node;
}

// ---- controls ----

function rangeControl(setting) {
  const id = `control-${setting.name}`;
  const slider = element("input", {
    type: "range", min: setting.min, max: setting.max, step: 1, "aria-labelledby": `label-${setting.name}`,
  });
  // A text field, not a number field: a number field hides what was typed ("1e2", "12.5") and
  // reports an unreadable entry as empty.
  const number = element("input", {
    type: "text", id, inputmode: "numeric", autocomplete: "off", spellcheck: "false",
  });
  // While the field holds what may not be sent, the slider (and so the picture) shows the value
  // it had before this edit began, never a half-typed number that happens to parse.
  let before = null;
  // What the step shown means on this camera, beside it ("1/250 s"), where camera.json says.
  const meaning = element("span", { class: "step", "aria-hidden": "true" });
  const showMeaning = () => {
    const text = stepMeaning(setting, slider.value);
    meaning.textContent = text ?? "";
    if (text === null) slider.removeAttribute("aria-valuetext");
    else slider.setAttribute("aria-valuetext", t("stepValue", { value: slider.value, meaning: text }));
  };
  number.addEventListener("focus", () => { before = slider.value; });
  number.addEventListener("blur", () => { before = null; });
  slider.addEventListener("input", () => {
    number.value = slider.value;
    showMeaning();
  });
  number.addEventListener("input", () => {
    if (numberProblem(number.value, setting) === null) slider.value = number.value;
    else slider.value = before ?? page.stored?.[setting.name] ?? slider.value;
    showMeaning();
  });
  const hasSteps = stepMeaning(setting, setting.min) !== null;
  return {
    inputs: [slider, number],
    field: number,
    slider,
    body: element("div", { class: hasSteps ? "pair stepped" : "pair" }, slider, number, ...(hasSteps ? [meaning] : [])),
    about: () => rangeLine(setting),
    read: () => number.value,
    write: (value) => {
      number.value = value;
      if (numberProblem(value, setting) === null) slider.value = value;
      showMeaning();
    },
    problem: () => numberProblem(number.value, setting),
    number: () => Number(slider.value),
    retext: showMeaning,
  };
}

function wordsControl(setting) {
  const select = element("select", { id: `control-${setting.name}` });
  let extra = null;
  const fill = () => {
    const value = select.value;
    select.replaceChildren();
    for (const word of setting.words) {
      select.append(element("option", { value: word, text: wordText(setting, word) }));
    }
    // A stored value outside the accepted words is shown as it is, so nothing hides it.
    if (extra !== null) select.append(element("option", { value: extra, text: t("page.storedWord", { word: extra }) }));
    select.value = value;
  };
  fill();
  return {
    inputs: [select],
    field: select,
    body: select,
    about: () => "",
    read: () => select.value,
    write: (value) => {
      extra = setting.words.includes(value) ? null : value;
      fill();
      select.value = value;
    },
    problem: () => null,
    fileValue: () => setting.file_values[setting.words.indexOf(select.value)],
    retext: fill,
  };
}

// A setting without a check the page knows: its text as it stands.
function textControl(setting) {
  const input = element("input", { type: "text", id: `control-${setting.name}` });
  return {
    inputs: [input], field: input, body: input, about: () => "",
    read: () => input.value, write: (value) => { input.value = value; }, problem: () => null,
    retext: () => {},
  };
}

function buildGroups() {
  const groups = new Map();
  for (const id of [...GROUPS, "other"]) {
    const grid = element("div", { class: "grid" });
    const count = element("span", { class: "group-changes" });
    const heading = element("h2", { id: `group-${id}` });
    const box = element("details", { class: "group", "data-group": id, "aria-labelledby": `group-${id}` },
      element("summary", {}, heading, count), grid);
    groups.set(id, { id, box, heading, grid, count, controls: [] });
  }
  // Within a group, in the order of the presentation table; settings without an entry last.
  const order = Object.keys(ARRANGEMENT);
  const rank = (setting) => (order.includes(setting.name) ? order.indexOf(setting.name) : order.length);
  for (const setting of [...page.schema].sort((a, b) => rank(a) - rank(b))) {
    const group = groups.get(ARRANGEMENT[setting.name]?.group) || groups.get("other");
    const control = buildControl(setting);
    group.grid.append(control.card);
    group.controls.push(control);
    control.group = group;
  }
  for (const group of groups.values()) {
    if (group.controls.length === 0) continue;
    // On a phone only the first group starts open, so the page is not one long column.
    group.box.open = !PHONE.matches || group === groups.get(GROUPS[0]);
    $("groups").append(group.box);
  }
  page.groups = groups;
}

function buildControl(setting) {
  const name = setting.name;
  const control = setting.kind === "range" ? rangeControl(setting)
    : setting.kind === "words" ? wordsControl(setting) : textControl(setting);
  const entry = ARRANGEMENT[name] || {};
  const label = element("label", { for: control.field.id, id: `label-${name}` });
  const help = element("span", { class: "help-line" });
  const range = element("span", { class: "range" });
  const was = element("span", { class: "was" });
  const note = element("p", { class: "note", id: `note-${name}` });
  const error = element("p", { class: "field-error", id: `error-${name}` });
  const other = element("p", { class: "elsewhere-note", id: `elsewhere-${name}` });
  const card = element("div", { class: "setting", "data-setting": name, "data-kind": setting.kind },
    label, control.body, element("p", { class: "about", id: `help-${name}` }, help, range),
    note, other, error, element("div", { class: "meta" }, was));
  for (const input of control.inputs) {
    input.setAttribute("aria-describedby", `help-${name} note-${name} elsewhere-${name} error-${name}`);
    input.addEventListener("input", () => edited(control));
  }
  // The field's refusal shows once the entry is left, and goes as soon as it is mended.
  control.field.addEventListener("change", () => showProblem(control));
  Object.assign(control, { setting, entry, card, label, help, range, was, note, other, error, dirty: false, editedAt: 0 });
  page.controls.set(name, control);
  retextControl(control);
  return control;
}

// The control's texts in the language shown.
function retextControl(control) {
  const { name } = control.setting;
  control.label.textContent = labelOf(name);
  const help = TABLES[currentLanguage()].settings[name]?.help;
  control.help.textContent = help ? `${help} ` : "";
  const about = control.about();
  control.range.textContent = about ? `${about}.` : "";
  control.retext();
}

function retextGroups() {
  for (const group of page.groups.values()) {
    group.heading.textContent = group.id === "other" ? t("page.otherGroup") : t(`groups.${group.id}`);
  }
  for (const control of page.controls.values()) {
    retextControl(control);
    if (control.error.textContent) showProblem(control);
  }
}

function edited(control) {
  control.dirty = true;
  control.editedAt = ++page.edits;
  control.card.classList.remove("refused");
  if (control.error.textContent) showProblem(control);
  // An old message no longer speaks of what is on the page; a running request's notice stays.
  if (!page.working) hideMessage();
  refresh();
  adjusted();
}

function showProblem(control) {
  const problem = control.problem();
  control.error.textContent = problem || "";
  control.card.classList.toggle("invalid", problem !== null);
  control.field.setAttribute("aria-invalid", problem !== null ? "true" : "false");
  return problem;
}

// An automatic switch is on while its word is stored as a digit other than 0.
function isOn(control) {
  return Number(control.fileValue()) > 0;
}

// The first switch whose state leaves this control without effect, or null.
function unmetCondition(control) {
  for (const [name, wanted] of control.entry.appliesWhile || []) {
    const by = page.controls.get(name);
    if (by === undefined || by.fileValue === undefined) continue;
    if (isOn(by) !== (wanted === "on")) return by;
  }
  return null;
}

// A control is off while a switch it depends on is not as it needs; a manual control that an
// automatic switch overrides says that the camera sets it itself.
function applyConditions() {
  for (const control of page.controls.values()) {
    const by = unmetCondition(control);
    for (const input of control.inputs) input.disabled = by !== null;
    control.card.classList.toggle("inactive", by !== null);
    const values = by && { switch: labelOf(by.setting.name), word: wordText(by.setting, by.read()) };
    control.note.textContent = by === null ? ""
      : t(isOn(by) ? "notes.overridden" : "notes.inactive", values);
  }
}

function changes() {
  const changed = {};
  if (page.stored === null) return changed;
  for (const [name, control] of page.controls) {
    if (control.dirty && control.read() !== page.stored[name]) changed[name] = control.read();
  }
  return changed;
}

// Shows a report. Controls edited after the edit count `keepAfter` keep what the user typed;
// pass Infinity to overwrite every control, -1 to keep every edit.
function showReport(report, keepAfter) {
  page.stored = report;
  page.reached = true;
  $("groups").hidden = false;
  for (const [name, control] of page.controls) {
    if (control.dirty && control.editedAt > keepAfter) continue;
    control.dirty = false;
    control.write(report[name]);
    control.card.classList.remove("refused");
    if (control.error.textContent) showProblem(control);
  }
  refresh();
}

function badge() {
  if (page.working) return "working";
  if (page.unknown) return "unknown";
  if (!page.reached) return page.stored === null && $("message").hidden ? "loading" : "unreachable";
  if (Object.keys(changes()).length > 0) return "changed";
  return page.previewShowing ? "previewing" : "stored";
}

function refresh() {
  const changed = changes();
  const names = Object.keys(changed);
  for (const [name, control] of page.controls) {
    const isChanged = name in changed;
    control.card.classList.toggle("changed", isChanged);
    // Nothing is called stored while an answer has left that open.
    control.was.textContent = isChanged && !page.unknown
      ? t("page.storedValue", { value: valueText(control.setting, page.stored[name]) }) : "";
    const away = page.elsewhere.has(name);
    control.card.classList.toggle("elsewhere", away);
    control.other.textContent = away ? t("elsewhere.note", {
      before: valueText(control.setting, page.elsewhere.get(name)),
      after: valueText(control.setting, page.stored[name]),
    }) : "";
  }
  for (const group of page.groups.values()) {
    const count = group.controls.filter((control) => control.setting.name in changed).length;
    group.count.textContent = count === 0 ? "" : t("page.groupChanges", { count });
  }
  $("changes").textContent = !page.reached ? "" : names.length === 0 ? t("page.noChanges")
    : t("page.changes", { count: names.length, names: names.map(labelOf).join(", ") });
  const idle = !page.working && page.reached;
  $("save").disabled = !idle || names.length === 0;
  $("preview").disabled = !idle || names.length === 0;
  for (const id of ["reset", "reload", "backup", "restore"]) $(id).disabled = !idle;
  $("discard").disabled = page.working || names.length === 0;
  const state = badge();
  $("state").textContent = t(`state.${state}`);
  $("state").dataset.state = state;
  applyConditions();
  updatePicture();
}

// ---- the sample picture ----

function setSharpness(amount) {
  // Above the middle: an unsharp kernel; below it: a blur.
  const edge = Math.max(0, amount) * 2;
  $("sharpen").setAttribute("kernelMatrix",
    `0 ${-edge} 0 ${-edge} ${1 + 4 * edge} ${-edge} 0 ${-edge} 0`);
  $("soften").setAttribute("stdDeviation", String(Math.max(0, -amount) * 2.5));
}

function updatePicture() {
  const filters = [];
  const transforms = [];
  const shown = [];
  const lowercase = TABLES[currentLanguage()].page.listLowercase;
  const named = (name) => (lowercase ? labelOf(name).toLowerCase() : labelOf(name));
  for (const [name, effect] of Object.entries(PICTURE_LEVELS)) {
    const control = page.controls.get(name);
    if (!control || !control.number) continue;
    const { min, max } = control.setting;
    filters.push(effect((control.number() - min) / ((max - min) / 2)));
    shown.push(named(name));
  }
  for (const [name, transform] of Object.entries(PICTURE_SWITCHES)) {
    const control = page.controls.get(name);
    if (!control || !control.fileValue) continue;
    if (isOn(control)) transforms.push(transform);
    shown.push(named(name));
  }
  const picture = $("picture");
  const caption = $("picture-caption");
  if (snapshotAddress()) {
    // The camera's own picture shows what it was sent; the page draws nothing over it.
    picture.style.filter = "";
    picture.style.transform = "";
    picture.alt = t("page.snapshotAlt");
    document.querySelector(".osd").hidden = true;
    const shot = page.snapshot;
    const time = shot && shot.at.toLocaleTimeString(currentLanguage());
    caption.textContent = shot === null || shot.state === "loading" ? t("page.snapshotLoading")
      : t(shot.state === "shown" ? "page.snapshotAt" : "page.snapshotFailed", { time });
    return;
  }
  // Before a report the picture shows no setting at all.
  picture.style.filter = page.reached ? filters.join(" ") : "";
  picture.style.transform = page.reached ? transforms.join(" ") : "";
  caption.textContent = page.reached ? t("page.caption", { list: listText(shown) })
    : t("page.pictureAlt");
}

// The snapshot's address of camera.json when the page may show it: a path on this server, or an
// address of this page's own origin (the page's content policy loads pictures from there alone).
function snapshotAddress() {
  const address = page.facts?.snapshot;
  if (typeof address !== "string" || address === "") return null;
  try {
    return new URL(address, location.href).origin === location.origin ? address : null;
  } catch {
    return null;
  }
}

// ---- connecting a recorder ----

// The ONVIF Device service's addresses of camera.json's paths: on this page's own origin, and on
// the plain-HTTP port that ONVIF clients use where the camera names one.
function onvifAddresses(onvif) {
  const addresses = [];
  for (const path of onvif.paths || []) {
    addresses.push({ address: `${location.protocol}//${location.host}${path}`, plain: false });
    if (onvif.http_port && location.protocol === "https:") {
      addresses.push({ address: `http://${location.hostname}:${onvif.http_port}${path}`, plain: true });
    }
  }
  return addresses;
}

function showRecorder() {
  const box = $("recorder-facts");
  const facts = page.facts;
  if (facts === null) {
    box.replaceChildren(element("p", { text: t("recorder.noFacts") }));
    return;
  }
  const list = element("dl");
  const row = (term, ...values) => list.append(element("dt", { text: term }), ...values.map((value) => (
    typeof value === "string" ? element("dd", { text: value }) : element("dd", {}, value))));
  const onvif = facts.onvif || {};
  const addresses = onvifAddresses(onvif);
  if (addresses.length > 0) {
    row(t("recorder.address", { count: addresses.length }), ...addresses.map(({ address, plain }) => {
      const code = element("code", { class: "onvif-address", text: address });
      return plain ? element("span", {}, code, element("span", { class: "hint", text: ` (${t("recorder.plain")})` })) : code;
    }));
    if ((onvif.users || []).length > 0) row(t("recorder.login"), t("recorder.loginText", { users: listText(onvif.users) }));
    // Where the ONVIF password is and how to set it: the recorder needs it, and this page
    // neither shows nor changes it.
    if (typeof onvif.users_file === "string" && onvif.users_file !== "") {
      const values = { file: onvif.users_file, user: onvif.users?.[0] || "admin" };
      row(t("recorder.password"), t("recorder.passwordText", values),
        element("code", { class: "password-command", text: t("recorder.passwordCommand", values) }));
    }
  }
  if (facts.certificate?.sha256) row(t("recorder.fingerprint"), element("code", { class: "fingerprint", text: facts.certificate.sha256 }));
  for (const fact of ["manufacturer", "model", "firmware", "serial"]) {
    if (facts.device?.[fact]) row(t(`recorder.${fact}`), facts.device[fact]);
  }
  const intro = element("p", { text: t(addresses.length > 0 ? "recorder.intro" : "recorder.noOnvif") });
  box.replaceChildren(intro, list);
}
