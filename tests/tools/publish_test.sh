#!/bin/sh
# The publishing recipe end to end against a real daemon on a loopback
# port: a feed fetched by URL is published and served; a grown feed
# advances the daemon's generation; an empty feed and a broken one are
# refused, leave the published file byte for byte and the daemon serving
# the previous data; a local replica receives the published file.
#
# usage: publish_test.sh BUILD_DIR SOURCE_DIR
set -eu

build=$1
source=$2
daemon=$build/zavozer
publish=$source/scripts/publish
export ZAVOZER_DB="$build/zavozer-db"

dir=$(mktemp -d "${TMPDIR:-/tmp}/zavozer-publish-test.XXXXXX")
pid=
finish() {
  status=$?
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -f "$dir/zavozer.log" ]; then
    echo "--- daemon log" >&2
    cat "$dir/zavozer.log" >&2
  fi
  rm -rf "$dir"
  exit "$status"
}
trap finish EXIT

fail() {
  echo "publish_test: FAILED: $*" >&2
  exit 1
}

mkdir -p "$dir/live" "$dir/replica" "$dir/feeds"
target=$dir/live/zavozer.thrt

feed() {  # feed FILE N: N indicators in one feed
  : >"$1"
  i=0
  while [ "$i" -lt "$2" ]; do
    printf '{"value":"host-%d.example","confidence":70,"feed":"recipe"}\n' "$i" >>"$1"
    i=$((i + 1))
  done
}

# 1. A first publication, fetched by URL.
feed "$dir/feeds/day1.jsonl" 10
"$publish" --target "$target" "file://$dir/feeds/day1.jsonl" ||
  fail "first publication"
[ -f "$target" ] || fail "nothing published"
ls -a "$dir/live" | grep -q staging && fail "staging file left behind"

# The daemon, on a free port, reloading every second.
port=$(python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
digest=$(printf '%s\n' "$key" | "$daemon" -k)
(umask 077 && printf 'recipe %s tlp:red\n' "$digest" >"$dir/keys")
cat >"$dir/zavozer.json" <<JSON
{
  "listen": "127.0.0.1",
  "port": $port,
  "thrt": "$target",
  "keys": "$dir/keys",
  "reload_seconds": 1
}
JSON
"$daemon" -c "$dir/zavozer.json" >"$dir/zavozer.log" 2>&1 &
pid=$!

get() {  # get PATH: the reply body, or nothing
  curl -fsS --max-time 5 -H "Authorization: Bearer $key" \
    "http://127.0.0.1:$port$1" 2>/dev/null || true
}
generation() {
  get /v1/health | sed -n 's/.*"generation": *\([0-9]*\).*/\1/p'
}
listed() {  # listed VALUE: "yes" when the daemon lists it
  case $(get "/v1/lookup?value=$1") in
    *'"matched":true'*) echo yes ;;
    *) echo no ;;
  esac
}

tries=0
while [ -z "$(generation)" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || fail "the daemon did not answer within 10 s"
  kill -0 "$pid" 2>/dev/null || fail "the daemon exited"
  sleep 0.1
done
first=$(generation)
[ "$(listed host-9.example)" = yes ] || fail "host-9.example not served: $(get /v1/lookup?value=host-9.example)"

# 2. A grown feed: the daemon's generation advances and serves it.
feed "$dir/feeds/day2.jsonl" 12
"$publish" --target "$target" --replica "$dir/replica" \
  "$dir/feeds/day2.jsonl" || fail "second publication"
cmp -s "$target" "$dir/replica/zavozer.thrt" || fail "replica differs"
tries=0
while [ "$(generation)" = "$first" ]; do
  tries=$((tries + 1))
  [ "$tries" -lt 100 ] || fail "generation stayed $first for 10 s"
  sleep 0.1
done
second=$(generation)
[ "$(listed host-11.example)" = yes ] || fail "host-11.example not served"

# 3. An empty download and a broken feed are refused; nothing changes.
cp "$target" "$dir/published.copy"
: >"$dir/feeds/empty.jsonl"
status=0
"$publish" --target "$target" "$dir/feeds/empty.jsonl" 2>"$dir/err" || status=$?
[ "$status" -eq 4 ] || fail "empty feed: status $status, not 4"
grep -q "refused: the new threat file holds 0 entries" "$dir/err" ||
  fail "empty feed: $(cat "$dir/err")"
printf '{"value":"host-1.example"\n' >"$dir/feeds/broken.jsonl"
status=0
"$publish" --target "$target" "$dir/feeds/broken.jsonl" 2>"$dir/err" || status=$?
[ "$status" -eq 1 ] || fail "broken feed: status $status, not 1"
status=0
"$publish" --target "$target" "file://$dir/feeds/missing.jsonl" 2>"$dir/err" ||
  status=$?
[ "$status" -eq 5 ] || fail "failed fetch: status $status, not 5"
cmp -s "$target" "$dir/published.copy" || fail "the published file changed"
ls -a "$dir/live" | grep -q staging && fail "staging file left behind"

# Two reloads later the daemon still serves the previous data.
sleep 2.5
kill -0 "$pid" 2>/dev/null || fail "the daemon exited"
[ "$(generation)" = "$second" ] || fail "generation moved to $(generation)"
[ "$(listed host-11.example)" = yes ] || fail "previous data no longer served"

echo "publish_test: passed"
