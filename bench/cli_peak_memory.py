#!/usr/bin/env python3
"""Peak resident memory of `brindleiap-cli download --simulate` for growing images.

Usage: bench/cli_peak_memory.py BUILD_DIR [SIZE_MIB ...]   (default sizes: 1 64)
Runs each size five times and prints the median peak RSS. The image is read once into memory
(every device of a line receives the same bytes), so the figure is about the image size plus a
few MB.
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile


def peak_rss_kib(cmd):
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(cmd)} failed")
    return usage.ru_maxrss


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    sizes = [int(s) for s in sys.argv[2:]] or [1, 64]
    cli = os.path.join(build, "cli", "brindleiap-cli")
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'image':>8} {'median peak RSS':>16} {'min':>8} {'max':>8}")
        for mib in sizes:
            image = os.path.join(tmp, f"{mib}.bin")
            with open(image, "wb") as out:
                out.write(os.urandom(mib * 1024 * 1024))
            runs = [peak_rss_kib([cli, "download", "--simulate", image]) for _ in range(5)]
            print(f"{mib:>5} MiB {statistics.median(runs):>12} KiB {min(runs):>8} {max(runs):>8}")


if __name__ == "__main__":
    main()
