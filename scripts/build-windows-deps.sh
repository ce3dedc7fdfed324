#!/usr/bin/env bash
# Builds the libraries tav-server links for 64-bit Windows, which Debian
# packages only for Linux: libsodium, OpenSSL (for the TLS port), MariaDB
# Connector/C and MySQL++, from
# Debian's own source packages, with the mingw-w64 compilers
# (cmake/mingw-w64-x86_64-posix.cmake). Prints the install prefix on its last
# line of output, for -DTAV_WINDOWS_PREFIX=...
#
#   scripts/build-windows-deps.sh
#
# The result is cached outside the clone, keyed by the Debian versions of the
# four libraries on this machine and by this script's own text:
#   ${TAV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tav-mingw}
# A second run with nothing changed only prints the prefix. The sources come
# through apt-get source with a private apt state (lists and downloads under
# the cache), whose deb-src entries mirror the machine's own Debian ones; the
# machine's apt setup is left as it is.
#
# Connector/C and MySQL++ become DLLs (both are LGPL: an operator can replace
# them); libsodium and OpenSSL are linked in. Logs: <cache>/work/*.log.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${TAV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tav-mingw}
jobs=${TAV_CI_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64-posix.cmake

say() { echo "build-windows-deps: $*" >&2; }
die() {
  say "$*"
  exit 1
}

command -v "$host-g++-posix" >/dev/null ||
  die "no $host-g++-posix (Debian: g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix)"
for tool in apt-get dpkg-source cmake make autoreconf libtoolize patch; do
  command -v "$tool" >/dev/null ||
    die "$tool is missing (Debian: apt dpkg-dev cmake make autoconf automake libtool patch)"
done

# The versions wanted: those of the Linux build on this machine, so that both
# builds talk to the database with the same library code.
host_version() {
  # A binary-only rebuild (+bN) has its source's version.
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null | sed 's/+b[0-9]*$//' || true
}
want_sodium=$(host_version libsodium-dev)
want_mariadb=$(host_version libmariadb-dev)
want_mysqlpp=$(host_version libmysql++-dev)
want_openssl=$(host_version libssl-dev)
# The text alone: sha256sum of the paths would also name where the clone is,
# and every clone would build its own.
recipe=$(cat "${BASH_SOURCE[0]}" "$toolchain" | sha256sum | cut -c1-12)
key="sodium-${want_sodium:-any}_openssl-${want_openssl:-any}_mariadb-${want_mariadb:-any}_mysqlpp-${want_mysqlpp:-any}_$recipe"
key=${key//[^A-Za-z0-9._+-]/_}
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  say "cached: $(cat "$prefix/.complete")"
  echo "$prefix"
  exit 0
fi

work=$cache/work
# Earlier builds that did not finish, and this one's leftovers.
for old in "$cache"/sodium-*; do
  [ -d "$old" ] && [ ! -f "$old/.complete" ] && rm -rf "$old"
done
rm -rf "$work" "$prefix"
mkdir -p "$work/src" "$prefix/lib/pkgconfig" "$prefix/include" "$prefix/bin"

# --- sources through apt-get source, with apt state of our own -------------
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
# deb-src twins of the machine's Debian entries, in both source formats.
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(.*debian.*\)$/deb-src \1/p' "$f"
  done
} >"$apt_dir/sources.list"
: >"$apt_dir/debian.sources"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # Each stanza whose address is Debian's, as a source stanza.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /URIs:[^\n]*debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" \
    >>"$apt_dir/debian.sources"
done
mkdir -p "$apt_dir/sources.list.d"
cp "$apt_dir/debian.sources" "$apt_dir/sources.list.d/debian.sources"
[ -s "$apt_dir/sources.list" ] || [ -s "$apt_dir/debian.sources" ] ||
  die "no Debian entry in /etc/apt/sources.list*: cannot add a deb-src one"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root"
  -o "Debug::NoLocking=1")
say "reading the source package lists"
apt-get "${apt_opts[@]}" -qq update >"$work/apt-update.log" 2>&1 ||
  die "apt-get update of the deb-src lists failed: $work/apt-update.log"

# fetch SOURCE WANTED: the source package at the wanted version or, where
# that one cannot be had (a mirror without it), the newest the lists name that
# can. Prints the version fetched.
fetch() {
  local source=$1 wanted=$2 version
  (
    cd "$work/src"
    : >"$work/fetch-$source.log"
    for version in $wanted $(apt-cache "${apt_opts[@]}" showsrc "$source" |
      sed -n 's/^Version: //p' | sort -rV); do
      if apt-get "${apt_opts[@]}" -qq source --download-only "$source=$version" \
        >>"$work/fetch-$source.log" 2>&1; then
        [ "$version" = "$wanted" ] || say "$source ${wanted:-?} cannot be fetched; taking $version"
        echo "$version"
        exit 0
      fi
    done
    # A mirror may hold the upstream tarball without Debian's part: build
    # from upstream then, and say so.
    for version in $wanted $(apt-cache "${apt_opts[@]}" showsrc "$source" |
      sed -n 's/^Version: //p' | sort -rV); do
      local upstream=${version#*:}
      upstream=${upstream%-*}
      if ls "$source"_"$upstream".orig.tar.* >/dev/null 2>&1; then
        say "$source $version: only the upstream tarball can be fetched; building it" \
          "without Debian's patches ($work/fetch-$source.log)"
        touch "$source.upstream-only"
        echo "$version"
        exit 0
      fi
    done
    exit 1
  ) || die "cannot fetch the source package $source: $work/fetch-$source.log"
}

# unpack SOURCE VERSION DIR: dpkg-source -x (Debian's patches applied), or
# the upstream tarball alone where that is all there is.
unpack() {
  local dsc=$work/src/${1}_${2#*:}.dsc upstream=${2#*:}
  upstream=${upstream%-*}
  if [ -f "$work/src/$1.upstream-only" ]; then
    mkdir -p "$3"
    tar -xf "$(ls "$work/src/$1_$upstream".orig.tar.* | grep -v '\.asc$' | head -n 1)" \
      -C "$3" --strip-components=1
    return
  fi
  dpkg-source --no-check -x "$dsc" "$3" >"$work/unpack-$1.log" 2>&1 ||
    die "dpkg-source -x $dsc failed: $work/unpack-$1.log"
}

sodium_version=$(fetch libsodium "$want_sodium")
mariadb_version=$(fetch mariadb "$want_mariadb")
mysqlpp_version=$(fetch mysql++ "$want_mysqlpp")
openssl_version=$(fetch openssl "$want_openssl")

# --- libsodium: autotools, static --------------------------------------------
say "libsodium $sodium_version"
unpack libsodium "$sodium_version" "$work/libsodium"
(
  cd "$work/libsodium"
  # Debian's tarball is a snapshot of the repository, without configure.
  [ -x configure ] || autoreconf -fi >"$work/libsodium.log" 2>&1
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking CFLAGS="-O2" >"$work/libsodium.log" 2>&1
  make -j "$jobs" >>"$work/libsodium.log" 2>&1
  make install >>"$work/libsodium.log" 2>&1
) || die "libsodium did not build; the end of $work/libsodium.log: $(tail -n 20 "$work/libsodium.log")"

# --- OpenSSL: its own Configure, static, the libraries alone -----------------
# No engines, modules or legacy provider: the TLS port needs the default
# provider only, and a program that loads nothing at run time finds nothing
# planted beside it. The folder for OpenSSL's own configuration file is
# OpenSSL's usual one on Windows, which only an administrator can write, not
# a path of this machine's that on Windows would name any user's folder.
say "OpenSSL $openssl_version"
unpack openssl "$openssl_version" "$work/openssl"
(
  cd "$work/openssl"
  ./Configure mingw64 no-shared no-tests no-engine no-dso no-module no-legacy \
    --prefix="$prefix" --openssldir="C:/Program Files/Common Files/SSL" --libdir=lib CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib \
    RC=$host-windres
  make -j "$jobs" build_libs
  make install_dev
) >"$work/openssl.log" 2>&1 ||
  die "OpenSSL did not build; the end of $work/openssl.log: $(tail -n 20 "$work/openssl.log")"

# --- MariaDB Connector/C: its own CMake project inside the server's source ---
# Only the libmariadb folder is unpacked (the full source is over 100 MB);
# none of Debian's patches for this version touches it, which is checked.
say "MariaDB Connector/C from mariadb $mariadb_version"
upstream=${mariadb_version#*:}
upstream=${upstream%-*}
orig=$work/src/mariadb_$upstream.orig.tar.gz
[ -f "$orig" ] || orig=$(ls "$work"/src/mariadb_"$upstream".orig.tar.* | grep -v '\.asc$' | head -n 1)
mkdir -p "$work/mariadb"
tar -xf "$orig" -C "$work/mariadb" --strip-components=1 --wildcards '*/libmariadb/*'
tar -xf "$work"/src/mariadb_"${mariadb_version#*:}".debian.tar.* -C "$work/mariadb"
if [ -f "$work/mariadb/debian/patches/series" ]; then
  while read -r patch _; do
    case $patch in '' | '#'*) continue ;; esac
    if grep -q '^+++ [^/]*/libmariadb/' "$work/mariadb/debian/patches/$patch"; then
      (cd "$work/mariadb" && patch -p1 -s <"debian/patches/$patch") ||
        die "Debian's patch $patch does not apply to libmariadb"
    fi
  done <"$work/mariadb/debian/patches/series"
fi
(
  cmake -S "$work/mariadb/libmariadb" -B "$work/mariadb-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DINSTALL_LIBDIR=lib -DINSTALL_BINDIR=bin \
    -DINSTALL_INCLUDEDIR=include/mariadb -DINSTALL_PLUGINDIR=lib/plugin \
    -DWITH_UNIT_TESTS=OFF -DWITH_EXTERNAL_ZLIB=OFF -DWITH_CURL=OFF -DWITH_SSL=SCHANNEL \
    -DCLIENT_PLUGIN_DIALOG=STATIC -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC \
    -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC \
    -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC -DCLIENT_PLUGIN_REMOTE_IO=OFF
  cmake --build "$work/mariadb-build" -j "$jobs"
  cmake --install "$work/mariadb-build"
) >"$work/mariadb.log" 2>&1 ||
  die "MariaDB Connector/C did not build; the end of $work/mariadb.log: $(tail -n 30 "$work/mariadb.log")"

# Its import library is named after the DLL (liblibmariadb.dll.a); the usual
# name lets -lmariadb find it.
[ -f "$prefix/lib/libmariadb.dll.a" ] || cp "$prefix/lib/liblibmariadb.dll.a" "$prefix/lib/libmariadb.dll.a"

# --- MySQL++: the library's sources with a small CMake project of ours -------
# Its own build is autoconf for POSIX systems and Bakefile makefiles for
# Windows that expect Connector/C in C:\Program Files; the sources need
# neither (mysql++.h, querydef.h and ssqls.h come generated).
say "MySQL++ $mysqlpp_version"
unpack mysql++ "$mysqlpp_version" "$work/mysqlpp"
mkdir -p "$work/mysqlpp-cmake"
cat >"$work/mysqlpp-cmake/CMakeLists.txt" <<'EOF_CMAKE'
cmake_minimum_required(VERSION 3.16)
project(mysqlpp CXX)
file(GLOB sources ${MYSQLPP_SOURCE}/lib/*.cpp)
file(GLOB headers ${MYSQLPP_SOURCE}/lib/*.h)
add_library(mysqlpp SHARED ${sources})
set_target_properties(mysqlpp PROPERTIES PREFIX "" OUTPUT_NAME mysqlpp IMPORT_PREFIX lib)
# MySQL's old C API headers brought windows.h along; MariaDB's do not.
target_compile_definitions(mysqlpp PRIVATE MYSQLPP_MAKING_DLL WIN32_LEAN_AND_MEAN
                           _WIN32_WINNT=0x0601)
target_compile_options(mysqlpp PRIVATE "SHELL:-include winsock2.h" "SHELL:-include windows.h")
target_include_directories(mysqlpp PRIVATE ${MYSQLPP_SOURCE}/lib ${MYSQLPP_DEPS}/include/mariadb)
target_link_libraries(mysqlpp PRIVATE ${MYSQLPP_DEPS}/lib/libmariadb.dll.a -lws2_32)
target_link_options(mysqlpp PRIVATE -static-libgcc -static-libstdc++
                    -Wl,-Bstatic,--whole-archive -lwinpthread -Wl,--no-whole-archive,-Bdynamic)
install(TARGETS mysqlpp RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${headers} DESTINATION include/mysql++)
EOF_CMAKE
(
  cmake -S "$work/mysqlpp-cmake" -B "$work/mysqlpp-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DMYSQLPP_SOURCE="$work/mysqlpp" -DMYSQLPP_DEPS="$prefix"
  cmake --build "$work/mysqlpp-build" -j "$jobs"
  cmake --install "$work/mysqlpp-build"
) >"$work/mysqlpp.log" 2>&1 ||
  die "MySQL++ did not build; the end of $work/mysqlpp.log: $(tail -n 30 "$work/mysqlpp.log")"

# --- pkg-config files for the tav build ----------------------------------------
cat >"$prefix/lib/pkgconfig/libmariadb.pc" <<EOF_PC
prefix=$prefix
Name: libmariadb
Description: MariaDB Connector/C for Windows (from mariadb $mariadb_version)
Version: ${mariadb_version#*:}
Cflags: -I\${prefix}/include/mariadb
Libs: -L\${prefix}/lib -lmariadb -lws2_32
EOF_PC
[ -f "$prefix/lib/pkgconfig/libsodium.pc" ] || die "libsodium installed no libsodium.pc"
for dll in libmariadb.dll mysqlpp.dll; do
  [ -f "$prefix/bin/$dll" ] || [ -f "$prefix/lib/$dll" ] || die "$dll was not installed"
  [ -f "$prefix/lib/$dll" ] && mv "$prefix/lib/$dll" "$prefix/bin/"
done
[ -f "$prefix/lib/pkgconfig/openssl.pc" ] || die "OpenSSL installed no openssl.pc"
printf 'libsodium %s, openssl %s, mariadb %s (Connector/C), mysql++ %s%s\n' "$sodium_version" \
  "$openssl_version" "$mariadb_version" "$mysqlpp_version" \
  "$([ -f "$work/src/mysql++.upstream-only" ] && echo ' (upstream tarball only)')" \
  >"$prefix/.complete"
say "built: $(cat "$prefix/.complete")"
echo "$prefix"
