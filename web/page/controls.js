// The settings page's controls: one per setting, built from settings.json (the names, words and
// ranges that sensor.cgi itself accepts) in the groups and words of presentation.js; what the user
// has changed, the manual controls an automatic switch overrides, and the sample picture. The
// exchanges with the camera are in app.js.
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

const page = {
  schema: [],          // the settings, in report order
  timing: null,        // the program's fixed waits, from settings.json
  resetKeeps: null,    // the setting a reset reports as stored
  stored: {},          // the last report: what the camera has stored
  controls: new Map(), // name -> control
  groups: new Map(),   // group id -> its box, grid, change count and controls
  working: false,
  edits: 0,            // counts every edit, so a request knows which came after it started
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
  slider.addEventListener("input", () => { number.value = slider.value; });
  number.addEventListener("input", () => {
    if (numberProblem(number.value, setting) === null) slider.value = number.value;
  });
  const unit = presentationOf[setting.name]?.unit;
  return {
    inputs: [slider, number],
    field: number,
    body: element("div", { class: "pair" }, slider, number),
    about: `${setting.min} to ${setting.max}${unit ? ` ${unit}` : ""}`,
    read: () => number.value,
    write: (value) => {
      number.value = value;
      if (numberProblem(value, setting) === null) slider.value = value;
    },
    problem: () => numberProblem(number.value, setting),
    number: () => Number(slider.value),
  };
}

function wordsControl(setting) {
  const select = element("select", { id: `control-${setting.name}` });
  const fill = (extra) => {
    select.replaceChildren();
    for (const word of setting.words) {
      select.append(element("option", { value: word, text: wordText(setting, word) }));
    }
    // A stored value outside the accepted words is shown as it is, so nothing hides it.
    if (extra !== null) select.append(element("option", { value: extra, text: `${extra} (stored)` }));
  };
  fill(null);
  return {
    inputs: [select],
    field: select,
    body: select,
    about: "",
    read: () => select.value,
    write: (value) => {
      fill(setting.words.includes(value) ? null : value);
      select.value = value;
    },
    problem: () => null,
    fileValue: () => setting.file_values[setting.words.indexOf(select.value)],
  };
}

// A setting without a check the page knows: its text as it stands.
function textControl(setting) {
  const input = element("input", { type: "text", id: `control-${setting.name}` });
  return {
    inputs: [input], field: input, body: input, about: "",
    read: () => input.value, write: (value) => { input.value = value; }, problem: () => null,
  };
}

function buildGroups() {
  const groups = new Map();
  for (const group of [...GROUPS, { id: "other", title: "Other settings" }]) {
    const grid = element("div", { class: "grid" });
    const count = element("span", { class: "group-changes" });
    const box = element("details", { class: "group", "data-group": group.id },
      element("summary", {}, element("h2", { text: group.title }), count), grid);
    groups.set(group.id, { box, grid, count, controls: [] });
  }
  // Within a group, in the order of the presentation table; settings without an entry last.
  const order = Object.keys(presentationOf);
  const rank = (setting) => (order.includes(setting.name) ? order.indexOf(setting.name) : order.length);
  for (const setting of [...page.schema].sort((a, b) => rank(a) - rank(b))) {
    const group = groups.get(presentationOf[setting.name]?.group) || groups.get("other");
    const control = buildControl(setting);
    group.grid.append(control.card);
    group.controls.push(control);
    control.group = group;
  }
  for (const group of groups.values()) {
    if (group.controls.length === 0) continue;
    // On a phone only the first group starts open, so the page is not one long column.
    group.box.open = !PHONE.matches || group === groups.get(GROUPS[0].id);
    $("groups").append(group.box);
  }
  page.groups = groups;
}

function buildControl(setting) {
  const name = setting.name;
  const control = setting.kind === "range" ? rangeControl(setting)
    : setting.kind === "words" ? wordsControl(setting) : textControl(setting);
  const entry = presentationOf[name] || {};
  const was = element("span", { class: "was" });
  const note = element("p", { class: "note", id: `note-${name}` });
  const error = element("p", { class: "field-error", id: `error-${name}` });
  const card = element("div", { class: "setting", "data-setting": name, "data-kind": setting.kind },
    element("label", { for: control.field.id, id: `label-${name}`, text: labelOf(name) }),
    control.body,
    element("p", { class: "about", id: `help-${name}` },
      entry.help ? `${entry.help} ` : "",
      control.about ? element("span", { class: "range", text: `${control.about}.` }) : ""),
    note, error,
    element("div", { class: "meta" }, was));
  for (const input of control.inputs) {
    input.setAttribute("aria-describedby", `help-${name} note-${name} error-${name}`);
    input.addEventListener("input", () => edited(control));
  }
  // The field's refusal shows once the entry is left, and goes as soon as it is mended.
  control.field.addEventListener("change", () => showProblem(control));
  Object.assign(control, { setting, entry, card, was, note, error, dirty: false, editedAt: 0 });
  page.controls.set(name, control);
  return control;
}

function edited(control) {
  control.dirty = true;
  control.editedAt = ++page.edits;
  control.card.classList.remove("refused");
  if (control.error.textContent) showProblem(control);
  // An old message no longer speaks of what is on the page; a running request's notice stays.
  if (!page.working) $("message").hidden = true;
  refresh();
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

// Manual controls are off while the automatic switch that overrides them is on.
function applyOverrides() {
  for (const control of page.controls.values()) {
    const by = page.controls.get(control.entry.overriddenBy);
    const overridden = by !== undefined && by.fileValue !== undefined && isOn(by);
    for (const input of control.inputs) input.disabled = overridden;
    control.card.classList.toggle("overridden", overridden);
    control.note.textContent = overridden
      ? `Not used while ${labelOf(by.setting.name)} is ${wordText(by.setting, by.read())}: the camera sets it itself.`
      : "";
  }
}

function changes() {
  const changed = {};
  for (const [name, control] of page.controls) {
    if (control.dirty && control.read() !== page.stored[name]) changed[name] = control.read();
  }
  return changed;
}

// Shows a report. Controls edited after the edit count `keepAfter` keep what the user typed;
// pass Infinity to overwrite every control, -1 to keep every edit.
function showReport(report, keepAfter) {
  page.stored = report;
  for (const [name, control] of page.controls) {
    if (control.dirty && control.editedAt > keepAfter) continue;
    control.dirty = false;
    control.write(report[name]);
    control.card.classList.remove("refused");
    if (control.error.textContent) showProblem(control);
  }
  refresh();
}

function refresh() {
  const changed = changes();
  const names = Object.keys(changed);
  for (const [name, control] of page.controls) {
    const isChanged = name in changed;
    control.card.classList.toggle("changed", isChanged);
    control.was.textContent = isChanged ? `stored: ${page.stored[name]}` : "";
  }
  for (const group of page.groups.values()) {
    const count = group.controls.filter((control) => control.setting.name in changed).length;
    group.count.textContent = count === 0 ? "" : `${count} changed`;
  }
  $("changes").textContent = names.length === 0 ? "No unsaved changes"
    : `${names.length} unsaved change${names.length === 1 ? "" : "s"}: ${names.map(labelOf).join(", ")}`;
  $("save").disabled = page.working || names.length === 0;
  $("preview").disabled = page.working || names.length === 0;
  $("reset").disabled = page.working;
  $("reload").disabled = page.working;
  $("state").textContent = page.working ? "talking to the camera…"
    : names.length === 0 ? "showing the stored settings" : "unsaved changes";
  $("state").dataset.state = page.working ? "working" : names.length === 0 ? "stored" : "changed";
  applyOverrides();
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
  for (const [name, effect] of Object.entries(PICTURE_LEVELS)) {
    const control = page.controls.get(name);
    if (!control || !control.number) continue;
    const { min, max } = control.setting;
    filters.push(effect((control.number() - min) / ((max - min) / 2)));
    shown.push(labelOf(name).toLowerCase());
  }
  for (const [name, transform] of Object.entries(PICTURE_SWITCHES)) {
    const control = page.controls.get(name);
    if (!control || !control.fileValue) continue;
    if (isOn(control)) transforms.push(transform);
    shown.push(labelOf(name).toLowerCase());
  }
  const picture = $("picture");
  picture.style.filter = filters.join(" ");
  picture.style.transform = transforms.join(" ");
  const list = shown.length > 1 ? `${shown.slice(0, -1).join(", ")} and ${shown.at(-1)}` : shown.join("");
  $("picture-caption").textContent =
    `Sample view with the ${list} set below, changes included before they are saved.`;
}
