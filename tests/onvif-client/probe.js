// One discovery probe with an npm ONVIF client, for test_discovery.py: prints one JSON line with
// the device service addresses the client found, {"xaddrs": [...]} or {"error": "..."}.
//   node probe.js onvif|node-onvif
"use strict";

const which = process.argv[2];
function print(result) {
  process.stdout.write(JSON.stringify(result) + "\n");
}

if (which === "onvif") {
  const { Discovery } = require("onvif");
  // Answers of other kinds would come as errors; only what it found is printed.
  Discovery.on("error", () => {});
  Discovery.probe({ resolve: false, timeout: 2000 }, (error, found) => {
    const xaddrs = (found || []).flatMap((match) => match.probeMatches.probeMatch.XAddrs.split(" "));
    print({ xaddrs });
  });
} else {
  const NodeOnvif = require("node-onvif");
  NodeOnvif.startProbe()
    .then((devices) => print({ xaddrs: devices.flatMap((d) => d.xaddrs) }))
    .catch((error) => print({ error: String(error.message || error) }));
}
