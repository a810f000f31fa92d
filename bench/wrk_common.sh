# Shared by the wrk comparison scripts: a work directory and the servers'
# PIDs cleaned up on exit, a key file, waiting for the listening lines, one
# wrk run, and medians. Source it after setting `zavozer`.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A random key; its digest with GRANTS goes to $work/keys.
make_key() {
  key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf 'bench %s %s\n' "$(printf '%s' "$key" | "$zavozer" -k)" "${1:-}" \
    >"$work/keys"
  chmod 600 "$work/keys"
}

# Writes $work/db.prev, the smallest valid prevalence file: magic, version
# 3, one slot, table at 80. A daemon serving it answers every route.
make_small_prev() {
  printf 'VERP\003\000\000\000\000\000\000\000\000\000\000\000\001\000\000\000' >"$work/db.prev"
  printf '\000%.0s' $(seq 1 12) >>"$work/db.prev"
  printf 'P\000\000\000\000\000\000\000' >>"$work/db.prev"
  printf '\000%.0s' $(seq 1 56) >>"$work/db.prev"
}

# Waits (up to 30 s) until every named stderr file holds the listening line.
wait_listening() {
  for _ in $(seq 1 300); do
    local all=1 f
    for f in "$@"; do grep -q "listening on" "$f" 2>/dev/null || all=0; done
    [ "$all" = 1 ] && return 0
    sleep 0.1
  done
  cat "$@" >&2
  return 1
}

# One 5-second wrk run with CONNS connections on CPU 1; prints
# "rate p50_ms p99_ms".
run() {
  local conns=$1
  shift
  taskset -c 1 wrk -t1 -c"$conns" -d5s --latency "$@" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
                     if (v ~ /s$/) return v * 1000; return v }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rate = $2 }
    END { printf "%.0f %.3f %.3f\n", rate, p50, p99 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
