#!/usr/bin/env bash
# Runs the cluster benchmark against a throw-away setup: a private database
# in a temporary directory, members c00..c11 under a password generated
# here, a private nats-server and two tav-server nodes of one cluster on
# free loopback ports. Everything it started is stopped by pid at the end.
#
#   scripts/bench-cluster.sh [--build DIR] [--keep] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (logs, database)
#   -- ARGS       passed to tav-bench-cluster (e.g. -- --seconds 10)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/bench-kit.sh
. "$here/bench-kit.sh"
bench_options bench-cluster.sh 11 -- "$@"
bench_programs bench-cluster.sh tav-server tav-admin tav-bench-cluster
nats=$(command -v nats-server || echo /usr/sbin/nats-server)
[ -x "$nats" ] || { echo "bench-cluster.sh: nats-server is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/tav-bench-cluster.XXXXXX)
db=$work/db
pids=()

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do bench_stop_pid "$pid"; done
  "$here/private-db.sh" stop "$db" >/dev/null 2>&1 || true
  if [ $keep = yes ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== setting up in $work"
"$here/private-db.sh" start "$db" >/dev/null
admin=("$bin/tav-admin" --config "$db/admin.conf")
password_file=$work/bench.password
bench_password_file "$password_file"
for ((i = 0; i < 12; i++)); do
  "${admin[@]}" add-member "$(printf 'c%02d' $i)" <"$password_file" >/dev/null
done

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
free_port() {
  local candidate
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    listening "$candidate" || { echo "$candidate"; return 0; }
  done
  echo "bench-cluster.sh: no free port found" >&2
  return 1
}
wait_listening() {
  local port=$1 pid=$2 name=$3
  for _ in $(seq 100); do
    listening "$port" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "bench-cluster.sh: $name ended" >&2; return 1; }
    sleep 0.1
  done
  echo "bench-cluster.sh: $name is not listening on $port" >&2
  return 1
}

nats_port=$(free_port)
"$nats" -a 127.0.0.1 -p "$nats_port" >"$work/nats.log" 2>&1 &
pids+=($!)
wait_listening "$nats_port" "${pids[-1]}" nats-server || { tail -n 5 "$work/nats.log" >&2; exit 1; }
url=nats://127.0.0.1:$nats_port

ports=()
for node in a b; do
  port=$(free_port)
  TAV_CLUSTER_URL=$url TAV_CLUSTER_NAME=bench TAV_NODE_NAME=node-$node \
    "$bin/tav-server" --config "$db/tav.conf" --port "$port" --bind 127.0.0.1 \
    >"$work/server-$node.log" 2>"$work/server-$node.err" &
  pids+=($!)
  wait_listening "$port" "${pids[-1]}" "tav-server node-$node" ||
    { tail -n 5 "$work/server-$node.err" >&2; exit 1; }
  ports+=("$port")
done
echo "== nats-server on $nats_port, node-a on ${ports[0]}, node-b on ${ports[1]}; $(nproc) cores"

"$bin/tav-bench-cluster" --port "${ports[0]}" --port-b "${ports[1]}" --nats "$url" \
  --password-file "$password_file" --prefix c "${extra[@]}"
