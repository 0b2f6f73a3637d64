#!/usr/bin/env bash
# `history --prune-sent` against a real PostgreSQL, started here in a folder of its own and
# listening only on a socket there: a station's copy loses a record only when the server it
# names holds it, whichever server acknowledged it.
# Arguments: brindleiap-cli, an image.
set -euo pipefail
cli=${1:?usage: postgres_prune_test.sh BRINDLEIAP_CLI IMAGE}
image=${2:?usage: postgres_prune_test.sh BRINDLEIAP_CLI IMAGE}
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=postgres_server.sh
source "$here/postgres_server.sh"
for database in factory otherdb; do createdb_as_owner "$database"; done
url_of() { db_url "$1"; }
psql_q() { psql_db "$1" "$2"; }

state=$work/state
spool=$state/brindleiap/history.sqlite3
station() { XDG_STATE_HOME=$state "$cli" "$@"; }
prune() {  # URL_OR_FILE: its output, then its exit code
  local status=0
  station history --prune-sent --older-than 0 --history "$1" >"$work/prune.out" \
    2>"$work/prune.err" || status=$?
  local removed
  removed=$(grep -o 'removed [0-9]* record(s)' "$work/prune.out" || true)
  echo "${removed:+$removed }exit $status"
}

echo "--- three records acknowledged by factory, then the station pointed at otherdb"
station download --all --simulate=devices=3 --history "$(url_of factory)" \
  --station-name line-1 "$image" >/dev/null
# Records still on their way when the download ended are sent by the next program that writes
# (upkeep that prunes nothing younger than a century included); a read sends nothing.
send_waiting() { station history --prune-sent --older-than 36500 --history "$1" >/dev/null 2>&1; }
send_waiting "$(url_of factory)"
check "records on factory" 3 "$(psql_q factory 'SELECT count(*) FROM downloads')"
check "records acknowledged in the station's copy" 3 \
  "$(sqlite3 "$spool" 'SELECT count(*) FROM downloads WHERE sent_to_server = 1')"
station download --simulate --history "$(url_of otherdb)" --station-name line-1 "$image" >/dev/null
send_waiting "$(url_of otherdb)"
check "records on otherdb" 1 "$(psql_q otherdb 'SELECT count(*) FROM downloads')"
check "records acknowledged in the station's copy" 4 \
  "$(sqlite3 "$spool" 'SELECT count(*) FROM downloads WHERE sent_to_server = 1')"

echo "--- pruning asks the server named which records it holds"
check "the station's copy named as a file: no server asked" "removed 0 record(s) exit 0" \
  "$(prune "$spool")"
check "... and that is said" 1 "$(grep -c 'no server is named' "$work/prune.err")"
check "pruned against otherdb" "removed 1 record(s) exit 0" "$(prune "$(url_of otherdb)")"
check "... the records otherdb lacks named" 1 \
  "$(grep -c '3 record(s) marked as sent are not on PostgreSQL' "$work/prune.err")"
check "factory's records left in the station's copy" 3 \
  "$(sqlite3 "$spool" 'SELECT count(*) FROM downloads')"
check "pruned against a database that does not exist" "exit 1" "$(prune "$(url_of nodb)")"
check "... saying that it could not ask" 1 "$(grep -c 'cannot ask PostgreSQL' "$work/prune.err")"
check "records left after a server that could not be asked" 3 \
  "$(sqlite3 "$spool" 'SELECT count(*) FROM downloads')"

echo "--- more records than one question asks about"
columns="started_at, ended_at, station, front_end, tool_version, device_node, serial, port,
  vid_pid, image_path, image_size, image_type, image_sha256, chip_revision, result,
  outcome_kind, block, last_error, bytes_acknowledged"
# 2500 acknowledged records; factory holds the even ones. An id that is no UUID is asked of
# no server and stays.
sqlite3 "$spool" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499)
  INSERT INTO downloads (record_id, sent_to_server, $columns)
  SELECT printf('%08x-0000-4000-8000-%012x', i, i), 1, $columns
  FROM n, (SELECT * FROM downloads LIMIT 1);
  INSERT INTO downloads (record_id, sent_to_server, $columns)
  SELECT 'not-a-uuid', 1, $columns FROM downloads LIMIT 1"
psql_q factory "INSERT INTO downloads (record_id, $columns)
  SELECT (lpad(to_hex(i), 8, '0') || '-0000-4000-8000-' || lpad(to_hex(i), 12, '0'))::uuid,
    $columns FROM generate_series(0, 2498, 2) AS i, (SELECT * FROM downloads LIMIT 1) AS one" \
  >/dev/null
check "pruned against factory" "removed 1253 record(s) exit 0" "$(prune "$(url_of factory)")"
check "records left: those factory lacks" 1251 "$(sqlite3 "$spool" 'SELECT count(*) FROM downloads')"
check "records left that factory holds" "" \
  "$(comm -12 <(sqlite3 "$spool" 'SELECT record_id FROM downloads' | sort) \
              <(psql_q factory 'SELECT record_id FROM downloads' | sort))"
check "the id that is no UUID kept" 1 \
  "$(sqlite3 "$spool" "SELECT count(*) FROM downloads WHERE record_id = 'not-a-uuid'")"
check "records on factory after pruning" 1253 "$(psql_q factory 'SELECT count(*) FROM downloads')"

((failures == 0)) && echo "a record leaves the station's copy only when the server asked holds it"
exit $((failures > 0))
