#!/usr/bin/env bash
# The build refuses an include that reaches up a layer: each planted file
# (tests/layers/CMakeLists.txt) compiles when its header is of its own layer
# or one it links, and fails, for want of the header, when it is not.
#   build_refuses_test.sh CMAKE BUILD_DIR SOURCE_DIR CASES_FILE
set -euo pipefail
cmake=$1
build=$2
source_dir=$3
cases=$4

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

count=0
while IFS='|' read -r target library header expected; do
  [ -n "$target" ] || continue
  # The header is there in the sources: only the include folders keep it out.
  [ -f "$source_dir/$header" ] || fail "$header is not in the tree; the case proves nothing"
  set +e
  output=$("$cmake" --build "$build" --target "$target" 2>&1)
  status=$?
  set -e
  if [ "$expected" = builds ]; then
    [ "$status" -eq 0 ] || fail "$library including $header did not build: $output"
  else
    [ "$status" -ne 0 ] || fail "$library including $header built"
    grep -q "$header.*\(No such file\|not found\)" <<<"$output" ||
      fail "$library including $header failed, but not for want of the header: $output"
  fi
  echo "ok: $library including $header: $expected"
  count=$((count + 1))
done <"$cases"
[ "$count" -gt 0 ] || fail "no cases in $cases"
