#!/usr/bin/env bash
# Runs bench/strangers against a throw-away private database: three
# addresses guessing passwords for 60 s while members log in (the server's
# CPU after the first 10 s, the members' log-in time beside a quiet one),
# then a slow reader flooded with lines under send_timeout = 10 (the lines
# echoed as reaching it, when it was cut off, and the other recipients of
# the same lines). The benchmark writes its members and starts its own
# tav-server for each part.
#
#   scripts/bench-strangers.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, for a moment: 3 s of guessing, send_timeout 2 (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-strangers (e.g. -- --only slow-reader)
set -euo pipefail

# shellcheck source=scripts/bench-kit.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-kit.sh"
bench_options bench-strangers.sh 15 -- "$@"
bench_programs bench-strangers.sh tav-server tav-bench-strangers

bench_database tav-strangers
args=(--server "$bin/tav-server" --db-dir "$db")
[ $smoke = yes ] && args+=(--seconds 3 --settle 1 --quiet-logins 3 --send-timeout 2
  --quiet-seconds 0.5)
bench_run tav-bench-strangers "$work/strangers.out" "$bin/tav-bench-strangers" "${args[@]}" \
  "${extra[@]}"
