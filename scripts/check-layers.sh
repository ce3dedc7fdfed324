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
message  | protocol/* | platform
metrics  | metrics/* | platform message
session  | session/* | platform message metrics
cluster  | cluster/* | platform message metrics
db       | db/* | platform message metrics session
requests | requests/* | platform message metrics session db
tls      | tls/* | platform message metrics
proxy    | proxy/* | platform
web      | web/* | platform message tls
server   | server/* | platform message metrics session cluster db requests tls proxy web
client   | client/* | platform message
tools    | tools/* | platform message session cluster db client
'

# The table parsed once: names, their patterns and what each may include.
names=() patterns=() allowed=()
while IFS='|' read -r name files may; do
  read -r name <<<"$name"
  [ -n "$name" ] || continue
  names+=("$name")
  patterns+=("$files")
  allowed+=(" $name $may ")
done <<<"$layers"

# layer_of PATH: sets layer to the index of the first layer whose patterns
# match PATH, or to -1. No subshell: it runs once per include.
declare -A cache
layer_of() {
  local path=$1 i pattern
  if [ -n "${cache[$path]+set}" ]; then
    layer=${cache[$path]}
    return
  fi
  layer=-1
  for i in "${!names[@]}"; do
    for pattern in ${patterns[$i]}; do
      # shellcheck disable=SC2254
      case $path in $pattern)
        layer=$i
        cache[$path]=$i
        return
        ;;
      esac
    done
  done
  cache[$path]=-1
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
  layer_of "$file"
  own=$layer
  [ "$own" -ge 0 ] || continue
  while IFS=: read -r line header; do
    [ -n "$header" ] || continue
    # Only headers of this tree: generated ones and other folders are not layered.
    [ -e "$header" ] || continue
    layer_of "$header"
    [ "$layer" -ge 0 ] || continue
    case ${allowed[$own]} in
      *" ${names[$layer]} "*) ;;
      *)
        echo "$file:$line: the ${names[$own]} layer includes $header of the ${names[$layer]} layer" >&2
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
