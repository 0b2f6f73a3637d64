#!/usr/bin/env bash
# Runs history_bench against a PostgreSQL started here for the purpose (in a temporary folder,
# on a socket there; as nobody when run as root), then stops it.
# Arguments: the build folder, and optionally the folder for the SQLite file (default /tmp).
set -euo pipefail
build=${1:?usage: history_bench.sh BUILD_DIR [SQLITE_FOLDER]}
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
work=$(mktemp -d /tmp/brindleiap-pgbench-XXXXXX)
chmod 755 "$work"
as_server=()
if [[ $(id -u) -eq 0 ]]; then
  chown nobody "$work"
  as_server=(runuser -u nobody --)
fi
port=$((20000 + RANDOM % 20000))
trap '"${as_server[@]}" "$pg_bin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"${as_server[@]}" "$pg_bin/initdb" -D "$work/data" -U brindle --auth=trust >/dev/null
"${as_server[@]}" "$pg_bin/pg_ctl" -D "$work/data" -w -l "$work/server.log" \
  -o "-k $work -p $port -c listen_addresses=''" start >/dev/null
"${as_server[@]}" "$pg_bin/createdb" -h "$work" -p "$port" -U brindle bench
echo "PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}') on a Unix socket, fsync on (its default)"
"$build/bench/history_bench" "postgresql:///bench?host=$work&port=$port&user=brindle" "${2:-}"
