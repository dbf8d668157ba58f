"""lzwpack as a library: the one-shot functions, the incremental objects,
file objects and the tools that take them (tarfile, fsspec, Dask)."""

import bz2
import copy
import functools
import gzip
import io
import itertools
import lzma
import os
import pickle
import re
import shutil
import subprocess
import sys
import tarfile
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from processes import run
from reference import random_bytes
from samples import TEXT, feed_and_drain, text_like, widths_and_inputs
from z_reference import (Fault, fault_of, lzw_stretches, reference_unpack, z_code_stream, z_codes,
                         z_file)

lzwpack = pytest.importorskip("lzwpack")
from lzwpack import _lzw  # noqa: E402

pytestmark = pytest.mark.lzwpack

COMMAND = [sys.executable, "-m", "lzwpack"]


def chunked(data, sizes):
    """`data` cut at the given sizes, cycled; the rest in one piece."""
    pieces, at = [], 0
    for size in sizes * (len(data) // max(sum(sizes), 1) + 1) if sizes else []:
        if at >= len(data):
            break
        pieces.append(data[at:at + size])
        at += size
    if at < len(data):
        pieces.append(data[at:])
    return pieces


def read_in_sizes(handle, sizes):
    out = []
    for size in (sizes or [-1]) * 1000:
        piece = handle.read(size)
        if not piece and size != 0:
            break
        out.append(piece)
    return b"".join(out) + handle.read()


# ---------------------------------------------------------------------------
# Every way in and out gives the command's bytes

def test_compress_is_what_the_command_writes(tmp_path):
    source = tmp_path / "text"
    source.write_bytes(TEXT * 3)
    for bits in (9, 12, 16):
        result = run(COMMAND + ["pack", str(source), "-c", "-b", str(bits), "-q"])
        assert result.returncode == 0, result.stderr
        assert lzwpack.compress(TEXT * 3, bits) == result.stdout


sizes_strategy = st.lists(st.integers(0, 700), max_size=6)


@settings(max_examples=100, deadline=None)
@given(widths_and_inputs(), sizes_strategy, sizes_strategy,
       st.lists(st.integers(1, 50), min_size=1, max_size=5),
       st.lists(st.integers(1, 300) | st.just(-1), min_size=1, max_size=5))
def test_every_entry_point_round_trips(case, write_sizes, read_sizes, splits, most):
    bits, data = case
    packed = lzwpack.compress(data, bits)

    compressor = lzwpack.LZWCompressor(bits)
    incremental = b"".join(compressor.compress(piece) for piece in chunked(data, write_sizes))
    assert incremental + compressor.flush() == packed

    written = io.BytesIO()
    with lzwpack.LZWFile(written, "wb", bits=bits) as handle:
        for piece in chunked(data, write_sizes):
            assert handle.write(piece) == len(piece)
        assert handle.tell() == len(data)
    assert written.getvalue() == packed

    assert lzwpack.decompress(packed) == data
    assert lzwpack.decompress(packed, jobs=3) == data
    # Fed any split, asked for any sizes: the one-shot output.
    assert feed_and_drain(lzwpack.LZWDecompressor(), packed, splits, most) == (data, 0)
    with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
        assert read_in_sizes(handle, read_sizes) == data


def test_blocks_cut_anywhere_pack_alike():
    # More than one block: the compressor must not cut blocks where the
    # pieces end.
    data = (TEXT * (_lzw.BLOCK_SIZE // len(TEXT) + 2))[:_lzw.BLOCK_SIZE + 5000]
    packed = lzwpack.compress(data)
    for cut in (1, _lzw.BLOCK_SIZE - 1, _lzw.BLOCK_SIZE, _lzw.BLOCK_SIZE + 1):
        compressor = lzwpack.LZWCompressor()
        pieces = compressor.compress(data[:cut]) + compressor.compress(data[cut:])
        assert pieces + compressor.flush() == packed
    assert lzwpack.compress(data, jobs=2) == packed


# ---------------------------------------------------------------------------
# max_length and needs_input, as lzma's decompressor has them

@pytest.mark.parametrize("fmt", ["Z", "lzw"])
def test_max_length_and_needs_input(fmt):
    data = TEXT * 4
    packed = lzwpack.compress(data) if fmt == "Z" else _lzw.cwlz_pack(data)[0]
    decompressor = lzwpack.LZWDecompressor()
    assert decompressor.needs_input and not decompressor.eof
    out = decompressor.decompress(packed[:100], max_length=0)
    assert out == b"" and not decompressor.needs_input
    out = decompressor.decompress(b"", max_length=10)
    assert out == data[:10] and not decompressor.needs_input
    # What the first 100 bytes stand for, then input is needed.
    while not decompressor.needs_input:
        piece = decompressor.decompress(b"", max_length=7)
        assert 0 < len(piece) <= 7
        out += piece
    assert data.startswith(out) and len(out) >= 50
    # The rest, in pieces of at most 1000 bytes a call.
    for start in range(100, len(packed), 3000):
        out += decompressor.decompress(packed[start:start + 3000], max_length=1000)
        while not decompressor.needs_input and not decompressor.eof:
            piece = decompressor.decompress(b"", max_length=1000)
            assert len(piece) <= 1000
            out += piece
    assert out == data
    if fmt == "lzw":
        assert decompressor.eof and decompressor.unused_data == b""
        with pytest.raises(EOFError):
            decompressor.decompress(b"more")
    else:
        # .Z has no end marker: more data is taken as more codes.
        assert not decompressor.eof and decompressor.needs_input


def test_lzw_stream_keeps_what_follows_it():
    packed = _lzw.cwlz_pack(TEXT)[0]
    decompressor = lzwpack.LZWDecompressor()
    assert decompressor.decompress(packed + b"trailing") == TEXT
    assert decompressor.eof and decompressor.unused_data == b"trailing"


def test_decompress_max_length_returns_the_first_bytes():
    packed = lzwpack.compress(TEXT)
    assert lzwpack.decompress(packed, max_length=1000) == TEXT[:1000]
    assert lzwpack.decompress(packed, max_length=len(TEXT) + 1) == TEXT
    assert lzwpack.decompress(packed, max_length=0) == b""


@pytest.mark.parametrize("kind", ["zeros", "random"])
def test_decompress_gives_any_length_of_its_one_buffer(kind):
    # The result is decoded into one buffer, first sized at twice the data
    # and 32 KiB: zeros give megabytes from a few KiB (it doubles many
    # times), random bytes less than that (it is cut down at the end).
    data = bytes(3 << 20) if kind == "zeros" else random_bytes(300000, seed=3)
    packed = lzwpack.compress(data)
    guess = 2 * len(packed) + 32768
    assert len(data) > 8 * guess if kind == "zeros" else len(data) < guess
    for most in (1, guess - 1, guess, guess + 1, 2 * guess + 1, len(data) - 1, len(data),
                 len(data) + 1):
        assert lzwpack.decompress(packed, max_length=most) == data[:most]
    assert lzwpack.decompress(packed) == data
    assert lzwpack.decompress(packed, jobs=3) == data


def test_decompress_max_length_stops_short_of_a_fault():
    # The reference's codes of some text, then one past the next free
    # entry: the output asked for up to the fault comes whole; past it, the
    # reference's fault is raised.
    codes = lzw_stretches(TEXT[:20000])[0]
    bad_code = 256 + len(codes) + 1
    assert bad_code < 1 << (256 + len(codes)).bit_length()
    packed = z_code_stream([codes + [bad_code]])
    with pytest.raises(Fault) as expected:
        reference_unpack(packed)
    before = expected.value.output
    assert before == TEXT[:20000]
    for most in (len(before) - 1, len(before)):
        assert lzwpack.decompress(packed, max_length=most) == before[:most]
    for most in (len(before) + 1, -1):
        with pytest.raises(lzwpack.LZWError) as raised:
            lzwpack.decompress(packed, max_length=most)
        assert fault_of(raised.value) == expected.value.value


# ---------------------------------------------------------------------------
# File objects

class Recording(io.BytesIO):
    """A file that notes where it is asked to seek."""

    def __init__(self, data):
        super().__init__(data)
        self.seeks = []

    def seek(self, offset, whence=io.SEEK_SET):
        self.seeks.append(offset)
        return super().seek(offset, whence)


@pytest.fixture(scope="module")
def many_stretches():
    """A .Z file of many dictionaries (12 bits, a CLEAR every 3,000 codes),
    written by the reference writer whatever lzwpack's own CLEAR policy."""
    data = random_bytes(1 << 17, seed=2) + TEXT * 20 + random_bytes(1 << 18, seed=3)
    return data, z_file(z_codes(data, 12, clears=itertools.repeat(3000)), 12)


def test_seek_and_tell_in_uncompressed_offsets(many_stretches):
    data, packed = many_stretches
    raw = Recording(packed)
    with lzwpack.LZWFile(raw) as handle:
        assert handle.seekable() and handle.tell() == 0
        for offset in [5, 100_000, 99_000, len(data) - 3, 17, len(data) // 2, 0, 300_000]:
            assert handle.seek(offset) == offset and handle.tell() == offset
            assert handle.read(1000) == data[offset:offset + 1000], offset
        assert handle.seek(-10, io.SEEK_END) == len(data) - 10
        assert handle.read() == data[-10:]
        assert handle.seek(-5, io.SEEK_CUR) == len(data) - 5
        assert handle.read(100) == data[-5:]
        # Past the end: at the end, and nothing to read.
        assert handle.seek(len(data) + 1000) == len(data)
        assert handle.read(10) == b""
        # Backward seeks start from a CLEAR met on the way, not from the top.
        raw.seeks.clear()
        handle.seek(len(data) - 1000)
        assert handle.read(10) == data[-1000:-990]
        assert raw.seeks and raw.seeks[-1] > len(packed) // 2
        # So do forward seeks past such a CLEAR, rather than decoding the
        # way there.
        handle.seek(10)
        assert handle.read(10) == data[10:20]
        raw.seeks.clear()
        handle.seek(len(data) - 2000)
        assert handle.read(10) == data[-2000:-1990]
        assert raw.seeks and raw.seeks[-1] > len(packed) // 2


def test_reading_line_by_line(many_stretches):
    data = TEXT * 5
    packed = lzwpack.compress(data)
    with lzwpack.open(io.BytesIO(packed)) as handle:
        assert list(handle) == data.splitlines(keepends=True)
    with lzwpack.open(io.BytesIO(packed)) as handle:
        first = handle.readline()
        assert first == data.splitlines(keepends=True)[0]
        assert handle.peek(1).startswith(data[len(first):len(first) + 1])
        assert handle.readline(5) == data[len(first):len(first) + 5]
        buffer = bytearray(10)
        assert handle.readinto(buffer) == 10
        assert bytes(buffer) == data[len(first) + 5:len(first) + 15]
        assert handle.read1(3) == data[len(first) + 15:len(first) + 18]
    with lzwpack.open(io.BytesIO(packed), "rt", encoding="utf-8") as text:
        assert text.read() == data.decode()


def test_paths_names_and_text_mode(tmp_path):
    path = tmp_path / "notes.txt.Z"
    with lzwpack.open(path, "wt", encoding="utf-8") as text:
        text.write("first line\nsecond line\n")
    with lzwpack.open(str(path), "rt", encoding="utf-8") as text:
        assert text.readlines() == ["first line\n", "second line\n"]
    with lzwpack.open(os.fsencode(path)) as handle:
        assert handle.name == os.fsencode(path) and handle.mode == "rb"
    with lzwpack.LZWFile(path) as handle:
        assert handle.name == str(path) and handle.read() == b"first line\nsecond line\n"
    assert handle.closed
    with pytest.raises(FileExistsError):
        lzwpack.open(path, "xb")
    assert subprocess.run(["gzip", "-dc", str(path)], capture_output=True).stdout == \
        b"first line\nsecond line\n"


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda path: lzwpack.open(path, "ab"), ValueError),
        (lambda path: lzwpack.open(path, "a"), ValueError),
        (lambda path: lzwpack.open(path, "rw"), ValueError),
        (lambda path: lzwpack.open(path, "rbt"), ValueError),
        (lambda path: lzwpack.open(path, "rb", encoding="utf-8"), ValueError),
        (lambda path: lzwpack.open(path, "wb", bits=8), ValueError),
        (lambda path: lzwpack.open(path, "wb", bits="16"), TypeError),
        (lambda path: lzwpack.LZWFile(42), TypeError),
        (lambda path: lzwpack.compress("text"), TypeError),
        (lambda path: lzwpack.compress(b"x", 17), ValueError),
        (lambda path: lzwpack.compress(b"x", jobs=0), ValueError),
        (lambda path: lzwpack.compress(b"x", jobs=lzwpack._lzw.MAX_JOBS + 1), ValueError),
        (lambda path: lzwpack.decompress(b"", jobs=lzwpack._lzw.MAX_JOBS + 1), ValueError),
        (lambda path: lzwpack.decompress(42), TypeError),
        (lambda path: lzwpack.LZWCompressor(20), ValueError),
    ],
)
def test_bad_arguments(tmp_path, call, error):
    path = tmp_path / "x.Z"
    path.write_bytes(lzwpack.compress(b"abc"))
    with pytest.raises(error):
        call(path)


def test_wrong_mode_and_closed_file(tmp_path):
    path = tmp_path / "x.Z"
    with lzwpack.open(path, "wb") as handle:
        with pytest.raises(io.UnsupportedOperation):
            handle.read()
        with pytest.raises(io.UnsupportedOperation):
            handle.seek(0)
        assert handle.writable() and not handle.readable()
    with lzwpack.open(path) as handle:
        with pytest.raises(io.UnsupportedOperation):
            handle.write(b"x")
    for method, args in [("read", ()), ("write", (b"x",)), ("seek", (0,)), ("tell", ()),
                         ("readline", ()), ("peek", ())]:
        with pytest.raises(ValueError):
            getattr(handle, method)(*args)
    handle.close()  # twice is fine
    compressor = lzwpack.LZWCompressor()
    compressor.flush()
    with pytest.raises(ValueError):
        compressor.compress(b"more")
    with pytest.raises(ValueError):
        compressor.flush()


# ---------------------------------------------------------------------------
# Misuse answered as bz2 answers it, at once

def _lzw_reader():
    return lzwpack.LZWFile(io.BytesIO(lzwpack.compress(TEXT)))


def _bz2_reader():
    return bz2.BZ2File(io.BytesIO(bz2.compress(TEXT)))


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.read(1.5),
        lambda f: f.read("1"),
        lambda f: f.read1(1.5),
        lambda f: f.peek(1.5),
        lambda f: f.seek("1"),
        lambda f: f.seek(1.5),
        lambda f: f.readline(2.0),
        lambda f: f.readlines(2.0),
        lambda f: f.readinto(b"read-only"),
        lambda f: f.readinto(memoryview(bytearray(8))[::2]),
    ],
    ids=["read-float", "read-str", "read1-float", "peek-float", "seek-str", "seek-float",
         "readline-float", "readlines-float", "readinto-bytes", "readinto-strided"],
)
def test_file_misuse_raises_what_bz2_raises(call):
    with _bz2_reader() as theirs:
        with pytest.raises(Exception) as expected:
            call(theirs)
    with _lzw_reader() as ours:
        with pytest.raises(expected.type) as got:
            call(ours)
        assert str(got.value) == str(expected.value)
        assert ours.read() == TEXT  # and nothing was consumed


STRIDED = memoryview(b"abcdefgh")[::2]


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "ours, theirs",
    [
        (lambda: lzwpack.LZWDecompressor().decompress(lzwpack.compress(TEXT), 1.5),
         lambda: bz2.BZ2Decompressor().decompress(bz2.compress(TEXT), 1.5)),
        (lambda: lzwpack.decompress(lzwpack.compress(TEXT), max_length=1.5),
         lambda: bz2.BZ2Decompressor().decompress(bz2.compress(TEXT), 1.5)),
        (lambda: lzwpack.decompress(lzwpack.compress(TEXT), max_length="9"),
         lambda: bz2.BZ2Decompressor().decompress(bz2.compress(TEXT), "9")),
        (lambda: lzwpack.LZWDecompressor().decompress(STRIDED),
         lambda: bz2.BZ2Decompressor().decompress(STRIDED)),
        (lambda: lzwpack.LZWFile(io.BytesIO(), "w").write(STRIDED),
         lambda: bz2.BZ2File(io.BytesIO(), "w").write(STRIDED)),
        (lambda: lzwpack.LZWCompressor().compress(STRIDED),
         lambda: bz2.BZ2Compressor().compress(STRIDED)),
        (lambda: lzwpack.compress(STRIDED), lambda: bz2.compress(STRIDED)),
        (lambda: lzwpack.LZWFile(io.BytesIO(), "w").write("text"),
         lambda: bz2.BZ2File(io.BytesIO(), "w").write("text")),
        (lambda: lzwpack.LZWCompressor().compress("text"),
         lambda: bz2.BZ2Compressor().compress("text")),
        (lambda: lzwpack.compress("text"), lambda: bz2.compress("text")),
    ],
    ids=["decompressor-float", "decompress-float", "decompress-str", "decompressor-strided",
         "write-strided", "compressor-strided", "compress-strided", "write-str",
         "compressor-str", "compress-str"],
)
def test_misuse_of_the_codec_raises_what_bz2_raises(request, ours, theirs):
    if request.node.callspec.id == "write-str" and sys.version_info < (3, 9):
        pytest.skip("before 3.9 BZ2File.write words it as its compressor does")
    with pytest.raises(Exception) as expected:
        theirs()
    with pytest.raises(expected.type) as got:
        ours()
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("bits", [8, 17, -1])
def test_bits_out_of_range_is_refused_in_every_mode(tmp_path, bits):
    # As bz2 refuses a bad compresslevel whatever the mode.
    path = tmp_path / "x.Z"
    path.write_bytes(lzwpack.compress(b"abc"))
    for mode in ("rb", "wb", "rt"):
        with pytest.raises(ValueError, match="bits must be from 9 to 16"):
            lzwpack.open(path, mode, bits=bits)


# ---------------------------------------------------------------------------
# Shared by threads

CHUNK = 1000
SHARED = random_bytes(CHUNK * 600, seed=11)


def _chunks_taken_by_threads(take, threads=6):
    """take() from several threads until it gives b""; every piece taken."""
    pieces = []
    start = threading.Barrier(threads)

    def work():
        mine = []
        start.wait()
        while True:
            piece = take()
            if not piece:
                break
            mine.append(piece)
        pieces.extend(mine)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return pieces


@pytest.mark.parametrize("reader, bits", [("file", 9), ("file", 16), ("decompressor", 12)])
def test_threads_sharing_a_reader_get_every_byte_once(reader, bits):
    packed = lzwpack.compress(SHARED, bits)
    expected = sorted(SHARED[at:at + CHUNK] for at in range(0, len(SHARED), CHUNK))
    for _ in range(3):
        if reader == "file":
            with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
                pieces = _chunks_taken_by_threads(lambda: handle.read(CHUNK))
        else:
            decompressor = lzwpack.LZWDecompressor()
            assert decompressor.decompress(packed, 0) == b""
            pieces = _chunks_taken_by_threads(lambda: decompressor.decompress(b"", CHUNK))
        assert sorted(pieces) == expected


def test_threads_sharing_a_compressor_lose_no_piece():
    compressor = lzwpack.LZWCompressor()
    chunks = iter([SHARED[at:at + CHUNK] for at in range(0, len(SHARED), CHUNK)])
    order_lock = threading.Lock()
    given = []

    def take():
        with order_lock:
            chunk = next(chunks, b"")
            if chunk:
                given.append(chunk)
                # The compressor's own lock orders calls made under ours.
                return compressor.compress(chunk) or b"-"
        return b""

    out = [piece for piece in _chunks_taken_by_threads(take) if piece != b"-"]
    assert lzwpack.decompress(b"".join(out) + compressor.flush()) == b"".join(given)


def test_packing_on_threads_leaves_no_thread_behind():
    data = (TEXT * (2 * _lzw.BLOCK_SIZE // len(TEXT) + 1))[:2 * _lzw.BLOCK_SIZE + 100]
    before = set(threading.enumerate())
    assert lzwpack.compress(data, 12, jobs=3) == lzwpack.compress(data, 12)
    assert set(threading.enumerate()) == before


# ---------------------------------------------------------------------------
# Incremental and seeking paths against the one-shot one

@settings(max_examples=40, deadline=None)
@given(st.integers(0, 2), st.integers(9, 13),
       st.lists(st.tuples(st.integers(0, 70000), st.integers(0, 3000)), min_size=1, max_size=8))
def test_seeks_anywhere_read_what_the_one_shot_output_holds(seed, bits, reads):
    data = random_bytes(20000, seed=seed) + TEXT[:30000] + random_bytes(20000, seed=seed + 1)
    packed = lzwpack.compress(data, bits)
    with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
        for offset, size in reads:
            assert handle.seek(offset) == min(offset, len(data))
            assert handle.read(size) == data[offset:offset + size]


_FULL_FILES = {}


def stays_full(bits):
    """Data, and its .Z, whose dictionary fills and stays full for over
    a MiB of output: its checkpoints are places inside that dictionary."""
    if bits not in _FULL_FILES:
        text = text_like(50000, seed=bits)
        data = (random_bytes(50000, seed=bits) + text * (1 + 1300000 // len(text)))[:1300000]
        _FULL_FILES[bits] = data, lzwpack.compress(data, bits)
    return _FULL_FILES[bits]


@settings(max_examples=25, deadline=None)
@given(st.sampled_from([14, 16]),
       st.lists(st.tuples(st.integers(0, 1400000), st.integers(0, 3000)), min_size=1,
                max_size=8))
def test_seeks_inside_a_full_dictionary_read_what_the_one_shot_output_holds(bits, reads):
    data, packed = stays_full(bits)
    with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
        handle.seek(0, io.SEEK_END)  # every checkpoint met
        points = handle._buffer.raw._checkpoints
        assert sum(len(point) == 5 for point in points) >= 3
        for offset, size in reads:
            assert handle.seek(offset) == min(offset, len(data))
            assert handle.read(size) == data[offset:offset + size]


# ---------------------------------------------------------------------------
# Seeking as bz2, lzma and gzip seek, in streams that start anywhere

SHORT = TEXT[:1010]


def _seek_outcome(handle, steps):
    """What a file does for `steps`: ("read", size), ("peek",) or (offset,
    whence) seeks; the last seek's result, tell() and the next bytes, or
    the error."""
    result = None
    try:
        for step in steps:
            if step[0] == "read":
                handle.read(step[1])
            elif step[0] == "peek":
                handle.peek(1)
            else:
                result = handle.seek(*step)
        return result, handle.tell(), handle.read(20)
    except Exception as error:  # the error itself is what is compared
        return type(error), str(error)


@pytest.mark.parametrize("steps", [
    [("read", -1), (-1024, io.SEEK_END)],
    [("read", 100), (-150, io.SEEK_SET)],
    [("read", 100), (-150, io.SEEK_CUR)],
    [(-1, io.SEEK_SET)],
    [(-1, io.SEEK_CUR)],
    [(-5000, io.SEEK_END)],
    [("read", 5), ("peek",), (-10, io.SEEK_CUR)],
    [("read", 500), (-499, io.SEEK_CUR)],
    [(10, io.SEEK_END)],
    [(-10, io.SEEK_END)],
    [(0, 3)],
    [(0, 4)],
    [(0, 7)],
], ids=repr)
def test_seeks_go_where_bz2_lzma_and_gzip_go(steps):
    ours = _seek_outcome(lzwpack.LZWFile(io.BytesIO(lzwpack.compress(SHORT))), steps)
    assert ours == _seek_outcome(bz2.BZ2File(io.BytesIO(bz2.compress(SHORT))), steps)
    assert ours == _seek_outcome(lzma.LZMAFile(io.BytesIO(lzma.compress(SHORT))), steps)
    if steps[-1][-1] in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
        assert ours == _seek_outcome(gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(SHORT))),
                                     steps)


# A few MiB, so that its streams have many checkpoints of both kinds: CLEARs
# in the random part, places inside a full dictionary in the text.
CHECKPOINTED = random_bytes(1 << 19, seed=7) + (TEXT * (1 + (5 << 19) // len(TEXT)))[:5 << 19]


@functools.lru_cache(maxsize=None)
def checkpointed(bits):
    """CHECKPOINTED packed with `bits`, and how many checkpoints of each
    kind a reader meets in it."""
    packed = lzwpack.compress(CHECKPOINTED, bits)
    with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
        handle.seek(0, io.SEEK_END)
        points = handle._buffer.raw._checkpoints
    return packed, (sum(len(point) == 2 for point in points),
                    sum(len(point) == 5 for point in points))


def test_the_checkpointed_streams_have_checkpoints_of_both_kinds():
    kinds = {bits: checkpointed(bits)[1] for bits in (9, 12, 16)}
    assert all(clears + full >= 10 for clears, full in kinds.values()), kinds
    assert kinds[9][0] >= 10 and kinds[16][1] >= 5, kinds


@settings(max_examples=40, deadline=None)
@given(st.sampled_from([9, 12, 16]),
       st.binary(max_size=2000) | st.sampled_from([b"\x1f\x9d\x90", b"\0" * 4096]),
       st.booleans(),
       st.lists(st.tuples(st.integers(-100, len(CHECKPOINTED) + 100),
                          st.sampled_from([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END]),
                          st.integers(0, 5000)), min_size=1, max_size=8))
def test_a_stream_after_other_bytes_seeks_within_itself(bits, prefix, read_through, seeks):
    # The file object is at the stream's start when the LZWFile is made:
    # offsets count from there, and seeking back to the start goes there.
    packed = checkpointed(bits)[0]
    raw = io.BytesIO(prefix + packed)
    raw.seek(len(prefix))
    with lzwpack.LZWFile(raw) as handle:
        if read_through:
            assert handle.read() == CHECKPOINTED
        for target, whence, size in seeks:
            # The same targets, whichever `whence` names them by.
            base = {io.SEEK_SET: 0, io.SEEK_CUR: handle.tell(),
                    io.SEEK_END: len(CHECKPOINTED)}[whence]
            landed = min(max(target, 0), len(CHECKPOINTED))
            assert handle.seek(target - base, whence) == landed == handle.tell()
            assert handle.read(size) == CHECKPOINTED[landed:landed + size]
        assert handle.seek(0) == 0 and handle.read(100) == CHECKPOINTED[:100]
    assert raw.getvalue()[:len(prefix)] == prefix


@pytest.mark.parametrize("bits", [9, 16])
def test_every_checkpoint_of_a_stream_after_other_bytes_resumes_there(bits):
    packed, _ = checkpointed(bits)
    raw = io.BytesIO(b"P" * 1000 + packed)
    raw.seek(1000)
    with lzwpack.LZWFile(raw) as handle:
        handle.seek(0, io.SEEK_END)
        points = handle._buffer.raw._checkpoints
        # Backward, each from a checkpoint of its own.
        for point in reversed(points):
            target = point[0] + 7
            assert handle.seek(target) == target
            assert handle.read(1000) == CHECKPOINTED[target:target + 1000]


def _one_shot(packed):
    """The output of the whole stream at once, and its fault (None if it
    has none), the serial way."""
    decompressor = lzwpack.LZWDecompressor()
    out = bytearray()
    try:
        feed_and_drain(decompressor, packed, max_lengths=(1 << 16,), out=out)
        decompressor._decompressor.finish()
    except lzwpack.LZWError as error:
        return bytes(out), str(error)
    return bytes(out), None


@functools.lru_cache(maxsize=None)
def written_by_the_reference():
    """A .Z file by the reference writer with checkpoints of both kinds:
    CLEARs every 2,000 codes in random bytes, then a dictionary that stays
    full for over 512 KiB of text. (Made once, and not a fixture, so that
    hypothesis does not print it.)"""
    data = random_bytes(3 << 16, seed=8) + (TEXT * 10)[:(9 << 16)]
    packed = z_file(z_codes(data, 11, clears=itertools.repeat(2000, 96)), 11)
    with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
        assert handle.read() == data
        handle.seek(0)  # takes the checkpoints met
        points = handle._buffer.raw._checkpoints
    assert sum(len(point) == 2 for point in points) >= 3
    assert sum(len(point) == 5 for point in points) >= 2
    return data, packed


@settings(max_examples=40, deadline=None)
@given(st.integers(3, 1 << 30), st.integers(1, 255), st.integers(0, 1500),
       st.lists(st.tuples(st.integers(-1 << 20, 1 << 20),
                          st.sampled_from([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END]),
                          st.integers(0, 100000)), min_size=1, max_size=10))
def test_damage_met_by_seeking_is_an_lzw_error_and_moves_nothing(at, flip, prefix_size, seeks):
    _, packed = written_by_the_reference()
    damaged = bytearray(packed)
    damaged[at % len(packed)] ^= flip
    expected, fault = _one_shot(bytes(damaged))
    raw = io.BytesIO(b"\xff" * prefix_size + damaged)
    raw.seek(prefix_size)
    with lzwpack.LZWFile(raw) as handle:
        for offset, whence, size in seeks:
            before = handle.tell()
            try:
                handle.seek(offset, whence)
            except lzwpack.LZWError as error:
                # A failed seek leaves the position where it was.
                assert str(error) == fault
                assert handle.tell() == before
            position = handle.tell()
            try:
                assert handle.read(size) == expected[position:position + size]
            except lzwpack.LZWError as error:
                assert str(error) == fault and handle.tell() <= len(expected)


def test_a_file_changed_under_a_reader_is_an_lzw_error():
    packed, _ = checkpointed(16)
    raw = io.BytesIO(packed)
    with lzwpack.LZWFile(raw) as handle:
        handle.seek(0, io.SEEK_END)
        output, _, _, stretch, fill_end = next(
            point for point in handle._buffer.raw._checkpoints if len(point) == 5)
        with raw.getbuffer() as view:
            # The codes that filled the dictionary, changed so that they no
            # longer can: the first of a stretch must be a byte. (Most
            # changes cannot be seen: .Z has no checksum.)
            view[stretch:stretch + 4] = b"\xff" * 4
        with pytest.raises(lzwpack.LZWError, match="the file changed while it was read"):
            handle.seek(output + 10)
        with raw.getbuffer() as view:
            view[stretch:stretch + 4] = packed[stretch:stretch + 4]
        raw.truncate(fill_end - 1)
        with pytest.raises(lzwpack.LZWError, match="the file changed while it was read"):
            handle.seek(output + 10)
        assert handle.seek(5) == 5 and handle.read(10) == CHECKPOINTED[5:15]


# ---------------------------------------------------------------------------
# Neither copied nor pickled, as bz2's and lzma's objects are not

def _fed(decompressor, packed):
    """A decompressor part way through `packed`, output pending."""
    decompressor.decompress(packed[:len(packed) // 2], 100)
    return decompressor


def _started_compressor():
    compressor = lzwpack.LZWCompressor()
    compressor.compress(TEXT)
    return compressor


def _copy_ways():
    protocols = range(pickle.HIGHEST_PROTOCOL + 1)
    return ([("copy", copy.copy), ("deepcopy", copy.deepcopy)]
            + [("pickle-%d" % protocol, lambda thing, protocol=protocol:
                pickle.dumps(thing, protocol)) for protocol in protocols])


@pytest.mark.parametrize("way", [way for _, way in _copy_ways()],
                         ids=[name for name, _ in _copy_ways()])
@pytest.mark.parametrize("ours, theirs, name", [
    (lambda: lzwpack.LZWCompressor(), bz2.BZ2Compressor, "LZWCompressor"),
    (_started_compressor, bz2.BZ2Compressor, "LZWCompressor"),
    (lambda: lzwpack.LZWDecompressor(), bz2.BZ2Decompressor, "LZWDecompressor"),
    (lambda: _fed(lzwpack.LZWDecompressor(), lzwpack.compress(TEXT)),
     lambda: _fed(bz2.BZ2Decompressor(), bz2.compress(TEXT)), "LZWDecompressor"),
    (lambda: _fed(_lzw.Decompressor(), lzwpack.compress(TEXT)), lzma.LZMADecompressor,
     "Decompressor"),
], ids=["compressor", "compressor-started", "decompressor", "decompressor-started", "native"])
def test_codec_objects_are_neither_copied_nor_pickled(ours, theirs, name, way):
    with pytest.raises(TypeError):
        way(theirs())
    thing = ours()
    with pytest.raises(TypeError) as refused:
        way(thing)
    assert re.fullmatch(r"cannot pickle '(\w+\.)*%s' object" % name, str(refused.value))


def test_a_decompressor_goes_on_after_a_copy_was_refused():
    packed = lzwpack.compress(TEXT)
    decompressor = lzwpack.LZWDecompressor()
    out = decompressor.decompress(packed[:1000])
    for way in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            way(decompressor)
    assert out + decompressor.decompress(packed[1000:]) == TEXT


# ---------------------------------------------------------------------------
# No data at all

@pytest.mark.parametrize("jobs", [1, 3])
def test_no_data_decompresses_to_nothing(jobs):
    # As gzip.decompress and bz2.decompress take it.
    for empty in (b"", bytearray(), memoryview(b"")):
        assert bz2.decompress(empty) == gzip.decompress(empty) == b""
        for max_length in (-1, None, 0, 7):
            assert lzwpack.decompress(empty, max_length=max_length, jobs=jobs) == b""


@pytest.mark.parametrize("jobs", [1, 3])
@pytest.mark.parametrize("short", [b"\x1f", b"\x1f\x9d", b"x"], ids=repr)
def test_a_short_header_is_still_an_error(short, jobs):
    with pytest.raises(lzwpack.LZWError):
        lzwpack.decompress(short, jobs=jobs)


def test_a_decompressor_fed_nothing_is_as_bz2s_and_lzmas():
    def state(decompressor):
        out = [decompressor.decompress(b""), decompressor.decompress(b"", -1),
               decompressor.decompress(b"")]
        return out, decompressor.needs_input, decompressor.eof, decompressor.unused_data

    ours = state(lzwpack.LZWDecompressor())
    assert ours == state(bz2.BZ2Decompressor()) == state(lzma.LZMADecompressor())
    assert ours == ([b"", b"", b""], True, False, b"")


def test_a_file_object_given_is_left_open():
    raw = io.BytesIO()
    with lzwpack.LZWFile(raw, "w") as handle:
        handle.write(TEXT)
    assert not raw.closed
    assert lzwpack.decompress(raw.getvalue()) == TEXT


def test_lzwpack_needs_no_numpy():
    script = ("import sys\nsys.modules['numpy'] = None\nimport lzwpack\n"
              "data = b'no numpy here ' * 1000\n"
              "assert lzwpack.decompress(lzwpack.compress(data, jobs=2)) == data\n")
    result = run([sys.executable, "-c", script])
    assert result.returncode == 0, result.stderr


# ---------------------------------------------------------------------------
# The tools that take file objects

@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    (root / "a.txt").write_bytes(TEXT)
    (root / "sub" / "b.bin").write_bytes(random_bytes(50000, seed=1))
    return root


def test_tarfile_reads_what_tar_writes_and_tar_reads_what_tarfile_writes(tmp_path, tree):
    if shutil.which("tar") is None or shutil.which("compress") is None:
        pytest.skip("needs tar and compress")
    made_by_tar = tmp_path / "by-tar.tar.Z"
    subprocess.run(["tar", "-cZf", str(made_by_tar), "-C", str(tmp_path), "tree"], check=True)
    with tarfile.open(fileobj=lzwpack.open(made_by_tar)) as archive:
        assert sorted(archive.getnames()) == ["tree", "tree/a.txt", "tree/sub", "tree/sub/b.bin"]
        # The safe filter where this Python has it (3.12, and backports).
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        archive.extractall(tmp_path / "out", **safe)
    assert (tmp_path / "out" / "tree" / "a.txt").read_bytes() == TEXT

    made_by_us = tmp_path / "by-us.tar.Z"
    with lzwpack.open(made_by_us, "wb") as handle, \
            tarfile.open(fileobj=handle, mode="w|") as archive:
        archive.add(str(tree), arcname="tree")
    (tmp_path / "back").mkdir()
    subprocess.run(["tar", "-xZf", str(made_by_us), "-C", str(tmp_path / "back")], check=True)
    assert (tmp_path / "back" / "tree" / "sub" / "b.bin").read_bytes() == \
        (tree / "sub" / "b.bin").read_bytes()


def test_copyfileobj_both_ways(tmp_path):
    data = TEXT * 7
    with lzwpack.open(tmp_path / "x.Z", "wb") as target:
        shutil.copyfileobj(io.BytesIO(data), target, 1000)
    out = io.BytesIO()
    with lzwpack.open(tmp_path / "x.Z") as source:
        shutil.copyfileobj(source, out, 777)
    assert out.getvalue() == data


def test_fsspec_opens_z_files_by_their_suffix(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    lzwpack.register_fsspec()
    lzwpack.register_fsspec()  # again: nothing changes
    path = tmp_path / "table.csv.Z"
    path.write_bytes(lzwpack.compress(b"a,b\n1,2\n3,4\n"))
    with fsspec.open(str(path), "rt", compression="infer") as handle:
        assert handle.read() == "a,b\n1,2\n3,4\n"
    with fsspec.open(str(tmp_path / "new.txt.Z"), "wb", compression="infer") as handle:
        handle.write(b"written through fsspec\n")
    assert lzwpack.decompress((tmp_path / "new.txt.Z").read_bytes()) == \
        b"written through fsspec\n"


@pytest.mark.python_bound  # its time is the cluster's and dask's; lzwpack's part is fsspec's, above
def test_dask_reads_every_line_of_every_file_on_a_cluster(tmp_path):
    pytest.importorskip("fsspec")
    bag = pytest.importorskip("dask.bag")
    distributed = pytest.importorskip("distributed")
    lines = []
    for number in range(4):
        text = "".join("file %d line %d\n" % (number, k) for k in range(2000))
        (tmp_path / ("part%d.txt.Z" % number)).write_bytes(lzwpack.compress(text.encode()))
        lines += text.splitlines(keepends=True)
    lzwpack.register_fsspec()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        # The workers are processes of their own: each needs "Z" too.
        client.run(lzwpack.register_fsspec)
        got = bag.read_text(str(tmp_path / "*.Z"), compression="infer").compute()
    assert sorted(got) == sorted(lines)
