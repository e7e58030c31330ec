// The settings page's exchanges with the camera: the report loaded by GET, and save, preview,
// reset and reload sent as POST form bodies in the program's own protocol. Only values that
// rules.js finds sound are sent; the program's answers are said in sentences with its own lines
// beside them. Edits made while a request runs stay as unsaved changes.
"use strict";

const CGI = "cgi-bin/sensor.cgi";
const SCHEMA = "settings.json";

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

// A request that got no answer at all: the camera or the way to it is gone.
class Unreachable extends Error {}

async function ask(method, params) {
  const body = params ? new URLSearchParams(params).toString() : null;
  const options = method === "POST"
    ? { method, body, headers: { "Content-Type": "application/x-www-form-urlencoded" } }
    : { method, cache: "no-store" };
  let response;
  let text;
  try {
    response = await fetch(CGI, options);
    text = await response.text();
  } catch (error) {
    throw new Unreachable(String(error));
  }
  showExchange(`${method} /${CGI}${body !== null ? `\n\n${body}` : ""}`, response, text);
  if (!response.ok) return { kind: "http", status: response.status, lines: [text] };
  return interpret(text);
}

// A sentence, a hint, then the program's own text on request.
function say(kind, sentence, { details = [], hint = "", detailsTitle = "What the camera answered" } = {}) {
  const box = $("message");
  box.className = `message ${kind}`;
  box.replaceChildren(element("strong", { text: sentence }));
  if (hint) box.append(element("p", { text: hint }));
  if (details.length) {
    box.append(element("details", {}, element("summary", { text: detailsTitle }),
      element("pre", { text: details.join("\n") })));
  }
  box.hidden = false;
}

function describe(changed, before) {
  return Object.entries(changed)
    .map(([name, value]) => `${labelOf(name)} ${before[name]} → ${value}`).join(", ");
}

// Marks the field a refusal names, opens its group and brings it into view.
function pointAt(control, problem) {
  control.card.classList.add("refused");
  if (problem) control.error.textContent = problem;
  control.group.box.open = true;
  control.card.scrollIntoView({ block: "center" });
  control.field.focus({ preventScroll: true });
}

function sayRefused(lines) {
  for (const control of page.controls.values()) control.card.classList.remove("refused");
  const { sentence, setting } = explainRefusal(lines, page.schema);
  say("error", sentence, { details: lines });
  if (setting !== null) pointAt(page.controls.get(setting), sentence);
}

function sayOther(answer) {
  if (answer.kind === "busy") {
    say("busy", "The camera is busy with a focus run, so nothing was changed.",
      { hint: "Your changes are still here: try again in a moment." });
  } else if (answer.kind === "lines") {
    sayRefused(answer.lines);
  } else if (answer.kind === "http") {
    say("error", `The camera's web server could not run the request (HTTP ${answer.status}).`,
      { details: answer.lines });
  } else {
    say("error", "The camera gave an answer this page does not understand.");
  }
}

// Runs one exchange with the buttons off; the controls stay free, and what is typed meanwhile
// stays as unsaved changes.
async function working(task) {
  page.working = true;
  refresh();
  try {
    await task();
  } catch (error) {
    if (!(error instanceof Unreachable)) throw error;
    say("error", "The camera could not be reached, so nothing was changed.", {
      details: [error.message],
      detailsTitle: "What the browser reported",
      hint: "Check that the camera is switched on and on the network, then try again.",
    });
  } finally {
    page.working = false;
    refresh();
  }
}

// ---- the four actions ----

// The changes, or null after pointing at the first value that may not be sent.
function soundChanges() {
  const changed = changes();
  const refused = Object.keys(changed).map((name) => page.controls.get(name))
    .filter((control) => showProblem(control) !== null);
  if (refused.length === 0) return changed;
  pointAt(refused[0], null);
  say("error", refused.length === 1 ? refused[0].error.textContent
    : `${refused.length} values need correcting before anything is sent.`,
  { hint: "Nothing was sent to the camera." });
  return null;
}

function save() {
  if (page.working) return undefined;
  const changed = soundChanges();
  if (changed === null || Object.keys(changed).length === 0) return undefined;
  const before = page.stored;
  const mark = page.edits;
  say("info", waitNotice("save", changed, page.timing),
    { hint: "You can go on editing: what you change meanwhile stays as unsaved changes." });
  return working(async () => {
    const answer = await ask("POST", changed);
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, mark);
    const now = Object.fromEntries(Object.keys(changed).map((name) => [name, answer.report[name]]));
    const left = Object.keys(changes()).length;
    say("ok", `Saved: ${describe(now, before)}.`,
      { hint: left ? "What you changed while it saved is still unsaved." : "" });
  });
}

function preview() {
  if (page.working) return undefined;
  const changed = soundChanges();
  if (changed === null || Object.keys(changed).length === 0) return undefined;
  say("info", waitNotice("preview", changed, page.timing));
  return working(async () => {
    const answer = await ask("POST", { ...changed, preview: "1" });
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, -1);
    say("ok", `Previewed on the camera: ${describe(changed, page.stored)}.`,
      { hint: "Not stored: Save keeps it, Reload returns the camera to the stored settings." });
  });
}

// The dialog says what a reset does; Cancel is its default, and Escape cancels too.
function confirmReset() {
  const dialog = $("reset-dialog");
  const kept = page.controls.get(page.resetKeeps);
  const unsaved = Object.keys(changes()).length;
  const effects = [
    "The camera's stored image settings are replaced by its factory settings.",
  ];
  if (kept) {
    effects.push(`${labelOf(kept.setting.name)} keeps its stored value, `
      + `${wordText(kept.setting, page.stored[kept.setting.name])}.`);
  }
  if (unsaved) effects.push(`Your ${unsaved} unsaved change${unsaved === 1 ? " is" : "s are"} discarded.`);
  $("reset-effects").replaceChildren(...effects.map((text) => element("p", { text })));
  dialog.returnValue = "";
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "reset"), { once: true });
  });
}

async function reset() {
  if (page.working || !(await confirmReset())) return;
  const before = page.stored;
  say("info", "Resetting to the factory settings…");
  await working(async () => {
    const answer = await ask("POST", { reset: "1" });
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, Infinity);
    const changed = Object.fromEntries(Object.keys(answer.report)
      .filter((name) => page.controls.has(name) && answer.report[name] !== before[name])
      .map((name) => [name, answer.report[name]]));
    say("ok", "The camera returned to its factory settings.", {
      hint: Object.keys(changed).length ? `Changed: ${describe(changed, before)}.`
        : "They were the settings it already had.",
    });
  });
}

function reload() {
  if (page.working) return undefined;
  say("info", waitNotice("reload", {}, page.timing));
  return working(async () => {
    const answer = await ask("POST", { reload: "1" });
    if (answer.kind !== "reloaded") return sayOther(answer);
    const report = await ask("GET");
    if (report.kind !== "report") return sayOther(report);
    showReport(report.report, -1);
    const left = Object.keys(changes()).length;
    say("ok", "The camera took up the stored settings again.",
      { hint: left ? "Your unsaved changes are still marked: Save stores them." : "" });
  });
}

async function start() {
  try {
    const response = await fetch(SCHEMA, { cache: "no-store" });
    const schema = await response.json();
    page.schema = schema.settings;
    page.timing = schema.timing;
    page.resetKeeps = schema.reset.keeps;
  } catch (error) {
    say("error", "The page could not load its list of settings.", { details: [`${SCHEMA}: ${error}`] });
    return;
  }
  buildGroups();
  $("settings-form").addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });
  $("preview").addEventListener("click", preview);
  $("reset").addEventListener("click", reset);
  $("reload").addEventListener("click", reload);
  window.addEventListener("beforeunload", (event) => {
    if (Object.keys(changes()).length > 0) event.preventDefault();
  });
  await working(async () => {
    const answer = await ask("GET");
    if (answer.kind !== "report") return sayOther(answer);
    showReport(answer.report, Infinity);
  });
  document.body.dataset.ready = "1";
}

start();
