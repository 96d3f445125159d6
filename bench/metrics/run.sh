#!/usr/bin/env bash
# Metrics benchmark of the whole service: 1,000 open ports with traffic on
# each, then (1) the service's CPU and the answer time per scrape of
# /metrics, against the same wall time with no scrape, and (2) the edge's
# connection rate with one scrape a second against none, the two taking
# turns in the same run. Every load is bounded. Usage: bench/metrics/run.sh
#   SCRAPES=N scrapes for (1) (default 50); REPS=N turns for (2) (default 3);
#   SECS=N seconds of each rate run (default 5); PERF=1 also profiles the
#   service during the scrapes (perf) and prints its busiest symbols.
set -euo pipefail
cd "$(dirname "$0")/../.."
SCRAPES=${SCRAPES:-50}; REPS=${REPS:-3}; SECS=${SECS:-5}
bash scripts/build quenlar minicore edge_load metrics_bench >/dev/null
B=$PWD/build/bin
dir=$(mktemp -d /tmp/quenlar-metrics-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
panel=$(freeport); mport=$(freeport)
api() {
  curl -sk --max-time 60 -b "$dir/jar" -c "$dir/jar" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "https://127.0.0.1:$panel$2"
}

python3 - "$dir/echo.port" <<'PY' &
import asyncio, sys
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
for _ in $(seq 1 300); do [ -s "$dir/echo.port" ] && break; sleep 0.1; done
echo_port=$(cat "$dir/echo.port")
http=$(freeport)
python3 -m http.server "$http" --bind 127.0.0.1 --directory "$dir" >/dev/null 2>&1 &
pids+=($!)

mkdir -p "$dir/data"
token=$("$B/quenlar" -data "$dir/data" -metrics-token-new 2>/dev/null | sed -n 's/^METRICS_TOKEN=//p')
# The core on free addresses: nothing else on the machine is disturbed.
QUENLAR_MIHOMO_CONTROLLER=127.0.0.1:$(freeport) QUENLAR_MIHOMO_INBOUND=127.0.0.1:$(freeport) \
"$B/quenlar" -data "$dir/data" -panel "127.0.0.1:$panel" -proxy-host 127.0.0.1 -edge-loopback-exempt \
  -metrics "127.0.0.1:$mport" -mihomo "$B/minicore" >>"$dir/quenlar.log" 2>&1 &
QPID=$!; pids+=("$QPID")
until curl -sk --max-time 1 "https://127.0.0.1:$panel/api/health" >/dev/null 2>&1; do sleep 0.05; done
api POST /api/login "{\"username\":\"admin\",\"password\":\"$(cat "$dir/data/initial-admin-password.txt")\"}" >/dev/null
sqlite3 -cmd ".timeout 5000" "$dir/data/quenlar.db" "INSERT OR REPLACE INTO settings(key, value) VALUES ('local-access-config', '{\"enable\":true}')"
up=$(api POST /api/upstreams '{"name":"unused","type":"http","host":"127.0.0.1","port":9}' | sed 's/.*"id":"\([^"]*\)".*/\1/')
base=$(( (RANDOM % 20000) + 20000 ))
api POST /api/ports/bulk "{\"count\":1000,\"upstreamId\":\"$up\",\"profileId\":\"prof-2\",\"startPort\":$base,\"authMode\":\"open\"}" >/dev/null
# Every port opened or failed to (a port another program holds stays closed).
for _ in $(seq 1 600); do
  n=$(grep -cE 'listener opened on|: listen tcp ' "$dir/quenlar.log" || true)
  [ "$n" -ge 1000 ] && break; sleep 0.2
done
open_ports=($(sed -n 's/.*listener opened on 127.0.0.1:\([0-9]*\) .*/\1/p' "$dir/quenlar.log"))
first=${open_ports[0]}
for _ in $(seq 1 60); do
  curl -s --max-time 2 -o /dev/null -x "socks5h://127.0.0.1:$first" "http://127.0.0.1:$http/" 2>/dev/null && break
  sleep 0.2
done

# A connection through every port, held for a second or more so that the
# core's once-a-second report lists it: each port then has byte counters.
all=$(for p in "${open_ports[@]}"; do printf '127.0.0.1:%s,' "$p"; done); all=${all%,}
"$B/edge_load" hold "$all" "127.0.0.1:$echo_port" "${#open_ports[@]}" 16384 nosignal >/dev/null || true
sleep 2  # the last telemetry frames

scrape() { curl -s --max-time 10 -o "$dir/page.txt" -w '%{time_total}' -H "Authorization: Bearer $token" "http://127.0.0.1:$mport/metrics"; }
scrape >/dev/null
series=$(grep -vc '^#' "$dir/page.txt"); page_kb=$(( $(wc -c <"$dir/page.txt") / 1024 ))
ports_with_bytes=$(grep -c '^quenlar_port_bytes_total{.*direction="down",route="direct"}' "$dir/page.txt" || true)
lint=$(promtool check metrics <"$dir/page.txt" 2>&1 | head -3); lint=${lint:-clean}

# (1) CPU per scrape: N scrapes back to back, then the same wall time idle.
if [ "${PERF:-0}" = 1 ]; then
  perf record -q -F 2000 -p "$QPID" -o "$dir/perf.data" >/dev/null 2>&1 & perf_pid=$!
  sleep 0.5
fi
c0=$(cpu_ticks "$QPID"); t0=$(date +%s.%N); total=0
for _ in $(seq 1 "$SCRAPES"); do t=$(scrape); total=$(echo "$total + $t" | bc -l); done
c1=$(cpu_ticks "$QPID"); t1=$(date +%s.%N)
if [ -n "${perf_pid:-}" ]; then
  kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
  perf report -i "$dir/perf.data" --stdio --no-children --sort dso,symbol 2>/dev/null | grep -v "^#" | grep . | head -25 >"$dir/perf.txt" || true
fi
wall=$(echo "$t1 - $t0" | bc -l)
sleep "$wall"
c2=$(cpu_ticks "$QPID")
busy_ms=$(echo "($c1 - $c0) * 1000 / $hz" | bc -l); idle_ms=$(echo "($c2 - $c1) * 1000 / $hz" | bc -l)
per_scrape=$(echo "($busy_ms - $idle_ms) / $SCRAPES" | bc -l)
avg_ms=$(echo "$total * 1000 / $SCRAPES" | bc -l)

# (2) Connection rate through five ports, no scrape vs a scrape a second.
five=$(for p in "${open_ports[@]:0:5}"; do printf '127.0.0.1:%s,' "$p"; done); five=${five%,}
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
rate_run() { "$B/edge_load" rate "$five" "127.0.0.1:$echo_port" 8 "$SECS" "pid=$QPID" || true; }
declare -a none_cps scr_cps none_cpu scr_cpu
for r in $(seq 1 "$REPS"); do
  o=$(rate_run); none_cps+=("$(echo "$o" | field cps)"); none_cpu+=("$(echo "$o" | field cpu_us_per_conn)")
  ( for _ in $(seq 1 $((SECS + 1))); do scrape >/dev/null || true; sleep 1; done ) & sp=$!
  o=$(rate_run); scr_cps+=("$(echo "$o" | field cps)"); scr_cpu+=("$(echo "$o" | field cpu_us_per_conn)")
  wait "$sp" || true
done
mean() { printf '%s\n' "$@" | awk '{s+=$1} END {printf "%.0f", s/NR}'; }
meanf() { printf '%s\n' "$@" | awk '{s+=$1} END {printf "%.1f", s/NR}'; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf '%-58s %s\n' "measure" "figure"
printf '%-58s %s series, %s KiB, %s ports open, %s with bytes; promtool: %s\n' "page with 1,000 ports" "$series" "$page_kb" "${#open_ports[@]}" "$ports_with_bytes" "$lint"
printf '%-58s %.1f ms (idle baseline removed; %.0f ms busy vs %.0f ms idle over %.1f s)\n' \
  "service CPU per scrape ($SCRAPES scrapes)" "$per_scrape" "$busy_ms" "$idle_ms" "$wall"
printf '%-58s %.1f ms\n' "scrape answer time (curl time_total, mean)" "$avg_ms"
printf '%-58s %s conn/s (runs: %s), %s us CPU/conn\n' "edge connection rate, no scrape" "$(mean "${none_cps[@]}")" "${none_cps[*]}" "$(meanf "${none_cpu[@]}")"
printf '%-58s %s conn/s (runs: %s), %s us CPU/conn\n' "edge connection rate, a scrape every second" "$(mean "${scr_cps[@]}")" "${scr_cps[*]}" "$(meanf "${scr_cpu[@]}")"
[ -s "$dir/perf.txt" ] && { echo "service profile during the scrapes:"; cat "$dir/perf.txt"; }
echo "render alone (Google Benchmark):"
"$B/metrics_bench" --benchmark_min_time=0.5 2>/dev/null | grep -E '^BM_'
