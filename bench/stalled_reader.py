#!/usr/bin/env python3
"""Job times of `download --all --json` with a reader that keeps up and with one that sleeps.

Usage: bench/stalled_reader.py BUILD_DIR [RUNS] [STALL_SECONDS]   (defaults: 3 runs, 10 s)
Plays 64 virtual devices (1 ms per report) and sends each a 256 KiB image. One reader reads
standard output as it comes; the other first sleeps STALL_SECONDS with the pipe full. Prints
the median and the largest job time (the result events' "seconds") of each kind of run, and
their ratio: the events' writer thread must keep a stalled reader from slowing any job.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def job_seconds(cli, image, stall):
    cmd = [cli, "download", "--all", "--json", "--simulate=devices=64,latency=1", image]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if stall:
        time.sleep(stall)
    out, _ = proc.communicate()
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} exited {proc.returncode}")
    seconds = [e["seconds"] for e in map(json.loads, out.splitlines()) if e["event"] == "result"]
    if len(seconds) != 64:
        sys.exit(f"expected 64 results, got {len(seconds)}")
    return seconds


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    stall = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    cli = os.path.join(build, "cli", "brindleiap-cli")
    with tempfile.NamedTemporaryFile(suffix=".bin") as image:
        image.write(os.urandom(256 * 1024))
        image.flush()
        rows = {}
        for name, sleep in (("reading", 0), (f"asleep {stall:g} s", stall)):
            medians, largest = [], []
            for _ in range(runs):
                seconds = job_seconds(cli, image.name, sleep)
                medians.append(statistics.median(seconds))
                largest.append(max(seconds))
            rows[name] = (statistics.median(medians), statistics.median(largest))
    print(f"{'reader':>14}  {'median job s':>12}  {'largest job s':>13}")
    for name, (median, big) in rows.items():
        print(f"{name:>14}  {median:12.3f}  {big:13.3f}")
    (awake_median, _), (stalled_median, _) = rows.values()
    print(f"stalled / reading, median job: {stalled_median / awake_median:.2f}")


if __name__ == "__main__":
    main()
