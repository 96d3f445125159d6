#!/usr/bin/env bash
# Whole-service figures: time from process start to the panel answering and to
# the first proxied byte (core start included), RSS with 1,000 ports, and RSS
# per relayed connection with many connections held open through the edge and
# the stand-in core. Every load is bounded. Usage: bench/service/run.sh [CONNS]
# BIN=dir runs the binaries in dir (for example a saved build of an older
# commit, to compare old and new back to back) instead of building.
set -euo pipefail
cd "$(dirname "$0")/../.."
CONNS="${1:-9000}"
if [ -n "${BIN:-}" ]; then
  B=$(cd "$BIN" && pwd)
else
  bash scripts/build quenlar minicore edge_load >/dev/null
  B=$PWD/build/bin
fi
dir=$(mktemp -d /tmp/quenlar-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
now() { date +%s.%N; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
panel=$(freeport)
api() {  # method path [body]
  curl -sk --max-time 30 -b "$dir/jar" -c "$dir/jar" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "https://127.0.0.1:$panel$2"
}
# The load comes from one loopback address: it must not count against the
# per-address handshake limit (older builds have no such limit or flag).
exempt=()
usage=$("$B/quenlar" -h 2>&1 || true)
if [[ $usage == *-edge-loopback-exempt* ]]; then exempt=(-edge-loopback-exempt); fi
start_quenlar() {
  "$B/quenlar" -data "$dir/data" -panel "127.0.0.1:$panel" -proxy-host 127.0.0.1 \
    "${exempt[@]}" -mihomo "$B/minicore" >>"$dir/quenlar.log" 2>&1 &
  QPID=$!
  pids+=("$QPID")
}
core_pid() { pgrep -P "$QPID" minicore | head -1; }

# An echo server for the held connections and an HTTP target for the first byte.
python3 - "$dir/echo.port" <<'PY' &
import asyncio, sys, socket
async def echo(r, w):
    try:
        while True:
            d = await r.read(65536)
            if not d: break
            w.write(d); await w.drain()
    except Exception: pass
    w.close()
async def main():
    srv = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
    open(sys.argv[1], "w").write(str(srv.sockets[0].getsockname()[1]))
    await srv.serve_forever()
asyncio.run(main())
PY
pids+=($!)
http=$(freeport)
python3 -m http.server "$http" --bind 127.0.0.1 --directory "$dir" >/dev/null 2>&1 &
pids+=($!)
# Python starts slowly on a busy machine: wait for the port file (bounded).
for _ in $(seq 1 300); do [ -s "$dir/echo.port" ] && break; sleep 0.1; done
echo_port=$(cat "$dir/echo.port")

# First start: seed the data directory with five open ports whose profile
# ("prof-2", proxy_list) sends unlisted hosts out directly.
t0=$(now); start_quenlar
until curl -sk --max-time 1 "https://127.0.0.1:$panel/api/health" >/dev/null 2>&1; do sleep 0.02; done
t_first_panel=$(echo "$(now) - $t0" | bc)
api POST /api/login "{\"username\":\"admin\",\"password\":\"$(cat "$dir/data/initial-admin-password.txt")\"}" >/dev/null
# The load targets listen on loopback, which proxy clients may reach only
# when the operator allows it.
sqlite3 -cmd ".timeout 5000" "$dir/data/quenlar.db" "INSERT OR REPLACE INTO settings(key, value) VALUES ('local-access-config', '{\"enable\":true}')"
up=$(api POST /api/upstreams '{"name":"unused","type":"http","host":"127.0.0.1","port":9}' | sed 's/.*"id":"\([^"]*\)".*/\1/')
base=$(( (RANDOM % 20000) + 20000 ))
api POST /api/ports/bulk "{\"count\":5,\"upstreamId\":\"$up\",\"profileId\":\"prof-2\",\"startPort\":$base,\"authMode\":\"open\"}" >/dev/null
until curl -s --max-time 2 -o /dev/null -x "socks5h://127.0.0.1:$base" "http://127.0.0.1:$http/" 2>/dev/null; do sleep 0.1; done
kill -TERM "$QPID"; wait "$QPID" || true

# Second start: the ports exist; time the panel and the first byte through a port.
t0=$(now); start_quenlar
t_panel=""; t_byte=""
for _ in $(seq 1 1500); do
  [ -z "$t_panel" ] && curl -sk --max-time 1 -o /dev/null "https://127.0.0.1:$panel/api/health" 2>/dev/null && t_panel=$(echo "$(now) - $t0" | bc)
  [ -z "$t_byte" ] && curl -s --max-time 1 -o /dev/null -x "socks5h://127.0.0.1:$base" "http://127.0.0.1:$http/" 2>/dev/null && t_byte=$(echo "$(now) - $t0" | bc)
  [ -n "$t_panel" ] && [ -n "$t_byte" ] && break
  sleep 0.01
done
rss_idle5=$(rss_kb "$QPID")

# 1,000 ports (995 more), applied in the background; wait for the last to open.
api POST /api/login "{\"username\":\"admin\",\"password\":\"$(cat "$dir/data/initial-admin-password.txt")\"}" >/dev/null
api POST /api/ports/bulk "{\"count\":995,\"upstreamId\":\"$up\",\"profileId\":\"prof-2\",\"startPort\":$((base + 5)),\"authMode\":\"open\"}" >/dev/null
last=$((base + 999))
for _ in $(seq 1 600); do (exec 3<>"/dev/tcp/127.0.0.1/$last") 2>/dev/null && break; sleep 0.1; done
sleep 3
rss_1000=$(rss_kb "$QPID"); core_1000=$(rss_kb "$(core_pid)")

# Connections held open through five ports, then 16 KiB echoed on each.
addrs=$(for i in 0 1 2 3 4; do printf '127.0.0.1:%s,' $((base + i)); done); addrs=${addrs%,}
h=$("$B/edge_load" hold "$addrs" "127.0.0.1:$echo_port" "$CONNS" 16384 "pid=$QPID" nosignal || true)
field() { echo "$h" | tr ' ' '\n' | awk -F= -v k="$1" '$1==k{print $2}'; }

printf '%-52s %s\n' "measure" "figure"
printf '%-52s %s s\n' "first start (empty data dir) to panel answering" "$t_first_panel"
printf '%-52s %s s\n' "start to panel answering (5 ports stored)" "$t_panel"
printf '%-52s %s s\n' "start to first proxied byte (core start included)" "$t_byte"
printf '%-52s %s KiB\n' "quenlar RSS idle, 5 ports" "$rss_idle5"
printf '%-52s %s KiB (core %s KiB)\n' "quenlar RSS idle, 1,000 ports" "$rss_1000" "$core_1000"
printf '%-52s %s B/relay, %s fds/relay, RSS while held %s KiB\n' "quenlar with $CONNS held relays" \
  "$(field rss_per_conn_b)" "$(field fds_per_conn)" "$(field rss_held_kb)"
printf '%-52s %s/%s finished, open errors %s, echo errors %s\n' "then 16 KiB echoed on each" \
  "$(field finished)" "$CONNS" "$(field open_errors)" "$(field errors)"
echo "raw: $h"
