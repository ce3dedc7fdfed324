#!/usr/bin/env bash
# Fails when a source file includes a project header from a layer above its
# own, so that dependencies keep pointing one way (platform at the bottom).
#
#   scripts/check-layers.sh [ROOT]     ROOT: the tree to check (default: this one)
#
# Each layer below names its files and the layers it may include; a layer may
# always include its own headers. Files in no layer (tests, benchmarks, fuzz
# targets) may include anything. Prints every include that reaches up and
# exits 1 when there is one.
set -euo pipefail

root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root"

# layer | files (path patterns, as in a shell case) | layers it may include
layers='
platform | platform/* | -
dispatch | protocol/tav_protocol.* | platform message session db
message  | protocol/* | platform
session  | session/* | platform message
db       | db/* | platform message session
cluster  | cluster/* | platform message session db
server   | server/* | platform message session db dispatch cluster
client   | client/* | platform message
tools    | tools/* | platform message session db client
'

# layer_of PATH: the first layer whose patterns match PATH, or nothing.
layer_of() {
  local path=$1 name files pattern
  while IFS='|' read -r name files _; do
    name=$(echo $name)
    [ -n "$name" ] || continue
    for pattern in $files; do
      # shellcheck disable=SC2254
      case $path in $pattern) echo "$name"; return ;; esac
    done
  done <<<"$layers"
}

allowed_of() {
  local wanted=$1 name allowed
  while IFS='|' read -r name _ allowed; do
    name=$(echo $name)
    [ "$name" = "$wanted" ] && { echo "$allowed"; return; }
  done <<<"$layers"
}

# In a checkout, the files git knows; elsewhere (or in a folder inside another
# checkout), every file.
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  files=$(git -C "$root" ls-files --cached --others --exclude-standard -- '*.h' '*.cpp' '*.h.in')
else
  files=$(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) | sed 's|^\./||')
fi

bad=0
for file in $files; do
  [ -f "$file" ] || continue
  own=$(layer_of "$file")
  [ -n "$own" ] || continue
  allowed=" $own $(allowed_of "$own") "
  while IFS=: read -r line header; do
    [ -n "$header" ] || continue
    # Only headers of this tree: generated ones and other folders are not layered.
    [ -e "$header" ] || continue
    theirs=$(layer_of "$header")
    [ -n "$theirs" ] || continue
    case $allowed in
      *" $theirs "*) ;;
      *)
        echo "$file:$line: the $own layer includes $header of the $theirs layer" >&2
        bad=1
        ;;
    esac
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done

if [ "$bad" -ne 0 ]; then
  echo "check-layers.sh: includes reach up a layer (see above)" >&2
  exit 1
fi
echo "check-layers.sh: every include points down"
