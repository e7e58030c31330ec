// Lighthouse's scores of the settings page on its first load from the demo (support.js), in
// Debian's headless Chromium with Lighthouse's own defaults: a phone's screen, simulated slow
// network and processor. The login goes as an extra header on every request. The page must
// score 100 for accessibility and for best practices in every run, and at least 95 for
// performance as the median of three runs, as Lighthouse advises. Of the search-engine audits
// only one may fail, that the page may not be indexed: a camera's page behind its login says
// noindex (and its robots.txt disallows all) on purpose, which Lighthouse counts as a failure of
// a third of its score; every other search-engine audit must pass. Each run's report lands beside
// the screenshots.
// The performance score measures the machine too: its blocking time is the page's main-thread
// work as this machine's CPU gets through it, which a busy or a single CPU stretches several
// times over. So a test run prints it, and only bench/run, where speed is measured, holds it to
// its least (LIGHTHOUSE_BUDGET=1).
"use strict";

const { it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { pathToFileURL } = require("node:url");
const { OUTPUT, certificate, findChromium, startDemo } = require("./support");

const RUNS = 3;
const LEAST = { performance: 0.95, accessibility: 1, "best-practices": 1, seo: 0 };
// The one search-engine audit the page fails by intent.
const UNLISTED = "is-crawlable";
const PERFORMANCE_BUDGET = process.env.LIGHTHOUSE_BUDGET === "1";
// Chromium without the services it would reach for on the network, which is closed here.
const FLAGS = [
  "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-sync",
  "--disable-background-networking", "--disable-component-update",
];

let demo;
let lighthouse;
let launcher;

before(async () => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  demo = await startDemo();
  // Both are ECMAScript modules, found where CTest's NODE_PATH installed them.
  lighthouse = (await import(pathToFileURL(require.resolve("lighthouse")))).default;
  launcher = await import(pathToFileURL(require.resolve("chrome-launcher")));
});

after(async () => {
  if (demo) await demo.stop();
});

// One run in a new browser: the categories' scores and the audits that could not be made. The
// browser's temporary files go to a folder of the run's own, since it leaves some when it ends.
async function run(number) {
  // The demo's certificate trusted by its key's hash, as in the other browser tests.
  const trusted = [...FLAGS, ...certificate().browserArgs];
  const flags = process.getuid?.() === 0 ? [...trusted, "--no-sandbox"] : trusted;
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), "sensor-browser-"));
  let chrome;
  try {
    chrome = await launcher.launch({
      chromePath: findChromium(), chromeFlags: flags, envVars: { ...process.env, TMPDIR: temp },
    });
    const { lhr, report } = await lighthouse(demo.url, {
      port: chrome.port, output: "html", logLevel: "error",
      onlyCategories: Object.keys(LEAST), extraHeaders: demo.authorization,
    });
    fs.writeFileSync(path.join(OUTPUT, `lighthouse-${number}.html`), report);
    const scores = Object.fromEntries(Object.keys(LEAST).map((id) => [id, lhr.categories[id].score]));
    // Audits below full marks that count, so a failure says what to mend.
    const short = Object.keys(LEAST).flatMap((id) => lhr.categories[id].auditRefs)
      .filter((ref) => ref.weight > 0 && lhr.audits[ref.id].score !== null && lhr.audits[ref.id].score < 1)
      .map((ref) => `${ref.id} ${lhr.audits[ref.id].score} ${lhr.audits[ref.id].displayValue ?? ""}`);
    const seo = lhr.categories.seo.auditRefs.filter((ref) => ref.weight > 0 && lhr.audits[ref.id].score !== null
      && lhr.audits[ref.id].score < 1).map((ref) => ref.id);
    return { scores, short, seo, warnings: lhr.runWarnings, shift: lhr.audits["cumulative-layout-shift"].numericValue };
  } finally {
    if (chrome) await chrome.kill();
    fs.rmSync(temp, { recursive: true, force: true });
  }
}

const HELD = PERFORMANCE_BUDGET ? LEAST : { accessibility: 1, "best-practices": 1 };
// How far the page may move while it loads (cumulative layout shift): a matter of its layout, not
// of the machine, so held in every run; well below the 0.1 that counts as good.
const MOST_SHIFT = 0.05;

it(`scores at least ${JSON.stringify(HELD)} on the first load`, async () => {
  const runs = [];
  for (let number = 1; number <= RUNS; number += 1) runs.push(await run(number));
  for (const { scores, short, seo, warnings, shift } of runs) {
    assert.deepEqual(seo, [UNLISTED], short.join("; "));
    assert.ok(shift <= MOST_SHIFT, `layout shift ${shift}`);
    console.log(JSON.stringify(scores), short.join("; "), warnings.join("; "));
    for (const id of ["accessibility", "best-practices"]) {
      assert.ok(scores[id] >= LEAST[id], `${id} ${scores[id]}: ${short.join("; ")}`);
    }
  }
  const performance = runs.map((one) => one.scores.performance).sort((a, b) => a - b)[Math.floor(RUNS / 2)];
  console.log(`performance ${performance} (median)`);
  if (!PERFORMANCE_BUDGET) return;
  assert.ok(performance >= LEAST.performance,
    `performance ${performance} (median): ${runs.map((one) => one.short.join("; ")).join(" | ")}`);
});
