#!/usr/bin/env bash
# Runs bench/churn against a throw-away private database: connections opened
# and closed per second by 32 clients, first against a bare accept-and-close
# server (the floor), then against a tav-server the benchmark starts itself,
# the offered rate stepped up to five times the best served rate.
#
#   scripts/bench-churn.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, for a moment: 4 clients, two short steps (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-churn (e.g. -- --seconds 2, or
#                 -- --server BIN for another tav-server than the built one)
set -euo pipefail

# shellcheck source=scripts/bench-kit.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-kit.sh"
bench_options bench-churn.sh 13 -- "$@"
bench_programs bench-churn.sh tav-server tav-bench-churn

bench_database tav-churn
args=(--server "$bin/tav-server" --config "$db/tav.conf")
[ $smoke = yes ] && args+=(--clients 4 --seconds 0.5 --start-rate 200 --max-rate 200)
bench_run tav-bench-churn "$work/churn.out" "$bin/tav-bench-churn" "${args[@]}" "${extra[@]}"
