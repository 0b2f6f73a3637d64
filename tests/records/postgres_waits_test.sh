#!/usr/bin/env bash
# A PostgreSQL server that makes the programs wait, against a real one started here: a
# migration that waits for a table lock, or for a backend that stopped, holds no program's end
# back; a listing read slowly outlives the server's statement timeout; a read of a locked table
# answers from the local copy; and the schema's version is the tables' owner's alone.
# Arguments: brindleiap-cli, an image.
set -euo pipefail
cli=${1:?usage: postgres_waits_test.sh BRINDLEIAP_CLI IMAGE}
image=${2:?usage: postgres_waits_test.sh BRINDLEIAP_CLI IMAGE}
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=postgres_server.sh
source "$here/postgres_server.sh"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
under() {  # SECONDS START_MS: "yes" when less than SECONDS have passed since START_MS
  local ms=$(($(now_ms) - $2))
  echo "     (${ms} ms)" >&2
  ((ms < $1 * 1000)) && echo yes || echo "no: $ms ms"
}

# A session of its own holds a lock on the downloads table of DATABASE until release_lock.
hold_lock() {  # DATABASE MODE
  "$pg_bin/psql" -h "$work" -p "$port" -U brindle -d "$1" -q \
    -c "BEGIN; LOCK TABLE downloads IN $2 MODE; SELECT pg_sleep(300); COMMIT" >/dev/null 2>&1 &
  locker=$!
  for _ in $(seq 500); do
    [[ $(psql_db "$1" "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == 1 ]] &&
      return
    sleep 0.02
  done
  echo "FAIL the lock on $1 was not taken"
  exit 1
}
release_lock() {  # DATABASE
  psql_db "$1" "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'" \
    >/dev/null
  wait "$locker" || true
}
waiting_in() {  # STATE_FOLDER: records its local copy holds that the server has not taken
  sqlite3 "$1/brindleiap/history.sqlite3" 'SELECT count(*) FROM downloads WHERE sent_to_server = 0'
}

echo "--- a migration that waits for a table lock"
create_old_database migrate_locked 4
hold_lock migrate_locked "ACCESS SHARE"
started=$(now_ms)
status=0
# A download long enough for the migration to be under way when it ends.
XDG_STATE_HOME=$work/state-locked timeout 60 "$cli" download --simulate=latency=300 --station-name locked \
  --history "$(db_url migrate_locked)" "$image" >/dev/null 2>"$work/locked.err" || status=$?
check "exit code of a download whose server's migration waits" 0 "$status"
check "the download ends within its close" yes "$(under 10 "$started")"
check "its record waits in the local copy" 1 "$(waiting_in "$work/state-locked")"
release_lock migrate_locked
XDG_STATE_HOME=$work/state-locked "$cli" history --history "$(db_url migrate_locked)" \
  --prune-sent --older-than 36500 >/dev/null 2>>"$work/locked.err"
check "the schema once the lock is gone" 6 \
  "$(psql_db migrate_locked 'SELECT max(version) FROM brindleiap_schema')"
check "the record on the server then" 1 \
  "$(psql_db migrate_locked "SELECT count(*) FROM downloads WHERE station = 'locked'")"
check "server notices said to the operator" 0 "$(grep -c 'NOTICE' "$work/locked.err" || true)"

echo "--- a migration whose server stops answering"
# A download, and a station of four devices: each ends by itself, its backend stopped while
# the ALTER waits for the lock, with every record it logged kept or set aside.
for run in "download --simulate=latency=300|1" "station --count 4 --simulate=devices=4,replug=200|4"; do
  IFS='|' read -r command made <<<"$run"
  name=${command%% *}
  database=stopped_$name
  create_old_database "$database" 4
  hold_lock "$database" "ACCESS SHARE"
  # shellcheck disable=SC2086
  XDG_STATE_HOME=$work/state-$database "$cli" $command --station-name "$database" \
    --log "$work/$database.log" --history "$(db_url "$database")" "$image" \
    >/dev/null 2>"$work/$database.err" &
  program=$!
  backend=
  for _ in $(seq 500); do
    backend=$(psql_db "$database" "SELECT pid FROM pg_stat_activity
      WHERE application_name = 'brindleiap' AND query LIKE 'ALTER TABLE downloads%'")
    [[ -n $backend ]] && break
    sleep 0.01
  done
  check "the migration's backend found ($name)" yes "$([[ -n $backend ]] && echo yes || echo no)"
  [[ -n $backend ]] && kill -STOP "$backend"
  started=$(now_ms)
  ended=no
  for _ in $(seq 600); do
    kill -0 "$program" 2>/dev/null || { ended=yes; break; }
    sleep 0.05
  done
  check "$name ends by itself while its server's backend is stopped" yes "$ended"
  echo "     ($name ended $(($(now_ms) - started)) ms after the backend stopped)"
  if [[ $ended == no ]]; then
    for _ in 1 2 3; do kill -TERM "$program" 2>/dev/null || true; sleep 1; done
  fi
  wait "$program" || true
  logged=$(wc -l <"$work/$database.log")
  kept=$(sqlite3 "$work/state-$database/brindleiap/history.sqlite3" 'SELECT count(*) FROM downloads')
  aside=$( (cat "$work/state-$database/brindleiap/"*.pending-* 2>/dev/null || true) | wc -l)
  check "records in the log ($name)" "$made" "$logged"
  check "records in the local copy or set aside ($name)" "$logged" "$((kept + aside))"
  [[ -n $backend ]] && kill -CONT "$backend"
  release_lock "$database"
  XDG_STATE_HOME=$work/state-$database "$cli" history --history "$(db_url "$database")" \
    --prune-sent --older-than 36500 >/dev/null 2>>"$work/$database.err"
  check "the records on the server then ($name)" "$made" \
    "$(psql_db "$database" "SELECT count(*) FROM downloads WHERE station = '$database'")"
  check "server notices said to the operator ($name)" 0 \
    "$(grep -c 'NOTICE' "$work/$database.err" || true)"
done

echo "--- a listing read slowly"
createdb_as_owner listing
"$cli" history --create-schema --history "$(db_url listing)" >/dev/null
psql_db listing "INSERT INTO downloads (record_id, started_at, ended_at, station, front_end,
    tool_version, device_node, serial, port, vid_pid, image_path, image_size, image_type,
    image_sha256, chip_revision, result, outcome_kind, block, last_error, bytes_acknowledged)
  SELECT gen_random_uuid(), t, t, 'line-' || n % 4, 'brindleiap-cli', '1.0', '/dev/hidraw0',
    'S' || n, '1-1', '7A3E:5C21', '/fw/listing.bin', 5000, 'kvm', 'ab12', 1, 'pass', 'passed', 5,
    '', 5000
  FROM generate_series(1, 30000) n, LATERAL (SELECT timestamptz '2026-01-01' + n * interval '1 s') s(t)" \
  >/dev/null
# The server ends a statement after 1 s here; the reader takes 3 s before it reads anything.
slow_url="$(db_url listing)&options=-c%20statement_timeout%3D1000"
for query in "--json" "--station line-3 --json" "--json --latest"; do
  expected=$(psql_db listing "SELECT count(*) FROM downloads
    WHERE station = 'line-3' OR '$query' NOT LIKE '%line-3%'")
  # shellcheck disable=SC2086
  (
    status=0
    XDG_STATE_HOME=$work/state-listing "$cli" history --history "$slow_url" $query \
      2>"$work/listing.err" || status=$?
    echo "$status" >"$work/listing.status"
  ) | {
    sleep 3
    wc -l >"$work/listing.count"
  }
  check "exit code of history $query read slowly" 0 "$(cat "$work/listing.status")"
  check "records listed by history $query read slowly" "$expected" \
    "$(xargs <"$work/listing.count")"
  [[ -s $work/listing.err ]] && cat "$work/listing.err"
done

echo "--- a read of a locked table"
createdb_as_owner locked_read
XDG_STATE_HOME=$work/state-read "$cli" station --count 3 --simulate=devices=3 --station-name read \
  --history "$(db_url locked_read)" "$image" >/dev/null 2>"$work/read.err"
XDG_STATE_HOME=$work/state-read "$cli" history --history "$(db_url locked_read)" >/dev/null
check "records on the server before the lock" 3 "$(psql_db locked_read 'SELECT count(*) FROM downloads')"
# One record more waits in the local copy: the server does not take it while locked.
hold_lock locked_read "ACCESS EXCLUSIVE"
XDG_STATE_HOME=$work/state-read "$cli" download --simulate --station-name read \
  --history "$(db_url locked_read)" "$image" >/dev/null 2>>"$work/read.err"
for query in "--json" "--summary --json"; do
  started=$(now_ms)
  status=0
  # shellcheck disable=SC2086
  XDG_STATE_HOME=$work/state-read timeout 120 "$cli" history --history "$(db_url locked_read)" \
    $query >"$work/read.out" 2>"$work/read.err" || status=$?
  check "exit code of history $query while the table is locked" 0 "$status"
  check "history $query answers within a few seconds" yes "$(under 10 "$started")"
  check "history $query says the local copy answers" 1 \
    "$(grep -c 'ERROR: canceling statement due to lock timeout; the answer comes from the local copy' "$work/read.err")"
  [[ $query == --json ]] && check "records from the local copy" 4 "$(wc -l <"$work/read.out")"
done
release_lock locked_read

echo "--- the schema's version is the tables' owner's"
# Made by this version's --create-schema, and by an older version; the stations' role as the
# README grants it.
createdb_as_owner owned
"$cli" history --create-schema --history "$(db_url owned)" >/dev/null
create_old_database owned_before 5
psql_db owned "CREATE ROLE station LOGIN" >/dev/null
for database in owned owned_before; do
  psql_db "$database" "REVOKE CREATE ON SCHEMA public FROM PUBLIC;
    GRANT SELECT, INSERT ON downloads TO station; GRANT SELECT ON brindleiap_schema TO station" \
    >/dev/null
  check "a station may not write the version ($database)" 1 \
    "$(psql_db "$database" 'INSERT INTO brindleiap_schema VALUES (99)' station 2>&1 |
      grep -c 'permission denied')"
  # The grants of earlier set-ups let a station write a version no migration wrote.
  psql_db "$database" "GRANT INSERT ON brindleiap_schema TO station" >/dev/null
  psql_db "$database" "INSERT INTO brindleiap_schema VALUES (99)" station >/dev/null
  state=$work/state-$database
  XDG_STATE_HOME=$state "$cli" download --simulate --station-name "$database" \
    --history "$(db_url "$database" station)" "$image" >/dev/null 2>"$work/$database.err"
  XDG_STATE_HOME=$state "$cli" history --history "$(db_url "$database" station)" >/dev/null \
    2>>"$work/$database.err"
  check "a station's record on a server with a stray version ($database)" 1 \
    "$(psql_db "$database" "SELECT count(*) FROM downloads WHERE station = '$database'")"
  check "records waiting at the station ($database)" 0 "$(waiting_in "$state")"
  [[ -s $work/$database.err ]] && cat "$work/$database.err"
  "$cli" history --create-schema --history "$(db_url "$database")" >"$work/create.out" 2>&1 || true
  check "the owner's --create-schema on a stray version ($database)" 1 \
    "$(grep -c 'are ready for this version' "$work/create.out")"
  check "the version rows it leaves ($database)" 6 \
    "$(psql_db "$database" "SELECT string_agg(version::text, ',') FROM brindleiap_schema")"
done
# A newer version's schema is still told apart from a stray row: its owner recorded it.
createdb_as_owner newer
"$cli" history --create-schema --history "$(db_url newer)" >/dev/null
psql_db newer "INSERT INTO brindleiap_schema VALUES (7);
  COMMENT ON TABLE brindleiap_schema IS 'brindleiap schema 7'" >/dev/null
status=0
"$cli" history --create-schema --history "$(db_url newer)" >"$work/create.out" 2>&1 || status=$?
check "--create-schema on a newer version's tables refused" "1 1" \
  "$status $(grep -c 'newer version of brindleiap (schema 7)' "$work/create.out")"

((failures == 0)) && echo "every wait on the server bounded"
exit $((failures > 0))
