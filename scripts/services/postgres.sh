#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests, from Debian's packages, on a
# loopback port. State lives in $ORVALIS_TEST_RUN_DIR/postgres; the server
# runs as the `postgres` user (it refuses to run as root).
#   start: prints ORVALIS_TEST_PG_DSN (URL form) and ORVALIS_TEST_PG_ODBC_DSN
#          (an ODBC connection string for Debian's PostgreSQL ODBC driver)
#   stop:  stops the server; never fails
set -uo pipefail

RUN_ROOT="${ORVALIS_TEST_RUN_DIR:-/tmp/orvalis-test-services}"
STATE="$RUN_ROOT/postgres"
PG_USER=orvalis
PG_PASSWORD='orvalis-test-pw'
PG_DB=orvalis_test

pg_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$dir" ] || { echo "postgres.sh: PostgreSQL server binaries not found (install postgresql)" >&2; exit 1; }
  echo "$dir"
}

as_pg() { runuser -u postgres -- "$@"; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    port_in_use "$p" || { echo "$p"; return; }
  done
  echo "postgres.sh: no free loopback port found" >&2
  exit 1
}

print_keys() {
  local port
  port=$(cat "$STATE/port")
  echo "ORVALIS_TEST_PG_DSN=postgres://$PG_USER:$PG_PASSWORD@127.0.0.1:$port/$PG_DB?sslmode=disable"
  echo "ORVALIS_TEST_PG_ODBC_DSN=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=$PG_DB;Uid=$PG_USER;Pwd=$PG_PASSWORD;SSLmode=disable"
}

# The server's files live in $STATE/data, or, when the `postgres` user cannot
# reach that directory (a checkout under a private home), in a directory
# under /tmp that $STATE/datadir names.
data_dir() {
  if [ -f "$STATE/datadir" ]; then cat "$STATE/datadir"; else echo "$STATE/data"; fi
}

start() {
  local bin
  bin=$(pg_bin)
  mkdir -p "$STATE"
  chown postgres:postgres "$STATE"
  if [ ! -f "$STATE/datadir" ] && ! as_pg test -w "$STATE"; then
    local tmp
    tmp=$(mktemp -d /tmp/orvalis-test-pg-XXXXXX)
    chown postgres:postgres "$tmp"
    echo "$tmp/data" >"$STATE/datadir"
  fi
  DATA=$(data_dir)
  SOCK=$(dirname "$DATA")
  if [ -f "$DATA/postmaster.pid" ] && as_pg "$bin/pg_ctl" -D "$DATA" status >/dev/null 2>&1; then
    print_keys
    return 0
  fi
  if [ ! -f "$DATA/PG_VERSION" ]; then
    rm -rf "$DATA"
    local pwfile="$SOCK/pwfile"
    echo "$PG_PASSWORD" >"$pwfile"
    chown postgres:postgres "$pwfile"
    as_pg "$bin/initdb" -D "$DATA" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      --pwfile="$pwfile" -E UTF8 --locale=C.UTF-8 >"$STATE/initdb.log" 2>&1 \
      || { cat "$STATE/initdb.log" >&2; exit 1; }
    rm -f "$pwfile"
    pick_port >"$STATE/port"
    cat >>"$DATA/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $(cat "$STATE/port")
unix_socket_directories = '$SOCK'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 100
CONF
  else
    port_in_use "$(cat "$STATE/port")" && pick_port >"$STATE/port" && \
      sed -i "s/^port = .*/port = $(cat "$STATE/port")/" "$DATA/postgresql.conf"
    rm -f "$DATA/postmaster.pid"
  fi
  as_pg "$bin/pg_ctl" -D "$DATA" -l "$SOCK/server.log" -w -t 30 start >/dev/null \
    || { cat "$SOCK/server.log" >&2; exit 1; }
  if [ ! -f "$SOCK/provisioned" ]; then
    as_pg "$bin/psql" -h "$SOCK" -p "$(cat "$STATE/port")" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
      >/dev/null <<SQL || exit 1
SELECT format('CREATE ROLE %I LOGIN PASSWORD %L', '$PG_USER', '$PG_PASSWORD')
  WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '$PG_USER') \gexec
SELECT format('CREATE DATABASE %I OWNER %I', '$PG_DB', '$PG_USER')
  WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = '$PG_DB') \gexec
SQL
    touch "$SOCK/provisioned"
  fi
  print_keys
}

stop() {
  [ -d "$STATE" ] || return 0
  DATA=$(data_dir)
  [ -d "$DATA" ] || return 0
  local bin
  bin=$(pg_bin 2>/dev/null) || return 0
  as_pg "$bin/pg_ctl" -D "$DATA" -m fast -w -t 30 stop >/dev/null 2>&1 || true
}

case "${1:-}" in
  start) start ;;
  stop) stop; exit 0 ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
