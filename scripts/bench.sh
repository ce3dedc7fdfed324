#!/usr/bin/env bash
# Runs the benchmarks against a throw-away setup: a private database in a
# temporary directory, ten members b00..b09 (each with four friends) under a
# password generated here, and tav-server on a free loopback port, with a
# TLS port beside it (a certificate from a private authority made here). Everything
# it started is stopped by pid at the end, whatever happens.
#
#   scripts/bench.sh [--build DIR] [--keep] [--only login|friends|relay|tls] [-- ARGS]
#
#   --build DIR   build folder holding bin/ (default: build-bench, else build)
#   --keep        keep the temporary directory (server log, database)
#   --only NAME   run one benchmark
#   -- ARGS       passed to each benchmark run (e.g. -- --seconds 10)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
# shellcheck source=scripts/bench-kit.sh
. "$here/bench-kit.sh"
bench_options bench.sh 13 --only -- "$@"
bench_programs bench.sh tav-server tav-admin tav-bench-login tav-bench-friends tav-bench-relay tav-bench-tls

members=10
friends_each=4
work=$(mktemp -d /tmp/tav-bench.XXXXXX)
db=$work/db
server_pid=""

cleanup() {
  local status=$?
  bench_stop_pid "$server_pid"
  "$here/private-db.sh" stop "$db" >/dev/null 2>&1 || true
  if [ $keep = yes ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== setting up in $work"
"$here/private-db.sh" start "$db" >/dev/null
admin=("$bin/tav-admin" --config "$db/admin.conf")

password_file=$work/bench.password
bench_password_file "$password_file"
id() { printf 'b%02d' "$1"; }
for ((i = 0; i < members; i++)); do
  "${admin[@]}" add-member "$(id $i)" <"$password_file" >/dev/null
done
for ((i = 0; i < members; i++)); do
  for ((k = 1; k <= friends_each; k++)); do
    "${admin[@]}" add-friend "$(id $i)" "$(id $(((i + k) % members)))" g >/dev/null
  done
done

# A port nobody listens on; the server's bind is the final word.
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
port=""
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  listening "$candidate" || { port=$candidate; break; }
done
[ -n "$port" ] || { echo "bench.sh: no free port found" >&2; exit 1; }

tls_port=""
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  [ "$candidate" != "$port" ] && ! listening "$candidate" && { tls_port=$candidate; break; }
done
[ -n "$tls_port" ] || { echo "bench.sh: no free port found" >&2; exit 1; }
tls=$work/tls
mkdir -p "$tls"
(
  cd "$tls"
  key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${key[@]}" -days 2 -keyout ca.key -out ca.pem -subj "/CN=bench CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -new "${key[@]}" -keyout localhost.key -out localhost.csr -subj /CN=localhost
  printf '%s\n' subjectAltName=DNS:localhost extendedKeyUsage=serverAuth >localhost.ext
  openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile localhost.ext -out localhost.pem
) >/dev/null 2>&1 || { echo "bench.sh: openssl could not make the certificates" >&2; exit 1; }

# Every benchmark client comes from 127.0.0.1: the per-address limits are off.
TAV_LOGIN_TIMEOUT=0 TAV_MAX_PENDING_PER_ADDRESS=0 TAV_LOGIN_FAILURES_PER_MINUTE=0 \
TAV_TLS_PORT=$tls_port TAV_TLS_CERTIFICATE=$tls/localhost.pem TAV_TLS_KEY=$tls/localhost.key \
  "$bin/tav-server" --config "$db/tav.conf" --port "$port" --bind 127.0.0.1 \
  >"$work/server.log" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  listening "$port" && break
  kill -0 "$server_pid" 2>/dev/null || { echo "bench.sh: tav-server ended:" >&2; cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
listening "$port" || { echo "bench.sh: tav-server is not listening on $port" >&2; exit 1; }
echo "== tav-server pid $server_pid on 127.0.0.1:$port, TLS on $tls_port; $(nproc) cores online, $(nproc --all) in all"

common=(--port "$port" --config "$db/tav.conf" --password-file "$password_file" --prefix b)
failed=0
for name in login friends relay tls; do
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  echo
  echo "== tav-bench-$name"
  args=("${common[@]}")
  [ "$name" = relay ] && args+=(--server-pid "$server_pid")
  [ "$name" = tls ] && args=(--port "$port" --tls-port "$tls_port" --ca "$tls/ca.pem"
                             --server-pid "$server_pid" --password-file "$password_file" --prefix b)
  if ! "$bin/tav-bench-$name" "${args[@]}" "${extra[@]}"; then
    echo "bench.sh: tav-bench-$name failed" >&2
    failed=1
  fi
  kill -0 "$server_pid" 2>/dev/null || { echo "bench.sh: tav-server has ended" >&2; cat "$work/server.err" >&2; exit 1; }
done
if [ -s "$work/server.err" ]; then
  echo
  echo "== tav-server standard error:"
  head -n 20 "$work/server.err"
fi
exit $failed
