#!/usr/bin/env bash
# scripts/run as an operator meets it: on a fresh data directory it prints the
# panel banner with the initial password and how to reset it, and Ctrl-C
# stops the service cleanly; started a second time on the same data
# directory it prints no banner, shows the service's last lines and exits
# non-zero. Runs in network and PID namespaces of its own, so the default
# core ports are free and no process outlives it.
#
#   run_script_test.sh SOURCE_DIR
set -euo pipefail
src=$1

if [ "${QUENLAR_RUN_TEST_INNER:-}" != 1 ]; then
  exec env QUENLAR_RUN_TEST_INNER=1 unshare -n -p -f --mount-proc bash "$0" "$@"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
ip link set lo up
work=$(mktemp -d /tmp/quenlar-run-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Its own process group, so that a Ctrl-C can be sent the way a terminal does.
PANEL=127.0.0.1:18443 DATA="$work/data" setsid bash "$src/scripts/run" > "$work/first.out" 2>&1 &
first=$!
for _ in $(seq 1200); do
  grep -q "^Stop with Ctrl-C." "$work/first.out" && break
  kill -0 "$first" 2>/dev/null || fail "scripts/run ended: $(cat "$work/first.out")"
  sleep 0.1
done
grep -q "^Quenlar panel: https://127.0.0.1:18443/" "$work/first.out" || fail "no banner: $(cat "$work/first.out")"
pw=$(cat "$work/data/initial-admin-password.txt")
grep -qF "Initial login: admin / $pw" "$work/first.out" || fail "banner without the password"
grep -qF "build/bin/quenlar -reset-password -data $work/data, with the service stopped" "$work/first.out" ||
  fail "banner without the reset command"

status=0
PANEL=127.0.0.1:18444 DATA="$work/data" timeout 300 bash "$src/scripts/run" > "$work/second.out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a second service on the same data directory reported success"
[ "$status" -ne 124 ] || fail "the second run did not end: $(cat "$work/second.out")"
if grep -q "Quenlar panel:" "$work/second.out"; then fail "banner for a service that is not running"; fi
grep -q "quenlar exited (status 1) before its panel answered" "$work/second.out" ||
  fail "no exit report: $(cat "$work/second.out")"
grep -qF "data dir $work/data is already in use by another running quenlar" "$work/second.out" ||
  fail "the service's own reason is not shown: $(cat "$work/second.out")"
curl -sk --max-time 5 -o /dev/null "https://127.0.0.1:18443/api/health" || fail "the first service was disturbed"

kill -INT -- "-$first"
status=0
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "Ctrl-C: scripts/run exited $status: $(tail -n 5 "$work/first.out")"
echo "run script: all good"
