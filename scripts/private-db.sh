#!/usr/bin/env bash
# A private MariaDB in a directory of its own, for tests, benches and local
# runs. It listens on DIR/mysqld.sock only (and on TCP port $TAV_DB_TCP_PORT
# when that is set, at $TAV_DB_TCP_BIND: 127.0.0.1 unless set; with it set,
# clients are known by their address only, never by a looked-up name).
#
#   private-db.sh start DIR   create (first time) and start; idempotent
#   private-db.sh stop DIR    stop it; succeeds when it is not running
#   private-db.sh pid DIR     print the server's pid; fails when not running
#
# The first start creates database tavu_db with the tables of db/schema.sql
# and the user tav@localhost, allowed only what the server needs, with a
# random password kept in DIR/tav.password. DIR/tav.conf holds the server's
# settings, DIR/admin.conf the same for root (no password, socket only).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
schema="$here/../db/schema.sql"
start_bound=60  # seconds to wait for the server to answer
stop_bound=60   # seconds to wait for it to go before KILL

die() {
  echo "private-db.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: private-db.sh start|stop|pid DIR" >&2
  exit 2
}

[ $# -eq 2 ] || usage
command=$1
[ "$command" = start ] && mkdir -p "$2"
[ -d "$2" ] || die "no such directory: $2"
dir=$(cd "$2" && pwd)
socket="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"
log="$dir/mysqld.log"
[ ${#socket} -lt 108 ] || die "socket path too long for a Unix socket: $socket"

# The pid of our server when it is running (a live mariadbd, not a zombie).
running_pid() {
  local pid state
  [ -r "$pidfile" ] || return 1
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = mariadbd ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "--datadir=$dir/data" || return 1
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] || return 1
  echo "$pid"
}

root_sql() {
  mariadb --no-defaults --socket="$socket" --user=root --batch "$@"
}

fail_start() {
  echo "private-db.sh: $*" >&2
  if [ -f "$log" ]; then
    echo "--- last lines of $log:" >&2
    tail -n 20 "$log" >&2
  fi
  exit 1
}

write_conf() {  # FILE USER PASSWORD
  (umask 077 && cat >"$1.tmp" <<EOF
# Private database in $dir, written by private-db.sh.
db_name = tavu_db
db_host = $socket
db_user = $2
db_password = $3
EOF
  )
  mv "$1.tmp" "$1"
}

start() {
  local pid user_opt=() net_opt=(--skip-networking) deadline password
  local server_opt=(--tmpdir="$dir/tmp" --innodb-buffer-pool-size=32M --innodb-log-file-size=16M)
  if pid=$(running_pid); then
    echo "private database in $dir is already running (pid $pid)"
    return 0
  fi
  [ "$(id -u)" -eq 0 ] && user_opt=(--user="$(id -un)")
  if [ -n "${TAV_DB_TCP_PORT:-}" ]; then
    net_opt=(--port="$TAV_DB_TCP_PORT" --bind-address="${TAV_DB_TCP_BIND:-127.0.0.1}")
    # Clients on other hosts are known by address: no name is looked up.
    [ -n "${TAV_DB_TCP_BIND:-}" ] && net_opt+=(--skip-name-resolve)
  fi

  # A temporary directory of its own: servers sharing /tmp were seen to
  # collide on temporary table names.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data" ]; then
    # Install into a side directory so that a broken install is never taken
    # for a finished one.
    # Many installs starting at once have been seen to fail once, rarely:
    # one more try before giving up.
    local attempt
    for attempt in 1 2; do
      rm -rf "$dir/data.new"
      if mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
          --datadir="$dir/data.new" --skip-test-db "${server_opt[@]}" "${user_opt[@]}" \
          >"$dir/install.log" 2>&1; then
        break
      fi
      if [ "$attempt" = 2 ]; then
        tail -n 20 "$dir/install.log" >&2
        die "mariadb-install-db failed (see $dir/install.log)"
      fi
    done
    mv "$dir/data.new" "$dir/data"
  fi

  rm -f "$pidfile"
  # A session of its own: otherwise, stopped with SIGSTOP (as tests do), it
  # can be sent SIGHUP and SIGCONT by the kernel when its process group
  # becomes orphaned as unrelated processes of that group exit.
  setsid mariadbd --no-defaults --datadir="$dir/data" --socket="$socket" --pid-file="$pidfile" \
    --log-error="$log" "${server_opt[@]}" "${net_opt[@]}" "${user_opt[@]}" \
    </dev/null >>"$log" 2>&1 &
  local server=$!

  deadline=$((SECONDS + start_bound))
  until mariadb-admin --no-defaults --socket="$socket" --user=root \
      --connect-timeout=2 ping >/dev/null 2>&1; do
    if [ -n "$server" ] && ! kill -0 "$server" 2>/dev/null; then
      # Status 0: setsid forked, and the server lives on in its child.
      wait "$server" || fail_start "mariadbd exited during start-up"
      server=
    fi
    [ $SECONDS -lt $deadline ] || fail_start "mariadbd did not answer within ${start_bound}s"
    sleep 0.1
  done

  if [ ! -f "$dir/tav.conf" ]; then
    if [ ! -s "$dir/tav.password" ]; then
      (umask 077 && head -c 24 /dev/urandom | base64 | tr -d '/+=\n' >"$dir/tav.password")
    fi
    password=$(cat "$dir/tav.password")
    # Statements go through standard input, so the password is on no
    # command line.
    {
      echo "CREATE DATABASE IF NOT EXISTS tavu_db;"
      echo "USE tavu_db;"
      cat "$schema"
      echo "CREATE USER IF NOT EXISTS 'tav'@'localhost';"
      echo "ALTER USER 'tav'@'localhost' IDENTIFIED BY '$password';"
      echo "GRANT SELECT ON tavu_db.tavu_member TO 'tav'@'localhost';"
      echo "GRANT SELECT, INSERT, DELETE ON tavu_db.tavu_flist TO 'tav'@'localhost';"
      echo "GRANT SELECT, INSERT, DELETE ON tavu_db.tavu_kept TO 'tav'@'localhost';"
    } | root_sql || fail_start "could not create the database and its user"
    write_conf "$dir/admin.conf" root ""
    write_conf "$dir/tav.conf" tav "$password"
  fi
  echo "private database in $dir is running (pid $(cat "$pidfile"), socket $socket)"
}

stop() {
  local pid deadline
  pid=$(running_pid) || { echo "private database in $dir is not running"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + stop_bound))
  local killed=no
  while running_pid >/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      [ $killed = no ] || die "mariadbd $pid is still there after KILL"
      echo "private-db.sh: mariadbd $pid did not stop within ${stop_bound}s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      killed=yes
      deadline=$((SECONDS + 10))
    fi
    sleep 0.1
  done
  echo "private database in $dir stopped"
}

case "$command" in
  start) start ;;
  stop) stop ;;
  pid) running_pid || die "private database in $dir is not running" ;;
  *) usage ;;
esac
