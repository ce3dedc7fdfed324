#!/usr/bin/env bash
# Installs the browser test's driver, puppeteer-core at the version that
# package-lock.json pins, into KIT (a folder of the build), once: a kit whose
# lock file is this one is kept. Never downloads a browser: the test drives
# the system's Chromium.
#
#   tests/browser/install-kit.sh KIT
#
# Exit status 77 (a skip for CTest) where node, npm or Chromium is missing:
# the browser test skips then too.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kit=${1:?usage: install-kit.sh KIT}

if [ ! -x /usr/bin/chromium ]; then
  echo "install-kit.sh: skipped: no /usr/bin/chromium here (scripts/install-deps.sh test installs it)"
  exit 77
fi

for program in node npm; do
  if ! command -v "$program" >/dev/null; then
    echo "install-kit.sh: skipped: no $program here (Debian: nodejs)"
    exit 77
  fi
done

# The lock file is copied to installed-lock.json only once npm has finished.
if cmp -s "$here/package-lock.json" "$kit/installed-lock.json"; then
  echo "install-kit.sh: puppeteer-core already in $kit"
  exit 0
fi

mkdir -p "$kit"
rm -rf "$kit/node_modules" "$kit/installed-lock.json"
cp "$here/package.json" "$here/package-lock.json" "$kit/"
export PUPPETEER_SKIP_DOWNLOAD=1
(cd "$kit" && npm ci --no-audit --no-fund --ignore-scripts)
cp "$here/package-lock.json" "$kit/installed-lock.json"
echo "install-kit.sh: puppeteer-core $(node -p 'require(process.argv[1]).version' \
  "$kit/node_modules/puppeteer-core/package.json") in $kit"
