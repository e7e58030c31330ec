// The camera's own picture beside the controls and the panel for connecting a recorder, in Debian's
// headless Chromium against the demo (support.js), whose device file names a snapshot that the
// image daemon simulator draws from the settings it was last told (tools/snapshot.py). On a
// desktop and a phone viewport: the snapshot taken anew after Preview, Save, Reset and Reload,
// its pixels following brightness and mirror, the factory picture after a reset; the panel's
// ONVIF addresses answering an ONVIF client, its fingerprint and device facts; axe-core on each.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const {
  REPO, OUTPUT, closeBrowser, launchBrowser, listen, recordMessages, stillControls, startDemo, VIEWPORTS, axeViolations,
} = require("./support");

// The side of the grey grid a picture is compared by: small enough to pass JPEG's noise by.
const GRID = { width: 45, height: 30 };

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

// The picture on the page as a grid of grey levels, drawn from the image the page shows.
const grid = (page) => page.locator("#picture").evaluate((image, size) => {
  const canvas = document.createElement("canvas");
  Object.assign(canvas, size);
  const context = canvas.getContext("2d");
  context.drawImage(image, 0, 0, size.width, size.height);
  const { data } = context.getImageData(0, 0, size.width, size.height);
  const grey = [];
  for (let at = 0; at < data.length; at += 4) grey.push((data[at] + data[at + 1] + data[at + 2]) / 3);
  return grey;
}, GRID);
const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
const difference = (a, b) => mean(a.map((value, at) => Math.abs(value - b[at])));
// Each row of the grid turned left to right.
const mirrored = (values) => values.map((_, at) => {
  const row = Math.floor(at / GRID.width);
  return values[row * GRID.width + (GRID.width - 1 - (at % GRID.width))];
});

// The SOAP 1.2 request of an operation without arguments.
const envelope = (operation, namespace) => '<?xml version="1.0" encoding="UTF-8"?>'
  + '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
  + `<s:Body><${operation} xmlns="${namespace}"/></s:Body></s:Envelope>`;

for (const { name: layout, viewport, ...device } of VIEWPORTS) {
  describe(`snapshot and recorder panel, ${layout}`, () => {
    let context;
    let page;
    const shot = (state) => page.screenshot({ path: path.join(OUTPUT, `${layout}-${state}.png`) });
    const control = (name) => page.locator(`#control-${name}`);
    const snapshots = () => page.evaluate(() => Number(document.body.dataset.snapshots || 0));
    const problems = [];

    // Runs the action and resolves once it has ended with an "ok" message and the snapshot
    // taken after it is on the page.
    async function act(run) {
      const count = await snapshots();
      const said = await listen(page);
      await run();
      const answer = await said.ending();
      assert.equal(answer.kind, "ok", answer.text);
      await page.waitForFunction((before) => Number(document.body.dataset.snapshots || 0) > before, count);
      assert.match(await page.locator("#picture-caption").textContent(), /^The camera's picture as it was at \d/);
    }
    const previewed = (changes) => act(async () => {
      for (const [name, value] of Object.entries(changes)) {
        if (name === "mirror") await control(name).selectOption(value);
        else await control(name).fill(value);
      }
      await page.locator("#preview").click();
    });

    before(async () => {
      context = await browser.newContext({ viewport, ...device, locale: "en-GB", httpCredentials: demo.login });
      await context.addInitScript(recordMessages);
      await context.addInitScript(stillControls);
      page = await context.newPage();
      page.on("pageerror", (error) => problems.push(`script: ${error}`));
      await page.goto(demo.url);
      await page.waitForSelector("body[data-ready='1']");
      await page.waitForFunction(() => Number(document.body.dataset.snapshots || 0) > 0);
      await page.locator(".group[data-group=orientation]").evaluate((group) => { group.open = true; });
    });

    after(async () => {
      await context.close();
      assert.deepEqual(problems, []);
    });

    it("shows the camera's picture, which follows a preview of brightness and mirror at once", async () => {
      assert.equal(await page.locator("#picture").evaluate((image) => new URL(image.src).pathname), "/cgi-bin/snapshot.cgi");
      await previewed({ brightness: "40" });
      const dark = await grid(page);
      await shot("snapshot-dark");
      await previewed({ brightness: "220" });
      const light = await grid(page);
      await shot("snapshot-light");
      assert.ok(mean(light) - mean(dark) > 60, `${mean(dark)} → ${mean(light)}`);

      await previewed({ mirror: "on" });
      const turned = await grid(page);
      await shot("snapshot-mirrored");
      // Turned left to right: the same picture as before, seen in a mirror.
      assert.ok(difference(turned, mirrored(light)) < 6, `${difference(turned, mirrored(light))}`);
      assert.ok(difference(turned, light) > 15, `${difference(turned, light)}`);
      assert.deepEqual(await axeViolations(page), []);
    });

    it("takes the picture anew after Save, Reload and Reset; a reset shows the factory picture", async () => {
      await act(() => page.locator("#save").click());
      const saved = await grid(page);
      await act(() => page.locator("#reload").click());
      assert.ok(difference(await grid(page), saved) < 3);
      await act(async () => {
        await page.locator("#reset").click();
        await page.locator("#reset-dialog button[value=reset]").click();
      });
      await shot("snapshot-factory");
      // The factory picture is the photograph drawn with the factory file's settings, byte for
      // byte what the camera gives now.
      const schema = path.join(demo.folder, "settings.json");
      fs.writeFileSync(schema, await (await fetch(`${demo.url}settings.json`, { headers: demo.authorization })).text());
      const factory = execFileSync("/usr/bin/python3", [path.join(REPO, "tools", "snapshot.py"), "--schema", schema,
        "--live", path.join(REPO, "samples", "defconf", "conf.img")]);
      const given = Buffer.from(await (await fetch(`${demo.url}cgi-bin/snapshot.cgi`, { headers: demo.authorization })).arrayBuffer());
      assert.ok(given.equals(factory), "the snapshot after a reset is the factory picture");
      assert.ok(difference(await grid(page), saved) > 15);
    });

    it("gives the ONVIF address that answers, the login, the certificate's fingerprint and the device", async () => {
      const panel = page.locator("#recorder");
      await panel.scrollIntoViewIfNeeded();
      await shot("recorder-panel");
      const addresses = await panel.locator(".onvif-address").allTextContents();
      assert.deepEqual(addresses.map((address) => new URL(address).pathname), ["/onvif/device_service", "/onvif/device_service"]);
      for (const address of addresses) {
        const answer = await fetch(address, {
          method: "POST", body: envelope("GetSystemDateAndTime", "http://www.onvif.org/ver10/device/wsdl"),
          headers: { "Content-Type": "application/soap+xml" },
        });
        assert.equal(answer.status, 200, address);
        assert.match(await answer.text(), /GetSystemDateAndTimeResponse/, address);
      }
      const text = await panel.textContent();
      assert.match(text, /User admin, with the camera's ONVIF password, which is not this page's/);
      const printed = /SHA-256 ([0-9A-F:]{95})/.exec(demo.output)[1];
      assert.equal(await panel.locator(".fingerprint").textContent(), printed);
      assert.match(text, /ModelDemo camera D-1.*Firmware1\.0\.0-demo.*Serial numberD1-000029/);
      assert.deepEqual(await axeViolations(page), []);
    });
  });
}
