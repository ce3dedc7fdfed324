#!/usr/bin/env bash
# Runs a README demo command unattended, as written, on this build: chats
# across it with tav-client, stops it with SIGINT as Ctrl-C would, and
# checks that nothing it started is left running.
#   demo_test.sh tls|cluster BUILD_DIR SOURCE_DIR WORK_DIR
#     tls      TAV_PORT=N scripts/run-demo.sh: one node, its TLS port and
#              its web port; a line over TLS to a member on the plain port,
#              and the page fetched over HTTPS
#     cluster  TAV_NODES=3 TAV_PORT=N scripts/run-demo.sh: three nodes; a
#              line from node 1 to members on nodes 2 and 3
# Every wait is bounded; on failure the demo's logs are shown.
set -euo pipefail
set -m  # the demo runs in a process group of its own, as in a terminal
what=$1 build=$2 source=$3 work=$4/$1
client=$build/bin/tav-client

rm -rf "$work"
mkdir -p "$work"
chmod 700 "$work"
run=$work/run
demo_pid=""
listeners=()

show_logs() {
  for log in "$work"/demo.log "$run"/node*.log "$run"/nats*.log "$work"/*.out; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
  done
}
fail() {
  echo "FAIL ($what): $*" >&2
  show_logs >&2
  exit 1
}
cleanup() {
  for pid in "${listeners[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill -INT -- "-$demo_pid" 2>/dev/null || true
    sleep 2
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
# until_true SECONDS COMMAND...: polls COMMAND every 0.1 s for SECONDS.
until_true() {
  local tries=$(($1 * 10))
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A base port with the three ports from it free, below the range the system
# hands out for outgoing connections and port 0 (32768 on), so that no other
# test's socket takes one of them between this look and the demo's listen.
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 12000))
  listening "$candidate" || listening $((candidate + 1)) || listening $((candidate + 2)) ||
    { port=$candidate; break; }
done
[ -n "$port" ] || fail "no free ports"

env_for_demo=(TAV_PORT="$port" TAV_DEMO_BUILD="$build" TAV_DEMO_RUN="$run")
[ "$what" = cluster ] && env_for_demo+=(TAV_NODES=3)
env "${env_for_demo[@]}" "$source/scripts/run-demo.sh" >"$work/demo.log" 2>&1 </dev/null &
demo_pid=$!

in_log() { grep -qF -- "$2" "$1" 2>/dev/null; }
demo_up() {
  in_log "$work/demo.log" "Ctrl-C" && return 0
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before it came up"
  return 1
}
until_true 90 demo_up || fail "the demo did not come up"
if [ "$what" = tls ]; then
  ports=("$port" $((port + 1)) $((port + 2)))
else
  ports=("$port" $((port + 1)) $((port + 2)))
  for n in 1 2 3; do
    until_true 30 in_log "$run/node$n.log" "cluster: joined" || fail "node$n did not join"
  done
fi
for p in "${ports[@]}"; do until_true 30 listening "$p" || fail "nothing listens on $p"; done

password_file() {
  awk -v id="$1" '$1 == id { print $2 }' "$run/demo-passwords" >"$work/$1.password"
  echo "$work/$1.password"
}
# listen ID PORT: a member listening, logged in once it says so.
listen() {
  "$client" --port "$2" --id "$1" --password-file "$(password_file "$1")" listen \
    >"$work/$1.out" 2>&1 &
  listeners+=($!)
  until_true 10 in_log "$work/$1.out" "listening as $1" || fail "$1 did not log in on $2"
}

text="demo line $RANDOM"
if [ "$what" = tls ]; then
  listen bob "$port"
  "$client" --tls --ca "$run/tls/ca.pem" --port $((port + 1)) --id ann \
    --password-file "$(password_file ann)" say bob "$text" >"$work/say.out" 2>&1 ||
    fail "ann's line over TLS was not delivered"
  until_true 5 in_log "$work/bob.out" "ann: $text" || fail "bob did not get the line"
  # The address the demo prints for browsers serves the page, with the
  # demo's certificate.
  page=$(sed -n 's|^  \(https://localhost:[0-9]*/\) in a browser.*|\1|p' "$work/demo.log")
  [ "$page" = "https://localhost:$((port + 2))/" ] || fail "the demo does not print the page's address"
  curl -sS --max-time 10 --cacert "$run/tls/ca.pem" --resolve "localhost:$((port + 2)):127.0.0.1" \
    -o "$work/page.out" "$page" || fail "the page did not load over HTTPS"
  grep -q "app.js" "$work/page.out" || fail "what came is not the page"
else
  listen bob $((port + 1))
  listen cid $((port + 2))
  # Online in ann's friend list on node 1 means reachable from there.
  both_online() {
    "$client" --port "$port" --id ann --password-file "$work/ann.password" friends \
      >"$work/friends.out" 2>&1 &&
      [ "$(grep -cE '^online +(bob|cid)' "$work/friends.out")" -eq 2 ]
  }
  password_file ann >/dev/null
  until_true 20 both_online || fail "bob and cid are not online for ann on node 1"
  "$client" --port "$port" --id ann --password-file "$work/ann.password" say bob,cid "$text" \
    >"$work/say.out" 2>&1 || fail "ann's line was not delivered to both"
  until_true 5 in_log "$work/bob.out" "ann: $text" || fail "bob on node 2 did not get the line"
  until_true 5 in_log "$work/cid.out" "ann: $text" || fail "cid on node 3 did not get the line"
fi
for pid in "${listeners[@]}"; do kill "$pid" 2>/dev/null || true; done
listeners=()

# Ctrl-C: SIGINT to the demo's process group.
db_pid=$(sed -n 's/.* is running (pid \([0-9]*\),.*/\1/p' "$work/demo.log" | head -n 1)
kill -INT -- "-$demo_pid"
ended() { ! kill -0 "$demo_pid" 2>/dev/null; }
until_true 30 ended || fail "the demo does not end on SIGINT"
status=0
wait "$demo_pid" || status=$?
pid=$demo_pid
demo_pid=""
[ "$status" -ne 0 ] || fail "the demo ended with status 0 on SIGINT"
# Living processes (not zombies waiting for their parent) of the demo's
# process group, and the private database (which runs apart from it).
left() {
  ps -o pid=,stat= -g "$pid" 2>/dev/null | awk '$2 !~ /^Z/ { found = 1 } END { exit !found }' ||
    { [ -n "$db_pid" ] && ps -o stat= -p "$db_pid" 2>/dev/null | grep -qv '^Z'; }
}
until_true 10 eval '! left' ||
  fail "processes of the demo are left: $(ps -o pid=,stat=,args= -g "$pid") $(ps -o pid=,args= -p "$db_pid")"
for p in "${ports[@]}"; do listening "$p" && fail "something still listens on $p"; done
in_log "$work/demo.log" "stopped" || fail "the private database was not stopped"
echo "ok: $what demo (port $port) chatted and stopped on SIGINT, nothing left"
