"""The example packer: .Z against real decoders and encoders, .lzw, the command line."""

import importlib.util
import io
import os
import shutil
import stat
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import cobaltwren
from reference import lzw_phrases, random_bytes

np = pytest.importorskip("numpy")

# Pure Python and numpy: nothing here for the sanitizer runs to find.
pytestmark = pytest.mark.example

SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "lzwpack.py"
lzwpack = importlib.util.module_from_spec(
    importlib.util.spec_from_file_location("lzwpack", SCRIPT))
lzwpack.__spec__.loader.exec_module(lzwpack)

needs_compress = pytest.mark.skipif(shutil.which("compress") is None,
                                    reason="ncompress is not installed")


# ---------------------------------------------------------------------------
# A plain .Z writer, independent of the example: textbook LZW on bytes
# objects, codes written one bit at a time.

def reference_z(data, bits, block_mode=True):
    """What `pack` must write for one block, and a writer of block-mode-off
    files (a dictionary that fills, then stays as it is)."""
    first_free = 257 if block_mode else 256
    limit = (1 << bits) - 256 - (bits == 9) if block_mode else None
    out = []  # bits, least significant first
    state = {"j": 0, "width": 9, "start": 0}

    def pad(width):
        while (len(out) - state["start"]) % (8 * width):
            out.append(0)
        state["start"] = len(out)

    def put(code):
        j = state["j"]
        free = first_free if j == 0 else min(first_free - 1 + j, 1 << bits)
        width = 9 if j == 0 else min(max(bits, 10), free.bit_length())
        if width != state["width"]:
            pad(state["width"])
            state["width"] = width
        out.extend((code >> bit) & 1 for bit in range(width))
        state["j"] += 1

    def fresh():
        return {bytes([value]): value for value in range(256)}

    table = fresh()
    current = b""
    codes = 0
    for value in data:
        extended = current + bytes([value])
        if extended in table:
            current = extended
            continue
        put(table[current])
        codes += 1
        if limit is not None and codes == limit:
            put(256)
            pad(state["width"])
            state.update(j=0, width=9)
            table = fresh()
            codes = 0
        elif first_free + len(table) - 256 < 1 << bits:
            table[extended] = first_free + len(table) - 256
        current = bytes([value])
    if current:
        put(table[current])
    while len(out) % 8:
        out.append(0)
    body = bytes(sum(out[i + bit] << bit for bit in range(8)) for i in range(0, len(out), 8))
    return b"\x1f\x9d" + bytes([bits | (0x80 if block_mode else 0)]) + body


def forged_z(codes, bits=16):
    """A .Z file holding exactly these 9-bit codes (the first 256 codes of a
    dictionary are 9 bits wide)."""
    value = sum(code << (9 * k) for k, code in enumerate(codes))
    return b"\x1f\x9d" + bytes([bits | 0x80]) + value.to_bytes((9 * len(codes) + 7) // 8, "little")


def pack_z(data, bits=16):
    """The example's .Z output for a short input (one block)."""
    packed, _ = lzwpack.z_pack_block(memoryview(data), bits, True)
    return lzwpack.z_header(bits) + packed


def unpack_z(packed):
    out = []
    lzwpack.z_unpack(lzwpack.Reader(io.BytesIO(packed)), lambda piece: out.append(bytes(piece)))
    return b"".join(out)


def first_phrases(count, phrases):
    return b"".join(bytes(phrase) for phrase in phrases[:count])


RANDOM_PHRASES = cobaltwren.compress(random_bytes(300000, seed=1))
SOURCE = SCRIPT.read_bytes()

INPUTS = {
    "empty": b"",
    "one-byte": b"\x00",
    "long-run": b"a" * 200000,
    "text": SOURCE,
    "binary": b"".join(struct.pack("<IHB", k * 2654435761 % 2**32, k % 977, k % 7)
                       for k in range(20000)),
    "random": random_bytes(100000, seed=6),
}


def fills(bits, extra):
    """Input whose parse fills one dictionary exactly, plus `extra` phrases."""
    return first_phrases(lzwpack.z_stretch_codes(bits) + extra, RANDOM_PHRASES)


def decoders():
    found = []
    if shutil.which("compress"):
        found.append(("compress -dc", lambda z: run_tool(["compress", "-dc"], z)))
    if shutil.which("gzip"):
        found.append(("gzip -dc", lambda z: run_tool(["gzip", "-dc"], z)))
    for module, function in (("ncompress", "decompress"), ("unlzw3", "unlzw")):
        try:
            found.append((module, getattr(importlib.import_module(module), function)))
        except ImportError:
            pass
    return found


def run_tool(command, data):
    done = subprocess.run(command, input=data, capture_output=True, timeout=120)
    # compress exits with 2 when the output is no smaller than the input.
    assert done.returncode == 0 or command[:2] == ["compress", "-c"] and done.returncode == 2, \
        done.stderr
    return done.stdout



DECODERS = decoders()


# ---------------------------------------------------------------------------
# .Z: what pack writes

@pytest.mark.parametrize("bits", [9, 10, 12, 16])
@pytest.mark.parametrize("name", list(INPUTS) + ["fills-exactly", "fills-plus-one"])
def test_pack_is_read_by_every_decoder(name, bits):
    data = fills(bits, name == "fills-plus-one") if name.startswith("fills") else INPUTS[name]
    packed = pack_z(data, bits)
    assert packed == reference_z(data, bits)
    assert unpack_z(packed) == data
    assert len(DECODERS) >= 2, "install ncompress and gzip (Debian) for these tests"
    for decoder, decode in DECODERS:
        assert decode(packed) == data, decoder


@pytest.mark.parametrize("bits", range(9, 17))
def test_every_width_both_ways(bits):
    # Enough input to fill and clear a dictionary at every width.
    data = SOURCE * 2 + INPUTS["random"]
    packed = pack_z(data, bits)
    for decoder, decode in DECODERS:
        assert decode(packed) == data, decoder
    if bits > 9 and shutil.which("compress"):
        assert unpack_z(run_tool(["compress", "-c", "-b%d" % bits], data)) == data


few_values = st.lists(st.sampled_from(b"ab\x00\xff"), max_size=4000).map(bytes)


@settings(max_examples=150, deadline=None)
@given(st.one_of(st.binary(max_size=3000), few_values), st.integers(9, 16))
def test_pack_matches_the_reference_writer(data, bits):
    packed = pack_z(data, bits)
    assert packed == reference_z(data, bits)
    assert unpack_z(packed) == data


# ---------------------------------------------------------------------------
# .Z: what unpack reads

@needs_compress
@pytest.mark.parametrize("bits", [10, 12, 16])
@pytest.mark.parametrize("name", list(INPUTS) + ["random-with-clears"])
def test_unpack_reads_what_compress_writes(name, bits):
    # Random bytes make compress clear its dictionary when the ratio drops;
    # text keeps a full dictionary frozen.
    data = random_bytes(400000, seed=3) if name == "random-with-clears" else INPUTS[name]
    packed = run_tool(["compress", "-c", "-b%d" % bits], data)
    assert unpack_z(packed) == data


@pytest.mark.parametrize("bits", [10, 16])
def test_unpack_reads_block_mode_off(bits):
    # 257 codes of 9 bits fill 33 groups: padding at the first width change.
    data = SOURCE + random_bytes(5000, seed=4) + SOURCE[:20000]
    packed = reference_z(data, bits, block_mode=False)
    if shutil.which("gzip"):
        assert run_tool(["gzip", "-dc"], packed) == data
    assert unpack_z(packed) == data


@needs_compress
def test_compress_b9_output_is_refused_or_read_without_a_crash(tmp_path):
    # compress -b9 writes 9-bit codes where every decoder reads 10 bits.
    source = tmp_path / "text"
    source.write_bytes(SOURCE)
    packed = tmp_path / "text.Z"
    packed.write_bytes(run_tool(["compress", "-c", "-b9"], SOURCE))
    source.unlink()
    result = run_cli("unpack", packed)
    message = result.stderr.decode()
    assert "Traceback" not in message
    assert result.returncode == 1 and message.startswith("lzwpack: error: ")
    assert not source.exists()


# ---------------------------------------------------------------------------
# Command line

def run_cli(*args, stdin=None, cwd=None):
    return subprocess.run([sys.executable, str(SCRIPT)] + [str(arg) for arg in args],
                          input=stdin, capture_output=True, timeout=300, cwd=cwd)


def test_output_is_the_same_for_any_number_of_jobs(tmp_path):
    # Three blocks: the last one short.
    data = (SOURCE * (2 * lzwpack.BLOCK_SIZE // len(SOURCE) + 1))[:2 * lzwpack.BLOCK_SIZE]
    data += random_bytes(300000, seed=8)
    source = tmp_path / "data"
    source.write_bytes(data)
    outputs = []
    for jobs in (1, 4):
        target = tmp_path / ("data.%d.Z" % jobs)
        result = run_cli("pack", source, "-o", target, "-j", jobs)
        assert result.returncode == 0, result.stderr
        outputs.append(target.read_bytes())
    assert outputs[0] == outputs[1]
    if shutil.which("gzip"):
        assert run_tool(["gzip", "-dc"], outputs[0]) == data
    result = run_cli("unpack", tmp_path / "data.4.Z", "-o", tmp_path / "back")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "back").read_bytes() == data


@pytest.mark.parametrize("output", [["-o", "-"], ["-c"], []])
def test_standard_input_and_output(output):
    data = INPUTS["text"]
    packed = run_cli("pack", "-", *output, stdin=data)
    assert packed.returncode == 0, packed.stderr
    assert packed.stdout == pack_z(data)
    assert b"packed (stdin) -> (stdout)" in packed.stderr
    unpacked = run_cli("unpack", "-", *output, stdin=packed.stdout)
    assert unpacked.returncode == 0, unpacked.stderr
    assert unpacked.stdout == data


def test_a_replaced_input_is_read_anew_in_the_same_process(tmp_path, capsys):
    source, target = tmp_path / "data", tmp_path / "data.Z"
    for data in (INPUTS["random"], INPUTS["random"][::-1]):
        (tmp_path / "new").write_bytes(data)
        os.replace(tmp_path / "new", source)  # a new file under the same name
        assert lzwpack.main(["pack", str(source), "-o", str(target), "-f", "-j", "1"]) == 0
        assert unpack_z(target.read_bytes()) == data


def test_a_pipe_as_output_is_written_not_replaced(tmp_path):
    # As /dev/null would be: renaming a temporary file over it replaces it.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    result = run_cli("pack", "-", "-o", fifo, stdin=INPUTS["text"])
    assert result.returncode == 0, result.stderr
    assert reader.communicate(timeout=60)[0] == pack_z(INPUTS["text"])
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["fifo"]


@pytest.mark.parametrize("fmt, suffix", [("Z", ".Z"), ("cwlz", ".lzw")])
@pytest.mark.parametrize("name", ["empty", "one-byte", "random"])
def test_round_trip_with_default_names(tmp_path, name, fmt, suffix):
    original = tmp_path / "data.bin"
    original.write_bytes(INPUTS[name])
    original.chmod(0o640)
    packed = tmp_path / ("data.bin" + suffix)

    result = run_cli("pack", original, "--format", fmt)
    assert result.returncode == 0, result.stderr
    line, = result.stdout.decode().splitlines()
    size = len(INPUTS[name])
    assert "%d -> %d bytes" % (size, packed.stat().st_size) in line
    assert ("ratio -" if size == 0 else "ratio ") in line
    assert packed.stat().st_mode & 0o777 == 0o640

    original.rename(tmp_path / "kept.bin")
    result = run_cli("unpack", packed)
    assert result.returncode == 0, result.stderr
    assert original.read_bytes() == INPUTS[name]
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        ["kept.bin", "data.bin", packed.name])


def test_refuses_to_overwrite_unless_forced(tmp_path):
    source = tmp_path / "a.txt"
    source.write_bytes(INPUTS["text"])
    target = tmp_path / "a.txt.Z"
    target.write_bytes(b"precious")

    result = run_cli("pack", source)
    assert result.returncode == 1
    assert b"exists" in result.stderr and b"--force" in result.stderr
    assert target.read_bytes() == b"precious"

    assert run_cli("pack", source, "--force").returncode == 0
    result = run_cli("unpack", target, "-o", source)
    assert result.returncode == 1 and b"exists" in result.stderr
    assert run_cli("unpack", target, "-o", source, "-f").returncode == 0
    assert source.read_bytes() == INPUTS["text"]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["a.txt", "a.txt.Z"]


DAMAGED_Z = [
    ("empty-file", b"", "shorter than the 3-byte header"),
    ("two-bytes", b"\x1f\x9d", "shorter than the 3-byte header"),
    ("bad-magic", b"\x1f\x9e\x90abc", "bad magic"),
    ("bits-8", b"\x1f\x9d\x88abc", "8 bits"),
    ("bits-17", b"\x1f\x9d\x91abc", "17 bits"),
    # 257 would be the entry this very code completes; 258 is one past it.
    ("code-past-next-free", forged_z([97, 98, 259]), "past the next free entry"),
    ("first-code-not-a-byte", forged_z([257]), "not a byte"),
    # The rest of the CLEAR's group of 8 codes is padding.
    ("first-code-after-clear", forged_z([97, 256] + [0] * 6 + [300]), "not a byte"),
    # Output has been written when the damage shows. Of the codes that are
    # all ones, at most one a width can be valid (the last of its width).
    ("damage-far-in", pack_z(SOURCE)[:-50] + b"\xff" * 8 + pack_z(SOURCE)[-42:], "past"),
]


@pytest.mark.parametrize("packed, fragment", [case[1:] for case in DAMAGED_Z],
                         ids=[case[0] for case in DAMAGED_Z])
def test_damaged_z_is_reported_and_leaves_no_output(tmp_path, packed, fragment):
    damaged = tmp_path / "damaged.Z"
    damaged.write_bytes(packed)
    result = run_cli("unpack", damaged)
    assert result.returncode == 1
    assert result.stdout == b""
    message = result.stderr.decode()
    assert message.startswith("lzwpack: error: ") and fragment in message
    assert "Traceback" not in message
    assert [path.name for path in tmp_path.iterdir()] == ["damaged.Z"]


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["pack", "missing.bin"], "No such file"),
        (["unpack", "plain.bin"], "name the output with -o"),
        (["unpack", "plain.bin", "-o", "out"], "bad magic"),
        (["pack", "plain.bin", "-o", "plain.bin", "--force"], "both input and output"),
        (["pack", "plain.bin", "-b", "17"], "from 9 to 16"),
        (["pack", "plain.bin", "-j", "0"], "at least 1"),
    ],
)
def test_usage_errors(tmp_path, args, fragment):
    (tmp_path / "plain.bin").write_bytes(b"abc")
    result = run_cli(*args, cwd=tmp_path)
    assert result.returncode in (1, 2)
    assert fragment in result.stderr.decode()
    assert "Traceback" not in result.stderr.decode()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["plain.bin"]


def test_help_warns_that_z_has_no_checksum():
    result = run_cli("--help")
    assert result.returncode == 0
    text = result.stdout.decode()
    assert "pack" in text and "unpack" in text and "checksum" in text and "cwlz" in text


# ---------------------------------------------------------------------------
# .lzw: one dictionary, length and checksum

CWLZ_HEADER = 25


def reference_codes(data):
    """The plain reference's phrases numbered one by one, entries from 256:
    each phrase but the last adds itself plus the next phrase's first byte."""
    table = {(value,): value for value in range(256)}
    codes = []
    previous = None
    for phrase in lzw_phrases(data):
        if previous is not None:
            table[previous + phrase[:1]] = len(table)
        codes.append(table[phrase])
        previous = phrase
    return codes


def reference_bits(codes):
    """The code area built as a string of bits, least significant first."""
    bits = ""
    for k, code in enumerate(codes):
        width = max(9, len(format(255 + k, "b")))
        assert code < 2 ** width
        bits += format(code, "0%db" % width)[::-1]
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8][::-1], 2) for i in range(0, len(bits), 8))


CWLZ_INPUTS = dict(INPUTS, kwkwk=b"a" * 100, tobeornot=b"TOBEORNOTTOBEORTOBEORNOT")


@pytest.mark.parametrize("data", CWLZ_INPUTS.values(), ids=CWLZ_INPUTS.keys())
def test_cwlz_codes_layout_and_round_trip(data):
    codes = reference_codes(data)
    packed, count = lzwpack.cwlz_pack(data)
    assert count == len(codes) == len(cobaltwren.compress(data))
    assert packed[:CWLZ_HEADER] == struct.pack("<4sBQQI", b"CWLZ", 1, len(data), len(codes),
                                               zlib.crc32(data))
    assert packed[CWLZ_HEADER:] == reference_bits(codes)
    assert lzwpack.cwlz_unpack(packed) == (data, count)


@settings(max_examples=100, deadline=None)
@given(st.one_of(st.binary(max_size=3000), few_values))
def test_cwlz_hypothesis(data):
    packed, _ = lzwpack.cwlz_pack(data)
    assert packed[CWLZ_HEADER:] == reference_bits(reference_codes(data))
    assert lzwpack.cwlz_unpack(packed)[0] == data


# A run of n(n+1)/2 equal bytes parses into n phrases, each one the entry
# completed by its predecessor: every code is the highest possible, so a
# width that grows one code late loses its top bit.
@pytest.mark.parametrize("source", ["run", "random"])
@pytest.mark.parametrize(
    "phrases, code_bits",
    [(257, 257 * 9), (258, 257 * 9 + 10), (769, 257 * 9 + 512 * 10),
     (770, 257 * 9 + 512 * 10 + 11)],
)
def test_cwlz_width_changes_exactly_past_512_and_1024_entries(source, phrases, code_bits):
    if source == "run":
        data = b"a" * (phrases * (phrases + 1) // 2)
    else:
        data = first_phrases(phrases, RANDOM_PHRASES)
    packed, count = lzwpack.cwlz_pack(data)
    assert count == phrases
    assert len(packed) == CWLZ_HEADER + (code_bits + 7) // 8
    assert lzwpack.cwlz_unpack(packed)[0] == data


def valid_cwlz():
    return lzwpack.cwlz_pack(SOURCE)[0]


def with_header(packed, **fields):
    names = ["magic", "version", "size", "count", "crc"]
    values = dict(zip(names, struct.unpack("<4sBQQI", packed[:CWLZ_HEADER])))
    values.update(fields)
    return struct.pack("<4sBQQI", *(values[name] for name in names)) + packed[CWLZ_HEADER:]


def flip_bit(packed, position):
    damaged = bytearray(packed)
    damaged[position] ^= 0x10
    return bytes(damaged)


def forged_cwlz(codes, data):
    """A file whose header fits the codes but whose codes are not a real parse."""
    header = struct.pack("<4sBQQI", b"CWLZ", 1, len(data), len(codes), zlib.crc32(data))
    widths = lzwpack.cwlz_widths(len(codes))
    return header + lzwpack.pack_bits(np.array(codes, np.int64), widths).tobytes()


CORRUPT_CWLZ = [
    ("half-header", lambda: valid_cwlz()[:CWLZ_HEADER - 5], "truncated"),
    ("header-only", lambda: valid_cwlz()[:CWLZ_HEADER], "truncated"),
    ("last-byte-missing", lambda: valid_cwlz()[:-1], "truncated"),
    ("extra-byte", lambda: valid_cwlz() + b"\x00", "unexpected bytes"),
    ("new-version", lambda: with_header(valid_cwlz(), version=2), "version 2"),
    ("count-too-high", lambda: with_header(valid_cwlz(), count=2 ** 40), "header is corrupt"),
    ("size-changed", lambda: with_header(valid_cwlz(), size=len(SOURCE) + 1), "header records"),
    ("checksum-changed", lambda: with_header(valid_cwlz(), crc=12345), "checksum"),
    ("code-bit-flipped", lambda: flip_bit(valid_cwlz(), CWLZ_HEADER + 300), ""),
    ("padding-set", lambda: forged_cwlz([97, 98], b"ab")[:-1] + b"\x80", "padding"),
    # 256 would be the entry this very code completes; 257 is one past it.
    ("code-past-dictionary", lambda: forged_cwlz([97, 257], b"a" * 3), "past the next free"),
    ("first-code-not-a-byte", lambda: forged_cwlz([256], b"aa"), "not a byte"),
]


@pytest.mark.parametrize("make, fragment", [case[1:] for case in CORRUPT_CWLZ],
                         ids=[case[0] for case in CORRUPT_CWLZ])
def test_damaged_cwlz_is_reported_and_leaves_no_output(tmp_path, make, fragment):
    damaged = tmp_path / "damaged.lzw"
    damaged.write_bytes(make())
    result = run_cli("unpack", damaged)
    assert result.returncode == 1
    assert result.stdout == b""
    message = result.stderr.decode()
    assert "not a valid packed file" in message and fragment in message
    assert "Traceback" not in message
    assert [path.name for path in tmp_path.iterdir()] == ["damaged.lzw"]
