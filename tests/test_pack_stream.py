"""The native pack driver (lzwpack._lzw.pack_stream) behind the command and
compress(): for every source (a buffer, a file read with pread, a read
callable) and number of threads, byte for byte the blocks packed one by one
with pack_block; its errors, and its threads gone however it ends."""

import os
import subprocess
import sys
import tempfile
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

_lzw = pytest.importorskip("lzwpack._lzw")
import lzwpack  # noqa: E402
from samples import long_mixed  # noqa: E402

pytestmark = pytest.mark.lzwpack

BLOCK = _lzw.BLOCK_SIZE


def sample(size):
    """Mixed bytes (text-like, random, runs, few values), so that
    dictionaries fill, are kept and clear: a prefix of one sample made
    once a session."""
    assert size <= len(long_mixed())
    return long_mixed()[:size]


def serial(data, bits=16):
    """The body packed block by block on this thread."""
    return serial_blocks(data, bits)[0]


def serial_blocks(data, bits=16):
    """The body packed block by block on this thread, and its codes."""
    key = (len(data), bits, hash(data))
    if key not in _SERIAL:
        blocks = [_lzw.pack_block(data[at:at + BLOCK], bits, at + BLOCK >= len(data))
                  for at in range(0, len(data), BLOCK)]
        _SERIAL[key] = (b"".join(body for body, _ in blocks), sum(codes for _, codes in blocks))
    return _SERIAL[key]


_SERIAL = {}  # the serial packings of the samples, made once a session


def threads():
    return len(os.listdir("/proc/self/task"))


def assert_threads_gone(before):
    """No thread left beyond `before`: a joined thread's entry in /proc can
    outlast the join by a moment, so that is waited for, briefly."""
    deadline = time.monotonic() + 2
    while threads() > before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert threads() == before


def run(source, data, jobs, bits=16, tmp_path=None, chunks=None):
    """pack_stream's output and its (bytes in, codes) for `data` given as
    `source`."""
    pieces = []
    write = lambda view: pieces.append(bytes(view))  # noqa: E731
    if source == "data":
        result = _lzw.pack_stream(write, bits, jobs, data=data)
    elif source == "fd":
        path = tmp_path / "input"
        path.write_bytes(b"head" + data)
        with open(path, "rb") as handle:
            result = _lzw.pack_stream(write, bits, jobs, fd=handle.fileno(), offset=4,
                                      size=len(data))
    elif source == "pipe":
        return run_on_descriptors(data, jobs, bits, chunks)
    else:
        at = [0]
        sizes = iter(chunks or [])

        def read(size):
            step = min(size, next(sizes, size))
            piece = data[at[0]:at[0] + step]
            at[0] += len(piece)
            return piece

        result = _lzw.pack_stream(write, bits, jobs, read=read)
    return b"".join(pieces), result


def run_on_descriptors(data, jobs, bits, chunks):
    """pack_stream reading a pipe written in pieces of `chunks` (then the
    rest) and writing a file."""
    read_end, write_end = os.pipe()

    def feed():
        with open(write_end, "wb", buffering=0) as pipe:
            at = 0
            for size in chunks or []:
                pipe.write(data[at:at + size])
                at += size
            pipe.write(data[at:])

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        with open(read_end, "rb") as pipe, tempfile.TemporaryFile() as out:
            done, codes, written = _lzw.pack_stream(out.fileno(), bits, jobs,
                                                    read=pipe.fileno())
            out.seek(0)
            body = out.read()
    finally:
        feeder.join()
    assert written == len(body)
    return body, (done, codes)


SIZES = [0, 1, 1000, BLOCK, BLOCK + 1, 2 * BLOCK + 777]


@pytest.mark.parametrize("size", SIZES)
@pytest.mark.parametrize("source", ["data", "fd", "read", "pipe"])
@pytest.mark.parametrize("jobs", [1, 2, 5])
def test_every_source_and_job_count_packs_as_the_blocks_one_by_one(tmp_path, size, source,
                                                                   jobs):
    data = sample(size)
    body, (done, codes) = run(source, data, jobs, tmp_path=tmp_path)
    assert (body, codes) == serial_blocks(data)
    assert done == size


@settings(max_examples=8, deadline=None)
@given(st.integers(0, 2 * BLOCK + 100), st.lists(st.integers(1, 3 * BLOCK), max_size=30),
       st.sampled_from([1, 3]), st.integers(9, 16), st.sampled_from(["read", "pipe"]))
def test_reads_of_any_size_give_the_same_blocks(size, chunks, jobs, bits, source):
    data = sample(size)
    body, (done, _) = run(source, data, jobs, bits=bits, chunks=chunks)
    assert done == size
    assert body == serial(data, bits)


def test_compress_is_the_header_and_the_body():
    data = sample(BLOCK + 5000)
    for jobs in (1, 4):
        assert lzwpack.compress(data, 12, jobs=jobs) == b"\x1f\x9d\x8c" + serial(data, 12)


@pytest.mark.parametrize("jobs", [1, 3])
def test_a_file_shorter_than_said_is_a_shrunk_file(tmp_path, jobs):
    path = tmp_path / "input"
    path.write_bytes(sample(BLOCK + 10))
    before = threads()
    with open(path, "rb") as handle, pytest.raises(EOFError, match="file shrank"):
        _lzw.pack_stream(lambda view: None, 16, jobs, fd=handle.fileno(), size=3 * BLOCK)
    assert_threads_gone(before)


def test_a_read_error_of_the_file_is_an_oserror(tmp_path):
    with pytest.raises(OSError) as caught:
        _lzw.pack_stream(lambda view: None, 16, 2, fd=os.open(tmp_path, os.O_RDONLY),
                         size=2 * BLOCK)
    assert caught.value.errno == 21  # EISDIR


class Stop(Exception):
    pass


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("failing", ["write", "read", "progress"])
@pytest.mark.parametrize("error", [Stop, KeyboardInterrupt])
def test_an_error_of_a_callback_ends_the_run_with_its_threads(failing, error, jobs):
    data = sample(3 * BLOCK)
    calls = {"write": 0, "read": 0, "progress": 0}
    at = [0]

    def callback(name, value):
        calls[name] += 1
        if name == failing and calls[name] == 2:
            raise error
        return value

    def read(size):
        piece = data[at[0]:at[0] + size]
        at[0] += len(piece)
        return callback("read", piece)

    before = threads()
    with pytest.raises(error):
        _lzw.pack_stream(lambda view: callback("write", None), 16, jobs, read=read,
                         progress=lambda done: callback("progress", None))
    assert_threads_gone(before)


def test_the_views_written_are_released_after_the_call():
    kept = []
    _lzw.pack_stream(kept.append, 16, 1, data=sample(5000))
    with pytest.raises(ValueError):
        bytes(kept[0])


def test_progress_counts_the_bytes_read():
    seen = []
    size = 2 * BLOCK + 3
    _lzw.pack_stream(lambda view: None, 16, 3, data=sample(size), progress=seen.append)
    assert seen == [BLOCK, 2 * BLOCK, size]


@pytest.mark.parametrize("arguments, error", [
    ({}, TypeError),
    ({"data": b"ab", "read": lambda size: b""}, TypeError),
    ({"data": b"ab", "jobs": 0}, ValueError),
    ({"data": b"ab", "bits": 17}, ValueError),
    ({"data": "text"}, TypeError),
    ({"read": lambda size: b"x" * (size + 1)}, ValueError),
    ({"read": lambda size: "text"}, TypeError),
    ({"fd": 0, "size": -1}, ValueError),
    ({"fd": 0, "offset": -1, "size": 10}, ValueError),
])
def test_bad_calls_are_refused(arguments, error):
    arguments = dict(arguments)
    bits, jobs = arguments.pop("bits", 16), arguments.pop("jobs", 2)
    with pytest.raises(error):
        _lzw.pack_stream(lambda view: None, bits, jobs, **arguments)


def test_a_regular_file_as_standard_input_packs_from_where_it_stands(tmp_path):
    data = sample(BLOCK + 99)
    path = tmp_path / "input"
    path.write_bytes(data)
    with open(path, "rb") as handle:
        handle.seek(10)
        done = subprocess.run([sys.executable, "-m", "lzwpack", "pack", "-q", "-j", "2"],
                              stdin=handle, stdout=subprocess.PIPE, check=True)
        # and leaves it read to the end, as a reader of it would
        assert os.lseek(handle.fileno(), 0, os.SEEK_CUR) == len(data)
    assert done.stdout == lzwpack.compress(data[10:])


@pytest.mark.parametrize("source", ["data", "read"])
def test_far_more_jobs_than_blocks(source):
    # Threads and buffers come with the blocks: a thousand jobs for a
    # small input start one.
    data = sample(3000)
    before = threads()
    body, _ = run(source, data, 1000, chunks=[7] * 1000)
    assert body == serial(data)
    assert_threads_gone(before)


# ---------------------------------------------------------------------------
# Descriptors read and written by the native threads: their errors name the
# descriptor, and a run on threads stalled on a silent pipe still ends, its
# threads joined, when a callback raises.

@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("call", ["pack", "unpack"])
def test_a_descriptor_that_cannot_be_written_is_named(call, jobs):
    data = sample(2 * BLOCK + 5)
    before = threads()
    with open("/dev/full", "wb") as full, pytest.raises(OSError) as caught:
        fd = full.fileno()
        if call == "pack":
            _lzw.pack_stream(fd, 16, jobs, data=data)
        else:
            _lzw.unpack_parallel(_reader(lzwpack.compress(data)), fd, jobs)
    assert (caught.value.errno, caught.value.filename) == (28, fd)  # ENOSPC
    assert_threads_gone(before)


def _reader(data):
    at = [0]

    def read(size):
        piece = data[at[0]:at[0] + size]
        at[0] += len(piece)
        return piece

    return read


@pytest.mark.parametrize("call", ["pack", "unpack"])
def test_a_run_stalled_on_a_silent_pipe_ends_when_progress_raises(call):
    # On threads, the calling one waits and calls back now and then; on one,
    # it is the one blocked in read() (where only a signal reaches it).
    jobs = 4
    read_end, write_end = os.pipe()
    # Some input, then silence with the pipe still open.
    os.write(write_end, lzwpack.compress(sample(20000))[:5000] if call == "unpack"
             else sample(5000))
    before = threads()

    def progress(done):
        raise Stop

    try:
        with open(os.devnull, "wb") as sink, pytest.raises(Stop):
            if call == "pack":
                _lzw.pack_stream(sink.fileno(), 16, jobs, read=read_end, progress=progress)
            else:
                _lzw.unpack_parallel(read_end, sink.fileno(), jobs, progress)
        assert_threads_gone(before)
    finally:
        os.close(read_end)
        os.close(write_end)
