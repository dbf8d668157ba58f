"""Speed, packed size and peak memory of lzwpack's native encoder
(lzwpack._lzw.pack_stream, the driver of `lzwpack pack`) against
`compress -c -b16`.

The inputs are bench_lzwpack.py's (made-up text, machine code, random
bytes, and a tar of real files), made once into the work directory. For
each, in fresh processes so that peak resident sets are the run's own:

    encoder -j 1   the file packed with pack_stream on one thread, read
                   block by block (BLOCK_SIZE) into one buffer and written
                   to the .Z file: what `pack -j 1` does
    encoder -j N   the same on N threads, each reading its blocks with
                   pread, at most 2N blocks in flight: `pack -j N`
    compress       `compress -c -b16 FILE > out`
    import         `python -c "import lzwpack"` alone, the resident floor

Speed is MB/s (10^6 bytes) of input over wall time of the packing (best of
--repeats runs); for the encoder, from its first read of the file to its
last write (the interpreter's start and imports left out), for compress the
whole process; "enc med" is the median run of the encoder on one thread. Peak RSS comes from GNU time (%M). With
--previous, an earlier lzwpack command's `pack -c -j N` size is shown as
well (slow when that one is numpy's).

    python benchmarks/bench_encoder.py --sizes 16M,256M
    python benchmarks/bench_encoder.py --previous /work/main/.venv/bin/lzwpack

With --once FILE it packs FILE once in this process as `pack -j 1` does and
prints the time, for an instruction and cache count of the hot loop:

    valgrind --tool=cachegrind --cache-sim=yes --branch-sim=yes \
        python benchmarks/bench_encoder.py --once FILE
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import bench_lzwpack  # noqa: E402

CHILD = r"""
import os, sys, time
from lzwpack import _lzw
source, target, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
start = time.perf_counter()
with open(source, "rb") as handle, open(target, "wb") as out:
    out.write(b"\x1f\x9d\x90")
    _lzw.pack_stream(out.write, 16, jobs, fd=handle.fileno(),
                     size=os.fstat(handle.fileno()).st_size)
print(time.perf_counter() - start)
"""


def run(argv, stdout=None):
    """(wall seconds, peak RSS in KiB, stdout text) of one process, the
    peak from GNU time."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv,
                              stdout=stdout or subprocess.PIPE)
        elapsed = time.perf_counter() - start
        # compress exits with 2 when the output is no smaller than the input.
        if done.returncode not in (0, 2):
            raise SystemExit("%s failed with %d" % (argv[0], done.returncode))
        peak = int(report.read().split()[-1])
    return elapsed, peak, (done.stdout or b"").decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="16M,256M")
    parser.add_argument("--kinds", default=",".join(bench_lzwpack.KINDS))
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "bench_encoder"))
    parser.add_argument("--previous", help="an earlier lzwpack command, for its sizes")
    parser.add_argument("--once", metavar="FILE", help="pack FILE once in this process, then stop")
    options = parser.parse_args()
    if options.once:
        # The child's own code, here, so that the count is of what is timed.
        target = os.path.join(tempfile.gettempdir(), "bench_encoder_once.Z")
        sys.argv[1:] = [options.once, target, "1"]
        exec(compile(CHILD, "child", "exec"), {"__name__": "child"})
        os.unlink(target)
        return
    sizes = [bench.parse_size(text) for text in options.sizes.split(",")]
    kinds = options.kinds.split(",")
    os.makedirs(options.work, exist_ok=True)
    python = sys.executable
    _, floor, _ = run([python, "-c", "import lzwpack"])
    print("peak RSS of `import lzwpack` alone: %.1f MiB" % (floor / 1024))
    header = ("input", "enc MB/s", "enc med", "cmp MB/s", "speed", "-j%d MB/s" % options.jobs,
              "enc size", "cmp size", "prev size", "size/min", "RSS -j1", "RSS -jN", "cmp RSS")
    print(" ".join("%12s" % h for h in header))
    for size in sizes:
        for kind in kinds:
            path = bench_lzwpack.input_file(options.work, kind, size)
            out = os.path.join(options.work, "out.Z")
            best = {"one": None, "many": None, "compress": None}
            times_one = []
            rss = {}
            for _ in range(options.repeats):
                for name, argv in (("one", [python, "-c", CHILD, path, out, "1"]),
                                   ("many", [python, "-c", CHILD, path, out,
                                             str(options.jobs)])):
                    _, peak, said = run(argv)
                    # The packing's own time, files included, not the
                    # interpreter's start.
                    elapsed = float(said)
                    if name == "one":
                        times_one.append(elapsed)
                    if best[name] is None or elapsed < best[name]:
                        best[name] = elapsed
                    rss[name] = max(rss.get(name, 0), peak)
                    packed = os.path.getsize(out)
                with open(out + ".c", "wb") as handle:
                    elapsed, peak, _ = run(["compress", "-c", "-b16", path], stdout=handle)
                if best["compress"] is None or elapsed < best["compress"]:
                    best["compress"] = elapsed
                rss["compress"] = max(rss.get("compress", 0), peak)
            theirs = os.path.getsize(out + ".c")
            # The encoder's output must unpack to the input.
            check = subprocess.run("compress -dc < %s | cmp -s - %s" % (out, path), shell=True)
            if check.returncode:
                raise SystemExit("compress -dc does not give back %s" % path)
            previous = None
            if options.previous:
                with open(out + ".p", "wb") as handle:
                    run([options.previous, "pack", "-c", "-j", str(options.jobs), path],
                        stdout=handle)
                previous = os.path.getsize(out + ".p")
            smallest = min(theirs, previous) if previous else theirs
            mb = size / 1e6
            print(" ".join("%12s" % cell for cell in (
                "%s-%s" % (kind, bench.size_label(size)), "%.1f" % (mb / best["one"]),
                "%.1f" % (mb / statistics.median(times_one)),
                "%.1f" % (mb / best["compress"]), "%.2fx" % (best["compress"] / best["one"]),
                "%.1f" % (mb / best["many"]), packed, theirs, previous or "-",
                "%.4f" % (packed / smallest), "%.1f MiB" % (rss["one"] / 1024),
                "%.1f MiB" % (rss["many"] / 1024), "%.1f MiB" % (rss["compress"] / 1024))))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
