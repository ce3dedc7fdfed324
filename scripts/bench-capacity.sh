#!/usr/bin/env bash
# Runs bench/capacity against a throw-away private database: for each size
# (10, 1,000 and 10,000 members by default) the benchmark seeds the members,
# starts its own tav-server and stops it again. Ten thousand members take
# more descriptors than most shells allow: the hard limit is raised here when
# run as root, and the kernel's thread and process-id limits are checked.
#
#   scripts/bench-capacity.sh [--build DIR] [--keep] [--smoke] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (database)
#   --smoke       once, for a moment, at 10 and 20 members (CTest label bench-smoke)
#   -- ARGS       passed to tav-bench-capacity (e.g. -- --sizes 10,100 --seconds 5)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/bench-kit.sh
. "$here/bench-kit.sh"
bench_options bench-capacity.sh 13 -- "$@"
bench_programs bench-capacity.sh tav-server tav-bench-capacity

# Descriptors: the server holds one per seat (and warns below two), the
# client side one per member.
want_files=32768
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want_files" ]; then
  if ulimit -Hn "$want_files" 2>/dev/null; then
    echo "== raised the hard descriptor limit from $hard to $want_files (ulimit -Hn, this run only)"
  else
    echo "== the hard descriptor limit stays $hard (raising it was refused); the benchmark" \
      "checks it is enough"
  fi
fi
ulimit -n "$(ulimit -Hn)"
echo "== ulimit -n $(ulimit -n); threads-max $(cat /proc/sys/kernel/threads-max);" \
  "pid_max $(cat /proc/sys/kernel/pid_max); threads running now $(ps -eLo pid= | wc -l)"

work=$(mktemp -d /tmp/tav-capacity.XXXXXX)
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
args=(--server "$bin/tav-server" --db-dir "$db" --work "$work")
[ $smoke = yes ] && args+=(--sizes 10,20 --seconds 1 --list-clients 10 --list-seconds 0.5)
bench_run tav-bench-capacity "$work/capacity.out" "$bin/tav-bench-capacity" "${args[@]}" "${extra[@]}"
