// The settings page's own tables and rules, run in node against the schema that the program's
// tables give (tools/settings-schema): the presentation table names exactly the program's settings,
// only plain whole numbers in range may leave the page, refusal lines become sentences, and the
// waiting notices give the program's times.
//   SETTINGS_SCHEMA   the built settings-schema tool (set by CTest)
"use strict";

const { describe, it } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const path = require("node:path");

const PAGE = path.resolve(__dirname, "..", "..", "web", "page");
const { GROUPS, PRESENTATION, presentationMismatch } = require(path.join(PAGE, "presentation.js"));
const { numberProblem, explainRefusal, waitNotice } = require(path.join(PAGE, "rules.js"));

const SCHEMA_TOOL = process.env.SETTINGS_SCHEMA
  || path.resolve(__dirname, "..", "..", "build", "default", "tools", "settings-schema");
const document = JSON.parse(execFileSync(SCHEMA_TOOL, { encoding: "utf8" }));
const settings = document.settings;
const setting = (name) => settings.find((candidate) => candidate.name === name);

describe("presentation table", () => {
  it("has an entry for every setting of the program and none besides", () => {
    assert.deepEqual(presentationMismatch(settings), { missing: [], unknown: [] });
    // The comparison sees either fault.
    assert.deepEqual(presentationMismatch(settings.slice(1)).unknown, [settings[0].name]);
    const extra = { name: "no_such_setting", key: "X", kind: "range", min: 0, max: 1 };
    assert.deepEqual(presentationMismatch([...settings, extra]).missing, ["no_such_setting"]);
  });

  it("gives every entry a known group, a label and help for people", () => {
    const groups = new Set(GROUPS.map((group) => group.id));
    const keys = settings.map((entry) => entry.key);
    for (const [name, entry] of Object.entries(PRESENTATION)) {
      assert.ok(groups.has(entry.group), `${name}: group ${entry.group}`);
      assert.match(entry.label, /^[A-Z][a-z ]+$/, `${name}: label`);
      assert.ok(entry.help.length > 10 && !entry.help.includes("_"), `${name}: help`);
      for (const key of keys) assert.ok(!entry.help.includes(key), `${name}: names ${key}`);
    }
  });

  it("puts each group's automatic switch first and overrides only within the group", () => {
    const names = Object.keys(PRESENTATION);
    for (const [name, entry] of Object.entries(PRESENTATION)) {
      const first = names.find((other) => PRESENTATION[other].group === entry.group);
      if (entry.automatic) assert.equal(first, name, `${name} is not first in ${entry.group}`);
      if (entry.overriddenBy === undefined) continue;
      const by = PRESENTATION[entry.overriddenBy];
      assert.ok(by && by.automatic && by.group === entry.group, `${name}: ${entry.overriddenBy}`);
      // An automatic switch is on while its file value is not 0: it must have a 0 and another.
      assert.deepEqual(setting(entry.overriddenBy).file_values.map((value) => value === "0"),
        [true, false], entry.overriddenBy);
    }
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
    it(lines[0], () => assert.deepEqual(explainRefusal(lines, settings), { sentence, setting: name }));
  }

  it("takes the bounds the program refused by over the page's", () => {
    const wider = settings.map((entry) => (entry.name === "blc" ? { ...entry, max: 20 } : entry));
    const lines = ["blc parameter out of range", "check_value = 12", "check_range = (nil) ~ 0x8"];
    assert.equal(explainRefusal(lines, wider).sentence, "Backlight compensation must be between 0 and 8.");
    const negative = ["blc parameter out of range", "check_value = 12",
      "check_range = 0xfffffffffffffffb ~ 0x8"];
    assert.equal(explainRefusal(negative, wider).sentence, "Backlight compensation must be between 0 and 20.");
  });
});

describe("waiting notices", () => {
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
});
