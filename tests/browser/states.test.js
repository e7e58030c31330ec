// The settings page in the states a camera owner meets beyond a plain save, in Debian's headless
// Chromium against the demo (support.js), on a desktop and on a phone viewport: the camera away
// when the page loads, an answer that never comes, half-typed numbers, controls without effect,
// both languages, the backup and its restore, a preview left over from before a reload, and the
// login asked for again. axe-core audits the page in these states in both languages and must find
// nothing at any impact. Each wait is for a state the page reaches only when the awaited action
// ends: the message it ends with (support.js listen), or a badge state it alone leads to.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  REPO, OUTPUT, closeBrowser, launchBrowser, listen, startDemo, VIEWPORTS, axeViolations, layoutPages,
} = require("./support");

const PAGE = path.join(REPO, "web", "page");
const TEXTS = { en: require(path.join(PAGE, "strings-en.js")), de: require(path.join(PAGE, "strings-de.js")) };

let demo;
let browser;
let schema;

const conf = () => path.join(demo.folder, "sysconf", "conf.img");
const stored = () => fs.readFileSync(conf(), "utf8");

// The demo folder as the demo seeds it, on a sensor that needs no settle time after a reload.
// Written in place, so the demo's sandbox sees it.
function seedSettings() {
  for (const name of ["sysconf", "defconf", "tmp"]) {
    fs.cpSync(path.join(REPO, "samples", name), path.join(demo.folder, name), { recursive: true });
  }
  fs.writeFileSync(conf(), stored().replace(/^SNR_TYPE=2$/m, "SNR_TYPE=1"));
}

async function report() {
  const response = await fetch(`${demo.url}cgi-bin/sensor.cgi`, { headers: demo.authorization });
  return JSON.parse(await response.text());
}

before(async () => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  demo = await startDemo();
  schema = JSON.parse(await (await fetch(`${demo.url}settings.json`, { headers: demo.authorization })).text());
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await closeBrowser(browser);
  if (demo) await demo.stop();
});

const openGroups = (page) => page.locator(".group").evaluateAll((groups) => groups.forEach((group) => { group.open = true; }));
// The settings whose card holds a text wider than the card itself.
const overflowing = (page) => page.locator(".setting").evaluateAll((cards) => cards
  .filter((card) => card.scrollWidth > card.clientWidth).map((card) => card.dataset.setting));
const exchanges = (page) => page.evaluate(() => Number(document.body.dataset.exchanges || 0));

for (const { name: layout, viewport, ...device } of VIEWPORTS) {
  describe(`settings page states, ${layout}`, () => {
    let pages;
    const open = (...how) => pages.open(...how);
    before(() => {
      pages = layoutPages(browser, demo, { viewport, ...device });
    });

    const shot = (page, state) => page.screenshot({ path: path.join(OUTPUT, `${layout}-${state}.png`) });
    const message = (page) => page.locator("#message");
    const control = (page, name) => page.locator(`#control-${name}`);
    const card = (page, name) => page.locator(`.setting[data-setting="${name}"]`);

    before(() => seedSettings());

    after(() => pages.close());

    it("audits clean as loaded and with the camera away, in both languages", async () => {
      for (const language of ["en", "de"]) {
        const page = await open(language);
        assert.deepEqual(await axeViolations(page), [], `${language} loaded`);
        const away = await open(language, (context) => context.route("**/cgi-bin/sensor.cgi",
          (route) => route.abort("connectionfailed")));
        assert.equal(await away.locator("#state").getAttribute("data-state"), "unreachable");
        assert.deepEqual(await axeViolations(away), [], `${language} unreachable`);
        if (language === "de") await shot(away, "unreachable-german");
      }
    });

    it("offers nothing to edit and claims nothing stored while the camera cannot be reached", async () => {
      let refuse = true;
      const page = await open("en", (context) => context.route("**/cgi-bin/sensor.cgi", (route) => (
        refuse ? route.abort("connectionfailed") : route.continue())));
      assert.equal(await page.locator("#groups").isHidden(), true);
      for (const id of ["save", "preview", "reset", "reload", "backup", "restore"]) {
        assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
      }
      assert.equal(await page.locator("#state").getAttribute("data-state"), "unreachable");
      assert.equal(await page.locator("#state").textContent(), "Camera not reached");
      assert.match(await message(page).locator("strong").textContent(),
        /^The camera could not be reached, so no settings are shown\.$/);
      assert.equal(await page.locator("#picture").evaluate((image) => image.style.filter), "");
      await shot(page, "unreachable-at-load");
      assert.deepEqual(await axeViolations(page), []);

      // Try again, once the camera answers.
      refuse = false;
      await page.locator("#retry").click();
      await page.waitForSelector("#state[data-state='stored']");
      assert.equal(await page.locator("#groups").isVisible(), true);
      assert.equal(await control(page, "brightness").inputValue(), (await report()).brightness);
      assert.equal(await message(page).isHidden(), true);
    });

    it("offers a retry where a cut left the stored settings unknown, and says the browser's words as the browser's", async () => {
      let cut = false;
      const page = await open("en", (context) => context.route("**/cgi-bin/sensor.cgi", (route) => (
        cut ? route.abort("connectionfailed") : route.continue())));
      await control(page, "brightness").fill("77");
      cut = true;
      const said = await listen(page);
      await page.locator("#save").click();
      const answer = await said.ending();
      assert.equal(answer.kind, "error", answer.text);
      assert.match(answer.text, /could not be read again either, so whether anything was stored is not known/);
      assert.equal(await page.locator("#state").getAttribute("data-state"), "unknown");
      assert.equal(await message(page).locator("summary").textContent(), "What the browser reported");
      await shot(page, "unknown-retry");
      assert.deepEqual(await axeViolations(page), []);

      cut = false;
      const again = await listen(page);
      await page.locator("#retry").click();
      assert.match((await again.ending()).text, /^The stored settings were read again and are shown\./);
      assert.equal(await page.locator("#state").getAttribute("data-state"), "changed");
      assert.equal(await control(page, "brightness").inputValue(), "77");
    });

    it("answers a wrong password with the page's own words in both languages", async () => {
      const context = await pages.context({ httpCredentials: { ...demo.login, password: `${demo.login.password}x` } });
      const page = await context.newPage();
      const response = await page.goto(demo.url);
      assert.equal(response.status(), 401);
      assert.deepEqual(await page.locator("h1").allTextContents(),
        [TEXTS.en.loginPage.title, TEXTS.de.loginPage.title]);
      assert.equal(await page.locator("section[lang=de] p").first().textContent(), TEXTS.de.loginPage.text);
      await shot(page, "wrong-password");
      assert.deepEqual(await axeViolations(page), []);
    });

    it("says in words that the camera asked for the login again", async () => {
      const page = await open("en", (context) => context.route("**/cgi-bin/sensor.cgi", (route) => (
        route.request().method() === "POST" ? route.fulfill({ status: 401, body: "401 Unauthorized" })
          : route.continue())));
      const before = stored();
      await control(page, "brightness").fill("141");
      const said = await listen(page);
      await page.locator("#save").click();
      const answer = await said.ending();
      assert.equal(answer.kind, "error");
      assert.equal(await message(page).locator("strong").textContent(),
        "The camera asked for the login again, so nothing was changed.");
      assert.match(await message(page).textContent(), /log in as the camera's owner/);
      assert.doesNotMatch(await message(page).textContent(), /HTTP 401/);
      assert.equal(stored(), before);
      await shot(page, "login-again");
    });

    it("stops waiting for a lost answer, says what it knows and reads the report again", async () => {
      // The save reaches the camera, but its answer never reaches the page.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      const page = await open("en", (context) => context.route("**/cgi-bin/sensor.cgi", async (route) => {
        if (route.request().method() !== "POST") return route.continue();
        await route.fetch();
        await held;
        return route.abort().catch(() => {});
      }));
      try {
        await control(page, "brightness").fill("142");
        const said = await listen(page);
        await page.locator("#save").click();
        assert.equal(await page.locator("#reset").isDisabled(), true);
        const limit = Math.round((schema.timing.save_ms + 5000) / 1000);
        // Said as a caution: the report shows it stored, but nothing said the daemon was told.
        assert.equal((await said.ending()).kind, "busy");
        assert.equal(await message(page).locator("strong").textContent(),
          `The camera did not answer within ${limit} seconds.`);
        assert.match(await message(page).textContent(), /read again just now show it was stored: Brightness \d+ → 142/);
        // The report read again shows the save as stored, and the buttons are back.
        assert.match(stored(), /^IMG_BRIGHTNESS=142$/m);
        assert.equal(await page.locator(".setting.changed").count(), 0);
        assert.equal(await page.locator("#reset").isDisabled(), false);
        assert.equal(await page.locator("#state").getAttribute("data-state"), "stored");
        await shot(page, "answer-lost");
      } finally {
        release();
      }
    });

    it("keeps the slider and the picture at the value before the edit while the field may not be sent", async () => {
      const page = await open();
      const slider = card(page, "brightness").locator("input[type=range]");
      const filter = () => page.locator("#picture").evaluate((image) => image.style.filter.split(" ")[0]);
      const start = await slider.inputValue();
      const startFilter = await filter();
      await control(page, "brightness").click();
      await control(page, "brightness").press("Control+A");
      // typed so far, what the slider shows (null: the value before the edit)
      const steps = [["9", "9"], ["99", "99"], ["999", null], ["9999", null]];
      for (const [typed, shown] of steps) {
        await page.keyboard.type(typed.at(-1));
        assert.equal(await control(page, "brightness").inputValue(), typed);
        assert.equal(await slider.inputValue(), shown ?? start, typed);
        if (shown === null) assert.equal(await filter(), startFilter, typed);
      }
      await control(page, "brightness").press("Control+A");
      for (const key of "0100") await page.keyboard.type(key);
      assert.equal(await slider.inputValue(), start);
      assert.equal(await filter(), startFilter);
      await page.locator("#save").click();
      assert.match(await card(page, "brightness").locator(".field-error").textContent(), /without the leading zero/);
      await shot(page, "half-typed");
      // A pending change and a refused one, every group open: the audit finds nothing.
      await openGroups(page);
      await control(page, "contrast").fill("100");
      assert.deepEqual(await axeViolations(page), []);
    });

    it("shows the controls that have no effect in the current state, saying why", async () => {
      const page = await open();
      await openGroups(page);
      const inactive = async (name) => control(page, name).isDisabled();
      const note = (name) => card(page, name).locator(".note").textContent();
      // In the samples automatic exposure and gain are on, the exposure limits off.
      assert.deepEqual(await Promise.all(["max_exposure", "man_exposure", "limit_upper", "limit_lower", "max_gain"]
        .map(inactive)), [false, true, true, true, false]);
      assert.equal(await note("limit_upper"), "No effect while Exposure limits is Off.");
      await control(page, "autoexposurelimit").selectOption("yes");
      assert.deepEqual(await Promise.all(["limit_upper", "limit_lower"].map(inactive)), [false, false]);
      await control(page, "autoexposure").selectOption("no");
      assert.deepEqual(await Promise.all(["max_exposure", "man_exposure", "autoexposurelimit", "limit_upper"]
        .map(inactive)), [true, false, true, true]);
      assert.equal(await note("max_exposure"), "No effect while Automatic exposure is Off.");
      await control(page, "autogaincontrol").selectOption("no");
      assert.equal(await inactive("max_gain"), true);
      assert.equal(await inactive("man_gain"), false);
      await card(page, "max_exposure").scrollIntoViewIfNeeded();
      await shot(page, "no-effect");
    });

    it("speaks the browser's language, switches and remembers the choice, and audits clean in both", async () => {
      const page = await open("de");
      assert.equal(await page.locator("html").getAttribute("lang"), "de");
      assert.equal(await page.locator("h1").textContent(), TEXTS.de.page.title);
      assert.equal(await page.locator("#label-brightness").textContent(), TEXTS.de.settings.brightness.label);
      assert.equal(await control(page, "mirror").locator("option:checked").textContent(), TEXTS.de.words.switch[0]);
      await openGroups(page);
      await shot(page, "german");
      assert.deepEqual(await axeViolations(page), []);
      assert.deepEqual(await overflowing(page), []);
      await page.locator("#language").selectOption("en");
      assert.equal(await page.locator("html").getAttribute("lang"), "en");
      assert.equal(await page.locator("#label-brightness").textContent(), TEXTS.en.settings.brightness.label);
      assert.equal(await page.locator("#changes").textContent(), TEXTS.en.page.noChanges);
      await page.reload();
      await page.waitForSelector("body[data-ready='1']");
      assert.equal(await page.locator("h1").textContent(), TEXTS.en.page.title);
      await openGroups(page);
      assert.deepEqual(await axeViolations(page), []);
      assert.deepEqual(await overflowing(page), []);
      // A message said in one language is said again in the other.
      await control(page, "brightness").fill("300");
      // Refused at the field at once: the page says it before the click returns.
      await page.locator("#save").click();
      assert.match(await message(page).textContent(), /Brightness must be between 0 and 255/);
      await page.locator("#language").selectOption("de");
      assert.match(await message(page).textContent(), /Helligkeit muss zwischen 0 und 255 liegen/);
      assert.match(await card(page, "brightness").locator(".field-error").textContent(), /Helligkeit/);
      await shot(page, "german-refusal");
      assert.deepEqual(await axeViolations(page), []);
    });

    it("downloads a backup and restores it through the program's checks, all or nothing", async () => {
      const page = await open();
      const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#backup").click()]);
      const day = new Date().toISOString().slice(0, 10);
      assert.equal(download.suggestedFilename(), `image-settings-127.0.0.1-${demo.port}-${day}.json`);
      const backup = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
      assert.deepEqual(backup.settings, await report());
      assert.equal(backup.version, schema.version);
      assert.match(await message(page).textContent(), /downloaded as image-settings-/);

      // Chooses the file; resolves to the listener of what the page says from then on.
      const restore = async (name, content) => {
        const said = await listen(page);
        await page.locator("#restore-file").setInputFiles({
          name, mimeType: "application/json", buffer: Buffer.from(JSON.stringify(content)),
        });
        return said;
      };
      const dialog = page.locator("#restore-dialog");

      // A file with names this camera does not know, or a value it would refuse: refused at the
      // file, said once that nothing was sent, and nothing sent.
      const before = stored();
      for (const [content, refusal] of [
        [{ ...backup, settings: { ...backup.settings, zoom: "3" } }, /does not know \(zoom\)/],
        [{ settings: backup.settings }, /is not a backup of the image settings/],
        [{ ...backup, settings: { ...backup.settings, mirror: "on", brightness: "999" } },
          /^other\.json holds Brightness “999”: Brightness must be between 0 and 255\. Nothing was sent\.$/],
      ]) {
        const count = await exchanges(page);
        const said = await restore("other.json", content);
        const answer = await said.ending();
        assert.equal(answer.kind, "error");
        assert.match(answer.text, refusal);
        assert.equal(answer.text.match(/nothing was sent/gi).length, 1, answer.text);
        assert.equal(await dialog.isVisible(), false);
        assert.equal(await exchanges(page), count);
        // The field shows the stored value, untouched by the file.
        assert.equal(await card(page, "brightness").getAttribute("class"), "setting");
      }
      await shot(page, "restore-refused-file");
      assert.equal(stored(), before);

      // A sound file: its changes shown first, then stored in one save.
      const restored = await restore("good.json", { ...backup, settings: { ...backup.settings, mirror: "on", brightness: "130" } });
      await page.waitForSelector("#restore-dialog[open]");
      assert.match(await dialog.textContent(), /Mirror Off → On/);
      await shot(page, "restore-dialog");
      assert.deepEqual(await axeViolations(page), []);
      await page.locator("#restore-dialog button[value=restore]").click();
      assert.equal((await restored.ending()).kind, "ok");
      assert.match(await message(page).textContent(),
        new RegExp(`^Restored from the backup: .*Brightness ${backup.settings.brightness} → 130.*Mirror Off → On`));
      assert.match(stored(), /^IMG_BRIGHTNESS=130$/m);
      assert.match(stored(), /^IMG_MIRROR=1$/m);
      assert.equal(await control(page, "mirror").inputValue(), "on");
    });

    it("says after a reload that a preview may still be showing until Reload or Save", async () => {
      const page = await open();
      await control(page, "brightness").fill("90");
      const said = await listen(page);
      await page.locator("#preview").click();
      assert.equal((await said.ending()).kind, "ok");
      // The unsaved change makes the page ask before it goes.
      page.once("dialog", (dialog) => dialog.accept());
      await page.reload();
      await page.waitForSelector("body[data-ready='1']");
      assert.equal(await page.locator("#state").getAttribute("data-state"), "previewing");
      assert.match(await message(page).textContent(), /A preview sent earlier may still be showing on the camera until Reload or Save/);
      await shot(page, "preview-after-reload");
      assert.deepEqual(await axeViolations(page), []);
      const reloaded = await listen(page);
      await page.locator("#reload").click();
      assert.match((await reloaded.ending()).text, /takes up the stored settings again/);
      assert.equal(await page.locator("#state").getAttribute("data-state"), "stored");
      // Remembered no longer.
      await page.reload();
      await page.waitForSelector("body[data-ready='1']");
      assert.equal(await page.locator("#state").getAttribute("data-state"), "stored");
    });
  });
}
