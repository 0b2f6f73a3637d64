#!/usr/bin/env python3
"""CPU time (user + system) of the command line's start-up, and what its libraries cost.

Usage: bench/startup.py BUILD_DIR [OTHER_CLI] [RUNS]   (default runs: 101)
Times `brindleiap-cli --version`, a plain simulated download of samples/firmware.bin (no
history), and the same naming a PostgreSQL server that is not there (the client module is
loaded, the connection fails at once; the records wait in a history file in a scratch
folder). Each figure is the median of RUNS runs, from the kernel's accounting of the child
(wait4), which is finer than /usr/bin/time's 10 ms. OTHER_CLI, an older build, is timed
alike for a comparison. Then each shared library the command line loads is linked alone into
an empty C program, and its cost is that program's start-up less an empty one's.
"""
import os
import statistics
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE = os.path.join(SOURCE, "samples", "firmware.bin")


def cpu_ms(cmd, env=None):
    """The child's user + system CPU time in ms."""
    # Spawned, not forked: a forked child would be charged for copying this interpreter.
    pid = os.posix_spawn(cmd[0], cmd, env if env is not None else os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(cmd)} failed")
    return (usage.ru_utime + usage.ru_stime) * 1000


def median_ms(cmd, runs, env=None):
    cpu_ms(cmd, env)  # warm the page cache
    return statistics.median(cpu_ms(cmd, env) for _ in range(runs))


def libraries(program):
    """The shared libraries `program` loads, as ldd names them (the vDSO and the loader too)."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def library_costs(names, folder, runs):
    """Each library's start-up cost, its own dependencies included, over an empty program's."""
    empty = os.path.join(folder, "empty.c")
    with open(empty, "w") as file:
        file.write("int main(void) { return 0; }\n")

    def build(name, libs):
        program = os.path.join(folder, name)
        subprocess.run(["cc", "-O2", empty, "-o", program, "-Wl,--no-as-needed", *libs],
                       check=True)
        return program

    base = median_ms([build("empty", [])], runs)
    costs = {}
    for name in names:
        if name.startswith(("linux-vdso", "/lib64/ld-linux", "libc.so")):
            continue
        costs[name] = median_ms([build("with_" + name, ["-l:" + name])], runs) - base
    return base, costs


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    clis = {"this build": os.path.join(sys.argv[1], "cli", "brindleiap-cli")}
    if len(sys.argv) > 2 and sys.argv[2]:
        clis["other"] = sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 101
    with tempfile.TemporaryDirectory() as folder:
        # A socket folder with no server in it: libpq fails at once.
        server = f"postgresql:///factory?host={folder}&port=1"
        print(f"medians of {runs} runs, CPU ms (user + system)")
        for label, cli in clis.items():
            # A state folder per build: the records that wait for the server go into a history
            # file there, and another version's schema would change what each run does.
            state = tempfile.mkdtemp(dir=folder)
            env = dict(os.environ, XDG_STATE_HOME=state, BRINDLEIAP_HISTORY="off")
            figures = {
                "--version": median_ms([cli, "--version"], runs, env),
                "download --simulate": median_ms([cli, "download", "--simulate", IMAGE], runs, env),
                "... --history postgresql://": median_ms(
                    [cli, "download", "--simulate", "--history", server, IMAGE], runs, env),
            }
            shown = ", ".join(f"{what} {ms:.2f}" for what, ms in figures.items())
            print(f"{label} ({cli}): {len(libraries(cli))} libraries (ldd); {shown}")
        names = libraries(clis["this build"])
        if "other" in clis:
            names += [name for name in libraries(clis["other"]) if name not in names]
        base, costs = library_costs(names, folder, runs)
        print(f"an empty C program: {base:.2f} ms; each library over it, with what it brings:")
        for name, ms in sorted(costs.items(), key=lambda item: -item[1]):
            print(f"  {name:28} {ms:6.2f} ms")


if __name__ == "__main__":
    main()
