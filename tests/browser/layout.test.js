// The page's layout and keys in Debian's headless Chromium against the demo (support.js), on a
// desktop and a phone viewport, light and dark: on the desk the picture and the actions stay on
// the screen whichever group is edited; the keyboard's stops follow what is seen, each on the
// screen when it has the focus (clear of the phone's action bar); the steps of the demo's device
// file show with their units; the recorder panel says where the ONVIF password is; axe-core
// finds nothing in the dark either.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const {
  REPO, OUTPUT, closeBrowser, launchBrowser, listen, startDemo, VIEWPORTS, axeViolations, layoutPages,
} = require("./support");

let demo;
let browser;

before(async () => {
  fs.mkdirSync(OUTPUT, { recursive: true });
  demo = await startDemo();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await closeBrowser(browser);
  if (demo) await demo.stop();
});

// The step lists of the demo's device file, by key.
const DEVICE = Object.fromEntries(fs.readFileSync(path.join(REPO, "samples", "demo", "onvif.conf"), "utf8")
  .split("\n").filter((line) => /^[A-Z_]+_STEPS=/.test(line)).map((line) => {
    const [key, list] = line.split("=");
    return [key, list.split(",")];
  }));

// Where each keyboard stop is, from the top of the page: the element, its box in the page, and
// whether it lies in the part fixed on the screen (the phone's action bar).
async function keyboardStops(page) {
  await page.evaluate(() => {
    window.stopsSeen = new Set();
    document.activeElement?.blur();
    window.scrollTo(0, 0);
  });
  const stops = [];
  for (let count = 0; count < 200; count += 1) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const node = document.activeElement;
      window.stopsSeen ??= new Set();
      if (node === null || node === document.body || window.stopsSeen.has(node)) return null;
      window.stopsSeen.add(node);
      const box = node.getBoundingClientRect();
      const fixed = node.closest(".actions") !== null && getComputedStyle(node.closest(".actions")).position === "fixed";
      return {
        name: node.id || node.className || node.tagName.toLowerCase(),
        x: box.x + window.scrollX, y: box.y + window.scrollY, top: box.top, bottom: box.bottom,
        screen: window.innerHeight, fixed,
        // The bar at the top, the picture's and actions' column, the settings, then each card
        // below them, in the row they make from left to right.
        region: node.closest(".bar, .skip") ? 0 : node.closest(".side") ? 1 : node.closest(".settings") ? 2
          : 3 + [...document.querySelector(".more").children].findIndex((card) => card.contains(node)),
        barTop: document.getElementById("actions").getBoundingClientRect().top,
      };
    });
    if (stop === null) break;
    stops.push(stop);
  }
  return stops;
}

for (const { name: layout, viewport, ...device } of VIEWPORTS) {
  for (const scheme of ["light", "dark"]) {
    describe(`layout and keys, ${layout}, ${scheme}`, () => {
      let pages;
      before(() => {
        pages = layoutPages(browser, demo, { viewport, ...device }, { colorScheme: scheme });
      });
      after(() => pages.close());
      const shot = (page, state) => page.screenshot({ path: path.join(OUTPUT, `${layout}-${scheme}-${state}.png`) });

      it("keeps the keyboard's order to what is seen, each stop on the screen when it has the focus", async () => {
        const page = await pages.open();
        await page.locator(".group").evaluateAll((groups) => { for (const group of groups) group.open = true; });
        // Nothing is moved out of the page's own order by the style.
        assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("body *")]
          .filter((node) => !["0", ""].includes(getComputedStyle(node).order)).map((node) => node.id || node.className)), []);
        const stops = await keyboardStops(page);
        assert.ok(stops.length > 40, `${stops.length} stops`);
        for (const stop of stops) {
          // Brought into view by the browser, to the pixel's fraction.
          assert.ok(stop.top >= -1 && stop.bottom <= stop.screen + 1, `${stop.name} at ${stop.top}..${stop.bottom}`);
          if (layout === "phone" && !stop.fixed) assert.ok(stop.bottom <= stop.barTop + 1, `${stop.name} under the action bar: ${stop.bottom} > ${stop.barTop}`);
        }
        // The fixed bar's stops come together; the others run down the page: the top bar, the
        // side column (on the desk, the picture and the actions), the settings, the cards below.
        const flowing = stops.filter((stop) => !stop.fixed);
        const fixed = stops.map((stop, at) => (stop.fixed ? at : -1)).filter((at) => at >= 0);
        if (fixed.length > 0) assert.equal(fixed.at(-1) - fixed[0] + 1, fixed.length, "the bar's stops together");
        const column = (stop) => stop.region;
        for (let at = 1; at < flowing.length; at += 1) {
          const [before, now] = [flowing[at - 1], flowing[at]];
          assert.ok(column(now) >= column(before), `${before.name} → ${now.name}: back to an earlier part`);
          // Never to a stop wholly above the one before (one beside it in a row may sit higher).
          if (column(now) === column(before)) {
            const bottom = now.y + (now.bottom - now.top);
            assert.ok(bottom > before.y, `${before.name} (y ${before.y}) → ${now.name} (y ${now.y}..${bottom})`);
          }
        }
        await shot(page, "all-open");
        assert.deepEqual(await axeViolations(page), []);
      });

      if (layout === "desktop") {
        it("keeps the picture and the actions on the screen while any group is edited", async () => {
          const page = await pages.open();
          const side = await page.locator(".side").boundingBox();
          assert.ok(side.height <= viewport.height, `side column ${side.height} px`);
          // The cards below the settings make a row in the page's order.
          const cards = await page.locator(".more > *").evaluateAll((nodes) => nodes.map((node) => node.getBoundingClientRect().x));
          assert.deepEqual(cards, [...cards].sort((a, b) => a - b));
          for (const group of await page.locator(".group").evaluateAll((nodes) => nodes.map((node) => node.dataset.group))) {
            await page.locator(`.group[data-group="${group}"]`).evaluate((node) => { node.open = true; });
            const field = page.locator(`.group[data-group="${group}"] input, .group[data-group="${group}"] select`).last();
            await field.focus();
            for (const what of ["#picture", "#save", "#preview", "#message, #changes"]) {
              const box = await page.locator(what).first().boundingBox();
              assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, `${what} at ${box.y} while editing ${group}`);
            }
          }
          await shot(page, "editing-last-group");
        });
      }

      it("shows what each step means by the device file, and where the ONVIF password is", async () => {
        const page = await pages.open();
        for (const [name, key] of [["man_exposure", "EXPOSURE_STEPS"], ["max_gain", "GAIN_STEPS"], ["man_iris", "IRIS_STEPS"], ["dn_fps", "DN_FPS_STEPS"]]) {
          const card = page.locator(`.setting[data-setting="${name}"]`);
          const value = Number(await card.locator("input[type=text]").inputValue());
          const shown = await card.locator(".step").textContent();
          assert.ok(shown.startsWith(DEVICE[key][value]), `${name} ${value}: ${shown}`);
          assert.match(await card.locator(".range").textContent(), new RegExp(`^0 \\(${DEVICE[key][0].replace(/[./]/g, "\\$&")}`));
        }
        const exposure = page.locator('.setting[data-setting="man_exposure"]');
        assert.match(await exposure.locator(".step").textContent(), / s$/);
        assert.match(await page.locator('.setting[data-setting="max_gain"] .step').textContent(), / dB$/);
        const panel = page.locator("#recorder");
        assert.match(await panel.textContent(), /ONVIF passwordKept on the camera in \/sysconf\/onvif\.users/);
        assert.equal(await panel.locator(".password-command").textContent(),
          "(umask 077; read -rs p; printf 'admin:%s\\n' \"$p\" > /sysconf/onvif.users)");
        await panel.scrollIntoViewIfNeeded();
        await shot(page, "recorder-password");
        assert.deepEqual(await axeViolations(page), []);
      });

      it("passes axe with a change, a message and a dialog", async () => {
        const page = await pages.open();
        await page.locator("#control-contrast").fill("300");
        await page.locator("#control-contrast").blur();
        const said = await listen(page);
        await page.locator("#save").click();
        assert.equal((await said.ending()).kind, "error");
        await shot(page, "refused-field");
        assert.deepEqual(await axeViolations(page), []);
        await page.locator("#control-contrast").fill("101");
        await page.locator("#reset").click();
        await page.waitForSelector("#reset-dialog[open]");
        await shot(page, "reset-dialog");
        assert.deepEqual(await axeViolations(page), []);
        await page.keyboard.press("Escape");
      });
    });
  }
}
