#!/usr/bin/env bash
# Runs bench/kept against a throw-away private database: a member comes back
# to 1,000 kept lines by default and is handed them all, timed beside as many
# live lines in the same run; the benchmark seeds its members, starts its own
# tav-server and stops it.
#
#   scripts/bench-kept.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, at 50 lines (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-kept (e.g. -- --lines 5000 --rounds 5)
set -euo pipefail
# shellcheck source=scripts/bench-kit.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-kit.sh"
bench_options bench-kept.sh 11 -- "$@"
bench_programs bench-kept.sh tav-server tav-bench-kept
bench_database tav-kept
args=(--server "$bin/tav-server" --db-dir "$db")
[ $smoke = yes ] && args+=(--lines 50 --rounds 1)
bench_run tav-bench-kept "$work/kept.out" "$bin/tav-bench-kept" "${args[@]}" "${extra[@]}"
