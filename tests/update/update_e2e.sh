#!/usr/bin/env bash
# The release path end to end: scripts/package builds releases from the built
# programs, the archive's install script installs one, the panel requests an
# update, the updater installs it and restarts the service through a
# systemctl stand-in, and the panel reports the result; then a tampered
# archive changes nothing. Runs in private mount and network namespaces with
# tmpfs over /opt, /run and /etc/systemd/system, so nothing outside is touched;
# in a PID namespace of its own, so no process outlives it.
#
#   update_e2e.sh SOURCE_DIR BIN_DIR
set -euo pipefail
src=$1 bin=$2

if [ "${QUENLAR_UPDATE_E2E_INNER:-}" != 1 ]; then
  # A PID namespace too: every process started here ends with this script.
  exec env QUENLAR_UPDATE_E2E_INNER=1 unshare -m -n -p -f --mount-proc --propagation private \
    bash "$0" "$@"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

ip link set lo up
work=$(mktemp -d /tmp/quenlar-update-e2e.XXXXXX)
cleanup() {
  if [ -f "$work/quenlar.pid" ]; then kill -9 "$(cat "$work/quenlar.pid")" 2>/dev/null || true; fi
  if [ -n "${host_pid:-}" ]; then kill "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mount -t tmpfs -o mode=0755 tmpfs /opt
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /etc/systemd/system
mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system

step "update host with a test CA"
bash "$src/tests/update/make_ca.sh" "$work"
mkdir -p "$work/host/static/updates"
python3 "$src/tests/update/update_host.py" "$work/host" "$work/host.pem" "$work/host.key" "$work/port" &
host_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
export QUENLAR_UPDATE_MANIFEST_URL="https://127.0.0.1:$port/static/updates/manifest.json"
export CURL_CA_BUNDLE="$work/ca.pem"
export INVOCATION_ID=update-e2e

step "systemctl stand-in"
mkdir -p "$work/sbin"
cat > "$work/sbin/systemctl" <<SH
#!/usr/bin/env bash
# Records its arguments; "restart quenlar[.service]" stops the running service
# and starts the unit's ExecStart again.
echo "\$*" >> "$work/systemctl.log"
if [ "\$1" = restart ] && [ "\${2%.service}" = quenlar ]; then
  if [ -f "$work/quenlar.pid" ]; then
    old=\$(cat "$work/quenlar.pid")
    kill -TERM "\$old" 2>/dev/null || true
    for _ in \$(seq 200); do kill -0 "\$old" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "\$old" 2>/dev/null || true
  fi
  cmd=\$(sed -n 's/^ExecStart=//p' /etc/systemd/system/quenlar.service)
  cmd=\${cmd//\\\$QUENLAR_OPTS/}
  cd /opt/quenlar
  setsid \$cmd >> "$work/quenlar.log" 2>&1 < /dev/null &
  echo \$! > "$work/quenlar.pid"
fi
SH
chmod +x "$work/sbin/systemctl"
export PATH="$work/sbin:$PATH"

step "package the current version and install it"
version=$(sed -n 's/^project(quenlar VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
bash "$src/scripts/package" --bin "$bin" --out "$work/v1" >/dev/null
mkdir "$work/v1x"
tar -C "$work/v1x" -xzf "$work/v1/quenlar-$version-linux-amd64.tar.gz"
top=$(ls "$work/v1x")
[ "$top" = "quenlar-$version" ] || fail "archive top directory is $top"
out=$("$work/v1x/$top/install")
echo "$out"
for f in quenlar quenlar-updater; do [ -x /opt/quenlar/bin/$f ] || fail "$f not installed"; done
[ ! -e /opt/quenlar/bin/mihomo ] || fail "a core was installed without one in the archive"
[ "$(cat /opt/quenlar/bin/installed-version)" = "$version" ] || fail "stamp"
[ "$(stat -c %a /opt/quenlar/data)" = 700 ] || fail "data directory mode $(stat -c %a /opt/quenlar/data)"
grep -q "https://" <<<"$out" || fail "no panel address printed"
grep -q "/opt/quenlar/data/initial-admin-password.txt" <<<"$out" || fail "no password location printed"
grep -qx "enable quenlar.service quenlar-updater.path" "$work/systemctl.log" || fail "units not enabled"
grep -qx "start quenlar-updater.path" "$work/systemctl.log" || fail "path unit not started"
for u in quenlar.service quenlar-updater.service quenlar-updater.path; do
  cmp -s "$src/scripts/systemd/$u" "/etc/systemd/system/$u" || fail "unit $u not installed"
done

step "systemd-analyze verify"
systemd-analyze verify /etc/systemd/system/quenlar.service /etc/systemd/system/quenlar-updater.service \
  /etc/systemd/system/quenlar-updater.path

step "panel up"
panel=https://127.0.0.1:8443
for _ in $(seq 300); do curl -sk -o /dev/null "$panel/api/health" && break; sleep 0.1; done
login() {
  local pw
  pw=$(cat /opt/quenlar/data/initial-admin-password.txt)
  curl -sfk -c "$work/jar" -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$pw\"}" "$panel/api/login" >/dev/null
}
login || { cat "$work/quenlar.log"; fail "login"; }
api() { curl -sk -b "$work/jar" -H 'Content-Type: application/json' "$@"; }
ver=$(curl -sk "$panel/api/version")
grep -q "\"version\":\"$version\"" <<<"$ver" || fail "version answer $ver"
grep -q '"commit":"unknown"' <<<"$ver" && fail "commit not from the build: $ver"

step "release $version+1, signed, with a core"
IFS=. read -r ma mi pa <<<"$version"
next="$ma.$mi.$((pa + 1))"
openssl genpkey -algorithm ed25519 -out "$work/sign.pem" 2>/dev/null
openssl pkey -in "$work/sign.pem" -pubout -out "$work/sign.pub" 2>/dev/null
bash "$src/scripts/package" --bin "$bin" --version "$next" --core "$bin/minicore" \
  --sign-key "$work/sign.pem" --notes "bản thử" \
  --url-base "https://127.0.0.1:$port/static/updates" --out "$work/host/static/updates" >/dev/null
manifest=$work/host/static/updates/manifest.json
sig=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["signature"])' "$manifest")
sed "s|\"signature\": \"$sig\"|\"signature\": \"\"|" "$manifest" > "$work/signed.txt"
base64 -d <<<"$sig" > "$work/sig.bin"
openssl pkeyutl -verify -rawin -pubin -inkey "$work/sign.pub" -in "$work/signed.txt" \
  -sigfile "$work/sig.bin" >/dev/null || fail "package signature does not verify"

step "panel: check and apply"
check=$(api "$panel/api/update/check")
grep -q "\"latestVersion\":\"$next\",\"updateAvailable\":true" <<<"$check" || fail "check: $check"
grep -q '"releaseNotes":"bản thử"' <<<"$check" || fail "notes: $check"
apply=$(api -w ' %{http_code}' -d "{\"targetVersion\":\"$next\"}" "$panel/api/update/apply")
[[ "$apply" == *" 202" ]] || fail "apply: $apply"
for _ in $(seq 100); do [ -f /opt/quenlar/data/update-request.json ] && break; sleep 0.1; done
[ "$(stat -c %a /opt/quenlar/data/update-request.json)" = 600 ] || fail "request mode"
st=$(api "$panel/api/update/status")
[ "$st" = '{"state":"pending","progress":0}' ] || fail "status while pending: $st"

# What quenlar-updater.path and quenlar-updater.service do: run the updater
# as root with a fresh, root-owned runtime directory.
run_updater() {
  mkdir -m 0700 /run/quenlar-updater
  mount -t tmpfs -o mode=0700 tmpfs /run/quenlar-updater
  local rc=0
  /opt/quenlar/bin/quenlar-updater 2> "$work/updater.log" || rc=$?
  cat "$work/updater.log"
  umount /run/quenlar-updater 2>/dev/null || true
  rmdir /run/quenlar-updater 2>/dev/null || true
  return $rc
}
old_pid=$(cat "$work/quenlar.pid")
run_updater || fail "updater failed"

step "installed and restarted"
[ "$(cat /opt/quenlar/bin/installed-version)" = "$next" ] || fail "stamp after update"
cmp -s /opt/quenlar/bin/mihomo "$bin/minicore" || fail "core not installed"
mkdir "$work/v2x"
tar -C "$work/v2x" -xzf "$work/host/static/updates/quenlar-$next-linux-amd64.tar.gz"
cmp -s /opt/quenlar/bin/quenlar "$work/v2x/quenlar-$next/bin/quenlar" || fail "service binary"
cmp -s /opt/quenlar/bin/quenlar-updater "$work/v2x/quenlar-$next/bin/quenlar-updater" || fail "updater binary"
[ ! -e /opt/quenlar/data/update-request.json ] || fail "request left behind"
grep -q '"success": true' /opt/quenlar/data/update-result.json || fail "result: $(cat /opt/quenlar/data/update-result.json)"
[ "$(tail -n1 "$work/systemctl.log")" = "restart quenlar" ] || fail "no restart"
[ "$(cat "$work/quenlar.pid")" != "$old_pid" ] || fail "service not restarted"
grep -q "WARNING: manifest has a signature but no public key is configured" "$work/updater.log" ||
  fail "no signature warning"
for _ in $(seq 300); do curl -sk -o /dev/null "$panel/api/health" && break; sleep 0.1; done
login || fail "login after restart"
st=$(api "$panel/api/update/status")
[ "$st" = "{\"state\":\"complete\",\"progress\":0,\"version\":\"$next\"}" ] || fail "status after update: $st"

step "tampered release: nothing installed"
third="$ma.$mi.$((pa + 2))"
bash "$src/scripts/package" --bin "$bin" --version "$third" \
  --url-base "https://127.0.0.1:$port/static/updates" --out "$work/host/static/updates" >/dev/null
archive=$work/host/static/updates/quenlar-$third-linux-amd64.tar.gz
# Flip a byte rather than write a fixed one: the archive carries a build
# stamp, so a fixed byte matches what is there once in 256 builds.
python3 - "$archive" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(4000)
    b = f.read(1)[0]
    f.seek(4000)
    f.write(bytes([b ^ 0xFF]))
PY
before=$(sha256sum /opt/quenlar/bin/* | sha256sum)
restarts=$(grep -c '^restart' "$work/systemctl.log")
apply=$(api -w ' %{http_code}' -d "{\"targetVersion\":\"$third\"}" "$panel/api/update/apply")
[[ "$apply" == *" 202" ]] || fail "apply: $apply"
for _ in $(seq 100); do [ -f /opt/quenlar/data/update-request.json ] && break; sleep 0.1; done
if run_updater; then fail "updater accepted a tampered archive"; fi
[ "$(sha256sum /opt/quenlar/bin/* | sha256sum)" = "$before" ] || fail "installed files changed"
[ "$(cat /opt/quenlar/bin/installed-version)" = "$next" ] || fail "stamp changed"
[ ! -e /opt/quenlar/data/update-request.json ] || fail "request left behind"
[ "$(grep -c '^restart' "$work/systemctl.log")" = "$restarts" ] || fail "restarted after a failure"
grep -q '"success": false' /opt/quenlar/data/update-result.json || fail "result"
grep -q '"error": "tải/xác minh thất bại: sai SHA256:' /opt/quenlar/data/update-result.json ||
  fail "result error: $(cat /opt/quenlar/data/update-result.json)"
st=$(api "$panel/api/update/status")
grep -q '^{"state":"complete","progress":0,"error":"tải/xác minh thất bại: sai SHA256:' <<<"$st" ||
  fail "status after a failed update: $st"
grep -q "FATAL: tải/xác minh thất bại" "$work/updater.log" || fail "no FATAL line"

step "non-root run: refused, request kept"
echo '{}' > /opt/quenlar/data/update-request.json
mkdir -m 0700 /run/quenlar-updater
rm -f /opt/quenlar/data/update-result.json
if setpriv --reuid=65534 --regid=65534 --clear-groups /opt/quenlar/bin/quenlar-updater 2> "$work/nonroot.log"; then
  fail "non-root run succeeded"
fi
grep -q "FATAL: phải chạy bằng root (uid=65534)" "$work/nonroot.log" || fail "$(cat "$work/nonroot.log")"
[ -f /opt/quenlar/data/update-request.json ] || fail "request removed by a non-root run"
[ ! -e /opt/quenlar/data/update-result.json ] || fail "result written by a non-root run"
echo "update e2e: all good"
