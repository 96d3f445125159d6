#!/usr/bin/env bash
# Edge benchmark: builds the tools, starts a fast SOCKS5 sink/echo core, the
# edge alone in a process (splice and copy relays) and microsocks as a
# reference, then prints one table. Every load is bounded (bytes, seconds or
# connections). The current build runs twice, side by side: its relays on
# epoll [epoll] and on io_uring [uring] (QUENLAR_EDGE_IO); the first lines
# say which backend each edge runs on (a kernel that refuses io_uring shows
# there, and the [uring] rows are then epoll too).
#
# Usage: bench/edge/run.sh [CONNS_FOR_HOLD]
#   BASE=/path/to/older/edge_bench_server  also runs every case against that
#     build [base], right before the current one, so all rows share the
#     machine's conditions (the load average is printed with the table).
#   HOLD=0 skips the hold case.
#   REPS=N (default 3) runs the connection-rate cases N times, builds taking
#     turns, and prints the medians, so that a busy machine shows as spread
#     (min-max of the edge's rate is printed too), not as a verdict.
#   VERIFY=1 also sends parallel streams of pseudo-random data (VERIFY_STREAMS,
#     default 4, of VERIFY_BYTES, default 100 MB, each) through the splice and
#     copy relays to an echo and compares every byte that comes back; the run
#     fails when any stream came back different.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build edge_bench_core edge_bench_server edge_load >/dev/null
B=build/bin
HOLD=${1:-${HOLD:-9980}}  # 10,000 relays need 20,000+ descriptors in one process
SECRET=bench-secret
fp() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
pids=()
LOGS=/tmp/edge-bench.$$
mkdir -p "$LOGS"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$LOGS"
}
trap cleanup EXIT
start() { "$@" >"$LOGS/$RANDOM.log" 2>&1 & pids+=($!); }
startlog() { local log=$1; shift; "$@" >"$LOGS/$log.log" 2>&1 & pids+=($!); }

CORE=$(fp); SINK=$(fp); ECHO=$(fp)
start $B/edge_bench_core "$CORE" "$SINK" "$ECHO"
sleep 0.3

# One set of edges per build: splice, copy, hold ports, and one in front of
# its own microsocks (whose single user is the edge's port identity).
declare -A SPL CPY MS MSE PORTS PID_SPL PID_CPY PID_MSE
builds=(epoll uring)
declare -A BIN=([epoll]=$B/edge_bench_server [uring]=$B/edge_bench_server)
declare -A IO=([epoll]=epoll [uring]=uring [base]=)
if [[ -n "${BASE:-}" ]]; then builds=(base epoll uring); BIN[base]=$BASE; fi
for b in "${builds[@]}"; do
  SPL[$b]=$(fp); CPY[$b]=$(fp); MS[$b]=$(fp); MSE[$b]=$(fp)
  p=(); for i in 1 2 3 4 5; do p+=("$(fp)"); done; PORTS[$b]="${p[*]}"
  e=(env QUENLAR_EDGE_IO="${IO[$b]}")
  startlog "spl-$b" "${e[@]}" "${BIN[$b]}" "127.0.0.1:$CORE" "$SECRET" splice 1 1 "${SPL[$b]}" ${PORTS[$b]}
  PID_SPL[$b]=${pids[-1]}
  start "${e[@]}" "${BIN[$b]}" "127.0.0.1:$CORE" "$SECRET" copy 1 1 "${CPY[$b]}"; PID_CPY[$b]=${pids[-1]}
  start microsocks -i 127.0.0.1 -p "${MS[$b]}" -u "port-${MSE[$b]}" -P "$SECRET"
  start "${e[@]}" "${BIN[$b]}" "127.0.0.1:${MS[$b]}" "$SECRET" splice 1 0 "${MSE[$b]}"; PID_MSE[$b]=${pids[-1]}
done
# The current build once more with every connection accounted (as the
# service does in edge mode), next to the plain splice edge above, both on
# the backend the service picks by default (auto).
DEF=uring
ACC=$(fp)
start env EDGE_BENCH_ACCOUNTING=1 $B/edge_bench_server "127.0.0.1:$CORE" "$SECRET" splice 1 1 "$ACC"
PID_ACC=${pids[-1]}
# And with a port plan that admits everyone, next to the plain splice edge.
PLN=$(fp)
start env EDGE_BENCH_PLAN=1 $B/edge_bench_server "127.0.0.1:$CORE" "$SECRET" splice 1 1 "$PLN"
PID_PLN=${pids[-1]}
sleep 0.5
for b in "${builds[@]}"; do
  echo "[$b] $(grep -ho 'edge: io backend.*' "$LOGS/spl-$b.log" || echo 'edge: io backend epoll (a build that does not say)')"
done

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }
load() { $B/edge_load "$@" || true; }  # failures show in the errors columns
ratio() { echo "$1 / $2" | bc -l; }
label() { [[ ${#builds[@]} -gt 1 ]] && echo "$1 [$2]" || echo "$1"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf '%-48s %12s %12s %8s %s\n' "case" "direct" "via edge" "ratio" "notes"
tp() {  # streams bytes
  local d e c b
  d=$(load throughput "127.0.0.1:$CORE" sink:1 "$1" "$2" "auth=port-${SPL[$DEF]}:$SECRET")
  local dg; dg=$(echo "$d" | field gbps)
  for b in "${builds[@]}"; do
    e=$(load throughput "127.0.0.1:${SPL[$b]}" sink:1 "$1" "$2" "pid=${PID_SPL[$b]}")
    c=$(load throughput "127.0.0.1:${CPY[$b]}" sink:1 "$1" "$2" "pid=${PID_CPY[$b]}")
    local eg cg; eg=$(echo "$e" | field gbps); cg=$(echo "$c" | field gbps)
    printf '%-48s %9s GB/s %9s GB/s %8.2f splice cpu %s ms/MB, errors %s\n' \
      "$(label "throughput, $1 stream(s), splice relay" "$b")" \
      "$dg" "$eg" "$(ratio "$eg" "$dg")" "$(echo "$e" | field cpu_ms_per_mb)" "$(echo "$e" | field errors)"
    printf '%-48s %9s GB/s %9s GB/s %8.2f copy cpu %s ms/MB, errors %s\n' \
      "$(label "throughput, $1 stream(s), copying relay" "$b")" \
      "$dg" "$cg" "$(ratio "$cg" "$dg")" "$(echo "$c" | field cpu_ms_per_mb)" "$(echo "$c" | field errors)"
  done
}
tp 1 3000000000
tp 8 400000000

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END{if(NR==0){print "-"}else if(NR%2){print v[(NR+1)/2]}else{print (v[NR/2]+v[NR/2+1])/2}}'; }
minmax() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR==1{lo=$1} {hi=$1} END{printf "%s-%s", lo, hi}'; }
rate() {  # concurrency; REPS runs, builds taking turns, medians
  local d e b rep
  local dc="" dp="" de=0
  declare -A ec ecpu ep eerr
  for ((rep = 0; rep < ${REPS:-3}; rep++)); do
    d=$(load rate "127.0.0.1:$CORE" echo:2 "$1" 3 "auth=port-${SPL[$DEF]}:$SECRET")
    dc+=" $(echo "$d" | field cps)"; dp+=" $(echo "$d" | field p99_us)"; de=$((de + $(echo "$d" | field errors)))
    for b in "${builds[@]}"; do
      e=$(load rate "127.0.0.1:${SPL[$b]}" echo:2 "$1" 3 "pid=${PID_SPL[$b]}")
      ec[$b]+=" $(echo "$e" | field cps)"; ecpu[$b]+=" $(echo "$e" | field cpu_us_per_conn)"
      ep[$b]+=" $(echo "$e" | field p99_us)"; eerr[$b]=$(( ${eerr[$b]:-0} + $(echo "$e" | field errors) ))
    done
  done
  local dm; dm=$(echo "$dc" | median)
  for b in "${builds[@]}"; do
    local em; em=$(echo "${ec[$b]}" | median)
    printf '%-48s %7s c/s %9s c/s %8.2f edge cpu %s us/conn, p99 direct %s us, via edge %s us, errors %s/%s (median of %s, via edge %s c/s)\n' \
      "$(label "connection rate, $1 concurrent" "$b")" "$dm" "$em" "$(ratio "$em" "$dm")" \
      "$(echo "${ecpu[$b]}" | median)" "$(echo "$dp" | median)" "$(echo "${ep[$b]}" | median)" \
      "$de" "${eerr[$b]}" "${REPS:-3}" "$(echo "${ec[$b]}" | minmax)"
  done
}
# microsocks as a reference core: it wants the credentials after the method
# reply and does not relay half-close, so only the connection rate is compared.
# One direct figure for all builds (their microsocks are alike).
msocks() {
  local d e b
  d=$(load rate "127.0.0.1:${MS[$DEF]}" "127.0.0.1:$ECHO" 32 3 "auth=port-${MSE[$DEF]}:$SECRET" nopipe)
  for b in "${builds[@]}"; do
    e=$(load rate "127.0.0.1:${MSE[$b]}" "127.0.0.1:$ECHO" 32 3 "pid=${PID_MSE[$b]}")
    printf '%-48s %7s c/s %9s c/s %8.2f edge cpu %s us/conn, p99 direct %s us, via edge %s us\n' \
      "$(label "microsocks core: connection rate, 32 conc." "$b")" \
      "$(echo "$d" | field cps)" "$(echo "$e" | field cps)" \
      "$(ratio "$(echo "$e" | field cps)" "$(echo "$d" | field cps)")" "$(echo "$e" | field cpu_us_per_conn)" \
      "$(echo "$d" | field p99_us)" "$(echo "$e" | field p99_us)"
  done
}
# Accounting off and on, taking turns, so both see the same machine.
accounting() {
  local off on
  off=$(load rate "127.0.0.1:${SPL[$DEF]}" echo:2 "$1" 3 "pid=${PID_SPL[$DEF]}")
  on=$(load rate "127.0.0.1:$ACC" echo:2 "$1" 3 "pid=$PID_ACC")
  printf '%-48s %7s c/s %9s c/s %8.2f cpu off %s on %s us/conn, errors %s/%s\n' \
    "connection rate, $1 conc., accounting off / on" "$(echo "$off" | field cps)" \
    "$(echo "$on" | field cps)" "$(ratio "$(echo "$on" | field cps)" "$(echo "$off" | field cps)")" \
    "$(echo "$off" | field cpu_us_per_conn)" "$(echo "$on" | field cpu_us_per_conn)" \
    "$(echo "$off" | field errors)" "$(echo "$on" | field errors)"
}
# No plan and a plan that admits everyone, taking turns.
planned() {
  local off on
  off=$(load rate "127.0.0.1:${SPL[$DEF]}" echo:2 "$1" 3 "pid=${PID_SPL[$DEF]}")
  on=$(load rate "127.0.0.1:$PLN" echo:2 "$1" 3 "pid=$PID_PLN")
  printf '%-48s %7s c/s %9s c/s %8.2f cpu off %s on %s us/conn, errors %s/%s\n' \
    "connection rate, $1 conc., no plan / plan" "$(echo "$off" | field cps)" \
    "$(echo "$on" | field cps)" "$(ratio "$(echo "$on" | field cps)" "$(echo "$off" | field cps)")" \
    "$(echo "$off" | field cpu_us_per_conn)" "$(echo "$on" | field cpu_us_per_conn)" \
    "$(echo "$off" | field errors)" "$(echo "$on" | field errors)"
}
rate 32
rate 128
accounting 32
accounting 128
planned 32
planned 128
msocks

if [[ "$HOLD" -gt 0 ]]; then
  for b in "${builds[@]}"; do
    addrs=""; for p in ${PORTS[$b]}; do addrs+="127.0.0.1:$p,"; done; addrs=${addrs%,}
    h=$(load hold "$addrs" echo:2 "$HOLD" 16384 "pid=${PID_SPL[$b]}")
    printf '%-48s %s B RSS/idle relay, %s fds/relay; echo %s MB: %s/%s conns done, errors open %s echo %s\n' \
      "$(label "hold $HOLD relays over 5 ports, then echo" "$b")" "$(echo "$h" | field rss_per_conn_b)" \
      "$(echo "$h" | field fds_per_conn)" "$(echo "$h" | field echo_mb)" "$(echo "$h" | field finished)" "$HOLD" \
      "$(echo "$h" | field open_errors)" "$(echo "$h" | field errors)"
  done
fi
# System calls per relayed connection (short connections as in the rate
# case): unlike CPU time, the count does not move with other load.
if command -v strace >/dev/null; then
  for b in "${builds[@]}"; do
    out=$LOGS/strace
    strace -c -f -p "${PID_SPL[$b]}" -o "$out" 2>/dev/null & st=$!
    sleep 0.5
    e=$(load rate "127.0.0.1:${SPL[$b]}" echo:2 32 2)
    kill -INT "$st"; wait "$st" 2>/dev/null || true
    n=$(echo "$e" | field conns)
    printf '%-48s %s per conn (%s conns): %s\n' "$(label "system calls, rate 32 concurrent" "$b")" \
      "$(awk -v n="$n" '$NF=="total"{printf "%.1f", $4/n}' "$out")" "$n" \
      "$(awk -v n="$n" '$1 ~ /^[0-9.]+$/ && NF>=5 && $4 >= n/10 && $NF!="total"{printf "%s %.1f, ", $NF, $4/n}' "$out")"
    rm -f "$out"
  done
fi
verify_failed=0
if [[ "${VERIFY:-0}" == 1 ]]; then
  for b in "${builds[@]}"; do
    for relay in splice copy; do
      port=${SPL[$b]}; [[ $relay == copy ]] && port=${CPY[$b]}
      v=$($B/edge_load verify "127.0.0.1:$port" echo:2 "${VERIFY_STREAMS:-4}" "${VERIFY_BYTES:-100000000}") ||
        verify_failed=1
      printf '%-48s %s streams of %s MB: mismatched %s, errors %s%s\n' \
        "$(label "verify, $relay relay" "$b")" "$(echo "$v" | field streams)" \
        "$(( ${VERIFY_BYTES:-100000000} / 1000000 ))" "$(echo "$v" | field mismatched)" \
        "$(echo "$v" | field errors)" "$(echo "$v" | grep -o ' stream[0-9]*@.*' || true)"
    done
  done
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$verify_failed"
