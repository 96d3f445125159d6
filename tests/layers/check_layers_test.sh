#!/usr/bin/env bash
# The layer check finds an upward include, a sideways one between peers, a
# program using a package it must not, a library linking a peer and a package
# linking the database, in the small tree under testdata/.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out=$(bash "$here/check_layers.sh" "$here/testdata")
rc=$?
echo "$out"
[ "$rc" = 1 ] || { echo "FAIL: exit status $rc, want 1"; exit 1; }
for want in \
  "src/core/error.h:1: core (layer 0) includes model (layer 3)" \
  "src/edge/inbound.h:1: edge (layer 6) includes mihomo (layer 6)" \
  "src/mihomo/controller.h:2: mihomo (layer 6) includes edge (layer 6)" \
  "apps/minicore/main.cc:2: minicore may use only core common hostmatch proxyproto, not store" \
  "src/mihomo/CMakeLists.txt: mihomo (layer 6) links edge of edge (layer 6)" \
  "src/mihomo/CMakeLists.txt: mihomo links store, which only the programs may link"; do
  grep -qxF "$want" <<<"$out" || { echo "FAIL: missing: $want"; exit 1; }
done
# Allowed includes and links (model on core, store on core, a program on
# core, mihomo linking model) are quiet.
[ "$(grep -cE ' includes | may use only | links ' <<<"$out")" = 6 ] || { echo "FAIL: more complaints than the six faults"; exit 1; }
