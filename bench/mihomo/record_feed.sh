#!/usr/bin/env bash
# Records real connection-feed messages for the telemetry's differential
# test: quenlar with the stand-in core, four open ports (two through a
# microsocks upstream, two direct), short and rate-limited long transfers
# through them over SOCKS5 and HTTP, and N consecutive /connections
# messages captured from the core's controller, gzipped, one message a line.
# Every load is bounded. Usage: bench/mihomo/record_feed.sh OUT.jsonl.gz [N]
set -euo pipefail
cd "$(dirname "$0")/../.."
OUT=$(realpath -m "$1"); N="${2:-12}"
bash scripts/build quenlar minicore >/dev/null
B=$PWD/build/bin
dir=$(mktemp -d /tmp/quenlar-record-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
panel=$(freeport)
api() {
  curl -sk --max-time 30 -b "$dir/jar" -c "$dir/jar" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "https://127.0.0.1:$panel$2"
}

head -c 200000 /dev/zero >"$dir/small.bin"
head -c 3000000 /dev/zero >"$dir/big.bin"
http=$(freeport)
python3 -m http.server "$http" --bind 127.0.0.1 --directory "$dir" >/dev/null 2>&1 &
pids+=($!)
socks=$(freeport)
microsocks -i 127.0.0.1 -p "$socks" >/dev/null 2>&1 &
pids+=($!)

"$B/quenlar" -data "$dir/data" -panel "127.0.0.1:$panel" -proxy-host 127.0.0.1 \
  -mihomo "$B/minicore" >>"$dir/quenlar.log" 2>&1 &
pids+=($!)
until curl -sk --max-time 1 "https://127.0.0.1:$panel/api/health" >/dev/null 2>&1; do sleep 0.05; done
api POST /api/login "{\"username\":\"admin\",\"password\":\"$(cat "$dir/data/initial-admin-password.txt")\"}" >/dev/null
sqlite3 -cmd ".timeout 5000" "$dir/data/quenlar.db" \
  "INSERT OR REPLACE INTO settings(key, value) VALUES ('local-access-config', '{\"enable\":true}')"
up=$(api POST /api/upstreams "{\"name\":\"ms\",\"type\":\"socks5\",\"host\":\"127.0.0.1\",\"port\":$socks}" |
  sed 's/.*"id":"\([^"]*\)".*/\1/')
base=$(( (RANDOM % 20000) + 20000 ))
# prof-1 sends unlisted hosts through the upstream, prof-2 directly.
api POST /api/ports/bulk "{\"count\":2,\"upstreamId\":\"$up\",\"profileId\":\"prof-1\",\"startPort\":$base,\"authMode\":\"open\"}" >/dev/null
api POST /api/ports/bulk "{\"count\":2,\"upstreamId\":\"$up\",\"profileId\":\"prof-2\",\"startPort\":$((base + 2)),\"authMode\":\"open\"}" >/dev/null
for p in $base $((base + 3)); do
  until curl -s --max-time 2 -o /dev/null -x "socks5h://127.0.0.1:$p" "http://localhost:$http/small.bin"; do sleep 0.2; done
done

# Load: each port gets two streams of long transfers (about 4 s each) and two of short
# ones; by host name and by address, over SOCKS5 and HTTP.
end=$(( $(date +%s) + 2 * N + 30 ))
for i in 0 1 2 3 0 1 2 3; do
  p=$((base + i))
  ( while [ "$(date +%s)" -lt "$end" ]; do
      curl -sS --max-time 20 --limit-rate 700k -o /dev/null -x "socks5h://127.0.0.1:$p" "http://localhost:$http/big.bin" || true
    done ) &
  pids+=($!)
  ( while [ "$(date +%s)" -lt "$end" ]; do
      curl -sS --max-time 10 -o /dev/null -x "http://127.0.0.1:$p" "http://127.0.0.1:$http/small.bin" || true
      curl -sS --max-time 10 --limit-rate 150k -o /dev/null -x "socks5h://127.0.0.1:$p" "http://localhost:$http/small.bin" || true
    done ) 2>>"$dir/load.log" &
  pids+=($!)
done
sleep 5
cfg=$(find "$dir/data" -name config.yaml | head -1)
ctl=$(awk '/^external-controller:/{print $2}' "$cfg" | tr -d "'\"")
secret=$(awk '/^secret:/{print $2}' "$cfg" | tr -d "'\"")
python3 bench/mihomo/feed_capture.py "$ctl" "/connections?interval=1000" "$secret" "$N" | gzip -9n >"$OUT"
sort "$dir/load.log" | uniq -c | sort -rn | head -5 >&2
echo "recorded $N messages into $OUT ($(stat -c %s "$OUT") bytes)"
