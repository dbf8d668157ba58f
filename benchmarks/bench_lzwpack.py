"""Speed, packed size and memory of lzwpack, as a command and as a library,
against the other .Z tools.

Inputs, made once into the work directory and kept there: made-up
English-like text, x86-64-like machine code and random bytes from bench.py,
and "mixed", real files: a tar of the system's binaries, shared data and
Python sources, cut to the size. Each comes at the sizes asked for (default
1M, 16M and 256M) and is packed and unpacked by:

    lzwpack      the package measured (the installed one, or --lzwpack; a source
                 directory takes the installed compiled _lzw),
                 as the command (run as its installed launcher runs it)
                 `pack -j 1`, `pack -j N`, `unpack -j 1`, `unpack -j N`
                 (N = the CPUs this process may use), and in this process:
                 main() of the command, and the library's compress(),
                 LZWCompressor, decompress() and LZWFile.read()
    before       with --baseline, another lzwpack (a package directory, or the
                 single-file program of earlier versions) as a command:
                 `pack -j 1`, `pack -j N` and `unpack`, side by side in the
                 same rounds
    compress     Debian's ncompress: `compress -c -b16` and `compress -dc`
    gzip         `gzip -dc`, as a decoder
    ncompress    the PyPI C extension, compress() and decompress() on bytes
    pyunixlzw    pure Python, compress() and decompress(); 1 MiB only
    unlzw3       pure Python decoder, unlzw(); up to 16 MiB
    uncompresspy pure Python file object, read(); up to 16 MiB

Every decoder unpacks lzwpack's .Z and every result is compared with the
input byte for byte. lzwpack's .Z must be the same for every -j and from
the library; lzwpack also unpacks compress's .Z (with -j 1 and -j N, timed
against compress -dc of the same file). On text of up to 16 MiB, reading
lines through lzwpack.open(p, "rt") is timed against
io.TextIOWrapper(uncompresspy.open(p)); on the largest text, 100 reads of 1
KiB at random offsets (the same for both) through lzwpack.LZWFile and
uncompresspy.open, each with the checkpoints it records as it reads.

The timings are the best of a few runs (5 up to 4 MiB, 3 up to 64 MiB, 2
above), the runs of all tools interleaved so that they see the same spells
of load. Throughput is MB/s (10^6 bytes) of the original data, for packing
and unpacking alike. Commands are timed as whole processes (wall time,
output to a file); in-process runs read their input file and write their
output file too, the libraries work on bytes in memory. The peak resident
set of every command comes from GNU time (`%M`): for -j N, that of the
largest process. With --cpus 2,4 the unpacking commands run again on the
largest inputs under taskset, on that many CPUs, with -j that many.

Prints the tables and the targets lzwpack aims for; with --chart PATH it
also draws a chart there (benchmarks/lzwpack.png is the one the docs show).

    pip install ".[lzwpack]" ncompress pyunixlzw unlzw3 uncompresspy matplotlib
    apt-get install ncompress gzip time

    python benchmarks/bench_lzwpack.py --markdown --cpus 2,4       # everything
    python benchmarks/bench_lzwpack.py --quick                     # 1 MiB only
    python benchmarks/bench_lzwpack.py --sizes 16M --kinds text
    python benchmarks/bench_lzwpack.py --baseline old/lzwpack.py   # against another

The program measured is a copy taken at the start (of the package, and of
the baseline), so that one run measures one version even if the sources
change meanwhile. The largest size needs about 2 GiB of memory and 5 GiB of
disk in the work directory.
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
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import bench  # noqa: E402  (the input generators and the table printer)

KINDS = ("text", "machine", "random", "mixed")
SIZES = "1M,16M,256M"
JOBS = len(os.sched_getaffinity(0))
TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None   # GNU time
# The real files of the mixed input, in this order, as far as they go.
MIXED_SOURCES = ["/usr/bin", "/usr/share", "/usr/lib/python3", "/usr/lib/x86_64-linux-gnu",
                 "/usr/lib"]


class BenchError(Exception):
    pass


def optional_module(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


ncompress = optional_module("ncompress")
pyunixlzw = optional_module("pyunixlzw")
unlzw3 = optional_module("unlzw3")
uncompresspy = optional_module("uncompresspy")

# The programs measured, set up by main().
LZWPACK = None     # the measured package, imported
COMMAND = None     # its command line
BEFORE = None      # the baseline's command line, or None


# What the entry point's launcher (pyproject.toml's [project.scripts]) holds.
LAUNCHER = """import sys
from lzwpack._cli import command
if __name__ == "__main__":
    sys.exit(command())
"""


def snapshot(source, work, name):
    """Copies a package directory or a single-file program into the work
    directory; returns (command, the directory to import it from)."""
    target = os.path.join(work, "snapshot-" + name)
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    if os.path.isdir(source):
        shutil.copytree(source, os.path.join(target, "lzwpack"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        copy_native_module(os.path.join(target, "lzwpack"))
        # The command as its installed launcher runs it: `python -m` would
        # add runpy's imports, which a user at a shell does not pay for.
        launcher = os.path.join(target, "lzwpack_command.py")
        with open(launcher, "w") as handle:
            handle.write(LAUNCHER)
        compile_all(target)
        return [sys.executable, launcher], target
    shutil.copyfile(source, os.path.join(target, "lzwpack_program.py"))
    compile_all(target)
    return [sys.executable, os.path.join(target, "lzwpack_program.py")], target


def installed_package():
    """The directory of the installed lzwpack (found, not imported), or None."""
    found = importlib.util.find_spec("lzwpack")
    if found is None or not found.submodule_search_locations:
        return None
    return list(found.submodule_search_locations)[0]


def copy_native_module(package):
    """A source tree has no compiled codec (lzwpack._lzw): the copy takes the
    installed one, which must have been built from the same sources."""
    if any(name.startswith("_lzw.") and not name.endswith((".pyi", ".py"))
           for name in os.listdir(package)):
        return
    installed = installed_package()
    if installed is None:
        raise SystemExit("the lzwpack measured has no compiled _lzw and none is installed "
                         "(pip install .)")
    for name in os.listdir(installed):
        if name.startswith("_lzw.") and name.endswith(".so"):
            shutil.copy2(os.path.join(installed, name), package)


def compile_all(directory):
    """Byte-compiles a snapshot, as pip does when it installs: else every
    command would compile its sources first (PYTHONDONTWRITEBYTECODE)."""
    import compileall
    compileall.compile_dir(directory, quiet=1)


def describe(source, command):
    digest = hashlib.sha256()
    for root, _, files in sorted(os.walk(source)) if os.path.isdir(source) else [("", [], [source])]:
        for name in sorted(files):
            if name.endswith(".py"):
                with open(os.path.join(root, name), "rb") as handle:
                    digest.update(handle.read())
    shown = os.path.relpath(source, ROOT) if os.path.abspath(source).startswith(ROOT) else source
    text = "%s: %s, sha256 %s" % (" ".join(command[1:]), shown, digest.hexdigest()[:12])
    try:
        commit = subprocess.run(["git", "log", "-1", "--format=%h", "--", source], cwd=ROOT,
                                capture_output=True, text=True).stdout.strip()
        changed = subprocess.run(["git", "diff", "--quiet", "HEAD", "--", source], cwd=ROOT,
                                 capture_output=True).returncode
    except OSError:
        return text
    if commit:
        text += ", last changed in %s%s" % (commit, ", with local changes" if changed else "")
    return text


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------

def input_file(work, kind, size):
    """The path of the input of this kind and size, made on first use."""
    directory = os.path.join(work, "inputs")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "%s-%s.bin" % (kind, bench.size_label(size)))
    if os.path.exists(path) and os.path.getsize(path) == size:
        return path
    print("  making %s %s ..." % (kind, bench.size_label(size)), file=sys.stderr, flush=True)
    temporary = path + ".tmp"
    if kind == "mixed":
        make_mixed(temporary, size)
    else:
        try:
            data = bench.MAKERS[kind](size)
        except OverflowError:
            if kind != "random" or size % 4:
                raise
            data = random_in_pieces(size)
        with open(temporary, "wb") as handle:
            handle.write(data)
    if os.path.getsize(temporary) != size:
        raise BenchError("the %s input came to %d bytes, not %d"
                         % (kind, os.path.getsize(temporary), size))
    os.replace(temporary, path)
    return path


class _Cut(io.RawIOBase):
    """A file that takes the first `size` bytes written to it."""

    def __init__(self, handle, size):
        self.handle = handle
        self.left = size

    def writable(self):
        return True

    def write(self, data):
        taken = min(len(data), self.left)
        self.handle.write(bytes(data[:taken]))
        self.left -= taken
        return len(data)


def make_mixed(path, size):
    """A tar of real files (binaries, shared data, Python sources), cut to
    `size` bytes; the files in sorted order, so that the same machine gives
    the same bytes."""
    with open(path, "wb") as handle:
        cut = _Cut(handle, size)
        with tarfile.open(fileobj=cut, mode="w|") as archive:
            for source in MIXED_SOURCES:
                if not os.path.isdir(source):
                    continue
                for root, directories, files in os.walk(source):
                    directories.sort()
                    for name in sorted(files):
                        if cut.left <= 0:
                            return
                        full = os.path.join(root, name)
                        if os.path.isfile(full) and not os.path.islink(full):
                            try:
                                archive.add(full, recursive=False)
                            except OSError:
                                pass


def random_in_pieces(size, seed=17, piece=64 << 20):
    """bench.make_random(size) for sizes past what one getrandbits() call
    can make: whole words drawn in pieces from the same generator are the
    same bytes."""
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

def run_process(argv, stdout_path=None, cpus=None, env=None):
    """Runs a command; returns its wall time in seconds and its peak resident
    set in bytes (of the largest process in its tree), or None for that
    without GNU time. The peak comes from /usr/bin/time rather than from our
    own wait4(), since a child forked from this process starts out with our
    resident set as its peak."""
    if cpus:
        # The first CPUs of those this process may use, not simply 0..n-1.
        usable = sorted(os.sched_getaffinity(0))[:cpus]
        argv = ["taskset", "-c", ",".join(map(str, usable))] + argv
    with open(stdout_path or os.devnull, "wb") as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r", prefix="peak-") as peak:
        command = [TIME, "-f", "%M", "-o", peak.name] + argv if TIME else argv
        started = time.perf_counter()
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              env=env)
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

    def __init__(self, kind, size, path, work):
        self.kind = kind
        self.size = size
        self.path = path
        self.data = read(path)
        self.directory = tempfile.mkdtemp(prefix="%s-%s-" % (kind, bench.size_label(size)),
                                          dir=work)
        self.z_path = None       # lzwpack's .Z, which every decoder unpacks
        self.z_data = None
        self.compress_path = None
        self.packed = {}         # tool -> packed size in bytes
        self.peak = {}           # tool -> peak resident set in bytes
        self.seconds = {}        # table -> tool -> best seconds
        self.offsets = None      # the random reads' offsets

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
        """lzwpack's .Z must not depend on how it was made."""
        if self.z_data is None:
            self.z_data = packed
            self.packed["lzwpack"] = len(packed)
            return
        if packed != self.z_data:
            raise BenchError("%s: the .Z of %s %s differs from that of lzwpack pack -j 1 "
                             "(%d and %d bytes)" % (who, self.kind, bench.size_label(self.size),
                                                    len(packed), len(self.z_data)))

    def run_main(self, *argv):
        """The command's main(argv) in this process; returns its seconds."""
        with contextlib.redirect_stdout(io.StringIO()):
            seconds, status = run_call(LZWPACK._cli.main, list(argv))
        if status != 0:
            raise BenchError("lzwpack main(%s) returned %s" % (list(argv), status))
        return seconds

    def close(self):
        shutil.rmtree(self.directory, ignore_errors=True)


# ---------------------------------------------------------------------------
# The tools: each function runs once and returns its time in seconds
# ---------------------------------------------------------------------------

def pack_command(command, key, jobs):
    def pack(case):
        out = case.out("%s.Z" % key)
        seconds, rss = run_process(command + ["pack", case.path, "-o", out, "-f", "-q",
                                              "-j", str(jobs)])
        case.note_peak(key, rss)
        case.check_lzwpack_z(read(out), key)
        if case.z_path is None:
            case.z_path = out
        return seconds
    return pack


def pack_in_process(case):
    out = case.out("main.Z")
    seconds = case.run_main("pack", case.path, "-o", out, "-f", "-q", "-j", "1")
    case.check_lzwpack_z(read(out), "lzwpack main pack -j 1")
    return seconds


def compress_call(case):
    seconds, packed = run_call(LZWPACK.compress, case.data)
    case.check_lzwpack_z(packed, "lzwpack.compress()")
    return seconds


def compressor_calls(case):
    def pack(data):
        compressor = LZWPACK.LZWCompressor()
        pieces = [compressor.compress(data[start:start + (1 << 20)])
                  for start in range(0, len(data), 1 << 20)]
        return b"".join(pieces) + compressor.flush()
    seconds, packed = run_call(pack, case.data)
    case.check_lzwpack_z(packed, "lzwpack.LZWCompressor")
    return seconds


def compress_command(case):
    out = case.out("compress.Z")
    seconds, rss = run_process(["compress", "-c", "-b16", case.path], stdout_path=out)
    case.note_peak("compress", rss)
    case.packed["compress"] = os.path.getsize(out)
    case.compress_path = out
    return seconds


def ncompress_pack(case):
    seconds, packed = run_call(ncompress.compress, case.data)
    case.packed["ncompress"] = len(packed)
    case.check_decoded(ncompress.decompress(packed), "ncompress.decompress(ncompress.compress)")
    return seconds


def pyunixlzw_pack(case):
    seconds, packed = run_call(pyunixlzw.compress, case.data)
    case.packed["pyunixlzw"] = len(packed)
    case.check_decoded(LZWPACK.decompress(packed), "lzwpack of pyunixlzw.compress's .Z")
    return seconds


def unpack_command(command, key, jobs, source="z_path", cpus=None):
    def unpack(case):
        back = case.out(key + ".back")
        options = ["-f"] if jobs is None else ["-f", "-q", "-j", str(jobs)]
        seconds, rss = run_process(command + ["unpack", getattr(case, source), "-o", back]
                                   + options, cpus=cpus)
        case.note_peak(key, rss)
        case.check_decoded(read(back), key)
        os.unlink(back)
        return seconds
    return unpack


def unpack_in_process(case):
    back = case.out("main.back")
    seconds = case.run_main("unpack", case.z_path, "-o", back, "-f", "-q", "-j", "1")
    case.check_decoded(read(back), "lzwpack main unpack")
    return seconds


def decompress_call(case):
    seconds, result = run_call(LZWPACK.decompress, case.z_data)
    case.check_decoded(result, "lzwpack.decompress()")
    return seconds


def file_read(opener):
    def unpack(case):
        def read_all():
            with opener(case.z_path) as handle:
                return handle.read()
        seconds, result = run_call(read_all)
        case.check_decoded(result, "read() of %s" % opener)
        return seconds
    return unpack


def decoder_command(name, argv, source="z_path", cpus=None):
    def unpack(case):
        back = case.out(name + ".back")
        seconds, rss = run_process(argv + [getattr(case, source)], stdout_path=back, cpus=cpus)
        case.note_peak(name, rss)
        case.check_decoded(read(back), " ".join(argv))
        os.unlink(back)
        return seconds
    return unpack


def decoder_call(name, function):
    def unpack(case):
        seconds, result = run_call(function, case.z_data)
        case.check_decoded(result, name + " of lzwpack's .Z")
        return seconds
    return unpack


def lines(opener):
    def iterate(case):
        def count():
            with opener(case.z_path) as handle:
                return sum(len(line) for line in handle)
        seconds, characters = run_call(count)
        if characters != len(case.data.decode("latin-1")):
            raise BenchError("%s read %d characters of %d" % (opener, characters, len(case.data)))
        return seconds
    return iterate


def random_reads(opener):
    def reads(case):
        if case.offsets is None:
            rng = random.Random(5)
            case.offsets = [rng.randrange(case.size - 1024) for _ in range(100)]

        def all_reads():
            with opener(case.z_path) as handle:
                for offset in case.offsets:
                    handle.seek(offset)
                    if handle.read(1024) != case.data[offset:offset + 1024]:
                        raise BenchError("%s read wrong bytes at %d" % (opener, offset))
        return run_call(all_reads)[0]
    return reads


def text_lzwpack(path):
    return LZWPACK.open(path, "rt", encoding="latin-1")


def text_uncompresspy(path):
    return io.TextIOWrapper(uncompresspy.open(path), encoding="latin-1")


def binary_lzwpack(path):
    return LZWPACK.open(path)


def binary_uncompresspy(path):
    return uncompresspy.open(path)


class Tool:
    def __init__(self, key, label, run, limit=None, missing=False, color=None, kinds=None,
                 largest_only=False):
        self.key = key
        self.label = label
        self.run = run
        self.limit = limit          # largest size it is run on
        self.missing = missing      # its module or program is not there
        self.color = color
        self.kinds = kinds          # the inputs it is run on (default: all)
        self.largest_only = largest_only

    def skipped(self, case, largest):
        return (self.limit is not None and case.size > self.limit
                or self.kinds is not None and case.kind not in self.kinds
                or self.largest_only and case.size != largest)


def tables():
    """The tools by table: (title, key, tools)."""
    before = BEFORE is None
    pack = [
        Tool("lzwpack-j1", "lzwpack -j 1", pack_command(COMMAND, "lzwpack-j1", 1),
             color="#9ecae1"),
        Tool("lzwpack-jN", "lzwpack -j %d" % JOBS, pack_command(COMMAND, "lzwpack-jN", JOBS),
             color="#08519c"),
        Tool("before-j1", "before -j 1", pack_command(BEFORE, "before-j1", 1),
             missing=before, color="#bdbdbd"),
        Tool("before-jN", "before -j %d" % JOBS, pack_command(BEFORE, "before-jN", JOBS),
             missing=before, color="#636363"),
        Tool("main", "main() -j 1 (in-proc)", pack_in_process, color="#3182bd"),
        Tool("compress()", "compress() (in-proc)", compress_call, color="#6baed6"),
        Tool("LZWCompressor", "LZWCompressor (in-proc)", compressor_calls, color="#c6dbef"),
        Tool("compress", "compress -b16", compress_command, color="#e6550d"),
        Tool("ncompress", "ncompress (in-proc)", ncompress_pack, missing=ncompress is None,
             color="#31a354"),
        Tool("pyunixlzw", "pyunixlzw (in-proc)", pyunixlzw_pack, limit=1 << 20,
             missing=pyunixlzw is None, color="#756bb1"),
    ]
    unpack = [
        Tool("unpack-j1", "lzwpack -j 1", unpack_command(COMMAND, "unpack-j1", 1),
             color="#9ecae1"),
        Tool("unpack-jN", "lzwpack -j %d" % JOBS, unpack_command(COMMAND, "unpack-jN", JOBS),
             color="#08519c"),
        Tool("before", "before", unpack_command(BEFORE, "before", None), missing=before,
             color="#bdbdbd"),
        Tool("main", "main() -j 1 (in-proc)", unpack_in_process, color="#3182bd"),
        Tool("decompress()", "decompress() (in-proc)", decompress_call, color="#6baed6"),
        Tool("LZWFile", "LZWFile.read() (in-proc)", file_read(binary_lzwpack), color="#c6dbef"),
        Tool("compress-d", "compress -dc", decoder_command("compress-d", ["compress", "-dc"]),
             color="#e6550d"),
        Tool("gzip-d", "gzip -dc", decoder_command("gzip-d", ["gzip", "-dc"]), color="#fdae6b"),
        Tool("ncompress", "ncompress (in-proc)",
             decoder_call("ncompress.decompress", ncompress and ncompress.decompress),
             missing=ncompress is None, color="#31a354"),
        Tool("pyunixlzw", "pyunixlzw (in-proc)",
             decoder_call("pyunixlzw.decompress", pyunixlzw and pyunixlzw.decompress),
             limit=1 << 20, missing=pyunixlzw is None, color="#756bb1"),
        Tool("unlzw3", "unlzw3 (in-proc)", decoder_call("unlzw3.unlzw", unlzw3 and unlzw3.unlzw),
             limit=16 << 20, missing=unlzw3 is None, color="#bcbddc"),
        Tool("uncompresspy", "uncompresspy read() (in-proc)", file_read(binary_uncompresspy),
             limit=16 << 20, missing=uncompresspy is None, color="#dadaeb"),
    ]
    theirs = [
        Tool("unpack-j1", "lzwpack -j 1",
             unpack_command(COMMAND, "c-unpack-j1", 1, source="compress_path")),
        Tool("unpack-jN", "lzwpack -j %d" % JOBS,
             unpack_command(COMMAND, "c-unpack-jN", JOBS, source="compress_path")),
        Tool("compress-d", "compress -dc",
             decoder_command("c-compress-d", ["compress", "-dc"], source="compress_path")),
    ]
    library = [
        Tool("lines", "lzwpack.open(p, 'rt') lines", lines(text_lzwpack), kinds=("text",),
             limit=16 << 20),
        Tool("lines-u", "TextIOWrapper(uncompresspy.open(p)) lines", lines(text_uncompresspy),
             kinds=("text",), limit=16 << 20, missing=uncompresspy is None),
        Tool("seeks", "lzwpack.open(p): 100 random reads", random_reads(binary_lzwpack),
             kinds=("text",), largest_only=True),
        Tool("seeks-u", "uncompresspy.open(p): 100 random reads",
             random_reads(binary_uncompresspy), kinds=("text",), largest_only=True,
             missing=uncompresspy is None),
    ]
    return [("Pack, MB/s of the original data", "pack", pack),
            ("Unpack of lzwpack's .Z, MB/s of the original data", "unpack", unpack),
            ("Unpack of compress -b16's .Z, MB/s of the original data", "theirs", theirs),
            ("The library against uncompresspy, seconds", "library", library)]


def cpu_tools(counts):
    tools = []
    for cpus in counts:
        tools += [
            Tool("z-%d" % cpus, "lzwpack's .Z: lzwpack -j %d" % cpus,
                 unpack_command(COMMAND, "cpus-z-%d" % cpus, cpus, cpus=cpus),
                 largest_only=True),
            Tool("c-%d" % cpus, "compress's .Z: lzwpack -j %d" % cpus,
                 unpack_command(COMMAND, "cpus-c-%d" % cpus, cpus, source="compress_path",
                                cpus=cpus), largest_only=True),
        ]
    tools.append(Tool("compress-1", "compress -dc of compress's .Z, 1 CPU",
                      decoder_command("cpus-compress", ["compress", "-dc"],
                                      source="compress_path", cpus=1), largest_only=True))
    return tools


def run_case(case, repeats, groups, largest):
    for round_ in range(repeats):
        for _, key, tools in groups:
            best = case.seconds.setdefault(key, {})
            for tool in tools:
                if tool.missing or tool.skipped(case, largest):
                    continue
                seconds = tool.run(case)
                best[tool.key] = min(best.get(tool.key, float("inf")), seconds)
        print("    round %d of %d done" % (round_ + 1, repeats), file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

def rate(value):
    return "%.0f" % value if value >= 100 else "%.1f" % value if value >= 10 else "%.2f" % value


def cell(case, tool, best, largest, seconds=False):
    if tool.missing:
        return "missing"
    if tool.skipped(case, largest):
        return "-"
    if tool.key not in best:
        return "?"
    return "%.2f" % best[tool.key] if seconds else rate(case.size / 1e6 / best[tool.key])


def print_table(title, header, body, markdown):
    print()
    print("**%s**" % title if markdown else title)
    print()
    bench.print_grid(header, body, markdown, left=2)


def print_report(cases, groups, markdown, baseline_rss, cpu_counts):
    largest = max(case.size for case in cases)
    for title, key, tools in groups:
        if key == "cpus":
            continue
        # A baseline not asked for, and a tool none of these sizes runs,
        # get no column.
        shown = [tool for tool in tools
                 if not (tool.key.startswith("before") and BEFORE is None)
                 and (not tool.missing or key != "library")]
        rows = [case for case in cases
                if any(not tool.skipped(case, largest) for tool in shown)]
        shown = [tool for tool in shown
                 if any(not tool.skipped(case, largest) for case in rows)]
        header = ["input", "size"] + [tool.label for tool in shown]
        body = [[case.kind, bench.size_label(case.size)]
                + [cell(case, tool, case.seconds.get(key, {}), largest, key == "library")
                   for tool in shown] for case in rows]
        print_table(title, header, body, markdown)

    if cpu_counts:
        tools = [group for group in groups if group[1] == "cpus"][0][2]
        header = ["input", "size"] + [tool.label for tool in tools]
        body = [[case.kind, bench.size_label(case.size)]
                + [cell(case, tool, case.seconds.get("cpus", {}), largest) for tool in tools]
                for case in cases if case.size == largest]
        print_table("Unpack on fewer CPUs (taskset), MB/s, largest size", header, body, markdown)

    packers = [key for key in ("lzwpack", "compress", "ncompress", "pyunixlzw")
               if any(key in case.packed for case in cases)]
    titles = {"lzwpack": "lzwpack .Z", "compress": "compress -b16"}
    header = ["input", "size"] + [titles.get(key, key) for key in packers] + ["lzwpack / compress"]
    body = []
    for case in cases:
        ratio = "-"
        if "compress" in case.packed and "lzwpack" in case.packed:
            ratio = "%.3f" % (case.packed["lzwpack"] / case.packed["compress"])
        body.append([case.kind, bench.size_label(case.size)]
                    + ["{:,}".format(case.packed[key]) if key in case.packed else "-"
                       for key in packers] + [ratio])
    print_table("Packed size in bytes", header, body, markdown)

    columns = [("lzwpack-j1", "pack -j 1"), ("lzwpack-jN", "pack -j %d" % JOBS),
               ("unpack-j1", "unpack -j 1"), ("unpack-jN", "unpack -j %d" % JOBS),
               ("before-j1", "before: pack -j 1"), ("before", "before: unpack"),
               ("compress", "compress -b16"), ("compress-d", "compress -dc"),
               ("gzip-d", "gzip -dc")]
    columns = [(key, title) for key, title in columns
               if any(key in case.peak for case in cases)]
    header = ["input", "size"] + [title for _, title in columns]
    body = [[case.kind, bench.size_label(case.size)]
            + ["%.1f" % (case.peak[key] / (1 << 20)) if key in case.peak else "-"
               for key, _ in columns]
            for case in cases if case.size == largest]
    baseline = "-" if baseline_rss is None else "%.1f" % (baseline_rss / (1 << 20))
    print_table("Peak resident set in MiB of the commands (for -j N the largest process), "
                "largest size; python -c 'import lzwpack' alone: %s MiB" % baseline,
                header, body, markdown)

    print()
    print("**Targets**" if markdown else "Targets")
    print()
    for line in targets(cases, largest, baseline_rss):
        print(("- " if markdown else "  ") + line)


def targets(cases, largest, baseline_rss=None):
    lines = []

    def best(case, key, tool):
        return case.seconds.get(key, {}).get(tool)

    def ratio_line(text, case, numerator, denominator, target, at_least):
        if case is None or numerator is None or denominator is None:
            lines.append("%s: not measured" % text)
            return
        value = numerator / denominator
        met = value >= target if at_least else value <= target
        lines.append("%s, %s %s: %.2f (target %s %g) %s" % (
            text, case.kind, bench.size_label(case.size), value, ">=" if at_least else "<=",
            target, "met" if met else "MISSED"))

    def find(kind, size):
        for case in cases:
            if case.kind == kind and case.size == size:
                return case
        return None

    for case in cases:
        for key, tool, other in (("pack", "lzwpack-j1", "before-j1"),
                                 ("pack", "lzwpack-jN", "before-jN"),
                                 ("unpack", "unpack-j1", "before")):
            if best(case, key, other) is not None:
                ratio_line("%s %s against before, time" % (key, tool), case,
                           best(case, key, tool), best(case, key, other), 1.05, False)
    # Speeds as the ratio of the other's time to lzwpack's.
    for kind in ("text", "mixed"):
        case = find(kind, largest)
        if case is None:
            continue
        # All cores' targets are for 15 CPUs; on fewer they are scaled.
        cores = min(JOBS, 15) / 15
        for table, whose in (("unpack", "lzwpack's"), ("theirs", "compress's")):
            ratio_line("unpack -j 1 of %s .Z against compress -dc, speed" % whose, case,
                       best(case, table, "compress-d"), best(case, table, "unpack-j1"), 2,
                       True)
            ratio_line("unpack -j %d of %s .Z against compress -dc, speed" % (JOBS, whose),
                       case, best(case, table, "compress-d"), best(case, table, "unpack-jN"),
                       round(10 * cores, 2), True)
        ratio_line("pack -j 1 against compress -b16, speed", case,
                   best(case, "pack", "compress"), best(case, "pack", "lzwpack-j1"), 1.2, True)
        ratio_line("pack -j %d against compress -b16, speed" % JOBS, case,
                   best(case, "pack", "compress"), best(case, "pack", "lzwpack-jN"),
                   round(12 * cores, 2), True)
        ratio_line("decompress() against PyPI ncompress.decompress(), speed", case,
                   best(case, "unpack", "ncompress"), best(case, "unpack", "decompress()"), 2.5,
                   True)
    for case in cases:
        if "lzwpack" in case.packed and "compress" in case.packed:
            ratio_line("packed size against compress -b16's", case, case.packed["lzwpack"],
                       case.packed["compress"], 1.005, False)
    if baseline_rss is not None:
        for case in cases:
            if case.size != largest:
                continue
            for key in ("lzwpack-j1", "unpack-j1"):
                if key in case.peak:
                    extra = (case.peak[key] - baseline_rss) / (1 << 20)
                    lines.append("peak RSS of %s above python -c 'import lzwpack', %s %s: "
                                 "%.1f MiB (target <= 16) %s" % (
                                     key, case.kind, bench.size_label(case.size), extra,
                                     "met" if extra <= 16 else "MISSED"))
    case = find("text", 16 << 20)
    if case is not None:
        ratio_line("LZWFile.read() against uncompresspy's read(), speed", case,
                   best(case, "unpack", "uncompresspy"), best(case, "unpack", "LZWFile"), 15,
                   True)
        ratio_line("lines in text mode against TextIOWrapper(uncompresspy.open()), speed", case,
                   best(case, "library", "lines-u"), best(case, "library", "lines"), 10, True)
    case = find("text", largest)
    if case is not None:
        ratio_line("100 random reads of 1 KiB against uncompresspy's, speed", case,
                   best(case, "library", "seeks-u"), best(case, "library", "seeks"), 30, True)
    for case in cases:
        if case.size == largest:
            ratio_line("compress() against pack in-process, time", case,
                       best(case, "pack", "compress()"), best(case, "pack", "main"), 1.1, False)
            ratio_line("decompress() against unpack in-process, time", case,
                       best(case, "unpack", "decompress()"), best(case, "unpack", "main"),
                       1.1, False)
    return lines


def draw_chart(cases, groups, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    shown = [group for group in groups if group[1] in ("pack", "unpack")]
    figure, axes = plt.subplots(len(shown), 1, figsize=(12, 4 * len(shown)), dpi=100)
    plain = matplotlib.ticker.FuncFormatter(lambda value, _: "%g" % value)
    labels = ["%s\n%s" % (case.kind, bench.size_label(case.size)) for case in cases]
    for axis, (title, key, tools) in zip(axes, shown):
        tools = [tool for tool in tools if not tool.missing]
        width = 0.84 / len(tools)
        for index, tool in enumerate(tools):
            xs, ys = [], []
            for group, case in enumerate(cases):
                best = case.seconds.get(key, {})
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
    for name in ("cobaltwren", "ncompress", "pyunixlzw", "unlzw3", "uncompresspy"):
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
    global LZWPACK, COMMAND, BEFORE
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
    parser.add_argument("--lzwpack",
                        default=installed_package() or os.path.join(ROOT, "src", "lzwpack"),
                        help="the package to measure (default: the installed one, %(default)s)")
    parser.add_argument("--baseline",
                        help="another lzwpack to measure side by side: a package directory, or "
                             "a single-file program")
    parser.add_argument("--cpus", default="",
                        help="comma-separated CPU counts to unpack the largest inputs on again")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "bench-lzwpack"),
                        help="where inputs are kept and outputs written (default: %(default)s)")
    parser.add_argument("--markdown", action="store_true", help="print Markdown tables")
    parser.add_argument("--chart", metavar="PATH",
                        help="draw a chart of the run there (default: none; the docs show "
                             "benchmarks/lzwpack.png)")
    # Kept for the command lines of earlier runs: no chart is the default now.
    parser.add_argument("--no-chart", dest="chart", action="store_const", const=None,
                        help=argparse.SUPPRESS)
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
    cpu_counts = [int(count) for count in options.cpus.split(",") if count.strip()]
    for command in ("compress", "gzip") + (("taskset",) if cpu_counts else ()):
        if shutil.which(command) is None:
            parser.error("%s is not installed (apt-get install ncompress gzip util-linux)"
                         % command)
    if TIME is None:
        print("warning: no /usr/bin/time (apt-get install time); no peak memory figures",
              file=sys.stderr)
    os.makedirs(options.work, exist_ok=True)
    COMMAND, directory = snapshot(options.lzwpack, options.work, "lzwpack")
    sys.path.insert(0, directory)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [directory,
                                                             os.environ.get("PYTHONPATH")]))
    LZWPACK = importlib.import_module("lzwpack")
    importlib.import_module("lzwpack._cli")
    if options.baseline:
        if os.path.isdir(options.baseline):
            raise SystemExit("--baseline: a package directory would shadow the one measured; "
                             "give its single-file program, or run the baseline alone")
        BEFORE, _ = snapshot(options.baseline, options.work, "before")
    groups = tables()
    if cpu_counts:
        groups.append(("Unpack on fewer CPUs", "cpus", cpu_tools(cpu_counts)))
    for group in groups:
        for tool in group[2]:
            if tool.missing and not (tool.key.startswith("before") and BEFORE is None):
                print("warning: %s is not installed; its column says missing" % tool.label,
                      file=sys.stderr)

    for text in environment() + [describe(options.lzwpack, COMMAND)] + (
            [describe(options.baseline, BEFORE)] if BEFORE else []):
        print(text)
    baseline_rss = run_process([sys.executable, "-c", "import lzwpack"])[1]
    largest = max(sizes)
    cases = []
    try:
        for kind in kinds:
            for size in sizes:
                path = input_file(options.work, kind, size)
                print("  %s %s:" % (kind, bench.size_label(size)), file=sys.stderr, flush=True)
                case = Case(kind, size, path, options.work)
                try:
                    run_case(case, options.repeats or default_repeats(size), groups, largest)
                finally:
                    case.close()
                case.data = case.z_data = None
                cases.append(case)
    except BenchError as error:
        if cases:
            print("\nPARTIAL: only the inputs before the failure")
            print_report(cases, groups, options.markdown, baseline_rss, cpu_counts)
        print("bench_lzwpack: FAILED: %s" % error, file=sys.stderr)
        return 1

    print_report(cases, groups, options.markdown, baseline_rss, cpu_counts)
    if options.chart:
        draw_chart(cases, groups, options.chart)
        print("\nchart: %s" % options.chart)
    print("\ntotal run time: %.0f s" % (time.perf_counter() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
