// The settings page's exchanges with the camera: the report loaded by GET, and save, preview,
// reset and reload sent as POST form bodies in the program's own protocol (its parameter names
// and answer keys as settings.json gives them); the backup and its restore; the language. Only
// values that rules.js finds sound are sent, each request within a time limit; the program's
// answers are said in sentences with its own lines beside them. Edits made while a request runs
// stay as unsaved changes.
"use strict";

const CGI = "cgi-bin/sensor.cgi";
const SCHEMA = "settings.json";
// This camera's own facts (tools/camera-facts): its device, its snapshot and its ONVIF ways in.
const FACTS = "camera.json";
// What this browser remembers between visits.
const REMEMBERED_LANGUAGE = "image-settings.language";
const REMEMBERED_PREVIEW = "image-settings.preview";
const REMEMBERED_LIVE = "image-settings.live";
// While a control moves, a preview at most this often; one at a time.
const LIVE_MS = 300;
// How often the page reads the report again while it is shown, to mark what another client
// changed; a hidden page asks nothing.
const POLL_MS = 4000;
// The largest picture side compared pixel by pixel with the one before; a larger one is compared
// scaled down to it.
const COMPARED_SIDE = 800;

// ---- texts ----

function remembered(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function remember(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // A browser that keeps nothing still shows the page.
  }
}

// Fills every element marked with a text key, then the controls and the message.
function showTexts() {
  document.documentElement.lang = currentLanguage();
  document.title = t("page.title");
  document.querySelector("meta[name=description]").content = t("page.description");
  for (const node of document.querySelectorAll("[data-text]")) node.textContent = t(node.dataset.text);
  for (const node of document.querySelectorAll("[data-alt]")) node.alt = t(node.dataset.alt);
  for (const node of document.querySelectorAll("[data-label]")) node.setAttribute("aria-label", t(node.dataset.label));
  retextGroups();
  refresh();
  if (page.document !== null) showRecorder();
  if (page.message !== null) say(...page.message);
}

function setUpLanguages() {
  const choice = $("language");
  for (const code of LANGUAGES) {
    choice.append(element("option", { value: code, lang: code, text: TABLES[code].language }));
  }
  choice.value = useLanguage(pickLanguage(navigator.languages || [], remembered(REMEMBERED_LANGUAGE)));
  choice.addEventListener("change", () => {
    remember(REMEMBERED_LANGUAGE, useLanguage(choice.value));
    showTexts();
  });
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
  const { answers } = page.protocol;
  if (value !== null && typeof value === "object") {
    if (answers.busy in value) return { kind: "busy" };
    if (answers.reload in value) return { kind: "reloaded" };
    if (page.schema.every((setting) => setting.name in value)) return { kind: "report", report: value };
  }
  const lines = text.split("\n").map((line) => line.replace(/\r$/, "")).filter((line) => line !== "");
  if (daemonUnreached(lines, page.protocol.unreached)) return { kind: "unreached", lines };
  return { kind: "lines", lines };
}

// A request that got no answer at all: the camera or the way to it is gone.
class Unreachable extends Error {}
// A request whose answer did not come within its time limit.
class TooLate extends Error {
  constructor(limit) {
    super(`${limit} ms`);
    this.limit = limit;
  }
}

// One request and its whole answer, { body, response, text }, within its time limit.
async function send(method, params, limit) {
  const body = params ? new URLSearchParams(params).toString() : null;
  const signal = AbortSignal.timeout(limit);
  const options = method === "POST"
    ? { method, body, signal, headers: { "Content-Type": "application/x-www-form-urlencoded" } }
    : { method, signal, cache: "no-store" };
  try {
    const response = await fetch(CGI, options);
    return { body, response, text: await response.text() };
  } catch (error) {
    if (error.name === "TimeoutError") throw new TooLate(limit);
    throw new Unreachable(String(error));
  }
}

// A quiet request (the poll) leaves the last exchange shown as it was. `sent` is a request
// already under way (the first report, asked for as the page starts).
async function ask(method, params, limit, { quiet = false, sent = null } = {}) {
  const { body, response, text } = await (sent ?? send(method, params, limit));
  if (!quiet) showExchange(`${method} /${CGI}${body !== null ? `\n\n${body}` : ""}`, response, text);
  if (response.status === 401) return { kind: "login", lines: [text] };
  if (!response.ok) return { kind: "http", status: response.status, lines: [text] };
  return interpret(text);
}

const report = () => ask("GET", null, timeLimit("report", {}, page.timing));
// The report needs no wait of the program's: it can be asked for before settings.json has come.
const reportLimit = () => ANSWER_MARGIN_MS;

// The message box: a sentence, a hint, an action, then the program's own text on request. Each
// text is given as a key of the strings table and its values, so that it can be said again in
// another language.
function say(kind, sentence, { details = [], hint = null, detailsTitle = "problem.cameraSaid", action = null } = {}) {
  page.message = [kind, sentence, { details, hint, detailsTitle, action }];
  const text = (part) => (typeof part === "function" ? part() : t(...part));
  const box = $("message");
  box.className = `message ${kind}`;
  box.replaceChildren(element("strong", { text: text(sentence) }));
  if (hint) box.append(element("p", { text: text(hint) }));
  if (action) {
    const button = element("button", { type: "button", id: action.id, text: t(action.text) });
    button.addEventListener("click", action.run);
    box.append(element("p", {}, button));
  }
  if (details.length) {
    box.append(element("details", {}, element("summary", { text: t(detailsTitle) }),
      element("pre", { text: details.join("\n") })));
  }
  box.hidden = false;
}

function hideMessage() {
  page.message = null;
  $("message").hidden = true;
}

// Marks the field a refusal names, opens its group and brings it into view.
function pointAt(control, problem) {
  control.card.classList.add("refused");
  if (problem) control.error.textContent = problem;
  control.group.box.open = true;
  control.card.scrollIntoView({ block: "center" });
  control.field.focus({ preventScroll: true });
}

// A refusal of the program's checks, which proves that nothing was changed; false for lines that
// name no setting, which prove nothing.
function sayRefused(lines) {
  for (const control of page.controls.values()) control.card.classList.remove("refused");
  const { sentence, setting } = explainRefusal(lines, page.schema, page.protocol.refusals);
  if (setting === null) return false;
  say("error", () => explainRefusal(lines, page.schema, page.protocol.refusals).sentence, { details: lines });
  pointAt(page.controls.get(setting), sentence);
  return true;
}

// Answers that prove what happened: the busy answer and the login's 401 changed nothing.
function sayKnown(answer) {
  if (answer.kind === "busy") {
    say("busy", ["problem.busy"], { hint: ["problem.busyHint"] });
  } else if (answer.kind === "login") {
    say("error", ["problem.login"], { hint: ["problem.loginHint"] });
  } else {
    return answer.kind === "lines" && sayRefused(answer.lines);
  }
  return true;
}

// What a request was: its kind, the values it sent and the stored ones before it.
const asked = (kind, changed = {}) => ({ kind, changed, before: page.stored });

// After an answer that does not say what happened (unreadable, none in time, the image daemon not
// told): the report read again, and the sentence followed by what that report shows. Until a
// report has come, nothing is shown as stored. `told` is said instead when the report shows a
// save stored whole (the program stores first, then tells the daemon).
async function sayReread(sentence, request, { details = [], told = null, detailsTitle = "problem.cameraSaid" } = {}) {
  let answer = null;
  try {
    answer = await report();
  } catch {
    answer = null;
  }
  const options = { details, detailsTitle };
  if (answer?.kind !== "report") {
    page.unknown = true;
    refresh();
    say("error", sentence, { ...options, hint: ["problem.rereadFailed"], action: { id: "retry", text: "page.retry", run: rereadNow } });
    return;
  }
  page.unknown = false;
  // Edits stay; what was stored is no longer an unsaved change.
  showReport(answer.report, -1);
  const { kind, changed, before } = request;
  const now = answer.report;
  const moved = Object.fromEntries(Object.keys(now)
    .filter((name) => page.controls.has(name) && now[name] !== before[name]).map((name) => [name, now[name]]));
  const storing = kind === "save" || kind === "restore";
  const names = Object.keys(changed);
  if (storing && names.length > 0 && names.every((name) => now[name] === changed[name])) {
    const stored = describe(changed, before);
    if (told) say("busy", told, { ...options, hint: ["done.storedNotToldHint", { changes: stored }], action: reloadAction });
    // Stored, by the report; whether the daemon was told, nothing said: a caution, not a success.
    else say("busy", sentence, { ...options, hint: ["problem.rereadStored", { changes: stored }] });
    return;
  }
  if (Object.keys(moved).length === 0) {
    say("error", sentence, { ...options, hint: [storing ? "problem.rereadNotStored" : "problem.rereadUnchanged"] });
    return;
  }
  say("error", sentence, { ...options, hint: ["problem.rereadOther", { changes: describe(moved, before) }] });
}

// The report read again where an answer left what is stored unknown: once it comes, the page
// shows it, and the edits stay.
function rereadNow() {
  if (page.working) return undefined;
  say("info", () => waitNotice("report", {}, page.timing));
  return working(async () => {
    let answer;
    try {
      answer = await report();
    } catch (error) {
      answer = { kind: "none", lines: [error.message] };
    }
    if (answer.kind !== "report") {
      say("error", ["problem.rereadFailed"], {
        details: answer.lines || [], detailsTitle: answer.kind === "none" ? "problem.browserSaid" : "problem.cameraSaid",
        action: { id: "retry", text: "page.retry", run: rereadNow },
      });
      return;
    }
    page.unknown = false;
    takeReport(answer.report);
    say("ok", ["done.reread"], { hint: Object.keys(changes()).length ? ["done.unsavedKept"] : null });
  }, null, null);
}

// Reload as the action of a message: once the image daemon answers, it takes up the stored file.
const reloadAction = { id: "message-reload", text: "page.reload", run: () => reload() };

// Any answer but the one the request hoped for: said as what it proves, else read again.
function sayAnswer(answer, request) {
  if (sayKnown(answer)) return undefined;
  if (answer.kind === "unreached") {
    const sentence = { preview: "problem.notToldPreview", reset: "problem.notToldReset", reload: "done.reloadNotTold" };
    const told = ["done.storedNotTold"];
    return sayReread(sentence[request.kind] ? [sentence[request.kind]] : told, request, { details: answer.lines, told });
  }
  const sentence = answer.kind === "http" ? ["problem.http", { status: answer.status }] : ["problem.unreadable"];
  return sayReread(sentence, request, { details: answer.lines || [] });
}

// Runs one exchange with the buttons off; the controls stay free, and what is typed meanwhile
// stays as unsaved changes. The page's body counts the exchanges that ended. Focus stays on the
// action's button, or goes to the message when the button is off then. A request that got no
// answer, or none in time, is followed by the report read again.
async function working(task, request = null, button = null) {
  page.working = true;
  // A live preview under way is answered first, so that the daemon gets this action's messages
  // after it.
  if (page.live.running !== null) await page.live.running;
  page.actions += 1;
  refresh();
  let done;
  try {
    done = await task();
  } catch (error) {
    if (error instanceof TooLate && request !== null) {
      await sayReread(["problem.timeout", { time: seconds(error.limit) }], request);
    } else if (error instanceof Unreachable && request !== null) {
      await sayReread(["problem.unreachable"], request, { details: [error.message], detailsTitle: "problem.browserSaid" });
    } else {
      throw error;
    }
  } finally {
    page.working = false;
    refresh();
    if (button !== null) {
      const focus = document.activeElement;
      if (focus === null || focus === document.body || focus === button || focus.disabled) {
        (button.disabled ? $("message") : button).focus();
      }
    }
    document.body.dataset.exchanges = String(Number(document.body.dataset.exchanges || 0) + 1);
  }
  return done;
}

// ---- what another client changed ----

// Shows a report that may hold changes made elsewhere (another browser, an ONVIF client): each
// setting that differs from what the page showed is marked with the value it had, and the
// owner's edits stay. Returns the names newly marked.
function takeReport(report) {
  const marked = [];
  if (page.stored !== null) {
    for (const name of page.controls.keys()) {
      if (report[name] === page.stored[name]) continue;
      if (!page.elsewhere.has(name)) page.elsewhere.set(name, page.stored[name]);
      // Changed back to what it was: nothing to mark.
      if (page.elsewhere.get(name) === report[name]) page.elsewhere.delete(name);
      else marked.push(name);
    }
  }
  if (marked.length > 0) page.unseen = true;
  showReport(report, -1);
  return marked;
}

function forgetElsewhere() {
  page.elsewhere.clear();
  page.unseen = false;
  refresh();
}

// "Brightness was changed to 60 elsewhere", with the owner's own unsaved value beside it.
function elsewhereLine(name, own) {
  const { setting } = page.controls.get(name);
  const line = t("elsewhere.one", { label: labelOf(name), value: valueText(setting, page.stored[name]) });
  return name in own ? `${line} ${t("elsewhere.yours", { value: valueText(setting, own[name]) })}` : line;
}

// The report read again while the page is shown: what changed elsewhere is marked and said. An
// answer that comes after an action began is dropped, as is any that is not a report.
async function poll() {
  if (document.hidden || page.working || !page.reached || page.unknown || page.schema.length === 0) return;
  const started = page.actions;
  let answer;
  try {
    answer = await ask("GET", null, timeLimit("report", {}, page.timing), { quiet: true });
  } catch {
    return;
  }
  if (answer.kind !== "report" || page.working || page.actions !== started) return;
  const marked = takeReport(answer.report);
  if (marked.length === 0) return;
  // The other client's save told the daemon too: the picture is taken anew.
  sentToDaemon(answer.report);
  takeSnapshot();
  const own = changes();
  say("elsewhere", ["elsewhere.changed", { changes: listText(marked.map((name) => elsewhereLine(name, own))) }],
    { hint: ["elsewhere.hint"] });
}

// ---- the actions ----

// The changes, or null after pointing at the first value that may not be sent.
function soundChanges() {
  const changed = changes();
  const refused = Object.keys(changed).map((name) => page.controls.get(name))
    .filter((control) => showProblem(control) !== null);
  if (refused.length === 0) return changed;
  pointAt(refused[0], null);
  const [first] = refused;
  say("error", refused.length === 1 ? () => first.problem()
    : ["field.several", { count: refused.length }], { hint: ["field.nothingSent"] });
  return null;
}

const describe = (changed, before) => describeChanges(changed, before, page.schema);

function previewShowing(showing) {
  page.previewShowing = showing;
  remember(REMEMBERED_PREVIEW, showing ? "1" : null);
}

// The report read again before a save: settings another client changed since the page showed
// them are marked, and the owner is asked before anything is sent while such a mark is new.
// Resolves to the changes still to send, or null when nothing is to be sent (said then).
async function checkElsewhere(request) {
  const answer = await report();
  if (answer.kind !== "report") {
    await sayAnswer(answer, { ...request, kind: "check" });
    return null;
  }
  takeReport(answer.report);
  if (page.unseen) {
    const own = changes();
    const list = element("ul", {}, ...[...page.elsewhere.keys()].map((name) => element("li",
      { text: elsewhereLine(name, own) })));
    const effects = [element("p", { text: t("elsewhereDialog.intro") }), list,
      element("p", { text: t("elsewhereDialog.sends", { changes: describe(own, page.stored) || "–" }) })];
    if (!(await confirmWith("elsewhere", effects, "save"))) {
      say("info", ["elsewhere.notSaved"]);
      return null;
    }
    page.unseen = false;
  }
  const changed = changes();
  if (Object.keys(changed).length === 0) {
    say("info", ["elsewhere.nothingLeft"]);
    return null;
  }
  return changed;
}

// Sends changed values in one save and says what was stored; a save reads the report first
// (checkElsewhere) and sends only what the owner changed from it.
function store(changed, kind, keepAfter) {
  const mark = keepAfter ?? page.edits;
  const request = asked(kind, changed);
  return working(async () => {
    if (kind === "save") {
      const checked = await checkElsewhere(request);
      if (checked === null) return false;
      Object.assign(request, { changed: checked, before: page.stored });
    }
    const { before } = request;
    const sent = request.changed;
    say("info", () => waitNotice(kind, sent, page.timing), { hint: ["wait.editMeanwhile"] });
    const answer = await ask("POST", sent, timeLimit(kind, sent, page.timing));
    if (answer.kind !== "report") return sayAnswer(answer, request);
    page.unknown = false;
    showReport(answer.report, mark);
    forgetElsewhere();
    previewShowing(false);
    storedShown(answer.report);
    const now = Object.fromEntries(Object.keys(sent).map((name) => [name, answer.report[name]]));
    const left = Object.keys(changes()).length;
    say("ok", [kind === "restore" ? "done.restored" : "done.saved", { changes: describe(now, before) }],
      { hint: left ? ["done.savedMeanwhile"] : snapshotAddress() ? ["done.pictureAfter"] : null });
    return true;
  }, request, $(kind === "restore" ? "restore" : "save")).then(pictureAfter);
}

function save() {
  if (page.working || !page.reached) return undefined;
  const changed = soundChanges();
  if (changed === null || Object.keys(changed).length === 0) return undefined;
  return store(changed, "save");
}

function preview() {
  if (page.working || !page.reached) return undefined;
  const changed = soundChanges();
  if (changed === null || Object.keys(changed).length === 0) return undefined;
  say("info", () => waitNotice("preview", changed, page.timing));
  const { modes, set } = page.protocol;
  const request = asked("preview", changed);
  return working(async () => {
    // Remembered before it is sent: a preview that got no answer may be showing all the same.
    const was = page.previewShowing;
    previewShowing(true);
    const answer = await ask("POST", { ...changed, [modes.preview]: set },
      timeLimit("preview", changed, page.timing));
    if (answer.kind !== "report") {
      if (answer.kind === "busy" || answer.kind === "login" || answer.kind === "unreached") previewShowing(was);
      return sayAnswer(answer, request);
    }
    takeReport(answer.report);
    sentToDaemon({ ...page.sent, ...changed });
    say("ok", ["done.previewed", { changes: describe(changed, page.stored) }], { hint: ["done.previewHint"] });
    return true;
  }, request, $("preview")).then(pictureAfter);
}

// A dialog of effects; Cancel is its default, and Escape cancels too. Resolves to whether the
// button of `yes` was chosen.
function confirmWith(id, effects, yes) {
  const dialog = $(`${id}-dialog`);
  $(`${id}-effects`).replaceChildren(...effects);
  dialog.returnValue = "";
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === yes), { once: true });
  });
}

function unsavedEffect(key) {
  const unsaved = Object.keys(changes()).length;
  return unsaved ? [element("p", { text: t(key, { count: unsaved }) })] : [];
}

function confirmReset() {
  const kept = page.controls.get(page.resetKeeps);
  const effects = [element("p", { text: t("resetDialog.replaced") }), element("p", { text: t("resetDialog.others") })];
  if (kept) {
    effects.push(element("p", {
      text: t("resetDialog.keeps", {
        label: labelOf(kept.setting.name), value: valueText(kept.setting, page.stored[kept.setting.name]),
      }),
    }));
  }
  return confirmWith("reset", [...effects, ...unsavedEffect("resetDialog.discarded")], "reset");
}

async function reset() {
  if (page.working || !page.reached || !(await confirmReset())) return;
  const before = page.stored;
  say("info", () => waitNotice("reset", {}, page.timing));
  const { modes, set } = page.protocol;
  const request = asked("reset");
  await working(async () => {
    const answer = await ask("POST", { [modes.reset]: set }, timeLimit("reset", {}, page.timing));
    if (answer.kind !== "report") return sayAnswer(answer, request);
    page.unknown = false;
    showReport(answer.report, Infinity);
    forgetElsewhere();
    previewShowing(false);
    storedShown(answer.report);
    const changed = Object.fromEntries(Object.keys(answer.report)
      .filter((name) => page.controls.has(name) && answer.report[name] !== before[name])
      .map((name) => [name, answer.report[name]]));
    say("ok", ["done.reset"], {
      hint: Object.keys(changed).length ? ["done.resetChanged", { changes: describe(changed, before) }]
        : ["done.resetSame"],
    });
  }, request, $("reset"));
  takeSnapshot();
}

function reload() {
  if (page.working || !page.reached) return undefined;
  say("info", () => waitNotice("reload", {}, page.timing));
  const { modes, set } = page.protocol;
  const request = asked("reload");
  return working(async () => {
    const answer = await ask("POST", { [modes.reload]: set }, timeLimit("reload", {}, page.timing));
    if (answer.kind !== "reloaded") return sayAnswer(answer, request);
    previewShowing(false);
    const stored = await report();
    if (stored.kind !== "report") return sayAnswer(stored, request);
    page.unknown = false;
    showReport(stored.report, -1);
    forgetElsewhere();
    storedShown(stored.report);
    const left = Object.keys(changes()).length;
    say("ok", ["done.reloaded"], { hint: left ? ["done.unsavedKept"] : null });
  }, request, $("reload")).then(takeSnapshot);
}

// Puts every changed control back to its stored value; asks first when several changed.
async function discard() {
  const changed = changes();
  const names = Object.keys(changed);
  if (page.working || names.length === 0) return;
  if (names.length > 1) {
    const back = Object.fromEntries(names.map((name) => [name, page.stored[name]]));
    const list = element("ul", {}, ...Object.entries(back).map(([name, value]) => element("li",
      { text: describe({ [name]: value }, changed) })));
    const effects = [element("p", { text: t("discardDialog.list", { count: names.length }) }), list];
    if (!(await confirmWith("discard", effects, "discard")) || page.working) return;
  }
  showReport(page.stored, Infinity);
  forgetElsewhere();
  // What moved on the camera while adjusting goes back too: the daemon takes up the stored file.
  if (page.live.shown) {
    await reload();
    return;
  }
  say("ok", ["done.discarded"]);
  $("message").focus();
}

// ---- backup and restore ----

// The backup holds what the camera reports as stored now, read afresh: never the page's memory.
function backup() {
  if (!page.reached || page.working) return undefined;
  return working(async () => {
    let answer = null;
    try {
      answer = await report();
    } catch (error) {
      answer = { kind: "none", lines: [error.message] };
    }
    if (answer.kind !== "report") {
      say("error", ["problem.backupUnreachable"], { details: answer.lines || [], hint: ["problem.unreachableHint"] });
      return;
    }
    page.unknown = false;
    showReport(answer.report, -1);
    const { name, text } = makeBackup(answer.report, page.document, location.host, new Date());
    const link = element("a", { href: URL.createObjectURL(new Blob([text], { type: "application/json" })), download: name });
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 0);
    say("ok", ["done.backedUp", { file: name }]);
  }, null, $("backup"));
}

async function restoreFrom(file) {
  const text = await file.text();
  const read = readBackup(text, file.name, page.document);
  if (read.refusal) {
    say("error", () => readBackup(text, file.name, page.document).refusal);
    return;
  }
  const changed = Object.fromEntries(Object.entries(read.settings)
    .filter(([name, value]) => value !== page.stored[name]));
  if (Object.keys(changed).length === 0) {
    say("info", ["restore.same"]);
    return;
  }
  const list = element("ul", {}, ...Object.entries(changed).map(([name, value]) => element("li",
    { text: describe({ [name]: value }, page.stored) })));
  const effects = [element("p", { text: t("restoreDialog.from", { file: file.name }) }), list];
  if (read.host && read.host !== location.host) {
    effects.push(element("p", { class: "warning", text: t("restoreDialog.otherHost", { host: read.host, ours: location.host }) }));
  }
  if (read.version !== page.document.version) {
    effects.push(element("p", {
      text: t("restoreDialog.otherVersion", { version: read.version || "?", ours: page.document.version }),
    }));
  }
  const others = page.schema.length - Object.keys(read.settings).length;
  if (others > 0) effects.push(element("p", { text: t("restoreDialog.othersStay", { count: others }) }));
  if (read.otherSteps) {
    effects.push(element("p", { class: "warning", text: t("restoreDialog.otherSteps", {
      list: listText(read.otherSteps.map(({ name, value, there, here }) => t("restoreDialog.otherStep",
        { label: labelOf(name), value, there, here }))),
    }) }));
  }
  effects.push(...unsavedEffect("restoreDialog.discarded"));
  if (!(await confirmWith("restore", effects, "restore")) || page.working) return;
  say("info", () => waitNotice("restore", changed, page.timing));
  // The file's values go to the program as they are: its own checks judge them, and it stores
  // all of them or none. What the user had changed gives way to what is stored then.
  await store(changed, "restore", Infinity);
}

function setUpRestore() {
  const chooser = $("restore-file");
  $("restore").addEventListener("click", () => {
    if (page.reached && !page.working) chooser.click();
  });
  chooser.addEventListener("change", () => {
    const [file] = chooser.files;
    chooser.value = "";
    if (file) restoreFrom(file);
  });
}

// ---- the camera's own facts and picture ----

// camera.json, or null when this camera has none (its page then shows the drawing and no
// addresses).
async function cameraFacts() {
  try {
    const response = await fetch(FACTS, { cache: "no-store" });
    if (!response.ok) return null;
    const facts = await response.json();
    return facts !== null && typeof facts === "object" ? facts : null;
  } catch {
    return null;
  }
}

// The pixels of a picture, drawn at its own size (a very large one scaled down): the same picture
// gives the same pixels.
function pixelsOf(image) {
  const scale = Math.min(1, COMPARED_SIDE / Math.max(image.naturalWidth, image.naturalHeight, 1));
  const canvas = element("canvas", {});
  canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
  canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  return context.getImageData(0, 0, canvas.width, canvas.height).data;
}

function samePixels(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let at = 0; at < a.length; at += 1) if (a[at] !== b[at]) return false;
  return true;
}

// The snapshot taken afresh, shown once it has arrived whole, with the time it was asked for and
// what the daemon had been sent then. Resolves to it, or to null when there is none or a newer one
// was asked for meanwhile.
function takeSnapshot() {
  if (!snapshotAddress()) return Promise.resolve(null);
  const asked = new Date();
  const sent = { ...page.sent };
  const next = new Image();
  page.snapshot = { state: "loading", at: asked, sent };
  updatePicture();
  const done = new Promise((resolve) => {
    const ended = (state) => {
      if (page.snapshot.at !== asked) {
        resolve(null);
        return;
      }
      page.snapshot = { state, at: asked, sent, pixels: state === "shown" ? pixelsOf(next) : null };
      if (state === "shown") $("picture").src = next.src;
      updatePicture();
      document.body.dataset.snapshots = String(Number(document.body.dataset.snapshots || 0) + 1);
      resolve(page.snapshot);
    };
    next.addEventListener("load", () => ended("shown"));
    next.addEventListener("error", () => ended("failed"));
  });
  const address = snapshotAddress();
  next.src = `${address}${address.includes("?") ? "&" : "?"}_=${asked.getTime()}`;
  return done;
}

// What the image daemon was last sent: every setting's value, and those of the picture.
function sentToDaemon(values) {
  page.live.told = { ...page.live.told, ...values };
  page.sent = Object.fromEntries(PICTURE_SETTINGS.filter((name) => name in values).map((name) => [name, values[name]]));
}

// The stored settings taken up by the daemon again (a save, a reload, a reset): no live preview
// shows any more.
function storedShown(values) {
  sentToDaemon(values);
  page.live.shown = false;
}

// ---- showing changes while adjusting ----

// A control moved: with the switch on, a preview of what differs from what the daemon was last
// sent, at most every LIVE_MS and one at a time; the last position is always sent.
function adjusted() {
  if (!$("live").checked || !page.reached || page.live.timer !== null) return;
  const wait = Math.max(0, page.live.last + LIVE_MS - performance.now());
  page.live.timer = setTimeout(sendLive, wait);
}

async function sendLive() {
  page.live.timer = null;
  if (page.working || page.live.running !== null) {
    // Its turn comes once the exchange under way has ended.
    page.live.timer = setTimeout(sendLive, LIVE_MS);
    return;
  }
  // Sound values only: a half-typed number waits until it is one.
  const moved = Object.fromEntries([...page.controls]
    .filter(([name, control]) => control.problem() === null && control.read() !== page.live.told[name])
    .map(([name, control]) => [name, control.read()]));
  if (Object.keys(moved).length === 0) return;
  const { modes, set } = page.protocol;
  page.live.last = performance.now();
  let finish;
  page.live.running = new Promise((resolve) => { finish = resolve; });
  document.body.dataset.livePreviews = String(Number(document.body.dataset.livePreviews || 0) + 1);
  let answer;
  try {
    answer = await ask("POST", { ...moved, [modes.preview]: set }, timeLimit("preview", moved, page.timing));
  } catch (error) {
    answer = { kind: "none", lines: [error.message] };
  }
  page.live.running = null;
  finish();
  if (answer.kind === "report") {
    sentToDaemon(moved);
    page.live.shown = true;
    previewShowing(true);
    takeReport(answer.report);
    takeSnapshot();
  } else if (!sayKnown(answer)) {
    say("error", ["live.failed"], {
      details: answer.lines || [], detailsTitle: answer.kind === "none" ? "problem.browserSaid" : "problem.cameraSaid",
    });
  }
}

// The switch: on unless the owner turned it off on this browser, or the camera's device file
// says its image daemon is slow to apply a setting and the owner did not turn it on.
function setUpLive() {
  const choice = remembered(REMEMBERED_LIVE);
  const live = $("live");
  live.checked = choice !== null ? choice === "1" : page.facts?.daemon?.slow !== true;
  live.addEventListener("change", () => {
    remember(REMEMBERED_LIVE, live.checked ? "1" : "0");
    if (live.checked) adjusted();
  });
}

// The snapshot after a preview or a save that got its answer (acted): when the daemon was sent
// new values of the picture's settings and the picture is the same as the one before, the daemon
// has not shown them, whatever the answer said, and the page says so.
async function pictureAfter(acted) {
  const before = page.snapshot;
  const shot = await takeSnapshot();
  if (!acted || shot === null || before?.state !== "shown" || shot.state !== "shown" || page.working) return;
  const moved = PICTURE_SETTINGS.filter((name) => name in shot.sent && shot.sent[name] !== before.sent[name]);
  if (moved.length === 0 || !samePixels(before.pixels, shot.pixels)) return;
  say("busy", ["done.pictureSame", { names: listText(moved.map(labelOf)) }], { hint: ["done.pictureSameHint"], action: reloadAction });
}

// ---- loading ----

// The phone's action bar is fixed at the bottom of the screen, out of the page's flow: the page
// keeps room below its end as tall as the bar, whatever the bar holds, so nothing stays under it.
function followActionBar() {
  const bar = $("actions");
  new ResizeObserver(() => {
    document.documentElement.style.setProperty("--action-bar", `${bar.offsetHeight}px`);
  }).observe(bar);
}

// Reads the report; until one has arrived nothing is editable and nothing is called stored. The
// state badge says that it is loading: a notice in the message box as well would grow the phone's
// action bar and move the page as it comes and goes.
function load() {
  return working(async () => {
    let answer;
    try {
      // The first report was asked for together with settings.json; a retry asks again.
      const sent = page.firstReport;
      page.firstReport = null;
      answer = sent === null ? await report() : await ask("GET", null, reportLimit(), { sent });
    } catch (error) {
      const cause = error instanceof TooLate ? ["problem.timeoutAtLoad", { time: seconds(error.limit) }]
        : ["problem.unreachableAtLoad"];
      say("error", cause, {
        hint: ["problem.unreachableHint"], action: { id: "retry", text: "page.retry", run: load },
        details: error instanceof Unreachable ? [error.message] : [], detailsTitle: "problem.browserSaid",
      });
      return;
    }
    if (answer.kind !== "report") {
      if (!sayKnown(answer)) {
        say("error", answer.kind === "http" ? ["problem.http", { status: answer.status }] : ["problem.unreadable"],
          { details: answer.lines || [] });
      }
      const [kind, sentence, options] = page.message;
      say(kind, answer.kind === "login" ? ["problem.loginAtLoad"] : sentence,
        { ...options, action: { id: "retry", text: "page.retry", run: load } });
      return;
    }
    showReport(answer.report, Infinity);
    storedShown(answer.report);
    takeSnapshot();
    if (page.previewShowing) say("busy", ["problem.previewMayShow"], { hint: ["problem.previewMayShowHint"] });
    else hideMessage();
  });
}

async function start() {
  setUpLanguages();
  // The page's own texts at once, before settings.json arrives, so that nothing moves when they
  // come.
  showTexts();
  followActionBar();
  // All three at once: on a slow link each costs a round trip.
  page.firstReport = send("GET", null, reportLimit());
  // Read once settings.json has come; a failure is said then, not as an unhandled rejection.
  page.firstReport.catch(() => {});
  try {
    const [response, facts] = await Promise.all([fetch(SCHEMA, { cache: "no-store" }), cameraFacts()]);
    page.document = await response.json();
    page.schema = page.document.settings;
    page.timing = page.document.timing;
    page.protocol = page.document.protocol;
    page.resetKeeps = page.document.reset.keeps;
    page.facts = facts;
    useSteps(facts?.steps, page.schema);
  } catch (error) {
    showTexts();
    say("error", ["problem.schema"], { details: [`${SCHEMA}: ${error}`], detailsTitle: "problem.browserSaid" });
    document.body.dataset.ready = "1";
    return;
  }
  page.previewShowing = remembered(REMEMBERED_PREVIEW) === "1";
  buildGroups();
  setUpLive();
  showTexts();
  showRecorder();
  $("settings-form").addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });
  $("preview").addEventListener("click", preview);
  $("reset").addEventListener("click", reset);
  $("reload").addEventListener("click", reload);
  $("discard").addEventListener("click", discard);
  // Enter in a choice saves, as it does in a field.
  $("groups").addEventListener("keydown", (event) => {
    if (event.key === "Enter" && event.target.tagName === "SELECT") {
      event.preventDefault();
      $("settings-form").requestSubmit();
    }
  });
  $("backup").addEventListener("click", backup);
  setUpRestore();
  window.addEventListener("beforeunload", (event) => {
    if (Object.keys(changes()).length > 0) event.preventDefault();
  });
  await load();
  document.body.dataset.ready = "1";
  setInterval(poll, POLL_MS);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) poll();
  });
}

start();
