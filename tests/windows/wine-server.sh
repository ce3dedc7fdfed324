#!/bin/bash
# tav-server.exe under wine in place of the Linux server, for the end-to-end
# tests (configure the POSIX build with -DTAV_TEST_SERVER=<this script>).
# The private database listens on loopback TCP as well when TAV_DB_TCP_PORT
# is set; a Windows program cannot reach its Unix socket, so the server is
# pointed at the port. TAV_WINDOWS_SERVER: the .exe, TAV_WINE_DB_PORT: that
# port (the test kit hands the server no TAV_DB_ variable of its own).
: "${TAV_WINDOWS_SERVER:?the path of tav-server.exe}"
if [ -n "${TAV_WINE_DB_PORT:-}" ]; then
  TAV_DB_HOST=127.0.0.1:$TAV_WINE_DB_PORT
  export TAV_DB_HOST
fi
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
# exec: the test kit's pid is the server's. The C runtime's standard error
# on Windows ends each line with CR LF, as Windows programs do; the tests
# compare the lines' text, so the CR goes, line by line as each comes (the
# tests wait for lines).
exec "$wine" "$TAV_WINDOWS_SERVER" "$@" 2> >(exec sed -u 's/\r$//' >&2)
