#!/usr/bin/env bash
# Generates configurations (empty store, worked example, a store holding every
# kind of record; edge and native mode), adds the committed fixtures, and for
# each: `minicore -t` must accept it, gopkg.in/yaml.v3 (the core's YAML
# reader) must read every file, and the configuration must have zero
# violations of the published schema (npm meta-json-schema, installed from the
# lock file next to this script into the build tree).
# Usage: run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
here=$src/tests/schema
scratch=$build/schema-test
mkdir -p "$scratch"

# npm packages, from the committed lock only; scripts are never run.
if ! cmp -s "$here/package-lock.json" "$scratch/package-lock.json" || [ ! -d "$scratch/node_modules" ]; then
  rm -rf "$scratch/node_modules"
  cp "$here/package.json" "$here/package-lock.json" "$scratch/"
  (cd "$scratch" && npm ci --ignore-scripts --prefer-offline --no-audit --no-fund --loglevel=error)
fi

# The YAML reader of the core, from Debian's golang-gopkg-yaml.v3-dev.
export GOPATH=/usr/share/gocode GO111MODULE=off GOCACHE=$scratch/gocache GOFLAGS=
go build -o "$scratch/yaml2json" "$here/yaml2json.go"

rm -rf "$scratch/configs" "$scratch/json"
"$build/bin/dump_core_configs" "$scratch/configs" "$scratch/texts"
cp -r "$src/tests/minicore/testdata/worked-example" "$scratch/configs/fixture-worked-example"

jsons=()
for dir in "$scratch"/configs/*/; do
  name=$(basename "$dir")
  out=$("$build/bin/minicore" -t -d "$dir" -f "$dir/config.yaml" 2>&1) || {
    echo "$name: minicore -t refused the configuration:"
    echo "$out"
    exit 1
  }
  mkdir -p "$scratch/json/$name/rules"
  "$scratch/yaml2json" "$dir/config.yaml" "$scratch/json/$name/config.json"
  jsons+=("$scratch/json/$name/config.json")
  for f in "$dir"/rules/*.yaml; do
    j=$scratch/json/$name/rules/$(basename "$f" .yaml).json
    "$scratch/yaml2json" "$f" "$j"
    jsons+=("$j")
  done
done
export NODE_PATH=$scratch/node_modules
node "$here/validate.js" "${jsons[@]}"

# Every text the generator writes reads back unchanged through the core's reader.
"$scratch/yaml2json" "$scratch/texts/texts.yaml" "$scratch/texts/read.json"
node -e '
const fs = require("fs"), assert = require("assert");
const want = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
const got = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
assert.deepStrictEqual(got, want);
console.log(`${want.texts.length} texts read back unchanged`);
' "$scratch/texts/texts.json" "$scratch/texts/read.json"
