#!/usr/bin/env python3
"""Soak: a station whose boards come back as soon as they are taken away. Every board that
comes must be taken, however fast it comes back: each run must end with COUNT results.

Usage: bench/station_replug.py BUILD_DIR [COUNT] [RUNS]   (defaults: 20000 results, 3 runs)
Runs `brindleiap-cli station --rearm 0 --count COUNT` on 64 simulated ports whose boards are
plugged in again 0, 1 and 20 ms after being taken away; prints each run's results and seconds,
and exits non-zero when a run ends short or has to be stopped (after 10 minutes).
"""
import statistics
import subprocess
import sys
import time

SAMPLE = "samples/firmware.bin"


def run(cli, replug, count):
    start = time.monotonic()
    try:
        done = subprocess.run(
            [cli, "station", "--rearm", "0", "--json", "--count", str(count),
             f"--simulate=devices=64,replug={replug}", SAMPLE],
            capture_output=True, text=True, timeout=600, check=False)
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - start
    results = sum(1 for line in done.stdout.splitlines() if '"event":"result"' in line)
    return results, time.monotonic() - start


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cli = f"{build}/cli/brindleiap-cli"
    short = False
    for replug in (0, 1, 20):
        seconds = []
        for _ in range(runs):
            results, took = run(cli, replug, count)
            print(f"replug={replug} ms: {results} of {count} results in {took:.2f} s")
            short |= results != count
            seconds.append(took)
        print(f"replug={replug} ms: median {statistics.median(seconds):.2f} s")
    return 1 if short else 0


if __name__ == "__main__":
    sys.exit(main())
