// The settings page's rules, free of the page itself so that tests can run them alone: the
// language and its texts, how a setting and its values read, which typed numbers may leave the
// page, the program's refusal lines as a sentence, how long a request may honestly take, and the
// backup file. Settings, the program's refusal lines and its waits are those of settings.json;
// every text comes from the strings tables (strings-*.js), the arrangement from presentation.js.
"use strict";

const TABLES = typeof STRINGS !== "undefined" ? STRINGS
  : { en: require("./strings-en.js"), de: require("./strings-de.js") };
const ARRANGEMENT = typeof PRESENTATION !== "undefined"
  ? PRESENTATION : require("./presentation.js").PRESENTATION;

// The first table is the one a browser gets when it prefers none of the others.
const LANGUAGES = Object.keys(TABLES);
let language = LANGUAGES[0];

// The language remembered on this browser, else the first of the browser's own that the page
// has, else the first table.
function pickLanguage(preferred, remembered) {
  if (LANGUAGES.includes(remembered)) return remembered;
  for (const tag of preferred) {
    const base = String(tag).toLowerCase().split("-")[0];
    if (LANGUAGES.includes(base)) return base;
  }
  return LANGUAGES[0];
}

function useLanguage(code) {
  language = LANGUAGES.includes(code) ? code : LANGUAGES[0];
  return language;
}

const currentLanguage = () => language;

function lookup(key) {
  let entry = TABLES[language];
  for (const part of key.split(".")) entry = entry?.[part];
  return entry;
}

// The text under a key, its {marks} filled from values; a text with forms for numbers takes the
// form for values.count.
function t(key, values = {}) {
  let text = lookup(key);
  if (text !== null && typeof text === "object") {
    text = text[new Intl.PluralRules(language).select(values.count)] ?? text.other;
  }
  if (typeof text !== "string") throw new Error(`${language}: ${key}`);
  return text.replace(/\{(\w+)\}/g, (mark, name) => (name in values ? String(values[name]) : mark));
}

// A list of texts joined as the language joins them: "a, b and c".
function listText(items) {
  if (items.length < 2) return items.join("");
  return t("page.listAnd", { first: items.slice(0, -1).join(", "), last: items.at(-1) });
}

// The label of a setting; one without an entry shows under its own name, made readable.
function labelOf(name) {
  const label = lookup(`settings.${name}`)?.label;
  if (label) return label;
  const words = name.replaceAll("_", " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// What each step of a stepped setting means on this camera: camera.json's lists by name, each
// { unit, values }, as useSteps kept them.
let steps = {};

// Keeps each list of camera.json's "steps" whose values are texts, one for each step of every
// setting that uses it; any other is left out, and its settings show bare steps.
function useSteps(lists, settings) {
  steps = {};
  if (lists === null || typeof lists !== "object") return steps;
  for (const [name, list] of Object.entries(lists)) {
    const values = list?.values;
    if (!Array.isArray(values) || !values.every((value) => typeof value === "string" && value !== "")) continue;
    const users = settings.filter((setting) => ARRANGEMENT[setting.name]?.steps === name);
    const fits = (setting) => setting.kind === "range" && setting.max - setting.min + 1 === values.length;
    if (users.length > 0 && users.every(fits)) steps[name] = { unit: typeof list.unit === "string" ? list.unit : "", values };
  }
  return steps;
}

// What a step means, with its unit ("1/250 s"), in `lists` (this camera's by default); null for a
// setting without steps or a value that is not one of its steps.
function stepMeaning(setting, value, lists = steps) {
  const list = lists?.[ARRANGEMENT[setting.name]?.steps];
  const text = String(value);
  if (!list || !Array.isArray(list.values) || !SOUND_INTEGER.test(text)) return null;
  const meaning = list.values[Number(text) - setting.min];
  if (typeof meaning !== "string") return null;
  const unit = list.unit ? lookup(`units.${list.unit}`) : null;
  return typeof unit === "string" ? `${meaning} ${unit}` : meaning;
}

function unitOf(name) {
  const unit = ARRANGEMENT[name]?.unit;
  return unit ? t(`units.${unit}`) : "";
}

// A word of the program as the page shows it, by the file value it is stored as: "On", "60 Hz".
// A word the program does not list shows as it is.
function wordText(setting, word) {
  const at = setting.words ? setting.words.indexOf(word) : -1;
  if (at < 0) return word;
  const fileValue = setting.file_values[at];
  const style = ARRANGEMENT[setting.name]?.words;
  if (style === "number") return `${fileValue} ${unitOf(setting.name)}`.trim();
  return lookup(`words.${style}.${fileValue}`) ?? word;
}

// Any stored or typed value as the page shows it, with its unit.
function valueText(setting, value) {
  if (setting.kind === "words") return wordText(setting, value);
  const meaning = stepMeaning(setting, value);
  if (meaning !== null) return t("stepValue", { value, meaning });
  const unit = unitOf(setting.name);
  return unit ? `${value} ${unit}` : String(value);
}

// What the ends of a range do: "0 (darkest) to 255 (brightest)".
function rangeLine(setting) {
  const entry = lookup(`settings.${setting.name}`) || {};
  const low = stepMeaning(setting, setting.min);
  const high = stepMeaning(setting, setting.max);
  if (low !== null && high !== null) {
    const values = { min: setting.min, max: setting.max, minMeaning: low, maxMeaning: high };
    return entry.low && entry.high ? t("rangeSteps", { ...values, low: entry.low, high: entry.high })
      : t("rangeStepsPlain", values);
  }
  const values = { min: valueText(setting, setting.min), max: valueText(setting, setting.max) };
  return entry.low && entry.high ? t("range", { ...values, low: entry.low, high: entry.high })
    : t("rangePlain", values);
}

// "Brightness 128 → 140, Mirror Off → On".
function describeChanges(changed, before, settings) {
  return Object.entries(changed).map(([name, value]) => {
    const setting = settings.find((candidate) => candidate.name === name) || { name, kind: "other" };
    return t("change", {
      label: labelOf(name), before: valueText(setting, before[name]), after: valueText(setting, value),
    });
  }).join(", ");
}

// Only the plain writing of a whole number leaves the page: the program's own number rule would
// also take an empty field, a decimal point or a leading zero and store them as typed.
const SOUND_INTEGER = /^(0|-?[1-9][0-9]*)$/;

// Why a typed value may not be sent, as a sentence; null when it may.
function numberProblem(text, setting) {
  const values = { label: labelOf(setting.name), min: setting.min, max: setting.max };
  if (text === "") return t("field.empty", values);
  if (/^-?[0-9]*[.,][0-9]*$/.test(text)) return t("field.decimal", values);
  if (/^-?0[0-9]+$/.test(text)) {
    return t("field.leadingZero", { ...values, number: text.replace(/^(-?)0+(?=[0-9])/, "$1") });
  }
  if (!SOUND_INTEGER.test(text)) return t("field.notWhole", values);
  const number = Number(text);
  if (number < setting.min || number > setting.max) return t("field.outside", values);
  return null;
}

// A refusal line's printf format as a pattern for the whole line: %s and %p take a word, %d a
// number, each as a group.
function linePattern(format) {
  const escaped = format.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(`^${escaped.replace(/%s|%p/g, "(\\S+)").replace(/%d/g, "(-?[0-9]+)")}$`);
}

// The bounds of the program's range line, "check_range = (nil) ~ 0xff" (printed as pointers, so
// 0 shows as "(nil)"), or null. A bound beyond a few hex digits, such as a negative one, is not
// read.
function programRange(lines, refusals) {
  const pattern = linePattern(refusals.bounds);
  for (const line of lines) {
    const found = pattern.exec(line);
    if (!found) continue;
    const bounds = found.slice(1).map((text) => (text === "(nil)" ? 0
      : /^0x[0-9a-f]{1,7}$/.test(text) ? parseInt(text, 16) : NaN));
    if (bounds.every(Number.isFinite)) return [Math.min(...bounds), Math.max(...bounds)];
  }
  return null;
}

// The first refusal line of the program that names a setting, as a sentence and that setting;
// any other answer is said in general words. The program's lines go beside it as they are.
function explainRefusal(lines, settings, refusals) {
  const causes = ["range", "number", "words"].map((cause) => [cause, linePattern(refusals[cause])]);
  for (const line of lines) {
    for (const [cause, pattern] of causes) {
      const found = pattern.exec(line);
      const setting = found && settings.find((candidate) => candidate.name === found[1]);
      if (!setting) continue;
      const values = { label: labelOf(setting.name), min: setting.min, max: setting.max };
      let sentence = t("field.notAccepted", values);
      if (setting.kind === "range" && cause === "range") {
        // The program's own bounds where it gave them: they are what it refused by.
        const [min, max] = programRange(lines, refusals) || [setting.min, setting.max];
        sentence = t("field.outside", { ...values, min, max });
      } else if (setting.kind === "range") {
        sentence = t("field.notWhole", values);
      } else if (setting.kind === "words") {
        const words = setting.words.map((word) => wordText(setting, word)).join(", ");
        sentence = t("field.oneOf", { ...values, words });
      }
      return { sentence, setting: setting.name };
    }
  }
  return { sentence: t("problem.refused"), setting: null };
}

// Whether the program's lines say that the image daemon could not be told: "WHAT(ERRNO): TEXT"
// with one of the causes settings.json names. After a save they follow the stored file.
function daemonUnreached(lines, unreached) {
  const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const causes = unreached.causes.map(escaped).join("|");
  const [what, ...rest] = escaped(unreached.line).split("%s");
  const pattern = new RegExp(`^${what}(?:${causes})${rest.join("%s").replace("%d", "-?[0-9]+").replace("%s", ".*")}$`);
  return lines.some((line) => pattern.test(line));
}

// Seconds, rounded, as words.
function seconds(milliseconds) {
  return t("seconds", { count: Math.max(1, Math.round(milliseconds / 1000)) });
}

// What a request will take, as the notice shown while it runs. A requested WDR level may have to
// settle, and a reload settles on a sensor that needs it; the page cannot see the sensor type, so
// those are the longest waits.
function waitNotice(kind, changed, timing) {
  const settles = timing.settles in changed;
  const label = labelOf(timing.settles);
  if (kind === "save") {
    return settles ? t("wait.savingSettles", { time: seconds(timing.save_ms + timing.settle_ms), label })
      : t("wait.saving", { time: seconds(timing.save_ms) });
  }
  if (kind === "restore") {
    return t("wait.restoring", { time: seconds(timing.save_ms + (settles ? timing.settle_ms : 0)) });
  }
  if (kind === "preview") {
    return settles ? t("wait.previewingSettles", { time: seconds(timing.settle_ms), label })
      : t("wait.previewing");
  }
  if (kind === "reset") return t("wait.resetting");
  if (kind === "report") return t("wait.loading");
  return t("wait.reloading", { time: seconds(timing.reload_settle_ms) });
}

// What a request may take beyond the program's own waits before the page stops waiting: the
// web server starting the program and the way there and back.
const ANSWER_MARGIN_MS = 5000;

// How long the page waits for the answer to a request of this kind.
function timeLimit(kind, changed, timing) {
  const settle = timing.settles in changed ? timing.settle_ms : 0;
  const waits = {
    save: timing.save_ms + settle, restore: timing.save_ms + settle, preview: settle,
    reload: timing.reload_settle_ms,
  };
  return (waits[kind] || 0) + ANSWER_MARGIN_MS;
}

// ---- the backup file ----

// The mark of a backup file of these settings; its version is the program's of settings.json.
const BACKUP_FORMAT = "image-settings";

// The backup of the stored settings as a file name and its text; the host's ":" before a port
// becomes "-", so the name is one a file system takes.
function makeBackup(stored, schema, host, date) {
  const settings = Object.fromEntries(schema.settings.map((setting) => [setting.name, stored[setting.name]]));
  const day = date.toISOString().slice(0, 10);
  const name = `${BACKUP_FORMAT}-${host.replace(/[^A-Za-z0-9.-]/g, "-")}-${day}.json`;
  // The steps' meanings on this camera go with it, so that a restore elsewhere can tell where
  // a step means something else there.
  const kept = Object.keys(steps).length > 0 ? { steps } : {};
  const text = JSON.stringify({ format: BACKUP_FORMAT, version: schema.version, host, date: day, settings, ...kept }, null, 1);
  return { name, text: `${text}\n` };
}

// A value of a backup file that this camera would refuse, by settings.json's ranges and words, as
// the sentence the field would say; null when it takes it.
function valueProblem(setting, value) {
  if (setting.kind === "range") return numberProblem(value, setting);
  if (setting.kind === "words" && !setting.words.includes(value)) {
    const words = setting.words.map((word) => wordText(setting, word)).join(", ");
    return t("field.oneOf", { label: labelOf(setting.name), words });
  }
  return null;
}

// The settings of a backup file with the version and host that wrote it, or the sentence why it
// is refused. A backup of another version is taken when every name in it is known here; each
// value is judged by this camera's ranges and words before anything is sent.
function readBackup(text, file, schema) {
  let document = null;
  try {
    document = JSON.parse(text);
  } catch {
    document = null;
  }
  const settings = document?.settings;
  if (document?.format !== BACKUP_FORMAT || settings === null || typeof settings !== "object"
    || Array.isArray(settings) || !Object.values(settings).every((value) => typeof value === "string")) {
    return { refusal: t("restore.unreadable", { file }) };
  }
  const known = new Map(schema.settings.map((setting) => [setting.name, setting]));
  const unknown = Object.keys(settings).filter((name) => !known.has(name));
  if (unknown.length) return { refusal: t("restore.unknownNames", { file, names: unknown.join(", ") }) };
  for (const [name, value] of Object.entries(settings)) {
    const problem = valueProblem(known.get(name), value);
    if (problem !== null) {
      return { refusal: t("restore.badValue", { file, label: labelOf(name), value, problem }), setting: name };
    }
  }
  const read = { settings, version: String(document.version ?? ""), host: String(document.host ?? "") };
  // Settings whose stored step meant something else on the camera the backup came from.
  const otherSteps = Object.entries(settings).map(([name, value]) => {
    const setting = known.get(name);
    const there = stepMeaning(setting, value, document.steps);
    const here = stepMeaning(setting, value);
    return there !== null && here !== null && there !== here ? { name, value, there, here } : null;
  }).filter((entry) => entry !== null);
  return otherSteps.length > 0 ? { ...read, otherSteps } : read;
}

if (typeof module !== "undefined") {
  module.exports = {
    LANGUAGES, pickLanguage, useLanguage, currentLanguage, t, listText, labelOf, unitOf, wordText, useSteps, stepMeaning,
    valueText, rangeLine, describeChanges, numberProblem, explainRefusal, waitNotice, timeLimit,
    makeBackup, readBackup, valueProblem, daemonUnreached, ANSWER_MARGIN_MS,
  };
}
