"""The native encoder (lzwpack._lzw.pack_block and cwlz_pack): its .Z
files and blocks against the independent reference writer (the textbook
codes of the input, with CLEARs where the encoder put them, each after a
full dictionary), and its .lzw files the reference's."""

import collections
import threading
import zlib
from concurrent.futures import ThreadPoolExecutor

import pytest
from hypothesis import event, example, given, settings
from hypothesis import strategies as st

from reference import random_bytes
from samples import (KINDS, MIXED, assert_cleared_only_when_full, fill_bytes, fills,
                     filling_inputs, mixed, stretch_codes)
from z_reference import check_z_packing, cwlz_file, textbook_codes, z_stretches

lzwpack = pytest.importorskip("lzwpack")
from lzwpack import _lzw  # noqa: E402

pytestmark = pytest.mark.lzwpack


def header(bits):
    return b"\x1f\x9d" + bytes([0x80 | bits])


# ---------------------------------------------------------------------------
# .Z blocks

@pytest.mark.parametrize("bits", range(9, 17))
def test_pack_matches_the_reference_writer(bits):
    reached = collections.Counter()

    @settings(max_examples=15, deadline=None)
    @given(filling_inputs(bits))
    # A parse that fills one dictionary with its last phrase, and one more.
    @example(("fills-exactly", fills(bits)))
    @example(("fills-plus-one", fills(bits, 1)))
    def check(case):
        kind, data = case
        packed = lzwpack.compress(data, bits)
        [stretches] = check_z_packing(packed, data)
        assert_cleared_only_when_full([stretches], bits)
        # Not the last block: the same codes, then a CLEAR.
        body, codes = _lzw.pack_block(data, bits, False)
        assert z_stretches(header(bits) + body) == (stretches + [[]] if data else [[]])
        assert codes == sum(map(len, stretches)) + len(stretches) - (not data)
        full = sum(len(stretch) >= stretch_codes(bits) for stretch in stretches)
        kept = any(len(stretch) > stretch_codes(bits) for stretch in stretches)
        event("%s: %s" % (kind, "kept full" if kept else "filled" if full else "not filled"))
        if kind in KINDS:
            reached[full > 0] += 1
    check()
    # The strategy reaches its case at this width.
    assert reached[True] >= 2, reached


def test_blocks_concatenate():
    reached = collections.Counter()

    # Each block's codes are its own stream's, fresh at its start, and a
    # block that is not the last ends with a CLEAR and its group.
    @settings(max_examples=25, deadline=None)
    @given(st.integers(9, 16), st.integers(0, 1 << 30), st.data())
    def check(bits, seed, draw):
        # Blocks of up to one and a half dictionaries' worth of bytes.
        percents = draw.draw(st.lists(st.integers(0, 150), min_size=1, max_size=4))
        sizes = [1 + fill_bytes("mixed", bits) * percent // 100 for percent in percents]
        data = mixed(sum(sizes), seed)
        pieces, start = [], 0
        for k, size in enumerate(sizes):
            pieces.append(_lzw.pack_block(data[start:start + size], bits,
                                          k + 1 == len(sizes))[0])
            start += size
        blocks = check_z_packing(header(bits) + b"".join(pieces), data, sizes)
        assert_cleared_only_when_full(blocks, bits)
        filled = any(len(stretch) >= stretch_codes(bits) for block in blocks for stretch in block)
        event("%d blocks, %s" % (len(sizes), "a dictionary filled" if filled else "none filled"))
        reached[filled] += 1
    check()
    assert reached[True] >= 2, reached


def test_threads_pack_alike():
    blocks = [mixed(300000, seed) for seed in range(8)]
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

def test_cwlz_is_the_reference_file():
    reached = collections.Counter()

    # As much input as fills a 16-bit dictionary: a .lzw one never fills,
    # and its codes widen to 17 bits past 2**16 entries.
    @settings(max_examples=20, deadline=None)
    @given(filling_inputs(16))
    @example(("mixed and random", MIXED[:150000] + random_bytes(80000, seed=5)))
    def check(case):
        kind, data = case
        packed, count = _lzw.cwlz_pack(memoryview(data))
        [codes] = textbook_codes(data, 256)
        assert count == len(codes)
        assert packed == cwlz_file(codes, len(data), zlib.crc32(data))
        assert lzwpack.decompress(packed) == data
        width = max(9, (254 + count).bit_length())
        event("codes up to %d bits" % width)
        if kind in KINDS:
            reached[width] += 1
    check()
    assert sum(reached[width] for width in reached if width >= 17) >= 2, reached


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
