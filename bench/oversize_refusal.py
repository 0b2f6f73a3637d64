#!/usr/bin/env python3
"""Time and peak memory of refusing an image larger than 64 MiB.

Usage: bench/oversize_refusal.py BUILD_DIR [SIZE_MIB]   (default size: 1024)
Runs `brindleiap-cli download --simulate` on a sparse file of that size five times (exit code 2
expected) and prints the median wall time and peak RSS. The refusal is made from the file's
size, before any byte is read.
"""
import os
import statistics
import sys
import tempfile
import time


def run_once(cmd):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 2:
        sys.exit(f"{' '.join(cmd)} did not refuse the image")
    return seconds, usage.ru_maxrss


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cli = os.path.join(sys.argv[1], "cli", "brindleiap-cli")
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    with tempfile.TemporaryDirectory() as folder:
        image = os.path.join(folder, "big.bin")
        with open(image, "wb") as file:
            file.truncate(size_mib << 20)
        runs = [run_once([cli, "download", "--simulate", image]) for _ in range(5)]
    print(f"{size_mib} MiB image refused: median {statistics.median(r[0] for r in runs) * 1000:.1f} ms, "
          f"peak RSS {statistics.median(r[1] for r in runs) / 1024:.1f} MiB (5 runs)")


if __name__ == "__main__":
    main()
