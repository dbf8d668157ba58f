"""The example packer: codes, widths, the file format and its command line."""

import importlib.util
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import cobaltwren
from reference import random_bytes

SCRIPT = Path(__file__).resolve().parent.parent / "examples" / "lzwpack.py"
_spec = importlib.util.spec_from_file_location("lzwpack", SCRIPT)
lzwpack = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(lzwpack)

HEADER_SIZE = 25


def reference_codes(data):
    """Textbook LZW straight from the bytes, without the module."""
    table = {bytes([value]): value for value in range(256)}
    codes = []
    current = b""
    for value in data:
        extended = current + bytes([value])
        if extended in table:
            current = extended
        else:
            codes.append(table[current])
            table[extended] = len(table)
            current = bytes([value])
    if current:
        codes.append(table[current])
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


def text_bytes():
    return Path(lzwpack.__file__).read_bytes()


INPUTS = {
    "empty": b"",
    "one-byte": b"\x00",
    "text": b"TOBEORNOTTOBEORTOBEORNOT",
    "source-text": text_bytes(),
    "binary": bytes(range(256)) * 8 + b"\xff\x00" * 300,
    "random": random_bytes(50000, seed=6),
    "kwkwk": b"a" * 100,
}


@pytest.mark.parametrize("data", INPUTS.values(), ids=INPUTS.keys())
def test_round_trip(data):
    packed, phrases = lzwpack.pack(data)
    assert phrases == len(cobaltwren.compress(data))
    assert lzwpack.unpack(packed) == (data, phrases)


@pytest.mark.parametrize("data", INPUTS.values(), ids=INPUTS.keys())
def test_codes_and_layout_match_a_textbook_lzw(data):
    codes = reference_codes(data)
    assert lzwpack.phrase_codes(cobaltwren.compress(data)) == codes
    packed, _ = lzwpack.pack(data)
    assert packed[:HEADER_SIZE] == struct.pack("<4sBQQI", b"CWLZ", 1, len(data), len(codes),
                                                zlib.crc32(data))
    assert packed[HEADER_SIZE:] == reference_bits(codes)


few_values = st.lists(st.sampled_from(b"ab\x00\xff"), max_size=3000).map(bytes)


@settings(max_examples=200, deadline=None)
@given(st.one_of(st.binary(max_size=3000), few_values))
def test_round_trip_and_codes_hypothesis(data):
    packed, _ = lzwpack.pack(data)
    assert lzwpack.unpack(packed)[0] == data
    assert packed[HEADER_SIZE:] == reference_bits(reference_codes(data))


def first_phrases(count, phrases):
    return b"".join(bytes(phrase) for phrase in phrases[:count])


RANDOM_PHRASES = cobaltwren.compress(random_bytes(4000, seed=1))


# A run of n(n+1)/2 equal bytes parses into n phrases, each one the entry
# completed by its predecessor: every code is the highest possible, so a
# width that grows one code late loses its top bit.
@pytest.mark.parametrize("source", ["run", "random"])
@pytest.mark.parametrize(
    "phrases, entries, code_bits",
    [
        (257, 512, 257 * 9),
        (258, 513, 257 * 9 + 10),
        (769, 1024, 257 * 9 + 512 * 10),
        (770, 1025, 257 * 9 + 512 * 10 + 11),
    ],
)
def test_width_changes_exactly_past_512_and_1024_entries(source, phrases, entries, code_bits):
    if source == "run":
        data = b"a" * (phrases * (phrases + 1) // 2)
    else:
        data = first_phrases(phrases, RANDOM_PHRASES)
    codes = lzwpack.phrase_codes(cobaltwren.compress(data))
    assert len(codes) == phrases and 256 + phrases - 1 == entries
    if source == "run":
        assert codes == [97] + list(range(256, entries))
    packed, _ = lzwpack.pack(data)
    assert len(packed) == HEADER_SIZE + (code_bits + 7) // 8
    assert lzwpack.unpack(packed)[0] == data


def run_cli(*args):
    return subprocess.run([sys.executable, str(SCRIPT)] + [str(arg) for arg in args],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", ["empty", "one-byte", "random"])
def test_cli_round_trip_with_default_names(tmp_path, name):
    original = tmp_path / "data.bin"
    original.write_bytes(INPUTS[name])
    packed = tmp_path / "data.bin.lzw"

    result = run_cli("pack", original)
    assert result.returncode == 0, result.stderr
    assert packed.exists()
    line, = result.stdout.splitlines()
    size = len(INPUTS[name])
    assert "%d -> %d bytes" % (size, packed.stat().st_size) in line
    assert "%d phrases" % len(cobaltwren.compress(INPUTS[name])) in line
    assert ("ratio -" if size == 0 else "ratio ") in line

    original.rename(tmp_path / "kept.bin")
    result = run_cli("unpack", packed)
    assert result.returncode == 0, result.stderr
    assert original.read_bytes() == INPUTS[name]


def test_cli_refuses_to_overwrite_unless_forced(tmp_path):
    source = tmp_path / "a.txt"
    source.write_bytes(INPUTS["text"])
    target = tmp_path / "a.txt.lzw"
    target.write_bytes(b"precious")

    result = run_cli("pack", source)
    assert result.returncode == 1
    assert "exists" in result.stderr and "--force" in result.stderr
    assert target.read_bytes() == b"precious"

    assert run_cli("pack", source, "--force").returncode == 0
    result = run_cli("unpack", target, "-o", source)
    assert result.returncode == 1 and "exists" in result.stderr
    assert run_cli("unpack", target, "-o", source, "-f").returncode == 0
    assert source.read_bytes() == INPUTS["text"]


def valid_file():
    return lzwpack.pack(INPUTS["source-text"])[0]


def with_header(packed, **fields):
    names = ["magic", "version", "size", "count", "crc"]
    values = dict(zip(names, struct.unpack("<4sBQQI", packed[:HEADER_SIZE])))
    values.update(fields)
    return struct.pack("<4sBQQI", *(values[name] for name in names)) + packed[HEADER_SIZE:]


def flip_bit(packed, position):
    damaged = bytearray(packed)
    damaged[position] ^= 0x10
    return bytes(damaged)


def forged(codes, data):
    """A file whose header fits the codes but whose codes are not a real parse."""
    header = struct.pack("<4sBQQI", b"CWLZ", 1, len(data), len(codes), zlib.crc32(data))
    return header + lzwpack.pack_codes(codes)


CORRUPT = [
    ("empty-file", lambda: b"", "truncated"),
    ("half-header", lambda: valid_file()[:HEADER_SIZE - 5], "truncated"),
    ("header-only", lambda: valid_file()[:HEADER_SIZE], "truncated"),
    ("last-byte-missing", lambda: valid_file()[:-1], "truncated"),
    ("extra-byte", lambda: valid_file() + b"\x00", "unexpected bytes"),
    ("bad-magic", lambda: b"X" + valid_file()[1:], "magic"),
    ("new-version", lambda: with_header(valid_file(), version=2), "version 2"),
    ("count-too-high", lambda: with_header(valid_file(), count=2 ** 40), "header is corrupt"),
    ("size-changed", lambda: with_header(valid_file(), size=len(INPUTS["source-text"]) + 1),
     "header records"),
    ("checksum-changed", lambda: with_header(valid_file(), crc=12345), "checksum"),
    ("code-bit-flipped", lambda: flip_bit(valid_file(), HEADER_SIZE + 300), ""),
    ("padding-set", lambda: forged([97, 98], b"ab")[:-1] + b"\x80", "padding"),
    # 256 would be the entry this very code completes; 257 is one past it.
    ("code-past-dictionary", lambda: forged([97, 257], b"a" * 3), "not in the dictionary"),
    ("first-code-not-a-byte", lambda: forged([256], b"aa"), "not in the dictionary"),
]


@pytest.mark.parametrize("make, fragment", [case[1:] for case in CORRUPT],
                         ids=[case[0] for case in CORRUPT])
def test_cli_rejects_truncated_and_corrupt_files(tmp_path, make, fragment):
    damaged = tmp_path / "damaged.lzw"
    damaged.write_bytes(make())
    result = run_cli("unpack", damaged)
    assert result.returncode == 1
    assert result.stdout == ""
    assert "not a valid packed file" in result.stderr and fragment in result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "damaged").exists()


@pytest.mark.parametrize(
    "args, fragment",
    [
        (["pack", "missing.bin"], "No such file"),
        (["unpack", "plain.bin"], "name the output with -o"),
        (["pack", "plain.bin", "-o", "plain.bin", "--force"], "both input and output"),
    ],
)
def test_cli_usage_errors(tmp_path, args, fragment):
    (tmp_path / "plain.bin").write_bytes(b"abc")
    result = subprocess.run([sys.executable, str(SCRIPT)] + args, cwd=tmp_path,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stderr.startswith("lzwpack: error: ") and fragment in result.stderr
    assert (tmp_path / "plain.bin").read_bytes() == b"abc"


def test_cli_help():
    result = run_cli("--help")
    assert result.returncode == 0
    assert "pack" in result.stdout and "unpack" in result.stdout
