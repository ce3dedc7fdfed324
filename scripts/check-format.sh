#!/usr/bin/env bash
# Checks that the C++ sources are as clang-format (.clang-format) writes them.
#
#   scripts/check-format.sh         lists every file that differs; exit 1 if any
#   scripts/check-format.sh --fix   rewrites those files in place
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fix=0
case ${1:-} in
  --fix) fix=1 ;;
  "") ;;
  *)
    echo "usage: scripts/check-format.sh [--fix]" >&2
    exit 2
    ;;
esac

format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || {
  echo "check-format.sh: $format not found (Debian: clang-format)" >&2
  exit 2
}

mapfile -t files < <(git ls-files -- '*.h' '*.cpp' '*.h.in')
if [ "$fix" -eq 1 ]; then
  "$format" -i --style=file "${files[@]}"
  exit 0
fi

differ=()
for file in "${files[@]}"; do
  if ! "$format" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    differ+=("$file")
  fi
done
if [ ${#differ[@]} -ne 0 ]; then
  printf '%s\n' "${differ[@]}"
  echo "check-format.sh: ${#differ[@]} of ${#files[@]} files are not formatted" \
    "(scripts/check-format.sh --fix)" >&2
  exit 1
fi
echo "check-format.sh: all ${#files[@]} files are formatted"
