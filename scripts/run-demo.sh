#!/usr/bin/env bash
# Builds tav and runs it on a private MariaDB with three demo members.
# Everything lives in .tav-run/ in the source tree; stop with Ctrl-C.
#   TAV_PORT  port to listen on (default 1000, which needs root)
#   TAV_BIND  address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)
#   TAV_TLS_PORT  the TLS port beside it (default TAV_PORT + 1), with a
#             certificate for localhost from a private authority made in .tav-run/tls/
#   TAV_WEB_PORT  the web port for browsers (default TAV_PORT + 2), HTTPS
#             with the same certificate
#   TAV_NODES number of servers (default 1); more than one form a cluster
#             through a private NATS cluster of three nats-servers on
#             127.0.0.1, on consecutive ports from TAV_PORT, all on the one
#             private database
# For unattended runs (the demo's own test):
#   TAV_DEMO_BUILD  a build folder that has tav-server, tav-admin and
#             tav-client built already: nothing is installed or built
#   TAV_DEMO_RUN    the demo's folder instead of .tav-run/ in the source tree
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=${TAV_PORT:-1000}
bind=${TAV_BIND:-127.0.0.1}
nodes=${TAV_NODES:-1}
case "$nodes" in
  ''|*[!0-9]*) echo "TAV_NODES must be a number (1 to 9), not $nodes" >&2; exit 2 ;;
esac
if [ "$nodes" -lt 1 ] || [ "$nodes" -gt 9 ]; then
  echo "TAV_NODES must be 1 to 9, not $nodes" >&2
  exit 2
fi

# The port is checked before anything is built or announced.
if ! [[ $port =~ ^[0-9]{1,5}$ ]] || [ "$((10#$port))" -lt 1 ] || [ "$((10#$port))" -gt 65535 ]; then
  echo "TAV_PORT must be a number from 1 to 65535, not '$port'" >&2
  exit 2
fi
port=$((10#$port))
tls_port=${TAV_TLS_PORT:-$((port + 1))}
if ! [[ $tls_port =~ ^[0-9]{1,5}$ ]] || [ "$((10#$tls_port))" -lt 1 ] ||
  [ "$((10#$tls_port))" -gt 65535 ] || [ "$((10#$tls_port))" -eq "$port" ]; then
  echo "TAV_TLS_PORT must be a number from 1 to 65535 other than TAV_PORT, not '$tls_port'" >&2
  exit 2
fi
tls_port=$((10#$tls_port))
web_port=${TAV_WEB_PORT:-$((port + 2))}
if ! [[ $web_port =~ ^[0-9]{1,5}$ ]] || [ "$((10#$web_port))" -lt 1 ] ||
  [ "$((10#$web_port))" -gt 65535 ] || [ "$((10#$web_port))" -eq "$port" ] ||
  [ "$((10#$web_port))" -eq "$tls_port" ]; then
  echo "TAV_WEB_PORT must be a number from 1 to 65535 other than TAV_PORT and TAV_TLS_PORT," \
    "not '$web_port'" >&2
  exit 2
fi
web_port=$((10#$web_port))
# Something that answers on the port already holds it.
probe=$bind
[ "$probe" = 0.0.0.0 ] && probe=127.0.0.1
if timeout 2 bash -c "exec 3<>/dev/tcp/$probe/$port" 2>/dev/null; then
  echo "Port $port on $bind is already in use. Pick another port, for example:" >&2
  echo "  TAV_PORT=$((port == 10000 ? 10001 : 10000)) $0" >&2
  exit 2
fi
if [ "$port" -lt 1024 ] && [ "$(id -u)" -ne 0 ]; then
  echo "Port $port needs root on Linux. Pick another port, for example:" >&2
  echo "  TAV_PORT=10000 $0" >&2
  exit 2
fi

if [ -n "${TAV_DEMO_BUILD:-}" ]; then
  bin=$TAV_DEMO_BUILD/bin
  for program in tav-server tav-admin tav-client; do
    [ -x "$bin/$program" ] || { echo "TAV_DEMO_BUILD: no $bin/$program" >&2; exit 2; }
  done
else
  "$root/scripts/install-deps.sh" run
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_TESTS=OFF >/dev/null
  cmake --build "$root/build" -j"$(nproc)" --target tav-server tav-admin tav-client
  bin=$root/build/bin
fi

run=${TAV_DEMO_RUN:-$root/.tav-run}
mkdir -p "$run"
chmod 700 "$run"
"$root/scripts/private-db.sh" start "$run/db"
trap '"$root/scripts/private-db.sh" stop "$run/db"' EXIT

admin=("$bin/tav-admin" --config "$run/db/admin.conf")
if [ ! -s "$run/demo-passwords" ]; then
  umask 077
  : > "$run/demo-passwords.new"
  for id in ann bob cid; do
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | cut -c1-12)
    printf '%s\n' "$password" | "${admin[@]}" add-member "$id" >/dev/null
    printf '%s %s\n' "$id" "$password" >> "$run/demo-passwords.new"
  done
  "${admin[@]}" add-friend ann bob >/dev/null
  "${admin[@]}" add-friend ann cid "friends" >/dev/null
  "${admin[@]}" add-friend bob ann >/dev/null
  mv "$run/demo-passwords.new" "$run/demo-passwords"
  echo "Demo members (id password), shown this once and kept in $run/demo-passwords:"
  cat "$run/demo-passwords"
  echo
fi

if [ "$nodes" -eq 1 ]; then
  # The TLS port: a private certificate authority, and a certificate for
  # localhost that it signs, made once. Clients trust the authority with --ca.
  tls="$run/tls"
  if [ ! -s "$tls/localhost.pem" ] || ! openssl x509 -checkend 86400 -noout -in "$tls/localhost.pem" >/dev/null; then
    mkdir -p "$tls"
    (
      umask 077
      cd "$tls"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
        -keyout ca.key -out ca.pem -subj "/CN=tav demo CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout localhost.key -out localhost.csr -subj "/CN=localhost" 2>/dev/null
      printf '%s\n' "subjectAltName=DNS:localhost" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > localhost.ext
      openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 \
        -extfile localhost.ext -out localhost.pem 2>/dev/null
      chmod 644 ca.pem localhost.pem
    )
  fi
  # The web port speaks HTTPS with the same certificate.
  export TAV_TLS_PORT=$tls_port TAV_TLS_CERTIFICATE="$tls/localhost.pem" TAV_TLS_KEY="$tls/localhost.key"
  export TAV_WEB_PORT=$web_port

  echo "tav-server on $bind:$port, TLS on $bind:$tls_port, web on $bind:$web_port (Ctrl-C stops); try:"
  echo "  build/bin/tav-client --port $port"
  echo "  build/bin/tav-client --tls --ca .tav-run/tls/ca.pem --port $tls_port"
  echo "  https://localhost:$web_port/ in a browser (it does not know the demo's authority,"
  echo "    .tav-run/tls/ca.pem: import it, or accept the certificate once)"
  "$bin/tav-server" --config "$run/db/tav.conf" --port "$port" --bind "$bind"
  exit
fi

# A cluster: a private NATS cluster of three nats-servers on free loopback
# ports, routed to each other, then the nodes, each given all three and
# logging to a file of its own. Everything started here is stopped by pid
# when the script ends.
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
# free_port FROM: sets found to the first port from FROM that nothing
# listens on and that this script has not taken yet.
taken=" "
free_port() {
  local candidate
  for candidate in $(seq "$1" "$(($1 + 200))"); do
    case "$taken" in *" $candidate "*) continue ;; esac
    if ! listening "$candidate"; then
      taken="$taken$candidate "
      found=$candidate
      return
    fi
  done
  echo "no free port for nats-server in $1-$(($1 + 200))" >&2
  exit 1
}
nats_ports=() route_ports=()
for n in 1 2 3; do
  free_port 4222
  nats_ports+=("$found")
  free_port 6222
  route_ports+=("$found")
done
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/scripts/private-db.sh" stop "$run/db"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
nats=$(command -v nats-server || echo /usr/sbin/nats-server)
urls=""
for n in 0 1 2; do
  routes=""
  for m in 0 1 2; do
    [ "$m" -eq "$n" ] || routes="$routes${routes:+,}nats://127.0.0.1:${route_ports[m]}"
  done
  "$nats" -a 127.0.0.1 -p "${nats_ports[n]}" --cluster_name tav-demo \
    --cluster "nats://127.0.0.1:${route_ports[n]}" --routes "$routes" \
    >"$run/nats$((n + 1)).log" 2>&1 &
  pids+=($!)
  urls="$urls${urls:+,}nats://127.0.0.1:${nats_ports[n]}"
done
for ((n = 1; n <= nodes; n++)); do
  node_port=$((port + n - 1))
  TAV_CLUSTER_URL=$urls TAV_CLUSTER_NAME=demo TAV_NODE_NAME=node$n \
    "$bin/tav-server" --config "$run/db/tav.conf" --port "$node_port" --bind "$bind" \
    >"$run/node$n.log" 2>&1 &
  pids+=($!)
  echo "node$n: tav-server on $bind:$node_port (log: $run/node$n.log)"
done
echo "nats-servers on 127.0.0.1:${nats_ports[0]}, ${nats_ports[1]} and ${nats_ports[2]}" \
  "(logs: $run/nats1.log to nats3.log)"
echo "try: build/bin/tav-client --port $port   and, as another member,"
echo "     build/bin/tav-client --port $((port + 1))   (Ctrl-C stops everything)"
wait -n "${pids[@]}" || true
echo "a process of the demo ended; stopping the others" >&2
exit 1
