#!/usr/bin/env bash
# Soak: the daemon under steady load while its data and keys change.
#
# The daemon (4 pool threads) runs over a generated database (threat,
# overlay and prevalence files) pinned to CPU 0; wrk on CPU 1 keeps 64
# connections busy with GET lookups, 100-value POSTs and /v1/db. Meanwhile
# the threat file is replaced by a rename every 100 ms (two versions in
# turn, hard-linked, so each rename is a new file) with reload_seconds 1,
# and every 2 s the key file is replaced (the load's key kept, a second key
# new each time) and the daemon gets SIGHUP.
#
# When the load ends, the threat file is replaced once more and SIGHUP
# given, so that the snapshot an idle thread still pinned is freed at that
# publication; then the final figures are taken and the daemon is stopped
# with SIGTERM.
#
# usage: bench/soak.sh [BUILD]      (default build; needs zavozer, zavozer-db)
#   DURATION    seconds of load (default 600)
#   INDICATORS  threat feed size per version (default 200000)
# Every process it starts is stopped by its PID on every way out. Needs
# wrk, curl, taskset and python3; loopback only.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
zavozer=$build/zavozer
db_tool=$build/zavozer-db
duration=${DURATION:-600}
indicators=${INDICATORS:-200000}

work=$(mktemp -d "${TMPDIR:-/tmp}/zavozer-soak.XXXXXX")
pids=()
daemon_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$daemon_pid" ]; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the database -----------------------------------------------------------
python3 "$root/bench/feed_gen.py" "$indicators" "$work/feed-a.jsonl" --seed 1
python3 "$root/bench/feed_gen.py" "$indicators" "$work/feed-b.jsonl" --seed 2
"$db_tool" threat -o "$work/thrt-a" "$work/feed-a.jsonl" 2>"$work/build.err"
"$db_tool" threat -o "$work/thrt-b" "$work/feed-b.jsonl" 2>>"$work/build.err"
ln "$work/thrt-a" "$work/threat.thrt"
python3 - "$work" <<'PY'
import json, sys, urllib.parse
work = sys.argv[1]
values = []
with open(work + "/feed-a.jsonl") as f:
    for line in f:
        v = json.loads(line)["value"]
        if "/" in v and not v.startswith("http"):
            continue  # a CIDR block is not a value
        values.append(v)
        if len(values) == 20000:
            break
with open(work + "/values", "w") as f:
    for v in values:
        f.write(urllib.parse.quote(v, safe="") + "\n")
with open(work + "/body.json", "w") as f:
    json.dump({"values": values[:100]}, f)
with open(work + "/overlay.txt", "w") as f:
    for v in values[:50]:
        f.write("+ local-%s 60\n" % v.replace("/", "_").replace(" ", "_"))
    for v in values[50:100]:
        f.write("- %s\n" % v)
with open(work + "/prev.csv", "w") as f:
    for i, v in enumerate(values[:5000]):
        f.write("%s,%d,%d,%d\n" % (v, i + 1, i % 7, i % 3))
PY
"$db_tool" overlay -o "$work/local.ovl" "$work/overlay.txt" 2>>"$work/build.err"
"$db_tool" prev -o "$work/sightings.prev" --reporting-edges 7 \
  "$work/prev.csv" 2>>"$work/build.err"

# ---- keys and configuration ---------------------------------------------------
new_key() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
digest() { printf '%s\n' "$1" | "$zavozer" -k; }
load_key=$(new_key)
load_line="load $(digest "$load_key") tlp:amber,restricted"
write_keys() {
  printf '%s\nother %s\n' "$load_line" "$(digest "$(new_key)")" \
    >"$work/keys.new"
  chmod 600 "$work/keys.new"
  mv -f "$work/keys.new" "$work/keys"
}
write_keys
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/zavozer.json" <<JSON
{"listen": "127.0.0.1", "port": $port, "threads": 4,
 "thrt": "$work/threat.thrt", "overlay": "$work/local.ovl",
 "prev": "$work/sightings.prev", "keys": "$work/keys", "reload_seconds": 1,
 "per_ip_connections": 128}
JSON

# ---- figures ------------------------------------------------------------------
status_field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$daemon_pid/status"; }
fd_count() { ls "/proc/$daemon_pid/fd" | wc -l; }
generation() {
  curl -s -H "Authorization: Bearer $load_key" "http://127.0.0.1:$port/v1/db" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["generation"])'
}

# ---- the daemon ---------------------------------------------------------------
taskset -c 0 "$zavozer" -c "$work/zavozer.json" 2>"$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$work/daemon.err" 2>/dev/null && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.err" >&2; exit 1; }
  sleep 0.1
done
grep -q "listening on" "$work/daemon.err" || { cat "$work/daemon.err" >&2; exit 1; }

load() {
  taskset -c 1 wrk -t1 -c64 -d"$1" -s "$root/bench/soak.lua" \
    "http://127.0.0.1:$port" -- "$load_key" "$work/values" "$work/body.json"
}

# Steady state after start: the database loaded, and the same load for a
# few seconds with nothing changing (every pool thread has served, its
# reader and its allocator's arenas are in place).
load 5s >"$work/warm.out" 2>&1 || { cat "$work/warm.out" >&2; exit 1; }
sleep 1
rss_start=$(status_field RssAnon)
threads_start=$(status_field Threads)
fds_start=$(fd_count)
generation_start=$(generation)

# ---- load and changes -----------------------------------------------------------
stop=$work/stop
(
  version=b
  while [ ! -e "$stop" ]; do
    ln -f "$work/thrt-$version" "$work/threat.next"
    mv -f "$work/threat.next" "$work/threat.thrt"
    if [ "$version" = a ]; then version=b; else version=a; fi
    sleep 0.1
  done
) &
pids+=($!)
(
  while [ ! -e "$stop" ]; do
    sleep 2
    write_keys
    kill -HUP "$daemon_pid"
  done
) &
pids+=($!)
(
  max=0
  while [ ! -e "$stop" ]; do
    v=$(status_field RssAnon)
    [ "${v:-0}" -gt "$max" ] && max=$v
    echo "$max" >"$work/rss_max"
    sleep 0.2
  done
) &
pids+=($!)

load "${duration}s" >"$work/wrk.out" 2>&1 || { cat "$work/wrk.out" >&2; exit 1; }
touch "$stop"
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()

# One last publication: the retired snapshots are freed.
generation_load=$(generation)
# A copy: a new file whichever version is in place now.
cp "$work/thrt-a" "$work/threat.next"
mv -f "$work/threat.next" "$work/threat.thrt"
kill -HUP "$daemon_pid"
for _ in $(seq 1 100); do
  [ "$(generation)" -gt "$generation_load" ] && break
  sleep 0.1
done
sleep 1
rss_end=$(status_field RssAnon)
threads_end=$(status_field Threads)
fds_end=$(fd_count)
generation_end=$(generation)
rss_max=$(cat "$work/rss_max")

start_ns=$(date +%s%N)
kill -TERM "$daemon_pid"
set +e
wait "$daemon_pid"
exit_status=$?
set -e
stop_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
daemon_pid=

# ---- report ---------------------------------------------------------------------
requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
non_2xx=$(awk '/Non-2xx or 3xx responses:/ { print $5 }' "$work/wrk.out")
socket_errors=$(awk -F'Socket errors: ' 'NF > 1 { print $2 }' "$work/wrk.out")
rate=$(awk '/Requests\/sec:/ { print $2 }' "$work/wrk.out")
echo "duration:        ${duration} s, ${indicators} indicators per threat version"
echo "requests:        ${requests} (${rate}/s)"
echo "non-2xx:         ${non_2xx:-0}"
echo "socket errors:   ${socket_errors:-none}"
echo "generations:     ${generation_start} at start, ${generation_load} at the end of the load, ${generation_end} after the last reload"
echo "RssAnon (kB):    start ${rss_start}, max ${rss_max}, end ${rss_end} ($(awk -v s="$rss_start" -v e="$rss_end" 'BEGIN { printf "%+.1f%%", (e - s) * 100 / s }') against the start)"
echo "threads:         start ${threads_start}, end ${threads_end}"
echo "descriptors:     start ${fds_start}, end ${fds_end}"
echo "SIGTERM:         exit status ${exit_status} after ${stop_ms} ms"
echo "log lines:       $(wc -l <"$work/daemon.err") ($(grep -c 'reload: replaced' "$work/daemon.err" || true) reloads replacing a file, $(grep -vc -e 'reload: replaced' -e 'listening on' -e stopping "$work/daemon.err" || true) other)"
grep -v -e 'reload: replaced' -e 'listening on' -e stopping "$work/daemon.err" |
  sort | uniq -c | sort -rn | head -5
