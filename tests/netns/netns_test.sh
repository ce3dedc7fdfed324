#!/usr/bin/env bash
# Three cluster nodes on three hosts apart: each host a network namespace
# with a tav-server and its own nats-server (the three routed into one NATS
# cluster), the private database in a fourth, all joined by a bridge in a
# fifth. Members ann, bob and cid listen on hosts 1, 2 and 3 with
# tav-client, and every line sent is kept in a ledger with what its sender
# was told.
#   1. Host 3 is cut off with nftables for 10 s: cid shows away to ann and
#      bob within the silence a node is given (3 s); lines to cid are
#      reported not reached; host 1 and host 2 go on. After the cut, without
#      a restart, cid is online again everywhere and lines flow both ways.
#   2. Host 2's link is delayed by 20 ms each way (a vde hub and wirefilter
#      on its tap, where vde is installed): lines across it still arrive.
# At the end every line reported delivered arrived exactly once, in the order
# sent, and no line reported not reached arrived.
#   netns_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
# Needs root and network namespaces; exits 77 (skipped) with a message where
# they cannot be had. Everything it makes carries a prefix of its own run and
# is removed at the end: processes by pid and by namespace, then the
# namespaces, which take their links, bridges, taps and filters with them.
set -euo pipefail
build=$1 source=$2 work=$3
client=$build/bin/tav-client

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
for tool in ip nft mariadbd mariadb-install-db; do
  command -v "$tool" >/dev/null || skip "no $tool here"
done
nats=$(command -v nats-server || echo /usr/sbin/nats-server)
[ -x "$nats" ] || skip "no nats-server here"
for program in tav-server tav-admin tav-client; do
  [ -x "$build/bin/$program" ] || { echo "FAIL: no $build/bin/$program" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
chmod 700 "$work"
# This run's prefix, for namespaces (p-h1...) and links (pv1...): short
# enough for interface names of 15 characters.
p=tn$(printf '%05x' $(((RANDOM << 5 ^ $$) & 0xfffff)))
net=10.250.0
namespaces=()
pids=()
started=$SECONDS

show_logs() {
  for log in "$work"/*.log "$work"/*.out "$work"/db/mysqld.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 25 "$log"; }
  done
  [ -f "$work/ledger" ] && { echo "--- ledger"; cat "$work/ledger"; }
}
fail() {
  echo "FAIL after $((SECONDS - started)) s: $*" >&2
  show_logs >&2
  exit 1
}
alive() { kill -0 "$1" 2>/dev/null; }
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  [ -d "$work/db" ] && "$source/scripts/private-db.sh" stop "$work/db" >/dev/null
  # Whatever else runs in this run's namespaces (vde, wirefilter).
  local ns pid left
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  for _ in $(seq 1 50); do
    left=""
    for pid in "${pids[@]}"; do alive "$pid" && left=1; done
    for ns in "${namespaces[@]}"; do [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
}
trap cleanup EXIT

# until_true SECONDS COMMAND...: polls COMMAND every 0.1 s for SECONDS.
until_true() {
  local tries=$(($1 * 10)) i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
in_ns() {
  local ns=$p-$1
  shift
  ip netns exec "$ns" "$@"
}
in_log() { grep -qF -- "$2" "$1" 2>/dev/null; }

# The network: a bridge in namespace sw, and a veth from it to each host.
ip netns add "$p-sw" 2>"$work/netns.err" ||
  skip "cannot make a network namespace here: $(cat "$work/netns.err")"
namespaces+=("$p-sw")
in_ns sw nft add table inet "${p}probe" 2>"$work/nft.err" ||
  skip "nftables does not work in a network namespace here: $(cat "$work/nft.err")"
in_ns sw nft delete table inet "${p}probe"
ip -n "$p-sw" link set lo up
ip -n "$p-sw" link add "${p}br" type bridge
ip -n "$p-sw" link set "${p}br" up
declare -A address=([h1]=$net.1 [h2]=$net.2 [h3]=$net.3 [db]=$net.10)
declare -A port=([h1]=1 [h2]=2 [h3]=3 [db]=4)
for host in h1 h2 h3 db; do
  ip netns add "$p-$host"
  namespaces+=("$p-$host")
  ip -n "$p-$host" link set lo up
  ip -n "$p-sw" link add "${p}v${port[$host]}" type veth peer name eth0 netns "$p-$host"
  ip -n "$p-sw" link set "${p}v${port[$host]}" master "${p}br" up
  ip -n "$p-$host" addr add "${address[$host]}/24" dev eth0
  ip -n "$p-$host" link set eth0 up
done

# The database, on TCP at its host's address, with the server's user
# allowed from the hosts as it is from localhost.
in_ns db env TAV_DB_TCP_PORT=3306 TAV_DB_TCP_BIND=$net.10 \
  "$source/scripts/private-db.sh" start "$work/db" >"$work/db-start.log" 2>&1 ||
  fail "the private database did not start"
root_sql() { mariadb --no-defaults --socket="$work/db/mysqld.sock" --user=root --batch "$@"; }
{
  echo "CREATE USER 'tav'@'$net.%' IDENTIFIED BY '$(cat "$work/db/tav.password")';"
  root_sql -N -e "SHOW GRANTS FOR 'tav'@'localhost'" | grep -v '^GRANT USAGE' |
    sed "s/@\`localhost\`/@\`$net.%\`/; s/\$/;/"
} | root_sql || fail "could not let the hosts in to the database"
(
  umask 077
  printf '%s\n' "db_name = tavu_db" "db_host = $net.10:3306" "db_user = tav" \
    "db_password = $(cat "$work/db/tav.password")" >"$work/node.conf"
)
admin=("$build/bin/tav-admin" --config "$work/db/admin.conf")
for id in ann bob cid; do
  (umask 077 && head -c 12 /dev/urandom | base64 | tr -d '/+=' >"$work/$id.password")
  "${admin[@]}" add-member "$id" <"$work/$id.password" >/dev/null || fail "cannot add $id"
done
for pair in "ann bob" "ann cid" "bob ann" "bob cid" "cid ann" "cid bob"; do
  # shellcheck disable=SC2086
  "${admin[@]}" add-friend $pair >/dev/null || fail "cannot add the friends $pair"
done

# A nats-server on each host, routed to the other two; each node is given
# all three, its own first.
urls=()
for n in 1 2 3; do
  routes=""
  for m in 1 2 3; do [ "$m" -eq "$n" ] || routes="$routes${routes:+,}nats://$net.$m:6222"; done
  in_ns "h$n" "$nats" -a "$net.$n" -p 4222 --cluster_name "$p" \
    --cluster "nats://$net.$n:6222" --routes "$routes" >"$work/nats$n.log" 2>&1 &
  pids+=($!)
  urls[n]="nats://$net.$n:4222"
done
for n in 1 2 3; do
  list=${urls[n]}
  for m in 1 2 3; do [ "$m" -eq "$n" ] || list="$list,${urls[m]}"; done
  in_ns "h$n" env TAV_CLUSTER_URL="$list" TAV_CLUSTER_NAME="$p" TAV_NODE_NAME="node$n" \
    "$build/bin/tav-server" --config "$work/node.conf" --port 7000 --bind 127.0.0.1 \
    >"$work/node$n.log" 2>&1 &
  pids+=($!)
done
for n in 1 2 3; do
  until_true 30 in_log "$work/node$n.log" "cluster: joined" || fail "node$n did not join"
done

declare -A home=([ann]=1 [bob]=2 [cid]=3)
# as ID ARGS...: tav-client as member ID on its own host's node.
as() {
  local id=$1
  shift
  in_ns "h${home[$id]}" "$client" --port 7000 --id "$id" --password-file "$work/$id.password" "$@"
}
listeners=()
for id in ann bob cid; do
  as "$id" listen >"$work/$id.out" 2>&1 &
  pids+=($!)
  listeners+=($!)
  until_true 15 in_log "$work/$id.out" "listening as $id" || fail "$id did not log in"
done
# shows VIEWER FRIEND online|offline: FRIEND's state in VIEWER's list.
shows() {
  as "$1" friends 2>/dev/null | grep -qE "^$3 +$2( |\$)"
}
all_online() {
  shows ann bob online && shows ann cid online && shows bob ann online &&
    shows bob cid online && shows cid ann online && shows cid bob online
}
until_true 30 all_online || fail "the members are not all online to each other"
echo "cluster up on $p after $((SECONDS - started)) s"

# say FROM TO TEXT: a line, kept in the ledger with its outcome: returns 0
# when delivered, 1 when reported not reached; anything else fails.
: >"$work/ledger"
said=0
say() {
  local status=0
  said=$((said + 1))
  as "$1" say "$2" "$3" >"$work/say.out" 2>&1 || status=$?
  if [ "$status" -eq 0 ] && in_log "$work/say.out" "delivered to $2"; then
    printf '%s\t%s\t%s\tdelivered\n' "$1" "$2" "$3" >>"$work/ledger"
    return 0
  fi
  if [ "$status" -eq 1 ] && in_log "$work/say.out" "not reached"; then
    printf '%s\t%s\t%s\tunreached\n' "$1" "$2" "$3" >>"$work/ledger"
    return 1
  fi
  fail "$1's line to $2 ended with status $status: $(cat "$work/say.out")"
}
say ann cid "before the cut" || fail "ann's line to cid before the cut was not delivered"
say cid bob "before the cut" || fail "cid's line to bob before the cut was not delivered"

# 1. Host 3 cut off: everything in or out of its link is dropped.
in_ns h3 nft -f - <<EOF || fail "cannot cut host 3 off with nftables"
table inet ${p}cut {
  chain in { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
EOF
cut_ms=$(now_ms)  # the rules are in force
# watch_away VIEWER: polls cid's state in VIEWER's list; writes when the
# first poll that showed it offline ended and when the last one that showed
# it online began, in ms after the cut. The state changed between the two:
# cid counts as away within 3 s unless a poll begun later than that still
# showed it online.
watch_away() {
  local deadline=$(($(now_ms) + 9000)) begun state last_online=none
  while [ "$(now_ms)" -lt "$deadline" ]; do
    begun=$(($(now_ms) - cut_ms))
    state=$(as "$1" friends 2>/dev/null | awk '$2 == "cid" { print $1 }')
    if [ "$state" = offline ]; then
      echo "$(($(now_ms) - cut_ms)) $last_online" >"$work/away-$1"
      return
    fi
    [ "$state" = online ] && last_online=$begun
    sleep 0.05
  done
  echo "never $last_online" >"$work/away-$1"
}
watch_away ann &
watchers=($!)
watch_away bob &
watchers+=($!)
pids+=("${watchers[@]}")
# Lines to cid for the whole cut, each reported not reached; lines between
# hosts 1 and 2 go on (once a node whose NATS was on host 3 has moved).
k=0
bob_reached=0
while [ $(($(now_ms) - cut_ms)) -lt 9500 ]; do
  k=$((k + 1))
  ! say ann cid "cut $k" || fail "ann's line 'cut $k' to cid on the host cut off was delivered"
  ! say bob cid "cut $k" || fail "bob's line 'cut $k' to cid on the host cut off was delivered"
  say ann bob "cut $k" && bob_reached=$((bob_reached + 1))
done
wait "${watchers[@]}"
read -r away_ann online_ann <"$work/away-ann"
read -r away_bob online_bob <"$work/away-bob"
[ "$away_ann" != never ] && [ "$away_bob" != never ] ||
  fail "cid did not show offline within 9 s of the cut (ann: $away_ann, bob: $away_bob)"
echo "cid offline to ann by $away_ann ms after the cut (last online at $online_ann ms)," \
  "to bob by $away_bob ms (last online at $online_bob ms)"
[ "$bob_reached" -gt 0 ] || fail "no line from ann reached bob while host 3 was cut off"
cut_over() { [ $(($(now_ms) - cut_ms)) -ge 10000 ]; }
until_true 2 cut_over
in_ns h3 nft delete table inet "${p}cut" || fail "cannot end the cut"
heal_ms=$(now_ms)
until_true 30 all_online || fail "the members are not all online again within 30 s of the cut"
echo "all online again $(($(now_ms) - heal_ms)) ms after the cut ended"
say ann cid "after the cut" || fail "ann's line to cid after the cut was not delivered"
say cid ann "after the cut" || fail "cid's line to ann after the cut was not delivered"
say bob cid "after the cut" || fail "bob's line to cid after the cut was not delivered"
for last in "$online_ann" "$online_bob"; do
  [ "$last" = none ] || [ "$last" -le 3000 ] ||
    fail "cid still showed online to a poll begun $last ms after the cut, past the 3 s silence"
done

# 2. Host 2's link through a vde hub and a wirefilter that delays each way
# by 20 ms: bridge b2 holds host 2's veth and tap A, the hub and the filter
# join tap A to tap B, and tap B sits on the network's bridge.
if ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
  echo "SKIPPED: the delayed link (no vde_switch or wirefilter; scripts/install-deps.sh test)"
elif [ ! -c /dev/net/tun ]; then
  echo "SKIPPED: the delayed link (no /dev/net/tun for its taps)"
else
  ip -n "$p-sw" link add "${p}b2" type bridge
  ip -n "$p-sw" link set "${p}b2" up
  for tap in ta tb; do
    ip -n "$p-sw" tuntap add "$p$tap" mode tap
    ip -n "$p-sw" link set "$p$tap" up
  done
  ip -n "$p-sw" link set "${p}ta" master "${p}b2"
  ip -n "$p-sw" link set "${p}tb" master "${p}br"
  in_ns sw vde_switch --daemon --hub --tap "${p}ta" --sock "$work/vde" \
    --pidfile "$work/vde.pid" </dev/null >"$work/vde.log" 2>&1 || fail "vde_switch did not start"
  until_true 5 test -S "$work/vde/ctl" || fail "vde_switch made no socket"
  in_ns sw setsid sh -c "sleep 120 | exec wirefilter -v '$work/vde:tap://${p}tb' -d 20" \
    </dev/null >"$work/wirefilter.log" 2>&1 &
  pids+=($!)
  ip -n "$p-sw" link set "${p}v2" master "${p}b2"
  # The round trip from host 1 to host 2, by a TCP handshake in ms.
  rtt() {
    in_ns h1 timeout 2 bash -c 's=$EPOCHREALTIME; exec 3<>/dev/tcp/'"$net"'.2/4222 &&
      e=$EPOCHREALTIME && echo $(( (${e/./} - ${s/./}) / 1000 ))' 2>/dev/null
  }
  delayed() { local ms; ms=$(rtt) && [ "$ms" -ge 35 ]; }
  until_true 10 delayed || fail "host 2's link is not delayed (round trip: $(rtt) ms)"
  echo "host 2's link delayed: round trip $(rtt) ms"
  until_true 30 all_online || fail "the members are not all online to each other over the delay"
  for k in $(seq 1 12); do
    say ann bob "delayed $k" || fail "ann's line 'delayed $k' to bob was not delivered"
    say bob cid "delayed $k" || fail "bob's line 'delayed $k' to cid was not delivered"
    say cid bob "delayed $k" || fail "cid's line 'delayed $k' to bob was not delivered"
  done
fi

# Every line reported delivered arrived once, in the order sent; none
# reported not reached arrived. Lines are sent one after another, so each
# recipient's lines arrive in ledger order. The last line to each is
# delivered, so all before it have come.
for id in ann bob cid; do
  awk -F '\t' -v to="$id" '$2 == to && $4 == "delivered" { print $1 ": " $3 }' \
    "$work/ledger" >"$work/$id.expected"
  last=$(tail -n 1 "$work/$id.expected")
  until_true 5 grep -qxF -- "$last" "$work/$id.out" || fail "$id did not get '$last'"
  grep -E '^(ann|bob|cid): ' "$work/$id.out" >"$work/$id.got" || true
  diff "$work/$id.expected" "$work/$id.got" >"$work/$id.diff" ||
    fail "$id's lines are not those delivered to it, once each and in order: $(cat "$work/$id.diff")"
done
for pid in "${listeners[@]}"; do alive "$pid" || fail "a listener's connection ended"; done
delivered=$(grep -c 'delivered$' "$work/ledger")
unreached=$(grep -c 'unreached$' "$work/ledger")
echo "ok: $said lines, $delivered delivered and arrived once in order," \
  "$unreached reported not reached and never arrived; $((SECONDS - started)) s"
