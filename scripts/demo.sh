#!/usr/bin/env bash
# Installs the dependencies, builds callvane and runs it live for about 20 seconds (or until Ctrl-C):
# a local nats-server, callvane-pbxsim playing samples/demo_day.log as a PBX in real time, callvane in
# production mode and callvane-crmsim printing what a CRM receives. Then shows the call history over
# HTTP, stops everything and prints the stored history file. Set DEMO_SECONDS to watch longer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${DEMO_SECONDS:-20}"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLVANE_TESTS=OFF -DCALLVANE_BENCH=OFF >/dev/null
cmake --build build --target callvane callvane-pbxsim callvane-crmsim callvane-history -j "$(nproc)"

work="$(mktemp -d /tmp/callvane-demo.XXXXXX)"
nats_server="$(command -v nats-server || echo /usr/sbin/nats-server)"
pids=()
stop_all() {
  # Newest first: callvane before the CRM that prints its last messages, the queue last.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
trap stop_all EXIT

# Waits up to 10 s for a line matching $2 in file $1 and prints the port at its end.
port_from() {
  local n
  for ((n = 0; n < 200; n++)); do
    if grep -qE "$2" "$1" 2>/dev/null; then
      grep -oE "$2" "$1" | head -1 | grep -oE '[0-9]+$'
      return 0
    fi
    sleep 0.05
  done
  echo "demo: no port in $1:" >&2
  cat "$1" >&2
  return 1
}

# A port nobody listens on (for callvane's HTTP server).
free_port() {
  local n port
  for ((n = 0; n < 100; n++)); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# A local nats-server on a port of its own choosing.
"$nats_server" -a 127.0.0.1 -p -1 -l "$work/nats-server.log" &
pids+=($!)
nats_port="$(port_from "$work/nats-server.log" 'client connections on 127\.0\.0\.1:[0-9]+')"

# The PBX: a minute of an office, played at its recorded pace, over and over.
secret="demo-$RANDOM$RANDOM"
build/callvane-pbxsim --port 0 --user callvane --secret "$secret" --file samples/demo_day.log --realtime --loop \
  >"$work/pbxsim.log" 2>&1 &
pids+=($!)
ami_port="$(port_from "$work/pbxsim.log" 'listening on 127\.0\.0\.1:[0-9]+')"

# The CRM: knows the outside caller of the intercepted call.
cat >"$work/directory.json" <<JSON
{"74957771122": {"client": "Acme Ltd", "responsible": [{"employee": "Carol", "extension": "203", "assigned": "manual"}]}}
JSON
build/callvane-crmsim listen --server "nats://127.0.0.1:$nats_port" --directory "$work/directory.json" &
pids+=($!)

# callvane in production mode; its history file and logs stay in the temporary directory.
http_port="$(free_port)"
cat >"$work/config.json" <<JSON
{
  "pbx": "",
  "ami": {"user": "callvane", "password": "$secret", "host": "127.0.0.1", "port": "$ami_port"},
  "mq": {"host": "127.0.0.1", "port": "$nats_port"},
  "database": {"path": "$work/history.db"},
  "files": "$work/files",
  "log_level": 4,
  "log_path": "$work/logs",
  "http": {"port": "$http_port"},
  "long_poll": {"event_time_to_live": 60}
}
JSON
cp samples/headers.json "$work/headers.json"
chmod 600 "$work/config.json"
sleep 0.3
echo "== callvane live for ${seconds}s: what the CRM receives on nats://127.0.0.1:$nats_port (Ctrl-C ends it early) =="
build/callvane -c "$work/config.json" >"$work/callvane.log" 2>&1 &
pids+=($!)

trap 'echo; echo "== interrupted =="' INT
sleep "$seconds" &
wait $! || true
trap - INT
echo "== the call history over HTTP: curl http://127.0.0.1:$http_port/history/0 =="
curl -s -m 5 "http://127.0.0.1:$http_port/history/0" || true
echo
stop_all
trap - EXIT

echo "== callvane's log ($work/callvane.log) =="
cat "$work/callvane.log"
echo "== call history: build/callvane-history dump $work/history.db history =="
build/callvane-history dump "$work/history.db" history || true
echo "== files kept in $work =="
ls "$work"
