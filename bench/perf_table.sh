#!/usr/bin/env bash
# Every figure of the lookup performance table in one run, each next to the
# reference it is read against, so that the table reads the same on any
# machine:
#   - wrk rates (one server thread pinned to CPU 0, one wrk thread on CPU 1,
#     keep-alive; 64 connections for GET, 4 for POST; medians of RUNS runs of
#     SECONDS s): the bare libmicrohttpd program (http_minimal), GET
#     /v1/lookup?value= (10 % hits), the same with a full key file (1,024
#     keys, swapped in by SIGHUP between runs so both share one daemon), and
#     POST /v1/lookup and /attributes/restSearch with 1000 values;
#   - user-space instructions per request or per value under callgrind, for
#     the bare program, GET /v1/lookup?value=, /v1/health, /v1/db and the
#     POST of 1000 values: instrumentation is switched on once the server
#     listens, so start-up is not counted;
#   - lookup_bench's per-value costs as multiples of L, the latency of one
#     dependent load from memory measured in the same process.
# The load average is printed at the start and the end: the machine may be
# shared, and the ratios are what to read.
#
# Usage: bench/perf_table.sh BUILD_DIR [RUNS] [SECONDS]
# BUILD_DIR is configured with -DZAVOZER_BENCH=ON; the large database is
# BUILD_DIR/benchdata, written by lookup_bench on its first run (about
# 2.5 GB, several minutes). Needs wrk, taskset, curl, valgrind and python3.
# PERF_SKIP may name parts to leave out: any of "wrk callgrind lookup".
set -eu
build=${1:?usage: perf_table.sh BUILD_DIR [RUNS] [SECONDS]}
runs=${2:-3}
seconds=${3:-5}
skip=${PERF_SKIP:-}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
data=$build/benchdata
zavozer=${ZAVOZER_BIN:-$build/zavozer}
minimal=$build/bench/http_minimal
lookup_bench=$build/bench/lookup_bench
port_z=18590
port_m=18591
port_c=18592

. "$here/wrk_common.sh"

skipped() { case " $skip " in *" $1 "*) return 0 ;; esac; return 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "load average at start: $(load)"

# The database, written on lookup_bench's first run (bounded: 30 minutes).
if [ ! -s "$data/bench.prev" ]; then
  echo "writing the benchmark database into $data"
  timeout 1800 "$lookup_bench" --benchmark_filter='^BM_latency' >/dev/null
fi

# One bench key (grants tlp:red,restricted,context) in $work/keys, and a
# full file of 1,024 keys, the bench key among them, in $work/keys.full.
make_key tlp:red,restricted,context
cp "$work/keys" "$work/keys.one"
{
  for i in $(seq 1 1023); do
    printf 'other%04d %s tlp:red\n' "$i" \
      "$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' | "$zavozer" -k)"
  done
  cat "$work/keys.one"
} >"$work/keys.full"
chmod 600 "$work/keys.one" "$work/keys.full"

python3 "$here/lookup_values.py" 10000 >"$work/values"
python3 "$here/lookup_values.py" --post 1000 >"$work/post.json"
python3 "$here/lookup_values.py" --search 1000 >"$work/search.json"

# Configuration of a daemon on port $1 with map_files $2.
write_config() {
  cat <<JSON
{"listen": "127.0.0.1", "port": $1, "threads": 1,
 "thrt": "$data/bench.thrt", "overlay": "$data/bench.ovl",
 "prev": "$data/bench.prev", "keys": "$work/keys", "per_ip_connections": 0,
 "reload_seconds": 0, "max_batch": 1000, "max_body": 4194304,
 "map_files": $2}
JSON
}

# Swaps the key file named $1 in and waits (up to 10 s) for the daemon
# ($2, logging to $3) to report the reload.
swap_keys() {
  local before
  before=$(grep -c "keys: .* loaded" "$3" || true)
  cp "$1" "$work/keys"
  kill -HUP "$2"
  for _ in $(seq 1 100); do
    [ "$(grep -c "keys: .* loaded" "$3" || true)" -gt "$before" ] && return 0
    sleep 0.1
  done
  echo "the daemon did not reload its keys" >&2
  return 1
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

if ! skipped wrk; then
  write_config $port_z false >"$work/zavozer.json"
  taskset -c 0 "$zavozer" -c "$work/zavozer.json" 2>"$work/zavozer.err" &
  zpid=$!
  pids+=($zpid)
  taskset -c 0 "$minimal" "$port_m" 1 2>"$work/minimal.err" &
  pids+=($!)
  wait_listening "$work/zavozer.err" "$work/minimal.err"
  curl -s -m 30 -H "Authorization: Bearer $key" -d @"$work/post.json" \
    "http://127.0.0.1:$port_z/v1/lookup" >/dev/null

  # wrk runs for $seconds each (wrk_common's run() is fixed at 5 s).
  run_for() {
    local conns=$1
    shift
    taskset -c 1 timeout $((seconds + 30)) wrk -t1 -c"$conns" \
      -d"${seconds}s" --latency "$@" | awk '
      function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                       if (v ~ /s$/) return v * 1000; return v }
      $1 == "50%" { p50 = ms($2) }
      $1 == "99%" { p99 = ms($2) }
      $1 == "Requests/sec:" { rate = $2 }
      END { printf "%.0f %.3f %.3f\n", rate, p50, p99 }'
  }
  : >"$work/m"
  : >"$work/g"
  : >"$work/k"
  : >"$work/p"
  : >"$work/s"
  for _ in $(seq 1 "$runs"); do
    run_for 64 "http://127.0.0.1:$port_m/v1/lookup?value=x" >>"$work/m"
    run_for 64 -s "$here/lookup_get.lua" "http://127.0.0.1:$port_z" \
      -- "$key" "$work/values" >>"$work/g"
    swap_keys "$work/keys.full" "$zpid" "$work/zavozer.err"
    run_for 64 -s "$here/lookup_get.lua" "http://127.0.0.1:$port_z" \
      -- "$key" "$work/values" >>"$work/k"
    swap_keys "$work/keys.one" "$zpid" "$work/zavozer.err"
    run_for 4 -s "$here/lookup_post.lua" "http://127.0.0.1:$port_z" \
      -- "$key" /v1/lookup "$work/post.json" >>"$work/p"
    run_for 4 -s "$here/lookup_post.lua" "http://127.0.0.1:$port_z" \
      -- "$key" /attributes/restSearch "$work/search.json" >>"$work/s"
  done
  rate_m=$(cut -d' ' -f1 "$work/m" | median)
  rate_g=$(cut -d' ' -f1 "$work/g" | median)
  rate_k=$(cut -d' ' -f1 "$work/k" | median)
  rate_p=$(cut -d' ' -f1 "$work/p" | median)
  rate_s=$(cut -d' ' -f1 "$work/s" | median)
  echo
  echo "== wrk (medians of $runs runs of ${seconds} s)"
  printf '%-44s %9s req/s\n' "bare program GET" "$rate_m"
  printf '%-44s %9s req/s  %s x the bare program\n' \
    "GET /v1/lookup?value= (10 % hits)" "$rate_g" "$(ratio "$rate_g" "$rate_m")"
  printf '%-44s %9s req/s  %s x one key\n' \
    "the same, 1,024 keys" "$rate_k" "$(ratio "$rate_k" "$rate_g")"
  printf '%-44s %9s values/s\n' "POST /v1/lookup x1000" "$((rate_p * 1000))"
  printf '%-44s %9s values/s\n' "POST /attributes/restSearch x1000" \
    "$((rate_s * 1000))"
  kill "$zpid" "${pids[1]}" 2>/dev/null || true
  wait "$zpid" "${pids[1]}" 2>/dev/null || true
  pids=()
fi

# Instructions of a server under callgrind for what the function $1 sends:
# instrumentation goes on once the server listens, a few requests of the
# same kind warm the server up (the first digest, for one, initialises the
# crypto library), counters are zeroed, the requests go out over one
# keep-alive connection, and the dump's total is printed. $2 is the port, the rest the server's command line. glibc is
# told to clear and copy memory with vector loops rather than "rep stosb"
# and "rep movsb", whose every byte callgrind would count as an instruction
# (the library clears its connection memory for every request).
count_instructions() {
  local send=$1 port=$2 log=$work/callgrind.err out=$work/callgrind.out
  shift 2
  rm -f "$out".* "$log"
  GLIBC_TUNABLES=glibc.cpu.x86_rep_stosb_threshold=0x7fffffffffffffff:glibc.cpu.x86_rep_movsb_threshold=0x7fffffffffffffff \
    timeout 900 valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$out.%p" "$@" 2>"$log" &
  local pid=$! vpid=
  for _ in $(seq 1 3000); do
    grep -q "listening on" "$log" 2>/dev/null && break
    sleep 0.2
  done
  vpid=$(pgrep -P "$pid")
  callgrind_control -i on "$vpid" >/dev/null 2>&1
  "$send" "$port" 3
  callgrind_control -z "$vpid" >/dev/null 2>&1
  "$send" "$port"
  callgrind_control -d "$vpid" >/dev/null 2>&1
  # The dump is what counts: a server slow to stop under valgrind is
  # killed after 10 s.
  kill "$vpid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$vpid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$vpid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk '/^summary:/ { print $2; exit }' "$out.$vpid.1"
}

# Request senders: curl over one connection, bounded in count and time.
# $1 is the port, $2 a count other than the usual one.
count_get=1000
count_post=20
send_lookup() {
  head -n "${2:-$count_get}" "$work/values" |
    sed "s|^|url = \"http://127.0.0.1:$1/v1/lookup?value=|; s|\$|\"|" \
      >"$work/curl.get"
  timeout 600 curl -s -H "Authorization: Bearer $key" -K "$work/curl.get" \
    >/dev/null
}
send_fixed() {  # $path set by the caller
  yes "url = \"http://127.0.0.1:$1$path\"" | head -n "${2:-$count_get}" \
    >"$work/curl.fixed"
  timeout 600 curl -s -H "Authorization: Bearer $key" -K "$work/curl.fixed" \
    >/dev/null
}
send_post() {
  yes "url = \"http://127.0.0.1:$1/v1/lookup\"" | head -n "${2:-$count_post}" \
    >"$work/curl.post"
  timeout 600 curl -s -H "Authorization: Bearer $key" \
    -H "Content-Type: application/json" --data-binary @"$work/post.json" \
    -K "$work/curl.post" >/dev/null
}

if ! skipped callgrind; then
  # The files stay mapped under callgrind: reading 2.5 GB into memory
  # through the instrumented loader only lengthens the start-up.
  write_config $port_c true >"$work/callgrind.json"
  cp "$work/keys.one" "$work/keys"
  path=/v1/lookup
  ir_m=$(count_instructions send_fixed $port_m "$minimal" $port_m 1)
  ir_g=$(count_instructions send_lookup $port_c "$zavozer" -c "$work/callgrind.json")
  path=/v1/health
  ir_h=$(count_instructions send_fixed $port_c "$zavozer" -c "$work/callgrind.json")
  path=/v1/db
  ir_d=$(count_instructions send_fixed $port_c "$zavozer" -c "$work/callgrind.json")
  ir_p=$(count_instructions send_post $port_c "$zavozer" -c "$work/callgrind.json")
  echo
  echo "== callgrind, user-space instructions"
  per() { awk -v a="$1" -v n="$2" 'BEGIN { printf "%.0f", a / n }'; }
  m=$(per "$ir_m" $count_get)
  printf '%-44s %9s per request\n' "bare program GET" "$m"
  for row in "GET /v1/lookup?value=:$ir_g" "GET /v1/health:$ir_h" \
    "GET /v1/db:$ir_d"; do
    v=$(per "${row##*:}" $count_get)
    printf '%-44s %9s per request  %s x the bare program\n' "${row%:*}" "$v" \
      "$(ratio "$v" "$m")"
  done
  printf '%-44s %9s per value\n' "POST /v1/lookup x1000" \
    "$(per "$ir_p" $((count_post * 1000)))"
fi

if ! skipped lookup; then
  echo
  echo "== lookup_bench (files in memory, values from the whole query set)"
  timeout 1800 "$lookup_bench" --benchmark_min_time=0.5 \
    --benchmark_format=json \
    --benchmark_filter='^BM_(latency.*|single/0/0/0|single/1/0/0|batch/3/0/0|batch/4/0/0)$' \
    2>"$work/lookup.err" >"$work/lookup.json"
  grep '^L ' "$work/lookup.err" || true
  python3 - "$work/lookup.json" <<'PY'
import json, sys
labels = {
    "BM_single/0/0/0": "single IPv4 lookup, 1 M ranges (hit)",
    "BM_single/1/0/0": "single IPv4 lookup, 1 M ranges (miss)",
    "BM_batch/3/0/0": "batched text hit",
    "BM_batch/4/0/0": "batched bloom miss",
}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"] in labels:
        print("%-44s %7.1f ns  %5.2f L" % (labels[b["name"]], b["ns_per_value"],
                                          b["per_L"]))
PY
fi

echo
echo "load average at the end: $(load)"
