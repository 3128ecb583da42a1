#!/usr/bin/env bash
# A local PostgreSQL server for the database tests: installs it from Debian,
# starts it on loopback and makes the test role and database. Safe to run again.
# The tests find it through QUORL_TEST_PG_URL (printed at the end).
set -euo pipefail

PG_ROLE=quorl
PG_PASSWORD=quorl
PG_DATABASE=quorl_test
NAME=postgres
. "$(dirname "$0")/setup-lib.sh"
as_postgres() { (cd / && runuser -u postgres -- "$@"); }
sql() { as_postgres psql -X -q -v ON_ERROR_STOP=1 -tA -p "$PORT" -c "$1"; }

cluster_field() {  # field N of the line of cluster $VERSION/main, empty when none
    pg_lsclusters -h | awk -v v="$VERSION" -v n="$1" '$1 == v && $2 == "main" { print $n }'
}

if [ "$(dpkg-query -W -f='${Status}' postgresql 2>/dev/null || true)" != "install ok installed" ]; then
    step "installing the server"
    quiet apt-get update || fail "apt-get update"
    quiet apt-get install -y -q postgresql \
        || fail "apt-get install postgresql"
fi

VERSION=$(ls /usr/lib/postgresql | sort -V | tail -n 1)
[ -n "$VERSION" ] || fail "no server version under /usr/lib/postgresql"

if [ -z "$(cluster_field 2)" ]; then
    step "creating cluster $VERSION/main"
    quiet pg_createcluster "$VERSION" main || fail "pg_createcluster"
fi
PORT=$(cluster_field 3)

# Loopback only, whatever the cluster's configuration says.
CONF=/etc/postgresql/$VERSION/main/conf.d/loopback.conf
if [ ! -f "$CONF" ]; then
    echo "listen_addresses = '127.0.0.1'" >"$CONF"
    chown postgres:postgres "$CONF"
fi

if [ "$(cluster_field 4)" != online ]; then
    step "starting cluster $VERSION/main on 127.0.0.1:$PORT"
    quiet pg_ctlcluster "$VERSION" main start || fail "pg_ctlcluster start"
fi

for _ in $(seq 1 60); do
    pg_isready -q -h 127.0.0.1 -p "$PORT" && break
    sleep 0.5
done
pg_isready -q -h 127.0.0.1 -p "$PORT" || fail "server not ready on 127.0.0.1:$PORT"

if [ -z "$(sql "SELECT 1 FROM pg_roles WHERE rolname = '$PG_ROLE'")" ]; then
    step "creating role $PG_ROLE"
    sql "CREATE ROLE $PG_ROLE LOGIN PASSWORD '$PG_PASSWORD'" >>"$LOG" 2>&1 || fail "CREATE ROLE"
fi
if [ -z "$(sql "SELECT 1 FROM pg_database WHERE datname = '$PG_DATABASE'")" ]; then
    step "creating database $PG_DATABASE"
    sql "CREATE DATABASE $PG_DATABASE OWNER $PG_ROLE" >>"$LOG" 2>&1 || fail "CREATE DATABASE"
fi

rm -f "$LOG"
step "ready: QUORL_TEST_PG_URL=postgresql://$PG_ROLE:$PG_PASSWORD@127.0.0.1:$PORT/$PG_DATABASE"
