// The still picture as the npm package node-onvif fetches it (its OnvifDevice class, used as a
// client only): init() over the Device service's address (its SOAP client speaks plain HTTP
// only), then fetchSnapshot() at the address GetSnapshotUri gave, or at the same path on the
// origin given (an HTTPS one: the package's fetch speaks it). Prints one JSON line:
// {"ok": true, "type": CONTENT-TYPE, "sha256": HEX, "address": URL} or {"ok": false, "error": "..."}.
//   node snapshot.js URL USER PASSWORD [ORIGIN]
"use strict";

const crypto = require("crypto");
const onvif = require("node-onvif");

const [xaddr, user, pass, origin] = process.argv.slice(2);

async function main() {
  const device = new onvif.OnvifDevice({ xaddr, user, pass });
  await device.init();
  // The profile the device keeps, not the copy getCurrentProfile() gives.
  const profile = device.current_profile;
  if (origin) profile.snapshot = origin + new URL(profile.snapshot).pathname;
  const picture = await device.fetchSnapshot();
  const sha256 = crypto.createHash("sha256").update(picture.body).digest("hex");
  return { ok: true, type: picture.headers["content-type"], sha256, address: profile.snapshot };
}

main().then(
  (result) => process.stdout.write(JSON.stringify(result) + "\n"),
  (error) => process.stdout.write(JSON.stringify({ ok: false, error: String(error.message || error) }) + "\n"),
);
