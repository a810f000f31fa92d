#!/usr/bin/env bash
# zavozer against the bare libmicrohttpd baseline (http_minimal) under wrk:
# keep-alive, 64 connections, one server thread pinned to CPU 0, one wrk
# thread pinned to CPU 1, each run 5 s; prints the median requests/s, p50
# and p99 of RUNS runs per server and path, and the server's CPU time per
# request.
#
# Usage: bench/http_compare.sh BUILD_DIR [RUNS]
# (BUILD_DIR configured with -DZAVOZER_BENCH=ON; needs wrk and taskset.)
set -eu
build=${1:?usage: http_compare.sh BUILD_DIR [RUNS]}
runs=${2:-5}
zavozer=${ZAVOZER_BIN:-$build/zavozer}
minimal=$build/bench/http_minimal
port_z=18480
port_m=18481

here=$(cd "$(dirname "$0")" && pwd)
. "$here/wrk_common.sh"
make_key
make_small_prev
cat >"$work/zavozer.json" <<JSON
{"listen": "127.0.0.1", "port": $port_z, "threads": 1, "prev": "$work/db.prev",
 "keys": "$work/keys", "per_ip_connections": 0, "reload_seconds": 0}
JSON

taskset -c 0 "$zavozer" -c "$work/zavozer.json" 2>"$work/zavozer.err" &
pid_z=$!
pids+=("$pid_z")
taskset -c 0 "$minimal" "$port_m" 1 2>"$work/minimal.err" &
pid_m=$!
pids+=("$pid_m")
wait_listening "$work/zavozer.err" "$work/minimal.err"

# CPU time (user + system, clock ticks) the process has used so far.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One wrk run against the server with PID $1; prints "rate p50_ms p99_ms
# cpu_us_per_request". The server's CPU time per request is the steadier
# figure when other work shares the machine: a server that is descheduled
# loses rate but not CPU per request.
run() {
  local pid=$1 url=$2
  shift 2
  local t0 t1 out
  t0=$(ticks "$pid")
  out=$(taskset -c 1 wrk -t1 -c64 -d5s --latency "$@" "$url")
  t1=$(ticks "$pid")
  printf '%s\n' "$out" | awk -v ticks=$((t1 - t0)) -v hz="$hz" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                     if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rate = $2 }
    / requests in / { n = $1 }
    END { printf "%.0f %.3f %.3f %.2f\n", rate, p50, p99, ticks * 1e6 / hz / n }'
}


report() {
  local label=$1 out=$2
  printf '%-20s req/s %7s  p50 %6s ms  p99 %6s ms  cpu %5s us/req  (req/s: %s)\n' \
    "$label" "$(cut -d' ' -f1 "$out" | median)" \
    "$(cut -d' ' -f2 "$out" | median)" "$(cut -d' ' -f3 "$out" | median)" \
    "$(cut -d' ' -f4 "$out" | median)" "$(cut -d' ' -f1 "$out" | tr '\n' ' ')"
}

# The two servers take turns, run by run, so that a burst of other load on
# the machine hits both alike.
compare() {
  local path=$1
  shift
  : >"$work/m"
  : >"$work/z"
  for _ in $(seq 1 "$runs"); do
    run "$pid_m" "http://127.0.0.1:$port_m$path" "$@" >>"$work/m"
    run "$pid_z" "http://127.0.0.1:$port_z$path" "$@" >>"$work/z"
  done
  report "minimal $path" "$work/m"
  report "zavozer $path" "$work/z"
}

compare /v1/health
compare /v1/db -H "Authorization: Bearer $key"
