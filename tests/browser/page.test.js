// The settings page in a real browser: Debian's headless Chromium driven by playwright-core, against
// a demo server (tools/demo.py: lighttpd, sensor.cgi and the image daemon simulator in a sandbox)
// that this test starts itself on a free port with a demo folder of its own, logged in as the
// owner (support.js). Every behaviour runs on a desktop and on a phone viewport; screenshots of
// each state land in BROWSER_OUTPUT.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  REPO, OUTPUT, closeBrowser, launchBrowser, listen, recordMessages, stillControls, startDemo, until, VIEWPORTS,
} = require("./support");

let demo;
let browser;
let page;
let schema;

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

// The demo folder as the demo seeds it, on a sensor that needs no settle time after a reload or a
// reset (which restores the factory file). Written in place, so the demo's sandbox sees it.
function seedSettings() {
  for (const name of ["sysconf", "defconf", "tmp"]) {
    fs.cpSync(path.join(REPO, "samples", name), path.join(demo.folder, name), { recursive: true });
  }
  for (const folder of ["sysconf", "defconf"]) {
    const conf = path.join(demo.folder, folder, "conf.img");
    fs.writeFileSync(conf, fs.readFileSync(conf, "utf8").replace(/^SNR_TYPE=2$/m, "SNR_TYPE=1"));
  }
}

before(async () => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  demo = await startDemo();
  seedSettings();
  schema = JSON.parse(await (await fetch(`${demo.url}settings.json`,
    { headers: demo.authorization })).text()).settings;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await closeBrowser(browser);
  if (demo) await demo.stop();
});

// ---- the page on each viewport ----

const { PRESENTATION } = require(path.join(REPO, "web", "page", "presentation.js"));
const ENGLISH = require(path.join(REPO, "web", "page", "strings-en.js"));
const label = (name) => ENGLISH.settings[name].label;

const control = (name) => page.locator(`#control-${name}`);
const card = (name) => page.locator(`.setting[data-setting="${name}"]`);
const message = () => page.locator("#message");

// Every request the page makes, the posts among them, and every problem the browser reports. A
// post is what changes something; the page also reads the report by itself while it is shown.
const seen = { requests: [], posts: [], problems: [] };
const programRequests = () => seen.posts.filter((url) => url.includes("cgi-bin/"));

// Resolves once every request the page has made so far is in seen.requests: the browser reports
// a page's requests in the order made, and one made now is seen behind them.
let probes = 0;
async function requestsSeen() {
  probes += 1;
  const probe = `${demo.url}favicon.svg?probe=${probes}`;
  await page.evaluate((url) => fetch(url).then((answer) => answer.text()), probe);
  await until("the probe request", () => seen.requests.includes(probe));
}

// Holds the program's answers to the page's posts until release() is called: the request reaches
// the program and is answered, but the page sees the answer only then, so a test can act or take
// a picture while the page is still waiting, however fast or slow the machine.
async function holdAnswers() {
  let release;
  let routed;
  const released = new Promise((resolve) => { release = resolve; });
  const posted = new Promise((resolve) => { routed = resolve; });
  const answered = [];
  const held = (route) => {
    if (route.request().method() !== "POST") return route.continue();
    routed();
    const answering = (async () => {
      const answer = await route.fetch();
      await released;
      await route.fulfill({ response: answer });
    })();
    answered.push(answering);
    return answering;
  };
  await page.route("**/cgi-bin/sensor.cgi*", held);
  return {
    // Once the page has posted: lets its answers through and waits until they are given.
    release: async () => {
      await posted;
      release();
      await Promise.all(answered);
      await page.unroute("**/cgi-bin/sensor.cgi*", held);
    },
  };
}

async function openPage(context) {
  const opened = await context.newPage();
  opened.on("pageerror", (error) => seen.problems.push(`script: ${error}`));
  opened.on("console", (entry) => {
    if (entry.type() === "error") seen.problems.push(`console: ${entry.text()}`);
  });
  opened.on("request", (request) => {
    seen.requests.push(request.url());
    if (request.method() === "POST") seen.posts.push(request.url());
  });
  opened.on("response", (response) => {
    if (response.status() >= 400) seen.problems.push(`HTTP ${response.status()} ${response.url()}`);
  });
  await opened.goto(demo.url);
  await opened.waitForSelector("body[data-ready='1']");
  return opened;
}

// The element lies inside the viewport, above the phone's action bar.
async function inView(locator) {
  const box = await locator.boundingBox();
  const bar = await page.locator("#actions").boundingBox();
  const { height } = page.viewportSize();
  // The bar is the phone's when it ends at the bottom of the screen from its lower half.
  const bottom = bar.y + bar.height >= height - 1 && bar.y > height / 2 ? bar.y : height;
  return box !== null && box.y >= 0 && box.y + box.height <= bottom;
}

for (const { name: layout, viewport, ...device } of VIEWPORTS) {
  const shot = (state) => page.screenshot({ path: path.join(OUTPUT, `${layout}-${state}.png`) });

  describe(`settings page, ${layout}`, () => {
    let context;

    before(async () => {
      seedSettings();
      context = await browser.newContext({ viewport, ...device, locale: "en-GB", httpCredentials: demo.login });
      await context.addInitScript(recordMessages);
      await context.addInitScript(stillControls);
      // A camera whose device file names no snapshot: the page shows its sample drawing, with the
      // settings drawn over it (the snapshot has tests of its own, snapshot.test.js).
      await context.route("**/camera.json", (route) => route.fulfill({ contentType: "application/json", body: "{}" }));
      page = await openPage(context);
    });

    after(async () => {
      await context.close();
    });

    it("shows every setting in its group under a human name", async () => {
      // On a phone the groups start folded but the first.
      const open = await page.locator(".group").evaluateAll((groups) => groups.map((group) => group.open));
      assert.deepEqual(open, open.map((_, i) => layout === "desktop" || i === 0));
      await page.locator(".group").evaluateAll((groups) => groups.forEach((group) => { group.open = true; }));
      const values = await report();
      assert.equal(await page.locator(".setting").count(), schema.length);
      for (const setting of schema) {
        assert.equal(await control(setting.name).inputValue(), values[setting.name], setting.name);
        const group = await card(setting.name).evaluate((node) => node.closest(".group").dataset.group);
        assert.equal(group, PRESENTATION[setting.name].group, setting.name);
        if (setting.kind === "range") {
          const slider = card(setting.name).locator("input[type=range]");
          assert.equal(await slider.getAttribute("min"), String(setting.min));
          assert.equal(await slider.getAttribute("max"), String(setting.max));
          assert.equal(await page.getByRole("textbox", { name: label(setting.name), exact: true })
            .getAttribute("id"), `control-${setting.name}`);
        } else {
          const words = await control(setting.name).locator("option").evaluateAll(
            (options) => options.map((option) => option.value));
          assert.deepEqual(words, setting.words, setting.name);
          assert.equal(await page.getByRole("combobox", { name: label(setting.name), exact: true })
            .getAttribute("id"), `control-${setting.name}`);
        }
      }
      // What Chromium itself tells a screen reader: every control named in words, no file key.
      const cdp = await context.newCDPSession(page);
      const { nodes } = await cdp.send("Accessibility.getFullAXTree");
      const controls = nodes.filter((node) => !node.ignored
        && ["slider", "textbox", "combobox", "button"].includes(node.role?.value));
      assert.ok(controls.length >= schema.length * 1.5, `${controls.length} controls`);
      for (const node of controls) {
        const name = node.name?.value || "";
        assert.match(name, /^[A-Z][A-Za-z ]+/, `${node.role.value} "${name}"`);
        assert.ok(!name.includes("_"), name);
        for (const setting of schema) assert.ok(!name.includes(setting.key), name);
      }
      // No sideways scrolling, and on a phone none either at 360 pixels.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
      if (layout === "phone") {
        await page.setViewportSize({ width: 360, height: viewport.height });
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360));
        await page.setViewportSize(viewport);
      }
      await page.screenshot({ path: path.join(OUTPUT, `${layout}-page.png`), fullPage: true });
    });

    it("disables the manual controls an automatic switch overrides, saying why", async () => {
      // In the samples automatic exposure and noise reduction are on, automatic iris off.
      assert.equal(await control("man_exposure").isDisabled(), true);
      assert.equal(await card("man_exposure").locator("input[type=range]").isDisabled(), true);
      assert.match(await card("man_exposure").locator(".note").textContent(),
        /Not used while Automatic exposure is On/);
      assert.equal(await control("nf_level").isDisabled(), true);
      assert.equal(await control("man_iris").isDisabled(), false);
      await page.locator(".group[data-group=exposure] summary").evaluate((summary) => {
        summary.parentElement.open = true;
      });
      await control("autoexposure").selectOption("no");
      assert.equal(await control("man_exposure").isDisabled(), false);
      assert.equal(await card("man_exposure").locator(".note").textContent(), "");
      await shot("manual-exposure");
      await control("autoexposure").selectOption("yes");
      assert.equal(await control("man_exposure").isDisabled(), true);
      assert.equal(await page.locator(".setting.changed").count(), 0);
    });

    it("refuses an unsound value at the field and sends nothing", async () => {
      const before = stored();
      const mark = demo.output.length;
      const requests = programRequests().length;
      const cases = [
        ["", /Brightness needs a value/],
        ["12.5", /Brightness takes whole numbers only/],
        ["0100", /write 100 without the leading zero/],
        ["1e2", /Brightness must be a whole number from 0 to 255/],
        ["300", /Brightness must be between 0 and 255/],
      ];
      for (const [typed, refusal] of cases) {
        await control("brightness").fill(typed);
        const said = await listen(page);
        // Enter in the field saves, as the Save button does.
        if (typed === "12.5") await control("brightness").press("Enter");
        else await page.locator("#save").click();
        const refused = await said.next();
        assert.equal(refused.kind, "error", typed);
        assert.match(refused.text, refusal, typed);
        assert.match(refused.text, /Nothing was sent/, typed);
        assert.match(await card("brightness").locator(".field-error").textContent(), refusal, typed);
        assert.equal(await control("brightness").getAttribute("aria-invalid"), "true", typed);
        assert.ok(await inView(card("brightness").locator(".field-error")), typed);
      }
      await shot("refused-at-field");
      // A field in a group that starts folded on a phone is opened and shown.
      await control("brightness").fill("128");
      await control("max_exposure").fill("7");
      await page.locator(".group[data-group=exposure]").evaluate((group) => { group.open = false; });
      const said = await listen(page);
      await page.locator("#save").click();
      assert.equal((await said.next()).kind, "error");
      assert.equal(await page.locator(".group[data-group=exposure]").getAttribute("open"), "");
      assert.ok(await inView(card("max_exposure").locator(".field-error")));
      await shot("refused-folded-group");
      await control("max_exposure").fill("3");
      assert.equal(await card("max_exposure").locator(".field-error").textContent(), "");
      assert.equal(await page.locator("#save").isDisabled(), true);
      await requestsSeen();
      assert.equal(programRequests().length, requests);
      await demo.settled();
      assert.equal(stored(), before);
      assert.equal(demo.output.includes("TYPE=", mark), false);
    });

    it("saves a changed brightness and tells how long it takes", async () => {
      await control("brightness").fill("140");
      assert.match(await card("brightness").getAttribute("class"), /changed/);
      assert.match(await page.locator("#changes").textContent(), /1 unsaved change: Brightness/);
      const mark = demo.output.length;
      const held = await holdAnswers();
      const said = await listen(page);
      await page.locator("#save").click();
      assert.match((await said.next()).text, /Saving… this takes about 1 second/);
      await shot("saving");
      await held.release();
      const saved = await said.ending();
      assert.equal(saved.kind, "ok", saved.text);
      assert.match(saved.text, /Saved: Brightness 128 → 140/);
      assert.match(stored(), /^IMG_BRIGHTNESS=140$/m);
      await until("the daemon's save messages", () => daemonSaid(mark, "2A_WB_SAVE=1", "RELOAD=1"));
      assert.equal(await card("brightness").locator("input[type=range]").inputValue(), "140");
      assert.equal(await page.locator(".setting.changed").count(), 0);
      assert.equal(await page.locator("#save").isDisabled(), true);
      assert.equal((await report()).brightness, "140");
      await shot("saved");
    });

    it("keeps an edit made while a save runs as an unsaved change", async () => {
      await control("brightness").fill("150");
      const held = await holdAnswers();
      let said = await listen(page);
      await page.locator("#save").click();
      assert.equal((await said.next()).kind, "info");
      assert.equal(await page.locator("#state").getAttribute("data-state"), "working");
      await control("saturation").fill("90");
      await held.release();
      const saved = await said.ending();
      assert.equal(saved.kind, "ok", saved.text);
      assert.match(saved.text, /Saved: Brightness 140 → 150; sent to the camera.s image daemon\..*changed while it saved is still unsaved/);
      assert.equal(await control("saturation").inputValue(), "90");
      assert.match(await card("saturation").getAttribute("class"), /changed/);
      assert.match(await page.locator("#changes").textContent(), /1 unsaved change: Colour saturation/);
      assert.match(stored(), /^IMG_BRIGHTNESS=150$/m);
      assert.match(stored(), /^IMG_SATURATION=128$/m);
      await shot("edit-kept");
      // Enter saves it.
      said = await listen(page);
      await control("saturation").press("Enter");
      const second = await said.ending();
      assert.equal(second.kind, "ok", second.text);
      assert.match(second.text, /Saved: Colour saturation 128 → 90/);
      assert.match(stored(), /^IMG_SATURATION=90$/m);
    });

    it("shows the program's own refusal as a sentence with its lines beside", async () => {
      // A page whose range is wider than the program's sends what the program then refuses.
      const refusing = await context.newPage();
      await refusing.route("**/settings.json", async (route) => {
        const document = await (await route.fetch()).json();
        document.settings.find((setting) => setting.name === "brightness").max = 400;
        await route.fulfill({ json: document });
      });
      const shown = page;
      page = refusing;
      try {
        await page.goto(demo.url);
        await page.waitForSelector("body[data-ready='1']");
        const before = stored();
        await control("brightness").fill("300");
        const said = await listen(page);
        await page.locator("#save").click();
        const refused = await said.ending();
        assert.equal(refused.kind, "error", refused.text);
        assert.equal(await message().locator("strong").textContent(), "Brightness must be between 0 and 255.");
        const lines = await message().locator("details pre").textContent();
        assert.match(lines, /brightness parameter out of range\ncheck_value = 300\n.*\nvar Error/);
        assert.match(await card("brightness").getAttribute("class"), /refused/);
        assert.ok(await inView(card("brightness").locator(".field-error")));
        assert.equal(await control("brightness").inputValue(), "300");
        assert.equal(stored(), before);
        await message().locator("details summary").click();
        await shot("refused-by-program");
      } finally {
        page = shown;
        await refusing.close();
      }
    });

    it("shows the busy answer and keeps the change", async () => {
      const marker = path.join(demo.folder, "tmp", "PushFocusRunning");
      fs.writeFileSync(marker, "");
      try {
        await control("brightness").fill("160");
        const said = await listen(page);
        await page.locator("#save").click();
        const busy = await said.ending();
        assert.equal(busy.kind, "busy", busy.text);
        assert.match(busy.text, /busy with a focus run/);
        assert.equal(await control("brightness").inputValue(), "160");
        assert.match(stored(), /^IMG_BRIGHTNESS=150$/m);
      } finally {
        fs.rmSync(marker);
      }
    });

    it("says in words that the camera cannot be reached", async () => {
      await context.setOffline(true);
      try {
        const said = await listen(page);
        await page.locator("#save").click();
        const cut = await said.ending();
        assert.equal(cut.kind, "error", cut.text);
        // Nothing proves what became of the save: the page says so, and calls nothing stored.
        assert.match(await message().locator("strong").textContent(), /^The camera could not be reached\.$/);
        assert.match(await message().textContent(), /whether anything was stored is not known/);
        assert.equal(await page.locator("#state").getAttribute("data-state"), "unknown");
        assert.equal(await card("brightness").locator(".was").textContent(), "");
        assert.equal(await control("brightness").inputValue(), "160");
        await shot("unreachable");
      } finally {
        await context.setOffline(false);
        // The browser's own report of the cut request is expected here.
        seen.problems = seen.problems.filter((problem) => !problem.includes("ERR_INTERNET_DISCONNECTED"));
      }
      // Another edit takes the old message away.
      await control("brightness").fill("150");
      assert.equal(await message().isHidden(), true);
    });

    it("previews mirror on the sample picture, its caption unturned", async () => {
      await control("brightness").fill("140");
      await page.locator(".group[data-group=orientation]").evaluate((group) => { group.open = true; });
      await control("mirror").selectOption("on");
      const picture = await page.locator("#picture").evaluate((image) => ({
        transform: getComputedStyle(image).transform,
        filter: getComputedStyle(image).filter,
        animations: image.getAnimations().length,
      }));
      // At once, without a transition.
      assert.deepEqual({ ...picture, filter: undefined },
        { transform: "matrix(-1, 0, 0, 1, 0, 0)", filter: undefined, animations: 0 });
      assert.match(picture.filter, /brightness\(1\.09/);
      assert.equal(await page.locator(".osd").evaluate((osd) => getComputedStyle(osd).transform), "none");
      const before = stored();
      const mark = demo.output.length;
      const said = await listen(page);
      await page.locator("#preview").click();
      const previewed = await said.ending();
      assert.equal(previewed.kind, "ok", previewed.text);
      assert.match(previewed.text, /Sent to the camera.s image daemon as a preview: .*Mirror Off → On/);
      await until("the daemon's preview command", () => daemonSaid(mark, "IMG_MIRROR=1,"));
      assert.equal(stored(), before);
      assert.match(await card("mirror").getAttribute("class"), /changed/);
      await page.locator("#picture").scrollIntoViewIfNeeded();
      await shot("preview");
    });

    it("shows a stored mirror at once on load, with a favicon", async () => {
      const conf = path.join(demo.folder, "sysconf", "conf.img");
      const before = stored();
      fs.writeFileSync(conf, before.replace(/^IMG_MIRROR=0$/m, "IMG_MIRROR=1"));
      const loaded = await context.newPage();
      try {
        await loaded.goto(demo.url);
        await loaded.waitForSelector("body[data-ready='1']");
        const picture = await loaded.locator("#picture").evaluate((image) => ({
          transform: getComputedStyle(image).transform, animations: image.getAnimations().length,
        }));
        assert.deepEqual(picture, { transform: "matrix(-1, 0, 0, 1, 0, 0)", animations: 0 });
        const icon = await loaded.locator("link[rel=icon]").evaluate((link) => link.href);
        const answer = await fetch(icon, { headers: demo.authorization });
        assert.equal(answer.status, 200);
        assert.match(answer.headers.get("content-type"), /^image\/svg\+xml/);
      } finally {
        await loaded.close();
        fs.writeFileSync(conf, before);
      }
    });

    it("asks before a reset, and a reset sticks", async () => {
      const storedBefore = stored();
      const requests = programRequests().length;
      const mark = demo.output.length;
      const dialog = page.locator("#reset-dialog");
      // Escape and Cancel, the default, send nothing.
      await page.locator("#reset").click();
      await dialog.waitFor({ state: "visible" });
      assert.match(await dialog.textContent(), /Mains frequency keeps its stored value, 60 Hz/);
      assert.match(await dialog.textContent(), /Your 2 unsaved changes are discarded/);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
      await shot("reset-dialog");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });
      await page.locator("#reset").click();
      await dialog.waitFor({ state: "visible" });
      await page.keyboard.press("Enter");
      await dialog.waitFor({ state: "hidden" });
      await requestsSeen();
      assert.equal(programRequests().length, requests);
      await demo.settled();
      assert.equal(demo.output.includes("TYPE=", mark), false);
      assert.equal(stored(), storedBefore);
      assert.equal(await control("mirror").inputValue(), "on");

      await page.locator("#reset").click();
      await dialog.waitFor({ state: "visible" });
      const said = await listen(page);
      await dialog.getByRole("button", { name: "Reset to factory settings" }).click();
      const reset = await said.ending();
      assert.equal(reset.kind, "ok", reset.text);
      assert.match(reset.text, /Reset sent to the camera.s image daemon/);
      assert.match(reset.text, /Noise filter strength 64 → 128/);
      await until("the simulator's reset", () => daemonSaid(mark, "RESET=1", "[reset: "));
      // The factory file, with the stored mains frequency.
      const factory = fs.readFileSync(path.join(demo.folder, "defconf", "conf.img"), "utf8");
      assert.equal(stored(), factory.replace(/^2A_DEFLICKER=50$/m, "2A_DEFLICKER=60"));
      await shot("reset-done");
      await page.reload();
      await page.waitForSelector("body[data-ready='1']");
      assert.equal(await control("nf_level").inputValue(), "128");
      assert.equal(await control("brightness").inputValue(), "128");
      assert.equal(await control("mirror").inputValue(), "off");
      assert.equal(await control("deflicker").inputValue(), "60");
      assert.equal(await page.locator(".setting.changed").count(), 0);
    });

    it("reloads the stored settings and keeps unsaved changes", async () => {
      await control("contrast").fill("100");
      const mark = demo.output.length;
      const said = await listen(page);
      await page.locator("#reload").click();
      const reloaded = await said.ending();
      assert.equal(reloaded.kind, "ok", reloaded.text);
      assert.match(reloaded.text, /takes up the stored settings again/);
      await until("the daemon's reload", () => daemonSaid(mark, "RELOAD=1"));
      assert.equal(await control("contrast").inputValue(), "100");
      assert.match(await card("contrast").getAttribute("class"), /changed/);
    });

    it("keeps the action bar on screen on a phone", async () => {
      if (layout !== "phone") return;
      const bar = page.locator("#actions");
      for (const where of [0.5, 1]) {
        await page.evaluate((part) => scrollTo(0, document.body.scrollHeight * part), where);
        const box = await bar.boundingBox();
        assert.ok(box.y + box.height <= viewport.height + 1 && box.y > viewport.height / 2, `${where}`);
        assert.equal(await page.locator("#save").isVisible(), true);
      }
      // At the end of the page the last part of it lies clear above the bar, not beneath it.
      assert.equal(await inView(page.locator(".exchange")), true);
      await page.evaluate(() => scrollTo(0, document.body.scrollHeight * 0.5));
      await shot("action-bar");
    });

    it("asks before leaving with unsaved changes", async () => {
      assert.match(await page.locator("#changes").textContent(), /1 unsaved change/);
      const asked = new Promise((resolve) => page.once("dialog", async (dialog) => {
        resolve(dialog.type());
        await dialog.accept();
      }));
      await page.close({ runBeforeUnload: true });
      assert.equal(await asked, "beforeunload");
      assert.deepEqual(seen.problems, []);
    });
  });
}

describe("settings page over HTTPS", () => {
  it("is served under its policy and trusted by the certificate's key alone", async () => {
    const context = await browser.newContext({ httpCredentials: demo.login });
    await context.addInitScript(recordMessages);
    await context.addInitScript(stillControls);
    // Every refusal of the policy, reported by the page itself as well as on its console.
    await context.addInitScript(() => {
      window.refusals = [];
      document.addEventListener("securitypolicyviolation",
        (event) => window.refusals.push(`${event.violatedDirective} ${event.blockedURI}`));
    });
    const opened = await context.newPage();
    const problems = [];
    opened.on("console", (entry) => { if (entry.type() === "error") problems.push(entry.text()); });
    opened.on("pageerror", (error) => problems.push(String(error)));
    try {
      const answer = await opened.goto(demo.url);
      assert.match(opened.url(), /^https:\/\/127\.0\.0\.1:\d+\/$/);
      const headers = answer.headers();
      assert.match(headers["content-security-policy"], /default-src 'self'.*frame-ancestors 'none'/);
      assert.equal(headers["x-frame-options"], "DENY");
      assert.equal(headers["referrer-policy"], "same-origin");
      await opened.waitForSelector("body[data-ready='1']");
      // A save through the page, under the policy too.
      await opened.locator("#control-brightness").fill("150");
      const said = await listen(opened);
      const saved = opened.waitForResponse((response) => response.request().method() === "POST");
      await opened.locator("#save").click();
      assert.equal((await saved).headers()["cache-control"], "no-store");
      const ending = await said.ending();
      assert.equal(ending.kind, "ok", ending.text);
      assert.match(ending.text, /Saved: Brightness 128 → 150/);
      await opened.screenshot({ path: path.join(OUTPUT, "https-page.png") });
      assert.deepEqual(await opened.evaluate(() => window.refusals), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      seedSettings();
    }
    // Without the key's hash the browser refuses the certificate: nothing else trusts it.
    const plain = await launchBrowser([], { trusted: false });
    try {
      const page = await (await plain.newContext({ httpCredentials: demo.login })).newPage();
      await assert.rejects(page.goto(demo.url), /ERR_CERT_AUTHORITY_INVALID/);
    } finally {
      await closeBrowser(plain);
    }
  });
});
