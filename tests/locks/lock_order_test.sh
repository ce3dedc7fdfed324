#!/usr/bin/env bash
# Two locks taken against their declared order do not compile; in order, they
# do. Each case of the cases file is compiled alone with the project's lock
# analysis flags. The check sees the locks one function takes (and those a
# called function is declared to take), not what its callers hold.
#   lock_order_test.sh CLANG CASES_FILE SOURCE_DIR "FLAGS"
set -euo pipefail
clang=$1
cases_file=$2
source_dir=$3
read -r -a flags <<<"${4//;/ }"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# case: name | whether clang must refuse it
cases=(
  "in_order|compiles"
  "after_reversed|refused"
  "before_reversed|refused"
  "database_then_sessions|compiles"
  "sessions_then_database|refused"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name expected <<<"$c"
  set +e
  output=$("$clang" -std=c++17 -fsyntax-only "${flags[@]}" -I"$source_dir" -DCASE_"$name" \
    "$cases_file" 2>&1)
  status=$?
  set -e
  if [ "$expected" = compiles ]; then
    [ "$status" -eq 0 ] || fail "$name did not compile: $output"
  else
    [ "$status" -ne 0 ] || fail "$name compiled: the lock order is not checked"
    grep -q "must be acquired before" <<<"$output" ||
      fail "$name failed, but not for the lock order: $output"
    [ "$(grep -c 'error:' <<<"$output")" -eq 1 ] || fail "$name: more than the one error: $output"
  fi
  echo "ok: $name: $expected"
done
