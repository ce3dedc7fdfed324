#!/usr/bin/env bash
# Soak and descriptor-exhaustion runs against the normal build's tav-server
# (not part of CI; bounded in time). See bench/soak/soak.py for the figures.
#
#   scripts/soak.sh [--minutes N] [--build DIR] [--only soak|exhaust] [soak.py options]
#
# --minutes: how long the soak runs (2); --build: the build folder whose
# bin/tav-server and bin/tav-admin are used, built when missing (build/).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
only=
pass=()
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) pass+=("$1"); shift ;;
  esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$(nproc)" --target tav-server tav-admin

run() {
  python3 "$root/bench/soak/soak.py" --server "$build/bin/tav-server" \
    --admin "$build/bin/tav-admin" "$@"
}

status=0
if [ "$only" != exhaust ]; then
  run --mode soak "${pass[@]}" || status=1
fi
if [ "$only" != soak ]; then
  # soak.py sets RLIMIT_NOFILE 64 on the server alone.
  run --mode exhaust || status=1
fi
exit $status
