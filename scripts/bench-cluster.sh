#!/usr/bin/env bash
# Runs the cluster benchmark against a throw-away private database in a
# temporary directory, with members c00..c13 under a password generated
# here. The benchmark starts its own nats-server and two tav-server nodes of
# one cluster on loopback, and stops them by pid; it prints its goals with
# the figure beside each.
#
#   scripts/bench-cluster.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, for a moment (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-cluster (e.g. -- --seconds 10)
#
# TAV_BENCH_PORT_BASE=N puts nats-server on port N and the nodes on N + 1
# and N + 2 (default: free ports).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/bench-kit.sh
. "$here/bench-kit.sh"
bench_options bench-cluster.sh 16 -- "$@"
bench_programs bench-cluster.sh tav-server tav-admin tav-bench-cluster
nats=$(command -v nats-server || echo /usr/sbin/nats-server)
[ -x "$nats" ] || { echo "bench-cluster.sh: nats-server is not installed (scripts/install-deps.sh)" >&2; exit 1; }
port_base=${TAV_BENCH_PORT_BASE:-}
if [ -n "$port_base" ]; then
  case $port_base in
    *[!0-9]*) echo "bench-cluster.sh: TAV_BENCH_PORT_BASE is not a port: $port_base" >&2; exit 2 ;;
  esac
fi

work=$(mktemp -d /tmp/tav-bench-cluster.XXXXXX)
db=$work/db
cleanup() {
  local status=$?
  "$here/private-db.sh" stop "$db" >/dev/null 2>&1 || true
  if [ $keep = yes ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== setting up in $work; $(nproc) cores"
"$here/private-db.sh" start "$db" >/dev/null
password_file=$work/bench.password
bench_password_file "$password_file"
bench_members "$db/admin.conf" "$password_file" c 14 0

args=(--server "$bin/tav-server" --config "$db/tav.conf" --password-file "$password_file"
      --prefix c)
[ -n "$port_base" ] && args+=(--port-base "$port_base")
[ $smoke = yes ] && args+=(--messages 200 --seconds 0.3 --rounds 1)
export TAV_TESTKIT_NATS_SERVER=$nats
bench_run tav-bench-cluster "$work/cluster.out" "$bin/tav-bench-cluster" "${args[@]}" "${extra[@]}"
