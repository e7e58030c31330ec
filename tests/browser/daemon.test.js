// What the page knows of the image daemon and of other clients, in Debian's headless Chromium
// against the demo (support.js), on a desktop and a phone viewport: a preview or a save is said as
// sent to the camera's image daemon, with the picture taken after it as the proof, and the page
// says so when that picture is the same as the one before while its settings changed: against a
// simulator that closes each connection at once (imgsetd --close) and one that is stopped
// (SIGSTOP). A change another client saved is marked while the page is shown and asked about
// before a Save, which sends only the owner's own change; the reset dialog names what a reset
// replaces. axe-core audits each new state.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  OUTPUT, closeBrowser, launchBrowser, listen, startDemo, until, VIEWPORTS, axeViolations, layoutPages,
} = require("./support");

let demo;
let closing;
let browser;

before(async () => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  [demo, closing] = await Promise.all([startDemo(), startDemo({ daemon: ["--close"] })]);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await closeBrowser(browser);
  // A test that failed while the daemon was stopped leaves it to be ended all the same.
  if (demo) {
    process.kill(demo.daemon(), "SIGCONT");
    await demo.stop();
  }
  if (closing) await closing.stop();
});

// Another client saving, as a second browser or a script would: the program's own POST.
async function saveElsewhere(values) {
  const answer = await fetch(`${demo.url}cgi-bin/sensor.cgi`, {
    method: "POST", body: new URLSearchParams(values).toString(),
    headers: { ...demo.authorization, "Content-Type": "application/x-www-form-urlencoded" },
  });
  assert.equal(answer.status, 200);
  const report = JSON.parse(await answer.text());
  for (const [name, value] of Object.entries(values)) assert.equal(report[name], value);
}

const snapshots = (page) => page.evaluate(() => Number(document.body.dataset.snapshots || 0));

for (const [round, { name: layout, viewport, ...device }] of VIEWPORTS.entries()) {
  // Values of this layout's own, so that each of its saves changes what the other's stored.
  const own = (value) => String(value + 10 * round);
  describe(`the image daemon and other clients, ${layout}`, () => {
    let pages;
    let closingPages;
    before(() => {
      pages = layoutPages(browser, demo, { viewport, ...device });
      closingPages = layoutPages(browser, closing, { viewport, ...device });
    });
    after(async () => {
      await pages.close();
      await closingPages.close();
    });
    const shot = (page, state) => page.screenshot({ path: path.join(OUTPUT, `${layout}-${state}.png`) });
    const control = (page, name) => page.locator(`#control-${name}`);
    const card = (page, name) => page.locator(`.setting[data-setting="${name}"]`);

    // Opens a page once its first snapshot is shown.
    async function open(from) {
      const page = await from.open();
      await page.waitForFunction(() => Number(document.body.dataset.snapshots || 0) > 0);
      return page;
    }

    // Runs an action and returns the message it ends with and what is said once the picture
    // taken after it is shown.
    async function act(page, run) {
      const count = await snapshots(page);
      const said = await listen(page);
      await run();
      const ending = await said.ending();
      await page.waitForFunction((before) => Number(document.body.dataset.snapshots || 0) > before, count);
      const last = await page.evaluate(() => window.saidMessages.at(-1));
      return { ending, last };
    }

    it("says what a daemon that closes at once got: sent, with the picture unchanged, or not told", async () => {
      const page = await open(closingPages);
      // Whether the program's write comes before the simulator's close is the machine's timing:
      // before it, the program gets its normal answer, and the picture after it shows that the
      // daemon took nothing; after it, a broken pipe, said as the daemon not told. Each answer
      // is checked as it comes; the stopped daemon below gives the first one every time.
      for (let attempt = 0; attempt < 3; attempt += 1) {
        await control(page, "brightness").fill(own(40 + attempt));
        const { ending, last } = await act(page, () => page.locator("#preview").click());
        assert.doesNotMatch(ending.text, /on the camera:/);
        if (ending.kind === "ok") {
          assert.match(ending.text, new RegExp(`^Sent to the camera's image daemon as a preview: Brightness \\d+ → ${own(40 + attempt)}\\.`));
          assert.equal(last.kind, "busy", last.text);
          assert.match(last.text, /^The picture taken after it is the same as the one before, though Brightness changed/);
        } else {
          assert.equal(ending.kind, "error", ending.text);
          assert.match(ending.text, /^The camera's image daemon could not be told, so the preview is not showing\..*Broken pipe/s);
          assert.equal(last.text, ending.text);
        }
      }
      assert.equal(closing.output.match(/\[closed at once\]/g).length >= 3, true);
      await shot(page, "daemon-closed-preview");
      assert.deepEqual(await axeViolations(page), []);
    });

    it("says a preview and a save to a stopped daemon sent, the picture unchanged; after it continues the picture follows", async () => {
      const page = await open(pages);
      const daemon = demo.daemon();
      process.kill(daemon, "SIGSTOP");
      let stopped = true;
      try {
        await control(page, "brightness").fill(own(45));
        const previewed = await act(page, () => page.locator("#preview").click());
        assert.equal(previewed.ending.kind, "ok", previewed.ending.text);
        assert.match(previewed.ending.text, new RegExp(`^Sent to the camera's image daemon as a preview: Brightness \\d+ → ${own(45)}\\.`));
        assert.equal(previewed.last.kind, "busy", previewed.last.text);
        assert.match(previewed.last.text, /^The picture taken after it is the same as the one before, though Brightness changed/);
        await shot(page, "daemon-stopped-preview");
        await control(page, "contrast").fill(own(70));
        const { ending, last } = await act(page, () => page.locator("#save").click());
        assert.equal(ending.kind, "ok", ending.text);
        assert.match(ending.text, new RegExp(`^Saved: Brightness \\d+ → ${own(45)}, Contrast \\d+ → ${own(70)}; sent to the camera's image daemon\\.`));
        assert.match(demo.stored(), new RegExp(`^IMG_CONTRAST=${own(70)}$`, "m"));
        assert.equal(last.kind, "busy", last.text);
        assert.match(last.text, /the same as the one before, though Contrast changed: the camera's image daemon has not shown the change/);
        await shot(page, "daemon-stopped-save");
        assert.deepEqual(await axeViolations(page), []);
        process.kill(daemon, "SIGCONT");
        stopped = false;
        // Once the daemon has taken the queued messages up, a preview shows in the picture.
        await demo.settled();
        await control(page, "brightness").fill(own(200));
        const shown = await act(page, () => page.locator("#preview").click());
        assert.equal(shown.ending.kind, "ok", shown.ending.text);
        assert.equal(shown.last.text, shown.ending.text);
      } finally {
        if (stopped) process.kill(daemon, "SIGCONT");
      }
    });

    it("marks a change saved elsewhere while it is shown, asks before a Save, and sends only the owner's change", async () => {
      const page = await open(pages);
      await control(page, "contrast").fill(own(90));
      const said = await listen(page);
      await saveElsewhere({ brightness: own(60), contrast: own(50) });
      // The page reads the report again by itself while it is shown.
      const marked = await said.next(["elsewhere"]);
      assert.match(marked.text, new RegExp(`Brightness was changed to ${own(60)} elsewhere`));
      assert.match(marked.text, new RegExp(`Contrast was changed to ${own(50)} elsewhere \\(yours: ${own(90)}, not saved\\)`));
      assert.equal(await control(page, "brightness").inputValue(), own(60));
      assert.equal(await control(page, "contrast").inputValue(), own(90));
      assert.match(await card(page, "brightness").locator(".elsewhere-note").textContent(),
        new RegExp(`^Changed elsewhere: \\d+ → ${own(60)}\\.$`));
      await shot(page, "elsewhere-marked");
      assert.deepEqual(await axeViolations(page), []);

      const saving = await listen(page);
      await page.locator("#save").click();
      await page.waitForSelector("#elsewhere-dialog[open]");
      const dialog = await page.locator("#elsewhere-dialog").textContent();
      assert.match(dialog, new RegExp(`Brightness was changed to ${own(60)} elsewhere`));
      assert.match(dialog, new RegExp(`Save sends only your own changes: Contrast ${own(50)} → ${own(90)}\\.`));
      await shot(page, "elsewhere-dialog");
      assert.deepEqual(await axeViolations(page), []);
      await page.locator("#elsewhere-dialog button[value=save]").click();
      const saved = await saving.ending();
      assert.equal(saved.kind, "ok", saved.text);
      assert.match(saved.text, new RegExp(`^Saved: Contrast ${own(50)} → ${own(90)};`));
      assert.equal(await page.locator("#exchange-request").textContent(), `POST /cgi-bin/sensor.cgi\n\ncontrast=${own(90)}`);
      const stored = demo.stored();
      assert.match(stored, new RegExp(`^IMG_BRIGHTNESS=${own(60)}$`, "m"));
      assert.match(stored, new RegExp(`^IMG_CONTRAST=${own(90)}$`, "m"));
      assert.equal(await page.locator(".setting.elsewhere").count(), 0);
    });

    it("reads the report again before a Save and sends nothing when the owner cancels", async () => {
      const page = await open(pages);
      await control(page, "sharpness").fill(own(20));
      await saveElsewhere({ saturation: own(33) });
      const said = await listen(page);
      await page.locator("#save").click();
      await page.waitForSelector("#elsewhere-dialog[open]");
      assert.match(await page.locator("#elsewhere-dialog").textContent(),
        new RegExp(`Colour saturation was changed to ${own(33)} elsewhere`));
      await page.locator("#elsewhere-dialog button[value=cancel]").click();
      const answer = await said.next(["info"]);
      assert.match(answer.text, /^Nothing was saved: the changes made elsewhere are shown, your own are still unsaved\./);
      await until("the message", async () => (await page.locator("#message").textContent()).startsWith("Nothing was saved"));
      assert.match(demo.stored(), new RegExp(`^IMG_SATURATION=${own(33)}$`, "m"));
      assert.doesNotMatch(demo.stored(), new RegExp(`^IMG_SHARPNESS=${own(20)}$`, "m"));
      assert.equal(await control(page, "saturation").inputValue(), own(33));
      assert.equal(await card(page, "sharpness").getAttribute("class"), "setting changed");
      assert.equal(await page.locator("#state").getAttribute("data-state"), "changed");
    });

    it("previews while a slider is dragged, at most every 300 ms and the last position always; Discard reloads", async () => {
      const page = await pages.open("en", async () => {}, { still: false });
      await page.waitForFunction(() => Number(document.body.dataset.snapshots || 0) > 0);
      assert.equal(await page.locator("#live").isChecked(), true);
      const slider = page.locator('.setting[data-setting="brightness"] input[type=range]');
      const box = await slider.boundingBox();
      const y = box.y + box.height / 2;
      const mark = demo.output.length;
      const pictures = await snapshots(page);
      // A hand that moves the thumb across most of the slider in a second and a half.
      const moves = 30;
      await page.mouse.move(box.x + box.width * 0.1, y);
      const started = Date.now();
      await page.mouse.down();
      for (let step = 1; step <= moves; step += 1) {
        await page.mouse.move(box.x + box.width * (0.1 + (0.8 * step) / moves), y);
        await new Promise((resolve) => setTimeout(resolve, 1500 / moves));
      }
      await page.mouse.up();
      const dragged = Date.now() - started;
      const last = await slider.inputValue();
      await until("the last position's preview", () => new RegExp(`IMG_BRIGHTNESS=${last}\\b`).test(demo.output.slice(mark)));
      await demo.settled();
      const previews = [...demo.output.slice(mark).matchAll(/TYPE=IMAGE,\S*IMG_BRIGHTNESS=(\d+)/g)].map((found) => found[1]);
      assert.ok(previews.length >= 2, previews.join(" "));
      // One when the drag starts, then one each 300 ms at most, and the last after the hand stops.
      assert.ok(previews.length <= Math.floor(dragged / 300) + 2, `${previews.length} previews in ${dragged} ms`);
      assert.equal(previews.at(-1), last);
      assert.equal(new Set(previews).size, previews.length, previews.join(" "));
      await page.waitForFunction((before) => Number(document.body.dataset.snapshots || 0) > before, pictures);
      assert.equal(await page.locator("#state").getAttribute("data-state"), "changed");
      await shot(page, "live-dragged");
      assert.deepEqual(await axeViolations(page), []);

      // Discard puts the stored settings back on the camera.
      const before = demo.output.length;
      const said = await listen(page);
      await page.locator("#discard").click();
      const done = await said.ending();
      assert.equal(done.kind, "ok", done.text);
      assert.match(done.text, /^Reload sent to the camera's image daemon/);
      await until("the reload", () => demo.output.includes("RELOAD=1", before));
      assert.equal(await slider.inputValue(), /^IMG_BRIGHTNESS=(\d+)$/m.exec(demo.stored())[1]);
    });

    it("leaves the switch off where the device file says the image daemon is slow", async () => {
      const page = await pages.open("en", (context) => context.route("**/camera.json", async (route) => {
        const facts = await (await route.fetch()).json();
        await route.fulfill({ json: { ...facts, daemon: { slow: true } } });
      }), { still: false });
      assert.equal(await page.locator("#live").isChecked(), false);
      const mark = demo.output.length;
      await control(page, "brightness").fill(own(99));
      await page.locator("#live").check();
      // Turned on, it shows what was moved before.
      await until("the preview", () => demo.output.includes(`IMG_BRIGHTNESS=${own(99)}`, mark));
    });

    it("names what a reset replaces: the whole stored file, the mains frequency kept", async () => {
      const page = await open(pages);
      await page.locator("#reset").click();
      await page.waitForSelector("#reset-dialog[open]");
      const dialog = await page.locator("#reset-dialog").textContent();
      assert.match(dialog, /puts its factory settings file in place of the stored one: every setting on this page returns to its factory value/);
      assert.match(dialog, /other settings kept in that file that this page does not show, such as the network and the picture's caption/);
      assert.match(dialog, /Mains frequency keeps its stored value, \d+ Hz\./);
      await shot(page, "reset-dialog");
      assert.deepEqual(await axeViolations(page), []);
      await page.keyboard.press("Escape");
      await page.waitForSelector("#reset-dialog[open]", { state: "detached" });
    });
  });
}
