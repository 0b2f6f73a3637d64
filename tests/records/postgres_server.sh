# shellcheck shell=bash
# Sourced by the PostgreSQL tests: a server started in a temporary folder of its own, listening
# only on a socket there (as nobody when run as root: the server refuses root), stopped and
# removed at the exit; `check`; and the schema as each older version left it.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
if [[ -z $pg_bin ]]; then
  echo "PostgreSQL's server programs are missing (apt-get install postgresql)"
  exit 1
fi

work=$(mktemp -d /tmp/brindleiap-pg-XXXXXX)
chmod 755 "$work"
as_server=()
if [[ $(id -u) -eq 0 ]]; then
  chown nobody "$work"
  as_server=(runuser -u nobody --)
fi
data=$work/data
port=$((20000 + RANDOM % 20000))
stop_server() { "${as_server[@]}" "$pg_bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null 2>&1 || true; }
start_server() {
  "${as_server[@]}" "$pg_bin/pg_ctl" -D "$data" -w -l "$work/server.log" \
    -o "-k $work -p $port -c listen_addresses=''" start >/dev/null
}
trap 'stop_server; rm -rf "$work"' EXIT

"${as_server[@]}" "$pg_bin/initdb" -D "$data" -U brindle --auth=trust >/dev/null
start_server
createdb_as_owner() { "${as_server[@]}" "$pg_bin/createdb" -h "$work" -p "$port" -U brindle "$1"; }
# A loaded machine (sanitizers, tests in parallel) may take a while to answer a connection.
db_url() {  # DATABASE [ROLE]
  echo "postgresql:///$1?host=$work&port=$port&user=${2:-brindle}&connect_timeout=10"
}
psql_db() {  # DATABASE SQL [ROLE]
  "$pg_bin/psql" -h "$work" -p "$port" -U "${3:-brindle}" -d "$1" -Atc "$2"
}

failures=0
check() {  # NAME EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    echo "FAIL $1: expected $2, got $3"
    failures=$((failures + 1))
  else
    echo "ok   $1: $3"
  fi
}

# The schema as each older version left it: the first with one record, then the steps after.
schema_steps=(
  "CREATE TABLE downloads (record_id uuid PRIMARY KEY, started_at timestamptz NOT NULL,
     ended_at timestamptz NOT NULL, station text NOT NULL, front_end text NOT NULL,
     tool_version text NOT NULL, device_node text NOT NULL, serial text NOT NULL,
     port text NOT NULL, vid_pid text NOT NULL, image_path text NOT NULL,
     image_size bigint NOT NULL, image_type text NOT NULL, image_sha256 text NOT NULL,
     chip_revision integer, result text NOT NULL, outcome_kind text NOT NULL,
     block integer NOT NULL, last_error text NOT NULL, bytes_acknowledged bigint NOT NULL);
   CREATE INDEX downloads_started ON downloads(started_at);
   CREATE INDEX downloads_serial ON downloads(serial);
   CREATE INDEX downloads_sha256 ON downloads(image_sha256);
   INSERT INTO downloads VALUES ('0b6f0e2a-3c1d-4e5f-8a9b-0c1d2e3f4a5b',
     '2026-11-01T10:00:00Z', '2026-11-01T10:00:01Z', 'old-station', 'brindleiap-cli', '0.9.0',
     '/dev/hidraw0', 'OLD1', '1-1', '7A3E:5C21', '/fw.bin', 10, 'kvm', 'cafe', 1, 'pass',
     'passed', 1, '', 10);"
  "CREATE INDEX downloads_station ON downloads(station, started_at);
   CREATE INDEX downloads_result ON downloads(result, started_at);"
  "ALTER TABLE downloads ADD COLUMN image_path_hex text NOT NULL DEFAULT '';"
  "CREATE INDEX downloads_attempt ON downloads(serial, image_sha256, started_at, record_id);"
  "ALTER TABLE downloads ADD COLUMN written_sha256 text NOT NULL DEFAULT '',
     ADD COLUMN operator_name text NOT NULL DEFAULT '', ADD COLUMN work_order text NOT NULL DEFAULT '';"
)
# A new database as a version of schema VERSION made it.
create_old_database() {  # DATABASE VERSION
  createdb_as_owner "$1"
  local steps="CREATE TABLE brindleiap_schema (version integer NOT NULL);
    INSERT INTO brindleiap_schema VALUES ($2);" step
  for ((step = 0; step < $2; ++step)); do steps+=${schema_steps[step]}; done
  psql_db "$1" "$steps" >/dev/null
}
