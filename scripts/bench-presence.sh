#!/usr/bin/env bash
# Runs bench/presence against a throw-away private database: 1,000 watching
# members by default, each with the same 100 friends, who log in at once;
# the benchmark seeds the members, starts its own tav-server and stops it.
#
#   scripts/bench-presence.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, at 20 watchers and 5 friends (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-presence (e.g. -- --watchers 200 --rounds 5)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/bench-kit.sh
. "$here/bench-kit.sh"
bench_options bench-presence.sh 11 -- "$@"
bench_programs bench-presence.sh tav-server tav-bench-presence
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d /tmp/tav-presence.XXXXXX)
db=$work/db
cleanup() {
  local status=$?
  "$here/private-db.sh" stop "$db" >/dev/null 2>&1 || true
  if [ $keep = yes ]; then echo "kept $work"; else rm -rf "$work"; fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM
"$here/private-db.sh" start "$db" >/dev/null
args=(--server "$bin/tav-server" --db-dir "$db")
[ $smoke = yes ] && args+=(--watchers 20 --friends 5 --rounds 1 --lines 20)
bench_run tav-bench-presence "$work/presence.out" "$bin/tav-bench-presence" "${args[@]}" "${extra[@]}"
