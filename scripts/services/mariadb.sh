#!/usr/bin/env bash
# A throw-away MariaDB server for the tests, from Debian's packages, on a
# loopback port. State lives in $ORVALIS_TEST_RUN_DIR/mariadb; the server
# runs as the `mysql` user.
#   start: prints ORVALIS_TEST_MYSQL_DSN (the client's own form,
#          user:password@tcp(host:port)/database)
#   stop:  stops the server; never fails
set -uo pipefail

RUN_ROOT="${ORVALIS_TEST_RUN_DIR:-/tmp/orvalis-test-services}"
STATE="$RUN_ROOT/mariadb"
DB_USER=orvalis
DB_PASSWORD='orvalis-test-pw'
DB_NAME=orvalis_test

as_mysql() { runuser -u mysql -- "$@"; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    port_in_use "$p" || { echo "$p"; return; }
  done
  echo "mariadb.sh: no free loopback port found" >&2
  exit 1
}

# As for postgres.sh: a directory under /tmp when the `mysql` user cannot
# reach $STATE.
base_dir() {
  if [ -f "$STATE/basedir" ]; then cat "$STATE/basedir"; else echo "$STATE"; fi
}

print_keys() {
  echo "ORVALIS_TEST_MYSQL_DSN=$DB_USER:$DB_PASSWORD@tcp(127.0.0.1:$(cat "$STATE/port"))/$DB_NAME"
}

alive() {
  local base=$1
  [ -S "$base/mysqld.sock" ] && mariadb-admin --no-defaults --socket="$base/mysqld.sock" -uroot ping >/dev/null 2>&1
}

start() {
  command -v mariadbd >/dev/null || { echo "mariadb.sh: mariadbd not found (install mariadb-server)" >&2; exit 1; }
  mkdir -p "$STATE"
  chown mysql:mysql "$STATE"
  if [ ! -f "$STATE/basedir" ] && ! as_mysql test -w "$STATE"; then
    local tmp
    tmp=$(mktemp -d /tmp/orvalis-test-mariadb-XXXXXX)
    chown mysql:mysql "$tmp"
    echo "$tmp" >"$STATE/basedir"
  fi
  local base fresh=0
  base=$(base_dir)
  if alive "$base"; then
    print_keys
    return 0
  fi
  if [ ! -d "$base/data/mysql" ]; then
    rm -rf "$base/data"
    as_mysql mariadb-install-db --no-defaults --datadir="$base/data" --auth-root-authentication-method=socket \
      --skip-test-db >"$STATE/install.log" 2>&1 || { cat "$STATE/install.log" >&2; exit 1; }
    fresh=1
  fi
  if [ ! -f "$STATE/port" ] || port_in_use "$(cat "$STATE/port")"; then pick_port >"$STATE/port"; fi
  as_mysql mariadbd --no-defaults --datadir="$base/data" --socket="$base/mysqld.sock" \
    --pid-file="$base/mysqld.pid" --port="$(cat "$STATE/port")" --bind-address=127.0.0.1 \
    --log-error="$STATE/server.log" --skip-log-bin --innodb-buffer-pool-size=32M \
    --innodb-flush-log-at-trx-commit=0 --skip-name-resolve >/dev/null 2>&1 &
  for _ in $(seq 1 300); do
    alive "$base" && break
    sleep 0.1
  done
  alive "$base" || { echo "mariadb.sh: server did not start" >&2; cat "$STATE/server.log" >&2; exit 1; }
  if [ "$fresh" = 1 ]; then
    mariadb --no-defaults --socket="$base/mysqld.sock" -uroot -e "
      CREATE DATABASE $DB_NAME;
      CREATE USER '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$DB_PASSWORD';
      GRANT ALL ON $DB_NAME.* TO '$DB_USER'@'127.0.0.1';" || exit 1
  fi
  print_keys
}

stop() {
  [ -d "$STATE" ] || return 0
  local base pid
  base=$(base_dir)
  [ -f "$base/mysqld.pid" ] || return 0
  pid=$(cat "$base/mysqld.pid" 2>/dev/null)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "${1:-}" in
  start) start ;;
  stop) stop; exit 0 ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
