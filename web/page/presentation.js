// How the settings page arranges each setting, keyed by the web name that settings.json gives:
// its group, how its words show and when it has an effect. Names, words and ranges come from
// settings.json alone, every text for people from the strings tables (strings-*.js); this table
// holds neither. A setting of settings.json without an entry here still shows, in the last group.
//   automatic: the group's automatic switch; it is on while its file value is not 0.
//   words: how the setting's words show: "switch" (Off and On, by file value), "wdr" and
//     "scene" (a word of the strings table for each file value), "number" (the file value and
//     the setting's unit).
//   unit: the key of the unit in the strings tables.
//   steps: the list of camera.json's "steps" that says what each step of the range means on
//     this camera (an exposure time, a gain in dB); without it the steps show as numbers.
//   appliesWhile: the switches that must be on ("on") or off ("off") for the setting to have
//     an effect, in the order the page names them when one is not.
"use strict";

// The groups in the order the page shows them; "other" takes settings without an entry.
const GROUPS = [
  "picture", "exposure", "gain", "iris", "white-balance", "frame-rate", "backlight", "noise",
  "orientation", "flicker",
];

// In the order the page shows them within their group: the automatic switch first.
const PRESENTATION = {
  brightness: { group: "picture" },
  contrast: { group: "picture" },
  saturation: { group: "picture" },
  sharpness: { group: "picture" },

  autoexposure: { group: "exposure", automatic: true, words: "switch" },
  max_exposure: { group: "exposure", steps: "max_exposure", appliesWhile: [["autoexposure", "on"]] },
  man_exposure: { group: "exposure", steps: "exposure", appliesWhile: [["autoexposure", "off"]] },
  autoexposurelimit: { group: "exposure", words: "switch", appliesWhile: [["autoexposure", "on"]] },
  limit_upper: {
    group: "exposure", steps: "max_exposure", appliesWhile: [["autoexposure", "on"], ["autoexposurelimit", "on"]],
  },
  limit_lower: {
    group: "exposure", steps: "max_exposure", appliesWhile: [["autoexposure", "on"], ["autoexposurelimit", "on"]],
  },

  autogaincontrol: { group: "gain", automatic: true, words: "switch" },
  max_gain: { group: "gain", steps: "gain", appliesWhile: [["autogaincontrol", "on"]] },
  man_gain: { group: "gain", steps: "gain", appliesWhile: [["autogaincontrol", "off"]] },

  autoiris: { group: "iris", automatic: true, words: "switch" },
  man_iris: { group: "iris", steps: "iris", appliesWhile: [["autoiris", "off"]] },

  whitebalance: { group: "white-balance", automatic: true, words: "switch" },

  dn_fps: { group: "frame-rate", steps: "dn_fps" },

  blc: { group: "backlight" },
  ext_wdr: { group: "backlight", words: "wdr" },

  nf_mode: { group: "noise", automatic: true, words: "switch" },
  nf_level: { group: "noise", appliesWhile: [["nf_mode", "off"]] },

  mirror: { group: "orientation", words: "switch" },
  flip: { group: "orientation", words: "switch" },

  deflicker: { group: "flicker", words: "number", unit: "hertz" },
  env_pos: { group: "flicker", words: "scene" },
};

// Settings of settings.json without an entry, and entries that name no setting: both empty when
// the table fits the program.
function presentationMismatch(settings) {
  const names = new Set(settings.map((setting) => setting.name));
  return {
    missing: [...names].filter((name) => !(name in PRESENTATION)),
    unknown: Object.keys(PRESENTATION).filter((name) => !names.has(name)),
  };
}

if (typeof module !== "undefined") module.exports = { GROUPS, PRESENTATION, presentationMismatch };
