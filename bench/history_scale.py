#!/usr/bin/env python3
"""Time and peak memory of `brindleiap-cli history` at a million records.

Usage: bench/history_scale.py BUILD_DIR [--records N] [--runs N] [--postgres] [--summaries]
                              [--in-turn]

Makes N records (default 1,000,000) with SQL, not through downloads: two months of a factory
of eight stations, four images, a serial tried up to three times. Then runs each query --runs
times (default 3) and prints the median wall time, the median CPU time of the command line
(user and system: the figure to read on a machine that others share) and the largest peak RSS. With --postgres
it does the same against a PostgreSQL it starts in a folder of its own (the server programs
of Debian's postgresql package), vacuumed and analysed after the fill as autovacuum leaves a
table that took many rows. --summaries runs the summaries alone; --in-turn (with --postgres)
runs each query on SQLite and PostgreSQL by turns, so that a shared machine's load weighs on
both alike, and prints the ratio of their median wall times. The schemas are the tool's
own: the file's made by a simulated download, whose record is then removed, the server's by
`history --create-schema`. Not part of
CI: it takes minutes and a few GB of disk.
"""
import argparse
import glob
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

QUERIES = [
    ["--summary"],
    ["--summary", "--by", "station"],
    ["--summary", "--json"],
    ["--json"],
    [],
    ["--serial", "SN0123456"],
    ["--sha256", "a1b2"],
    ["--station", "line-3", "--since", "2026-09-22", "--until", "2026-09-22"],
    ["--result", "stopped", "--json"],
    ["--until", "9999-12-31", "--summary"],
]

IMAGES = ("a1b2", "c3d4", "e5f6", "0789")
COLUMNS = ("record_id, started_at, ended_at, station, front_end, tool_version, device_node, "
           "serial, port, vid_pid, image_path, image_size, image_type, image_sha256, "
           "chip_revision, result, outcome_kind, block, last_error, bytes_acknowledged")


def fill_sqlite(path, count):
    """The records, as one INSERT ... SELECT over a counter."""
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("DELETE FROM downloads")
    images = " ".join(f"WHEN {i} THEN '{h}'" for i, h in enumerate(IMAGES))
    db.execute(f"""
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {count})
        INSERT INTO downloads ({COLUMNS}, sent_to_server)
        SELECT printf('%08x-0000-4000-8000-%012x', i, i),
               strftime('%Y-%m-%dT%H:%M:%fZ', 1790000000 + i * 5, 'unixepoch'),
               strftime('%Y-%m-%dT%H:%M:%fZ', 1790000000 + i * 5 + 4, 'unixepoch'),
               'line-' || (i % 8), 'brindleiap-cli', '1.0.0', '/dev/hidraw' || (i % 4),
               printf('SN%07d', i / 3), '1-2.' || (i % 4), '7A3E:5C21',
               '/srv/fw/' || (CASE i % 4 {images} END) || '.bin', 65536, 'kvm',
               (CASE i % 4 {images} END) || printf('%060d', 0), 1,
               CASE WHEN i % 10 = 0 THEN 'fail' WHEN i % 25 = 1 THEN 'stopped' ELSE 'pass' END,
               CASE WHEN i % 10 = 0 THEN 'never_ready' WHEN i % 25 = 1 THEN 'stopped'
                    ELSE 'passed' END,
               16, CASE WHEN i % 10 = 0 THEN 'the device never became ready' ELSE '' END,
               65536, NULL
        FROM n""")
    db.commit()
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.close()


def fill_postgres(psql, count):
    images = " ".join(f"WHEN {i} THEN '{h}'" for i, h in enumerate(IMAGES))
    subprocess.run(psql + ["-c", f"""
        TRUNCATE downloads;
        INSERT INTO downloads ({COLUMNS})
        SELECT (lpad(to_hex(i), 8, '0') || '-0000-4000-8000-' || lpad(to_hex(i), 12, '0'))::uuid,
               to_timestamp(1790000000 + i * 5), to_timestamp(1790000000 + i * 5 + 4),
               'line-' || (i % 8), 'brindleiap-cli', '1.0.0', '/dev/hidraw' || (i % 4),
               'SN' || lpad((i / 3)::text, 7, '0'), '1-2.' || (i % 4), '7A3E:5C21',
               '/srv/fw/' || (CASE i % 4 {images} END) || '.bin', 65536, 'kvm',
               (CASE i % 4 {images} END) || repeat('0', 60), 1,
               CASE WHEN i % 10 = 0 THEN 'fail' WHEN i % 25 = 1 THEN 'stopped' ELSE 'pass' END,
               CASE WHEN i % 10 = 0 THEN 'never_ready' WHEN i % 25 = 1 THEN 'stopped'
                    ELSE 'passed' END,
               16, CASE WHEN i % 10 = 0 THEN 'the device never became ready' ELSE '' END, 65536
        FROM generate_series(0, {count - 1}) AS i"""], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(psql + ["-c", "VACUUM ANALYZE downloads"], check=True, stdout=subprocess.DEVNULL)


def run_once(cmd, env):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execve(cmd[0], cmd, env)
    _, status, usage = os.wait4(pid, 0)
    took = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return took, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def measure(cli, history, runs, env, label, queries):
    print(f"--- {label}")
    print(f"{'query':<58} {'median s':>9} {'CPU s':>6} {'peak RSS MB':>12}")
    for query in queries:
        cmd = [cli, "history", "--history", history] + query
        results = [run_once(cmd, env) for _ in range(runs)]
        if None in results:
            # A server ends a statement after 20 s: a long listing on a loaded machine fails.
            print(f"{' '.join(query):<58} failed {results.count(None)} of {runs} runs")
            continue
        median = statistics.median(r[0] for r in results)
        cpu = statistics.median(r[1] for r in results)
        peak = max(r[2] for r in results) / 1024
        print(f"{' '.join(query) or '(table of everything)':<58} {median:>9.2f} {cpu:>6.2f} "
              f"{peak:>12.1f}")


def compare(cli, path, url, runs, env, queries):
    """Each query on SQLite and PostgreSQL in turn, so that both meet the same load."""
    print("--- SQLite and PostgreSQL in turn")
    print(f"{'query':<40} {'SQLite s':>9} {'CPU s':>6} {'PostgreSQL s':>13} {'CPU s':>6} "
          f"{'ratio':>6}")
    for query in queries:
        results = {path: [], url: []}
        for _ in range(runs):
            for history in (path, url):
                results[history].append(run_once([cli, "history", "--history", history] + query,
                                                 env))
        if None in results[path] + results[url]:
            print(f"{' '.join(query):<40} failed")
            continue
        wall = {h: statistics.median(r[0] for r in results[h]) for h in results}
        cpu = {h: statistics.median(r[1] for r in results[h]) for h in results}
        print(f"{' '.join(query) or '(table of everything)':<40} {wall[path]:>9.2f} "
              f"{cpu[path]:>6.2f} {wall[url]:>13.2f} {cpu[url]:>6.2f} "
              f"{wall[url] / wall[path]:>6.2f}")


def start_postgres(work):
    bins = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
    if not bins:
        sys.exit("PostgreSQL's server programs are missing (apt-get install postgresql)")
    pg = bins[-1]
    as_server = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []
    os.chmod(work, 0o755)
    if as_server:
        shutil.chown(work, "nobody")
    data = os.path.join(work, "data")
    subprocess.run(as_server + [f"{pg}/initdb", "-D", data, "-U", "brindle", "--auth=trust"],
                   check=True, stdout=subprocess.DEVNULL)
    port = "25432"
    subprocess.run(as_server + [f"{pg}/pg_ctl", "-D", data, "-w", "-l", f"{work}/server.log",
                                "-o", f"-k {work} -p {port} -c listen_addresses=''", "start"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(as_server + [f"{pg}/createdb", "-h", work, "-p", port, "-U", "brindle",
                                "factory"], check=True)
    stop = as_server + [f"{pg}/pg_ctl", "-D", data, "-m", "fast", "-w", "stop"]
    psql = [f"{pg}/psql", "-h", work, "-p", port, "-U", "brindle", "-d", "factory", "-q"]
    return f"postgresql:///factory?host={work}&port={port}&user=brindle", psql, stop


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--postgres", action="store_true")
    parser.add_argument("--summaries", action="store_true")
    parser.add_argument("--in-turn", action="store_true")
    args = parser.parse_args()
    cli = os.path.abspath(os.path.join(args.build, "cli", "brindleiap-cli"))
    image = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples",
                         "firmware.bin")
    queries = [q for q in QUERIES if "--summary" in q] if args.summaries else QUERIES
    with tempfile.TemporaryDirectory(prefix="brindleiap-scale-") as work:
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
        env.pop("BRINDLEIAP_HISTORY", None)
        path = os.path.join(work, "history.sqlite3")
        # The schema is the tool's own: made by a download, as a station's first would.
        subprocess.run([cli, "download", "--simulate", "--history", path, image], env=env,
                       check=True, stdout=subprocess.DEVNULL)
        start = time.monotonic()
        fill_sqlite(path, args.records)
        size = os.path.getsize(path) / 1e6
        print(f"SQLite: {args.records} records made in {time.monotonic() - start:.1f} s, "
              f"{size:.0f} MB; TZ={env.get('TZ', '(unset)')}")
        if not args.in_turn:
            measure(cli, path, args.runs, env, "SQLite", queries)
        if args.postgres:
            url, psql, stop = start_postgres(work)
            try:
                # As a factory's owner makes it: a download ends before a slow connection would.
                subprocess.run([cli, "history", "--create-schema", "--history", url], env=env,
                               check=True, stdout=subprocess.DEVNULL)
                start = time.monotonic()
                fill_postgres(psql, args.records)
                print(f"PostgreSQL: {args.records} records made in "
                      f"{time.monotonic() - start:.1f} s")
                if args.in_turn:
                    compare(cli, path, url, args.runs, env, queries)
                else:
                    measure(cli, url, args.runs, env, "PostgreSQL", queries)
            finally:
                subprocess.run(stop, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
