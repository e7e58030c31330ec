// The settings page's rules in words, free of the page itself so that tests can run them alone:
// which typed numbers may leave the page, the program's refusal lines as a sentence, and how long
// a request honestly takes. Settings are the entries of settings.json; labels come from
// presentation.js.
"use strict";

const presentationOf = typeof PRESENTATION !== "undefined"
  ? PRESENTATION : require("./presentation.js").PRESENTATION;

// The label of a setting; one without an entry shows under its own name, made readable.
function labelOf(name) {
  const entry = presentationOf[name];
  if (entry) return entry.label;
  const words = name.replaceAll("_", " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// A word as the page shows it: capitalised, with the setting's unit ("50 Hz", "Auto").
function wordText(setting, word) {
  const unit = presentationOf[setting.name]?.unit;
  return unit ? `${word} ${unit}` : word.charAt(0).toUpperCase() + word.slice(1);
}

// Only the plain writing of a whole number leaves the page: the program's own number rule would
// also take an empty field, a decimal point or a leading zero and store them as typed.
const SOUND_INTEGER = /^(0|-?[1-9][0-9]*)$/;

// Why a typed value may not be sent, as a sentence; null when it may.
function numberProblem(text, setting) {
  const label = labelOf(setting.name);
  const range = `${setting.min} to ${setting.max}`;
  if (text === "") return `${label} needs a value: a whole number from ${range}.`;
  if (/^-?[0-9]*[.,][0-9]*$/.test(text)) return `${label} takes whole numbers only, from ${range}.`;
  if (/^-?0[0-9]+$/.test(text)) {
    return `${label}: write ${text.replace(/^(-?)0+(?=[0-9])/, "$1")} without the leading zero.`;
  }
  if (!SOUND_INTEGER.test(text)) return `${label} must be a whole number from ${range}.`;
  const number = Number(text);
  if (number < setting.min || number > setting.max) {
    return `${label} must be between ${setting.min} and ${setting.max}.`;
  }
  return null;
}

// The bounds of the program's range line, "check_range = (nil) ~ 0xff" (printed as pointers, so 0
// shows as "(nil)"), or null. A bound beyond a few hex digits, such as a negative one, is not read.
function programRange(lines) {
  for (const line of lines) {
    const found = /^check_range = (\S+) ~ (\S+)$/.exec(line);
    if (!found) continue;
    const bounds = found.slice(1).map((text) => (text === "(nil)" ? 0
      : /^0x[0-9a-f]{1,7}$/.test(text) ? parseInt(text, 16) : NaN));
    if (bounds.every(Number.isFinite)) return [Math.min(...bounds), Math.max(...bounds)];
  }
  return null;
}

// The first refusal line of the program that names a setting, as a sentence and that setting;
// any other answer is said in general words. The program's lines go beside it as they are.
function explainRefusal(lines, settings) {
  for (const line of lines) {
    const refusal = /^(\S+) parameter (out of range|must number|not vaild|not valid)$/.exec(line);
    const setting = refusal && settings.find((candidate) => candidate.name === refusal[1]);
    if (!setting) continue;
    const label = labelOf(setting.name);
    let sentence = `The camera did not accept ${label}.`;
    if (setting.kind === "range" && refusal[2] === "out of range") {
      // The program's own bounds where it gave them: they are what it refused by.
      const [min, max] = programRange(lines) || [setting.min, setting.max];
      sentence = `${label} must be between ${min} and ${max}.`;
    } else if (setting.kind === "range") {
      sentence = `${label} must be a whole number from ${setting.min} to ${setting.max}.`;
    } else if (setting.kind === "words") {
      sentence = `${label} must be one of ${setting.words.map((word) => wordText(setting, word)).join(", ")}.`;
    }
    return { sentence, setting: setting.name };
  }
  return { sentence: "The camera did not carry out the change; nothing was changed.", setting: null };
}

// Seconds, rounded, as words.
function seconds(milliseconds) {
  const whole = Math.max(1, Math.round(milliseconds / 1000));
  return `${whole} second${whole === 1 ? "" : "s"}`;
}

// What a request will take, as the notice shown while it runs. A requested WDR level may have to
// settle, and a reload settles on a sensor that needs it; the page cannot see the sensor type, so
// those are the longest waits.
function waitNotice(kind, changed, timing) {
  const settles = timing.settles in changed;
  const settleWords = `${labelOf(timing.settles)} may need that long to settle`;
  if (kind === "save") {
    return settles
      ? `Saving… up to about ${seconds(timing.save_ms + timing.settle_ms)}: ${settleWords}.`
      : `Saving… this takes about ${seconds(timing.save_ms)}.`;
  }
  if (kind === "preview") {
    return settles
      ? `Sending the preview… up to about ${seconds(timing.settle_ms)}: ${settleWords}.`
      : "Sending the preview…";
  }
  return `Reloading… up to about ${seconds(timing.reload_settle_ms)} on a sensor that needs to settle.`;
}

if (typeof module !== "undefined") {
  module.exports = { labelOf, wordText, numberProblem, explainRefusal, waitNotice };
}
