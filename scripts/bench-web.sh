#!/usr/bin/env bash
# Runs bench/web against a throw-away private database: two members over
# WebSocket on the web port beside two on the plain port and a bare relay, in
# turns, for one-way latency, throughput and the server's CPU per line; the
# benchmark starts its own tav-server with a web port and stops it.
#
#   scripts/bench-web.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, for a moment (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-web (e.g. -- --seconds 10 --window 32)
set -euo pipefail
# shellcheck source=scripts/bench-kit.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-kit.sh"
bench_options bench-web.sh 12 -- "$@"
bench_programs bench-web.sh tav-server tav-admin tav-bench-web
bench_database tav-bench-web
password_file=$work/bench.password
bench_password_file "$password_file"
bench_members "$db/admin.conf" "$password_file" b 4 1
args=(--server "$bin/tav-server" --config "$db/tav.conf" --password-file "$password_file"
      --prefix b)
[ $smoke = yes ] && args+=(--messages 200 --seconds 0.3 --rounds 1)
bench_run tav-bench-web "$work/web.out" "$bin/tav-bench-web" "${args[@]}" "${extra[@]}"
