"""The native encoder (lzwpack._lzw.pack_block and cwlz_pack): its .Z codes
read back by a plain reader of the layout written here, its phrases against
cobaltwren's parse, and its files through the other tools' decoders."""

import random
import struct
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import cobaltwren
from reference import random_bytes
from z_reference import every_decoder, reference_bits, reference_codes, z_decode_codes

_lzw = pytest.importorskip("lzwpack._lzw")

pytestmark = pytest.mark.lzwpack

CLEAR = 256


# ---------------------------------------------------------------------------
# A plain reader of .Z codes

def read_stretches(body, bits):
    """The codes of a headerless block-mode .Z stream, one list per
    dictionary (the CLEARs left out), and whether it ends in a CLEAR."""
    total = 8 * len(body)
    body = bytes(body) + bytes(3)
    position = 0
    stretches = [[]]
    j = 0
    width, run_start = 9, 0
    ended_in_clear = False
    while True:
        free = min(256 + j, 1 << bits)
        want = min(max(9, free.bit_length()), max(bits, 10))
        if want != width:
            # The width changes: the rest of the group of 8 is padding.
            padded = run_start + -(-(position - run_start) // (8 * width)) * 8 * width
            if padded + want > total:
                break
            position, width, run_start = padded, want, padded
        if position + width > total:
            break
        at = position >> 3
        code = (int.from_bytes(body[at:at + 4], "little") >> (position & 7)) & ((1 << width) - 1)
        position += width
        ended_in_clear = code == CLEAR
        if code == CLEAR:
            position = run_start + -(-(position - run_start) // (8 * width)) * 8 * width
            stretches.append([])
            j, width, run_start = 0, 9, position
            continue
        stretches[-1].append(code)
        j += 1
    # What is left is the padding of the last byte (or of the CLEAR's group).
    assert total - position < 8 or ended_in_clear and position == total
    if ended_in_clear:
        stretches.pop()
    return stretches, ended_in_clear


def stretch_phrases(codes, bits):
    """The strings one dictionary's codes stand for, and the dictionary."""
    table = {value: bytes([value]) for value in range(256)}
    phrases = []
    for code in codes:
        free = 257 + len(table) - 256
        string = table[code] if code in table else phrases[-1] + phrases[-1][:1]
        assert code in table or code == free, "code %d is past the next free entry" % code
        if phrases and free < 1 << bits:
            table[free] = phrases[-1] + string[:1]
        phrases.append(string)
    return phrases, set(table.values())


def fill_point(bits):
    """Phrases of a dictionary made while it still grows: entries 257 ..
    2**bits - 1, one per phrase but the last."""
    return (1 << bits) - 256


def check_block(data, bits, last=True):
    """Packs `data` as one block and checks everything the phrases promise;
    returns (packed, stretches)."""
    packed, codes = _lzw.pack_block(data, bits, last)
    stretches, ended_in_clear = read_stretches(packed, bits)
    assert ended_in_clear == (bool(data) and not last)
    assert codes == sum(map(len, stretches)) + len(stretches) - (last or not data)
    at = 0
    for number, stretch in enumerate(stretches):
        phrases, dictionary = stretch_phrases(stretch, bits)
        # Up to the fill point, cobaltwren's parse of that part of the input.
        growing = phrases[:fill_point(bits)]
        part = b"".join(growing)
        assert data[at:at + len(part)] == part
        assert [bytes(p) for p in cobaltwren.compress(part)] == growing
        at += len(part)
        # From the last of those on, the longest match in the full
        # dictionary: no phrase followed by the next byte is in it.
        if len(phrases) >= fill_point(bits):
            start = at - len(growing[-1])
            for phrase in phrases[len(growing) - 1:]:
                assert data[start:start + len(phrase)] == phrase
                if start + len(phrase) < len(data):
                    assert data[start:start + len(phrase) + 1] not in dictionary, number
                start += len(phrase)
            at = start
        # A CLEAR only ever follows a full dictionary.
        if number + 1 < len(stretches):
            assert len(stretch) >= _stretch_codes(bits)
    assert at == len(data)
    return packed, stretches


def _stretch_codes(bits):
    # With 9 bits decoders widen to 10 bits once 511 entries exist, so a
    # 9-bit dictionary counts as full one code earlier.
    return (1 << bits) - 256 - (bits == 9)


def segments(seed, size):
    """Input whose kind changes along the way: text-like, few values, runs,
    random, so that full dictionaries are both kept and cleared."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"etaoinshrdlu") for _ in range(rng.randint(2, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        length = rng.randint(2000, 40000)
        if kind == 0:
            piece = b" ".join(rng.choice(words) for _ in range(length // 5))
        elif kind == 1:
            piece = bytes(rng.choice(b"\x00\x01\xfe\xff") for _ in range(length))
        elif kind == 2:
            piece = b"".join(bytes([rng.randrange(256)]) * rng.randint(1, 300)
                             for _ in range(length // 100))
        else:
            piece = random_bytes(length, seed=rng.randrange(1 << 30))
        out += piece
    return bytes(out[:size])


MIXED = segments(1, 600000)


# ---------------------------------------------------------------------------
# .Z blocks

low_entropy = st.lists(st.sampled_from(b"ab\x00\xff"), max_size=6000).map(bytes)
runs = st.lists(st.tuples(st.integers(0, 255), st.integers(1, 600)), max_size=60).map(
    lambda pairs: b"".join(bytes([value]) * count for value, count in pairs))
all_values = st.permutations(range(256)).map(bytes).map(lambda b: b * 3)
generated = st.builds(segments, st.integers(0, 1 << 30), st.integers(0, 60000))


@settings(max_examples=120, deadline=None)
@given(st.one_of(st.binary(max_size=5000), low_entropy, runs, all_values, generated),
       st.integers(9, 16), st.booleans())
def test_phrases_are_cobaltwrens_parse(data, bits, last):
    packed, _ = check_block(data, bits, last)
    if data and not last:
        # The same codes, then CLEAR and its padding.
        tail, _ = _lzw.pack_block(data, bits, True)
        assert packed[:len(tail) - 1] == tail[:-1]


@pytest.mark.parametrize("bits", range(9, 17))
def test_every_width_through_every_decoder(bits):
    packed, stretches = check_block(MIXED, bits)
    if bits == 9:
        # Cleared whenever full: decoders differ on a kept 9-bit dictionary.
        assert {len(s) for s in stretches[:-1]} == {_stretch_codes(9)}
    elif bits < 14:
        # Full dictionaries kept for a while and cleared as the input changes.
        assert len(stretches) > 1
        assert max(map(len, stretches)) > _stretch_codes(bits)
    z = b"\x1f\x9d" + bytes([0x80 | bits]) + packed
    assert z_decode_codes(stretches, bits) == MIXED
    for decoder, decode in every_decoder():
        assert decode(z) == MIXED, decoder


@pytest.mark.parametrize("name, data", [
    ("empty", b""), ("one byte", b"\x00"), ("two bytes", b"ab"), ("one run", b"a" * 100000),
    ("fills exactly", None), ("random", random_bytes(200000, seed=2)),
])
@pytest.mark.parametrize("bits", [9, 12, 16])
def test_edges(name, data, bits):
    if data is None:
        # A parse that fills one dictionary with its last phrase.
        phrases = cobaltwren.compress(random_bytes(300000, seed=1))
        data = b"".join(bytes(p) for p in phrases[:_stretch_codes(bits)])
    for last in (True, False):
        packed, _ = check_block(data, bits, last)
        z = b"\x1f\x9d" + bytes([0x80 | bits]) + packed
        for decoder, decode in every_decoder()[:2]:
            assert decode(z) == data, decoder


@settings(max_examples=25, deadline=None)
@given(st.integers(0, 1 << 30), st.lists(st.integers(1, 200000), min_size=1, max_size=5),
       st.integers(9, 16))
def test_blocks_concatenate(seed, sizes, bits):
    data = segments(seed, sum(sizes))
    blocks, start = [], 0
    for size in sizes:
        blocks.append(data[start:start + size])
        start += size
    pieces = [_lzw.pack_block(block, bits, k + 1 == len(blocks))[0]
              for k, block in enumerate(blocks)]
    z = b"\x1f\x9d" + bytes([0x80 | bits]) + b"".join(pieces)
    stretches, _ = read_stretches(z[3:], bits)
    assert z_decode_codes(stretches, bits) == data
    # Each block's codes are its own stream's: fresh at its start.
    for k, block in enumerate(blocks):
        check_block(block, bits, k + 1 == len(blocks))


def test_threads_pack_alike():
    blocks = [segments(seed, 300000) for seed in range(8)]
    serial = [_lzw.pack_block(block, 16, False) for block in blocks]
    with ThreadPoolExecutor(4) as pool:
        for _ in range(3):
            assert list(pool.map(lambda b: _lzw.pack_block(b, 16, False), blocks)) == serial


def test_buffers_of_every_kind():
    data = MIXED[:50000]
    expected = _lzw.pack_block(data, 12, True)
    for view in (bytearray(data), memoryview(data), memoryview(bytearray(data)),
                 memoryview(data).cast("B", (10, 5000)), memoryview(MIXED)[:50000]):
        assert _lzw.pack_block(view, 12, True) == expected
        assert _lzw.pack_block(data=view, bits=12, last=True) == expected
    # The view is released: the bytearray can grow again.
    growing = bytearray(data)
    _lzw.pack_block(growing, 12, True)
    growing += b"more"


@pytest.mark.parametrize("bits, error, message", [
    (8, ValueError, "bits must be from 9 to 16, not 8"),
    (17, ValueError, "bits must be from 9 to 16, not 17"),
    (1 << 70, ValueError, "bits must be from 9 to 16, not %d" % (1 << 70)),
    (-1, ValueError, "bits must be from 9 to 16, not -1"),
    (True, TypeError, "bits must be an int, not bool"),
    (16.0, TypeError, "bits must be an int, not float"),
    ("16", TypeError, "bits must be an int, not str"),
])
def test_bad_bits(bits, error, message):
    with pytest.raises(error) as raised:
        _lzw.pack_block(b"data", bits, True)
    assert str(raised.value) == message


def test_bad_data():
    with pytest.raises(TypeError):
        _lzw.pack_block("text", 16, True)
    with pytest.raises(BufferError):
        _lzw.pack_block(memoryview(b"abcdef")[::2], 16, True)
    with pytest.raises(TypeError):
        _lzw.cwlz_pack(None)
    with pytest.raises(TypeError):
        _lzw.pack_block(b"data", 16)


def test_block_size():
    assert isinstance(_lzw.BLOCK_SIZE, int) and _lzw.BLOCK_SIZE >= 1 << 20


# ---------------------------------------------------------------------------
# .lzw

HEADER = struct.Struct("<4sBQQI")


@settings(max_examples=100, deadline=None)
@given(st.one_of(st.binary(max_size=3000), low_entropy, runs, all_values,
                 st.builds(segments, st.integers(0, 1 << 30), st.integers(0, 20000))))
def test_cwlz_is_the_reference_file(data):
    packed, count = _lzw.cwlz_pack(data)
    codes = reference_codes(data)
    assert count == len(codes)
    assert HEADER.unpack(packed[:HEADER.size]) == (b"CWLZ", 1, len(data), count,
                                                   zlib.crc32(data))
    assert packed[HEADER.size:] == reference_bits(codes)


def test_cwlz_of_a_long_input():
    # Past 2**16 entries, where codes are 17 bits wide.
    data = MIXED[:150000] + random_bytes(80000, seed=5)
    packed, count = _lzw.cwlz_pack(memoryview(data))
    phrases = cobaltwren.compress(data)
    assert count == len(phrases) > 1 << 16
    assert packed[HEADER.size:] == reference_bits(reference_codes(data))


def test_cwlz_too_many_codes():
    # Random bytes: about 4 bytes a phrase once the dictionary is large.
    with pytest.raises(OverflowError, match="^the input needs codes wider than 23 bits$"):
        _lzw.cwlz_pack(random_bytes(40 << 20, seed=9))


def test_gil_released_while_packing():
    # Another thread runs Python code while a long block packs.
    data = random_bytes(8 << 20, seed=10)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = len(ticks)
        _lzw.pack_block(data, 16, True)
        during = len(ticks) - before
    finally:
        done.set()
        ticker.join()
    assert during > 3
