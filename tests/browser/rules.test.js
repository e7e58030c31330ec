// The settings page's own tables and rules, run in node against the schema that the program's
// tables give (tools/settings-schema): the arrangement names exactly the program's settings, the
// strings tables hold the same texts in every language, only plain whole numbers in range may
// leave the page, refusal lines become sentences by the program's own formats, the waiting
// notices and time limits follow the program's times, and a backup is read back or refused.
//   SETTINGS_SCHEMA   the built settings-schema tool (set by CTest)
"use strict";

const { describe, it, beforeEach } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const PAGE = path.resolve(__dirname, "..", "..", "web", "page");
const { GROUPS, PRESENTATION, presentationMismatch } = require(path.join(PAGE, "presentation.js"));
const rules = require(path.join(PAGE, "rules.js"));
const { numberProblem, explainRefusal, waitNotice, timeLimit, useLanguage, t } = rules;
const TABLES = { en: require(path.join(PAGE, "strings-en.js")), de: require(path.join(PAGE, "strings-de.js")) };

const SCHEMA_TOOL = process.env.SETTINGS_SCHEMA
  || path.resolve(__dirname, "..", "..", "build", "default", "tools", "settings-schema");
const document = JSON.parse(execFileSync(SCHEMA_TOOL, { encoding: "utf8" }));
const settings = document.settings;
const { refusals } = document.protocol;
const setting = (name) => settings.find((candidate) => candidate.name === name);

beforeEach(() => useLanguage("en"));

// Every key path of a strings table down to its texts, each with the {marks} it uses.
function textsOf(table, prefix = "") {
  const found = {};
  for (const [key, value] of Object.entries(table)) {
    const at = `${prefix}${key}`;
    if (typeof value === "string") found[at] = [...value.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    else if (typeof value === "boolean") found[at] = [];
    else Object.assign(found, textsOf(value, `${at}.`));
  }
  return found;
}

describe("arrangement and strings tables", () => {
  it("arranges every setting of the program and none besides", () => {
    assert.deepEqual(presentationMismatch(settings), { missing: [], unknown: [] });
    // The comparison sees either fault.
    assert.deepEqual(presentationMismatch(settings.slice(1)).unknown, [settings[0].name]);
    const extra = { name: "no_such_setting", key: "X", kind: "range", min: 0, max: 1 };
    assert.deepEqual(presentationMismatch([...settings, extra]).missing, ["no_such_setting"]);
  });

  it("has the same texts with the same marks in every language", () => {
    const english = textsOf(TABLES.en);
    for (const [code, table] of Object.entries(TABLES)) {
      // Plural forms differ by language; the other texts do not.
      const texts = textsOf(table);
      const plain = (all) => Object.fromEntries(Object.entries(all).filter(([key]) => !/\.(one|two|few|many|zero)$/.test(key)));
      assert.deepEqual(plain(texts), plain(english), code);
    }
  });

  it("gives every setting a label and help, and every range its two ends, in every language", () => {
    const keys = settings.map((entry) => entry.key);
    for (const [code, table] of Object.entries(TABLES)) {
      for (const entry of settings) {
        const texts = table.settings[entry.name];
        assert.match(texts.label, /^\p{Lu}[\p{L} ]+$/u, `${code} ${entry.name}: label`);
        assert.ok(texts.help.length > 10 && !texts.help.includes("_"), `${code} ${entry.name}: help`);
        for (const key of keys) assert.ok(!texts.help.includes(key), `${code} ${entry.name}: names ${key}`);
        if (entry.kind === "range") assert.ok(texts.low && texts.high, `${code} ${entry.name}: ends`);
      }
      for (const group of GROUPS) assert.ok(table.groups[group], `${code} group ${group}`);
    }
  });

  it("shows every word of the program by its file value, one word for each idea", () => {
    for (const code of Object.keys(TABLES)) {
      useLanguage(code);
      for (const entry of settings.filter((candidate) => candidate.kind === "words")) {
        const shown = entry.words.map((word) => rules.wordText(entry, word));
        shown.forEach((text, at) => assert.notEqual(text, entry.words[at], `${code} ${entry.name}`));
        assert.equal(new Set(shown).size, shown.length, `${code} ${entry.name}`);
      }
      // Every switch says Off and On in the same words.
      const switches = settings.filter((entry) => PRESENTATION[entry.name].words === "switch");
      const pairs = new Set(switches.map((entry) => entry.words.map((word) => rules.wordText(entry, word)).join("/")));
      assert.equal(pairs.size, 1, `${code}: ${[...pairs]}`);
    }
    useLanguage("en");
    assert.equal(rules.wordText(setting("deflicker"), "60"), "60 Hz");
    assert.equal(rules.wordText(setting("ext_wdr"), "disable"), "Off");
    assert.equal(rules.rangeLine(setting("max_exposure")), "0 (shortest) to 4 (longest)");
  });

  it("makes a setting depend only on switches of its own group that are off at 0", () => {
    const names = Object.keys(PRESENTATION);
    for (const [name, entry] of Object.entries(PRESENTATION)) {
      const first = names.find((other) => PRESENTATION[other].group === entry.group);
      if (entry.automatic) assert.equal(first, name, `${name} is not first in ${entry.group}`);
      for (const [by, state] of entry.appliesWhile || []) {
        assert.ok(["on", "off"].includes(state), `${name}: ${state}`);
        assert.equal(PRESENTATION[by].group, entry.group, `${name}: ${by}`);
        assert.deepEqual(setting(by).file_values.map((value) => value === "0"), [true, false], by);
      }
    }
  });

  it("holds no sentence and none of the program's lines in the page's code", () => {
    const literal = /"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g;
    for (const file of ["app.js", "controls.js", "rules.js", "presentation.js"]) {
      const code = fs.readFileSync(path.join(PAGE, file), "utf8").replace(/^\s*\/\/.*$/gm, "");
      for (const [text] of code.matchAll(literal)) {
        assert.doesNotMatch(text, /\p{L}{2,} \p{L}{2,} \p{L}{2,}/u, `${file}: ${text}`);
      }
      for (const format of Object.values(refusals)) {
        assert.ok(!code.includes(format.replace(/%[sdp]/g, "").trim().split(" ")[0] + " "), `${file}: ${format}`);
      }
    }
    const html = fs.readFileSync(path.join(PAGE, "index.html"), "utf8").replace(/<!--[\s\S]*?-->/g, "");
    const body = html.slice(html.indexOf("<body"));
    assert.doesNotMatch(body.replace(/<[^>]*>/g, " "), /\p{L}{2,} \p{L}{2,}/u);
  });

  it("answers a missing login with the login texts of every table, as tools/login-page makes them", () => {
    const { loginPage, tables, FILE } = require(path.join(__dirname, "..", "..", "tools", "login-page"));
    assert.deepEqual(Object.keys(tables()), Object.keys(TABLES));
    assert.equal(fs.readFileSync(FILE, "utf8"), loginPage(tables()), "run tools/login-page");
    const texts = { title: "A & B", text: "<b>", hint: '"x"', lost: "L", lostCommand: "printf '%s' > F", lostAfter: "A" };
    const page = loginPage({ en: { loginPage: texts } });
    assert.match(page, /<h1>A &amp; B<\/h1>\n<p>&lt;b&gt;<\/p>\n<p>&quot;x&quot;<\/p>\n<h2>L<\/h2>\n<pre><code>printf '%s' &gt; F<\/code><\/pre>/);
    // Its style is the one file the servers give without a login; a search engine lists nothing.
    assert.match(page, /<link rel="stylesheet" href="\/login\.css">/);
    assert.match(page, /<meta name="robots" content="noindex, nofollow">/);
  });
});

describe("language", () => {
  const cases = [
    // the browser's languages, the remembered one, the choice
    [["de-DE", "en"], null, "de"],
    [["fr-FR", "de-AT"], null, "de"],
    [["en-GB", "de"], null, "en"],
    [["fr", "es"], null, "en"],
    [[], null, "en"],
    [["de-DE"], "en", "en"],
    [["en-US"], "de", "de"],
    [["en-US"], "xx", "en"],
  ];
  for (const [preferred, remembered, choice] of cases) {
    it(`${preferred.join(",") || "none"}, remembered ${remembered}`, () => {
      assert.equal(rules.pickLanguage(preferred, remembered), choice);
    });
  }

  it("fills marks and chooses the form for the number", () => {
    assert.equal(t("page.changes", { count: 1, names: "Brightness" }), "1 unsaved change: Brightness");
    assert.equal(t("page.changes", { count: 2, names: "A, B" }), "2 unsaved changes: A, B");
    useLanguage("de");
    assert.equal(numberProblem("300", setting("brightness")), "Helligkeit muss zwischen 0 und 255 liegen.");
    assert.equal(rules.wordText(setting("mirror"), "on"), "Ein");
  });
});

describe("what may leave the page", () => {
  const brightness = setting("brightness");
  const cases = [
    // typed, refusal (null: it may be sent)
    ["0", null],
    ["128", null],
    ["255", null],
    ["", "Brightness needs a value: a whole number from 0 to 255."],
    ["12.5", "Brightness takes whole numbers only, from 0 to 255."],
    ["12,5", "Brightness takes whole numbers only, from 0 to 255."],
    [".", "Brightness takes whole numbers only, from 0 to 255."],
    ["0100", "Brightness: write 100 without the leading zero."],
    ["00", "Brightness: write 0 without the leading zero."],
    ["1e2", "Brightness must be a whole number from 0 to 255."],
    [" 5", "Brightness must be a whole number from 0 to 255."],
    ["+5", "Brightness must be a whole number from 0 to 255."],
    ["-0", "Brightness must be a whole number from 0 to 255."],
    ["-", "Brightness must be a whole number from 0 to 255."],
    ["0x10", "Brightness must be a whole number from 0 to 255."],
    ["256", "Brightness must be between 0 and 255."],
    ["-1", "Brightness must be between 0 and 255."],
    ["99999999999", "Brightness must be between 0 and 255."],
  ];
  for (const [typed, refusal] of cases) {
    it(`"${typed}"`, () => assert.equal(numberProblem(typed, brightness), refusal));
  }

  it("takes the bounds of each setting", () => {
    assert.equal(numberProblem("13", setting("man_iris")), null);
    assert.equal(numberProblem("14", setting("man_iris")), "Manual iris opening must be between 0 and 13.");
  });
});

describe("the program's refusals in words", () => {
  const cases = [
    [["brightness parameter out of range", "check_value = 300", "check_range = (nil) ~ 0xff",
      "var Error"], "Brightness must be between 0 and 255.", "brightness"],
    [["man_iris parameter must number", "var Error"],
      "Manual iris opening must be a whole number from 0 to 13.", "man_iris"],
    [["mirror parameter not vaild", "var Error"], "Mirror must be one of Off, On.", "mirror"],
    [["deflicker parameter not vaild", "var Error"],
      "Mains frequency must be one of 50 Hz, 60 Hz.", "deflicker"],
    // A name the program has no row for is no setting to point at.
    [["bogus parameter out of range", "var Error"],
      "The camera did not carry out the change; nothing was changed.", null],
    [["open /sysconf/conf.img file error 3", "wirte conf error"],
      "The camera did not carry out the change; nothing was changed.", null],
  ];
  for (const [lines, sentence, name] of cases) {
    it(lines[0], () => assert.deepEqual(explainRefusal(lines, settings, refusals), { sentence, setting: name }));
  }

  it("reads the lines by the program's formats, not by words of its own", () => {
    const other = { ...refusals, range: "%s is too far out" };
    assert.deepEqual(explainRefusal(["blc is too far out"], settings, other),
      { sentence: "Backlight compensation must be between 0 and 8.", setting: "blc" });
    assert.equal(explainRefusal(["blc parameter out of range"], settings, other).setting, null);
  });

  it("takes the bounds the program refused by over the page's", () => {
    const wider = settings.map((entry) => (entry.name === "blc" ? { ...entry, max: 20 } : entry));
    const lines = ["blc parameter out of range", "check_value = 12", "check_range = (nil) ~ 0x8"];
    assert.equal(explainRefusal(lines, wider, refusals).sentence, "Backlight compensation must be between 0 and 8.");
    const negative = ["blc parameter out of range", "check_value = 12",
      "check_range = 0xfffffffffffffffb ~ 0x8"];
    assert.equal(explainRefusal(negative, wider, refusals).sentence, "Backlight compensation must be between 0 and 20.");
  });
});

describe("waiting", () => {
  const { timing } = document;
  it("gives the time of a save, longer where the WDR level must settle", () => {
    assert.equal(waitNotice("save", { brightness: "140" }, timing), "Saving… this takes about 1 second.");
    assert.equal(waitNotice("save", { brightness: "140", [timing.settles]: "high" }, timing),
      "Saving… up to about 4 seconds: Wide dynamic range may need that long to settle.");
    assert.equal(waitNotice("preview", { mirror: "on" }, timing), "Sending the preview…");
    assert.equal(waitNotice("preview", { [timing.settles]: "low" }, timing),
      "Sending the preview… up to about 3 seconds: Wide dynamic range may need that long to settle.");
    assert.equal(waitNotice("reload", {}, timing),
      "Reloading… up to about 3 seconds on a sensor that needs to settle.");
  });

  it("waits for each request its own time and a margin, no longer", () => {
    const margin = rules.ANSWER_MARGIN_MS;
    assert.equal(timeLimit("report", {}, timing), margin);
    assert.equal(timeLimit("save", { brightness: "1" }, timing), timing.save_ms + margin);
    assert.equal(timeLimit("save", { [timing.settles]: "low" }, timing), timing.save_ms + timing.settle_ms + margin);
    assert.equal(timeLimit("preview", { mirror: "on" }, timing), margin);
    assert.equal(timeLimit("preview", { [timing.settles]: "low" }, timing), timing.settle_ms + margin);
    assert.equal(timeLimit("reload", {}, timing), timing.reload_settle_ms + margin);
  });
});

describe("backup file", () => {
  const stored = Object.fromEntries(settings.map((entry) => [entry.name, entry.kind === "range" ? String(entry.min) : entry.words[0]]));
  const date = new Date("2026-12-24T10:00:00Z");

  it("is named with the host and the date and reads back as it was", () => {
    const { name, text } = rules.makeBackup(stored, document, "192.0.2.7:8080", date);
    assert.equal(name, "image-settings-192.0.2.7-8080-2026-12-24.json");
    assert.deepEqual(rules.readBackup(text, name, document),
      { settings: stored, version: document.version, host: "192.0.2.7:8080" });
    assert.ok(text.length < 2000, `${text.length} bytes`);
  });

  it("is taken from an older version when every name in it is known", () => {
    const { text } = rules.makeBackup(stored, document, "cam", date);
    const older = { ...JSON.parse(text), version: "0.9.0" };
    delete older.settings.flip;
    assert.deepEqual(rules.readBackup(JSON.stringify(older), "a.json", document),
      { settings: older.settings, version: "0.9.0", host: "cam" });
  });

  it("is refused with a sentence when it is not one, names unknown settings or holds a value refused here", () => {
    const { text } = rules.makeBackup(stored, document, "cam", date);
    const backup = JSON.parse(text);
    const cases = [
      ["not json", /^a\.json is not a backup of the image settings, so nothing was sent\.$/],
      [JSON.stringify({ ...backup, format: "other" }), /is not a backup/],
      [JSON.stringify({ ...backup, settings: { brightness: 5 } }), /is not a backup/],
      [JSON.stringify({ ...backup, settings: [] }), /is not a backup/],
      // Each value by this camera's ranges and words, named with the file's own text.
      [JSON.stringify({ ...backup, settings: { ...stored, brightness: "999" } }),
        /^a\.json holds Brightness “999”: Brightness must be between 0 and 255\. Nothing was sent\.$/],
      [JSON.stringify({ ...backup, settings: { ...stored, contrast: "07" } }), /holds Contrast “07”: .*leading zero/],
      [JSON.stringify({ ...backup, settings: { ...stored, mirror: "maybe" } }),
        /^a\.json holds Mirror “maybe”: Mirror must be one of Off, On\. Nothing was sent\.$/],
      [JSON.stringify({ ...backup, settings: { ...stored, zoom: "2", focus: "1" } }),
        /^a\.json holds settings this camera does not know \(zoom, focus\), so nothing was sent\.$/],
    ];
    for (const [content, refusal] of cases) {
      assert.match(rules.readBackup(content, "a.json", document).refusal, refusal, content.slice(0, 60));
    }
  });
});

describe("answers", () => {
  it("tells the lines of an image daemon not told from any other answer", () => {
    const { unreached } = document.protocol;
    const cases = [
      [["Error on connecting(2): No such file or directory"], true],
      [["Error on connecting(13): Permission denied"], true],
      [["Error on sending data(110): Connection timed out"], true],
      [["Error on creating socket(24): Too many open files"], true],
      [["Client disconnected.", "Error on sending data(32): Broken pipe"], true],
      [["Segmentation fault"], false],
      [["Error on connecting"], false],
      [["brightness parameter out of range"], false],
      [["Error on reading(2): No such file or directory"], false],
    ];
    for (const [lines, expected] of cases) assert.equal(rules.daemonUnreached(lines, unreached), expected, lines.join("|"));
  });
});

describe("step meanings", () => {
  const lists = {
    exposure: { unit: "second", values: ["1/25", "1/30", "1/50", "1/60", "1/100", "1/120", "1/250", "1/500", "1/1000", "1/2000", "1/4000", "1/8000", "1/10000"] },
    iris: { unit: "", values: ["f/1.4", "f/2", "f/2.8", "f/4", "f/5.6", "f/8", "f/11", "f/16", "f/22", "f/1", "f/2", "f/3", "f/4", "f/5"] },
    // One step short of the range of the settings that use it, and a list no setting uses.
    gain: { unit: "decibel", values: ["0", "6", "12", "18", "24", "30"] },
    zoom: { unit: "", values: ["1x"] },
    dn_fps: { unit: "frames_per_second", values: ["25", "", "6", "3"] },
  };
  const after = () => rules.useSteps({}, settings);

  it("keeps only lists with a text for every step of each setting that uses them", () => {
    assert.deepEqual(Object.keys(rules.useSteps(lists, settings)).sort(), ["exposure", "iris"]);
    assert.deepEqual(rules.useSteps(null, settings), {});
    assert.deepEqual(rules.useSteps({ exposure: { values: "1/25" } }, settings), {});
    after();
  });

  it("shows a step with its meaning and unit in values, changes and the range line, in each language", () => {
    rules.useSteps(lists, settings);
    const exposure = setting("man_exposure");
    assert.equal(rules.stepMeaning(exposure, "6"), "1/250 s");
    assert.equal(rules.valueText(exposure, "6"), "6 (1/250 s)");
    assert.equal(rules.valueText(setting("man_iris"), "0"), "0 (f/1.4)");
    // Settings without a list kept, and values that are no step, show as they are.
    assert.equal(rules.valueText(setting("man_gain"), "2"), "2");
    assert.equal(rules.valueText(exposure, "13"), "13");
    assert.equal(rules.valueText(exposure, "06"), "06");
    assert.equal(rules.rangeLine(exposure), "0 (1/25 s, shortest) to 12 (1/10000 s, longest)");
    assert.equal(rules.describeChanges({ man_exposure: "7" }, { man_exposure: "6" }, settings),
      "Manual exposure 6 (1/250 s) → 7 (1/500 s)");
    useLanguage("de");
    assert.match(rules.rangeLine(exposure), /^0 \(1\/25 s, .+\) bis 12 \(1\/10000 s, .+\)$/);
    after();
  });

  it("go with a backup, and a restore names the steps that meant something else where it came from", () => {
    rules.useSteps(lists, settings);
    const stored = Object.fromEntries(settings.map((entry) => [entry.name, entry.kind === "range" ? String(entry.min) : entry.words[0]]));
    const { text } = rules.makeBackup({ ...stored, man_exposure: "6" }, document, "cam", new Date("2026-12-24T10:00:00Z"));
    const backup = JSON.parse(text);
    assert.deepEqual(backup.steps, { exposure: lists.exposure, iris: lists.iris });
    assert.equal(rules.readBackup(text, "a.json", document).otherSteps, undefined);
    const values = [...lists.exposure.values];
    values[6] = "1/200";
    const elsewhere = JSON.stringify({ ...backup, steps: { ...backup.steps, exposure: { unit: "second", values } } });
    assert.deepEqual(rules.readBackup(elsewhere, "a.json", document).otherSteps,
      [{ name: "man_exposure", value: "6", there: "1/200 s", here: "1/250 s" }]);
    after();
  });
});
