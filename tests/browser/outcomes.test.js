// The settings page says every outcome as it is, in Debian's headless Chromium against the demo
// (support.js), on a desktop and on a phone viewport, in both languages where the words are new: a
// save stored while the image daemon is away (and Reload once it is back), an answer the page
// cannot read (the report read again says what it shows), a backup read from the camera and
// not from the page, a backup of an older version and of another camera, Discard, the focus after
// an action, the skip link, Enter in a choice, the German header on a phone, the heading brought
// clear of the phone's action bar, and the 401 page. axe-core audits each new state. Each wait is
// for the message the action ends with (support.js listen) or the event it needs.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  REPO, OUTPUT, closeBrowser, launchBrowser, listen, startDemo, until, VIEWPORTS, axeViolations, layoutPages,
} = require("./support");

const PAGE = path.join(REPO, "web", "page");
const TEXTS = { en: require(path.join(PAGE, "strings-en.js")), de: require(path.join(PAGE, "strings-de.js")) };
let demo;
let browser;
const conf = () => path.join(demo.folder, "sysconf", "conf.img");
const stored = () => fs.readFileSync(conf(), "utf8");
// Written in place, so that the demo's sandbox sees it.
const storeBehind = (key, value) => fs.writeFileSync(conf(), stored().replace(new RegExp(`^${key}=.*$`, "m"), `${key}=${value}`));
const trigger = () => path.join(demo.folder, "tmp", "trigger");

before(async () => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  demo = await startDemo();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await closeBrowser(browser);
  if (demo) await demo.stop();
});

const exchanges = (page) => page.evaluate(() => Number(document.body.dataset.exchanges || 0));

for (const [round, { name: layout, viewport, ...device }] of VIEWPORTS.entries()) {
  // Values of this layout's own, so that each of its saves changes what the other's stored.
  const own = (value) => String(value + 10 * round);
  describe(`outcomes, ${layout}`, () => {
    let pages;
    const open = (...how) => pages.open(...how);
    before(() => {
      pages = layoutPages(browser, demo, { viewport, ...device }, { acceptDownloads: true });
    });

    const shot = (page, state) => page.screenshot({ path: path.join(OUTPUT, `${layout}-${state}.png`) });
    const message = (page) => page.locator("#message");
    const control = (page, name) => page.locator(`#control-${name}`);
    const card = (page, name) => page.locator(`.setting[data-setting="${name}"]`);
    const focused = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || "");

    after(() => pages.close());

    it("says a save stored while the image daemon is away as stored, not applied, and reloads once it is back", async () => {
      for (const language of ["en", "de"]) {
        const texts = TEXTS[language];
        const page = await open(language);
        const value = own(language === "en" ? 150 : 151);
        fs.renameSync(trigger(), `${trigger()}.away`);
        let back = false;
        try {
          await control(page, "brightness").fill(value);
          const said = await listen(page);
          await page.locator("#save").click();
          const answer = await said.ending();
          assert.equal(answer.kind, "busy", answer.text);
          assert.equal(await message(page).locator("strong").textContent(), texts.done.storedNotTold);
          assert.match(stored(), new RegExp(`^IMG_BRIGHTNESS=${value}$`, "m"));
          // The stored value shows, as stored: no unsaved change is left of it.
          assert.equal(await control(page, "brightness").inputValue(), value);
          assert.equal(await page.locator(".setting.changed").count(), 0);
          assert.equal(await page.locator("#state").getAttribute("data-state"), "stored");
          assert.match(await message(page).textContent(), /Error on connecting\(2\)/);
          // Focus went to the message, since Save is off with nothing left to save.
          assert.equal(await focused(page), "message");
          await shot(page, `stored-not-told-${language}`);
          assert.deepEqual(await axeViolations(page), [], `${language} stored, not told`);

          // The daemon back: the message's Reload has it take up the stored file.
          fs.renameSync(`${trigger()}.away`, trigger());
          back = true;
          const mark = demo.output.length;
          const reloaded = await listen(page);
          await page.locator("#message-reload").click();
          const done = await reloaded.ending();
          assert.equal(done.kind, "ok", done.text);
          assert.equal(done.text, texts.done.reloaded);
          await until("the daemon's reload", () => demo.output.includes("RELOAD=1", mark));
        } finally {
          if (!back) fs.renameSync(`${trigger()}.away`, trigger());
        }
      }
    });

    it("reads the report again after an answer it cannot read, and says what that report shows", async () => {
      // The save reaches the camera, but the page is given "Segmentation fault" in its place;
      // then a save that never reaches it is given the same.
      let reach = true;
      const page = await open("en", (context) => context.route("**/cgi-bin/sensor.cgi", async (route) => {
        if (route.request().method() !== "POST") return route.continue();
        if (reach) await route.fetch();
        return route.fulfill({ status: 200, contentType: "text/plain", body: "Segmentation fault\n" });
      }));
      const sentence = TEXTS.en.problem.unreadable;
      const before = /^IMG_CONTRAST=(\d+)$/m.exec(stored())[1];
      await control(page, "contrast").fill(own(131));
      let said = await listen(page);
      await page.locator("#save").click();
      let answer = await said.ending();
      assert.equal(await message(page).locator("strong").textContent(), sentence);
      assert.match(answer.text, new RegExp(`read again just now show it was stored: Contrast ${before} → ${own(131)}`));
      assert.match(stored(), new RegExp(`^IMG_CONTRAST=${own(131)}$`, "m"));
      assert.equal(await page.locator(".setting.changed").count(), 0);
      await shot(page, "unreadable-stored");

      reach = false;
      await control(page, "contrast").fill(own(132));
      said = await listen(page);
      await page.locator("#save").click();
      answer = await said.ending();
      assert.equal(answer.kind, "error");
      assert.equal(await message(page).locator("strong").textContent(), sentence);
      assert.match(answer.text, /read again just now show that nothing was stored/);
      assert.doesNotMatch(answer.text, /nothing was changed/);
      assert.match(stored(), new RegExp(`^IMG_CONTRAST=${own(131)}$`, "m"));
      // Still an unsaved change, with the stored value beside it, which the report just proved.
      assert.match(await card(page, "contrast").locator(".was").textContent(), new RegExp(`Stored: ${own(131)}`));
      await shot(page, "unreadable-not-stored");
      assert.deepEqual(await axeViolations(page), []);
    });

    it("backs up what the camera reports now, and refuses with a sentence when it does not answer", async () => {
      let away = false;
      const page = await open("en", (context) => context.route("**/cgi-bin/sensor.cgi", (route) => (
        away ? route.abort("connectionfailed") : route.continue())));
      // Changed behind the page, as an ONVIF client or another browser would.
      storeBehind("IMG_SHARPNESS", own(77));
      const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#backup").click()]);
      const backup = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
      assert.equal(backup.settings.sharpness, own(77));
      assert.equal(await control(page, "sharpness").inputValue(), own(77));

      away = true;
      let downloads = 0;
      page.on("download", () => { downloads += 1; });
      const said = await listen(page);
      await page.locator("#backup").click();
      const answer = await said.ending();
      assert.equal(answer.kind, "error");
      assert.match(answer.text, /did not give its stored settings, so no backup was made/);
      assert.equal(downloads, 0);
      await shot(page, "backup-refused");
    });

    it("restores a backup of an older version, saying so and that it came from another camera", async () => {
      for (const language of ["en", "de"]) {
        const page = await open(language);
        const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#backup").click()]);
        const backup = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
        const value = own(language === "en" ? 61 : 62);
        // An older program knew fewer settings.
        delete backup.settings.env_pos;
        const older = { ...backup, version: "0.9.0", host: "192.0.2.7", settings: { ...backup.settings, saturation: value } };
        const said = await listen(page);
        await page.locator("#restore-file").setInputFiles({
          name: "older.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(older)),
        });
        await page.waitForSelector("#restore-dialog[open]");
        const dialog = await page.locator("#restore-dialog").textContent();
        const t = TEXTS[language].restoreDialog;
        assert.ok(dialog.includes(t.otherHost.replace("{host}", "192.0.2.7").replace("{ours}", `127.0.0.1:${demo.port}`)), dialog);
        assert.ok(dialog.includes(t.otherVersion.split("{version}")[0]), dialog);
        // Scene was left out: it stays as stored, and the dialog says so.
        assert.ok(dialog.includes(t.othersStay.one.replace("{count}", "1")), dialog);
        await shot(page, `restore-older-${language}`);
        assert.deepEqual(await axeViolations(page), [], `${language} restore dialog`);
        await page.locator("#restore-dialog button[value=restore]").click();
        const answer = await said.ending();
        assert.equal(answer.kind, "ok", answer.text);
        assert.match(stored(), new RegExp(`^IMG_SATURATION=${value}$`, "m"));
      }
    });

    it("discards changes, asking first when there are several", async () => {
      const page = await open();
      await control(page, "brightness").fill("99");
      await page.locator("#discard").click();
      assert.equal(await page.locator("#discard-dialog").isVisible(), false);
      assert.equal(await page.locator(".setting.changed").count(), 0);
      await control(page, "brightness").fill("98");
      await control(page, "contrast").fill("97");
      await page.locator("#discard").click();
      await page.waitForSelector("#discard-dialog[open]");
      assert.match(await page.locator("#discard-dialog").textContent(), /These 2 changes go back.*Brightness 98 → \d+/);
      await shot(page, "discard-dialog");
      assert.deepEqual(await axeViolations(page), []);
      // Cancel keeps them; Discard takes them back.
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".setting.changed").count(), 2);
      await page.locator("#discard").click();
      const said = await listen(page);
      await page.locator("#discard-dialog button[value=discard]").click();
      assert.equal((await said.ending()).kind, "ok");
      assert.equal(await page.locator(".setting.changed").count(), 0);
      assert.equal(await message(page).locator("strong").textContent(), TEXTS.en.done.discarded);
      await shot(page, "discarded");
    });

    it("keeps the focus on the action or its message, skips to the settings and saves a choice on Enter", async () => {
      const page = await open();
      // The skip link is the first stop of the keyboard, and leads past the header and the
      // actions to the settings, which show that they have the focus.
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.className), "skip");
      await shot(page, "skip-link");
      await page.keyboard.press("Enter");
      assert.equal(await focused(page), "groups");
      assert.notEqual(await page.locator("#groups").evaluate((node) => getComputedStyle(node).outlineStyle), "none");
      await page.keyboard.press("Tab");
      assert.equal(await focused(page), "");
      assert.equal(await page.evaluate(() => document.activeElement.closest(".group")?.dataset.group), "picture");

      await control(page, "brightness").fill("111");
      let said = await listen(page);
      await page.locator("#preview").click();
      assert.equal((await said.ending()).kind, "ok");
      // Preview stays on: the focus stays on it.
      assert.equal(await focused(page), "preview");
      await page.locator("#discard").click();

      await page.locator(".group[data-group=orientation]").evaluate((group) => { group.open = true; });
      const flip = await control(page, "flip").inputValue();
      await control(page, "flip").selectOption(flip === "on" ? "off" : "on");
      said = await listen(page);
      await control(page, "flip").press("Enter");
      const saved = await said.ending();
      assert.equal(saved.kind, "ok", saved.text);
      assert.match(saved.text, /^Saved: Flip/);
      // Enter was pressed in the choice, which keeps the focus.
      assert.equal(await focused(page), "control-flip");
      await shot(page, "saved-focus");
    });

    it("fits the German header and brings headings clear of the phone's action bar", async () => {
      const page = await open("de");
      const title = page.locator(".bar h1");
      assert.equal(await title.evaluate((node) => node.scrollWidth <= node.clientWidth), true, await title.textContent());
      await shot(page, "german-header");
      // The last group's heading, focused from the top of the page, lies above the bar.
      await page.evaluate(() => window.scrollTo(0, 0));
      const heading = page.locator(".group summary").last();
      await heading.focus();
      const box = await heading.boundingBox();
      const bar = await page.locator("#actions").boundingBox();
      if (layout === "phone") assert.ok(box.y + box.height <= bar.y, `${box.y + box.height} > ${bar.y}`);
      assert.ok(box.y >= 0);
      await shot(page, "heading-focused");
    });

    it("asks for the login in a styled page that says how to set a new password", async () => {
      // A wrong password: the browser is then shown the server's 401 page.
      const context = await pages.context({ httpCredentials: { username: "admin", password: "wrong" } });
      const page = await context.newPage();
      const answer = await page.goto(demo.url);
      assert.equal(answer.status(), 401);
      assert.match(await page.locator("section[lang=en]").textContent(), /Lost the password\?.*openssl passwd -6/s);
      assert.match(await page.locator("section[lang=de]").textContent(), /Passwort verloren\?/);
      // login.css came without a login: the cards have the settings page's look.
      assert.equal(await page.locator("section").first().evaluate((node) => getComputedStyle(node).backgroundColor), "rgb(255, 255, 255)");
      await page.screenshot({ path: path.join(OUTPUT, `${layout}-login-page.png`), fullPage: true });
      assert.deepEqual(await axeViolations(page), []);
    });
  });
}
