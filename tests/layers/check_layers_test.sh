#!/usr/bin/env bash
# The layer check finds an upward include, a sideways one between peers, and
# a program using a package it must not, in the small tree under testdata/.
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
  "apps/minicore/main.cc:2: minicore may use only core common hostmatch proxyproto, not store"; do
  grep -qxF "$want" <<<"$out" || { echo "FAIL: missing: $want"; exit 1; }
done
# Allowed includes (model on core, store on core, a program on core) are quiet.
[ "$(grep -cE ' includes | may use only ' <<<"$out")" = 4 ] || { echo "FAIL: more complaints than the four faults"; exit 1; }
