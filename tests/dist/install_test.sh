#!/bin/sh
# The install tree and the files shipped with it. cmake --install lays the
# build out under a scratch root with prefix /usr, as a package does; then:
#  - the manual pages are clean under mandoc's lint;
#  - the sample configuration and zavozer.json(5) name the same keys;
#  - the installed sample configuration, its /etc/zavozer and
#    /var/lib/zavozer moved under the scratch directory, passes check mode
#    with a database that the installed zavozer-db builds from the installed
#    example feeds;
#  - systemd-analyze accepts the unit with the binary where the unit says,
#    and rates its exposure at 2.0 or less.
#
# usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu

build=$1
src=$2
for tool in mandoc makewhatis systemd-analyze; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: $tool is missing (scripts/setup installs it)"
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Manual pages; makewhatis lets mandoc resolve their cross references.
man=$root/usr/share/man
makewhatis "$man"
lint=$(MANPATH=$man mandoc -T lint -W style "$man"/man?/* 2>&1) ||
  fail "mandoc exit status $?"
[ -z "$lint" ] || fail "mandoc -T lint: $lint"

# The sample configuration names every key that the manual page describes.
examples=$root/usr/share/doc/zavozer/examples
sample_keys=$(sed -n 's/^ *"\([a-z_]*\)":.*/\1/p' \
  "$examples/zavozer.json.sample" | sort)
page_keys=$(sed -n 's/^\.It Cm \([a-z_]*\) Pq .*/\1/p' \
  "$man/man5/zavozer.json.5" | sort)
[ -n "$sample_keys" ] && [ "$sample_keys" = "$page_keys" ] ||
  fail "keys of the sample and of zavozer.json(5) differ:" \
    "$(echo "$sample_keys" | tr '\n' ' ') /" \
    "$(echo "$page_keys" | tr '\n' ' ')"

# The installed sample, with a database and a key file where it says.
etc=$tmp/etc/zavozer
data=$tmp/var/lib/zavozer
mkdir -p "$etc" "$data"
db=$root/usr/bin/zavozer-db
daemon=$root/usr/sbin/zavozer
"$db" threat -o "$data/zavozer.thrt" "$examples/feeds/blocklist.jsonl" \
  "$examples/feeds/partner.csv"
"$db" overlay -o "$data/zavozer.overlay" "$examples/overlay.txt"
"$db" prev -o "$data/zavozer.prev" "$examples/prevalence.csv"
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
(
  umask 077
  printf 'install-check %s\n' "$(printf '%s\n' "$key" | "$daemon" -k)" \
    >"$etc/keys"
)
sed -e "s#/etc/zavozer/#$etc/#g" -e "s#/var/lib/zavozer/#$data/#g" \
  "$examples/zavozer.json.sample" >"$etc/zavozer.json"
check=$("$daemon" -t -c "$etc/zavozer.json" 2>&1) || fail "check mode: $check"
[ "$check" = "zavozer: $etc/zavozer.json ok, 1 keys" ] ||
  fail "check mode said: $check"

# The unit, verified inside the scratch root: its commands must exist
# there, and its dependencies resolve against a copy of the system's units.
mkdir -p "$root/bin" "$root/lib/systemd"
cp /bin/kill "$root/bin/"
cp -R /lib/systemd/system "$root/lib/systemd/"
cp "$src/dist/zavozer.service" "$root/lib/systemd/system/"
verify=$(MANPATH=$man systemd-analyze verify --root="$root" \
  zavozer.service 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
security=$(systemd-analyze security --offline=yes --threshold=20 \
  "$src/dist/zavozer.service" 2>&1) ||
  fail "systemd-analyze security above 2.0: $(echo "$security" | tail -n 1)"
echo "$security" | tail -n 1

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "install tree, manual pages, sample configuration and unit: ok"
