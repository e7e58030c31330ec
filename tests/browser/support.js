// What the browser tests share: Debian's chromium, free ports, waiting, the page's messages as
// it says them, and a demo server (tools/demo.py: lighttpd, sensor.cgi and the image daemon
// simulator in a sandbox) with a demo folder and a login of its own.
//   SENSOR_CGI, SETTINGS_SCHEMA, IMGSETD   the built programs (set by CTest; read by the demo)
//   BROWSER_OUTPUT                         folder for the screenshots
//   BROWSER_CERTIFICATE                    folder of the demo's certificate (cert.pem, key.pem;
//                                          tools/web-cert), which NODE_EXTRA_CA_CERTS names too,
//                                          so that node's fetch trusts it; the browser trusts it
//                                          by its public key's hash, and nothing else
"use strict";

const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const https = require("node:https");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const REPO = path.resolve(__dirname, "..", "..");
const OUTPUT = process.env.BROWSER_OUTPUT || path.join(REPO, "build", "browser");
const CERTIFICATE = process.env.BROWSER_CERTIFICATE || path.join(OUTPUT, "tls");

// The certificate the demo serves, and Chromium's switch that trusts it alone: by the SHA-256
// hash of its public key (SPKI). No other certificate error is ignored.
function certificate() {
  const pem = fs.readFileSync(path.join(CERTIFICATE, "cert.pem"));
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: "spki", format: "der" });
  const hash = crypto.createHash("sha256").update(spki).digest("base64");
  return {
    cert: pem,
    key: fs.readFileSync(path.join(CERTIFICATE, "key.pem")),
    browserArgs: [`--ignore-certificate-errors-spki-list=${hash}`],
  };
}
const USER = "admin";

// Debian's chromium as found on PATH; nothing is downloaded.
function findChromium() {
  for (const folder of (process.env.PATH || "").split(":")) {
    const candidate = path.join(folder || ".", "chromium");
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error("chromium not found on PATH (Debian package chromium)");
}

// Debian's chromium, headless, with the arguments given and its temporary files in a folder of
// its own: it leaves some there when it ends (its profile's singleton socket), and closeBrowser
// removes the folder. It trusts the demo's certificate, unless { trusted: false }.
const browserTemps = new Map();
async function launchBrowser(args = [], { trusted = true } = {}) {
  const { chromium } = require("playwright-core");
  const temp = fs.mkdtempSync(path.join(os.tmpdir(), "sensor-browser-"));
  try {
    const browser = await chromium.launch({
      executablePath: findChromium(), headless: true,
      args: [...(trusted ? certificate().browserArgs : []), ...args],
      env: { ...process.env, TMPDIR: temp },
    });
    browserTemps.set(browser, temp);
    return browser;
  } catch (error) {
    fs.rmSync(temp, { recursive: true, force: true });
    throw error;
  }
}

async function closeBrowser(browser) {
  await browser.close();
  fs.rmSync(browserTemps.get(browser), { recursive: true, force: true });
  browserTemps.delete(browser);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, test, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Every message the page says, in the order said, kept in the page (window.saidMessages) by an
// observer of the message box: each say() puts a new <strong> in the box, so each one is one
// entry, {kind, text}. A test then waits for the message an action ends with, never for one that
// is still on the page from the action before. For context.addInitScript.
function recordMessages() {
  window.saidMessages = [];
  document.addEventListener("DOMContentLoaded", () => {
    const box = document.getElementById("message");
    let last = null;
    new MutationObserver(() => {
      const sentence = box.querySelector("strong");
      if (box.hidden || sentence === null || sentence === last) return;
      last = sentence;
      window.saidMessages.push({ kind: box.className.replace(/^message /, ""), text: box.textContent });
    }).observe(box, { attributes: true, childList: true, subtree: true });
  });
}

// The owner's choice on this browser that a test's page keeps: no preview while a control moves,
// so that what a test types stays on the page alone until it acts. For context.addInitScript.
function stillControls() {
  localStorage.setItem("image-settings.live", "0");
}

// The kinds of message that end an action; "info" is the notice while it runs.
const ENDINGS = ["ok", "error", "busy"];

// The messages a page says from now on: next(kinds) waits for the first one said since of one of
// the kinds given (any kind by default) and returns it. Each call takes the next one.
async function listen(page) {
  let from = await page.evaluate(() => window.saidMessages.length);
  return {
    async next(kinds = null) {
      const found = await page.waitForFunction(([start, wanted]) => {
        const said = window.saidMessages;
        for (let at = start; at < said.length; at += 1) {
          if (wanted === null || wanted.includes(said[at].kind)) return { at, ...said[at] };
        }
        return null;
      }, [from, kinds], { timeout: 30000 });
      const { at, ...message } = await found.jsonValue();
      from = at + 1;
      return message;
    },
    // The message the action ends with.
    ending() {
      return this.next(ENDINGS);
    },
  };
}

// The processes below `root` (a pid) whose name is `name` and that have not ended.
function running(root, name) {
  const parents = new Map();
  const named = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue; // ended meanwhile
    }
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const close = stat.lastIndexOf(")");
    const [state, parent] = stat.slice(close + 2).split(" ");
    parents.set(Number(entry), Number(parent));
    if (stat.slice(stat.indexOf("(") + 1, close) === name && state !== "Z") named.push(Number(entry));
  }
  return named.filter((pid) => {
    for (let at = parents.get(pid); at !== undefined && at > 1; at = parents.get(at)) {
      if (at === root) return true;
    }
    return false;
  });
}

// Starts the demo on a free port with a fresh demo folder as the demo seeds it, on a sensor that
// needs no settle time after a reload, and a password made here; over HTTPS with the certificate
// of BROWSER_CERTIFICATE, or over plain HTTP with { http: true }. Resolves once the page is
// served. output collects what the demo printed, the image daemon's messages included. `daemon`
// gives the image daemon simulator options of its own (["--close"], say).
async function startDemo({ http: plain = false, daemon = [] } = {}) {
  const demo = { process: null, output: "", folder: null, url: null };
  demo.folder = fs.mkdtempSync(path.join(os.tmpdir(), "sensor-demo-"));
  for (const name of ["sysconf", "defconf", "tmp"]) {
    fs.cpSync(path.join(REPO, "samples", name), path.join(demo.folder, name), { recursive: true });
  }
  const conf = path.join(demo.folder, "sysconf", "conf.img");
  fs.writeFileSync(conf, fs.readFileSync(conf, "utf8").replace(/^SNR_TYPE=2$/m, "SNR_TYPE=1"));
  // The demo keeps the certificate it finds, as it keeps the one it made at its first start.
  fs.cpSync(CERTIFICATE, path.join(demo.folder, "tls"), { recursive: true });
  demo.login = { username: USER, password: crypto.randomBytes(12).toString("base64url") };
  demo.authorization = {
    Authorization: "Basic " + Buffer.from(`${USER}:${demo.login.password}`).toString("base64"),
  };
  // The port was free a moment ago; another program on the machine may take it before the
  // demo's server binds it, and the demo then ends. Another free port is tried then.
  const tries = 3;
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    demo.port = port;
    demo.url = `${plain ? "http" : "https"}://127.0.0.1:${port}/`;
    // With HTTPS, its plain-HTTP port too; and its stream's, never the device file's fixed one.
    const ports = ["--port", String(port), "--rtsp-port", String(await freePort()),
      ...(plain ? ["--http"] : ["--http-port", String(await freePort())])];
    if (daemon.length > 0) {
      const simulator = process.env.IMGSETD || path.join(REPO, "build", "default", "tools", "imgsetd");
      ports.push("--imgsetd", [simulator, ...daemon].join(" "));
    }
    demo.output = "";
    // The demo ends with this test, however it ends: setpriv has the kernel send it SIGTERM, on
    // which it stops its server and daemon, should this process die first. The password goes
    // through its standard input, never its command line.
    demo.process = spawn("setpriv",
      ["--pdeathsig", "TERM", "/usr/bin/python3", path.join(REPO, "tools", "demo.py"),
        ...ports, "--data", demo.folder, "--password-file", "-"],
      { stdio: ["pipe", "pipe", "pipe"] });
    demo.process.stdin.end(`${demo.login.password}\n`);
    const started = demo.process;
    const keep = (chunk) => { if (demo.process === started) demo.output += chunk.toString(); };
    started.stdout.on("data", keep);
    started.stderr.on("data", keep);
    const ended = new Promise((resolve) => started.once("exit", resolve));
    // Without the login the demo answers 401 (and another server on the port too); with it the
    // page. A program that took the port may also never answer, so each try has a time limit.
    const served = await until("the demo to serve the page", async () => {
      if (started.exitCode !== null) return "ended";
      try {
        const answer = await fetch(demo.url,
          { headers: demo.authorization, signal: AbortSignal.timeout(5000) });
        return answer.ok && "served";
      } catch {
        return false;
      }
    }, 60000);
    if (served === "served") break;
    await ended;
    if (attempt === tries) throw new Error(`the demo ended:\n${demo.output}`);
  }
  demo.stored = () => fs.readFileSync(conf, "utf8");
  // The image daemon simulator's process, to stop and continue it by its id.
  demo.daemon = () => {
    const [pid] = running(demo.process.pid, "imgsetd");
    assert.ok(pid, "the image daemon simulator runs");
    return pid;
  };
  // Resolves once every program run the demo's server has started has ended and the image
  // daemon has printed all it was sent: a probe line sent to it now is printed behind them, as
  // it serves its connections one at a time in the order made.
  let probes = 0;
  demo.settled = async () => {
    await until("the program's runs to end", () => running(demo.process.pid, "sensor.cgi").length === 0);
    probes += 1;
    const probe = `probe ${probes} of the test`;
    await new Promise((resolve, reject) => {
      const daemon = net.createConnection({ path: path.join(demo.folder, "tmp", "trigger") });
      daemon.once("error", reject);
      daemon.end(`${probe}\n`, resolve);
    });
    await until("the daemon's probe line", () => demo.output.includes(probe));
  };
  demo.stop = async () => {
    if (demo.process.exitCode === null) {
      const ended = new Promise((resolve) => demo.process.once("exit", resolve));
      demo.process.kill("SIGTERM");
      await ended;
    }
    fs.rmSync(demo.folder, { recursive: true, force: true });
  };
  return demo;
}

// Another site the owner opens: a server on a free port of 127.0.0.1 that answers each path with
// pages[path] (an empty page for any other), over plain HTTP, or over HTTPS with { tls: true }
// and the camera's own certificate, whose names are those of both. Resolves to {port, close()}.
async function startOtherSite(pages, { tls = false } = {}) {
  const answer = (request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(pages[request.url] || "");
  };
  const { cert, key } = certificate();
  const server = tls ? https.createServer({ cert, key }, answer) : http.createServer(answer);
  // Port 0: the kernel gives it a free one, which nothing else can take first.
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return { port, close: () => new Promise((resolve) => server.close(resolve)) };
}

// The owner's browser (launchBrowser with the arguments given; closeBrowser ends it): a context
// with the demo's login that has opened the camera's page at `camera` once, as the owner does
// before the other site's page. Screenshots go to OUTPUT.
async function ownersBrowser(demo, camera, args = []) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  const browser = await launchBrowser(args);
  const context = await browser.newContext({ httpCredentials: demo.login });
  await context.addInitScript(recordMessages);
  await context.addInitScript(stillControls);
  const own = await context.newPage();
  await own.goto(camera);
  await own.waitForSelector("body[data-ready='1']");
  await own.close();
  return { browser, context };
}

// Once every run the demo started has ended: the stored file is as it was before, and none of
// the payloads reached the image daemon since the mark in its output.
async function assertNothingChanged(demo, before, mark, payloads) {
  await demo.settled();
  assert.equal(demo.stored(), before);
  for (const payload of payloads) {
    assert.equal(demo.output.includes(payload, mark), false, payload);
  }
}

// The two layouts every page test is run in.
const VIEWPORTS = [
  { name: "desktop", viewport: { width: 1280, height: 800 } },
  { name: "phone", viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];

// The rules axe breaks in the page as it is now, each with the elements it found: its default
// rules and the size of touch targets, which it leaves out unless asked.
let axeSource = null;
async function axeViolations(page) {
  axeSource ??= fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, {
      resultTypes: ["violations"], rules: { "target-size": { enabled: true } },
    });
    return violations.map((rule) => `${rule.id} (${rule.impact}): ${rule.nodes.map((node) => node.target.join(" ")).join(", ")}`);
  });
}

// Pages of one layout for a describe block, each in a new browser context (so nothing is remembered
// from another) in a language, logged in to the demo and recording the page's messages; `close`
// ends every context and fails on a script error any page had. `contextOptions` go to each context.
function layoutPages(browser, demo, { viewport, ...device }, contextOptions = {}) {
  const contexts = [];
  const problems = [];
  return {
    // A context of the layout for a test's own use (another login, say), closed with the others.
    async context(options = {}) {
      const context = await browser.newContext({ viewport, ...device, ...options });
      contexts.push(context);
      return context;
    },
    // { still: false } leaves the switch as the page sets it.
    async open(language = "en", prepare = async () => {}, { still = true } = {}) {
      const context = await this.context({
        locale: language === "de" ? "de-DE" : "en-GB", httpCredentials: demo.login, ...contextOptions,
      });
      await context.addInitScript(recordMessages);
      if (still) await context.addInitScript(stillControls);
      await prepare(context);
      const page = await context.newPage();
      page.on("pageerror", (error) => problems.push(`script: ${error}`));
      await page.goto(demo.url);
      await page.waitForSelector("body[data-ready='1']");
      return page;
    },
    async close() {
      for (const context of contexts) await context.close();
      assert.deepEqual(problems, []);
    },
  };
}

// The camera's own page at `camera` saves brightness `value`, and the daemon is told.
async function assertOwnPageSaves(context, demo, camera, value, screenshot = null) {
  const page = await context.newPage();
  await page.goto(camera);
  await page.waitForSelector("body[data-ready='1']");
  const mark = demo.output.length;
  await page.locator("#control-brightness").fill(String(value));
  const said = await listen(page);
  await page.locator("#save").click();
  const saved = await said.ending();
  assert.equal(saved.kind, "ok", saved.text);
  assert.match(saved.text, new RegExp(`Saved: Brightness \\d+ → ${value}`));
  assert.match(demo.stored(), new RegExp(`^IMG_BRIGHTNESS=${value}$`, "m"));
  await until("the daemon's save messages", () => demo.output.includes("RELOAD=1", mark));
  if (screenshot) await page.screenshot({ path: path.join(OUTPUT, screenshot) });
  await page.close();
}

module.exports = {
  REPO, OUTPUT, ENDINGS, certificate, findChromium, launchBrowser, closeBrowser, freePort, until,
  recordMessages, stillControls, listen, startDemo, startOtherSite, ownersBrowser, assertNothingChanged,
  assertOwnPageSaves, VIEWPORTS, axeViolations, layoutPages,
};
