#!/bin/sh
# The Debian package, as an administrator meets it: built from a copy of the
# source tree with dpkg-buildpackage, checked by lintian (no error),
# installed with dpkg -i, run as the package's user with the installed
# configuration (-t, then a short serve answering /v1/health), and purged.
#
# These machines do not run systemd as PID 1 and refuse service starts from
# maintainer scripts: the unit is checked with systemd-analyze, never
# started. The serve runs in a network namespace of its own, so that the
# configuration's port cannot meet anything else on the machine.
#
# Needs root, dpkg-buildpackage, debhelper and lintian: skipped (status 77)
# without them.
#
# usage: package_test.sh SOURCE_DIR
set -eu

src=$(cd "$1" && pwd)
skip() {
  echo "SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "the package test installs a package: run it as root"
for tool in dpkg-buildpackage dh lintian systemd-analyze mandoc makewhatis \
  unshare setpriv curl; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is missing (scripts/setup installs it)"
done

work=$(mktemp -d)
chmod 755 "$work"
installed=0
cleanup() {
  rm -f /etc/zavozer/keys /var/lib/zavozer/zavozer.thrt \
    /var/lib/zavozer/zavozer.overlay /var/lib/zavozer/zavozer.prev
  if [ "$installed" = 1 ]; then dpkg --purge zavozer >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
step() { echo "== $*"; }

# A run that was cut off may have left the package behind.
if dpkg-query -W -f='${Status}' zavozer 2>/dev/null | grep -q installed; then
  echo "note: purging a zavozer package left installed"
  dpkg --purge zavozer >/dev/null
fi

step "dpkg-buildpackage -us -uc -b"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
tree=$work/zavozer-$version
mkdir "$tree"
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./demo \
  --exclude='./obj-*' --exclude=./debian/zavozer \
  --exclude=./debian/.debhelper --exclude=./debian/files \
  --exclude='./debian/*.substvars' --exclude='./debian/*debhelper*' \
  -cf - . | tar -C "$tree" -xf -
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=2" \
  nice dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
  tail -n 40 "$work/build.log"
  echo "FAIL: dpkg-buildpackage"
  exit 1
fi
deb=$work/zavozer_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL: no $deb"; exit 1; }

step "lintian"
if ! lintian --fail-on error "$work"/zavozer_"${version}"_*.changes \
  >"$work/lintian.log" 2>&1; then
  fail "lintian reports errors"
fi
cat "$work/lintian.log"

step "dpkg -i"
installed=1
dpkg -i "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  echo "FAIL: dpkg -i"
  exit 1
}
id zavozer >/dev/null 2>&1 || fail "no user zavozer after installation"
dpkg-query -W -f='${Conffiles}\n' zavozer | grep -q ' /etc/zavozer/zavozer.json ' ||
  fail "/etc/zavozer/zavozer.json is not a conffile"

step "manual pages and unit"
# The installed, compressed pages, unpacked into a tree of their own that
# makewhatis indexes, so that their cross references resolve.
for page in man1/zavozer-db.1 man5/zavozer.json.5 man8/zavozer.8; do
  mkdir -p "$work/man/${page%/*}"
  gzip -dc "/usr/share/man/$page.gz" >"$work/man/$page" ||
    fail "/usr/share/man/$page.gz is not installed"
done
makewhatis "$work/man"
lint=$(MANPATH=$work/man mandoc -T lint -W style "$work"/man/man?/* 2>&1) ||
  fail "mandoc exit status"
[ -z "$lint" ] || fail "mandoc -T lint: $lint"
unit=/lib/systemd/system/zavozer.service
verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
systemd-analyze security --offline=yes "$unit" | tail -n 1

step "data files, a key, check mode as the package's user"
examples=/usr/share/doc/zavozer/examples
zavozer-db threat -o /var/lib/zavozer/zavozer.thrt \
  "$examples/feeds/blocklist.jsonl" "$examples/feeds/partner.csv"
zavozer-db overlay -o /var/lib/zavozer/zavozer.overlay "$examples/overlay.txt"
zavozer-db prev -o /var/lib/zavozer/zavozer.prev "$examples/prevalence.csv"
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
(
  umask 027
  printf 'package-test %s tlp:red\n' "$(printf '%s\n' "$key" | /usr/sbin/zavozer -k)" \
    >/etc/zavozer/keys
)
chgrp zavozer /etc/zavozer/keys
as_user() { setpriv --reuid=zavozer --regid=zavozer --init-groups "$@"; }
check=$(as_user /usr/sbin/zavozer -t -c /etc/zavozer/zavozer.json 2>&1) ||
  fail "check mode: $check"
[ "$check" = "zavozer: /etc/zavozer/zavozer.json ok, 1 keys" ] ||
  fail "check mode said: $check"

step "a short serve as the package's user"
# Inside the namespace: loopback up, the daemon in the background, health
# polled for at most 10 s, then SIGTERM (passed on by timeout, which kills
# a daemon that is still there after 60 s) and its exit status.
unshare --net sh -c '
  ip link set lo up
  timeout -s KILL 60 setpriv --reuid=zavozer --regid=zavozer --init-groups \
    /usr/sbin/zavozer -c /etc/zavozer/zavozer.json 2>"$1/serve.log" &
  pid=$!
  echo "$pid" >"$1/serve.pid"
  i=0
  while [ $i -lt 100 ]; do
    if curl -s -o "$1/health" -w "%{http_code}" \
        http://127.0.0.1:8470/v1/health >"$1/health.status" 2>/dev/null &&
        [ "$(cat "$1/health.status")" = 200 ]; then
      break
    fi
    sleep 0.1
    i=$((i + 1))
  done
  curl -s -H "Authorization: Bearer $2" -o "$1/lookup" \
    "http://127.0.0.1:8470/v1/lookup?value=evil.example" || true
  kill -TERM "$pid"
  wait "$pid"
' serve "$work" "$key" || fail "the daemon exited with status $?"
health=$(cat "$work/health" 2>/dev/null || true)
case $health in
  '{"status":"ok","generation":1}') ;;
  *) fail "/v1/health answered '$health'" ;;
esac
grep -q '"matched":true' "$work/lookup" 2>/dev/null ||
  fail "lookup of evil.example: $(cat "$work/lookup" 2>/dev/null)"
grep -q 'listening on 127.0.0.1 port 8470' "$work/serve.log" ||
  fail "no listening line: $(cat "$work/serve.log")"

step "dpkg --purge"
rm -f /etc/zavozer/keys /var/lib/zavozer/zavozer.*
dpkg --purge zavozer >"$work/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$work/purge.log")"
installed=0
if dpkg-query -W -f='${Status}' zavozer 2>/dev/null | grep -q installed; then
  fail "still installed after the purge"
fi
for gone in /usr/sbin/zavozer /usr/bin/zavozer-db /etc/zavozer "$unit"; do
  [ ! -e "$gone" ] || fail "$gone is left after the purge"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package built, lint-clean, installed, served and purged"
