#!/usr/bin/env bash
# Builds tav and runs it on a private MariaDB with three demo members.
# Everything lives in .tav-run/ in the source tree; stop with Ctrl-C.
#   TAV_PORT  port to listen on (default 1000, which needs root)
#   TAV_BIND  address to listen on (default 127.0.0.1; 0.0.0.0 for every interface)
#   TAV_NODES number of servers (default 1); more than one form a cluster
#             through a private nats-server on 127.0.0.1, on consecutive
#             ports from TAV_PORT, all on the one private database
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

if [ "$port" -lt 1024 ] && [ "$(id -u)" -ne 0 ]; then
  echo "Port $port needs root on Linux. Pick another port, for example:" >&2
  echo "  TAV_PORT=10000 $0" >&2
  exit 2
fi

"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target tav-server tav-admin tav-client

run="$root/.tav-run"
mkdir -p "$run"
chmod 700 "$run"
"$root/scripts/private-db.sh" start "$run/db"
trap '"$root/scripts/private-db.sh" stop "$run/db"' EXIT

admin=("$root/build/bin/tav-admin" --config "$run/db/admin.conf")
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
  echo "tav-server on $bind:$port; try: build/bin/tav-client --port $port   (Ctrl-C stops)"
  "$root/build/bin/tav-server" --config "$run/db/tav.conf" --port "$port" --bind "$bind"
  exit
fi

# A cluster: a private nats-server on a free loopback port, then the nodes,
# each logging to a file of its own. Everything started here is stopped by
# pid when the script ends.
listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
nats_port=""
for candidate in $(seq 4222 4322); do
  listening "$candidate" || { nats_port=$candidate; break; }
done
[ -n "$nats_port" ] || { echo "no free port for nats-server in 4222-4322" >&2; exit 1; }
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/scripts/private-db.sh" stop "$run/db"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
nats=$(command -v nats-server || echo /usr/sbin/nats-server)
"$nats" -a 127.0.0.1 -p "$nats_port" >"$run/nats.log" 2>&1 &
pids+=($!)
for ((n = 1; n <= nodes; n++)); do
  node_port=$((port + n - 1))
  TAV_CLUSTER_URL=nats://127.0.0.1:$nats_port TAV_CLUSTER_NAME=demo TAV_NODE_NAME=node$n \
    "$root/build/bin/tav-server" --config "$run/db/tav.conf" --port "$node_port" --bind "$bind" \
    >"$run/node$n.log" 2>&1 &
  pids+=($!)
  echo "node$n: tav-server on $bind:$node_port (log: $run/node$n.log)"
done
echo "nats-server on 127.0.0.1:$nats_port (log: $run/nats.log)"
echo "try: build/bin/tav-client --port $port   and, as another member,"
echo "     build/bin/tav-client --port $((port + 1))   (Ctrl-C stops everything)"
wait -n "${pids[@]}" || true
echo "a process of the demo ended; stopping the others" >&2
