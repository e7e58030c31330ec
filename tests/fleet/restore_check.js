// The settings page's own restore check (web/page/rules.js readBackup) over backup files, in
// node: prints, for each file, the settings the page would restore from it or the sentence with
// which it refuses it, as one JSON object of file names.
//   node restore_check.js SETTINGS_JSON FILE...
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const rules = require(path.resolve(__dirname, "..", "..", "web", "page", "rules.js"));

const [schemaFile, ...files] = process.argv.slice(2);
const schema = JSON.parse(fs.readFileSync(schemaFile, "utf8"));
rules.useLanguage("en");
const read = {};
for (const file of files) read[file] = rules.readBackup(fs.readFileSync(file, "utf8"), path.basename(file), schema);
process.stdout.write(`${JSON.stringify(read)}\n`);
