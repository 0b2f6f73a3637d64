#!/usr/bin/env python3
"""CPU time of a station that waits with no device: it should sleep on udev's (or the
kernel's) events, not look for devices on a timer.

Usage: bench/station_idle.py BUILD_DIR [SECONDS] [RUNS]   (defaults: 60 s, 3 runs)
Starts `brindleiap-cli station` for IDs no device has, lets it wait SECONDS, reads its user
and system CPU ticks from /proc, then stops it with SIGINT. Prints each run's ticks and the
median (the aim: at most 5 ticks over 60 s).
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def idle_ticks(cli, image, seconds):
    proc = subprocess.Popen([cli, "station", "--vid", "0xFFF0", "--pid", "0xFFF1", image],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Its start-up (loading, opening the monitor) is not rest.
    time.sleep(1)
    with open(f"/proc/{proc.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    start = int(fields[11]) + int(fields[12])
    time.sleep(seconds)
    with open(f"/proc/{proc.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12]) - start
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=10)
    return ticks


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    cli = os.path.join(build, "cli", "brindleiap-cli")
    with tempfile.NamedTemporaryFile(suffix=".bin") as image:
        image.write(os.urandom(4096))
        image.flush()
        ticks = [idle_ticks(cli, image.name, seconds) for _ in range(runs)]
    hz = os.sysconf("SC_CLK_TCK")
    print(f"CPU ticks ({hz} per second) over {seconds:g} s at rest: {ticks}, "
          f"median {statistics.median(ticks)}")


if __name__ == "__main__":
    main()
