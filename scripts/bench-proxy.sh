#!/usr/bin/env bash
# Runs bench/proxy against a throw-away private database: 1,000 members
# logging in at once through a trusted proxy whose PROXY headers name 1,000
# addresses, beside the same from 1,000 loopback addresses directly, and 50
# members at once from one address. The benchmark writes its members and
# starts its own tav-server.
#
#   scripts/bench-proxy.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, at 40 members and 10 from one address (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-proxy (e.g. -- --members 500 --rounds 5)
set -euo pipefail

# shellcheck source=scripts/bench-kit.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-kit.sh"
bench_options bench-proxy.sh 13 -- "$@"
bench_programs bench-proxy.sh tav-server tav-bench-proxy
ulimit -n "$(ulimit -Hn)"

bench_database tav-proxy
args=(--server "$bin/tav-server" --db-dir "$db")
[ $smoke = yes ] && args+=(--members 40 --one-address 10 --rounds 1)
bench_run tav-bench-proxy "$work/proxy.out" "$bin/tav-bench-proxy" "${args[@]}" "${extra[@]}"
