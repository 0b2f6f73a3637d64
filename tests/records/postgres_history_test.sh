#!/usr/bin/env bash
# The history against a real PostgreSQL, started here in a folder of its own and listening
# only on a socket there: eight processes downloading at once into one server and into one
# SQLite file keep every record exactly once, and a station that loses its server midway
# delivers every record once the server is back.
# Arguments: brindleiap-cli, an image.
set -euo pipefail
cli=${1:?usage: postgres_history_test.sh BRINDLEIAP_CLI IMAGE}
image=${2:?usage: postgres_history_test.sh BRINDLEIAP_CLI IMAGE}
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=postgres_server.sh
source "$here/postgres_server.sh"
createdb_as_owner factory
url=$(db_url factory)
psql_q() { psql_db factory "$1"; }

# Eight processes at once, each 100 downloads (two lines of 50 virtual devices).
eight_at_once() {  # HISTORY STATE_FOLDER
  local pids=() i
  for i in 1 2 3 4 5 6 7 8; do
    (
      for round in 1 2; do
        XDG_STATE_HOME=$2 "$cli" download --all --simulate=devices=50 --history "$1" \
          --station-name "worker-$i" "$image" >/dev/null 2>>"$work/workers.err"
      done
    ) &
    pids+=($!)
  done
  local status=0
  for i in "${pids[@]}"; do wait "$i" || status=1; done
  return $status
}

echo "--- eight processes into one PostgreSQL"
eight_at_once "$url" "$work/state-pg" || { echo "FAIL a worker failed"; failures=$((failures + 1)); }
spool=$work/state-pg/brindleiap/history.sqlite3
# A record still on its way when a worker closed is sent by the next program that writes
# (upkeep included); a read sends nothing.
XDG_STATE_HOME=$work/state-pg "$cli" history --history "$url" --prune-sent --older-than 36500 >/dev/null
XDG_STATE_HOME=$work/state-pg "$cli" history --history "$url" --json >"$work/pg.json"
check "records on the server" 800 "$(psql_q 'SELECT count(*) FROM downloads')"
check "distinct record ids on the server" 800 "$(psql_q 'SELECT count(DISTINCT record_id) FROM downloads')"
check "records per worker" "100 100 100 100 100 100 100 100" \
  "$(psql_q "SELECT count(*) FROM downloads GROUP BY station ORDER BY station" | xargs)"
check "records history shows" 800 "$(wc -l <"$work/pg.json")"
check "records kept in the spool" 800 "$(sqlite3 "$spool" 'SELECT count(*) FROM downloads')"
check "records waiting in the spool" 0 "$(sqlite3 "$spool" 'SELECT count(*) FROM downloads WHERE sent_to_server = 0')"
check "spool and server hold the same ids" "" \
  "$(comm -3 <(sqlite3 "$spool" 'SELECT record_id FROM downloads' | sort) \
             <(psql_q 'SELECT record_id FROM downloads' | sort))"

# Records near the ends of local days, in both stores alike, so that the zone decides the day.
columns="record_id, started_at, ended_at, station, front_end, tool_version, device_node, serial,
  port, vid_pid, image_path, image_size, image_type, image_sha256, chip_revision, result,
  outcome_kind, block, last_error, bytes_acknowledged"
# Image cd34's are on either side of New York's midnights around the start of summer time
# (2026-03-08, a day of 23 hours).
for row in "0b6f0e2a-3c1d-4e5f-8a9b-000000000001|2026-06-15T03:30:00.000Z|pass|ab12" \
    "0b6f0e2a-3c1d-4e5f-8a9b-000000000002|2026-06-15T20:30:00.000Z|fail|ab12" \
    "0b6f0e2a-3c1d-4e5f-8a9b-000000000003|2026-12-15T23:30:00.000Z|pass|ab12" \
    "0b6f0e2a-3c1d-4e5f-8a9b-000000000004|2026-03-08T04:30:00.000Z|pass|cd34" \
    "0b6f0e2a-3c1d-4e5f-8a9b-000000000005|2026-03-08T05:30:00.000Z|pass|cd34" \
    "0b6f0e2a-3c1d-4e5f-8a9b-000000000006|2026-03-09T03:30:00.000Z|fail|cd34" \
    "0b6f0e2a-3c1d-4e5f-8a9b-000000000007|2026-03-09T04:30:00.000Z|pass|cd34"; do
  IFS='|' read -r id at result sha <<<"$row"
  values="'$id', '$at', '$at', 'zones', 'brindleiap-cli', '1.0', '/dev/hidraw0', 'Z-$id', '1-1',
    '7A3E:5C21', '/fw/zone.bin', 10, 'kvm', '$sha', 1, '$result', 'passed', 1, '', 10"
  psql_q "INSERT INTO downloads ($columns) VALUES ($values)" >/dev/null
  sqlite3 "$spool" "INSERT INTO downloads ($columns, sent_to_server) VALUES ($values, 1)"
done

# The same questions get the same answers from the server and from the file.
for query in "--json" "--summary --json" "--summary" "--serial SIM0007 --json" \
    "--station worker-3 --result pass --json" "--sha256 5972 --since 2000-01-01 --json" \
    "--until 2000-01-01 --json" "--until 9999-12-31 --json" "--since 0999-12-31 --json" \
    "--since 2026-01-01T00:00+14:00 --until 9999-12-31T23:59:59.999-12:00 --summary" \
    "--kind never_ready --json" "--kind passed --limit 7 --json" "--limit 3" \
    "--latest --json" "--rework --json" "--latest --station worker-3 --limit 5 --json" \
    "--rework --sha256 ab12 --json" "--summary --by station --json" "--summary --by station" \
    "--summary --station worker-3 --since 2000-01-01 --json" "--summary --station o'brien"; do
  # shellcheck disable=SC2086
  from_server=$(XDG_STATE_HOME=$work/state-pg "$cli" history --history "$url" $query)
  # shellcheck disable=SC2086
  from_file=$("$cli" history --history "$spool" $query)
  check "history $query alike on both" "$(md5sum <<<"$from_file")" "$(md5sum <<<"$from_server")"
done

# A value that is not UTF-8 is kept as the stores keep such bytes; before, PostgreSQL refused it.
for args in "--serial SIM$(printf '\xe9')" "--station $(printf 'caf\xe9')"; do
  # shellcheck disable=SC2086
  from_server=$(XDG_STATE_HOME=$work/state-pg "$cli" history --history "$url" --json $args; echo "exit $?")
  # shellcheck disable=SC2086
  from_file=$("$cli" history --history "$spool" --json $args; echo "exit $?")
  check "history ${args%% *} not UTF-8 alike on both" "$from_file" "$from_server"
done
# The day is the client's: grouped by the server in a zone it knows by name, and by the client
# over the streamed records when the zone is a rule the server cannot be given.
declare -A days dst_days
for zone in America/New_York Asia/Kolkata XST-11 UTC; do
  from_server=$(TZ=$zone XDG_STATE_HOME=$work/state-pg "$cli" history --history "$url" --summary --json)
  from_file=$(TZ=$zone "$cli" history --history "$spool" --summary --json)
  check "summary in TZ=$zone alike on both" "$(md5sum <<<"$from_file")" "$(md5sum <<<"$from_server")"
  check "summary per station in TZ=$zone alike on both" \
    "$(TZ=$zone "$cli" history --history "$spool" --summary --by station --json | md5sum)" \
    "$(TZ=$zone XDG_STATE_HOME=$work/state-pg "$cli" history --history "$url" --summary --by station --json | md5sum)"
  days[$zone]=$(grep -c '"ab12"' <<<"$from_file")
  dst_days[$zone]=$(grep -c '"cd34"' <<<"$from_file")
done
check "days of the zone records in New York, Kolkata, UTC+11, UTC" "3 3 3 2" \
  "${days[America/New_York]} ${days[Asia/Kolkata]} ${days[XST-11]} ${days[UTC]}"
check "days around the start of summer time in New York, UTC" "3 2" \
  "${dst_days[America/New_York]} ${dst_days[UTC]}"
# A listing whose reader stops midway ends there.
check "a listing cut short" 5 \
  "$(XDG_STATE_HOME=$work/state-pg "$cli" history --history "$url" --json | head -5 | wc -l)"

echo "--- eight processes into one SQLite file"
eight_at_once "$work/one.sqlite3" "$work/state-file" || { echo "FAIL a worker failed"; failures=$((failures + 1)); }
# Records a worker set aside at its close (a slow machine, a sanitizer) are taken in by the
# next program that writes the file.
"$cli" history --history "$work/one.sqlite3" --prune-sent --older-than 36500 >/dev/null
check "records in the file" 800 "$(sqlite3 "$work/one.sqlite3" 'SELECT count(DISTINCT record_id) FROM downloads')"
check "records per worker" "100 100 100 100 100 100 100 100" \
  "$(sqlite3 "$work/one.sqlite3" 'SELECT count(*) FROM downloads GROUP BY station ORDER BY station' | xargs)"
check "default history untouched" "no" "$([[ -e $work/state-file/brindleiap ]] && echo yes || echo no)"

echo "--- a station that loses its server"
psql_q 'TRUNCATE downloads' >/dev/null
XDG_STATE_HOME=$work/state-outage "$cli" station --count 50 --simulate=devices=50 \
  --history "$url" --station-name outage "$image" >/dev/null 2>"$work/outage.err" &
station=$!
# Stopped once the first records are in, while the station is still taking devices.
for _ in $(seq 200); do
  (( $(psql_q 'SELECT count(*) FROM downloads') >= 5 )) && break
  sleep 0.05
done
stop_server
station_status=0
wait "$station" || station_status=$?
check "station exit code with the server gone" 0 "$station_status"
outage_spool=$work/state-outage/brindleiap/history.sqlite3
check "records kept while the server was away" 50 "$(sqlite3 "$outage_spool" 'SELECT count(*) FROM downloads')"
if ! grep -q "records wait in" "$work/outage.err"; then
  echo "FAIL the station did not say that records wait:"; cat "$work/outage.err"
  failures=$((failures + 1))
fi
waiting=$(sqlite3 "$outage_spool" 'SELECT count(*) FROM downloads WHERE sent_to_server = 0')
(( waiting > 0 )) || { echo "FAIL no record waited during the outage"; failures=$((failures + 1)); }
# One download while the server is away: its record waits, and that is said in one line.
XDG_STATE_HOME=$work/state-alone "$cli" download --simulate --history "$url" \
  --station-name alone "$image" >/dev/null 2>"$work/alone.err" || true
check "lines said by a download whose server is away" 1 "$(wc -l <"$work/alone.err")"
[[ $(wc -l <"$work/alone.err") == 1 ]] || cat "$work/alone.err"
check "... saying that its record waits" 1 "$(grep -c 'records wait in' "$work/alone.err")"
start_server
# Once more: the waiting records go first, at its start.
XDG_STATE_HOME=$work/state-outage "$cli" station --count 1 --simulate=devices=1 \
  --history "$url" --station-name after "$image" >/dev/null 2>>"$work/outage.err"
check "the outage run's records on the server" 50 \
  "$(psql_q "SELECT count(*) FROM downloads WHERE station = 'outage'")"
check "each of them once" 50 \
  "$(psql_q "SELECT count(DISTINCT record_id) FROM downloads WHERE station = 'outage'")"
check "the outage run's records waiting" 0 \
  "$(sqlite3 "$outage_spool" "SELECT count(*) FROM downloads WHERE station = 'outage' AND sent_to_server = 0")"
XDG_STATE_HOME=$work/state-outage "$cli" history --history "$url" --prune-sent --older-than 36500 >/dev/null
check "spool empty" 0 "$(sqlite3 "$outage_spool" 'SELECT count(*) FROM downloads WHERE sent_to_server = 0')"
check "records on the server" 51 "$(psql_q 'SELECT count(*) FROM downloads')"
# The station's copy pruned of what the server has: the server keeps every record.
XDG_STATE_HOME=$work/state-outage "$cli" history --history "$url" --prune-sent --older-than 0 \
  >"$work/prune.out"
check "records pruned from the station's copy" "removed 51 record(s)" \
  "$(grep -o 'removed [0-9]* record(s)' "$work/prune.out")"
check "records left in the station's copy" 0 "$(sqlite3 "$outage_spool" 'SELECT count(*) FROM downloads')"
check "records on the server after pruning" 51 "$(psql_q 'SELECT count(*) FROM downloads')"

echo "--- records the server refuses for their content"
refuse_state=$work/state-refuse
refuse_spool=$refuse_state/brindleiap/history.sqlite3
XDG_STATE_HOME=$refuse_state "$cli" download --simulate --history "$url" --station-name refuse \
  "$image" >/dev/null 2>"$work/refuse.err"
# A record an older version kept with a Latin-1 station name waits first in the spool.
columns="started_at, ended_at, front_end, tool_version, device_node, serial, port, vid_pid,
  image_path, image_size, image_type, image_sha256, chip_revision, result, outcome_kind, block,
  last_error, bytes_acknowledged, image_path_hex"
bad_id=0b6f0e2a-3c1d-4e5f-8a9b-0c1d2e3f4a5b
sqlite3 "$refuse_spool" "INSERT INTO downloads (record_id, station, sent_to_server, $columns)
  SELECT '$bad_id', 'caf' || CAST(x'e9' AS TEXT), 0, $columns FROM downloads LIMIT 1;
  UPDATE downloads SET started_at = '2000-01-01T00:00:00.000Z' WHERE record_id = '$bad_id'"
XDG_STATE_HOME=$refuse_state "$cli" station --count 3 --simulate=devices=3 --history "$url" \
  --station-name refuse "$image" >/dev/null 2>>"$work/refuse.err"
XDG_STATE_HOME=$refuse_state "$cli" history --history "$url" --prune-sent --older-than 36500 \
  >/dev/null 2>>"$work/refuse.err"
check "records of the station on the server" 4 \
  "$(psql_q "SELECT count(*) FROM downloads WHERE station = 'refuse'")"
check "the refused record kept, marked refused" 2 \
  "$(sqlite3 "$refuse_spool" "SELECT sent_to_server FROM downloads WHERE record_id = '$bad_id'")"
check "records left waiting" 0 \
  "$(sqlite3 "$refuse_spool" 'SELECT count(*) FROM downloads WHERE sent_to_server = 0')"
check "times the refused record is named" 1 "$(grep -c "refused record $bad_id" "$work/refuse.err")"
check "the server's reason given" 1 "$(grep -c 'invalid byte sequence' "$work/refuse.err")"
# An image whose name is not UTF-8: the server takes the record, the path's bytes in hex.
latin_image=$work/$'fw-caf\xe9.bin'
cp "$image" "$latin_image"
XDG_STATE_HOME=$refuse_state "$cli" download --simulate --history "$url" --station-name latin \
  "$latin_image" >/dev/null 2>>"$work/refuse.err"
# On a loaded machine the record may still wait when the download ends; upkeep sends it.
XDG_STATE_HOME=$refuse_state "$cli" history --history "$url" --prune-sent --older-than 36500 \
  >/dev/null 2>>"$work/refuse.err"
check "the image path's bytes on the server" "$(printf '%s' "$latin_image" | od -An -tx1 | tr -d ' \n')" \
  "$(psql_q "SELECT image_path_hex FROM downloads WHERE station = 'latin'")"
check "the image path as text" "$work/fw-caf\\xe9.bin" \
  "$(psql_q "SELECT image_path FROM downloads WHERE station = 'latin'")"

echo "--- a server at each older schema is brought to this one"
for old in 1 2 3 4; do
  create_old_database "factory_v$old" "$old"
  psql_old() { psql_db "factory_v$old" "$1"; }
  XDG_STATE_HOME=$work/state-v$old "$cli" download --simulate --station-name "new-at-$old" \
    --operator "op $old" --work-order "WO-$old" --history "postgresql:///factory_v$old?host=$work&port=$port&user=brindle&connect_timeout=10" \
    "$image" >/dev/null 2>"$work/v$old.err"
  XDG_STATE_HOME=$work/state-v$old "$cli" history \
    --history "postgresql:///factory_v$old?host=$work&port=$port&user=brindle&connect_timeout=10" \
    >/dev/null 2>>"$work/v$old.err"
  check "schema of a server that was at $old" 6 "$(psql_old 'SELECT max(version) FROM brindleiap_schema')"
  check "records on a server that was at $old" "new-at-$old old-station" \
    "$(psql_old 'SELECT station FROM downloads ORDER BY station' | xargs)"
  check "the filters' indexes on a server that was at $old" \
    "downloads_board downloads_result downloads_station" \
    "$(psql_old "SELECT indexname FROM pg_indexes WHERE indexname IN ('downloads_station', 'downloads_result', 'downloads_attempt', 'downloads_board', 'downloads_serial') ORDER BY 1" | xargs)"
  check "the old record's image_path_hex and operator on a server that was at $old" "|" \
    "$(psql_old "SELECT image_path_hex || '|' || operator_name FROM downloads WHERE serial = 'OLD1'")"
  check "the new record's operator, work order and written digest at $old" \
    "op $old|WO-$old|$(sha256sum "$image" | cut -c1-64)" \
    "$(psql_old "SELECT operator_name || '|' || work_order || '|' || written_sha256 FROM downloads WHERE station = 'new-at-$old'")"
done

echo "--- stations that may only add and read records"
# The owner makes the tables once; the stations' role may add and read records, and read the
# schema's version, nothing else.
createdb_as_owner factory_roles
psql_roles() { psql_db factory_roles "$2" "$1"; }
psql_roles brindle "CREATE ROLE station LOGIN; REVOKE CREATE ON SCHEMA public FROM PUBLIC;" >/dev/null
roles_url() { db_url factory_roles "$1"; }
XDG_STATE_HOME=$work/state-roles "$cli" download --simulate --station-name roles \
  --history "$(roles_url station)" "$image" >/dev/null 2>"$work/roles.err"
check "a station that may not make the tables names the step" 1 \
  "$(grep -c -- '--create-schema' "$work/roles.err")"
"$cli" history --create-schema --history "$(roles_url brindle)" >"$work/create.out" 2>&1
check "the owner makes the tables" 1 "$(grep -c 'are ready for this version' "$work/create.out")"
psql_roles brindle "GRANT SELECT, INSERT ON downloads TO station;
  GRANT SELECT ON brindleiap_schema TO station" >/dev/null
XDG_STATE_HOME=$work/state-roles "$cli" history --history "$(roles_url station)" \
  --prune-sent --older-than 36500 >/dev/null 2>&1
check "the station's records reach the tables" 1 \
  "$(psql_roles brindle "SELECT count(*) FROM downloads WHERE station = 'roles'")"
check "the station's role deletes nothing" 1 \
  "$(psql_roles station 'DELETE FROM downloads' 2>&1 | grep -c 'permission denied')"
check "--create-schema without a server is refused" 2 \
  "$("$cli" history --create-schema --history "$work/file.sqlite3" >/dev/null 2>&1; echo $?)"

echo "--- a server that takes statements and does not answer"
# A table lock held for 20 s: every statement of the stations waits behind it.
"$pg_bin/psql" -h "$work" -p "$port" -U brindle -d factory -q \
  -c "BEGIN; LOCK TABLE downloads IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(20); COMMIT" \
  >/dev/null 2>&1 &
locker=$!
sleep 1
started=$(date +%s%N)
hung_status=0
XDG_STATE_HOME=$work/state-hung timeout 60 "$cli" station --count 20 --simulate=devices=20 \
  --history "$url" --station-name hung "$image" >/dev/null 2>"$work/hung.err" || hung_status=$?
seconds=$((($(date +%s%N) - started) / 1000000000))
check "station exit code with a silent server" 0 "$hung_status"
check "records in the local file" 20 \
  "$(sqlite3 "$work/state-hung/brindleiap/history.sqlite3" 'SELECT count(*) FROM downloads')"
check "the station did not wait for the server" yes "$( ((seconds < 12)) && echo yes || echo "no: ${seconds} s")"
# A station stopped by a signal while the server is silent: each record it made is in the file
# or set aside beside it.
XDG_STATE_HOME=$work/state-term "$cli" station --json --simulate=devices=8,replug=300 \
  --history "$url" --station-name term "$image" >"$work/term.out" 2>"$work/term.err" &
term=$!
sleep 3
kill -TERM "$term"
wait "$term" || true
made=$(grep -c '"event":"result"' "$work/term.out" || true)
kept=$(sqlite3 "$work/state-term/brindleiap/history.sqlite3" 'SELECT count(*) FROM downloads' ||
  cat "$work/term.err")
aside=$( (cat "$work/state-term/brindleiap/"*.pending-* 2>/dev/null || true) | wc -l)
check "records made before the signal" yes "$( ((made > 0)) && echo yes || echo no)"
check "records of a stopped station, kept or set aside" "$made" "$((kept + aside))"
wait "$locker" || true

if [[ -s $work/workers.err ]] && grep -v '^$' "$work/workers.err" | grep -q .; then
  echo "--- what the workers said on standard error"
  sort "$work/workers.err" | uniq -c | head -20
fi
((failures == 0)) && echo "every record kept exactly once"
exit $((failures > 0))
