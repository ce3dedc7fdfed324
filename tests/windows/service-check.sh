#!/bin/bash
# tav-server.exe as a Windows service under wine's own service manager, and
# tav-client.exe over TLS against it:
#
#   service-check.sh BUILD ADMIN WORK
#
# BUILD: the Windows build (bin/tav-server.exe, bin/tav-client.exe); ADMIN:
# a tav-admin of this machine, for the private database's members; WORK: a
# folder of its own (emptied). WINEPREFIX names wine's state.
#
# First a start that fails: the service is stopped with the server's exit
# status as its error and the log says why. Then the service is installed
# with a settings file in WORK (the private
# database on loopback TCP, a TLS port with a certificate made here),
# started with `net start tav`, answers a log-in on its plain port, carries
# a line that tav-client.exe says over its TLS port (to that member and to
# one listening with tav-client.exe over TLS), is stopped with
# `net stop tav` (its log then says so, and the service manager has it
# stopped without an error) and removed (the service manager no longer
# knows it). wine's service manager starts and stops the service as
# Windows' does; it refuses the restart on failure, which install-service
# reports and this check expects (the Windows one takes it).
set -euo pipefail

[ $# -eq 3 ] || {
  echo "usage: service-check.sh BUILD ADMIN WORK" >&2
  exit 2
}
build=$(cd "$1" && pwd)
admin=$2
work=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
bound=60  # seconds for the service to reach a state

fail() {
  echo "service-check.sh: $*" >&2
  if [ -f "$work/svc/tav-server.log" ]; then
    echo "--- the service's log:" >&2
    tr -d '\r' <"$work/svc/tav-server.log" >&2
  fi
  exit 1
}

windows_path() { echo "Z:${1//\//\\}"; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The service manager's state of tav (RUNNING, STOPPED, ...), or NONE.
service_state() {
  local out
  out=$("$wine" sc query tav 2>/dev/null | tr -d '\r') || true
  case "$out" in
    *STATE*) sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' <<<"$out" | head -n 1 ;;
    *) echo NONE ;;
  esac
}

wait_state() {  # STATE
  local deadline=$((SECONDS + bound))
  until [ "$(service_state)" = "$1" ]; do
    [ $SECONDS -lt $deadline ] || fail "the service is $(service_state), not $1, after ${bound}s"
    sleep 0.2
  done
}

wait_log() {  # TEXT
  local deadline=$((SECONDS + bound))
  until tr -d '\r' <"$work/svc/tav-server.log" 2>/dev/null | grep -qF -- "$1"; do
    [ $SECONDS -lt $deadline ] || fail "no '$1' in the service's log after ${bound}s"
    sleep 0.2
  done
}

rm -rf "$work"
mkdir -p "$work/svc"
db_port=$(free_port)
port=$(free_port)
tls_port=$(free_port)
cleanup() {
  if [ "$(service_state)" != NONE ]; then
    "$wine" net stop tav >/dev/null 2>&1 || true
    "$wine" "$build/bin/tav-server.exe" remove-service >/dev/null 2>&1 || true
  fi
  "$root/scripts/private-db.sh" stop "$work/db" >/dev/null || true
}
trap cleanup EXIT

TAV_DB_TCP_PORT=$db_port "$root/scripts/private-db.sh" start "$work/db" >/dev/null
for member in alice bob carol; do
  echo "pw-$member" | "$admin" --config "$work/db/admin.conf" add-member "$member" >/dev/null
done
echo pw-alice >"$work/alice.password"
echo pw-carol >"$work/carol.password"

# A certificate authority and a certificate for localhost it signs.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout ca.key -out ca.pem -subj "/CN=tav check CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout svc/localhost.key -out localhost.csr -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost" "extendedKeyUsage=serverAuth" >localhost.ext
  openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile localhost.ext -out svc/localhost.pem 2>/dev/null
)

password=$(cat "$work/db/tav.password")
cat >"$work/svc/tav.conf" <<EOF
db_name = tavu_db
db_host = 127.0.0.1:$db_port
db_user = tav
db_password = $password
tls_port = $tls_port
tls_certificate = $(windows_path "$work/svc/localhost.pem")
tls_key = $(windows_path "$work/svc/localhost.key")
EOF

# A service left by a run that was cut short goes first.
[ "$(service_state)" = NONE ] || "$wine" "$build/bin/tav-server.exe" remove-service >/dev/null

# A start that fails (a port the server refuses): the service stops with the
# server's exit status as its own error, which is what the failure actions
# answer, and the log holds the reason.
"$wine" "$build/bin/tav-server.exe" install-service --config "$(windows_path "$work/svc/tav.conf")" \
  --port 0 >/dev/null 2>&1 || fail "install-service failed"
"$wine" net start tav >/dev/null 2>&1 || true
wait_log "tav-server: the server ended with status 2"
wait_state STOPPED
tr -d '\r' <"$work/svc/tav-server.log" | grep -qF -- "--port needs a number from 1 to 65535" ||
  fail "the log does not say why the start failed"
failed=$("$wine" sc query tav | tr -d '\r')
grep -q "WIN32_EXIT_CODE *: *1066" <<<"$failed" && grep -q "SERVICE_EXIT_CODE *: *2 " <<<"$failed" ||
  fail "the failed start is not the service's error 2: $failed"
"$wine" "$build/bin/tav-server.exe" remove-service >/dev/null
rm "$work/svc/tav-server.log"

installed=$("$wine" "$build/bin/tav-server.exe" install-service --config \
  "$(windows_path "$work/svc/tav.conf")" --port "$port" --bind 127.0.0.1 2>"$work/install.err" |
  tr -d '\r') || fail "install-service failed: $(cat "$work/install.err")"
grep -qF "installed the service tav, started at boot as NT SERVICE\\tav" <<<"$installed" ||
  fail "install-service said: $installed"
grep -qF "refused the restart on failure" "$work/install.err" ||
  [ ! -s "$work/install.err" ] || fail "install-service said: $(cat "$work/install.err")"
event_source='HKLM\System\CurrentControlSet\Services\EventLog\Application\tav'
"$wine" reg query "$event_source" 2>/dev/null | tr -d '\r' | grep -q 'EventCreate.exe' ||
  fail "install-service registered no event log source tav"

# wine starts the automatic services itself whenever it boots (as Windows
# does), which a wine command may make it do: the service may be running
# already, and net start then leaves it so.
"$wine" net start tav >/dev/null 2>&1 || true  # its status says little under wine: the state does
wait_state RUNNING
wait_log "listening on 127.0.0.1:$port"

# A log-in on the plain port (bob), who then hears what alice says over TLS
# with tav-client.exe, as does carol, who listens with tav-client.exe over
# TLS too.
python3 - "$root/scripts" "$port" "$build/bin/tav-client.exe" "$wine" "$tls_port" \
  "$(windows_path "$work/ca.pem")" "$(windows_path "$work/alice.password")" \
  "$(windows_path "$work/carol.password")" <<'EOF'
import json, select, socket, struct, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
import tav_wire as w
port, client, wine, tls_port, ca, password_file, carol_file = sys.argv[2:9]
tls = ["--tls", "--ca", ca, "--host", "localhost", "--port", tls_port]

def listened(listener, kind, seconds=60):
    """The next line of carol's listen of that type (its JSON), within the bound."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([listener.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = listener.stdout.readline()
        if not line:
            break
        try:
            said = json.loads(line)
        except ValueError:
            continue
        if said.get("type") == kind:
            return said
    sys.exit("service-check.sh: carol's listen gave no %s line (exit %s): %s" %
             (kind, listener.poll(), listener.stderr.read() if listener.poll() is not None else ""))

def record(s):
    data = b""
    while len(data) < w.HEADER:
        chunk = s.recv(w.RECORD)
        if not chunk:
            sys.exit("service-check.sh: the service closed the connection")
        data += chunk
    return struct.unpack("<I", data[12:16])[0], data

listener = subprocess.Popen([wine, client] + tls + ["--id", "carol", "--password-file",
                            carol_file, "--json", "listen"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
try:
    listened(listener, "listening")
    with socket.create_connection(("127.0.0.1", int(port)), timeout=60) as s:
        s.sendall(w.login("bob"))
        code, _ = record(s)
        if code != w.RES_AUTH_OK:
            sys.exit("service-check.sh: bob's log-in got %s" % w.CODE_NAMES.get(code, hex(code)))
        said = subprocess.run([wine, client] + tls + ["--id", "alice", "--password-file",
                              password_file, "say", "bob,carol", "hello over TLS"],
                              capture_output=True, text=True, timeout=120)
        if said.returncode != 0:
            sys.exit("service-check.sh: tav-client.exe say exited %d: %s%s" %
                     (said.returncode, said.stdout, said.stderr))
        while True:
            code, data = record(s)
            if code == w.MSG_TALK:
                break
        if b"hello over TLS" not in data or b"alice" not in data:
            sys.exit("service-check.sh: bob got %r" % data)
    talk = listened(listener, "talk")
    if "hello over TLS" not in json.dumps(talk) or "alice" not in json.dumps(talk):
        sys.exit("service-check.sh: carol heard %r" % talk)
finally:
    listener.kill()  # no Ctrl-C to send to a program under wine: it ends here
    listener.wait()
EOF

"$wine" net stop tav >/dev/null 2>&1 || true
wait_state STOPPED
wait_log "tav-server: stopping on the service's stop"
exit_code=$("$wine" sc query tav | tr -d '\r' | sed -n 's/.*WIN32_EXIT_CODE *: *\([0-9]*\).*/\1/p')
[ "$exit_code" = 0 ] || fail "the stopped service reports the error $exit_code"

removed=$("$wine" "$build/bin/tav-server.exe" remove-service | tr -d '\r')
[ "$removed" = "tav-server: removed the service tav" ] || fail "remove-service said: $removed"
[ "$(service_state)" = NONE ] || fail "the service manager still knows tav after remove-service"
if "$wine" reg query "$event_source" >/dev/null 2>&1; then
  fail "remove-service left the event log source tav"
fi
echo "service-check.sh: installed, started, answered, carried a TLS line, stopped and removed"
