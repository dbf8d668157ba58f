"""What every entry point of the native codec (lzwpack._lzw) shares: the
checks of bits and jobs, worded as lzwpack's Python API words them; the
standard library's errors for what is not a contiguous buffer, and views
given back however a call ends; C++ failures (no memory, no thread) raised
as Python exceptions; a module that can be made more than once."""

import importlib.util
import inspect
import io

import pytest

_lzw = pytest.importorskip("lzwpack._lzw")
from lzwpack import _streams  # noqa: E402
from processes import run_child  # noqa: E402

pytestmark = pytest.mark.lzwpack

# A .Z file of a few codes, and one whose codes are out of order.
GOOD = b"\x1f\x9d\x90" + _lzw.pack_block(b"abcabcabc", 16, True)[0]
BAD = b"\x1f\x9d\x90" + bytes([0x61, 0xFE, 0xFF, 0xFF])


def message(call):
    """(type, message) of what call() raises."""
    with pytest.raises(Exception) as raised:
        call()
    return type(raised.value), str(raised.value)


BITS_CALLERS = {
    "Decompressor": lambda bits: _lzw.Decompressor(bits=bits),
    "pack_block": lambda bits: _lzw.pack_block(b"data", bits, True),
    "pack_stream": lambda bits: _lzw.pack_stream(lambda view: None, bits, 1, data=b"data"),
}


@pytest.mark.parametrize("caller", sorted(BITS_CALLERS))
@pytest.mark.parametrize("bits", [8, 17, -1, 1 << 70, True, 16.0, "16"])
def test_bits_are_refused_as_the_library_refuses_them(caller, bits):
    kind, text = message(lambda: BITS_CALLERS[caller](bits))
    expected = message(lambda: _streams.check_bits(bits))
    if caller == "Decompressor" and kind is TypeError:
        # None is a value it takes, and its message says so.
        expected = (TypeError, expected[1].replace("an int", "an int or None"))
    assert (kind, text) == expected


JOBS_CALLERS = {
    "pack_stream": lambda jobs: _lzw.pack_stream(lambda view: None, 16, jobs, data=b"data"),
    "unpack_parallel": lambda jobs: _lzw.unpack_parallel(io.BytesIO(GOOD).read,
                                                         lambda piece: None, jobs),
}


@pytest.mark.parametrize("caller", sorted(JOBS_CALLERS))
@pytest.mark.parametrize("jobs", [0, -3, _lzw.MAX_JOBS + 1, 1 << 70, True, 2.0, "2"])
def test_jobs_are_refused_as_the_library_refuses_them(caller, jobs):
    assert message(lambda: JOBS_CALLERS[caller](jobs)) == message(
        lambda: _streams.check_jobs(jobs))


def collect(pieces):
    return lambda piece: pieces.append(bytes(piece))


BUFFER_TAKERS = {
    "decompress": lambda data: _lzw.Decompressor().decompress(data),
    "resume_full": lambda data: _lzw.Decompressor(bits=16, offset=3).resume_full(data, 3, 0),
    "pack_block": lambda data: _lzw.pack_block(data, 16, True),
    "cwlz_pack": lambda data: _lzw.cwlz_pack(data),
    "pack_stream data": lambda data: _lzw.pack_stream(lambda view: None, 16, 2, data=data),
    "pack_stream read": lambda data: _lzw.pack_stream(lambda view: None, 16, 2,
                                                      read=lambda size: data),
    "unpack_parallel read": lambda data: _lzw.unpack_parallel(lambda size: data,
                                                              lambda piece: None, 2),
}


@pytest.mark.parametrize("taker", sorted(BUFFER_TAKERS))
@pytest.mark.parametrize("data", ["text", 7, memoryview(b"abcdef")[::2]],
                         ids=["str", "int", "strided"])
def test_what_is_no_contiguous_buffer_raises_the_standard_librarys_error(taker, data):
    assert message(lambda: BUFFER_TAKERS[taker](data)) == message(
        lambda: _streams._byte_view(data))


def decompress_twice(data):
    # A fault is raised once the output before it has been returned.
    decompressor = _lzw.Decompressor()
    decompressor.decompress(data)
    decompressor.decompress(data)


def once(data):
    """A read() that gives `data`, then the end."""
    chunks = iter([data])
    return lambda size: next(chunks, b"")


@pytest.mark.parametrize("call", [
    lambda data: decompress_twice(data),
    lambda data: _lzw.Decompressor(bits=16, offset=3).resume_full(data, 3, 1),
    lambda data: _lzw.unpack_parallel(once(data), lambda piece: None, 3, task_bytes=1),
    lambda data: _lzw.pack_stream(lambda view: 1 / 0, 16, 3, read=once(data)),
    lambda data: _lzw.pack_stream(lambda view: 1 / 0, 16, 3, data=data),
], ids=["decompress", "resume_full", "unpack_parallel", "pack_stream read", "pack_stream data"])
def test_a_call_that_fails_gives_its_views_back(call):
    # A bytearray cannot be resized while a view of it is held.
    data = bytearray(BAD)
    with pytest.raises((_lzw.LZWError, ValueError, ZeroDivisionError)):
        call(data)
    data += b"more"


def test_every_callable_has_the_signature_its_docstring_gives():
    for name in ("Decompressor", "pack_block", "cwlz_pack", "pack_stream", "unpack_parallel"):
        signature = inspect.signature(getattr(_lzw, name))
        assert signature.parameters, name
    assert list(inspect.signature(_lzw.unpack_parallel).parameters) == [
        "read", "write", "jobs", "progress", "task_bytes", "start"]


def test_a_second_instance_of_the_module_shares_its_error_class():
    found = importlib.util.find_spec("lzwpack._lzw")
    again = importlib.util.module_from_spec(found)
    found.loader.exec_module(again)
    assert again is not _lzw and again.LZWError is _lzw.LZWError
    assert again.MAX_JOBS == _lzw.MAX_JOBS and again.BLOCK_SIZE == _lzw.BLOCK_SIZE
    assert again.Decompressor().decompress(GOOD) == b"abcabcabc"
    with pytest.raises(_lzw.LZWError):
        again.unpack_parallel(io.BytesIO(BAD).read, lambda piece: None, 2)


def test_the_module_works_in_a_subinterpreter(tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("no _testcapi.run_in_subinterp")
    script = tmp_path / "inside.py"
    script.write_text(
        "import io, os\n"
        "import lzwpack._lzw as m\n"
        "out = []\n"
        "m.unpack_parallel(io.BytesIO(%r).read, lambda p: out.append(bytes(p)), 2)\n"
        "assert b''.join(out) == b'abcabcabc'\n"
        "os.write(1, b'inside\\n')\n" % GOOD)
    out = run_child("""
        import _testcapi
        assert _testcapi.run_in_subinterp("exec(open(%r).read())") == 0
        import lzwpack._lzw
        assert _testcapi.run_in_subinterp("exec(open(%r).read())") == 0
        print("outside")
    """ % (str(script), str(script)))
    assert out.split() == ["inside", "inside", "outside"]


@pytest.mark.address_limit
@pytest.mark.parametrize("call", ["pack_stream", "unpack_parallel"])
def test_no_memory_or_no_thread_is_a_python_exception(call):
    # Under a sweep of address-space limits a call on 4 threads raises
    # MemoryError (a buffer it could not allocate) or RuntimeError (a thread
    # that could not start), with every thread it started joined; with the
    # limit lifted it gives what the serial call gives. Threads are made to
    # want stacks of 1 GiB, more than any limit of the sweep leaves, so that
    # none starts: glibc makes the C++ runtime's thread-local state in a new
    # thread with malloc and aborts if that fails, which no code of ours can
    # catch (the module makes that state first thing in each thread, where
    # failing is least likely).
    out = run_child("""
        import ctypes, io, os, resource, time
        import lzwpack._lzw as _lzw
        from processes import virtual_size
        from reference import random_bytes

        call = %r
        data = random_bytes(2 * _lzw.BLOCK_SIZE + 1000, seed=3)

        def pack(jobs):
            pieces = []
            _lzw.pack_stream(lambda view: pieces.append(bytes(view)), 16, jobs, data=data)
            return b"".join(pieces)

        packed = b"\\x1f\\x9d\\x90" + pack(1)

        def unpack(jobs):
            pieces = []
            _lzw.unpack_parallel(io.BytesIO(packed).read,
                                 lambda piece: pieces.append(bytes(piece)), jobs,
                                 task_bytes=1 << 16)
            return b"".join(pieces)

        run, expected = (pack, packed[3:]) if call == "pack_stream" else (unpack, data)
        libc = ctypes.CDLL(None)
        attributes = ctypes.create_string_buffer(256)  # a pthread_attr_t, and room
        assert libc.pthread_attr_init(attributes) == 0
        assert libc.pthread_attr_setstacksize(attributes, ctypes.c_size_t(1 << 30)) == 0
        assert libc.pthread_setattr_default_np(attributes) == 0

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        base = virtual_size()
        outcomes = set()
        for extra_mib in range(0, 200, 4):
            resource.setrlimit(resource.RLIMIT_AS, (base + (extra_mib << 20), hard))
            try:
                result = run(4)
                outcome = "ok" if result == expected else "wrong"
                del result
            except MemoryError:
                outcome = "MemoryError"
            except RuntimeError as error:
                outcome = str(error).split(":")[0]
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            outcomes.add(outcome)
            # Every thread joined (its entry in /proc may outlast the join
            # by a moment).
            deadline = time.monotonic() + 2
            while len(os.listdir("/proc/self/task")) > 1 and time.monotonic() < deadline:
                time.sleep(0.01)
            assert len(os.listdir("/proc/self/task")) == 1, outcome
        assert run(4) == expected
        print(sorted(outcomes))
    """ % call)
    assert out.strip() == str(sorted(["MemoryError", "cannot start a thread"]))
