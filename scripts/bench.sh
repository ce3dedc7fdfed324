#!/usr/bin/env bash
# Runs the benchmarks (log-in, friend list, chat relay, TLS, the relay with
# metrics on and off) against a throw-away private database in a temporary
# directory: ten members b00..b09 (each with four friends) under a password
# generated here. Each benchmark
# starts its own tav-server on a free loopback port (and its TLS port, with a
# certificate from a private authority) and stops it by pid; the database is
# stopped at the end, whatever happens.
#
#   scripts/bench.sh [--build DIR] [--keep] [--smoke] [--only login|friends|relay|tls|metrics] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (the benchmarks' output, database)
#   --smoke       each benchmark once, for a moment, at small sizes: that it
#                 still runs and prints its figures (CTest label bench-smoke)
#   --only NAME   run one benchmark
#   -- ARGS       passed to each benchmark run (e.g. -- --seconds 10)
set -euo pipefail

# shellcheck source=scripts/bench-kit.sh
. "$(dirname "${BASH_SOURCE[0]}")/bench-kit.sh"
bench_options bench.sh 17 --only -- "$@"
bench_programs bench.sh tav-server tav-admin tav-bench-login tav-bench-friends tav-bench-relay tav-bench-tls \
  tav-bench-metrics

bench_database tav-bench
password_file=$work/bench.password
bench_password_file "$password_file"
bench_members "$db/admin.conf" "$password_file" b 10 4

# Small sizes for the smoke run: a few seconds in all.
declare -A smoke_args=(
  [login]="--clients 4 --rounds 1 --verifies 3 --queries 30"
  [friends]="--clients 4 --seconds 0.4"
  [relay]="--messages 300 --seconds 0.3 --rounds 1 --fill-seconds 5"
  [tls]="--messages 200 --seconds 0.3 --rounds 1"
  [metrics]="--seconds 0.3 --rounds 1"
)
common=(--server "$bin/tav-server" --config "$db/tav.conf" --password-file "$password_file"
        --prefix b)
failed=0
for name in login friends relay tls metrics; do
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  echo
  echo "== tav-bench-$name"
  args=("${common[@]}")
  # shellcheck disable=SC2206
  [ $smoke = yes ] && args+=(${smoke_args[$name]})
  bench_run "tav-bench-$name" "$work/$name.out" "$bin/tav-bench-$name" "${args[@]}" "${extra[@]}" ||
    failed=1
done
exit $failed
