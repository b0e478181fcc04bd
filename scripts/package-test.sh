#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg on this machine, checks what
# it put where and that the installed programs run as the service user, then
# removes and purges it and checks what is left.
#   scripts/package-test.sh [BUILD_DIR]     (default: build-pkg)
# Needs root; exits 77 (skipped) otherwise. It purges the package when it ends
# and refuses to touch an installed callvane that already holds a history file.
set -uo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-build-pkg}

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  echo "package test skipped: needs root and dpkg"
  exit 77
fi

# One dpkg run at a time, whoever else runs this test on the machine.
exec 9>/var/lock/callvane-package-test.lock
flock 9

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect_stat PATH "MODE USER GROUP"
expect_stat() {
  local got
  got=$(stat -c '%a %U %G' "$1" 2>/dev/null) || { fail "$1 is missing"; return; }
  [ "$got" = "$2" ] || fail "$1 is '$got', expected '$2'"
}
expect_gone() {
  [ ! -e "$1" ] || fail "$1 is still there"
}
installed() {
  dpkg-query -W -f='${Status}' callvane 2>/dev/null | grep -q ' installed$'
}
known_to_dpkg() {
  dpkg-query -W callvane >/dev/null 2>&1
}

if installed && [ -e /var/lib/callvane/history.db ]; then
  echo "FAIL: callvane is installed here and holds /var/lib/callvane/history.db; not touching it"
  exit 1
fi
# A run that died half-way leaves its package behind: start from nothing.
if known_to_dpkg; then dpkg --purge callvane >/dev/null || exit 1; fi
trap 'known_to_dpkg && dpkg --purge callvane >/dev/null' EXIT

deb=$(scripts/package.sh "$build") || { echo "FAIL: package build"; exit 1; }
echo "== dpkg -i $deb"
dpkg -i "$deb" || { echo "FAIL: dpkg -i"; exit 1; }

echo "== installed files, user and modes"
programs=(callvane callvane-pbxsim callvane-history)
if dpkg-deb -c "$deb" | grep -q '/usr/bin/callvane-crmsim$'; then programs+=(callvane-crmsim); fi
for p in "${programs[@]}"; do expect_stat "/usr/bin/$p" "755 root root"; done
expect_stat /lib/systemd/system/callvane.service "644 root root"
expect_stat /etc/callvane/config.json "640 root callvane"
expect_stat /etc/callvane/headers.json "640 root callvane"
expect_stat /var/lib/callvane "750 callvane callvane"
expect_stat /var/log/callvane "750 callvane callvane"
expect_stat /usr/share/callvane/samples/internal_answered.log "644 root root"
conffiles=$(dpkg-query -W -f='${Conffiles}' callvane)
for f in /etc/callvane/config.json /etc/callvane/headers.json; do
  grep -q " $f " <<<"$conffiles" || fail "$f is not a conffile"
done

IFS=: read -r _ _ uid gid _ home shell < <(getent passwd callvane) || fail "no user callvane"
[ "${uid:-0}" -gt 0 ] && [ "${uid:-1000}" -lt 1000 ] || fail "callvane is not a system user (uid ${uid:-none})"
[ "$(getent group callvane | cut -d: -f3)" = "${gid:-}" ] || fail "callvane's primary group is not callvane"
[ "${home:-}" = /var/lib/callvane ] || fail "callvane's home is '${home:-}'"
[ "${shell:-}" = /usr/sbin/nologin ] || fail "callvane's shell is '${shell:-}'"

config=/etc/callvane/config.json
grep -q '"path": "/var/lib/callvane/history.db"' $config || fail "config.json: history file not in /var/lib/callvane"
grep -q '"log_path": "/var/log/callvane"' $config || fail "config.json: logs not in /var/log/callvane"
grep -q '"files": "/var/lib/callvane/files"' $config || fail "config.json: record files not in /var/lib/callvane"
grep -q '"password": "TOMBRAKE4vulq"' $config && fail "config.json ships the example AMI secret"

echo "== the installed programs, run as the service user"
as_service() { (cd /var/lib/callvane && runuser -u callvane -- "$@"); }
as_service /usr/bin/callvane --help | grep -q -- '--config' || fail "callvane --help"
as_service /usr/bin/callvane-pbxsim --help >/dev/null 2>&1 || fail "callvane-pbxsim --help"
# callvane-history without a command prints its usage and exits 2.
as_service /usr/bin/callvane-history >/dev/null 2>&1; [ $? -eq 2 ] || fail "callvane-history usage"

# A replay with the shipped configuration: the service user reads the config
# through its group and starts its log in /var/log/callvane; the universal
# events match those of the program as built.
tmp=$(mktemp -d)
sample=internal_answered.log
as_service /usr/bin/callvane --test /usr/share/callvane/samples/$sample -c $config -v >"$tmp/out" 2>"$tmp/events" ||
  fail "replay from the installed paths: exit status $?"
"$build/callvane" --test samples/$sample -c samples/config.json -v >/dev/null 2>"$tmp/expected" ||
  fail "replay from the build tree"
grep -q '^cdr: ' "$tmp/events" || fail "replay printed no cdr event"
cmp -s "$tmp/events" "$tmp/expected" || { fail "installed replay differs from the build's"; diff "$tmp/expected" "$tmp/events" | head; }
grep -q 'cannot read config file' "$tmp/out" && fail "shipped config does not load: $(grep 'cannot read' "$tmp/out")"
expect_stat /var/log/callvane/amid.log "644 callvane callvane"
grep -q 'starting callvane service' /var/log/callvane/amid.log 2>/dev/null || fail "amid.log has no start banner"
rm -rf "$tmp"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  verify=$(systemd-analyze verify /lib/systemd/system/callvane.service 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || echo "$verify"
else
  echo "== systemd-analyze not installed: unit not verified"
fi

echo "== reinstall keeps a locally changed config"
sed -i 's/"password": ""/"password": "local-secret"/' $config
dpkg -i "$deb" >/dev/null || fail "second dpkg -i"
grep -q '"password": "local-secret"' $config || fail "reinstall replaced the changed config.json"
expect_stat $config "640 root callvane"

echo "== dpkg -r: programs go; config, history, logs and user stay"
dpkg -r callvane >/dev/null || fail "dpkg -r"
for p in "${programs[@]}"; do expect_gone "/usr/bin/$p"; done
expect_gone /lib/systemd/system/callvane.service
expect_gone /usr/share/callvane
expect_stat $config "640 root callvane"
expect_stat /var/lib/callvane "750 callvane callvane"
expect_stat /var/log/callvane/amid.log "644 callvane callvane"
getent passwd callvane >/dev/null || fail "dpkg -r removed the user"

echo "== dpkg --purge: nothing left but the system user"
dpkg --purge callvane >/dev/null || fail "dpkg --purge"
known_to_dpkg && fail "dpkg still knows callvane after purge"
for path in /etc/callvane /var/lib/callvane /var/log/callvane /usr/share/doc/callvane; do expect_gone "$path"; done
getent passwd callvane >/dev/null || fail "purge removed the user (kept on purpose)"

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failure(s)"
  exit 1
fi
echo "package test: passed"
