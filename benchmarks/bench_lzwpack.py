"""Speed, packed size and memory of examples/lzwpack.py against other .Z tools.

Three deterministic inputs from bench.py (English-like text, x86-64-like
machine code, random bytes) at 1 MiB, 16 MiB and 256 MiB are packed and
unpacked by:

    lzwpack      examples/lzwpack.py as a command, `pack -j 1`, `pack -j N`
                 (N = the CPUs this process may use) and `unpack`; and the
                 same module imported and its main() called in-process
                 (`pack -j 1`, `unpack`), which leaves out the interpreter
                 start and the numpy import, like the libraries below
    compress     Debian's ncompress: `compress -c -b16` and `compress -dc`
    gzip         `gzip -dc`, as a decoder
    ncompress    the PyPI C extension, compress() and decompress() on bytes
    pyunixlzw    pure Python, compress() and decompress() on bytes; 1 MiB only
    unlzw3       pure Python decoder, unlzw() on bytes; up to 16 MiB

Every decoder unpacks the same file, lzwpack's .Z, and every result is
compared with the input byte for byte; lzwpack's output must be the same for
-j 1 and -j N, and lzwpack must read compress's .Z back to the input. The
timings are the best of a few runs (5 up to 4 MiB, 3 up to 64 MiB, 2 above),
the runs of all tools interleaved so that they see the same spells of load.
Throughput is MB/s (10^6 bytes) of the original data, for packing and for
unpacking alike. Commands are timed as whole processes (wall time); the
in-process lzwpack also reads its input file and writes its output file,
while the libraries work on bytes in memory. The peak resident set of every
command comes from GNU time (`%M`); for `pack -j N` it is that of the largest
single process, not the sum over the workers.

Prints a table of pack throughput, one of unpack throughput, one of packed
sizes, the peak memory of the commands on the largest size, and the ratios
the example aims for; draws the throughputs to benchmarks/lzwpack.png.

    pip install ".[examples]" ncompress pyunixlzw unlzw3 matplotlib
    apt-get install ncompress gzip time

    python benchmarks/bench_lzwpack.py                  # everything, about 17 minutes on 15 CPUs
    python benchmarks/bench_lzwpack.py --quick          # 1 MiB only, under a minute
    python benchmarks/bench_lzwpack.py --sizes 1M,16M   # a few minutes
    python benchmarks/bench_lzwpack.py --markdown       # tables for the README

The program measured is a copy of examples/lzwpack.py (or of --lzwpack)
taken at the start, so that one run measures one version of it. The inputs
are generated once into build/bench-lzwpack/ (the 256 MiB ones take about
two minutes) and reused from there; the packed and unpacked files are
written there too and removed after each input. The largest size needs about
2 GiB of free memory and 4 GiB of disk.
"""

import argparse
import contextlib
import gc
import hashlib
import importlib.util
import io
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LZWPACK = None   # the copy of examples/lzwpack.py that is measured
sys.path.insert(0, HERE)

import bench  # noqa: E402  (the input generators)

KINDS = ("text", "machine", "random")
SIZES = "1M,16M,256M"
JOBS = len(os.sched_getaffinity(0))
TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None   # GNU time


class BenchError(Exception):
    pass


def optional_module(name):
    try:
        return __import__(name)
    except ImportError:
        return None


ncompress = optional_module("ncompress")
pyunixlzw = optional_module("pyunixlzw")
unlzw3 = optional_module("unlzw3")


def snapshot_lzwpack(source, work):
    """Copies the program to the work directory, so that the commands and the
    module measured are one version even if the source changes meanwhile, and
    imports the copy."""
    global LZWPACK
    LZWPACK = os.path.join(work, "lzwpack.py")
    shutil.copyfile(source, LZWPACK)
    module = importlib.util.module_from_spec(
        importlib.util.spec_from_file_location("lzwpack", LZWPACK))
    module.__spec__.loader.exec_module(module)
    return module


def describe_lzwpack(source):
    with open(LZWPACK, "rb") as handle:
        digest = hashlib.sha256(handle.read()).hexdigest()[:12]
    source = os.path.abspath(source)
    shown = os.path.relpath(source, ROOT) if source.startswith(ROOT + os.sep) else source
    text = "lzwpack: %s, sha256 %s" % (shown, digest)
    directory = os.path.dirname(source)
    try:
        commit = subprocess.run(["git", "log", "-1", "--format=%h", "--", source],
                                cwd=directory, capture_output=True, text=True)
        changed = subprocess.run(["git", "diff", "--quiet", "HEAD", "--", source],
                                 cwd=directory, capture_output=True)
    except OSError:
        return text
    if commit.returncode == 0 and commit.stdout.strip():
        text += ", last changed in %s%s" % (commit.stdout.strip(),
                                            ", with local changes" if changed.returncode else "")
    return text


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------

def input_file(work, kind, size):
    """The path of the input of this kind and size, generated on first use."""
    directory = os.path.join(work, "inputs")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "%s-%s.bin" % (kind, bench.size_label(size)))
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    print("  generating %s %s ..." % (kind, bench.size_label(size)), file=sys.stderr, flush=True)
    try:
        data = bench.MAKERS[kind](size)
    except OverflowError:
        if kind != "random" or size % 4:
            raise
        data = random_in_pieces(size)
    if len(data) != size:
        raise BenchError("generator %s made %d bytes, not %d" % (kind, len(data), size))
    temporary = path + ".tmp"
    with open(temporary, "wb") as handle:
        handle.write(data)
    os.replace(temporary, path)
    return path


def random_in_pieces(size, seed=17, piece=64 << 20):
    """bench.make_random(size) for sizes past what one getrandbits() call
    can make: getrandbits() fills its result from the low 32-bit word up, so
    whole words drawn in pieces from the same generator, written little-
    endian, are the same bytes."""
    rng = random.Random(seed)
    pieces = []
    for start in range(0, size, piece):
        length = min(piece, size - start)
        pieces.append(rng.getrandbits(8 * length).to_bytes(length, "little"))
    return b"".join(pieces)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def default_repeats(size):
    return 5 if size <= 4 << 20 else 3 if size <= 64 << 20 else 2


# ---------------------------------------------------------------------------
# Running things
# ---------------------------------------------------------------------------

def run_process(argv, stdout_path=None):
    """Runs a command; returns its wall time in seconds and its peak resident
    set in bytes (of the largest process in its tree), or None for that
    without GNU time. The peak comes from /usr/bin/time rather than from our
    own wait4(), since a child forked from this process starts out with our
    resident set as its peak."""
    with open(stdout_path or os.devnull, "wb") as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r", prefix="peak-") as peak:
        command = [TIME, "-f", "%M", "-o", peak.name] + argv if TIME else argv
        started = time.perf_counter()
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        seconds = time.perf_counter() - started
        if done.returncode != 0:
            err.seek(0)
            raise BenchError("%s exited with %d:\n%s" % (
                " ".join(argv), done.returncode, err.read().decode(errors="replace")))
        rss = int(peak.read().split()[-1]) << 10 if TIME else None
    return seconds, rss


def run_call(function, *args):
    """Calls function(*args); returns the seconds it took and its result."""
    gc.collect()
    started = time.perf_counter()
    result = function(*args)
    return time.perf_counter() - started, result


def first_difference(first, second):
    for start in range(0, min(len(first), len(second)), 1 << 20):
        if first[start:start + (1 << 20)] != second[start:start + (1 << 20)]:
            for offset in range(start, start + (1 << 20)):
                if first[offset] != second[offset]:
                    return offset
    return min(len(first), len(second))


class Case:
    """One input: its bytes, where tools write, and what they produced."""

    def __init__(self, kind, size, path, work, lzwpack):
        self.kind = kind
        self.size = size
        self.path = path
        self.data = read(path)
        self.lzwpack = lzwpack
        self.directory = tempfile.mkdtemp(prefix="%s-%s-" % (kind, bench.size_label(size)),
                                          dir=work)
        self.z_path = None       # lzwpack's .Z, which every decoder unpacks
        self.z_data = None
        self.packed = {}         # tool -> packed size in bytes
        self.peak = {}           # tool -> peak resident set in bytes
        self.checked = set()     # packers whose output has been unpacked by lzwpack
        self.pack = {}           # tool -> best seconds
        self.unpack = {}

    def out(self, name):
        return os.path.join(self.directory, name)

    def note_peak(self, key, rss):
        if rss is not None:
            self.peak[key] = max(self.peak.get(key, 0), rss)

    def check_decoded(self, result, who):
        if result != self.data:
            raise BenchError("%s: %s %s decoded to %d bytes that differ from the input at "
                             "offset %d" % (who, self.kind, bench.size_label(self.size),
                                            len(result), first_difference(result, self.data)))

    def check_lzwpack_z(self, packed, who):
        """lzwpack's .Z must not depend on how it was run."""
        if self.z_data is None:
            self.z_data = packed
            self.packed["lzwpack"] = len(packed)
            return
        if packed != self.z_data:
            raise BenchError("%s: the .Z of %s %s differs from that of lzwpack pack -j 1 "
                             "(%d and %d bytes)" % (who, self.kind, bench.size_label(self.size),
                                                    len(packed), len(self.z_data)))

    def run_main(self, *argv):
        """lzwpack.main(argv) in this process, its report line swallowed;
        returns the seconds it took."""
        with contextlib.redirect_stdout(io.StringIO()):
            seconds, status = run_call(self.lzwpack.main, list(argv))
        if status != 0:
            raise BenchError("lzwpack.main(%s) returned %s" % (list(argv), status))
        return seconds

    def close(self):
        shutil.rmtree(self.directory, ignore_errors=True)


# ---------------------------------------------------------------------------
# The tools: each function runs once and returns its time in seconds
# ---------------------------------------------------------------------------

def lzwpack_command(jobs):
    def pack(case):
        out = case.out("lzwpack-j%d.Z" % jobs)
        seconds, rss = run_process([sys.executable, LZWPACK, "pack", case.path, "-o", out,
                                    "-f", "-j", str(jobs)])
        case.note_peak("lzwpack-j%d" % jobs, rss)
        case.check_lzwpack_z(read(out), "lzwpack pack -j %d" % jobs)
        if case.z_path is None:
            case.z_path = out
        return seconds
    return pack


def lzwpack_in_process(case):
    out = case.out("lzwpack-module.Z")
    seconds = case.run_main("pack", case.path, "-o", out, "-f", "-q", "-j", "1")
    case.check_lzwpack_z(read(out), "lzwpack.main pack -j 1")
    return seconds


def compress_command(case):
    out = case.out("compress.Z")
    seconds, rss = run_process(["compress", "-c", "-b16", case.path], stdout_path=out)
    case.note_peak("compress", rss)
    case.packed["compress"] = os.path.getsize(out)
    if "compress" not in case.checked:
        case.checked.add("compress")
        # lzwpack reads what compress writes
        back = case.out("compress.back")
        case.run_main("unpack", out, "-o", back, "-f", "-q")
        case.check_decoded(read(back), "lzwpack unpack of compress -b16's .Z")
        os.unlink(back)
    return seconds


def ncompress_pack(case):
    seconds, packed = run_call(ncompress.compress, case.data)
    case.packed["ncompress"] = len(packed)
    case.check_decoded(ncompress.decompress(packed), "ncompress.decompress(ncompress.compress)")
    return seconds


def pyunixlzw_pack(case):
    seconds, packed = run_call(pyunixlzw.compress, case.data)
    case.packed["pyunixlzw"] = len(packed)
    if "pyunixlzw" not in case.checked:
        case.checked.add("pyunixlzw")
        source = case.out("pyunixlzw.Z")
        with open(source, "wb") as handle:
            handle.write(packed)
        back = case.out("pyunixlzw.back")
        case.run_main("unpack", source, "-o", back, "-f", "-q")
        case.check_decoded(read(back), "lzwpack unpack of pyunixlzw.compress's .Z")
    return seconds


def unpack_command(case):
    back = case.out("command.back")
    seconds, rss = run_process([sys.executable, LZWPACK, "unpack", case.z_path, "-o", back, "-f"])
    case.note_peak("unpack", rss)
    case.check_decoded(read(back), "lzwpack unpack")
    return seconds


def unpack_in_process(case):
    back = case.out("module.back")
    seconds = case.run_main("unpack", case.z_path, "-o", back, "-f", "-q")
    case.check_decoded(read(back), "lzwpack.main unpack")
    return seconds


def decoder_command(name, argv):
    def unpack(case):
        back = case.out(name + ".back")
        seconds, rss = run_process(argv + [case.z_path], stdout_path=back)
        case.note_peak(name, rss)
        case.check_decoded(read(back), " ".join(argv) + " of lzwpack's .Z")
        return seconds
    return unpack


def decoder_call(name, function):
    def unpack(case):
        seconds, result = run_call(function, case.z_data)
        case.check_decoded(result, name + " of lzwpack's .Z")
        return seconds
    return unpack


class Tool:
    def __init__(self, key, label, run, limit=None, missing=False, color=None):
        self.key = key
        self.label = label
        self.run = run
        self.limit = limit          # largest size it is run on
        self.missing = missing      # its module is not installed
        self.color = color

    def skipped(self, size):
        return self.limit is not None and size > self.limit


PACKERS = [
    Tool("lzwpack-j1", "lzwpack -j 1 (cmd)", lzwpack_command(1), color="#9ecae1"),
    Tool("lzwpack-j%d" % JOBS, "lzwpack -j %d (cmd)" % JOBS, lzwpack_command(JOBS),
         color="#08519c"),
    Tool("lzwpack-module", "lzwpack -j 1 (in-proc)", lzwpack_in_process, color="#3182bd"),
    Tool("compress", "compress -b16 (cmd)", compress_command, color="#e6550d"),
    Tool("ncompress", "ncompress (in-proc)", ncompress_pack, missing=ncompress is None,
         color="#31a354"),
    Tool("pyunixlzw", "pyunixlzw (in-proc)", pyunixlzw_pack, limit=1 << 20,
         missing=pyunixlzw is None, color="#756bb1"),
]

UNPACKERS = [
    Tool("unpack", "lzwpack (cmd)", unpack_command, color="#9ecae1"),
    Tool("unpack-module", "lzwpack (in-proc)", unpack_in_process, color="#3182bd"),
    Tool("compress-d", "compress -dc (cmd)", decoder_command("compress-d", ["compress", "-dc"]),
         color="#e6550d"),
    Tool("gzip-d", "gzip -dc (cmd)", decoder_command("gzip-d", ["gzip", "-dc"]),
         color="#fdae6b"),
    Tool("ncompress", "ncompress (in-proc)",
         decoder_call("ncompress.decompress", ncompress and ncompress.decompress),
         missing=ncompress is None, color="#31a354"),
    Tool("pyunixlzw", "pyunixlzw (in-proc)",
         decoder_call("pyunixlzw.decompress", pyunixlzw and pyunixlzw.decompress),
         limit=1 << 20, missing=pyunixlzw is None, color="#756bb1"),
    Tool("unlzw3", "unlzw3 (in-proc)", decoder_call("unlzw3.unlzw", unlzw3 and unlzw3.unlzw),
         limit=16 << 20, missing=unlzw3 is None, color="#bcbddc"),
]


def run_case(case, repeats):
    for round_ in range(repeats):
        for tools, best in ((PACKERS, case.pack), (UNPACKERS, case.unpack)):
            for tool in tools:
                if tool.missing or tool.skipped(case.size):
                    continue
                seconds = tool.run(case)
                best[tool.key] = min(best.get(tool.key, float("inf")), seconds)
        print("    round %d of %d done" % (round_ + 1, repeats), file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def rate(value):
    return "%.0f" % value if value >= 100 else "%.1f" % value if value >= 10 else "%.2f" % value


def throughput_cell(case, tool, best):
    if tool.missing:
        return "missing"
    if tool.skipped(case.size):
        return "skipped"
    return rate(case.size / 1e6 / best[tool.key])


def size_cell(case, key):
    if key not in case.packed:
        return "-"
    return "{:,} ({:.1f}%)".format(case.packed[key], 100.0 * case.packed[key] / case.size)


def print_table(title, header, body, markdown):
    print()
    print("**%s**" % title if markdown else title)
    print()
    bench.print_grid(header, body, markdown, left=2)


def print_report(cases, markdown, baseline_rss):
    for title, tools, attribute in (("Pack, MB/s of the original data", PACKERS, "pack"),
                                    ("Unpack of lzwpack's .Z, MB/s of the original data",
                                     UNPACKERS, "unpack")):
        header = ["input", "size"] + [tool.label for tool in tools]
        body = [[case.kind, bench.size_label(case.size)]
                + [throughput_cell(case, tool, getattr(case, attribute)) for tool in tools]
                for case in cases]
        print_table(title, header, body, markdown)

    header = ["input", "size", "lzwpack .Z", "compress -b16", "ncompress", "pyunixlzw",
              "lzwpack / compress"]
    body = []
    for case in cases:
        ratio = "-"
        if "compress" in case.packed:
            ratio = "%.3f" % (case.packed["lzwpack"] / case.packed["compress"])
        body.append([case.kind, bench.size_label(case.size)]
                    + [size_cell(case, key) for key in ("lzwpack", "compress", "ncompress",
                                                        "pyunixlzw")] + [ratio])
    print_table("Packed size in bytes (and % of the original)", header, body, markdown)

    largest = max(case.size for case in cases)
    columns = [("lzwpack-j1", "lzwpack pack -j 1"),
               ("lzwpack-j%d" % JOBS, "lzwpack pack -j %d (largest process)" % JOBS),
               ("unpack", "lzwpack unpack"), ("compress", "compress -b16"),
               ("compress-d", "compress -dc"), ("gzip-d", "gzip -dc")]
    header = ["input", "size"] + [title for _, title in columns]
    body = [[case.kind, bench.size_label(case.size)]
            + ["%.1f" % (case.peak[key] / (1 << 20)) if key in case.peak else "-"
               for key, _ in columns]
            for case in cases if case.size == largest]
    baseline = "-" if baseline_rss is None else "%.1f" % (baseline_rss / (1 << 20))
    print_table("Peak resident set in MiB of the commands, largest size (python -c 'import "
                "numpy, cobaltwren' alone: %s MiB)" % baseline, header, body, markdown)

    print()
    print("**Targets**" if markdown else "Targets")
    print()
    for line in targets(cases):
        print(("- " if markdown else "  ") + line)


def pick(cases, kind, size, usable):
    """The case of this kind at this size, or failing that the largest one
    below it (or else the smallest above) where `usable` holds."""
    candidates = [case for case in cases if case.kind == kind and usable(case)]
    if not candidates:
        return None
    below = [case for case in candidates if case.size <= size]
    if below:
        return max(below, key=lambda case: case.size)
    return min(candidates, key=lambda case: case.size)


def verdict(value, target, at_least):
    met = value >= target if at_least else value <= target
    return "met" if met else "MISSED"


def targets(cases):
    lines = []
    module = "lzwpack-module"
    wide = "lzwpack-j%d" % JOBS

    def line(letter, text, size, case, value, target, at_least, unit):
        if case is None:
            lines.append("(%s) %s: not measured" % (letter, text))
            return
        note = "" if case.size == size else " (at %s; %s not measured)" % (
            bench.size_label(case.size), bench.size_label(size))
        lines.append("(%s) %s, text %s: %s%s (target %s %s%s) %s%s" % (
            letter, text, bench.size_label(case.size), ("%.2f" if unit else "%.3f") % value, unit,
            ">=" if at_least else "<=", target, unit, verdict(value, target, at_least), note))

    case = pick(cases, "text", 1 << 20, lambda c: module in c.pack and "pyunixlzw" in c.pack)
    line("a", "lzwpack pack -j 1 in-process vs pyunixlzw.compress, speed", 1 << 20, case,
         case and case.pack["pyunixlzw"] / case.pack[module], 10, True, "x")
    case = pick(cases, "text", 256 << 20, lambda c: wide in c.pack and "compress" in c.pack)
    line("b", "lzwpack pack -j %d vs compress -b16, wall time" % JOBS, 256 << 20, case,
         case and case.pack[wide] / case.pack["compress"], 1.0, False, "")
    case = pick(cases, "text", 16 << 20, lambda c: "unpack-module" in c.unpack
                and "unlzw3" in c.unpack)
    line("c", "lzwpack unpack in-process vs unlzw3.unlzw, speed", 16 << 20, case,
         case and case.unpack["unlzw3"] / case.unpack["unpack-module"], 5, True, "x")
    texts = sorted((c for c in cases if c.kind == "text" and "compress" in c.packed),
                   key=lambda c: c.size)
    if texts:
        case = texts[-1]
        others = ", ".join("%s %.3f" % (bench.size_label(c.size),
                                        c.packed["lzwpack"] / c.packed["compress"])
                           for c in texts[:-1])
        line("d", "lzwpack .Z size vs compress -b16 size", case.size, case,
             case.packed["lzwpack"] / case.packed["compress"], 1.0, False, "")
        if others:
            lines[-1] += " (smaller sizes: %s)" % others
    else:
        lines.append("(d) lzwpack .Z size vs compress -b16 size: not measured")
    return lines


def draw_chart(cases, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    figure, axes = plt.subplots(2, 1, figsize=(11, 7), dpi=100)
    plain = matplotlib.ticker.FuncFormatter(lambda value, _: "%g" % value)
    labels = ["%s\n%s" % (case.kind, bench.size_label(case.size)) for case in cases]
    for axis, title, tools, attribute in (
            (axes[0], "pack", PACKERS, "pack"),
            (axes[1], "unpack (of lzwpack's .Z)", UNPACKERS, "unpack")):
        width = 0.84 / len(tools)
        for index, tool in enumerate(tools):
            xs, ys = [], []
            for group, case in enumerate(cases):
                best = getattr(case, attribute)
                if tool.key in best:
                    xs.append(group - 0.42 + width * (index + 0.5))
                    ys.append(case.size / 1e6 / best[tool.key])
            axis.bar(xs, ys, width, label=tool.label, color=tool.color,
                     edgecolor="white", linewidth=0.3)
        axis.set_yscale("log")
        axis.set_xticks(range(len(cases)))
        axis.set_xticklabels(labels, fontsize=9)
        axis.set_xlim(-0.5, len(cases) - 0.5)
        axis.set_ylabel("MB/s of original data", fontsize=9)
        axis.set_title(title, fontsize=11, loc="left")
        axis.grid(axis="y", which="major", alpha=0.4)
        axis.grid(axis="y", which="minor", alpha=0.12)
        axis.set_axisbelow(True)
        axis.tick_params(axis="y", labelsize=8)
        axis.yaxis.set_major_formatter(plain)
        axis.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize=8, frameon=False)
    figure.suptitle("lzwpack and other .Z tools, best of a few runs, %d CPUs" % JOBS,
                    fontsize=11)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def version_of(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True)
    except OSError:
        return "not found"
    lines = (done.stdout + done.stderr).strip().splitlines()
    return lines[0].strip() if lines else "?"


def environment():
    from importlib import metadata

    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for text in cpuinfo:
                if text.startswith("model name"):
                    model = text.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    modules = []
    for name in ("cobaltwren", "numpy", "ncompress", "pyunixlzw", "unlzw3"):
        try:
            modules.append("%s %s" % (name, metadata.version(name)))
        except metadata.PackageNotFoundError:
            modules.append("%s missing" % name)
    return ["%s, %d CPUs usable (%d online)" % (model, JOBS, os.cpu_count() or 0),
            "Python %s, %s %s" % (platform.python_version(), platform.system(),
                                  platform.release()),
            ", ".join(modules),
            "%s; %s" % (version_of(["compress", "-V"]), version_of(["gzip", "--version"]))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default=SIZES,
                        help="comma-separated sizes (default: %(default)s)")
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="comma-separated input kinds (default: %(default)s)")
    parser.add_argument("--quick", action="store_true",
                        help="a short run: 1M only, 3 runs each")
    parser.add_argument("--repeats", type=int,
                        help="runs of each tool, the best counts (default: 5 up to 4 MiB, "
                             "3 up to 64 MiB, 2 above)")
    parser.add_argument("--lzwpack", default=os.path.join(ROOT, "examples", "lzwpack.py"),
                        help="the program to measure (default: %(default)s)")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-lzwpack"),
                        help="where inputs are kept and outputs written (default: %(default)s)")
    parser.add_argument("--markdown", action="store_true", help="print Markdown tables")
    parser.add_argument("--chart", default=os.path.join(HERE, "lzwpack.png"),
                        help="where to draw the chart (default: %(default)s)")
    parser.add_argument("--no-chart", dest="chart", action="store_const", const=None,
                        help="draw no chart")
    options = parser.parse_args()

    started = time.perf_counter()
    kinds = [kind.strip() for kind in options.kinds.split(",") if kind.strip()]
    unknown = set(kinds) - set(KINDS)
    if unknown:
        parser.error("unknown input kinds: %s" % ", ".join(sorted(unknown)))
    sizes = ([1 << 20] if options.quick else
             [bench.parse_size(size) for size in options.sizes.split(",") if size.strip()])
    if options.quick and options.repeats is None:
        options.repeats = 3
    for command in ("compress", "gzip"):
        if shutil.which(command) is None:
            parser.error("%s is not installed (apt-get install ncompress gzip)" % command)
    if TIME is None:
        print("warning: no /usr/bin/time (apt-get install time); no peak memory figures",
              file=sys.stderr)
    for tool in PACKERS + UNPACKERS:
        if tool.missing:
            print("warning: %s is not installed; its column says missing" % tool.label,
                  file=sys.stderr)
    os.makedirs(options.work, exist_ok=True)
    lzwpack = snapshot_lzwpack(options.lzwpack, options.work)

    for text in environment() + [describe_lzwpack(options.lzwpack)]:
        print(text)
    baseline_rss = run_process([sys.executable, "-c", "import numpy, cobaltwren"])[1]
    inputs = [(kind, size, input_file(options.work, kind, size))
              for kind in kinds for size in sizes]
    cases = []
    try:
        for kind, size, path in inputs:
            print("  %s %s:" % (kind, bench.size_label(size)), file=sys.stderr, flush=True)
            case = Case(kind, size, path, options.work, lzwpack)
            try:
                run_case(case, options.repeats or default_repeats(size))
            finally:
                case.close()
            case.data = case.z_data = None
            cases.append(case)
    except BenchError as error:
        if cases:
            print("\nPARTIAL: only the inputs before the failure")
            print_report(cases, options.markdown, baseline_rss)
        print("bench_lzwpack: FAILED: %s" % error, file=sys.stderr)
        return 1

    print_report(cases, options.markdown, baseline_rss)
    if options.chart:
        draw_chart(cases, options.chart)
        print("\nchart: %s" % options.chart)
    print("\ntotal run time: %.0f s" % (time.perf_counter() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
