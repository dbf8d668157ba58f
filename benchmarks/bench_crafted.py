"""Crafted and damaged .Z files: the time of `lzwpack unpack -c` on one job and
on all of them against the faster of `compress -dc` and `gzip -dc`.

    python benchmarks/bench_crafted.py                      # every case, 8 MiB
    python benchmarks/bench_crafted.py --size 32M --repeats 2
    python benchmarks/bench_crafted.py --cases 'clear-*,false-clears*' --jobs 4
    python benchmarks/bench_crafted.py --list

Every file is written by the tests' plain reference writers
(tests/z_reference.py), never by lzwpack. The writers spend microseconds a
code, so a file is made of a few pieces written by them and repeated: a
stretch of codes ends with CLEAR and its padding on a byte boundary, so whole
stretches can be repeated; and a dictionary that is full takes any code, so
once it is full a written block of codes (whole groups of 8) can be repeated.
Made files are kept in --workdir and used again by later runs.

Each tool runs as a whole process on the file (its output to a file on the
first run, to /dev/null after), best of --repeats. A valid file must unpack
to the same bytes with every tool that succeeds; a damaged one must make
lzwpack fail, with the same message on one job and on --jobs; where the
outcome is the decoders' call (truncation, garbage appended) lzwpack must only
agree with itself and with the peers that succeed. The table gives lzwpack's
worse time of the two over the faster peer, and whether it is within 3 times
(the target for any file, crafted or damaged). A mark of `yes*` is a ratio
over 3 that is within 3 times once lzwpack's start (each way's time on a file
of one code, printed above the table) is taken off: peers that fail in a
few milliseconds leave nothing else to compare. --list lists the cases.
"""

import argparse
import fnmatch
import hashlib
import itertools
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from bench import make_text, parse_size, size_label  # noqa: E402
from z_reference import lzw_stretches, z_code_stream  # noqa: E402

HEADER = 3
VALID, DAMAGED, EITHER = "valid", "damaged", "either"


# ---------------------------------------------------------------------------
# Pieces written by the reference writer
# ---------------------------------------------------------------------------

def stretch_bytes(codes, bits=16, last=False):
    """The body bytes of one stretch: its codes, then (unless last) CLEAR and
    the padding after it, which ends on a byte boundary."""
    return z_code_stream([codes] if last else [codes, []], bits)[HEADER:]


def tiled_stretches(stretches, bits, size):
    """A block-mode .Z file of about `size` bytes: the stretches one after
    another, CLEAR after each, repeated; and the byte offset of each
    stretch's start."""
    pieces = [stretch_bytes(codes, bits) for codes in stretches]
    # The pieces are what the writer makes of the whole list.
    assert b"".join(pieces[:3]) == z_code_stream(stretches[:3] + [[]], bits)[HEADER:]
    unit = sum(map(len, pieces))
    copies = max(1, size // unit)
    body, starts, at = [], [], HEADER
    for _ in range(copies):
        for piece in pieces:
            body.append(piece)
            starts.append(at)
            at += len(piece)
    body[-1] = stretch_bytes(stretches[-1], bits, last=True)
    return z_code_stream([], bits)[:HEADER] + b"".join(body), starts


def final_width(bits):
    return max(bits, 10)


def width_at(j, bits, first_free):
    """The width of the j-th code of a stretch, as the writer gives it."""
    free = min(first_free - 1 + j, 1 << bits)
    return min(max(9, free.bit_length()), final_width(bits))


def full_head(text, bits, block_mode=True):
    """Codes of one stretch of `text` long enough to fill the dictionary,
    ending on a byte boundary (a whole number of groups of 8 codes of the
    last width), so that more codes can be added bytewise."""
    first_free = 257 if block_mode else 256
    needed = (1 << bits) - first_free + 1   # codes after which no entry is made
    length = 8 << bits
    while True:
        codes = lzw_stretches(text[:length], bits, block_mode)[0]
        if len(codes) >= needed + 8 or length >= len(text):
            break
        length *= 2
    assert len(codes) >= needed, "not enough text to fill the dictionary"
    head = codes[:needed]
    start = next(j for j in itertools.count() if width_at(j, bits, first_free) == final_width(bits))
    head += [ord("e")] * (-(len(head) - start) % 8)
    return head


def full_stretch(text, bits, tail, copies, block_mode=True, after=()):
    """A .Z file of one stretch that fills its dictionary and then stays full
    for `copies` repetitions of the codes `tail` (a multiple of 8 codes, all
    valid in a full dictionary), optionally followed by a CLEAR and the
    stretches `after`."""
    assert len(tail) % 8 == 0
    head = full_head(text, bits, block_mode)
    head_only = z_code_stream([head], bits, block_mode)
    with_tail = z_code_stream([head + tail], bits, block_mode)
    assert with_tail.startswith(head_only)
    block = with_tail[len(head_only):]
    whole = z_code_stream([head + tail] + list(after), bits, block_mode)
    assert whole.startswith(with_tail)
    return with_tail + block * (copies - 1) + whole[len(with_tail):], block


def full_codes(bits, block_mode, count, seed):
    """Random codes that a full dictionary takes (no CLEAR in block mode)."""
    rng = random.Random(seed)
    top = (1 << bits) - 1
    codes = []
    while len(codes) < count:
        code = rng.randint(0, top)
        if not (block_mode and code == 256):
            codes.append(code)
    return codes


# ---------------------------------------------------------------------------
# The cases
# ---------------------------------------------------------------------------

class Context:
    """What the makers share: the size asked for and the text, made once."""

    def __init__(self, size):
        self.size = size
        self._text = None
        self._text_files = {}

    @property
    def text(self):
        if self._text is None:
            self._text = make_text(1 << 21)
        return self._text

    def text_file(self, bits):
        """Text cleared whenever its dictionary fills (as `pack` writes it),
        repeated to the size; and its stretches' offsets and codes."""
        if bits not in self._text_files:
            limit = (1 << bits) - 256 - (bits == 9)
            length = min(len(self.text), max(1 << 18, 20 << bits))
            stretches = lzw_stretches(self.text[:length], bits, clears=itertools.repeat(limit))
            stretches = [codes for codes in stretches if codes]
            data, starts = tiled_stretches(stretches, bits, self.size)
            self._text_files[bits] = (data, starts, stretches)
        return self._text_files[bits]


def make_clear_every(every):
    def make(context):
        stretches = lzw_stretches(context.text[:1 << 18], 16,
                                  clears=itertools.repeat(every))[:-1][:64]
        return tiled_stretches(stretches, 16, context.size)[0]
    return make


def make_full(bits, block_mode=True):
    def make(context):
        tail = full_codes(bits, block_mode, 8 << 10, seed=bits)
        copies = max(1, context.size * 8 // (len(tail) * final_width(bits)))
        return full_stretch(context.text, bits, tail, copies, block_mode)[0]
    return make


def make_text_bits(bits):
    return lambda context: context.text_file(bits)[0]


def make_random_bytes(context):
    data = random.Random(5).getrandbits(8 << 20).to_bytes(1 << 20, "little")
    stretches = lzw_stretches(data, 16, clears=itertools.repeat((1 << 16) - 256))
    return tiled_stretches([codes for codes in stretches if codes], 16, context.size)[0]


def runs_out(context):
    """How much a file of runs of one byte unpacks to."""
    return 16 * context.size


def make_runs(context):
    """Runs of one byte, each a stretch of the longest strings there are:
    every code is the entry it completes (KwKwK)."""
    length = 8000   # codes a stretch: strings up to 8000 bytes, 32 MB a stretch
    stretches = [[value] + list(range(257, 256 + length)) for value in (0x61, 0x00, 0xFF, 0x20)]
    per_copy = 4 * length * (length + 1) // 2
    size = max(1, runs_out(context) // per_copy) * sum(len(stretch_bytes(s)) for s in stretches)
    return tiled_stretches(stretches, 16, size)[0]


def make_runs_full(context):
    """A run of one byte at -b 12: the dictionary fills with its strings, then
    the longest of them (3840 bytes) and the ones below it, over and over."""
    bits = 12
    head = [0x61] + list(range(257, 1 << bits))
    tail = [(1 << bits) - 1 - (k % 4) for k in range(8 << 6)]
    each = sum(3840 - (k % 4) for k in range(len(tail)))
    copies = max(1, runs_out(context) // each)
    first = z_code_stream([head], bits)
    assert len(head) % 8 == 0 and (len(head) - 1792) % 8 == 0
    whole = z_code_stream([head + tail], bits)
    assert whole.startswith(first)
    return whole + whole[len(first):] * (copies - 1)


def at_fraction(starts, fraction):
    return starts[min(len(starts) - 1, max(1, int(len(starts) * fraction)))]


def make_flip(fraction):
    """The first code of a stretch turned from a byte into a code past 255."""
    def make(context):
        data, starts, _ = context.text_file(16)
        data = bytearray(data)
        data[at_fraction(starts, fraction) + 1] ^= 1
        return bytes(data)
    return make


def make_truncated(context):
    data, starts, _ = context.text_file(16)
    # 37 bytes into a stretch of 9-bit codes is 296 bits: inside the 33rd code.
    return data[:at_fraction(starts, 0.5) + 37]


def make_garbage(context):
    data = context.text_file(16)[0]
    return data + random.Random(3).getrandbits(8 << 16).to_bytes(1 << 16, "little")


def make_past_free(context):
    """A stretch early in the file with a code past the next free entry, the
    rest of the file valid."""
    data, starts, stretches = context.text_file(16)
    bad = list(stretches[0][:40])
    bad[3] = 259 + 40
    at = at_fraction(starts, 0.02)
    return data[:at] + stretch_bytes(bad) + data[at:]


def false_clears_tail():
    # Codes 0 ... 0 1 in 16 bits: the bytes 00 01 at an odd offset read as
    # 256, and the zeros after it read as valid 9-bit codes for ever.
    return ([0] * 31 + [1]) * 256


def make_false_clears(context):
    tail = false_clears_tail()
    copies = max(1, context.size // (2 * len(tail)))
    return full_stretch(context.text, 16, tail, copies)[0]


def make_false_clears_damaged(context):
    """The same, with a real CLEAR at 3% followed by a code that is not a
    byte; the rest of the file, false CLEARs, is never reached by a serial
    decoder."""
    tail = false_clears_tail()
    copies = max(1, context.size // (2 * len(tail)))
    early = max(1, copies * 3 // 100)
    data, block = full_stretch(context.text, 16, tail, early, after=[[300, 65, 66]])
    return data + block * (copies - early)


# name -> (maker, expected outcome, what it is)
CASES = {}
for _every in (10, 300, 1000):
    CASES["clear-every-%d" % _every] = (make_clear_every(_every), VALID,
                                        "CLEAR after every %d codes of text, -b 16" % _every)
for _bits in range(9, 17):
    CASES["full-b%d" % _bits] = (make_full(_bits), VALID,
                                 "one stretch, dictionary full for millions of random codes")
CASES["full-b16-no-block"] = (make_full(16, block_mode=False), VALID,
                              "the same without block mode (no CLEAR code)")
CASES["runs-kwkwk"] = (make_runs, VALID, "runs of one byte, stretches of 8000 codes each "
                                         "the entry it completes, -b 16")
CASES["runs-full-b12"] = (make_runs_full, VALID, "a run of one byte filling -b 12, then its "
                                                 "longest strings")
CASES["random"] = (make_random_bytes, VALID, "random bytes, -b 16, cleared when full")
for _bits in range(9, 17):
    CASES["text-b%d" % _bits] = (make_text_bits(_bits), VALID,
                                 "text at -b %d, cleared when full" % _bits)
for _name, _fraction in (("early", 0.03), ("middle", 0.5), ("late", 0.97)):
    CASES["flip-" + _name] = (make_flip(_fraction), DAMAGED,
                              "text-b16 with one bit flipped at %d%%" % (100 * _fraction))
CASES["truncated"] = (make_truncated, EITHER, "text-b16 cut inside a code at half")
CASES["garbage-appended"] = (make_garbage, EITHER, "text-b16 and 64 KiB of random bytes")
CASES["past-free-early"] = (make_past_free, DAMAGED,
                            "text-b16 with a code past the next free entry at 2%")
CASES["false-clears"] = (make_false_clears, VALID,
                         "full -b 16 dictionary whose bytes read as 256 every 64 bytes")
CASES["false-clears-damaged"] = (make_false_clears_damaged, DAMAGED,
                                 "the same, a code that is not a byte after a CLEAR at 3%")


# ---------------------------------------------------------------------------
# Running the tools
# ---------------------------------------------------------------------------

class Outcome:
    def __init__(self, seconds, status, stderr, rss, digest):
        self.seconds, self.status, self.stderr, self.rss, self.digest = (
            seconds, status, stderr, rss, digest)


def run_once(argv, output, timeout):
    """Seconds, exit status (None on time-out), standard error and peak RSS
    (bytes, or None) of one run of argv, its output written to `output`."""
    timer = shutil.which("time", path="/usr/bin")
    with tempfile.NamedTemporaryFile("r") as report, open(output, "wb") as sink:
        command = ([timer, "-q", "-f", "%M", "-o", report.name] if timer else []) + argv
        start = time.perf_counter()
        process = subprocess.Popen(command, stdout=sink, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            _, stderr = process.communicate(timeout=timeout)
            status = process.returncode
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            _, stderr = process.communicate()
            status = None
        seconds = time.perf_counter() - start
        rss = None
        if timer and status is not None:
            words = report.read().split()
            rss = int(words[-1]) * 1024 if words and words[-1].isdigit() else None
    return seconds, status, stderr.decode(errors="replace").strip(), rss


def digest_of(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as handle:
        for piece in iter(lambda: handle.read(1 << 20), b""):
            hasher.update(piece)
    return hasher.hexdigest(), os.path.getsize(path)


def measure(argv, options):
    """Best of --repeats runs; the first one's output is kept for the checks.
    A tool that takes long or times out is not run again."""
    output = os.path.join(options.workdir, "output.tmp")
    seconds, status, stderr, rss = run_once(argv, output, options.timeout)
    digest = digest_of(output)
    os.remove(output)
    best, spent = seconds, seconds
    for _ in range(options.repeats - 1):
        if status is None or spent > 20:
            break
        again = run_once(argv, os.devnull, options.timeout)
        spent += again[0]
        best = min(best, again[0])
        rss = max(rss or 0, again[3] or 0) or None
    return Outcome(best, status, stderr, rss, digest)


def tools(options):
    here = os.path.join(os.path.dirname(sys.executable), "lzwpack")
    lzwpack = here if os.path.exists(here) else shutil.which("lzwpack")
    if lzwpack is None:
        raise SystemExit("lzwpack is not installed (pip install .)")
    found = [("-j 1", [lzwpack, "unpack", "-c", "-q", "-j", "1"]),
             ("-j %d" % options.jobs, [lzwpack, "unpack", "-c", "-q", "-j", str(options.jobs)])]
    for name, argv in (("compress", ["compress", "-dc"]), ("gzip", ["gzip", "-dc"])):
        if shutil.which(argv[0]):
            found.append((name, argv))
    if len(found) < 3:
        raise SystemExit("needs compress (Debian: ncompress) or gzip to compare with")
    return found


def check(expected, outcomes, names):
    """What is wrong with the outcomes, or 'ok'."""
    one, many = outcomes[names[0]], outcomes[names[1]]
    problems = []
    if None in (one.status, many.status):
        problems.append("lzwpack timed out")
    if (one.status == 0) != (many.status == 0):
        problems.append("-j 1 and -j N differ in success")
    elif one.status != 0 and one.stderr != many.stderr:
        problems.append("-j 1 and -j N report different errors")
    if expected == VALID and one.status != 0:
        problems.append("lzwpack fails on a valid file")
    if expected == DAMAGED and 0 in (one.status, many.status):
        problems.append("lzwpack does not fail")
    made = {name: outcome.digest for name, outcome in outcomes.items() if outcome.status == 0}
    if len(set(made.values())) > 1:
        problems.append("outputs differ: " + ", ".join(
            "%s %s/%d" % (name, digest[0][:8], digest[1]) for name, digest in made.items()))
    if expected == VALID and not any(outcomes[name].status == 0 for name in names[2:]):
        problems.append("no peer unpacks it")
    return "; ".join(problems) or "ok"


def state(outcome):
    if outcome.status is None:
        return ">%.0f" % outcome.seconds
    return "%.3f%s" % (outcome.seconds, "" if outcome.status == 0 else " E")


def startup(argv, options):
    """lzwpack's time on a file of one code: the interpreter's start."""
    path = os.path.join(options.workdir, "tiny.Z")
    with open(path, "wb") as handle:
        handle.write(z_code_stream([[ord("a")]], 16))
    return min(run_once(argv + [path], os.devnull, 60)[0] for _ in range(10))


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, epilog="Cases (--list says what each is): " + ", ".join(CASES),
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=parse_size, default=8 << 20,
                        help="about how large each made file is, K/M/G suffixes (default 8M); "
                             "the runs of one byte unpack to 16 times it, 128 MB at least")
    parser.add_argument("--repeats", type=int, default=3,
                        help="runs of each tool on each file, the best is shown (default 3)")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="N of lzwpack's -j N (default: the CPUs this process may use)")
    parser.add_argument("--cases", default="*",
                        help="comma-separated case names or shell patterns (default: all)")
    parser.add_argument("--workdir", default=os.path.join(tempfile.gettempdir(), "bench_crafted"),
                        help="where made files are kept for later runs")
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds after which a run is stopped (default 120)")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    options = parser.parse_args()
    if options.list:
        for name, (_, expected, what) in CASES.items():
            print("%-22s %-8s %s" % (name, expected, what))
        return
    patterns = [pattern.strip() for pattern in options.cases.split(",") if pattern.strip()]
    chosen = [name for name in CASES if any(fnmatch.fnmatch(name, p) for p in patterns)]
    if not chosen:
        raise SystemExit("no case matches %r (--list lists them)" % options.cases)
    os.makedirs(options.workdir, exist_ok=True)
    found = tools(options)
    names = [name for name, _ in found]
    floors = [startup(argv, options) for _, argv in found[:2]]
    with open("/proc/loadavg") as loadavg:
        load = " ".join(loadavg.read().split()[:3])
    print("lzwpack unpack on a file of one code (its start): %s; load %s; %d CPUs here" % (
        ", ".join("%s %.3f s" % (name, floor) for name, floor in zip(names, floors)), load,
        len(os.sched_getaffinity(0))), flush=True)
    context = Context(options.size)
    header = "%-22s %7s %8s" % ("case", ".Z MB", "out MB") + "".join(
        " %10s" % name for name in names) + " %7s %5s %9s  %s" % (
        "worst/", "<=3x", "RSS MiB", "check")
    print(header + "\n" + "%-22s %7s %8s" % ("", "", "") + " %10s" % "" * len(names)
          + " %7s %5s %9s" % ("faster", "", "-j1/-jN"))
    failures = []
    for name in chosen:
        maker, expected, _ = CASES[name]
        path = os.path.join(options.workdir, "%s-%s.Z" % (name, size_label(options.size)))
        if not os.path.exists(path):
            data = maker(context)
            with open(path + ".part", "wb") as handle:
                handle.write(data)
            os.replace(path + ".part", path)
        outcomes = {tool: measure(argv + [path], options) for tool, argv in found}
        verdict = check(expected, outcomes, names)
        worst = max(outcomes[names[0]].seconds, outcomes[names[1]].seconds)
        faster = min(outcomes[tool].seconds for tool in names[2:])
        ratio = worst / faster
        started = max(outcomes[tool].seconds - floor for tool, floor in zip(names, floors))
        within = "yes" if ratio <= 3 else "yes*" if started <= 3 * faster else "NO"
        out = max((outcome.digest[1] for outcome in outcomes.values()), default=0)
        rss = "/".join("%.0f" % (outcomes[tool].rss / 2**20) if outcomes[tool].rss else "?"
                       for tool in names[:2])
        print("%-22s %7.1f %8.1f" % (name, os.path.getsize(path) / 1e6, out / 1e6) + "".join(
            " %10s" % state(outcomes[tool]) for tool in names) + " %7.2f %5s %9s  %s" % (
            ratio, within, rss, verdict), flush=True)
        if verdict != "ok" or within == "NO":
            failures.append(name)
        if outcomes[names[0]].status:
            message = (outcomes[names[0]].stderr.splitlines() or ["(nothing)"])[-1]
            print("%-22s %s" % ("", message.replace(path + ": ", "")[:150]))
    print("E: the tool failed (exit status not 0). Seconds are wall time, best of %d."
          % options.repeats)
    if failures:
        print("outside the target or failing a check: " + ", ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
