"""The lzwpack command's fixed cost: start-up and exit, on inputs so small
that nothing else counts, against the bare interpreter.

Each command runs as a whole process, the rounds interleaved (every
command once a round) so that all see the same spells of load; the median
wall time of the rounds is printed, with the minimum beside it. With
--baseline PYTHON, an interpreter that has another lzwpack installed (a
virtual environment's bin/python), its commands run side by side in the
same rounds, and their ratio is printed. With --instructions, the
instructions each command executes, counted once under valgrind's
cachegrind (steadier than wall time on a shared machine; slow).

    python benchmarks/bench_startup.py
    python benchmarks/bench_startup.py --rounds 60 --baseline /tmp/before/bin/python
    python benchmarks/bench_startup.py --instructions

The console script is the one beside the interpreter (bin/lzwpack); the
installer's wrapper imports re, which `python -m lzwpack` does not, and
`python -m` pays for runpy instead.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# (name, arguments after the interpreter or the console script, console script?)
COMMANDS = [
    ("python -c pass", ["-c", "pass"], False),
    ("python -c 'import lzwpack'", ["-c", "import lzwpack"], False),
    ("python -m lzwpack -dc tiny.Z", ["-m", "lzwpack", "-dc", "tiny.Z"], False),
    ("python -m lzwpack -c tiny", ["-m", "lzwpack", "-c", "tiny"], False),
    ("python -m lzwpack -l tiny.Z", ["-m", "lzwpack", "-l", "tiny.Z"], False),
    ("python -m lzwpack unpack -q -c tiny.Z", ["-m", "lzwpack", "unpack", "-q", "-c", "tiny.Z"],
     False),
    ("python -m lzwpack pack -q -f tiny -o out.Z", ["-m", "lzwpack", "pack", "-q", "-f", "tiny",
                                                    "-o", "out.Z"], False),
    ("lzwpack -dc tiny.Z", ["-dc", "tiny.Z"], True),
    ("lzwpack -c tiny", ["-c", "tiny"], True),
]


def argv_of(python, arguments, script):
    if not script:
        return [python] + arguments
    return [os.path.join(os.path.dirname(python), "lzwpack")] + arguments


def wall(argv, work):
    started = time.perf_counter()
    done = subprocess.run(argv, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        raise SystemExit("%s exited with %d: %s" % (" ".join(argv), done.returncode,
                                                    done.stderr.decode(errors="replace")))
    return seconds


def instructions(argv, work):
    """Instructions executed by the process (all its threads), or None
    without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    done = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no",
                           "--cachegrind-out-file=/dev/null"] + argv, cwd=work,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    for line in done.stderr.splitlines():
        if "I" in line and "refs:" in line:
            return int(line.split("refs:")[1].replace(",", "").split()[0])
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter whose lzwpack is measured (default: this one)")
    parser.add_argument("--baseline", metavar="PYTHON",
                        help="an interpreter with another lzwpack, measured side by side")
    parser.add_argument("--rounds", type=int, default=30, help="default: %(default)s")
    parser.add_argument("--instructions", action="store_true",
                        help="also count each command's instructions under valgrind")
    options = parser.parse_args()
    sides = [("measured", options.python)] + (
        [("baseline", options.baseline)] if options.baseline else [])
    with tempfile.TemporaryDirectory(prefix="bench-startup-") as work:
        with open(os.path.join(work, "tiny"), "wb") as tiny:
            tiny.write(b"hello")
        subprocess.run([options.python, "-m", "lzwpack", "-q", "-k", "tiny"], cwd=work,
                       check=True)
        runs = [(name, side, argv_of(python, arguments, script))
                for name, arguments, script in COMMANDS for side, python in sides]
        for _, _, argv in runs:  # warm-up: the files and the interpreter in the cache
            wall(argv, work)
        times = {(name, side): [] for name, side, _ in runs}
        for _ in range(options.rounds):
            for name, side, argv in runs:
                times[name, side].append(wall(argv, work))
        counts = {(name, side): instructions(argv, work) if options.instructions else None
                  for name, side, argv in runs}

    print("%s; %d rounds; load average %s" % (
        " ".join(sys.argv[1:]) or "defaults", options.rounds,
        " ".join("%.2f" % each for each in os.getloadavg())))
    header = ["command"] + ["%s ms (min)" % side for side, _ in sides]
    if options.baseline:
        header.append("ratio")
    if options.instructions:
        header += ["%s Minstr" % side for side, _ in sides]
    print(" | ".join(header))
    for name, _, _ in COMMANDS:
        medians = [statistics.median(times[name, side]) for side, _ in sides]
        row = [name] + ["%.1f (%.1f)" % (1000 * median, 1000 * min(times[name, side]))
                        for median, (side, _) in zip(medians, sides)]
        if options.baseline:
            row.append("%.2f" % (medians[0] / medians[1]))
        if options.instructions:
            row += ["-" if counts[name, side] is None else "%.1f" % (counts[name, side] / 1e6)
                    for side, _ in sides]
        print(" | ".join(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
