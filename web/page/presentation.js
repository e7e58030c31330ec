// How the settings page presents each setting to the camera's owner: its label, its unit, one line
// of help and the group it belongs to, keyed by the web name that settings.json gives. Names, words
// and ranges come from settings.json alone; this table holds only words for people. A setting of
// settings.json without an entry here still shows, under its own name, in the last group.
//   automatic: the group's automatic switch; it is on while its file value is not 0.
//   overriddenBy: the automatic switch that sets this control itself while it is on.
"use strict";

const GROUPS = [
  { id: "picture", title: "Picture" },
  { id: "exposure", title: "Exposure" },
  { id: "gain", title: "Gain" },
  { id: "iris", title: "Iris" },
  { id: "white-balance", title: "White balance" },
  { id: "day-night", title: "Day and night" },
  { id: "backlight", title: "Backlight and wide dynamic range" },
  { id: "noise", title: "Noise reduction" },
  { id: "orientation", title: "Orientation" },
  { id: "flicker", title: "Flicker" },
];

// In the order the page shows them within their group: the automatic switch first.
const PRESENTATION = {
  brightness: { group: "picture", label: "Brightness", help: "Lightens or darkens the whole picture." },
  contrast: { group: "picture", label: "Contrast", help: "Difference between the light and the dark parts." },
  saturation: { group: "picture", label: "Colour saturation", help: "Strength of the colours." },
  sharpness: { group: "picture", label: "Sharpness", help: "Crispness of edges and fine detail." },

  autoexposure: {
    group: "exposure", label: "Automatic exposure", automatic: true,
    help: "The camera chooses the exposure time for the light it sees.",
  },
  max_exposure: {
    group: "exposure", label: "Longest automatic exposure", unit: "steps",
    help: "Upper limit of automatic exposure: longer brightens dark scenes but blurs motion.",
  },
  man_exposure: {
    group: "exposure", label: "Manual exposure", unit: "steps", overriddenBy: "autoexposure",
    help: "The fixed exposure time used while automatic exposure is off.",
  },
  autoexposurelimit: {
    group: "exposure", label: "Exposure limits",
    help: "Keeps automatic exposure between the lower and the upper limit below.",
  },
  limit_upper: {
    group: "exposure", label: "Upper exposure limit", unit: "steps",
    help: "The highest step automatic exposure may reach while the limits are on.",
  },
  limit_lower: {
    group: "exposure", label: "Lower exposure limit", unit: "steps",
    help: "The lowest step automatic exposure may reach while the limits are on.",
  },

  autogaincontrol: {
    group: "gain", label: "Automatic gain", automatic: true,
    help: "The camera amplifies the picture itself when light is low.",
  },
  max_gain: {
    group: "gain", label: "Highest automatic gain", unit: "steps",
    help: "Upper limit of automatic gain: more brightens dark scenes but adds noise.",
  },
  man_gain: {
    group: "gain", label: "Manual gain", unit: "steps", overriddenBy: "autogaincontrol",
    help: "The fixed gain used while automatic gain is off.",
  },

  autoiris: {
    group: "iris", label: "Automatic iris", automatic: true,
    help: "The lens opens and closes its iris itself to follow the light.",
  },
  man_iris: {
    group: "iris", label: "Manual iris opening", unit: "steps", overriddenBy: "autoiris",
    help: "The fixed iris opening used while automatic iris is off.",
  },

  whitebalance: {
    group: "white-balance", label: "Automatic white balance", automatic: true,
    help: "The camera corrects the colours for the light source, daylight or lamps.",
  },

  dn_fps: {
    group: "day-night", label: "Day and night frame rate", unit: "steps",
    help: "Frame-rate step for day and night: a slower rate gathers more light in the dark.",
  },

  blc: {
    group: "backlight", label: "Backlight compensation",
    help: "Brightens subjects in front of a bright background; 0 leaves them as they are.",
  },
  ext_wdr: {
    group: "backlight", label: "Wide dynamic range",
    help: "Keeps detail in the bright and the dark parts at once; a change takes a few seconds.",
  },

  nf_mode: {
    group: "noise", label: "Noise reduction mode", automatic: true,
    help: "Auto lets the camera choose the filter strength for the light.",
  },
  nf_level: {
    group: "noise", label: "Noise filter strength", overriddenBy: "nf_mode",
    help: "Higher is smoother but less detailed; used while the mode is manual.",
  },

  mirror: { group: "orientation", label: "Mirror", help: "Turns the picture left to right." },
  flip: { group: "orientation", label: "Flip", help: "Turns the picture upside down." },

  deflicker: {
    group: "flicker", label: "Mains frequency", unit: "Hz",
    help: "Exposure follows the flicker of lamps on 50 Hz or 60 Hz mains.",
  },
  env_pos: {
    group: "flicker", label: "Scene",
    help: "Indoor expects lamp light, which flickers with the mains; outdoor expects daylight.",
  },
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
