"""lzwpack's formats: .Z against real decoders and encoders, .lzw, damaged
and hostile input through every way in."""

import io
import itertools
import random
import shutil
import struct
import time
import tracemalloc
import zlib

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import cobaltwren
from reference import random_bytes
from samples import (MIXED, RANDOM, TEXT, assert_cleared_only_when_full, feed_and_drain,
                     fills, filling_inputs, long_mixed, random_phrases, stretch_codes)
from z_reference import (Fault, check_z_packing, cwlz_file, every_decoder, fault_of, forged_z,
                         lzw_stretches, reference_bits, reference_codes, reference_unpack,
                         reference_z, run_tool, textbook_codes, z_code_stream, z_codes,
                         z_decode_codes, z_file, z_stretches)

lzwpack = pytest.importorskip("lzwpack")
from lzwpack import _lzw  # noqa: E402

pytestmark = pytest.mark.lzwpack

needs_compress = pytest.mark.skipif(shutil.which("compress") is None,
                                    reason="ncompress is not installed")

BLOCK = _lzw.BLOCK_SIZE

INPUTS = {
    "empty": b"",
    "one-byte": b"\x00",
    "long-run": b"a" * 200000,
    "text": TEXT,
    "binary": b"".join(struct.pack("<IHB", k * 2654435761 % 2**32, k % 977, k % 7)
                       for k in range(20000)),
    "random": RANDOM,
}


def pack_input(name, bits):
    if name == "fills-exactly":
        return fills(bits)
    if name == "fills-plus-one":
        return fills(bits, 1)
    if name == "mixed":
        return MIXED
    if name == "blocks":  # three blocks, the last one short
        return long_mixed()[:2 * BLOCK + 300000]
    return INPUTS[name]


# ---------------------------------------------------------------------------
# .Z: what pack writes

PACK_CASES = ([(name, bits) for name in list(INPUTS) + ["fills-exactly", "fills-plus-one"]
               for bits in (9, 10, 12, 16)]
              + [("mixed", bits) for bits in range(9, 17)] + [("blocks", 16)])


@pytest.mark.parametrize("name, bits", PACK_CASES, ids=["%s-%d" % case for case in PACK_CASES])
def test_pack_is_read_by_every_decoder(name, bits):
    data = pack_input(name, bits)
    packed = lzwpack.compress(data, bits)
    # The reference takes seconds on the 8 MB of "blocks": test_lzw_encoder
    # holds blocks to it and test_pack_stream the packed file to the blocks.
    if name != "blocks":
        blocks = check_z_packing(packed, data)
        assert_cleared_only_when_full(blocks, bits)
    if name == "mixed" and 9 < bits < 14:
        # Full dictionaries kept for a while and cleared as the input changes.
        assert len(blocks[0]) > 1 and max(map(len, blocks[0])) > stretch_codes(bits)
    assert lzwpack.decompress(packed) == data
    for decoder, decode in every_decoder():
        # unlzw3 is plain Python: seconds a megabyte.
        if decoder != "unlzw3" or len(data) < 1 << 20:
            assert decode(packed) == data, decoder


# ---------------------------------------------------------------------------
# .Z: what unpack reads

COMPRESS_CASES = ([(name, bits) for name in list(INPUTS) + ["random-with-clears"]
                   for bits in (10, 12, 16)] + [("mixed", bits) for bits in range(10, 17)])


@needs_compress
@pytest.mark.parametrize("name, bits", COMPRESS_CASES,
                         ids=["%s-%d" % case for case in COMPRESS_CASES])
def test_unpack_reads_what_compress_writes(name, bits):
    # Random bytes make compress clear its dictionary when the ratio drops;
    # text keeps a full dictionary frozen. (compress -b9 writes files that
    # compress -d itself does not read.)
    if name == "random-with-clears":
        data = random_bytes(400000, seed=3)
    else:
        data = MIXED if name == "mixed" else INPUTS[name]
    packed = run_tool(["compress", "-c", "-b%d" % bits], data)
    assert lzwpack.decompress(packed) == data


@pytest.mark.parametrize("bits", [10, 16])
def test_unpack_reads_block_mode_off(bits):
    # 257 codes of 9 bits fill 33 groups: padding at the first width change.
    data = TEXT + random_bytes(5000, seed=4) + TEXT[:20000]
    packed = reference_z(data, bits, block_mode=False)
    assert run_tool(["gzip", "-dc"], packed) == data
    assert lzwpack.decompress(packed) == data


def test_a_file_cut_anywhere_gives_a_prefix_of_the_data():
    # No length, no checksum: like gzip, a cut at any byte is no error.
    data = TEXT[:6000]
    packed = z_file(z_codes(data, 12), 12)
    for cut in range(3, len(packed)):
        result = lzwpack.decompress(packed[:cut])
        assert data.startswith(result), cut


# ---------------------------------------------------------------------------
# Damaged .Z and .lzw, through every way in

def through_decompress(packed):
    return lzwpack.decompress(packed)


def through_decompressor(packed):
    out, left = feed_and_drain(lzwpack.LZWDecompressor(), packed, piece=1000)
    if left:
        raise lzwpack.LZWError("%d unexpected bytes after the codes" % left)
    return out


def through_file(packed):
    with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
        return handle.read()


def through_threads(packed):
    return lzwpack.decompress(packed, jobs=3)


WAYS_IN = [through_decompress, through_decompressor, through_file, through_threads]


def reference_fault(packed):
    """The (kind, fields) of the fault the reference decoder finds."""
    with pytest.raises(Fault) as raised:
        reference_unpack(packed)
    return raised.value.value


def check_fault(way_in, packed, kind):
    """`way_in` fails on `packed` as the reference does, with a fault of
    this kind (None: any)."""
    expected = reference_fault(packed)
    assert kind is None or expected[0] == kind
    if way_in is through_decompressor and expected[0] in ("short_header", "truncated_codes"):
        # An incremental decompressor cannot know that nothing more comes.
        decompressor = lzwpack.LZWDecompressor()
        decompressor.decompress(packed)
        assert decompressor.needs_input and not decompressor.eof
        return
    with pytest.raises(lzwpack.LZWError) as raised:
        way_in(packed)
    assert isinstance(raised.value, OSError)
    assert fault_of(raised.value) == expected


# The text as the reference writes it: one 16-bit dictionary, never full.
TEXT_Z = z_file(z_codes(TEXT, 16), 16)

DAMAGED_Z = [
    ("two-bytes", b"\x1f\x9d", "short_header"),
    ("bad-magic", b"\x1f\x9e\x90abc", "bad_magic"),
    ("bits-8", b"\x1f\x9d\x88abc", "unsupported_bits"),
    ("bits-17", b"\x1f\x9d\x91abc", "unsupported_bits"),
    ("reserved-flag-0x20", forged_z([97], flags=0xA0), "reserved_flags"),
    ("reserved-flag-0x40", forged_z([97], flags=0xC0), "reserved_flags"),
    ("first-code-clear", forged_z([256, 0, 0, 0, 0, 0, 0, 0, 97]), "first_code_clear"),
    # 257 would be the entry this very code completes; 258 is one past it.
    ("code-past-next-free", forged_z([97, 98, 259]), "past_next_free"),
    ("first-code-not-a-byte", forged_z([257]), "first_code_not_a_byte"),
    # The rest of the CLEAR's group of 8 codes is padding.
    ("first-code-after-clear", forged_z([97, 256] + [0] * 6 + [300]), "first_code_not_a_byte"),
    # A full 9-bit dictionary: its last entry is 511.
    ("past-a-full-dictionary", z_code_stream([[97] * 256 + [1000]], bits=9),
     "past_full_dictionary"),
    # Output has been written when the damage shows. Of the codes that are
    # all ones, at most one a width can be valid (the last of its width).
    ("damage-far-in", TEXT_Z[:-50] + b"\xff" * 8 + TEXT_Z[-42:], "past_next_free"),
]


@pytest.mark.parametrize("way_in", WAYS_IN, ids=lambda way: way.__name__[8:])
@pytest.mark.parametrize("packed, kind", [case[1:] for case in DAMAGED_Z],
                         ids=[case[0] for case in DAMAGED_Z])
def test_damaged_z_raises_lzw_error(way_in, packed, kind):
    check_fault(way_in, packed, kind)


def test_errors_say_where():
    packed = forged_z([97, 98, 259])
    with pytest.raises(lzwpack.LZWError) as raised:
        lzwpack.decompress(packed)
    # The third 9-bit code starts at bit 18 of the codes, in byte 3 + 2.
    assert fault_of(raised.value)[1]["offset"] == 5


CWLZ_INPUTS = dict(INPUTS, kwkwk=b"a" * 100, tobeornot=b"TOBEORNOTTOBEORTOBEORNOT")
CWLZ_HEADER = 25


@pytest.mark.parametrize("data", CWLZ_INPUTS.values(), ids=CWLZ_INPUTS.keys())
def test_cwlz_codes_layout_and_round_trip(data):
    codes = reference_codes(data)
    packed, count = _lzw.cwlz_pack(data)
    assert count == len(codes) == len(cobaltwren.compress(data))
    assert packed[:CWLZ_HEADER] == struct.pack("<4sBQQI", b"CWLZ", 1, len(data), len(codes),
                                               zlib.crc32(data))
    assert packed[CWLZ_HEADER:] == reference_bits(codes)
    assert lzwpack.decompress(packed) == data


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
        data = random_phrases(phrases)
    packed, count = _lzw.cwlz_pack(data)
    assert count == phrases
    assert len(packed) == CWLZ_HEADER + (code_bits + 7) // 8
    assert lzwpack.decompress(packed) == data


# The text as the reference writes it, for the damage below.
TEXT_CWLZ = cwlz_file(textbook_codes(TEXT, 256)[0], len(TEXT), zlib.crc32(TEXT))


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
    return cwlz_file(codes, len(data), zlib.crc32(data))


def with_padding(bit):
    packed = forged_cwlz([97, 98], b"ab")
    return packed[:-1] + bytes([packed[-1] | bit])


CORRUPT_CWLZ = [
    ("half-header", lambda: TEXT_CWLZ[:CWLZ_HEADER - 5], "short_header"),
    ("header-only", lambda: TEXT_CWLZ[:CWLZ_HEADER], "truncated_codes"),
    ("last-byte-missing", lambda: TEXT_CWLZ[:-1], "truncated_codes"),
    ("extra-byte", lambda: TEXT_CWLZ + b"\x00", "bytes_after_codes"),
    ("new-version", lambda: with_header(TEXT_CWLZ, version=2), "unsupported_version"),
    ("count-too-high", lambda: with_header(TEXT_CWLZ, count=2 ** 40), "too_many_codes"),
    # More than n codes can stand for, refused before any code is read.
    ("size-impossible", lambda: with_header(TEXT_CWLZ, size=2 ** 62), "impossible_size"),
    ("size-changed", lambda: with_header(TEXT_CWLZ, size=len(TEXT) + 1), "size_mismatch"),
    ("size-smaller", lambda: with_header(TEXT_CWLZ, size=len(TEXT) - 1), "more_than_recorded"),
    ("checksum-changed", lambda: with_header(TEXT_CWLZ, crc=12345), "checksum_mismatch"),
    ("code-bit-flipped", lambda: flip_bit(TEXT_CWLZ, CWLZ_HEADER + 300), None),
    # Two 9-bit codes leave 6 bits of padding in the last byte: its highest
    # and its lowest must both be zero.
    ("padding-high-bit", lambda: with_padding(0x80), "nonzero_padding"),
    ("padding-low-bit", lambda: with_padding(0x04), "nonzero_padding"),
    # 256 would be the entry this very code completes; 257 is one past it.
    ("code-past-dictionary", lambda: forged_cwlz([97, 257], b"a" * 3), "past_next_free"),
    ("first-code-not-a-byte", lambda: forged_cwlz([256], b"a"), "first_code_not_a_byte"),
]


@pytest.mark.parametrize("way_in", WAYS_IN, ids=lambda way: way.__name__[8:])
@pytest.mark.parametrize("make, kind", [case[1:] for case in CORRUPT_CWLZ],
                         ids=[case[0] for case in CORRUPT_CWLZ])
def test_damaged_cwlz_raises_lzw_error(way_in, make, kind):
    check_fault(way_in, make(), kind)


# ---------------------------------------------------------------------------
# Hostile input: time in proportion to input plus output, memory bounded.
# Budgets are ratios against a benign file with the same output, measured
# in this process's CPU time, best of three.

def cpu_seconds(function, *args):
    best = float("inf")
    for _ in range(3):
        started = time.process_time()
        function(*args)
        best = min(best, time.process_time() - started)
    return best


def peak_bytes(function, *args, **kwargs):
    tracemalloc.start()
    try:
        function(*args, **kwargs)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def drain(packed, piece=1 << 16, most=1 << 22):
    """Unpacks in pieces, at most `most` bytes a call, keeping nothing:
    what the command does."""
    return feed_and_drain(lzwpack.LZWDecompressor(), packed, piece, (most,), keep=False)[0]


def long_strings_among_short(length=4096, batches=40):
    """Codes that first build strings up to `length` bytes long (a run of
    one byte, each code the entry it makes), then batches that each hold
    one of the longest among 65,535 single bytes."""
    codes = [97] + [257 + k for k in range(length - 1)]
    for _ in range(batches):
        codes += [257 + length - 2] + [99] * 65535
    return codes


def one_stretch_file(codes, bits=16):
    """A .Z file of these codes, block mode, no CLEAR."""
    return z_file([codes], bits)


def cleared_when_full(data, bits):
    """The reference's .Z file of `data`, a new dictionary whenever one is
    full."""
    return z_file(z_codes(data, bits, clears=itertools.repeat(stretch_codes(bits))), bits)


@pytest.mark.serial
def test_long_strings_among_short_ones_cost_what_their_output_costs():
    hostile = one_stretch_file(long_strings_among_short())
    size = drain(hostile)
    benign = lzwpack.compress(random_bytes(size, seed=9))
    ratio = cpu_seconds(drain, hostile) / cpu_seconds(drain, benign)
    assert ratio < 4, ratio


@pytest.mark.serial
def test_many_clears_cost_what_one_dictionary_costs():
    data = random_bytes(1 << 20, seed=12)
    narrow, wide = cleared_when_full(data, 10), cleared_when_full(data, 16)
    ratio = cpu_seconds(drain, narrow) / cpu_seconds(drain, wide)
    assert ratio < 3, ratio


@pytest.mark.serial
def test_a_bomb_costs_only_the_output_asked_for():
    # One stretch of 65,280 codes of the longest strings there are: 2 GiB.
    codes = [97] + [257 + k for k in range(65279)]
    bomb = one_stretch_file(codes)
    assert len(bomb) < 200_000
    started = time.process_time()
    assert len(lzwpack.decompress(bomb, max_length=1 << 20)) == 1 << 20
    decompressor = lzwpack.LZWDecompressor()
    assert len(decompressor.decompress(bomb, max_length=1000)) == 1000
    assert not decompressor.needs_input
    assert len(decompressor.decompress(b"", max_length=1 << 16)) == 1 << 16
    assert time.process_time() - started < 5
    assert peak_bytes(lzwpack.decompress, bomb, max_length=1 << 20) < 40 << 20


def test_cwlz_bomb_is_streamed_in_bounded_memory():
    # n codes of a run: n(n+1)/2 bytes from a file of about 1.6 n bytes.
    n = 9000
    size = n * (n + 1) // 2
    bomb = cwlz_file([97] + [256 + k for k in range(n - 1)], size, zlib.crc32(b"a" * size))
    assert len(bomb) < 20_000
    assert drain(bomb) == n * (n + 1) // 2
    assert peak_bytes(drain, bomb) < 40 << 20


@st.composite
def stretches_of_codes(draw):
    """Valid code streams of any shape: CLEARs anywhere (tiny stretches,
    full ones, dictionaries that fill and stay), any width, block mode on
    or off; codes drawn among bytes, recent entries and the newest."""
    bits = draw(st.sampled_from([9, 10, 12, 16]))
    block_mode = draw(st.booleans())
    first_free = 257 if block_mode else 256
    stretches = []
    for number in range(draw(st.integers(1, 4) if block_mode else st.just(1))):
        # A file may not start with CLEAR; an empty stretch later is fine.
        size = draw(st.sampled_from([0, 1, 7, 8, 9, 200, 255, 256, 257, 300, 1500,
                                     (1 << bits) - 256, (1 << bits) - 200]).filter(
                                         lambda size: size or number))
        seed = draw(st.integers(0, 2**32 - 1))
        rng = random.Random(seed)
        codes = []
        for j in range(size):
            if j == 0:
                codes.append(rng.randrange(256))
                continue
            newest = min(first_free - 1 + j, (1 << bits) - 1)
            choice = rng.random()
            if choice < 0.4:
                codes.append(rng.randrange(256))
            elif choice < 0.6 and newest >= first_free:
                codes.append(newest)
            elif newest >= first_free:
                codes.append(rng.randrange(first_free, newest + 1))
            else:
                codes.append(rng.randrange(256))
        stretches.append(codes)
    return stretches, bits, block_mode


@settings(max_examples=200, deadline=None)
@given(stretches_of_codes(), st.sampled_from([None, 1, 5, 64, 1000]))
def test_unpack_matches_a_textbook_decoder(case, piece):
    stretches, bits, block_mode = case
    packed = z_file(stretches, bits, block_mode)
    expected = z_decode_codes(stretches, bits, block_mode)
    assert lzwpack.decompress(packed) == expected
    if piece is not None:
        piece = max(piece, len(packed) // 300)  # a few hundred calls at most
        assert feed_and_drain(lzwpack.LZWDecompressor(), packed, piece,
                              (777, -1)) == (expected, 0)


# The fast reference functions against the plain ones.

@settings(max_examples=50, deadline=None)
@given(stretches_of_codes())
def test_the_fast_reference_writer_and_reader_are_the_plain_writer(case):
    stretches, bits, block_mode = case
    packed = z_file(stretches, bits, block_mode)
    assert packed == z_code_stream(stretches, bits, block_mode)
    assert z_stretches(packed) == stretches


@settings(max_examples=50, deadline=None)
@given(st.integers(9, 11), st.booleans(), st.lists(st.integers(1, 3000), max_size=4),
       st.data())
def test_the_fast_reference_codes_are_the_plain_ones(bits, block_mode, clears, draw):
    _, data = draw.draw(filling_inputs(bits))
    clears = clears if block_mode else []
    assert z_codes(data, bits, block_mode, clears) == lzw_stretches(data, bits, block_mode,
                                                                    clears)
    assert textbook_codes(data, 256) == [reference_codes(data)]  # .lzw's
    # The plain writer's files pass the check of a packing, other bytes' fail.
    assert check_z_packing(reference_z(data, bits, block_mode), data)
    if data:
        with pytest.raises(AssertionError):
            check_z_packing(reference_z(data, bits, block_mode), data[:-1] + bytes([data[-1] ^ 1]))


# ---------------------------------------------------------------------------
# Unpacking on several processes gives what one gives

def many_full_stretches(count, seed=0):
    """Full 16-bit stretches of single bytes."""
    return [list(random_bytes(stretch_codes(16), seed=seed * 1000 + k)) for k in range(count)]


def misleading_file():
    """A short first stretch, then one that ends with its CLEAR just where
    a full first stretch would have its own: a scan that guesses full
    stretches cuts every task after it 14 bytes off."""
    # The 10 codes and CLEAR take 2 groups of 9 bits; code 65271 of the
    # next stretch is then where code 65280 of a full one would be.
    early = list(random_bytes(65271, seed=1))
    return z_file([[97] * 10, early] + many_full_stretches(20))


def damaged_far_in():
    stretches = many_full_stretches(30, seed=3)
    stretches[25][40000] = 65000  # past the next free entry, far in
    return z_file(stretches)


def outcome(packed, jobs):
    try:
        return lzwpack.decompress(packed, jobs=jobs), None
    except lzwpack.LZWError as error:
        return None, str(error)


@pytest.mark.parametrize("make, error", [
    (lambda: lzwpack.compress(TEXT * 40 + random_bytes(3 << 20, seed=4)), None),
    (lambda: run_tool(["compress", "-c", "-b16"], TEXT * 60 + random_bytes(1 << 21, seed=5)),
     None),
    (lambda: run_tool(["compress", "-c", "-b12"], random_bytes(3 << 20, seed=6) + TEXT * 40),
     None),
    # No CLEAR at all: compress keeps its one dictionary.
    (lambda: run_tool(["compress", "-c", "-b16"], random_bytes(3 << 20, seed=7)), None),
    (misleading_file, None),
    # A CLEAR in the last group: the file ends with an empty stretch.
    (lambda: z_file(many_full_stretches(12, seed=2) + [[97, 98], []]), None),
    (damaged_far_in, "code 65000 is past"),
], ids=["lzwpack", "compress-16", "compress-12", "no-clear", "misleading", "clear-last",
        "damaged-far-in"])
def test_unpacking_on_several_processes_gives_what_one_gives(make, error):
    packed = make()
    one = outcome(packed, 1)
    assert (one[1] is None) if error is None else (error in one[1]), one[1]
    for jobs in (2, 5):
        assert outcome(packed, jobs) == one, jobs
