#!/usr/bin/env bash
# Checks of the install rules, the Debian package and the service unit.
#
#   packaging_test.sh CASE BUILD_DIR SOURCE_DIR VERSION WORK_DIR
#
# CASE: cli install unit deb_build deb_contents deb_depends maintainer_scripts.
# deb_build leaves the package in WORK_DIR/deb for the deb_* cases and
# maintainer_scripts. Exit 0 pass, 1 fail, 77 skipped (a tool is missing).
set -euo pipefail

[ $# -eq 5 ] || { echo "usage: $0 CASE BUILD_DIR SOURCE_DIR VERSION WORK_DIR" >&2; exit 2; }
case_name=$1
build=$(cd "$2" && pwd)
src=$(cd "$3" && pwd)
version=$4
work=$5

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# A skip after a failed check is still a failure.
skip() {
  if [ $failures -ne 0 ]; then
    echo "$case_name: $failures check(s) failed before: $*" >&2
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
need() {
  command -v "$1" >/dev/null || skip "$1 is not installed${2:+ ($2)}"
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tav-packaging.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

programs=(tav-server tav-admin tav-client)
# Each program's manual page, as installed under share/man.
declare -A man_page=([tav-server]=man8/tav-server.8.gz [tav-admin]=man8/tav-admin.8.gz
  [tav-client]=man1/tav-client.1.gz)
copyright_source=$src/packaging/debian/copyright
unit_source=$src/packaging/tav-server.service
example_source=$src/packaging/tav.conf.example
schema_source=$src/db/schema.sql

# Every line of the unit that keeps the server confined or running right.
required_unit_lines=(
  'ExecStart=/usr/bin/tav-server --config /etc/tav/tav.conf'
  'User=tav'
  'Group=tav'
  'Restart=always'
  'RestartSec=5s'
  'RestartPreventExitStatus=2'
  'StandardOutput=journal'
  'AmbientCapabilities=CAP_NET_BIND_SERVICE'
  'CapabilityBoundingSet=CAP_NET_BIND_SERVICE'
  'NoNewPrivileges=yes'
  'ProtectSystem=strict'
  'ProtectHome=yes'
  'PrivateTmp=yes'
  'PrivateDevices=yes'
  'ProtectKernelTunables=yes'
  'ProtectKernelModules=yes'
  'ProtectKernelLogs=yes'
  'ProtectControlGroups=yes'
  'RestrictAddressFamilies=AF_INET AF_UNIX'
  'RestrictNamespaces=yes'
  'LockPersonality=yes'
  'MemoryDenyWriteExecute=yes'
  'RestrictRealtime=yes'
  'SystemCallArchitectures=native'
  'SystemCallFilter=@system-service'
  'WantedBy=multi-user.target'
)

# Renders the manual page of program $1 at $2: no warning from man, the
# name and the version in it, and every option --help names.
check_man_page() {
  local program=$1 page=$2 out
  [ -f "$page" ] || { fail "no manual page $page"; return; }
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$tmp/man.err") ||
    fail "man -l $page exited $?"
  [ ! -s "$tmp/man.err" ] || fail "man -l $page warns: $(cat "$tmp/man.err")"
  grep -q "^NAME" <<<"$out" && grep -q "^ *$program - " <<<"$out" || fail "$page has no NAME line for $program"
  grep -qF "tav $version" <<<"$out" || fail "$page does not name version $version"
  [ -x "$build/bin/$program" ] || return 0
  local option
  for option in $("$build/bin/$program" --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
    grep -qF -- "$option" <<<"$out" || fail "$page does not describe $option, which --help names"
  done
}

# A command that enables or starts the service (try-restart, which only
# restarts a running one, is allowed).
starts_service='(systemctl|deb-systemd-helper|deb-systemd-invoke|invoke-rc\.d)([[:space:]]+-[^[:space:]]*)*[[:space:]]+(enable|start|reenable|restart|reload-or-restart)([[:space:]]|$)'

the_deb() {
  local arch debs
  arch=$(dpkg --print-architecture)
  debs=("$work"/deb/*.deb)
  [ -f "${debs[0]}" ] || { echo "FAIL: no package in $work/deb (did packaging.deb_build run?)" >&2; exit 1; }
  [ ${#debs[@]} -eq 1 ] || { echo "FAIL: more than one package: ${debs[*]}" >&2; exit 1; }
  [ "$(basename "${debs[0]}")" = "tav_${version}-1_${arch}.deb" ] ||
    fail "package file is $(basename "${debs[0]}"), not tav_${version}-1_${arch}.deb"
  deb=${debs[0]}
}

# The settings the server knows, with their defaults, read from its source.
# Prints `name = default` lines.
known_settings() {
  sed -n -e 's/^ *std::string \(db_[a-z_]*\)\( = "\(.*\)"\)\{0,1\};.*/\1 = \3/p' \
    -e 's/^ *int \([a-z_]*\) = \([0-9]*\);.*/\1 = \2/p' \
    "$src/db/database_settings.h" | sed 's/ *$//'
}

case_cli() {
  local server=$build/bin/tav-server out rc
  for p in "${programs[@]}"; do
    [ -x "$build/bin/$p" ] || fail "$build/bin/$p was not built"
  done
  [ -x "$server" ] || return

  out=$("$server" --help) || fail "tav-server --help exited $?"
  for word in 'usage: tav-server' --config --port --bind --version; do
    grep -qF -- "$word" <<<"$out" || fail "tav-server --help does not mention $word"
  done
  out=$("$server" --version) || fail "tav-server --version exited $?"
  [ "$out" = "tav-server $version" ] || fail "tav-server --version says '$out', not 'tav-server $version'"
  for p in tav-admin tav-client; do
    [ -x "$build/bin/$p" ] || continue
    out=$("$build/bin/$p" --version) || fail "$p --version exited $?"
    [ "$out" = "$p $version" ] || fail "$p --version says '$out', not '$p $version'"
  done
  # One way to take options in all three: `--name value` and `--name=value`
  # alike, and a bad one is a short usage error (one line, "try --help",
  # status 2) that names what is wrong.
  local absent=$tmp/absent.sock
  printf 'db_host = %s\n' "$absent" >"$tmp/absent.conf"
  local options_table=(
    # program | arguments (tab-separated) | status | text in the first line of standard error
    "tav-server|--config=$tmp/absent.conf	--port=1	--bind=localhost|0|no socket at '$absent'"
    "tav-server|--config	$tmp/absent.conf	--port	1	--bind	127.0.0.1|0|no socket at '$absent'"
    "tav-server|--no-such-option|2|tav-server: unknown option '--no-such-option' (try --help)"
    "tav-server|--port	0|2|tav-server: --port needs a number from 1 to 65535, not '0' (try --help)"
    "tav-server|--port=http|2|tav-server: --port needs a number from 1 to 65535, not 'http' (try --help)"
    "tav-admin|--config=$tmp/absent.conf	check|2|no socket at '$absent'"
    "tav-admin|--config	$tmp/absent.conf	check|2|no socket at '$absent'"
    "tav-admin|--no-such-option	check|2|tav-admin: unknown option '--no-such-option' (try --help)"
    "tav-client|--port=1	--host	127.0.0.1	--id=x	--password-file=/dev/null	friends|2|holds no password"
    "tav-client|--no-such-option|2|tav-client: unknown option --no-such-option (try --help)"
    "tav-client|--port	0|2|tav-client: --port needs a number from 1 to 65535, not '0' (try --help)"
  )
  local row program args want_rc want_err first
  for row in "${options_table[@]}"; do
    IFS='|' read -r program args want_rc want_err <<<"$row"
    [ -x "$build/bin/$program" ] || continue
    IFS=$'\t' read -r -a argv <<<"$args"
    rc=0
    env -u TAV_DB_HOST -u TAV_DB_NAME -u TAV_DB_USER -u TAV_DB_PASSWORD \
      timeout 60 "$build/bin/$program" "${argv[@]}" </dev/null >"$tmp/out" 2>"$tmp/err" || rc=$?
    first=$(head -n 1 "$tmp/err")
    [ $rc -eq "$want_rc" ] || fail "$program ${argv[*]}: exit $rc, not $want_rc ($(cat "$tmp/err"))"
    grep -qF -- "$want_err" <<<"$first" || fail "$program ${argv[*]}: standard error '$first' lacks '$want_err'"
    if [ "$want_rc" -eq 2 ] && grep -q 'try --help' <<<"$want_err"; then
      [ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "$program ${argv[*]}: the usage error is not one line: $(cat "$tmp/err")"
    fi
  done

  # The example is a file the server accepts: with the database out of
  # reach it gets as far as connecting. A setting it does not know stops
  # it at exit 2 instead, which shows the file really is read.
  local env=(env -u TAV_DB_NAME -u TAV_DB_USER -u TAV_DB_PASSWORD TAV_DB_HOST="$tmp/absent.sock")
  rc=0
  out=$("${env[@]}" timeout 60 "$server" --config "$example_source" 2>"$tmp/err") || rc=$?
  [ $rc -eq 0 ] && [ "$out" = "DB Connection failed!" ] ||
    fail "tav-server --config tav.conf.example: exit $rc, output '$out', errors '$(cat "$tmp/err")'"
  { cat "$example_source"; echo "db_no_such_setting = 1"; } >"$tmp/bad.conf"
  rc=0
  "${env[@]}" timeout 60 "$server" --config "$tmp/bad.conf" >/dev/null 2>&1 || rc=$?
  [ $rc -eq 2 ] || fail "tav-server with an unknown setting exited $rc, not 2"

  # run-demo.sh checks TAV_PORT before it installs, builds or announces
  # anything: a copy of it runs beside stubs that only say they were reached.
  local demo=$tmp/demo
  mkdir -p "$demo/scripts"
  cp "$src/scripts/run-demo.sh" "$demo/scripts/"
  for stub in install-deps.sh private-db.sh; do
    printf '#!/bin/sh\necho "reached %s" >&2\nexit 3\n' "$stub" >"$demo/scripts/$stub"
    chmod +x "$demo/scripts/$stub"
  done
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
print(s.getsockname()[1], flush=True); time.sleep(120)' >"$tmp/held-port" &
  local holder=$! held=
  for _ in $(seq 50); do
    held=$(cat "$tmp/held-port")
    [ -n "$held" ] && break
    sleep 0.1
  done
  local demo_table=(
    # TAV_PORT | status | text on standard error
    "abc|2|TAV_PORT must be a number from 1 to 65535, not 'abc'"
    "0|2|TAV_PORT must be a number from 1 to 65535, not '0'"
    "65536|2|TAV_PORT must be a number from 1 to 65535, not '65536'"
    "-5|2|TAV_PORT must be a number from 1 to 65535, not '-5'"
    "$held|2|Port $held on 127.0.0.1 is already in use"
  )
  for row in "${demo_table[@]}"; do
    IFS='|' read -r value want_rc want_err <<<"$row"
    rc=0
    TAV_PORT=$value timeout 30 bash "$demo/scripts/run-demo.sh" >"$tmp/out" 2>"$tmp/err" || rc=$?
    [ $rc -eq "$want_rc" ] && grep -qF -- "$want_err" "$tmp/err" && [ ! -s "$tmp/out" ] ||
      fail "TAV_PORT=$value run-demo.sh: exit $rc, output '$(cat "$tmp/out")', errors '$(cat "$tmp/err")'"
  done
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true

  # Each setting appears in the example with its default and a comment
  # just above it.
  local settings
  settings=$(known_settings)
  [ "$(wc -l <<<"$settings")" -ge 4 ] || fail "found only these settings in database_settings.h: $settings"
  while IFS= read -r line; do
    local name=${line%% =*} default=${line#*= }
    [ "$default" = "$line" ] && default=
    local found
    found=$(grep -n -E "^${name}[[:space:]]*=" "$example_source" || true)
    if [ -z "$found" ]; then
      fail "tav.conf.example has no line for $name"
      continue
    fi
    local number=${found%%:*} value
    value=$(sed -E "s/^${name}[[:space:]]*=[[:space:]]*//; s/[[:space:]]*$//" <<<"${found#*:}")
    [ "$value" = "$default" ] || fail "tav.conf.example sets $name to '$value', the default is '$default'"
    sed -n "$((number - 1))p" "$example_source" | grep -q '^#' ||
      fail "tav.conf.example: no comment just above $name"
  done <<<"$settings"
}

case_install() {
  local prefix=$tmp/prefix unit_prefix=$tmp/unit-prefix
  cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install exited non-zero"; return; }
  for p in "${programs[@]}"; do
    [ -f "$prefix/bin/$p" ] && [ -x "$prefix/bin/$p" ] || fail "bin/$p not installed (or not executable)"
  done
  if [ -x "$prefix/bin/tav-server" ]; then
    [ "$("$prefix/bin/tav-server" --version)" = "tav-server $version" ] ||
      fail "the installed tav-server does not answer --version"
  fi
  need man "package man-db"
  for p in "${programs[@]}"; do
    check_man_page "$p" "$prefix/share/man/${man_page[$p]}"
  done
  cmp -s "$copyright_source" "$prefix/share/doc/tav/copyright" || fail "share/doc/tav/copyright missing or not packaging/debian/copyright"
  cmp -s "$schema_source" "$prefix/share/tav/schema.sql" || fail "share/tav/schema.sql missing or not db/schema.sql"
  cmp -s "$example_source" "$prefix/share/tav/tav.conf.example" ||
    fail "share/tav/tav.conf.example missing or not packaging/tav.conf.example"
  # The unit names /usr/bin and /etc: a plain install leaves it out.
  [ ! -e "$prefix/lib/systemd" ] || fail "a plain install put a unit under lib/systemd"
  [ -z "$(find "$prefix" -path "$prefix/etc" -prune -o -name '*.service' -print)" ] ||
    fail "a plain install put a unit in place"

  cmake --install "$build" --prefix "$unit_prefix" --component systemd >"$tmp/install-unit.log" 2>&1 ||
    { cat "$tmp/install-unit.log" >&2; fail "cmake --install --component systemd exited non-zero"; return; }
  cmp -s "$unit_source" "$unit_prefix/lib/systemd/system/tav-server.service" ||
    fail "--component systemd did not put the unit in lib/systemd/system"
  [ ! -e "$unit_prefix/bin" ] || fail "--component systemd installed programs too"
}

case_unit() {
  for line in "${required_unit_lines[@]}"; do
    grep -qFx -- "$line" "$unit_source" || fail "tav-server.service lacks the line '$line'"
  done
  grep -Eq '^LimitNOFILE=[0-9]+$' "$unit_source" || fail "tav-server.service sets no LimitNOFILE"
  # One line each: a second one would quietly win.
  for key in Restart RestartSec RestartPreventExitStatus; do
    [ "$(grep -c "^$key=" "$unit_source")" -eq 1 ] || fail "tav-server.service sets $key= more than once"
  done
  grep -Eq '^(DynamicUser=yes|ReadWritePaths=)' "$unit_source" &&
    fail "tav-server.service sets DynamicUser or ReadWritePaths, which it does not need"

  need systemd-analyze "package systemd"
  [ -x "$build/bin/tav-server" ] || { fail "tav-server was not built"; return; }
  # Does systemd-analyze work here at all? A trivial unit must verify clean.
  mkdir "$tmp/units"
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=%s --version\n' "$build/bin/tav-server" \
    >"$tmp/units/tav-probe.service"
  if ! systemd-analyze verify "$tmp/units/tav-probe.service" >"$tmp/probe.out" 2>&1 ||
    [ -s "$tmp/probe.out" ]; then
    cat "$tmp/probe.out"
    skip "systemd-analyze verify does not work in this environment"
  fi
  # The unit as packaged, its program pointed at the one just built. Any
  # warning counts: verify exits 0 on unknown keys and bad values.
  sed "s#^ExecStart=/usr/bin/tav-server #ExecStart=$build/bin/tav-server #" "$unit_source" \
    >"$tmp/units/tav-server.service"
  grep -q "^ExecStart=$build/bin/tav-server " "$tmp/units/tav-server.service" ||
    fail "could not point ExecStart at the built program"
  local rc=0
  systemd-analyze verify "$tmp/units/tav-server.service" >"$tmp/verify.out" 2>&1 || rc=$?
  if [ $rc -ne 0 ] || [ -s "$tmp/verify.out" ]; then
    cat "$tmp/verify.out" >&2
    fail "systemd-analyze verify: exit $rc, output above"
  fi
  # The exposure score, where this systemd can rate a unit offline.
  if systemd-analyze security --offline=yes "$tmp/units/tav-probe.service" >/dev/null 2>&1; then
    local score
    score=$(systemd-analyze security --offline=yes "$tmp/units/tav-server.service" 2>&1 |
      sed -n 's/.*Overall exposure level for tav-server.service: \([0-9.]*\).*/\1/p')
    if [ -z "$score" ]; then
      fail "systemd-analyze security gave no exposure level"
    elif ! awk -v s="$score" 'BEGIN { exit !(s <= 1.8) }'; then
      fail "exposure level $score is above 1.8: some sandboxing was lost"
    else
      echo "exposure level $score"
    fi
  fi
}

case_deb_build() {
  need dpkg-deb
  for tool in cpack dpkg-shlibdeps file; do
    command -v "$tool" >/dev/null || { fail "$tool is not installed (packages: see packaging/DEPENDS.txt)"; return; }
  done
  [ -f "$build/CPackConfig.cmake" ] || { fail "no CPackConfig.cmake in $build"; return; }
  rm -rf "$work/deb"
  mkdir -p "$work/deb"
  (cd "$build" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb") >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; return; }
  rm -rf "$work/deb/_CPack_Packages"
  the_deb
  dpkg-deb --info "$deb" >/dev/null || fail "dpkg-deb cannot read $deb"
}

case_deb_contents() {
  need dpkg-deb
  the_deb
  dpkg-deb --contents "$deb" >"$tmp/contents"
  # `perms owner/group size date time ./path [-> target]`
  awk '{ print $6 }' "$tmp/contents" | sed 's#/$##' >"$tmp/paths"
  local unit_path=
  for p in ./usr/lib/systemd/system/tav-server.service ./lib/systemd/system/tav-server.service; do
    grep -qFx "$p" "$tmp/paths" && unit_path=$p
  done
  [ -n "$unit_path" ] || fail "the package has no lib/systemd/system/tav-server.service"
  for p in ./usr/bin/tav-server ./usr/bin/tav-admin ./usr/bin/tav-client \
    ./usr/share/tav/schema.sql ./usr/share/tav/tav.conf.example ./usr/share/doc/tav/copyright \
    ./usr/share/man/man8/tav-server.8.gz ./usr/share/man/man8/tav-admin.8.gz \
    ./usr/share/man/man1/tav-client.1.gz; do
    grep -qFx "$p" "$tmp/paths" || fail "the package lacks $p"
  done
  for p in "${programs[@]}"; do
    grep -Eq "^-rwxr-xr-x root/root .* \./usr/bin/$p\$" "$tmp/contents" ||
      fail "/usr/bin/$p is not -rwxr-xr-x root/root"
  done
  if awk '$2 != "root/root"' "$tmp/contents" | grep -q .; then
    fail "files not owned by root: $(awk '$2 != "root/root" { print $6 }' "$tmp/contents" | tr '\n' ' ')"
  fi
  # /etc/tav/tav.conf comes from postinst; an enabled unit would show up
  # as a .wants link.
  ! grep -q '^\./etc' "$tmp/paths" || fail "the package ships files in /etc: $(grep '^\./etc' "$tmp/paths" | tr '\n' ' ')"
  ! grep -q '\.wants/' "$tmp/paths" || fail "the package enables the unit"

  dpkg-deb -x "$deb" "$tmp/root"
  cmp -s "$unit_source" "$tmp/root/$unit_path" || fail "the packaged unit differs from packaging/tav-server.service"
  cmp -s "$schema_source" "$tmp/root/usr/share/tav/schema.sql" || fail "the packaged schema.sql differs from db/schema.sql"
  cmp -s "$example_source" "$tmp/root/usr/share/tav/tav.conf.example" || fail "the packaged tav.conf.example differs"
  cmp -s "$copyright_source" "$tmp/root/usr/share/doc/tav/copyright" || fail "the packaged copyright differs"
  if command -v man >/dev/null; then
    for p in "${programs[@]}"; do
      check_man_page "$p" "$tmp/root/usr/share/man/${man_page[$p]}"
    done
  else
    fail "man is not installed (package man-db): the packaged manual pages were not rendered"
  fi
  # lintian's verdict, but for what a package built by cpack, not from a
  # Debian source, cannot have (a Debian changelog) and the maintainer
  # scripts' deliberate systemctl calls (daemon-reload, try-restart).
  if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
    grep -E '^[EW]: ' "$tmp/lintian" | grep -vE ': (no-changelog|maintainer-script-calls-systemctl) ' \
      >"$tmp/lintian-left" || true
    [ ! -s "$tmp/lintian-left" ] || fail "lintian: $(cat "$tmp/lintian-left")"
  else
    fail "lintian is not installed (package lintian)"
  fi
  local out
  out=$("$tmp/root/usr/bin/tav-server" --version) || fail "the packaged tav-server does not run"
  [ "$out" = "tav-server $version" ] || fail "the packaged tav-server --version says '$out'"

  local field
  [ "$(dpkg-deb -f "$deb" Package)" = tav ] || fail "Package is not tav"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "Version is $(dpkg-deb -f "$deb" Version), not $version-1"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong Architecture"
  dpkg-deb -f "$deb" Maintainer | grep -Eq '^[^<]+ <[^@ ]+@[^> ]+>$' || fail "Maintainer is not 'Name <address>'"
  for field in Description Section Priority; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "the package has no $field"
  done
  [ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] || fail "the package has no long description"

  dpkg-deb -e "$deb" "$tmp/control"
  [ ! -e "$tmp/control/conffiles" ] || fail "the package declares conffiles: $(cat "$tmp/control/conffiles")"
  for script in postinst prerm postrm; do
    [ -x "$tmp/control/$script" ] || { fail "the package has no executable $script"; continue; }
    sh -n "$tmp/control/$script" || fail "$script does not parse"
    cmp -s "$src/packaging/debian/$script" "$tmp/control/$script" || fail "the packaged $script differs from the source"
    if grep -v '^[[:space:]]*#' "$tmp/control/$script" |
      grep -Eq "$starts_service"; then
      fail "$script enables or starts the service"
    fi
  done
}

# Names of the packages in a Depends field, alternatives included.
depends_names() {
  tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:[a-z0-9]+$//; s/[[:space:]]//g' | grep -v '^$' | sort -u
}

case_deb_depends() {
  need dpkg-deb
  need readelf "package binutils"
  the_deb
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  depends_names <<<"$depends" >"$tmp/depends"
  for p in libmysql++3v5 libsodium23 libmariadb3 adduser; do
    grep -qFx "$p" "$tmp/depends" || fail "Depends does not name $p"
  done
  # Every library a packaged program loads directly comes from a package
  # in Depends.
  dpkg-deb -x "$deb" "$tmp/root"
  for p in "${programs[@]}"; do
    local program=$tmp/root/usr/bin/$p
    [ -x "$program" ] || { fail "no /usr/bin/$p in the package"; continue; }
    local needed
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [ -n "$needed" ] || { fail "$p needs no shared library? readelf found none"; continue; }
    ldd "$program" >"$tmp/ldd" || { fail "ldd $p failed"; continue; }
    for lib in $needed; do
      local path owner=
      path=$(awk -v lib="$lib" '$1 == lib && $2 == "=>" { print $3 }' "$tmp/ldd")
      [ -n "$path" ] || { fail "$p: ldd does not resolve $lib"; continue; }
      # dpkg knows a file by the path its package gave it: /lib or /usr/lib.
      for candidate in "$path" "$(readlink -f "$path")" "/usr${path#/usr}" "${path#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1 | sed 's/:.*//') && [ -n "$owner" ] && break
      done
      if [ -z "$owner" ]; then
        fail "$p: no package owns $path ($lib)"
      elif ! grep -qFx "$owner" "$tmp/depends"; then
        fail "$p needs $lib from $owner, which Depends does not name"
      fi
    done
  done
}

# Runs the maintainer scripts against a scratch root ($DPKG_ROOT), the
# commands that would touch the real system replaced by stubs that log.
case_maintainer_scripts() {
  need dpkg-deb
  the_deb
  local root=$tmp/root ctl=$tmp/control stub=$tmp/stub state=$tmp/state
  mkdir -p "$root" "$stub" "$state"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -e "$deb" "$ctl"
  : >"$state/passwd"
  : >"$state/group"
  : >"$state/log"

  cat >"$stub/getent" <<EOF
#!/bin/sh
grep -q "^\$2:" "$state/\$1"
EOF
  cat >"$stub/addgroup" <<EOF
#!/bin/sh
echo "addgroup \$*" >>"$state/log"
for last; do :; done
echo "\$last:x:999:" >>"$state/group"
EOF
  cat >"$stub/adduser" <<EOF
#!/bin/sh
echo "adduser \$*" >>"$state/log"
for last; do :; done
echo "\$last:x:999:999::/nonexistent:/usr/sbin/nologin" >>"$state/passwd"
EOF
  for tool in chown systemctl deb-systemd-helper deb-systemd-invoke invoke-rc.d; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$state/log" >"$stub/$tool"
  done
  chmod +x "$stub"/*

  run() {
    local rc=0
    env PATH="$stub:$PATH" DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=tav "$ctl/$1" "${@:2}" \
      >"$tmp/script.out" 2>&1 || rc=$?
    return $rc
  }
  local conf=$root/etc/tav/tav.conf

  # First install.
  run postinst configure || fail "postinst configure (first install) failed: $(cat "$tmp/script.out")"
  grep -q '^addgroup .*--system.* tav$' "$state/log" || fail "postinst did not make the system group tav"
  grep -q '^adduser .*--system.*--ingroup tav.* tav$' "$state/log" || fail "postinst did not make the system user tav"
  grep -q '^adduser .*--no-create-home' "$state/log" || fail "postinst gives tav a home directory"
  [ -f "$conf" ] || fail "postinst did not create /etc/tav/tav.conf"
  if [ -f "$conf" ]; then
    cmp -s "$conf" "$root/usr/share/tav/tav.conf.example" || fail "/etc/tav/tav.conf is not the example"
    [ "$(stat -c %a "$conf")" = 640 ] || fail "/etc/tav/tav.conf has mode $(stat -c %a "$conf"), not 640"
  fi
  grep -Eq "^chown root:tav $root/etc/tav/tav\\.conf(\\.dpkg-new)?\$" "$state/log" ||
    fail "postinst did not give tav.conf to root:tav: $(grep chown "$state/log" || echo 'no chown')"
  [ -z "$(find "$root/etc/tav" -name '*.dpkg-new')" ] || fail "postinst left a .dpkg-new file"
  [ "$(stat -c %a "$root/etc/tav")" = 755 ] || fail "/etc/tav has mode $(stat -c %a "$root/etc/tav")"
  if grep -Eq "$starts_service" "$state/log"; then
    fail "postinst enabled or started the service: $(cat "$state/log")"
  fi

  # Upgrade, after the operator filled in the file and tightened it.
  echo "db_user = tav" >>"$conf"
  chmod 600 "$conf"
  cp "$conf" "$tmp/edited"
  : >"$state/log"
  run postinst configure "$version-1" || fail "postinst configure (upgrade) failed: $(cat "$tmp/script.out")"
  cmp -s "$conf" "$tmp/edited" || fail "an upgrade changed the operator's tav.conf"
  [ "$(stat -c %a "$conf")" = 600 ] || fail "an upgrade reset the mode of tav.conf"
  ! grep -Eq '^(adduser|addgroup|chown)' "$state/log" || fail "an upgrade redid the user or the file: $(cat "$state/log")"

  ! run postinst no-such-action || fail "postinst accepted an unknown action"
  run prerm upgrade "$version-1" || fail "prerm upgrade failed"
  run prerm remove || fail "prerm remove failed"
  run postrm remove || fail "postrm remove failed"
  [ -f "$conf" ] || fail "removing (not purging) deleted tav.conf"

  # Purge: the configuration and an operator's enable link go; a file the
  # operator added stays, with its directory.
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -s /usr/lib/systemd/system/tav-server.service "$root/etc/systemd/system/multi-user.target.wants/tav-server.service"
  echo "db_user = root" >"$root/etc/tav/admin.conf"
  run postrm purge || fail "postrm purge failed: $(cat "$tmp/script.out")"
  [ ! -e "$conf" ] || fail "purge left /etc/tav/tav.conf"
  [ -f "$root/etc/tav/admin.conf" ] || fail "purge deleted a file the package did not make"
  [ ! -L "$root/etc/systemd/system/multi-user.target.wants/tav-server.service" ] ||
    fail "purge left the unit's enable link"
  rm "$root/etc/tav/admin.conf"
  run postrm purge || fail "postrm purge (again) failed"
  [ ! -e "$root/etc/tav" ] || fail "purge left an empty /etc/tav"
}

case "$case_name" in
cli | install | unit | deb_build | deb_contents | deb_depends | maintainer_scripts) "case_$case_name" ;;
*)
  echo "unknown case: $case_name" >&2
  exit 2
  ;;
esac

if [ $failures -ne 0 ]; then
  echo "$case_name: $failures check(s) failed" >&2
  exit 1
fi
echo "$case_name: passed"
