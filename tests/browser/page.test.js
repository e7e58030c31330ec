// The settings page in a real browser: Debian's headless Chromium driven by playwright-core, against
// a demo server (tools/demo.py: lighttpd, sensor.cgi and the image daemon simulator in a sandbox)
// that this test starts itself on a free port with a demo folder of its own, logged in as the
// owner (support.js).
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { OUTPUT, findChromium, sleep, startDemo, until } = require("./support");

let demo;
let browser;
let page;
let schema;
const scriptErrors = [];

function stored() {
  return fs.readFileSync(path.join(demo.folder, "sysconf", "conf.img"), "utf8");
}

// The image daemon's messages since a mark in the demo's output, as the payloads it printed.
function daemonSaid(mark, ...payloads) {
  let from = mark;
  for (const payload of payloads) {
    const at = demo.output.indexOf(payload, from);
    if (at < 0) return false;
    from = at + payload.length;
  }
  return true;
}

async function report() {
  const response = await fetch(`${demo.url}cgi-bin/sensor.cgi`, { headers: demo.authorization });
  return JSON.parse(await response.text());
}

const control = (name) => page.locator(`#control-${name}`);
const card = (name) => page.locator(`.setting[data-setting="${name}"]`);

describe("settings page", () => {
  before(async () => {
    fs.mkdirSync(OUTPUT, { recursive: true });
    demo = await startDemo();
    schema = JSON.parse(await (await fetch(`${demo.url}settings.json`,
      { headers: demo.authorization })).text()).settings;
    browser = await chromium.launch({ executablePath: findChromium(), headless: true });
    page = await browser.newPage({ viewport: { width: 1400, height: 1000 },
      httpCredentials: demo.login });
    page.on("pageerror", (error) => scriptErrors.push(String(error)));
    await page.goto(demo.url);
    await page.waitForSelector("body[data-ready='1']");
  });

  after(async () => {
    if (browser) await browser.close();
    if (demo) await demo.stop();
  });

  it("shows every setting with its stored value", async () => {
    const values = await report();
    assert.equal(schema.length, 25);
    assert.equal(await page.locator(".setting").count(), schema.length);
    for (const setting of schema) {
      assert.equal(await control(setting.name).inputValue(), values[setting.name], setting.name);
      if (setting.kind === "range") {
        assert.equal(await control(setting.name).getAttribute("min"), String(setting.min));
        assert.equal(await control(setting.name).getAttribute("max"), String(setting.max));
      } else {
        const words = await control(setting.name).locator("option").evaluateAll(
          (options) => options.map((option) => option.value));
        assert.deepEqual(words, setting.words, setting.name);
      }
    }
    // The sample settings as the program reports them.
    assert.equal(await control("brightness").inputValue(), "128");
    assert.equal(await control("nf_level").inputValue(), "64");
    assert.equal(await control("whitebalance").inputValue(), "auto");
    assert.equal(await page.locator("#save").isDisabled(), true);
  });

  it("saves a changed brightness", async () => {
    await control("brightness").fill("140");
    assert.match(await card("brightness").getAttribute("class"), /changed/);
    assert.match(await page.locator("#changes").textContent(), /1 unsaved change: brightness/);
    const mark = demo.output.length;
    await page.locator("#save").click();
    await page.waitForSelector(".message.ok");
    assert.match(await page.locator("#message").textContent(), /Saved: brightness 128 → 140/);
    assert.match(stored(), /^IMG_BRIGHTNESS=140$/m);
    await until("the daemon's save messages",
      () => daemonSaid(mark, "2A_WB_SAVE=1", "RELOAD=1"));
    // The page now shows the stored state.
    assert.equal(await control("brightness").inputValue(), "140");
    assert.equal(await page.locator('.setting[data-setting="brightness"] input[type=range]')
      .inputValue(), "140");
    assert.equal(await page.locator(".setting.changed").count(), 0);
    assert.equal(await page.locator("#save").isDisabled(), true);
    assert.equal((await report()).brightness, "140");
    await page.screenshot({ path: path.join(OUTPUT, "settings-page.png"), fullPage: true });
  });

  it("shows the program's refusal of a value", async () => {
    const before = stored();
    const mark = demo.output.length;
    await control("brightness").fill("300");
    await page.locator("#save").click();
    await page.waitForSelector(".message.error");
    const message = await page.locator("#message").textContent();
    assert.match(message, /brightness parameter out of range/);
    assert.match(message, /check_value = 300/);
    assert.match(message, /var Error/);
    assert.match(message, /brightness accepts 0 to 255/);
    assert.match(await card("brightness").getAttribute("class"), /refused/);
    // The edit stays for the user to correct; nothing was stored or sent.
    assert.equal(await control("brightness").inputValue(), "300");
    assert.equal(stored(), before);
    await sleep(200);
    assert.equal(demo.output.includes("RELOAD=1", mark), false);
    await page.screenshot({ path: path.join(OUTPUT, "settings-page-refused.png"), fullPage: true });
  });

  it("shows the busy answer", async () => {
    const marker = path.join(demo.folder, "tmp", "PushFocusRunning");
    fs.writeFileSync(marker, "");
    try {
      await control("brightness").fill("150");
      await page.locator("#save").click();
      await page.waitForSelector(".message.busy");
      assert.match(await page.locator("#message").textContent(), /busy/);
      assert.match(stored(), /^IMG_BRIGHTNESS=140$/m);
    } finally {
      fs.rmSync(marker);
    }
  });

  it("previews mirror and brightness on the sample picture", async () => {
    await control("brightness").fill("140");
    await control("mirror").selectOption("on");
    const style = () => page.locator("#picture").evaluate((image) => {
      const computed = getComputedStyle(image);
      return { transform: computed.transform, filter: computed.filter };
    });
    // The picture turns over in a short transition.
    await until("the mirrored picture",
      async () => (await style()).transform === "matrix(-1, 0, 0, 1, 0, 0)", 3000);
    assert.match((await style()).filter, /brightness\(1\.09/);
    const before = stored();
    const mark = demo.output.length;
    await page.locator("#preview").click();
    await page.waitForSelector(".message.ok");
    assert.match(await page.locator("#message").textContent(), /Previewed on the camera: mirror off → on/);
    await until("the daemon's preview command", () => daemonSaid(mark, "IMG_MIRROR=1,"));
    assert.equal(stored(), before);
    // Still an unsaved change on the page.
    assert.match(await card("mirror").getAttribute("class"), /changed/);
    await page.screenshot({ path: path.join(OUTPUT, "settings-page-preview.png"), fullPage: true });
  });

  it("resets to the factory settings", async () => {
    const mark = demo.output.length;
    await page.locator("#reset").click();
    await page.waitForSelector(".message.ok");
    await until("the daemon's reset", () => daemonSaid(mark, "RESET=1"));
    // Factory nf_level and mirror, with the stored deflicker.
    assert.equal(await control("nf_level").inputValue(), "128");
    assert.equal(await control("mirror").inputValue(), "off");
    assert.equal(await control("deflicker").inputValue(), "60");
    assert.equal(await page.locator(".setting.changed").count(), 0);
  });

  it("reloads the stored settings", async () => {
    const mark = demo.output.length;
    await page.locator("#reload").click();
    await page.waitForSelector(".message.ok");
    assert.match(await page.locator("#message").textContent(), /took up the stored settings/);
    await until("the daemon's reload", () => daemonSaid(mark, "RELOAD=1"));
    // Back from the factory values to the stored ones.
    assert.equal(await control("nf_level").inputValue(), "64");
    assert.equal(await control("brightness").inputValue(), "140");
    assert.deepEqual(scriptErrors, []);
  });
});
