#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg on this machine, checks what
# it put where and that the installed programs run as the service user, then
# removes and purges it and checks what is left.
#   scripts/package-test.sh [BUILD_DIR]     (default: build-pkg)
# Needs root; exits 77 (skipped) otherwise. It purges the package when it ends
# and refuses to touch an installed callvane that holds a history file it did
# not write itself.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
  echo "package test skipped: needs root and dpkg"
  exit 77
fi

# One dpkg run at a time, whoever else runs this test on the machine.
exec 9>/run/callvane-package-test.lock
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

# Left in the state directory while the test owns the installation.
marker=/var/lib/callvane/.package-test
if installed && [ -e /var/lib/callvane/history.db ] && [ ! -e $marker ]; then
  echo "FAIL: callvane is installed here and holds /var/lib/callvane/history.db; not touching it"
  exit 1
fi
# A run that died half-way leaves its package behind: start from nothing.
if known_to_dpkg; then dpkg --purge callvane >/dev/null || exit 1; fi
trap 'known_to_dpkg && dpkg --purge callvane >/dev/null' EXIT

# The installed service in production mode, as its unit would run it: user
# callvane, working directory /var/lib/callvane, no new privileges, the shipped
# config.json with only the PBX's login and the queue's port filled in. A
# local nats-server and callvane-pbxsim playing a sample call stand in for the
# queue and the PBX; callvane-crmsim stands in for the CRM.
live_service() {
  echo "== the installed service, live: nats-server, callvane-pbxsim, callvane-crmsim"
  local work pids=() nats_port ami_port secret service status n
  work=$(mktemp -d)
  chmod 755 "$work"
  # Ends each process with SIGTERM, SIGKILL after 10 s; returns the last one's exit status.
  stop() {
    local p i rc=0
    for p in "$@"; do
      kill -TERM "$p" 2>/dev/null
      for ((i = 0; i < 100; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$p" 2>/dev/null && { fail "process $p ignored SIGTERM"; kill -KILL "$p"; }
      wait "$p" 2>/dev/null
      rc=$?
    done
    return $rc
  }
  port_from() {  # waits for a line matching $2 in file $1, prints its trailing number
    for ((n = 0; n < 200; n++)); do
      grep -qE "$2" "$1" 2>/dev/null && { grep -oE "$2" "$1" | head -1 | grep -oE '[0-9]+$'; return 0; }
      sleep 0.05
    done
    return 1
  }
  "$(command -v nats-server || echo /usr/sbin/nats-server)" -a 127.0.0.1 -p -1 -l "$work/nats.log" &
  pids+=($!)
  secret="pkg-$RANDOM$RANDOM"
  /usr/bin/callvane-pbxsim --port 0 --user 1cami --secret "$secret" \
    --file /usr/share/callvane/samples/internal_answered.log >"$work/pbxsim.log" 2>&1 &
  pids+=($!)
  if ! nats_port=$(port_from "$work/nats.log" 'client connections on 127\.0\.0\.1:[0-9]+') ||
    ! ami_port=$(port_from "$work/pbxsim.log" 'listening on 127\.0\.0\.1:[0-9]+'); then
    fail "nats-server or callvane-pbxsim did not start"
    stop "${pids[@]}"
    return
  fi
  /usr/bin/callvane-crmsim listen --server "nats://127.0.0.1:$nats_port" >"$work/crm.log" 2>&1 &
  pids+=($!)
  sed -i -e "s/\"password\": \"\"/\"password\": \"$secret\"/" -e "s/\"5038\"/\"$ami_port\"/" \
    -e "s/\"4222\"/\"$nats_port\"/" $config
  sleep 0.3
  (cd /var/lib/callvane && exec setpriv --reuid=callvane --regid=callvane --init-groups --no-new-privs \
    /usr/bin/callvane -c $config) >"$work/callvane.log" 2>&1 &
  service=$!
  for ((n = 0; n < 300; n++)); do
    grep -q 'provider.v1.cdr.detail' "$work/crm.log" && break
    kill -0 $service 2>/dev/null || break
    sleep 0.1
  done
  grep -q 'provider.v1.cdr.detail' "$work/crm.log" || fail "the CRM saw no detail record"
  stop $service
  status=$?
  [ $status -eq 0 ] || fail "callvane ended with status $status on SIGTERM"
  stop "${pids[@]}"

  expect_stat /var/lib/callvane/history.db "600 callvane callvane"
  as_service /usr/bin/callvane-history check /var/lib/callvane/history.db >/dev/null ||
    fail "callvane-history check of the service's history file"
  [ "$(as_service /usr/bin/callvane-history dump /var/lib/callvane/history.db history | wc -l)" -eq 1 ] ||
    fail "the history file does not hold the one call"
  ls /var/log/callvane/*.ami.log >/dev/null 2>&1 || fail "no daily record file in /var/log/callvane"
  for f in /var/log/callvane/*.ami.log; do
    [ "$(stat -c %U "$f")" = callvane ] || fail "$f is not the service user's"
  done
  if [ "$failures" -ne 0 ]; then
    echo "-- callvane:"; tail -20 "$work/callvane.log"; echo "-- crmsim:"; tail -5 "$work/crm.log"
  fi
  rm -rf "$work"
}

deb=$(scripts/package.sh "$build") || { echo "FAIL: package build"; exit 1; }

# Debian's own checks: errors fail the test, warnings are shown.
if command -v lintian >/dev/null; then
  echo "== lintian"
  lint=$(lintian --fail-on error "$deb" 2>&1)
  status=$?
  [ -n "$lint" ] && echo "$lint"
  [ $status -eq 0 ] || fail "lintian reports errors"
elif [ -n "${CI:-}" ]; then
  fail "lintian is not installed (scripts/install-deps.sh)"
else
  echo "== lintian not installed: package not linted"
fi
echo "== dpkg -i $deb"
dpkg -i "$deb" || { echo "FAIL: dpkg -i"; exit 1; }

echo "== installed files, user and modes"
touch $marker
programs=(callvane callvane-pbxsim callvane-history)
if grep -q '/usr/bin/callvane-crmsim$' <<<"$(dpkg-deb -c "$deb")"; then programs+=(callvane-crmsim); fi
for p in "${programs[@]}"; do expect_stat "/usr/bin/$p" "755 root root"; done
expect_stat /lib/systemd/system/callvane.service "644 root root"
expect_stat /usr/lib/tmpfiles.d/callvane.conf "644 root root"
expect_stat /etc/callvane/config.json "640 root callvane"
expect_stat /etc/callvane/headers.json "640 root callvane"
expect_stat /var/lib/callvane "750 callvane callvane"
expect_stat /var/log/callvane "750 callvane callvane"
expect_stat /usr/share/callvane/samples/internal_answered.log "644 root root"
conffiles=$(dpkg-query -W -f='${Conffiles}' callvane)
for f in /etc/callvane/config.json /etc/callvane/headers.json; do
  grep -q " $f " <<<"$conffiles" || fail "$f is not a conffile"
done

echo "== manual pages, licence and changelog"
for page in man8/callvane.8 man1/callvane-pbxsim.1 man1/callvane-history.1; do
  expect_stat "/usr/share/man/$page.gz" "644 root root"
done
if [[ " ${programs[*]} " == *" callvane-crmsim "* ]]; then expect_stat /usr/share/man/man1/callvane-crmsim.1.gz "644 root root"; fi
expect_stat /usr/share/doc/callvane/copyright "644 root root"
expect_stat /usr/share/doc/callvane/changelog.gz "644 root root"
expect_stat /usr/share/doc/callvane/asyncapi.yaml "644 root root"
expect_stat /usr/share/doc/callvane/openapi.yaml "644 root root"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' /usr/share/doc/callvane/copyright ||
  fail "copyright is not in the machine-readable format"
if command -v man >/dev/null; then
  [ "$(man -w callvane 2>/dev/null)" = /usr/share/man/man8/callvane.8.gz ] || fail "man -w callvane: $(man -w callvane 2>&1)"
  MANWIDTH=80 man callvane 2>/dev/null | grep -q 'log_format' || fail "man callvane does not show the page"
fi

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
  # The unit's sandbox, scored by systemd: 1.5 ("OK") as shipped; above 2.0
  # means a hardening setting was lost.
  if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
    security=$(systemd-analyze security --offline=true --threshold=20 /lib/systemd/system/callvane.service 2>&1) ||
      fail "unit sandbox weaker than expected: $(grep 'Overall exposure' <<<"$security")"
  fi
else
  echo "== systemd-analyze not installed: unit not verified"
fi

if command -v systemd-tmpfiles >/dev/null; then
  echo "== systemd-tmpfiles ages out old files in /var/log/callvane only"
  old_record=/var/log/callvane/2000-01-01.ami.log
  old_state=/var/lib/callvane/old-file
  runuser -u callvane -- touch -d '40 days ago' $old_record $old_state /var/log/callvane/amid.log
  runuser -u callvane -- touch /var/log/callvane/new.ami.log
  systemd-tmpfiles --clean /usr/lib/tmpfiles.d/callvane.conf || fail "systemd-tmpfiles --clean"
  expect_gone $old_record
  [ -e $old_state ] || fail "systemd-tmpfiles deleted an old file in /var/lib/callvane"
  [ -e /var/log/callvane/new.ami.log ] || fail "systemd-tmpfiles deleted a new record file"
  [ -e /var/log/callvane/amid.log ] || fail "systemd-tmpfiles deleted amid.log"
  rm -f $old_state /var/log/callvane/new.ami.log
  expect_stat /var/log/callvane "750 callvane callvane"
fi

if [ -x /usr/bin/callvane-crmsim ]; then
  live_service
else
  echo "== no callvane-crmsim in the package: live run skipped"
fi

echo "== reinstall keeps a locally changed config"
sed -i 's/"log_level": 4/"log_level": 5/' $config
dpkg -i "$deb" >/dev/null || fail "second dpkg -i"
grep -q '"log_level": 5' $config || fail "reinstall replaced the changed config.json"
expect_stat $config "640 root callvane"

echo "== dpkg -r: programs go; config, history, logs and user stay"
dpkg -r callvane >/dev/null || fail "dpkg -r"
for p in "${programs[@]}"; do expect_gone "/usr/bin/$p"; done
expect_gone /lib/systemd/system/callvane.service
expect_gone /usr/lib/tmpfiles.d/callvane.conf
expect_gone /usr/share/callvane
expect_stat $config "640 root callvane"
expect_stat /var/lib/callvane "750 callvane callvane"
expect_stat /var/log/callvane/amid.log "644 callvane callvane"
getent passwd callvane >/dev/null || fail "dpkg -r removed the user"

echo "== dpkg --purge: nothing left but the system user"
dpkg --purge callvane >/dev/null || fail "dpkg --purge"
known_to_dpkg && fail "dpkg still knows callvane after purge"
for path in /etc/callvane /var/lib/callvane /var/log/callvane /usr/share/doc/callvane /usr/share/man/man8/callvane.8.gz; do
  expect_gone "$path"
done
getent passwd callvane >/dev/null || fail "purge removed the user (kept on purpose)"

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failure(s)"
  exit 1
fi
echo "package test: passed"
