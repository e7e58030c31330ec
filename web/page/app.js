// The settings page's logic: one control per setting, built from settings.json (the names, words
// and ranges that sensor.cgi itself accepts), the report loaded by GET, and every change sent as
// a POST form body in the program's own protocol. The page holds no list of settings of its own:
// what it knows itself is only how a few settings show on the sample picture.
"use strict";

const CGI = "cgi-bin/sensor.cgi";
const SCHEMA = "settings.json";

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
  stored: {},          // the last report: what the camera has stored
  controls: new Map(), // name -> control
  working: false,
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

function title(name) {
  return name.replaceAll("_", " ");
}

// ---- controls ----

function rangeControl(setting) {
  const slider = element("input", {
    type: "range", min: setting.min, max: setting.max, step: 1,
    "aria-label": `${title(setting.name)} slider`,
  });
  const number = element("input", {
    type: "number", id: `control-${setting.name}`, min: setting.min, max: setting.max, step: 1,
  });
  slider.addEventListener("input", () => { number.value = slider.value; });
  number.addEventListener("input", () => {
    if (number.value !== "") slider.value = number.value;
  });
  return {
    inputs: [slider, number],
    body: element("div", { class: "pair" }, slider, number),
    about: `${setting.min} to ${setting.max}`,
    accepts: `${setting.min} to ${setting.max}`,
    read: () => number.value,
    write: (value) => {
      number.value = value;
      slider.value = number.value === "" ? setting.min : number.value;
    },
    number: () => Number(number.value === "" ? slider.value : number.value),
  };
}

function wordsControl(setting) {
  const select = element("select", { id: `control-${setting.name}` });
  const fill = (extra) => {
    select.replaceChildren();
    for (const word of setting.words) select.append(element("option", { value: word, text: word }));
    // A stored value outside the accepted words is shown as it is, so nothing hides it.
    if (extra !== null) select.append(element("option", { value: extra, text: `${extra} (stored)` }));
  };
  fill(null);
  const stored = setting.words.map((word, i) => `${word} = ${setting.file_values[i]}`).join(", ");
  return {
    inputs: [select],
    body: select,
    about: setting.words.every((word, i) => word === setting.file_values[i])
      ? setting.words.join(" or ")
      : `stored as ${stored}`,
    accepts: setting.words.join(", "),
    read: () => select.value,
    write: (value) => {
      fill(setting.words.includes(value) ? null : value);
      select.value = value;
    },
    fileValue: () => setting.file_values[setting.words.indexOf(select.value)],
  };
}

function buildControls() {
  for (const setting of page.schema) {
    const control = setting.kind === "range" ? rangeControl(setting) : setting.kind === "words"
      ? wordsControl(setting) : textControl();
    const was = element("span", { class: "was" });
    const card = element("div", { class: "setting", "data-setting": setting.name, "data-kind": setting.kind },
      element("label", { for: `control-${setting.name}` },
        element("span", { class: "name", text: title(setting.name) }),
        element("span", { class: "key", text: setting.key })),
      control.body,
      element("div", { class: "meta" }, element("span", { text: control.about }), was));
    Object.assign(control, { setting, card, was, dirty: false });
    for (const input of control.inputs) {
      input.addEventListener("input", () => {
        control.dirty = true;
        card.classList.remove("refused");
        refresh();
      });
    }
    page.controls.set(setting.name, control);
    $(setting.kind === "range" ? "levels" : "modes").append(card);
  }
}

// A setting without a check the page knows: its text as it stands.
function textControl() {
  const input = element("input", { type: "text" });
  return {
    inputs: [input], body: input, about: "text",
    read: () => input.value, write: (value) => { input.value = value; },
  };
}

function changes() {
  const changed = {};
  for (const [name, control] of page.controls) {
    if (control.dirty && control.read() !== page.stored[name]) changed[name] = control.read();
  }
  return changed;
}

// Shows a report; keep_edits leaves the controls the user has changed as they are.
function showReport(report, keepEdits) {
  page.stored = report;
  for (const [name, control] of page.controls) {
    if (keepEdits && control.dirty) continue;
    control.dirty = false;
    control.write(report[name]);
  }
  refresh();
}

function refresh() {
  const changed = changes();
  const count = Object.keys(changed).length;
  for (const [name, control] of page.controls) {
    const isChanged = name in changed;
    control.card.classList.toggle("changed", isChanged);
    control.was.textContent = isChanged ? `stored: ${page.stored[name]}` : "";
  }
  $("changes").textContent = count === 0 ? "No changes."
    : `${count} unsaved change${count === 1 ? "" : "s"}: ${Object.keys(changed).map(title).join(", ")}.`;
  $("save").disabled = page.working || count === 0;
  $("preview").disabled = page.working || count === 0;
  $("reset").disabled = page.working;
  $("reload").disabled = page.working;
  $("state").textContent = page.working ? "talking to the camera…"
    : count === 0 ? "showing the stored settings" : "unsaved changes";
  $("state").dataset.state = page.working ? "working" : count === 0 ? "stored" : "changed";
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
    const value = Math.min(max, Math.max(min, control.number() || 0));
    filters.push(effect((value - min) / ((max - min) / 2)));
    shown.push(title(name));
  }
  for (const [name, transform] of Object.entries(PICTURE_SWITCHES)) {
    const control = page.controls.get(name);
    if (!control || !control.fileValue) continue;
    if (Number(control.fileValue()) > 0) transforms.push(transform);
    shown.push(title(name));
  }
  const picture = $("picture");
  picture.style.filter = filters.join(" ");
  picture.style.transform = transforms.join(" ");
  const list = shown.length > 1 ? `${shown.slice(0, -1).join(", ")} and ${shown.at(-1)}` : shown.join("");
  $("picture-caption").textContent =
    `Sample view with the ${list} set below, changes included before they are saved.`;
}

// ---- talking to sensor.cgi ----

function visible(text) {
  return text.replaceAll("\r", "\\r");
}

function showExchange(request, response, text) {
  $("exchange-request").textContent = request;
  $("exchange-response").textContent =
    `HTTP ${response.status}, Content-Type: ${response.headers.get("Content-Type")}\n\n${visible(text)}`;
}

// What an answer is: the report, the busy or the reload answer, or the program's own lines.
function interpret(text) {
  let value = null;
  try {
    value = JSON.parse(text);
  } catch {
    value = null;
  }
  if (value !== null && typeof value === "object") {
    if ("busy" in value) return { kind: "busy" };
    if ("reload" in value) return { kind: "reloaded" };
    if (page.schema.every((setting) => setting.name in value)) return { kind: "report", report: value };
  }
  const lines = text.split("\n").map((line) => line.replace(/\r$/, "")).filter((line) => line !== "");
  return { kind: "lines", lines };
}

async function ask(method, params) {
  const body = params ? new URLSearchParams(params).toString() : null;
  const options = method === "POST"
    ? { method, body, headers: { "Content-Type": "application/x-www-form-urlencoded" } }
    : { method, cache: "no-store" };
  const response = await fetch(CGI, options);
  const text = await response.text();
  showExchange(`${method} /${CGI}${body !== null ? `\n\n${body}` : ""}`, response, text);
  return interpret(text);
}

function say(kind, heading, lines = [], hint = "") {
  const box = $("message");
  box.className = `message ${kind}`;
  box.replaceChildren(element("strong", { text: heading }));
  if (lines.length) box.append(element("pre", { text: lines.join("\n") }));
  if (hint) box.append(element("p", { text: hint }));
  box.hidden = false;
}

function describe(changed, before) {
  return Object.entries(changed)
    .map(([name, value]) => `${title(name)} ${before[name]} → ${value}`).join(", ");
}

function sayBusy() {
  say("busy", "The camera is busy with a focus run, so nothing was changed.", [],
    "Try again in a moment.");
}

// The program's lines, with the setting they name marked and what it accepts.
function sayRefused(lines) {
  let hint = "";
  for (const control of page.controls.values()) control.card.classList.remove("refused");
  for (const line of lines) {
    const control = page.controls.get(line.split(" ")[0]);
    if (!control) continue;
    control.card.classList.add("refused");
    control.card.scrollIntoView({ block: "nearest" });
    if (control.accepts) hint = `${title(control.setting.name)} accepts ${control.accepts}.`;
    break;
  }
  say("error", "sensor.cgi did not take the change:", lines, hint);
}

function sayOther(answer) {
  if (answer.kind === "busy") sayBusy();
  else if (answer.kind === "lines") sayRefused(answer.lines);
  else say("error", "sensor.cgi gave an unexpected answer.");
}

// Runs one exchange with the buttons off; a failed fetch becomes a message.
async function working(task) {
  page.working = true;
  refresh();
  try {
    await task();
  } catch (error) {
    say("error", "The page could not reach sensor.cgi.", [String(error)]);
  } finally {
    page.working = false;
    refresh();
  }
}

function save() {
  const changed = changes();
  const before = page.stored;
  say("info", "Saving… the camera takes about a second.");
  return working(async () => {
    const answer = await ask("POST", changed);
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, false);
    const now = Object.fromEntries(Object.keys(changed).map((name) => [name, answer.report[name]]));
    say("ok", `Saved: ${describe(now, before)}.`);
  });
}

function preview() {
  const changed = changes();
  say("info", "Sending the preview…");
  return working(async () => {
    const answer = await ask("POST", { ...changed, preview: "1" });
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, true);
    say("ok", `Previewed on the camera: ${describe(changed, page.stored)}.`, [],
      "Not stored: Save keeps it, Reload returns the camera to the stored settings.");
  });
}

function reset() {
  say("info", "Resetting…");
  return working(async () => {
    const answer = await ask("POST", { reset: "1" });
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, false);
    say("ok", "The camera was told to return to its factory settings; they are shown below.");
  });
}

function reload() {
  say("info", "Reloading… this can take a few seconds.");
  return working(async () => {
    const answer = await ask("POST", { reload: "1" });
    if (answer.kind !== "reloaded") return sayOther(answer);
    const report = await ask("GET");
    if (report.kind !== "report") return sayOther(report);
    showReport(report.report, false);
    say("ok", "The camera took up the stored settings again; they are shown below.");
  });
}

async function start() {
  try {
    const response = await fetch(SCHEMA, { cache: "no-store" });
    page.schema = (await response.json()).settings;
  } catch (error) {
    say("error", `The page could not load ${SCHEMA}.`, [String(error)]);
    return;
  }
  buildControls();
  $("save").addEventListener("click", save);
  $("preview").addEventListener("click", preview);
  $("reset").addEventListener("click", reset);
  $("reload").addEventListener("click", reload);
  await working(async () => {
    const answer = await ask("GET");
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, false);
  });
  document.body.dataset.ready = "1";
}

start();
