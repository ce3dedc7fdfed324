#!/usr/bin/env bash
# The layer check passes on this tree and catches an include that reaches up.
#   layers_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
check=$source_dir/scripts/check-layers.sh

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$check" "$source_dir" || fail "the tree itself has an include that reaches up"

# A copy outside git, so the check reads the files as they are.
rm -rf "$work"
mkdir -p "$work"
for dir in platform protocol metrics session cluster db requests tls server client tools; do
  [ -d "$source_dir/$dir" ] && cp -r "$source_dir/$dir" "$work/"
done
"$check" "$work" >/dev/null || fail "a plain copy of the tree does not pass"

# case: file, include, whether the check must refuse it
cases=(
  "client/main.cpp|server/connection.h|refuse"
  "protocol/message.cpp|session/session.h|refuse"
  "session/session.cpp|db/database.h|refuse"
  "db/database.cpp|requests/dispatch.h|refuse"
  "protocol/talk_message.cpp|requests/dispatch.h|refuse"
  "session/outbox.cpp|requests/dispatch.h|refuse"
  "requests/dispatch.cpp|cluster/cluster_node.h|refuse"
  "cluster/hex_id.cpp|db/database.h|refuse"
  "tls/tls_pump.cpp|server/connection.h|refuse"
  "db/friend_store.cpp|cluster/hex_id.h|refuse"
  "requests/dispatch.cpp|db/friend_store.h|accept"
  "client/main.cpp|protocol/message.h|accept"
  "server/connection.cpp|db/database.h|accept"
  "metrics/metrics.cpp|session/session.h|refuse"
  "db/database.cpp|metrics/metrics.h|accept"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file header expected <<<"$c"
  cp "$source_dir/$file" "$work/$file"
  printf '#include "%s"\n' "$header" >>"$work/$file"
  set +e
  output=$("$check" "$work" 2>&1)
  status=$?
  set -e
  cp "$source_dir/$file" "$work/$file"
  if [ "$expected" = refuse ]; then
    [ "$status" -eq 1 ] || fail "$file including $header passed the check"
    grep -q "^$file:[0-9]*: .* $header " <<<"$output" ||
      fail "$file including $header: the check did not name the line: $output"
  else
    [ "$status" -eq 0 ] || fail "$file including $header was refused: $output"
  fi
  echo "ok: $file including $header: $expected"
done
