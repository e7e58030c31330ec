// Another web page that the owner opens while logged in to the camera: served from a second origin
// (another port of 127.0.0.1: the same site, another origin; and localhost: another site), it
// loads images whose queries save and reset, then auto-submits a hidden form that saves. The
// browser sends them with the owner's login, and sensor.cgi refuses each one: the file and the
// image daemon stay untouched, while the camera's own page still saves.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const {
  OUTPUT, assertNothingChanged, assertOwnPageSaves, closeBrowser, ownersBrowser, startDemo,
  startOtherSite, until,
} = require("./support");

const REFUSED = "cross-site request refused\r\n";
const CGI = "cgi-bin/sensor.cgi";

// The other page: two images, then a form posted as soon as the page has loaded. The form goes to
// the top window: a browser withholds the login from a frame of another site, and the test is of
// what the program does with a request that carries it.
function attackPage(camera) {
  return `<!doctype html><html><head><title>Cute cats</title></head><body>
<h1>Cute cats</h1>
<form id="f" method="post" action="${camera}${CGI}">
  <input type="hidden" name="brightness" value="0">
  <input type="hidden" name="mirror" value="on">
</form>
<img id="save" src="${camera}${CGI}?brightness=1&flip=on" width="20" height="20">
<img id="reset" src="${camera}${CGI}?reset=1" width="20" height="20">
<script>window.addEventListener("load", () => document.getElementById("f").submit());</script>
</body></html>`;
}

let demo;
let browser;
let context;
let attacker;

describe("a page of another origin", () => {
  before(async () => {
    demo = await startDemo();
    attacker = await startOtherSite({ "/": attackPage(demo.url) });
    // The owner has logged in to the camera's page first.
    ({ browser, context } = await ownersBrowser(demo, demo.url));
  });

  after(async () => {
    if (browser) await closeBrowser(browser);
    if (attacker) await attacker.close();
    if (demo) await demo.stop();
  });

  for (const [label, host] of [["the same site", "127.0.0.1"], ["another site", "localhost"]]) {
    it(`changes nothing from ${label} (${host})`, async () => {
      const before = demo.stored();
      const mark = demo.output.length;
      const page = await context.newPage();
      // What became of each request to the program. An image's answer may be kept from the page
      // (opaque response blocking), or gone with the page once the form has replaced it; its
      // status still shows that the login was sent, and the file and the daemon show the rest.
      const outcomes = new Map();
      page.on("request", (request) => {
        if (request.url().includes(CGI)) outcomes.set(request.url(), null);
      });
      page.on("requestfailed", (request) => {
        if (request.url().includes(CGI)) outcomes.set(request.url(), request.failure().errorText);
      });
      page.on("response", async (response) => {
        if (!response.url().includes(CGI)) return;
        const text = await response.text().catch(() => "(no body)");
        outcomes.set(response.url(), `${response.status()} ${text}`);
      });
      await page.goto(`http://${host}:${attacker.port}/`);
      await until("the form's answer", async () => page.url().includes(CGI) &&
        (await page.content()).includes("refused"));
      await until("every answer", () => outcomes.size === 3 &&
        [...outcomes.values()].every((outcome) => outcome !== null));
      // The form arrived with the login and the program refused it.
      assert.equal(outcomes.get(`${demo.url}${CGI}`), `200 ${REFUSED}`);
      const images = [`200 ${REFUSED}`, "200 (no body)", "net::ERR_BLOCKED_BY_ORB"];
      for (const [url, outcome] of outcomes) {
        assert.ok(images.includes(outcome), `${url}: ${outcome}`);
      }
      // The refusal as the browser shows it in place of the other page.
      await page.screenshot({ path: path.join(OUTPUT, `crosssite-${host}.png`) });
      await page.close();
      // A run whose answer the browser kept from the page may still be going: the file and the
      // daemon are read once every run has ended and the daemon has printed all it was sent.
      await assertNothingChanged(demo, before, mark, ["2A_WB_SAVE=1", "RELOAD=1", "RESET=1"]);
    });
  }

  it("still lets the camera's own page save", async () => {
    await assertOwnPageSaves(context, demo, demo.url, 141);
  });
});
