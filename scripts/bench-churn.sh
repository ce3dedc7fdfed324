#!/usr/bin/env bash
# Runs bench/churn against a throw-away private database: connections opened
# and closed per second by 32 clients, first against a bare accept-and-close
# server (the floor), then against a tav-server the benchmark starts itself,
# the offered rate stepped up to five times the best served rate.
#
#   scripts/bench-churn.sh [--build DIR] [--keep] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (server log, database)
#   -- ARGS       passed to tav-bench-churn first (e.g. -- --seconds 2, or
#                 -- --server BIN for another tav-server than the built one)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/bench-kit.sh
. "$here/bench-kit.sh"
bench_options bench-churn.sh 12 -- "$@"
bench_programs bench-churn.sh tav-server tav-bench-churn

work=$(mktemp -d /tmp/tav-churn.XXXXXX)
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
# The first --server given wins, so one in ARGS replaces the built one.
"$bin/tav-bench-churn" "${extra[@]}" --server "$bin/tav-server" --db-dir "$db" --work "$work"
