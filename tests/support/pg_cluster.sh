#!/usr/bin/env bash
# Throw-away PostgreSQL 15 cluster with PostGIS for the tests and local runs.
#
#   pg_cluster.sh start DIR   initialises DIR, starts the server on a free
#                             loopback port, creates the database "car_test"
#                             with PostGIS, loads tests/fixtures/db/*.sql in
#                             order and prints the connection string
#   pg_cluster.sh restart DIR restarts the server of DIR on the same port
#                             (its clients' connections break)
#   pg_cluster.sh stop DIR    stops the server and removes DIR
#
# initdb refuses root, so the cluster runs as the postgres user.
set -euo pipefail

cmd=${1:?usage: pg_cluster.sh start|restart|stop DIR}
dir=${2:?usage: pg_cluster.sh start|restart|stop DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fixtures="$here/../fixtures/db"
bin=/usr/lib/postgresql/15/bin

as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$dir"
    chmod 700 "$dir"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
    as_postgres "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c full_page_writes=off" start >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
    echo "$port" >"$dir/port"
    psql_run() { as_postgres psql -h 127.0.0.1 -p "$port" -U postgres -v ON_ERROR_STOP=1 -q "$@"; }
    psql_run -d postgres -c "CREATE DATABASE car_test" >/dev/null
    psql_run -d car_test -c "CREATE EXTENSION postgis" >/dev/null
    if [ -d "$fixtures" ]; then
      for f in "$fixtures"/*.sql; do
        [ -e "$f" ] || continue
        psql_run -d car_test -f "$f" >/dev/null
      done
    fi
    echo "host=127.0.0.1 port=$port user=postgres dbname=car_test"
    ;;
  restart)
    # pg_ctl keeps the start options in postmaster.opts and reuses them.
    as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 60 restart >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_postgres "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: pg_cluster.sh start|restart|stop DIR" >&2
    exit 2
    ;;
esac
