// The camera as its owner reaches it on a home network: by a name that is not loopback, over plain
// http. Chromium maps camera.test (the camera) and cats.test (another site the owner opens) to the
// demo's address; to such an origin it sends no fetch metadata, and a navigation carries no Origin,
// so the cross-site rule sees nothing. The other site's page navigates to a save URL and submits a
// GET form with reset=1, each sent with the owner's login, and loads images with a save query;
// sensor.cgi changes nothing for any of them, since changes are made by POST only. The camera's
// own page, reached by the same name, still saves.
"use strict";

const { describe, it, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const {
  OUTPUT, assertNothingChanged, assertOwnPageSaves, closeBrowser, ownersBrowser, startDemo,
  startOtherSite, until,
} = require("./support");

const USE_POST = "use POST to change settings\r\n";
const CGI = "cgi-bin/sensor.cgi";

// The other site's pages, one for each way it may try.
function attackPages(camera) {
  const cgi = `${camera}${CGI}`;
  const page = (body) => `<!doctype html><html><head><title>Cute cats</title></head><body>
<h1>Cute cats</h1>${body}</body></html>`;
  return {
    "/navigate": page(`<script>location.href = "${cgi}?brightness=2&mirror=on";</script>`),
    "/form": page(`<form id="f" method="get" action="${cgi}">
  <input type="hidden" name="reset" value="1"></form>
<script>window.addEventListener("load", () => document.getElementById("f").submit());</script>`),
    "/images": page(`<img src="${cgi}?brightness=1&flip=on" width="20" height="20">
<img src="${cgi}?reset=1" width="20" height="20">
<img src="${cgi}?preview=1&brightness=250" width="20" height="20">`),
  };
}

let demo;
let browser;
let context;
let attacker;
let camera;

describe("the camera reached by a name that is not loopback", () => {
  before(async () => {
    demo = await startDemo();
    camera = `http://camera.test:${demo.port}/`;
    attacker = await startOtherSite(attackPages(camera));
    // The owner has logged in to the camera's page first.
    ({ browser, context } = await ownersBrowser(demo, camera,
      ["--host-resolver-rules=MAP camera.test 127.0.0.1, MAP cats.test 127.0.0.1"]));
  });

  after(async () => {
    if (browser) await closeBrowser(browser);
    if (attacker) await attacker.close();
    if (demo) await demo.stop();
  });

  for (const [way, requests] of [["/navigate", 1], ["/form", 1], ["/images", 3]]) {
    it(`changes nothing for another site's ${way.slice(1)}`, async () => {
      const before = demo.stored();
      const mark = demo.output.length;
      const page = await context.newPage();
      // Each request to the program as it went on the wire: the headers sent and the status and
      // headers of the answer. An image's answer is kept from the page (opaque response
      // blocking), so the browser's own record of the exchange is what shows it.
      const exchanges = new Map();
      const exchange = (id) => {
        if (!exchanges.has(id)) exchanges.set(id, { url: null, sent: null, answer: null });
        return exchanges.get(id);
      };
      const lower = (headers) =>
        Object.fromEntries(Object.entries(headers).map(([name, value]) => [name.toLowerCase(), value]));
      const network = await context.newCDPSession(page);
      network.on("Network.requestWillBeSent", (event) => { exchange(event.requestId).url = event.request.url; });
      network.on("Network.requestWillBeSentExtraInfo", (event) => {
        exchange(event.requestId).sent = lower(event.headers);
      });
      network.on("Network.responseReceivedExtraInfo", (event) => {
        exchange(event.requestId).answer = { status: event.statusCode, headers: lower(event.headers) };
      });
      await network.send("Network.enable");
      const texts = new Map();
      page.on("response", async (response) => {
        if (response.url().includes(CGI)) texts.set(response.url(), await response.text());
      });
      await page.goto(`http://cats.test:${attacker.port}${way}`);
      const toProgram = () => [...exchanges.values()].filter((at) => at.url && at.url.includes(CGI));
      // A page the browser shows: its text as well (an image's is kept from the page).
      const shown = way === "/images" ? 0 : requests;
      await until("every exchange with the camera", () => toProgram().length === requests
        && toProgram().every((at) => at.sent && at.answer) && texts.size === shown);
      for (const { url, sent, answer } of toProgram()) {
        // What makes this the attack the cross-site rule cannot see.
        assert.equal(sent["sec-fetch-site"], undefined, url);
        assert.equal(sent.origin, undefined, url);
        if (way !== "/images") assert.match(sent.authorization || "", /^Basic /, url);
        if (sent.authorization) {
          // The program's own answer: the line that says to use POST.
          assert.equal(answer.status, 200, url);
          assert.equal(answer.headers["content-length"], String(USE_POST.length), url);
        } else {
          // Chromium keeps the login from another site's image, so the server refuses it before
          // the program runs; were it sent, the branch above would hold the program to its answer.
          assert.equal(answer.status, 401, url);
        }
      }
      if (way !== "/images") {
        assert.ok(page.url().startsWith(`${camera}${CGI}?`), page.url());
        assert.deepEqual([...texts.values()], [USE_POST]);
        assert.equal((await page.locator("body").innerText()).trim(), USE_POST.trim());
      }
      await page.screenshot({ path: path.join(OUTPUT, `lan${way.replace("/", "-")}.png`) });
      await page.close();
      await assertNothingChanged(demo, before, mark,
        ["2A_WB_SAVE=1", "RELOAD=1", "RESET=1", "IMG_BRIGHTNESS="]);
    });
  }

  it("still lets the camera's own page save", async () => {
    await assertOwnPageSaves(context, demo, camera, 142, "lan-own-page-saved.png");
  });
});
