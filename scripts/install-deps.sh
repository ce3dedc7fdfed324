#!/usr/bin/env bash
# Installs the Debian packages tav needs that are not there yet.
#   scripts/install-deps.sh run    what building and running needs
#   scripts/install-deps.sh test   that, plus what the test suite needs
set -euo pipefail

what=${1:-run}
packages=(cmake g++ make pkgconf libmysql++-dev libsodium-dev libreadline-dev libssl-dev openssl
          mariadb-server mariadb-client libnats-dev nats-server prometheus-cpp-dev libboost-dev)
if [ "$what" = test ]; then
  packages+=(googletest libgtest-dev clang libclang-rt-14-dev clang-format python3 dpkg-dev file
            man-db lintian)
  # The demo's test fetches the web page over HTTPS.
  packages+=(curl)
  # A real load balancer in front of the server, speaking the PROXY protocol.
  packages+=(haproxy)
  # The test of hosts apart: network namespaces, a cut, a delayed link.
  packages+=(iproute2 nftables vde-switch vde-wirefilter)
  # The Windows cross build, its libraries from source packages, wine.
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 autoconf automake
             libtool patch)
  # The page in a real browser: Chromium, and a Korean font for its
  # screenshots.
  packages+=(chromium fonts-nanum)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
# The browser test's driver runs on node with npm. Asked for by command, not
# by package: a node from elsewhere (with its own npm) holds Debian's
# packages back, and asking apt for them beside it fails.
if [ "$what" = test ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo)
elif command -v sudo >/dev/null 2>&1 && [ -t 0 ]; then
  as_root=(sudo)  # asks for the password
else
  echo "These Debian packages are missing and this user cannot install them:" >&2
  echo "  ${missing[*]}" >&2
  echo "Ask an administrator to run:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
