"""Speed and peak memory of lzwpack's native decoder, lzwpack._lzw.Decompressor,
against `compress -dc`, on text and on a tar of the system's binaries, each
packed by `compress -b16` and by lzwpack.

    python benchmarks/bench_decoder.py                 # 64 MiB inputs
    python benchmarks/bench_decoder.py --size 16M --repeats 5
    python benchmarks/bench_decoder.py --size 16M --cachegrind   # counts a code
    python benchmarks/bench_decoder.py --baseline old-venv/bin/python   # against another

Each measurement runs in a fresh child process (so that its peak resident
set is its own); the best of --repeats runs is shown, and their median. The ways in:
one-shot (the whole file in one decompress()), fed 8 KiB at a time, fed
and drained 8 KiB at a time (max_length=8192), and unpack_parallel on
--jobs threads reading the file 1 MiB at a time; and the library's
lzwpack.decompress() of the whole file, beside PyPI's ncompress.decompress()
when it is installed. Figures are output bytes per second and the peak RSS
above that of a Python that only imported the module (the fed ways read the
file 8 KiB at a time; one-shot holds the file and its output).

With --cachegrind, the one-shot way runs instead under valgrind's
cachegrind, with a last-level cache of --l2 bytes (a core's L2: 1 MiB on
the machines measured), and the figures are a code's instructions, L1 data
misses and misses of that cache (those of a Python that only read the file
taken off): steadier than times on a shared machine.
"""

import argparse
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
from bench_lzwpack import make_mixed  # noqa: E402  (the same mixed input)

CHILD = r"""
import sys, time
from lzwpack import _lzw
path, way = sys.argv[1], sys.argv[2]
made = 0
start = time.perf_counter()
with open(path, "rb") as source:
    if way == "one-shot":
        decompressor = _lzw.Decompressor()
        made = len(decompressor.decompress(source.read()))
        decompressor.finish()
    elif way == "fed 8 KiB":
        decompressor = _lzw.Decompressor()
        for piece in iter(lambda: source.read(8192), b""):
            made += len(decompressor.decompress(piece))
        decompressor.finish()
    elif way == "fed and drained 8 KiB":
        decompressor = _lzw.Decompressor()
        for piece in iter(lambda: source.read(8192), b""):
            made += len(decompressor.decompress(piece, 8192))
            while not decompressor.needs_input:
                made += len(decompressor.decompress(b"", 8192))
        decompressor.finish()
    elif way == "decompress()":
        import lzwpack
        made = len(lzwpack.decompress(source.read()))
    elif way == "ncompress":
        import ncompress
        made = len(ncompress.decompress(source.read()))
    elif way == "read only":
        source.read()
    elif way.startswith("unpack_parallel -j"):
        def count(piece):
            global made
            made += len(piece)
        _lzw.unpack_parallel(source.read, count, int(way.split("-j")[1]))
print(made, time.perf_counter() - start,
      decompressor.codes_read if way == "one-shot" else 0)
"""


def inputs(work, size):
    made = {}
    for kind in ("text", "mixed"):
        path = os.path.join(work, "%s-%s.bin" % (kind, bench.size_label(size)))
        if not (os.path.exists(path) and os.path.getsize(path) == size):
            print("making %s ..." % path, file=sys.stderr, flush=True)
            if kind == "mixed":
                make_mixed(path, size)
            else:
                with open(path, "wb") as handle:
                    handle.write(bench.MAKERS["text"](size))
        made[kind] = path
    return made


def packed_files(work, path):
    """(packer, path of the packed file) for each packer."""
    result = []
    target = path + ".compress.Z"
    if not os.path.exists(target):
        with open(path, "rb") as source, open(target, "wb") as out:
            done = subprocess.run(["compress", "-c", "-b16"], stdin=source, stdout=out)
            if done.returncode not in (0, 2):
                raise SystemExit("compress failed")
    result.append(("compress -b16", target))
    target = path + ".lzwpack.Z"
    if not os.path.exists(target):
        import lzwpack
        with open(path, "rb") as source:
            packed = lzwpack.compress(source.read())
        with open(target, "wb") as out:
            out.write(packed)
    result.append(("lzwpack", target))
    return result


def child(path, way, python=sys.executable):
    """(output bytes, seconds, peak RSS) of one way in, in a child of GNU
    time (a child of this process would inherit its peak)."""
    with tempfile.NamedTemporaryFile("r") as report:
        done = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", python,
                               "-c", CHILD, path, way], capture_output=True, text=True,
                              check=True)
        rss = int(report.read().split()[-1]) * 1024
    made, seconds, _ = done.stdout.split()
    return int(made), float(seconds), rss


def cachegrind(path, way, l2, python=sys.executable):
    """(output bytes, codes, instructions, L1 data misses, L2 misses) of one
    way in, under cachegrind."""
    with tempfile.NamedTemporaryFile("r") as out:
        done = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=yes",
                               "--LL=%d,16,64" % l2, "--cachegrind-out-file=" + out.name,
                               python, "-c", CHILD, path, way],
                              capture_output=True, text=True, check=True)
        events = totals = None
        for line in out:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                totals = dict(zip(events, map(int, line.split()[1:])))
    made, _, codes = done.stdout.split()
    return (int(made), int(codes), totals["Ir"], totals["D1mr"] + totals["D1mw"],
            totals["DLmr"] + totals["DLmw"])


def cachegrind_table(options):
    if shutil.which("valgrind") is None:
        raise SystemExit("--cachegrind needs valgrind")
    print("cachegrind, last-level cache %d KiB; a code's events (a Python that only read "
          "the file taken off)" % (options.l2 >> 10))
    print("%-9s %-6s %-14s %10s %12s %10s %10s" % ("lzwpack", "input", "packed by", "codes",
                                                    "instructions", "L1d miss", "L2 miss"))
    for kind, path in inputs(options.work, options.size).items():
        for packer, packed in packed_files(options.work, path):
            for name, python in pythons(options):
                base = cachegrind(packed, "read only", options.l2, python)
                made, codes, *events = cachegrind(packed, "one-shot", options.l2, python)
                assert made == options.size, made
                print("%-9s %-6s %-14s %10d %12.1f %10.3f %10.3f" % (
                    name, kind, packer, codes, *((event - before) / codes
                                                 for event, before in zip(events, base[2:]))))


def pythons(options):
    """(name, interpreter) of the lzwpacks measured: this one, and the
    baseline's first when there is one."""
    return ([("baseline", options.baseline)] if options.baseline else []) + [
        ("this", sys.executable)]


def compress_dc(path):
    """Wall time and peak RSS of compress -dc to /dev/null."""
    with tempfile.NamedTemporaryFile("r") as report, open(path, "rb") as source, \
            open(os.devnull, "wb") as sink:
        import time
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M", "compress", "-dc"],
                       stdin=source, stdout=sink, check=True)
        seconds = time.perf_counter() - start
        rss = int(report.read().split()[-1]) * 1024
    return seconds, rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=bench.parse_size, default=64 << 20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--jobs", type=lambda text: [int(n) for n in text.split(",")],
                        default=[1, 4, os.cpu_count() or 1],
                        help="thread counts of unpack_parallel (default: 1,4,all)")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "bench_decoder"))
    parser.add_argument("--cachegrind", action="store_true",
                        help="count instructions and cache misses a code instead of timing")
    parser.add_argument("--l2", type=bench.parse_size, default=1 << 20,
                        help="the cache size cachegrind takes for the L2 (default 1M)")
    parser.add_argument("--baseline", metavar="PYTHON",
                        help="also measure the lzwpack another interpreter imports (a venv's "
                        "python), its runs interleaved with this one's")
    options = parser.parse_args()
    if shutil.which("compress") is None:
        raise SystemExit("needs compress (Debian: ncompress)")
    os.makedirs(options.work, exist_ok=True)
    if options.cachegrind:
        return cachegrind_table(options)
    baseline = min(child(os.devnull, "none")[2] for _ in range(3))
    print("Peak RSS of a Python that imported lzwpack._lzw: %.1f MiB" % (baseline / 2**20))
    print("%-6s %-14s %-31s %10s %10s %8s %12s" % ("input", "packed by", "way", "MB/s",
                                                   "median", "x compress", "RSS+ MiB"))
    for kind, path in inputs(options.work, options.size).items():
        for packer, packed in packed_files(options.work, path):
            runs = [compress_dc(packed) for _ in range(options.repeats)]
            seconds = min(run[0] for run in runs)
            reference = options.size / seconds
            print("%-6s %-14s %-31s %10.1f %10.1f %8s %12.1f" % (
                kind, packer, "compress -dc", reference / 1e6,
                options.size / statistics.median(run[0] for run in runs) / 1e6, "1.00",
                max(run[1] for run in runs) / 2**20))
            ways = ("one-shot", "fed 8 KiB", "fed and drained 8 KiB") + tuple(
                "unpack_parallel -j%d" % jobs for jobs in options.jobs) + ("decompress()",)
            if importlib.util.find_spec("ncompress") is not None:
                ways += ("ncompress",)
            for way in ways:
                measured = pythons(options) if way != "ncompress" else [("this", sys.executable)]
                runs = {name: [] for name, _ in measured}
                for _ in range(options.repeats):
                    for name, python in measured:
                        runs[name].append(child(packed, way, python))
                for name, _ in measured:
                    assert all(run[0] == options.size for run in runs[name]), (way, name)
                    best = min(run[1] for run in runs[name])
                    median = statistics.median(run[1] for run in runs[name])
                    rss = max(run[2] for run in runs[name]) - baseline
                    label = way if len(measured) == 1 else "%s (%s)" % (way, name)
                    print("%-6s %-14s %-31s %10.1f %10.1f %8.2f %12.1f" % (
                        kind, packer, label, options.size / best / 1e6,
                        options.size / median / 1e6, options.size / best / reference,
                        rss / 2**20))


if __name__ == "__main__":
    main()
