"""Speed and memory of cobaltwren.compress() on deterministic inputs.

For each input kind and size it prints the best time of compress() and its
throughput, the best time of a plain-Python LZW segmentation of the same
bytes and how many times slower that is, the phrase count, and the peak
memory of one call (measured in a fresh child process) against the node
table's own size (phrases x 1 KiB) plus the size of the result.

    python benchmarks/bench.py                    # everything, a few minutes
    python benchmarks/bench.py --sizes 64K,1M     # skip the 8 MiB inputs
    python benchmarks/bench.py --markdown         # a table for the README
    python benchmarks/bench.py --baseline OTHER/cobaltwren.cpython-311-x86_64-linux-gnu.so

--baseline loads a second build of the module from its shared object (say,
one installed from another commit into another virtual environment) and
times it in the same runs, interleaved with this one, so that a comparison
of two builds sees the same machine at the same moments. --argument passes
the inputs as another type than bytes (every other type is copied before
the parse).

The 8 MiB random input needs about 4 GiB for the call; --sizes or --kinds
leave it out. The inputs are generated from fixed seeds, so they are the same
bytes on every machine and every Python version.
"""

import argparse
import bisect
import gc
import json
import os
import platform
import random
import re
import subprocess
import sys
import tempfile
import time

import cobaltwren

KINDS = ("text", "machine", "random", "repeated")
SIZES = ("64K", "1M", "8M")
ARGUMENTS = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview}


# ---------------------------------------------------------------------------
# Inputs
# ---------------------------------------------------------------------------

def parse_size(text):
    match = re.fullmatch(r"(\d+)([KMG]?)", text.strip().upper())
    if not match:
        raise argparse.ArgumentTypeError("not a size: %r" % text)
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2)]


def size_label(size):
    for shift, unit in ((30, "G"), (20, "M"), (10, "K")):
        if size >= 1 << shift and size % (1 << shift) == 0:
            return "%d%s" % (size >> shift, unit)
    return str(size)


class Weighted:
    """Draws from a fixed population with fixed weights, using only
    Random.random(), whose sequence every Python 3 keeps for a given seed."""

    def __init__(self, rng, population, weights):
        self.rng = rng
        self.population = population
        self.cumulative = []
        total = 0.0
        for weight in weights:
            total += weight
            self.cumulative.append(total)
        self.total = total

    def draw(self):
        point = self.rng.random() * self.total
        return self.population[bisect.bisect(self.cumulative, point)]


def make_text(size, seed=11):
    """English-like prose: a Zipf-weighted vocabulary of made-up words in
    sentences and paragraphs."""
    rng = random.Random(seed)
    onsets = ["", "b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t",
              "w", "th", "st", "ch", "br", "pr", "tr", "sh", "wh", "gr"]
    nuclei = ["a", "e", "i", "o", "u", "ea", "ou", "ai", "ee", "io"]
    codas = ["", "", "n", "r", "s", "t", "d", "l", "ng", "st", "nd", "ck", "m"]
    vocabulary = set()
    while len(vocabulary) < 6000:
        syllables = 1 + min(int(rng.expovariate(1.1)), 4)
        vocabulary.add("".join(rng.choice(onsets) + rng.choice(nuclei) + rng.choice(codas)
                               for _ in range(syllables)))
    common = ["the", "of", "and", "to", "a", "in", "is", "that", "it", "was", "for", "on",
              "as", "with", "he", "be", "at", "by", "this", "had", "not", "are", "but",
              "from", "or", "have", "an", "they", "which", "one", "you", "were", "all"]
    words = common + sorted(vocabulary)
    word = Weighted(rng, words, [1.0 / (rank + 1) ** 1.05 for rank in range(len(words))])
    pieces = []
    length = 0
    while length < size:
        sentence = [word.draw() for _ in range(rng.randint(4, 22))]
        sentence[0] = sentence[0].capitalize()
        for position in range(2, len(sentence) - 1):
            if rng.random() < 0.07:
                sentence[position] += ","
        text = " ".join(sentence) + rng.choice([".", ".", ".", ".", "?", "!", ";"])
        text += "\n\n" if rng.random() < 0.15 else " "
        pieces.append(text)
        length += len(text)
    return "".join(pieces).encode("ascii")[:size]


def make_machine_code(size, seed=13):
    """An x86-64-like instruction stream: functions with prologues and
    epilogues, register moves, stack and RIP-relative loads and stores, calls
    to a fixed set of functions, short branches, and alignment padding."""
    rng = random.Random(seed)
    out = bytearray()
    functions = sorted(rng.randrange(0, 1 << 22) for _ in range(300))
    globals_ = [rng.randrange(1 << 20, 1 << 21) for _ in range(200)]

    def reg():
        return rng.choice((0, 0, 0, 1, 2, 3, 6, 7, 7, 5))

    def disp8():
        return rng.choice((0xF8, 0xF0, 0xE8, 0xE0, 0xD8, 0xD0, 0xC8, 0x08, 0x10, 0x18))

    def rel32(target):
        return ((target - (len(out) + 5)) & 0xFFFFFFFF).to_bytes(4, "little")

    templates = [
        (8, lambda: bytes([0x48, 0x89, 0xC0 | reg() << 3 | reg()])),           # mov r, r
        (8, lambda: bytes([0x48, 0x8B, 0x45 | reg() << 3, disp8()])),          # mov r, [rbp-d]
        (6, lambda: bytes([0x48, 0x89, 0x45 | reg() << 3, disp8()])),          # mov [rbp-d], r
        (4, lambda: bytes([0x8B, 0x45 | reg() << 3, disp8()])),                # mov r32, [rbp-d]
        (4, lambda: bytes([0xB8 | reg()]) + rng.choice((0, 1, 1, 2, 8, 16, 255, 4096)
                                                       ).to_bytes(4, "little")),  # mov r32, imm
        (4, lambda: bytes([0x48, 0x8D, 0x05 | reg() << 3])
            + rel32(rng.choice(globals_))),                               # lea r, [rip+d]
        (3, lambda: bytes([0x48, 0x8B, 0x05 | reg() << 3])
            + rel32(rng.choice(globals_))),                               # mov r, [rip+d]
        (6, lambda: b"\xE8" + rel32(rng.choice(functions))),                   # call rel32
        (5, lambda: bytes([0x70 | rng.choice((4, 5, 5, 4, 12, 15, 14, 2)),
                           rng.randrange(2, 60)])),                           # jcc rel8
        (2, lambda: bytes([0xEB, rng.randrange(2, 80)])),                      # jmp rel8
        (1, lambda: b"\x0F" + bytes([0x84 | rng.choice((0, 1))])
            + rng.randrange(0x40, 0x400).to_bytes(4, "little")),              # jcc rel32
        (4, lambda: bytes([0x48, 0x85, 0xC0 | (lambda r: r << 3 | r)(reg())])),  # test r, r
        (3, lambda: bytes([0x48, 0x83, 0xF8 | reg(), rng.choice((0, 1, 2, 8, 0x10, 0xFF))])),
        (3, lambda: bytes([0x31, 0xC0 | (lambda r: r << 3 | r)(reg())])),      # xor r32, r32
        (2, lambda: bytes([0x0F, 0xB6, 0x45 | reg() << 3, disp8()])),          # movzx
        (2, lambda: bytes([0x48, 0x01, 0xC0 | reg() << 3 | reg()])),           # add r, r
        (2, lambda: bytes([0x48, 0x83, 0xC0 | reg(), rng.choice((1, 8, 16))])),  # add r, imm8
        (1, lambda: bytes([0x48, 0x63, 0xC0 | reg() << 3 | reg()])),           # movsxd
        (1, lambda: bytes([0xC7, 0x45, disp8()]) + rng.choice((0, 1)).to_bytes(4, "little")),
    ]
    template = Weighted(rng, [make for _, make in templates], [w for w, _ in templates])
    paddings = [b"\x90", b"\x66\x90", b"\x0F\x1F\x00", b"\x0F\x1F\x40\x00",
                b"\x0F\x1F\x44\x00\x00", b"\x66\x0F\x1F\x44\x00\x00",
                b"\x0F\x1F\x80\x00\x00\x00\x00"]
    while len(out) < size:
        saved = rng.randint(0, 3)
        out += b"\xF3\x0F\x1E\xFA" if rng.random() < 0.5 else b""      # endbr64
        out += b"\x55\x48\x89\xE5"                                        # push rbp; mov rbp, rsp
        out += b"".join((b"\x41" + bytes([0x57 - k])) for k in range(saved))  # push r15..
        out += bytes([0x48, 0x83, 0xEC, rng.choice((0x10, 0x18, 0x20, 0x28, 0x38, 0x48))])
        for _ in range(rng.randint(4, 70)):
            out += template.draw()()
        out += bytes([0x48, 0x83, 0xC4, rng.choice((0x10, 0x18, 0x20, 0x28))])
        out += b"".join((b"\x41" + bytes([0x5C + k])) for k in range(4 - saved, 4))  # pop
        out += b"\x5D\xC3"                                                # pop rbp; ret
        gap = -len(out) % 16
        if rng.random() < 0.5:
            out += b"\xCC" * gap
        else:
            while gap:
                pad = paddings[min(gap, len(paddings)) - 1]
                out += pad
                gap -= len(pad)
    return bytes(out[:size])


def make_random(size, seed=17):
    return random.Random(seed).getrandbits(8 * size).to_bytes(size, "little") if size else b""


def make_repeated(size):
    return b"\x00" * size


MAKERS = {"text": make_text, "machine": make_machine_code, "random": make_random,
          "repeated": make_repeated}


# ---------------------------------------------------------------------------
# The plain-Python segmentation it is compared with
# ---------------------------------------------------------------------------

def python_lzw(data):
    """LZW phrases in plain Python: the dictionary maps (node, byte) packed in
    one int to the child node, and each phrase is sliced from the input."""
    data = bytes(data)
    children = {}
    next_node = 256
    phrases = []
    start = 0
    node = -1
    for position, value in enumerate(data):
        if node < 0:
            node = value
            continue
        key = node << 8 | value
        child = children.get(key)
        if child is None:
            children[key] = next_node
            next_node += 1
            phrases.append(tuple(data[start:position]))
            start = position
            node = value
        else:
            node = child
    if data:
        phrases.append(tuple(data[start:]))
    return phrases


# ---------------------------------------------------------------------------
# Measuring
# ---------------------------------------------------------------------------

def timed(function, data):
    gc.collect()
    started = time.perf_counter()
    result = function(data)
    elapsed = time.perf_counter() - started
    del result
    return elapsed


def best_times(data, repeats, python_repeats, baseline=None):
    """Best times of compress(), of the baseline build's compress() (when
    one is given) and of the Python LZW, their runs interleaved so that all
    see the same spells of load on a shared machine. The two builds take
    turns at going first."""
    builds = [cobaltwren] + ([baseline] if baseline is not None else [])
    best = [float("inf")] * len(builds)
    best_python = float("inf")
    for run in range(max(repeats, python_repeats)):
        if run < repeats:
            for turn in range(len(builds)):
                which = (turn + run) % len(builds)
                best[which] = min(best[which], timed(builds[which].compress, data))
        if run < python_repeats:
            best_python = min(best_python, timed(python_lzw, data))
    return best, best_python


def load_build(path):
    """Another build of the module, from its shared object, beside the one
    imported (each shared object has its own table)."""
    import importlib.machinery
    import importlib.util

    if os.path.samefile(path, cobaltwren.__file__):
        raise SystemExit("bench.py: %s is the build under test" % path)
    loader = importlib.machinery.ExtensionFileLoader("cobaltwren", path)
    module_spec = importlib.util.spec_from_file_location("cobaltwren", path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    sys.modules["cobaltwren"] = cobaltwren  # loading put the other one there
    return module


def status_kib(field):
    with open("/proc/self/status") as status:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, status.read(), re.M).group(1))


def result_bytes(phrases):
    unique = {id(phrase): phrase for phrase in phrases}  # equal phrases may share a tuple
    return sys.getsizeof(phrases) + sum(map(sys.getsizeof, unique.values()))


def measure_memory_here(path, argument):
    """In a fresh process: the rise of the resident set during one call."""
    with open(path, "rb") as handle:
        data = ARGUMENTS[argument](handle.read())
    gc.collect()
    cobaltwren.compress(b"warm up the allocators " * 40)
    before = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets VmHWM to the current resident set
    phrases = cobaltwren.compress(data)
    peak = status_kib("VmHWM")
    return {"peak": (peak - before) << 10, "phrases": len(phrases),
            "result": result_bytes(phrases)}


def measure_memory(data, argument):
    with tempfile.NamedTemporaryFile(prefix="cobaltwren-bench-") as handle:
        handle.write(data)
        handle.flush()
        done = subprocess.run([sys.executable, os.path.abspath(__file__),
                               "--memory-child", handle.name, "--argument", argument],
                              capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("memory child failed:\n" + done.stderr)
    return json.loads(done.stdout)


def run_case(kind, size, options, baseline=None):
    data = MAKERS[kind](size)
    assert len(data) == size
    row = {"input": kind, "size": size_label(size)}
    python_repeats = 0
    if size <= options.python_max:
        python_repeats = options.python_repeats if size < 8 << 20 else 1
    argument = ARGUMENTS[options.argument](data)
    times, python_s = best_times(argument, options.repeats, python_repeats, baseline)
    row["compress_s"] = times[0]
    row["mb_s"] = size / 1e6 / row["compress_s"]
    if baseline is not None:
        row["baseline_s"] = times[1]
        row["versus_baseline"] = times[0] / times[1]
    if python_repeats:
        row["python_s"] = python_s
        row["speedup"] = python_s / row["compress_s"]
        if options.check:
            assert cobaltwren.compress(data) == python_lzw(data), (kind, size)
    if options.memory:
        memory = measure_memory(data, options.argument)
        row.update(memory)
        row["table_result"] = memory["phrases"] * 1024 + memory["result"]
        row["peak_ratio"] = memory["peak"] / row["table_result"]
    else:
        row["phrases"] = len(cobaltwren.compress(data))
    return row


# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

COLUMNS = [
    ("input", "input", "{}"),
    ("size", "size", "{}"),
    ("phrases", "phrases", "{:,}"),
    ("compress_s", "compress() s", "{:.4f}"),
    ("mb_s", "MB/s", "{:.1f}"),
    ("python_s", "Python LZW s", "{:.4f}"),
    ("speedup", "Python / compress()", "{:.1f}x"),
    ("peak", "peak MiB", "{:.1f}"),
    ("table_result", "table+result MiB", "{:.1f}"),
    ("peak_ratio", "peak / (table+result)", "{:.2f}"),
]
BASELINE_COLUMNS = [
    ("baseline_s", "baseline s", "{:.4f}"),
    ("versus_baseline", "compress() / baseline", "{:.3f}"),
]


def cell(row, key, form):
    if key not in row:
        return "-"
    value = row[key]
    if key in ("peak", "table_result"):
        value = value / (1 << 20)
    return form.format(value)


def print_table(rows, markdown, columns=COLUMNS):
    header = [title for _, title, _ in columns]
    body = [[cell(row, key, form) for key, _, form in columns] for row in rows]
    print_grid(header, body, markdown)


def print_grid(header, body, markdown, left=0):
    """A table of strings, as Markdown (the first two columns left-aligned)
    or as plain columns (the first `left` of them left-aligned)."""
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" if i < 2 else "---:" for i in range(len(header))) + "|")
        for line in body:
            print("| " + " | ".join(line) + " |")
        return
    widths = [max(len(line[i]) for line in body + [header]) for i in range(len(header))]
    for line in [header] + body:
        print("  ".join(text.ljust(width) if i < left else text.rjust(width)
                        for i, (text, width) in enumerate(zip(line, widths))).rstrip())


def environment():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as thp:
            huge = re.search(r"\[(\w+)\]", thp.read()).group(1)
    except OSError:
        huge = "unknown"
    return "Python %s, %s %s, %d CPUs, transparent huge pages: %s" % (
        platform.python_version(), platform.system(), platform.release(),
        os.cpu_count() or 0, huge)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="comma-separated input kinds (default: %(default)s)")
    parser.add_argument("--sizes", default=",".join(SIZES),
                        help="comma-separated sizes (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=7,
                        help="runs of compress() per input, the best counts (default: 7)")
    parser.add_argument("--python-repeats", type=int, default=5,
                        help="runs of the Python LZW per input below 8 MiB; at 8 MiB one "
                             "(default: 5)")
    parser.add_argument("--python-max", type=parse_size, default=parse_size("8M"),
                        help="skip the Python LZW above this size (default: 8M)")
    parser.add_argument("--no-memory", dest="memory", action="store_false",
                        help="skip the peak memory measurement")
    parser.add_argument("--no-check", dest="check", action="store_false",
                        help="skip comparing the two segmentations")
    parser.add_argument("--markdown", action="store_true", help="print a Markdown table")
    parser.add_argument("--baseline", metavar="SHARED_OBJECT",
                        help="another build of the module to time in the same runs")
    parser.add_argument("--argument", choices=sorted(ARGUMENTS), default="bytes",
                        help="the type the inputs are passed as (default: %(default)s)")
    parser.add_argument("--memory-child", metavar="FILE", help=argparse.SUPPRESS)
    options = parser.parse_args()

    if options.memory_child:
        print(json.dumps(measure_memory_here(options.memory_child, options.argument)))
        return

    kinds = [kind.strip() for kind in options.kinds.split(",") if kind.strip()]
    unknown = set(kinds) - set(KINDS)
    if unknown:
        parser.error("unknown input kinds: %s" % ", ".join(sorted(unknown)))
    sizes = [parse_size(size) for size in options.sizes.split(",") if size.strip()]
    baseline = load_build(options.baseline) if options.baseline else None
    print(environment(), flush=True)
    print("compress() from %s, given %s" % (cobaltwren.__file__, options.argument))
    if baseline is not None:
        print("baseline from %s" % options.baseline)
    rows = []
    for size in sizes:
        for kind in kinds:
            rows.append(run_case(kind, size, options, baseline))
            print("  done: %s %s" % (kind, size_label(size)), file=sys.stderr, flush=True)
    print_table(rows, options.markdown, COLUMNS + (BASELINE_COLUMNS if baseline else []))


if __name__ == "__main__":
    main()
