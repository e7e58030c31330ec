// What the browser tests share: Debian's chromium, free ports, waiting, and a demo server
// (tools/demo.py: lighttpd, sensor.cgi and the image daemon simulator in a sandbox) with a demo
// folder and a login of its own.
//   SENSOR_CGI, SETTINGS_SCHEMA, IMGSETD   the built programs (set by CTest; read by the demo)
//   BROWSER_OUTPUT                         folder for the screenshots
"use strict";

const { spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const REPO = path.resolve(__dirname, "..", "..");
const OUTPUT = process.env.BROWSER_OUTPUT || path.join(REPO, "build", "browser");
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

async function until(what, test, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Starts the demo on a free port with a fresh demo folder as the demo seeds it, on a sensor that
// needs no settle time after a reload, and a password made here. Resolves once the page is
// served. output collects what the demo printed, the image daemon's messages included.
async function startDemo() {
  const demo = { process: null, output: "", folder: null, url: null };
  demo.folder = fs.mkdtempSync(path.join(os.tmpdir(), "sensor-demo-"));
  for (const name of ["sysconf", "defconf", "tmp"]) {
    fs.cpSync(path.join(REPO, "samples", name), path.join(demo.folder, name), { recursive: true });
  }
  const conf = path.join(demo.folder, "sysconf", "conf.img");
  fs.writeFileSync(conf, fs.readFileSync(conf, "utf8").replace(/^SNR_TYPE=2$/m, "SNR_TYPE=1"));
  demo.login = { username: USER, password: crypto.randomBytes(12).toString("base64url") };
  demo.authorization = {
    Authorization: "Basic " + Buffer.from(`${USER}:${demo.login.password}`).toString("base64"),
  };
  const port = await freePort();
  demo.port = port;
  demo.url = `http://127.0.0.1:${port}/`;
  demo.process = spawn("/usr/bin/python3",
    [path.join(REPO, "tools", "demo.py"), "--port", String(port), "--data", demo.folder,
      "--password", demo.login.password],
    { stdio: ["ignore", "pipe", "pipe"] });
  const keep = (chunk) => { demo.output += chunk.toString(); };
  demo.process.stdout.on("data", keep);
  demo.process.stderr.on("data", keep);
  // Without the login the demo answers 401; with it the page.
  await until("the demo to serve the page", async () => {
    if (demo.process.exitCode !== null) throw new Error(`the demo ended:\n${demo.output}`);
    try {
      return (await fetch(demo.url, { headers: demo.authorization })).ok;
    } catch {
      return false;
    }
  });
  demo.stored = () => fs.readFileSync(conf, "utf8");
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

module.exports = { REPO, OUTPUT, findChromium, freePort, sleep, until, startDemo };
