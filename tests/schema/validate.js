// Validates core configurations (JSON converted from the generated YAML by
// the core's own YAML reader) against the published configuration schema,
// and rule-provider files against their shape: a "payload" list of texts.
// Usage: node validate.js FILE.json...  (files named config.json are
// configurations, the others provider files). Exit status 1 on any violation.
"use strict";
const fs = require("fs");
const Ajv = require("ajv");

// The schema writes patterns in Go's syntax; the one construct JavaScript
// lacks is the inline "(?i)" flag, which becomes the "i" flag.
function goRegExp(pattern, flags) {
  let f = flags;
  if (pattern.includes("(?i)")) {
    pattern = pattern.split("(?i)").join("");
    f += "i";
  }
  return new RegExp(pattern, f);
}
goRegExp.code = "new RegExp";

const schemaPath = require.resolve("meta-json-schema/schemas/meta-json-schema.json");
const schema = JSON.parse(fs.readFileSync(schemaPath, "utf8"));
const ajv = new Ajv({allErrors: true, strict: false, code: {regExp: goRegExp}});
const validateConfig = ajv.compile(schema);

let violations = 0;
for (const file of process.argv.slice(2)) {
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  if (file.endsWith("/config.json") || file === "config.json") {
    if (!validateConfig(doc)) {
      violations += validateConfig.errors.length;
      for (const e of validateConfig.errors) {
        console.log(`${file}: ${e.instancePath || "/"} ${e.message} (${e.schemaPath})`);
      }
    }
    continue;
  }
  const ok = doc !== null && typeof doc === "object" && Array.isArray(doc.payload) &&
             doc.payload.every((x) => typeof x === "string");
  if (!ok) {
    violations++;
    console.log(`${file}: a provider file must hold a "payload" list of texts`);
  }
}
console.log(`${process.argv.length - 2} file(s), ${violations} violation(s)`);
process.exit(violations ? 1 : 0);
