"""The native decoder, lzwpack._lzw.Decompressor, against the independent
reference writers and decoder of z_reference: valid streams of every CLEAR
policy and width, damaged and crafted ones, fed in any pieces and drained
in any sizes, give the output and the fault of the whole stream at once."""

import io
import functools
import itertools
import os
import pickle
import random
import shutil
import struct
import subprocess
import sys
import threading
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from reference import random_bytes
from samples import (FILLED_BITS, TEXT, feed_and_drain, filling_inputs, stretch_codes, text_like,
                     widths_and_inputs)
from z_reference import (FAULT_WORDS, Fault, after_nine_bit_fill, cwlz_file, fault_of,
                         nine_bit_fill, reference_codes, reference_unpack, run_tool,
                         textbook_codes, what_compress_and_gzip_read, z_code_stream, z_codes,
                         z_file)

_lzw = pytest.importorskip("lzwpack._lzw")

pytestmark = pytest.mark.lzwpack

needs_compress = pytest.mark.skipif(shutil.which("compress") is None,
                                    reason="ncompress is not installed")

def unpack(packed, cuts=(), max_lengths=(), **options):
    """(output, fault's (kind, fields) or None) of a Decompressor fed `packed` cut at
    `cuts`, asked for max_lengths in turn (-1: everything) at each call and
    drained until it needs input; what follows a .lzw stream is counted as
    the one-shot functions count it."""
    decompressor = _lzw.Decompressor(**options)
    out = bytearray()
    try:
        _, after = feed_and_drain(decompressor, packed, cuts=cuts, max_lengths=max_lengths or [-1],
                                  out=out)
        if after:
            return bytes(out), ("bytes_after_codes", {"value": after})
        decompressor.finish()
    except _lzw.LZWError as error:
        assert isinstance(error, OSError)
        return bytes(out), fault_of(error)
    return bytes(out), None


def reference(packed, **options):
    try:
        return reference_unpack(packed, **options), None
    except Fault as fault:
        return fault.output, fault.value


def z_stream(data, bits, block_mode, policy):
    """A .Z file of `data` by the reference writer, CLEARs as `policy`
    says: "full" (when the dictionary fills), "stay" (never: it stays full),
    or a list of the codes of each stretch (0: an empty stretch, CLEAR
    after CLEAR)."""
    if not block_mode or policy == "stay":
        clears = ()
    elif policy == "full":
        clears = itertools.repeat(stretch_codes(bits))
    else:
        clears = [count for count in policy if count]
    stretches = z_codes(data, bits, block_mode, clears)
    if block_mode and not isinstance(policy, str):
        for at, count in enumerate(policy):
            if count == 0 and 0 < at < len(stretches):
                stretches.insert(at, [])
    return z_file(stretches, bits, block_mode)


def lzw_codes(data):
    [codes] = textbook_codes(data, 256)
    return codes


def lzw_stream(data):
    return cwlz_file(lzw_codes(data), len(data), zlib.crc32(data))


@functools.lru_cache(maxsize=None)
def long_text(size, seed):
    return text_like(size, seed)


@functools.lru_cache(maxsize=None)
def filled_then_text(bits, block_mode):
    """Random bytes that fill the dictionary, then text coded with it for
    long after (it stays full; at 9 bits the codes widen to 10 bits once it
    is full), and its .Z file."""
    data = random_bytes(30000 << max(0, bits - 13), seed=bits) + long_text(150000, 1)
    return data, z_stream(data, bits, block_mode, "stay")


# A .lzw dictionary never fills: inputs whose codes widen to 12 bits.
lzw_inputs = filling_inputs(FILLED_BITS).map(lambda case: case[1])
policies = st.one_of(st.sampled_from(["full", "stay"]),
                     st.lists(st.integers(0, 600), min_size=1, max_size=8))
cut_lists = st.lists(st.integers(0, 1 << 16), max_size=12)
max_length_lists = st.lists(st.sampled_from([-1, 0, 1, 2, 7, 100, 4096]), max_size=4)


# ---------------------------------------------------------------------------
# Valid streams


@pytest.mark.python_bound
@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(widths_and_inputs(), st.booleans(), policies, cut_lists, max_length_lists)
def test_valid_z_streams_decode_however_fed(case, block_mode, policy, cuts, max_lengths):
    bits, data = case
    packed = z_stream(data, bits, block_mode, policy)
    assert reference(packed) == (data, None)
    assert unpack(packed) == (data, None)
    assert unpack(packed, cuts, max_lengths) == (data, None)


@pytest.mark.parametrize("block_mode", [True, False], ids=["block", "no-block"])
@pytest.mark.parametrize("bits", range(9, 17))
def test_a_dictionary_that_fills_and_stays(bits, block_mode):
    data, packed = filled_then_text(bits, block_mode)
    assert unpack(packed) == (data, None)
    assert unpack(packed, range(0, len(packed), 8192), [8192]) == (data, None)
    assert unpack(packed, range(0, len(packed), 9), [10]) == (data, None)


@pytest.mark.python_bound
def test_entries_whose_strings_left_the_window():
    # A full dictionary made of the first part's strings (of a and b); more
    # output than the decoder holds (4 MiB) in which only "ab" of them comes
    # back (between bytes the first part does not hold); then the first
    # part again, from entries made megabytes ago, whose prefixes down to
    # "ab" are spelled before "ab" is copied.
    first = bytes(97 + (value & 1) for value in random_bytes(200000, seed=5))
    other = b"".join(b"ab" + bytes([value | 0x80]) for value in random_bytes(1700000, seed=6))
    data = first + other + first
    packed = z_stream(data, 16, True, "stay")
    assert unpack(packed) == (data, None)
    # .lzw: one dictionary that is never full.
    packed = lzw_stream(data)
    assert unpack(packed, range(0, len(packed), 65536)) == (data, None)


@needs_compress
@pytest.mark.parametrize("bits", range(10, 17))
@pytest.mark.parametrize("kind", ["text", "random"])
def test_what_compress_writes_at_every_width(bits, kind):
    # Text keeps a full dictionary for long; random bytes make compress
    # clear it when the ratio drops. (compress -b9 writes files that
    # compress -d itself does not read.)
    data = long_text(600000, 2) if kind == "text" else random_bytes(400000, seed=bits)
    packed = run_tool(["compress", "-c", "-b%d" % bits], data)
    assert unpack(packed) == (data, None)
    assert unpack(packed, range(0, len(packed), 10), [8192]) == (data, None)


@pytest.mark.python_bound
@settings(max_examples=100, deadline=None)
@given(lzw_inputs, cut_lists, max_length_lists, st.binary(max_size=5))
def test_valid_lzw_streams_and_what_follows(data, cuts, max_lengths, after):
    packed = lzw_stream(data)
    assert reference(packed) == (data, None)
    assert unpack(packed, cuts, max_lengths) == (data, None)
    decompressor = _lzw.Decompressor()
    assert decompressor.decompress(packed + after) == data
    assert decompressor.eof and not decompressor.needs_input
    assert decompressor.unused_data == after
    if after:
        with pytest.raises(_lzw.LZWError) as raised:
            decompressor.finish()
        assert fault_of(raised.value) == ("bytes_after_codes", {"value": len(after)})
    else:
        decompressor.finish()
    with pytest.raises(EOFError, match="End of stream already reached"):
        decompressor.decompress(b"")


# ---------------------------------------------------------------------------
# Damaged and crafted streams: the fault and the output before it are those
# of the reference, however the stream is fed.

def damage(packed, edits):
    packed = bytearray(packed)
    for kind, where, value in edits:
        if not packed:
            break
        at = where % len(packed)
        if kind == "flip":
            packed[at] ^= 1 << (value % 8)
        elif kind == "set":
            packed[at] = value
        elif kind == "cut":
            del packed[at:]
        elif kind == "drop":
            del packed[at]
        else:
            packed[at:at] = bytes([value])
    return bytes(packed)


edit_lists = st.lists(st.tuples(st.sampled_from(["flip", "set", "cut", "drop", "insert"]),
                                st.integers(0, 1 << 20), st.integers(0, 255)),
                      min_size=1, max_size=3)


@pytest.mark.python_bound
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(widths_and_inputs(), st.booleans(), policies, edit_lists, cut_lists, max_length_lists)
def test_damaged_z_streams_fail_as_the_reference(case, block_mode, policy, edits, cuts,
                                                 max_lengths):
    bits, data = case
    packed = damage(z_stream(data, bits, block_mode, policy), edits)
    expected = reference(packed)
    assert unpack(packed) == expected
    assert unpack(packed, cuts, max_lengths) == expected


code_lists = st.lists(st.lists(st.one_of(st.integers(0, 300), st.integers(0, 1 << 16),
                                         st.just(256)), max_size=700), min_size=1, max_size=4)


@pytest.mark.python_bound
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(code_lists, st.integers(9, 16), st.booleans(), cut_lists, max_length_lists)
def test_crafted_codes_fail_as_the_reference(stretches, bits, block_mode, cuts, max_lengths):
    # Any codes, of any value: too large ones spill into their neighbours,
    # which is one more crafted stream.
    packed = z_code_stream(stretches, bits, block_mode)
    expected = reference(packed)
    assert unpack(packed) == expected
    assert unpack(packed, cuts, max_lengths) == expected


lzw_edits = st.lists(st.tuples(st.sampled_from(["size", "count", "checksum", "version", "code"]),
                               st.integers(-40, 40), st.integers(0, 1 << 20)), max_size=3)


@pytest.mark.python_bound
@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(lzw_inputs, lzw_edits, edit_lists, cut_lists, max_length_lists)
def test_damaged_lzw_streams_fail_as_the_reference(data, fields, edits, cuts, max_lengths):
    codes = lzw_codes(data)
    size, count, checksum, version = len(data), len(codes), zlib.crc32(data), 1
    for field, delta, where in fields:
        if field == "size":
            size = max(0, size + delta)
        elif field == "count":
            count = max(0, count + delta)
        elif field == "checksum":
            checksum ^= 1 << (where % 32)
        elif field == "version":
            version = delta % 256
        elif codes:
            codes[where % len(codes)] = where % 700
    packed = cwlz_file(codes, size, checksum, count, version)
    if edits and edits[0][0] != "flip":
        packed = damage(packed, edits)
    expected = reference(packed)
    assert unpack(packed) == expected
    assert unpack(packed, cuts, max_lengths) == expected


@pytest.mark.python_bound
@pytest.mark.parametrize("bad_code", [None, 1000, 65535, 65536, 70000])
@pytest.mark.parametrize("short_by", [1, 5000])
def test_lzw_output_past_its_length_and_a_bad_code_in_the_same_batch(short_by, bad_code):
    # Codes are checked 2**16 at a time before their output counts: a bad
    # code after the output passes the header's length, in the same batch,
    # is the fault; one in a later batch is not reached.
    data = random_bytes(150000, seed=9)
    codes = lzw_codes(data)
    assert len(codes) > 70001
    if bad_code is not None:
        codes[bad_code] = 255 + bad_code + 1
    packed = cwlz_file(codes, len(data) - short_by, zlib.crc32(data))
    expected = reference(packed)
    assert expected[1] is not None
    assert unpack(packed) == expected
    assert unpack(packed, range(0, len(packed), 4099), [1 << 15, 3]) == expected
    assert unpack(packed[:len(packed) // 2]) == reference(packed[:len(packed) // 2])


def with_last_byte(packed, bits):
    return packed[:-1] + bytes([packed[-1] | bits])


# Each fault's words, once, from a stream of the reference writer.
FAULT_WORDING = [
    (b"", "empty input: not a .Z or .lzw file"),
    (b"\x1f", "truncated: 1 bytes, shorter than the 3-byte header"),
    (b"\x1f\x9d", "truncated: 2 bytes, shorter than the 3-byte header"),
    (b"CW", "truncated: 2 bytes, shorter than the 25-byte header"),
    (lzw_stream(b"abc")[:24], "truncated: 24 bytes, shorter than the 25-byte header"),
    (b"\x1f\x9e\x90", "not a .Z or .lzw file (bad magic bytes)"),
    (b"x", "not a .Z or .lzw file (bad magic bytes)"),
    (b"CWLz", "not a .Z or .lzw file (bad magic bytes)"),
    (b"\x1f\x9d\xb0a", "reserved flags 0x20 set in the header at byte 2"),
    (b"\x1f\x9d\xf0a", "reserved flags 0x60 set in the header at byte 2"),
    (b"\x1f\x9d\x88a", "codes of 8 bits are not supported (9 to 16)"),
    (b"\x1f\x9d\x91a", "codes of 17 bits are not supported (9 to 16)"),
    (cwlz_file([], 0, 0, version=2), "format version 2 is not supported"),
    (cwlz_file([], 0, 0, count=1 << 23), "the header is corrupt (8388608 codes)"),
    (cwlz_file([97], 2, 0), "the header is corrupt (2 bytes in 1 codes)"),
    (cwlz_file([], 0, 1), "checksum mismatch: the data is corrupt"),
    (lzw_stream(b"abcabc")[:-1], "truncated: 5 bytes of codes, 6 expected"),
    (z_code_stream([[256]]), "the first code is CLEAR, not a byte (at byte 3)"),
    (z_code_stream([[97, 98, 259]]), "code 259 is past the next free entry 258 (at byte 5)"),
    (z_code_stream([[97], [257]]), "code 257 at the start of a dictionary is not a byte (at byte 12)"),
    (z_code_stream([[97] * 256 + [1000]], bits=9),
     "code 1000 is past the last entry 511 of the full dictionary (at byte 291)"),
    (after_nine_bit_fill([65, 512, 512]),
     "code 512 after code 512: the full dictionary has no entry 512 to spell it from "
     "(at byte 293)"),
    (with_last_byte(cwlz_file([97, 98], 2, zlib.crc32(b"ab")), 0x80),
     "nonzero padding after the last code (at byte 27)"),
    (cwlz_file(reference_codes(b"abcabc"), 5, zlib.crc32(b"abcabc")),
     "the codes give more than the 5 bytes the header records"),
    (cwlz_file(reference_codes(b"abcabc"), 7, zlib.crc32(b"abcabc")),
     "the codes give 6 bytes, the header records 7"),
    (lzw_stream(b"abc") + b"xy", "2 unexpected bytes after the codes"),
]


@pytest.mark.parametrize("packed, message", FAULT_WORDING)
def test_each_fault_and_its_words(packed, message):
    expected = reference(packed)[1]
    assert fault_of(message) == expected
    decompressor = _lzw.Decompressor()
    with pytest.raises(_lzw.LZWError) as raised:
        decompressor.decompress(packed)
        decompressor.finish()
    assert str(raised.value) == message
    assert unpack(packed, range(len(packed)), [1])[1] == expected


def test_the_wording_table_has_every_kind():
    # (A code 512 refused for want of the code before it is met only where
    # decoding was resumed: test_resuming_at_a_512_is_refused has its words.)
    reached = {fault_of(message)[0] for _, message in FAULT_WORDING}
    assert reached | {"resumed_before_previous"} == set(FAULT_WORDS)


# ---------------------------------------------------------------------------
# The object


def test_a_fault_comes_after_the_output_before_it():
    packed = z_code_stream([[97, 98, 99, 300, 97]])
    decompressor = _lzw.Decompressor()
    assert decompressor.decompress(packed, 2) == b"ab"
    with pytest.raises(ValueError):
        decompressor.finish()  # output not read yet
    assert decompressor.decompress(b"") == b"c"
    assert not decompressor.needs_input
    # Then the fault, for good.
    for call in (lambda: decompressor.decompress(b""), lambda: decompressor.decompress(b"x"),
                 decompressor.finish, decompressor.finish):
        with pytest.raises(_lzw.LZWError) as raised:
            call()
        assert fault_of(raised.value) == ("past_next_free", {"code": 300, "limit": 259,
                                                             "offset": 6})


def test_max_length_needs_input_and_finish():
    data = TEXT[:50000]
    packed = z_stream(data, 12, True, "full")
    decompressor = _lzw.Decompressor()
    assert decompressor.decompress(packed[:2]) == b"" and decompressor.needs_input
    assert decompressor.bits is None and decompressor.format is None
    first = decompressor.decompress(packed[2:], 10)
    assert first == data[:10] and not decompressor.needs_input
    assert (decompressor.bits, decompressor.block_mode, decompressor.format) == (12, True, "Z")
    with pytest.raises(ValueError):
        decompressor.finish()
    assert decompressor.decompress(b"", 0) == b""
    rest = decompressor.decompress(b"", len(data) - 10)
    assert first + rest == data
    # All output given: nothing more to come without input.
    assert decompressor.needs_input and not decompressor.eof
    decompressor.finish()
    assert decompressor.unused_data == b""
    assert decompressor.codes_read > 0


@pytest.mark.parametrize("call, error", [
    (lambda d: d.decompress(b"", 1.5), TypeError),
    (lambda d: d.decompress(b"", "1"), TypeError),
    (lambda d: d.decompress(b"", None), TypeError),
    (lambda d: d.decompress("text"), TypeError),
    (lambda d: d.decompress(memoryview(b"abcdef")[::2]), BufferError),
    (lambda d: d.decompress(data=b""), TypeError),
    (lambda d: pickle.dumps(d), TypeError),
])
def test_bad_calls(call, error):
    decompressor = _lzw.Decompressor()
    with pytest.raises(error):
        call(decompressor)
    # Nothing was taken: the object still works.
    assert decompressor.decompress(z_code_stream([[97, 98]])) == b"ab"


@pytest.mark.parametrize("options, error", [
    ({"bits": 8}, ValueError), ({"bits": 17}, ValueError), ({"bits": 12.0}, TypeError),
    ({"bits": True}, TypeError), ({"offset": 3}, ValueError),
    ({"bits": 12, "offset": -1}, ValueError), ({"checkpoint_every": -1}, ValueError),
    ({"checkpoint_every": 1.0}, TypeError), ({"nonsense": 1}, TypeError),
])
def test_bad_options(options, error):
    with pytest.raises(error):
        _lzw.Decompressor(**options)


def test_options_are_keywords():
    with pytest.raises(TypeError):
        _lzw.Decompressor(12)


def test_memoryview_bytearray_and_array_input():
    import array
    data = TEXT[:20000]
    packed = z_stream(data, 16, True, "full")
    for kind in (bytes, bytearray, memoryview, lambda b: array.array("B", b)):
        assert _lzw.Decompressor().decompress(kind(packed)) == data


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.integers(0, 5000), st.sampled_from(["full", (300, 5, 0, 700, 1, 2000)]),
       st.integers(9, 16), st.integers(0, 1 << 16))
def test_checkpoints_resume_where_they_say(every, policy, bits, damaged_at):
    data, packed = checkpointed(bits, policy)
    decompressor = _lzw.Decompressor(checkpoint_every=every)
    assert decompressor.decompress(packed) == data
    points = decompressor.checkpoints
    assert points[0] == (0, 3)
    assert all(b[0] - a[0] >= every and b[1] > a[1] for a, b in zip(points, points[1:]))
    if every == 0 and policy == "full" and bits <= 13:
        # Dictionaries of up to 13 bits fill more than once in this data.
        assert len(points) > 2
    broken = damage(packed, [("flip", damaged_at, damaged_at)])
    whole = unpack(broken)
    for output, offset in points:
        # From a checkpoint on: the same output, and the same fault, at the
        # same file offset.
        resumed = unpack(packed[offset:], bits=bits, block_mode=True, offset=offset)
        assert resumed == (data[output:], None)
        if damaged_at % len(packed) >= offset and whole[1] is not None:
            assert unpack(broken[offset:], bits=bits, offset=offset)[1] == whole[1]


@functools.lru_cache(maxsize=None)
def checkpointed(bits, policy):
    """Text, random bytes, text, and its .Z file with CLEARs as `policy`
    says."""
    data = TEXT[:40000] + random_bytes(3000, seed=2) + TEXT[-20000:]
    return data, z_stream(data, bits, True, policy)


def test_checkpoints_of_a_resumed_decoder_count_from_its_own_start():
    packed = z_stream(TEXT[:30000], 9, True, "full")
    points = _lzw.Decompressor(checkpoint_every=0)
    points.decompress(packed)
    output, offset = points.checkpoints[3]
    resumed = _lzw.Decompressor(bits=9, offset=offset, checkpoint_every=0)
    assert resumed.decompress(packed[offset:]) == TEXT[output:30000]
    assert resumed.checkpoints == [(a - output, b) for a, b in points.checkpoints[3:]]


@functools.lru_cache(maxsize=None)
def stays_full(bits, block_mode):
    """Long enough, in a dictionary that fills and stays full, for several
    full checkpoints (at least 256 KiB of output apart): data and its .Z."""
    data = long_text(1200000, 3) + random_bytes(100000, seed=3)
    return data, z_stream(data, bits, block_mode, "stay")


def full_points(packed, cuts=(), max_lengths=()):
    decompressor = _lzw.Decompressor()
    feed_and_drain(decompressor, packed, cuts=cuts, max_lengths=max_lengths or [-1], keep=False)
    return decompressor.full_checkpoints


@pytest.mark.parametrize("bits, block_mode", [(9, True), (12, False), (16, True)])
def test_full_checkpoints_resume_where_they_say(bits, block_mode):
    data, packed = stays_full(bits, block_mode)
    points = full_points(packed)
    assert len(points) >= 2
    assert all(b[0] - a[0] >= 1 << 18 for a, b in zip(points, points[1:]))
    broken = damage(packed, [("flip", len(packed) - 50, len(packed) - 50)])
    whole = unpack(broken)
    for output, byte, j, stretch, fill_end in points:
        for source, expected in ((packed, (data[output:], None)),
                                 (broken, (whole[0][output:], whole[1]))):
            resumed = _lzw.Decompressor(bits=bits, block_mode=block_mode, offset=stretch)
            resumed.resume_full(source[stretch:fill_end], byte, j)
            out = bytearray()
            try:
                out += resumed.decompress(source[byte:])
                resumed.finish()
                fault = None
            except _lzw.LZWError as error:
                fault = fault_of(error)
            # The same output from there on, and the same fault at the
            # same file offset.
            assert (bytes(out), fault) == expected
    # Codes that do not fill the dictionary, or a decoder not fresh.
    output, byte, j, stretch, fill_end = points[0]
    with pytest.raises(ValueError):
        _lzw.Decompressor(bits=bits, block_mode=block_mode, offset=stretch).resume_full(
            packed[stretch:fill_end - 1], byte, j)
    used = _lzw.Decompressor(bits=bits, block_mode=block_mode, offset=stretch)
    used.decompress(packed[stretch:stretch + 100])
    with pytest.raises(ValueError):
        used.resume_full(packed[stretch:fill_end], byte, j)


@settings(max_examples=15, deadline=None)
@given(st.lists(st.integers(0, 400000), max_size=8),
       st.lists(st.sampled_from([-1, 0, 5000, 65536, 100000]), max_size=3))
def test_full_checkpoints_are_the_same_however_fed(cuts, max_lengths):
    packed = stays_full(16, True)[1]
    assert full_points(packed, cuts, max_lengths) == full_points(packed)


def test_one_object_shared_by_threads():
    # Numbered records drained in pieces of whole records by 8 threads:
    # each comes out once, and each piece is a run of them.
    count = 200000
    data = b"".join(struct.pack(">I", k) for k in range(count))
    packed = z_stream_fast(data)
    decompressor = _lzw.Decompressor()
    assert decompressor.decompress(packed, 0) == b""
    pieces = []

    def drain():
        while True:
            piece = decompressor.decompress(b"", 4 * 97)
            if not piece:
                return
            pieces.append(piece)

    threads = [threading.Thread(target=drain) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    numbers = sorted(n for piece in pieces for (n,) in struct.iter_unpack(">I", piece))
    assert numbers == list(range(count))
    assert decompressor.needs_input


def z_stream_fast(data):
    """A .Z file of `data` by compress, where it is there, else the reference."""
    if shutil.which("compress"):
        return run_tool(["compress", "-c", "-b16"], data)
    return z_stream(data, 16, True, "full")


# ---------------------------------------------------------------------------
# Unpacking on threads: the output, the fault and the output before it, and
# the codes read are those of one decoder fed the whole stream, however
# many threads, however the input is cut into tasks and read.

def parallel(packed, jobs, task_bytes=1 << 20, reads=(1 << 20,), descriptors=False):
    """(output, fault's (kind, fields) or None, codes read) of unpack_parallel:
    read through a callable, or with `descriptors` from a pipe written in
    pieces of `reads` and written to a file."""
    if descriptors:
        return parallel_on_descriptors(packed, jobs, task_bytes, reads)
    source = {"at": 0, "turn": 0}

    def read(size):
        piece = reads[source["turn"] % len(reads)]
        source["turn"] += 1
        start = source["at"]
        source["at"] = min(len(packed), start + min(size, piece))
        return packed[start:source["at"]]

    out = []
    try:
        done, codes = _lzw.unpack_parallel(read, out.append, jobs, task_bytes=task_bytes)
    except _lzw.LZWError as error:
        return b"".join(out), fault_of(error), None
    assert done == len(packed)
    return b"".join(out), None, codes


def parallel_on_descriptors(packed, jobs, task_bytes, reads):
    import tempfile
    read_end, write_end = os.pipe()

    def feed():
        with open(write_end, "wb", buffering=0) as pipe:
            at = 0
            try:
                for size in itertools.cycle(reads):
                    if at >= len(packed):
                        break
                    pipe.write(packed[at:at + size])
                    at += size
            except BrokenPipeError:
                pass  # a fault ended the reading before the end

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        with open(read_end, "rb") as pipe, tempfile.TemporaryFile() as out:
            try:
                done, codes, written = _lzw.unpack_parallel(pipe.fileno(), out.fileno(), jobs,
                                                            task_bytes=task_bytes)
            except _lzw.LZWError as error:
                out.seek(0)
                return out.read(), fault_of(error), None
            out.seek(0)
            output = out.read()
    finally:
        feeder.join()
    assert (done, written) == (len(packed), len(output))
    return output, None, codes


def serial_codes(packed):
    decompressor = _lzw.Decompressor()
    decompressor.decompress(packed)
    return decompressor.codes_read


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(widths_and_inputs(), st.booleans(), policies, st.one_of(st.just([]), edit_lists),
       st.sampled_from([1, 2, 3, 8]), st.integers(1, 3000),
       st.lists(st.integers(1, 5000), min_size=1, max_size=4), st.booleans())
def test_parallel_unpack_is_the_serial_one(case, block_mode, policy, edits, jobs, task_bytes,
                                           reads, descriptors):
    bits, data = case
    packed = damage(z_stream(data, bits, block_mode, policy), edits)
    output, fault = unpack(packed)
    got = parallel(packed, jobs, task_bytes, reads, descriptors)
    assert got[:2] == (output, fault)
    if fault is None:
        assert got[2] == serial_codes(packed)


@pytest.mark.parametrize("block_mode", [True, False], ids=["block", "no-block"])
@pytest.mark.parametrize("bits", range(9, 17))
def test_parallel_unpack_inside_a_dictionary_that_stays_full(bits, block_mode):
    # Tasks start inside the full dictionary and make it again from the
    # codes that filled it: all of them, 256 at 9 bits.
    data, packed = filled_then_text(bits, block_mode)
    for jobs, task_bytes, descriptors in ((1, 5000, False), (4, 777, False),
                                          (3, 1 << 20, False), (4, 777, True)):
        assert parallel(packed, jobs, task_bytes, descriptors=descriptors)[:2] == (data, None)
    # Damage after the dictionary is full: the same fault, the same output
    # before it.
    broken = damage(packed, [("set", len(packed) * 2 // 3, 0xFF), ("set", len(packed) * 2 // 3 + 1, 0xFF)])
    assert parallel(broken, 4, 999)[:2] == unpack(broken)


@needs_compress
def test_parallel_unpack_of_what_compress_writes():
    data = long_text(700000, 4) + random_bytes(300000, seed=4) + long_text(200000, 5)
    packed = run_tool(["compress", "-c", "-b16"], data)
    assert parallel(packed, 4, 20000, [4096, 65536]) == (data, None, serial_codes(packed))


def test_parallel_unpack_of_many_tiny_stretches():
    stretches = [[97 + k % 26, 98, 257] for k in range(20000)]
    packed = z_code_stream(stretches)
    expected = unpack(packed)
    assert expected[1] is None
    assert parallel(packed, 4, 1000) == expected + (serial_codes(packed),)


@pytest.mark.parametrize("packed", [
    b"", b"\x1f", b"\x1f\x9d", b"\x1f\x9d\x20abc", b"junk", lzw_stream(TEXT[:20000]),
    lzw_stream(TEXT[:20000]) + b"more", lzw_stream(TEXT[:20000])[:-3],
], ids=["empty", "one-byte", "two-bytes", "bad-bits", "junk", "lzw", "lzw-and-more", "lzw-cut"])
def test_parallel_unpack_of_what_is_not_a_good_z_file(packed):
    got = parallel(packed, 4, 100, [7])
    assert got[:2] == unpack(packed)


def test_parallel_unpack_callbacks_and_their_exceptions():
    data = long_text(300000, 6)
    packed = z_stream(data, 12, True, "full")
    seen = []

    def progress(count):
        seen.append(count)

    out = []
    feed = iter(packed[at:at + 1000] for at in range(0, len(packed), 1000))
    result = _lzw.unpack_parallel(lambda size: next(feed, b""), out.append, 3, progress,
                                  task_bytes=5000)
    assert b"".join(out) == data and result[0] == len(packed)
    assert seen == sorted(seen) and seen[-1] == len(packed)

    class Stop(Exception):
        pass

    def read_then_stop(size, state={"left": 5}):
        state["left"] -= 1
        if state["left"] < 0:
            raise Stop
        return packed[:1000 * (5 - state["left"])][-1000:]

    with pytest.raises(Stop):
        _lzw.unpack_parallel(read_then_stop, lambda piece: None, 4, task_bytes=500)

    def write_then_stop(piece, state={"calls": 0}):
        state["calls"] += 1
        if state["calls"] == 3:
            raise Stop

    with pytest.raises(Stop):
        _lzw.unpack_parallel(io_reader(packed), write_then_stop, 4, task_bytes=500)
    for jobs, error in ((0, ValueError), ("2", TypeError), (2.0, TypeError)):
        with pytest.raises(error):
            _lzw.unpack_parallel(io_reader(packed), out.append, jobs)


def io_reader(data):
    import io
    return io.BytesIO(data).read


@pytest.mark.slow
def test_entries_unused_for_four_gib_of_output():
    # The decoder keeps the low 32 bits of the output offset where each
    # entry's string is. Entries made early (pairs of bytes) and not used
    # again until 2**32 bytes later, in a full dictionary that one long
    # entry keeps busy, must not be taken for strings in the window.
    chain = 4096  # codes 257.. make "aa", "aaa", ... up to 4096 a's
    rng = random_bytes(65280, seed=12)
    codes = [97] + [256 + j for j in range(1, chain)]
    singles = [98 + value % 25 for value in rng[:65280 - chain]]
    codes += singles  # code numbers chain .. 65279: the dictionary fills
    before = chain * (chain + 1) // 2  # output of the chain
    # Entry 256 + j, j > chain, is singles[j - 1 - chain] + singles[j - chain],
    # its string written at output offset before + j - 1 - chain.
    picked = range(chain + 30000, chain + 31000)
    made = before + len(singles)
    repeats = (before + 30000 + (1 << 32) + 300000 - made) // chain
    codes += [256 + chain - 1] * repeats
    codes += [256 + j for j in picked]
    packed = z_code_stream([codes], bits=16)
    tail = b"".join(bytes(singles[j - 1 - chain:j + 1 - chain]) for j in picked)
    total = made + repeats * chain + len(tail)
    decompressor = _lzw.Decompressor()
    got = 0
    last = b""
    piece = decompressor.decompress(packed, 64 << 20)
    while piece:
        got += len(piece)
        last = (last + piece)[-len(tail):]
        piece = decompressor.decompress(b"", 64 << 20)
    assert got == total
    assert last == tail


# ---------------------------------------------------------------------------
# A 9-bit dictionary that is full and goes on: its codes are 10 bits wide,
# and compress and gzip take code 512, their next free entry, for the
# previous string plus its first byte (making no entry). lzwpack reads what
# both read alike and refuses the rest, by every entry point.

NINE_BIT_FULL = [
    ("512 once", [65, 512, 66], ()),
    ("512 first", [512], ()),
    ("512 after entries", [300, 512, 97, 512, 511, 512, 400], ()),
    ("512 repeated", [65, 512, 512, 512, 66], ()),
    ("512 after 512 later on", [300, 512, 97, 512, 512], ()),
    ("513", [65, 513, 66], ()),
    ("1023", [1023], ()),
    ("every code past 512", list(range(513, 1024)), ()),
    ("CLEAR after 512", [65, 512, 256], ([97, 98, 257, 258],)),
    ("CLEAR right after the fill", [256], ([512 - 256, 97, 257],)),
]


def nine_bit_cases():
    for name, codes, later in NINE_BIT_FULL:
        for block_mode in (True, False):
            if 256 in codes and not block_mode:
                continue
            yield pytest.param(after_nine_bit_fill(codes, block_mode, later),
                               id="%s-%s" % (name.replace(" ", "-"),
                                             "block" if block_mode else "no-block"))


def unpack_command(path, jobs):
    return subprocess.run([sys.executable, "-m", "lzwpack", "unpack", "-c", "-q", "-j", str(jobs),
                           str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300)


def entry_points(packed, tmp_path):
    """(output, fault's (kind, fields) or None) of each way of reading `packed`."""
    import lzwpack
    got = {}
    for jobs in (1, 4):
        try:
            got["decompress -j%d" % jobs] = lzwpack.decompress(packed, jobs=jobs), None
        except lzwpack.LZWError as error:
            got["decompress -j%d" % jobs] = None, fault_of(error)
    decompressor = lzwpack.LZWDecompressor()
    out = bytearray()
    try:
        feed_and_drain(decompressor, packed, 7, out=out)
        out += decompressor.decompress(b"")  # a fault after the last output
        got["LZWDecompressor in pieces"] = bytes(out), None
    except lzwpack.LZWError as error:
        got["LZWDecompressor in pieces"] = bytes(out), fault_of(error)
    try:
        with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
            whole = handle.read()
            middle = len(whole) // 2
            handle.seek(middle)
            assert handle.read() == whole[middle:]
            handle.seek(1)
            assert handle.read(middle) == whole[1:1 + middle]
        got["LZWFile"] = whole, None
    except lzwpack.LZWError as error:
        got["LZWFile"] = None, fault_of(error)
    path = tmp_path / "crafted.Z"
    path.write_bytes(packed)
    for jobs in (1, 4):
        done = unpack_command(path, jobs)
        error = done.stderr.decode()
        assert (done.returncode == 0) == (error == ""), error
        fault = fault_of(error.strip().split(": ", 3)[-1]) if error else None
        got["unpack -j%d" % jobs] = done.stdout, fault
    return got


@needs_compress
@pytest.mark.parametrize("packed", list(nine_bit_cases()))
def test_after_a_nine_bit_dictionary_fills_as_compress_and_gzip_read(packed, tmp_path):
    theirs = what_compress_and_gzip_read(packed)
    expected = reference(packed)
    if theirs is not None:
        assert expected == (theirs, None)
    else:
        assert "offset" in expected[1][1], expected
    for way, (output, fault) in entry_points(packed, tmp_path).items():
        assert fault == expected[1], way
        # Before a fault: nothing from the one-shot calls, some of what the
        # reference gives before it from the others.
        if fault is None:
            assert output == expected[0], way
        else:
            assert output is None or expected[0].startswith(output), way
    assert unpack(packed, range(len(packed)), [1]) == expected


def nine_bit_long_stream(block_mode, count=1200000, twice_at=None):
    """A 9-bit .Z file whose full dictionary goes on for `count` codes, two
    groups of 8 in three of them starting with code 512 (every 4096th code
    too, where full checkpoints may be, in a third of them), more 512s here
    and there, never two in a row but at code `twice_at`."""
    rng = random.Random(512)
    codes = []
    for k in range(count):
        if k % 8 == 0 and (k // 8) % 3:
            if codes and codes[-1] == 512:
                codes[-1] = 98
            codes.append(512)
        else:
            code = rng.randrange(513)
            if code == 256 or code == 512 and codes and codes[-1] == 512:
                code = 97  # no CLEAR, no 512 after 512
            codes.append(code)
    if twice_at is not None:
        codes[twice_at:twice_at + 2] = [512, 512]
    # after_nine_bit_fill(codes, block_mode), by the fast writer.
    return z_file([nine_bit_fill(block_mode) + codes], 9, block_mode)


@pytest.fixture(scope="module", params=[True, False], ids=["block", "no-block"])
def long_nine_bit(request):
    return nine_bit_long_stream(request.param), request.param


@needs_compress
def test_a_long_nine_bit_full_dictionary_cut_for_threads_and_seeks(long_nine_bit, tmp_path):
    # Places to cut are group boundaries, most of which hold code 512
    # here: a decoder resumed there would not know the code before it.
    packed, block_mode = long_nine_bit
    expected = what_compress_and_gzip_read(packed)
    assert expected is not None and len(packed) > 2 << 19  # three tasks at least
    assert unpack(packed) == (expected, None)
    for jobs, task_bytes in ((4, 777), (3, 20000), (2, 1 << 20)):
        assert parallel(packed, jobs, task_bytes)[:2] == (expected, None)
    points = full_points(packed)
    assert len(points) >= 3
    # Each 4096th code of the run of 10-bit codes (which starts as the
    # dictionary fills) may be a full checkpoint, but not where it is 512.
    fill = 256 if block_mode else 257
    assert {(j - fill) % 4096 for _, _, j, _, _ in points} == {0}
    assert {(j - fill) // 8 % 3 for _, _, j, _, _ in points} == {0}
    for output, byte, j, stretch, fill_end in points:
        resumed = _lzw.Decompressor(bits=9, block_mode=block_mode, offset=stretch)
        resumed.resume_full(packed[stretch:fill_end], byte, j)
        assert resumed.decompress(packed[byte:]) == expected[output:]
    import lzwpack
    with lzwpack.LZWFile(io.BytesIO(packed)) as handle:
        handle.seek(0, io.SEEK_END)
        for offset in (len(expected) - 5, 700001, 300000, len(expected) // 2, 1 << 20):
            handle.seek(offset)
            assert handle.read(1000) == expected[offset:offset + 1000]
    path = tmp_path / "long.Z"
    path.write_bytes(packed)
    for jobs in (1, 4):
        done = unpack_command(path, jobs)
        assert (done.returncode, done.stderr, done.stdout == expected) == (0, b"", True)


@pytest.mark.parametrize("block_mode", [True, False], ids=["block", "no-block"])
def test_a_512_after_a_512_deep_in_a_full_dictionary_fails_alike_on_threads(block_mode):
    packed = nine_bit_long_stream(block_mode, 300000, twice_at=200005)
    expected = unpack(packed)
    assert expected[1] and expected[1][0] == "full_code_after_itself"
    for jobs, task_bytes in ((4, 777), (3, 20000)):
        assert parallel(packed, jobs, task_bytes)[:2] == expected


def test_resuming_at_a_512_is_refused():
    # Full checkpoints and the parallel unpack's cuts are never made before
    # code 512; one asked for there gets an error, not a wrong string. The
    # 256 codes that fill the dictionary end on a group boundary, at byte
    # 291; code number 264, 8 codes of 10 bits later, is 512, and 272 is 73.
    after = [65, 97, 98, 99, 100, 101, 102, 103, 512, 66, 67, 68, 69, 70, 71, 72, 73, 512, 74]
    packed = after_nine_bit_fill(after)
    resumed = _lzw.Decompressor(bits=9, offset=3)
    resumed.resume_full(packed[3:291], 301, 264)
    with pytest.raises(_lzw.LZWError, match=r"^code 512 needs the code before it, where decoding "
                       r"was resumed \(at byte 301\)$"):
        resumed.decompress(packed[301:])
    resumed = _lzw.Decompressor(bits=9, offset=3)
    resumed.resume_full(packed[3:291], 311, 272)
    assert resumed.decompress(packed[311:]) == b"IIIJ" == reference(packed)[0][-4:]


@pytest.mark.parametrize("bits", [10, 12])
def test_resuming_before_the_highest_code(bits):
    # Resumed inside a full dictionary of 10 bits or more, the first code
    # may be the last entry, 2**bits - 1.
    fill = (1 << bits) - 256  # codes that fill it, block mode: bytes will do
    packed = z_code_stream([[k % 256 for k in range(fill)] + [(1 << bits) - 1, 65]], bits)
    # The fill ends on a group boundary (whole groups at every width).
    widths = [max(9, min(bits, (256 + j).bit_length())) for j in range(fill)]
    fill_end = 3 + sum(widths) // 8
    whole = reference(packed)
    assert whole[1] is None
    resumed = _lzw.Decompressor(bits=bits, offset=3)
    resumed.resume_full(packed[3:fill_end], fill_end, fill)
    tail = resumed.decompress(packed[fill_end:])
    # Its string (two bytes: the entry of the last two filling codes), then A.
    assert tail == whole[0][-3:]
