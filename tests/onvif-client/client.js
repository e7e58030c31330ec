// One step of an ONVIF client session with the npm package onvif (its Cam class, used as a client
// only), for tests/web/test_onvif_client.py, which checks the camera's files and the image
// daemon's messages between steps. Prints one JSON line: {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}.
//   node client.js URL USER PASSWORD STEP [JSON]
// URL is the Device service's address; with ONVIF_CLIENT_DIGEST=1 the client leaves its
// WS-Security header out, so that it logs in by HTTP Digest when a 401 asks it to. STEP is one of
//   connect            the services, video sources and profiles the client found
//   get                getImagingSettings
//   set JSON           setImagingSettings with these options
//   preview JSON       the same with ForcePersistence false, which the client does not send itself
//   options            getVideoSourceOptions
//   replay             getImagingSettings, then the same request again, login and all
"use strict";

const { Cam } = require("onvif");

const [url, username, password, step, argument] = process.argv.slice(2);
const address = new URL(url);

let printed = false;
function print(result) {
  if (printed) return;
  printed = true;
  process.stdout.write(JSON.stringify(result) + "\n");
}
// A run whose callbacks never came says so.
process.on("exit", () => print({ ok: false, error: "the client ended without an answer" }));

function finish(error, value) {
  if (error) print({ ok: false, error: String(error.message || error) });
  else print({ ok: true, value });
}

// A throw inside one of the client's callbacks would otherwise end the run with nothing printed.
process.on("uncaughtException", (error) => {
  print({ ok: false, error: "uncaught: " + String(error.message || error) });
  process.exit(0);
});

const cam = new Cam({
  hostname: address.hostname,
  port: Number(address.port),
  path: address.pathname,
  username: username || undefined,
  password: password || undefined,
  autoconnect: false,
  timeout: 30000,
});

if (process.env.ONVIF_CLIENT_DIGEST === "1") {
  const header = cam._envelopeHeader;
  cam._envelopeHeader = function (...rest) {
    return header.apply(this, rest).replace(/<Security[\s\S]*<\/Security>/, "");
  };
}

// The client's requests as it sent them, to change one (preview) or send one again (replay).
const sent = [];
const request = cam._request;
cam._request = function (options, callback) {
  if (step === "preview" && options.body && options.body.includes("</SetImagingSettings>")) {
    options.body = options.body.replace(
      "</SetImagingSettings>",
      '<ForcePersistence xmlns="http://www.onvif.org/ver20/imaging/wsdl">false</ForcePersistence>' +
        "</SetImagingSettings>",
    );
  }
  sent.push(options);
  return request.call(this, options, callback);
};

cam.on("rawResponse", (x) => process.env.ONVIF_DEBUG && process.stderr.write("RESP " + x + "\n"));
cam.on("rawRequest", (x) => process.env.ONVIF_DEBUG && process.stderr.write("REQ " + x + "\n"));
cam.connect((error) => {
  if (error) return finish(error);
  const options = argument ? JSON.parse(argument) : {};
  // Without a login the client cannot list the video sources; it still asks for the one the
  // camera has, so that the refusal is the service's.
  const token = cam.activeSource ? cam.activeSource.sourceToken : "VideoSource_1";
  switch (step) {
    case "connect":
      return finish(null, {
        uri: Object.fromEntries(Object.entries(cam.uri || {}).map(([k, v]) => [k, v.href])),
        videoSources: cam.videoSources,
        profiles: cam.profiles.map((p) => ({ token: p.$.token, source: p.videoSourceConfiguration.sourceToken })),
        activeSource: cam.activeSource && cam.activeSource.sourceToken,
      });
    case "get":
      return cam.getImagingSettings({ token }, finish);
    case "set":
    case "preview":
      return cam.setImagingSettings({ token, ...options }, (e) => finish(e, "done"));
    case "options":
      return cam.getVideoSourceOptions({ token }, finish);
    case "replay":
      return cam.getImagingSettings({ token }, (first) => {
        if (first) return finish(first);
        const again = sent[sent.length - 1];
        return request.call(cam, { service: again.service, body: again.body }, (e) => finish(e, "answered"));
      });
    default:
      return finish(new Error(`unknown step ${step}`));
  }
});
