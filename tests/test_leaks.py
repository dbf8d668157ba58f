"""Reference and memory leaks: thousands of calls over every kind of input and
every error path must leave the interpreter's objects, its allocated blocks,
the native heap and the resident set where they were."""

import array
import ctypes
import gc
import json
import mmap
import os
import sys
import textwrap
import tracemalloc

import pytest

import cobaltwren
from cases import BAD_CALL_IDS, BAD_CALLS
from processes import run
from reference import lzw_phrases, random_bytes

try:
    import _testcapi
except ImportError:
    _testcapi = None

_process = ctypes.CDLL(None)
# Present when the sanitizer runtime is preloaded (scripts/sanitize.sh).
UNDER_ASAN = hasattr(_process, "__asan_init")
if UNDER_ASAN:
    _process.__sanitizer_get_current_allocated_bytes.restype = ctypes.c_size_t


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


_mallinfo2 = getattr(_process, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = _MallInfo2


def native_heap_in_use():
    """Bytes held from malloc; 0 where that cannot be read."""
    if UNDER_ASAN:
        return _process.__sanitizer_get_current_allocated_bytes()
    if _mallinfo2 is None:
        return 0
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes():
    """0 under ASan, whose quarantine holds freed memory back on purpose."""
    if UNDER_ASAN:
        return 0
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# How far each measure may drift over a whole run of calls. A leak of one
# object, block or phrase per call passes these many times over.
DRIFT = {
    "gc objects": 20,
    "total refcount": 200,
    "allocated blocks": 200,
    "traced bytes": 16 << 10,
    "native heap bytes": 32 << 10,
    "resident bytes": 8 << 20,
}


def measures():
    gc.collect()
    found = {
        "gc objects": len(gc.get_objects()),
        "allocated blocks": sys.getallocatedblocks(),
        "traced bytes": tracemalloc.get_traced_memory()[0],
        "native heap bytes": native_heap_in_use(),
        "resident bytes": resident_bytes(),
    }
    # Only a debug build of the interpreter counts references; elsewhere a
    # leaked reference shows as a leaked object or block instead.
    if hasattr(sys, "gettotalrefcount"):
        found["total refcount"] = sys.gettotalrefcount()
    return found


def assert_steady(call, rounds, warm_up=50):
    tracemalloc.start()
    try:
        for _ in range(warm_up):
            call()
        before = measures()
        for _ in range(rounds):
            call()
        after = measures()
    finally:
        tracemalloc.stop()
    grown = {name: after[name] - before[name] for name in before
             if after[name] - before[name] > DRIFT[name]}
    assert not grown, "grew over %d calls: %s" % (rounds, grown)


def is_shared(argument):
    """None, ints, b"" and one-byte bytes are shared singletons: their counts
    move with the rest of the process."""
    return (argument is None or isinstance(argument, int)
            or (type(argument) is bytes and len(argument) <= 1))


def calls_returning(make, rounds):
    """Checks `rounds` calls on what make() returns; returns the argument."""
    argument = make()
    expected = lzw_phrases(bytes(memoryview(argument).cast("B")))
    owned = not is_shared(argument)
    references = sys.getrefcount(argument)

    def call():
        assert cobaltwren.compress(argument) == expected

    assert_steady(call, rounds)
    if owned:
        assert sys.getrefcount(argument) == references
    return argument


def calls_raising(error, rounds, *args, **kwargs):
    owned = [argument for argument in args if not is_shared(argument)]
    references = [sys.getrefcount(argument) for argument in owned]

    def call():
        with pytest.raises(error):
            cobaltwren.compress(*args, **kwargs)

    assert_steady(call, rounds)
    assert [sys.getrefcount(argument) for argument in owned] == references


@pytest.mark.parametrize(
    "make, rounds",
    [
        (lambda: b"", 5000),
        (lambda: b"a", 5000),
        (lambda: b"ababab", 5000),
        (lambda: bytes(range(256)), 1000),
        (lambda: b"\xff\x80" * 300, 1000),
        (lambda: b"a" * 65536, 300),
        (lambda: random_bytes(1024, seed=11), 500),
        (lambda: array.array("d", range(100)), 1000),
        (lambda: memoryview(b"xxababab")[2:], 2000),
        (lambda: memoryview(b"ababab").cast("B", (2, 3)), 2000),
    ],
    ids=["empty", "one-byte", "ababab", "all-bytes", "high-bytes", "long-run", "random-1k",
         "array-d", "memoryview-slice", "2d-view"],
)
def test_parses_leak_nothing(make, rounds):
    calls_returning(make, rounds)


def test_writable_exporters_are_released():
    # An export still held would make the resize or the close fail.
    data = calls_returning(lambda: bytearray(b"ababab" * 50), 1000)
    data.extend(b"resizable")
    view = calls_returning(lambda: memoryview(bytearray(random_bytes(500, seed=4))), 1000)
    view.release()
    with mmap.mmap(-1, 1024) as mapped:
        mapped.write(random_bytes(1024, seed=6))
        calls_returning(lambda: mapped, 1000)


@pytest.mark.parametrize("args, kwargs, error", BAD_CALLS, ids=BAD_CALL_IDS)
def test_bad_calls_leak_nothing(args, kwargs, error):
    calls_raising(error, 5000, *args, **kwargs)


@pytest.fixture(scope="module")
def sparse_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("sparse") / "sparse.bin"
    with open(path, "wb") as handle:
        handle.truncate(2**31)  # sparse: costs no disk and no memory
    return path


@pytest.fixture
def over_two_gib(sparse_file):
    with open(sparse_file, "rb") as handle, \
            mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        yield mapped


def test_too_long_buffers_are_released(over_two_gib):
    calls_raising(OverflowError, 3000, over_two_gib)
    view = memoryview(over_two_gib).cast("B", (2, 2**30))
    calls_raising(OverflowError, 3000, view)
    view.release()  # raises BufferError while an export of it is held


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Python classes export buffers from 3.12")
def test_every_buffer_taken_is_given_back(over_two_gib):
    class Exporter:
        def __init__(self, target):
            self.target = target
            self.taken = self.released = 0

        def __buffer__(self, flags):
            self.taken += 1
            return memoryview(self.target)

        def __release_buffer__(self, view):
            self.released += 1
            view.release()

    class Refuses:
        def __buffer__(self, flags):
            raise ValueError("no buffer today")

    small, huge = Exporter(b"ababab"), Exporter(over_two_gib)
    calls_returning(lambda: small, 2000)
    calls_raising(OverflowError, 2000, huge)
    calls_raising(ValueError, 2000, Refuses())
    assert small.taken == small.released > 0
    assert huge.taken == huge.released > 0


# set_nomemory fails every allocation of the process, those of a test
# runner's own threads included: alone, in the serial part.
@pytest.mark.serial
@pytest.mark.skipif(not hasattr(_testcapi, "set_nomemory"),
                    reason="needs _testcapi.set_nomemory")
@pytest.mark.parametrize("data", [b"ababab", b"a" * (60 * 61 // 2)],
                         ids=["ababab", "phrases-1-to-60"])
def test_each_failed_allocation_raises_memory_error(data):
    # Fails the n-th allocation of the interpreter's allocators inside one
    # call, for every n until the call no longer reaches it.
    expected = lzw_phrases(data)
    outcomes = []

    def sweep():
        outcomes.clear()
        for n in range(len(expected) + 50):
            _testcapi.set_nomemory(n, n + 1)
            try:
                result = cobaltwren.compress(data)
            except MemoryError:
                result = MemoryError
            finally:
                _testcapi.remove_mem_hooks()
            assert result is MemoryError or result == expected
            outcomes.append(result is MemoryError)
            assert cobaltwren.compress(data) == expected

    assert_steady(sweep, rounds=5, warm_up=1)
    assert outcomes[0] and not any(outcomes[-10:]), outcomes
    # Tuples of 20 or more items never come from a free list: each of those
    # phrases is an allocation that must have failed once.
    assert sum(outcomes) > sum(len(phrase) >= 20 for phrase in expected), outcomes


@pytest.mark.address_limit
def test_memory_errors_leak_nothing():
    # A child process, so that the address-space limit cannot reach pytest.
    script = textwrap.dedent("""
        import gc, json, os, resource, sys
        sys.path.insert(0, %r)
        import cobaltwren
        from reference import lzw_phrases, random_bytes

        def statm():
            with open("/proc/self/statm") as statm:
                size, resident = statm.read().split()[:2]
            page = os.sysconf("SC_PAGE_SIZE")
            return int(size) * page, int(resident) * page

        def measures():
            gc.collect()
            return [len(gc.get_objects()), sys.getallocatedblocks(), *statm()]

        data = random_bytes(1 << 13, seed=9)
        expected = lzw_phrases(data)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        outcomes = {}

        def sweep(base):
            # Limits from nothing to enough (a 12.5 MiB table, grown from
            # half of it), in steps that fail each growth of the table and
            # of the phrase list in turn.
            steps = list(range(0, 8 << 20, 1 << 16)) + list(range(8 << 20, 24 << 20, 1 << 20))
            for extra in steps:
                resource.setrlimit(resource.RLIMIT_AS, (base + extra, hard))
                try:
                    outcome = "ok" if cobaltwren.compress(data) == expected else "wrong"
                except MemoryError:
                    outcome = "MemoryError"
                finally:
                    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                assert cobaltwren.compress(b"ababab") == [(97,), (98,), (97, 98), (97, 98)]

        cobaltwren.compress(data)  # warm up the allocators
        base = statm()[0]
        sweep(base)
        before = measures()
        for _ in range(2):
            sweep(base)
        after = measures()
        print(json.dumps({"outcomes": outcomes, "before": before, "after": after}))
    """ % os.path.dirname(os.path.abspath(__file__)))
    done = run([sys.executable, "-c", script], text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert set(report["outcomes"]) == {"ok", "MemoryError"}, report
    objects, blocks, size, resident = (a - b for a, b in zip(report["after"], report["before"]))
    assert objects <= DRIFT["gc objects"], report
    assert blocks <= DRIFT["allocated blocks"], report
    assert size <= 16 << 20 and resident <= DRIFT["resident bytes"], report


@pytest.mark.skipif(not hasattr(_process, "__lsan_do_recoverable_leak_check"),
                    reason="needs LeakSanitizer (scripts/sanitize.sh)")
def test_leak_sanitizer_finds_no_lost_block(sparse_file):
    # In a bare child process, checked from its top level once the calls
    # have returned: CPython keeps frames, and objects that only frames point
    # to, in mmap'd stacks that LeakSanitizer does not scan. In the child any
    # malloc above 8 MiB fails, so a table that outgrows it raises
    # MemoryError (a vector that large would abort instead).
    script = textwrap.dedent("""
        import ctypes, json, mmap, sys
        sys.path.insert(0, %r)
        import cobaltwren
        from reference import lzw_phrases, random_bytes

        def exercise(path):
            good = [b"", b"a", b"ababab", bytes(range(256)), b"a" * 65536,
                    random_bytes(4096, seed=1), bytearray(b"abab"),
                    memoryview(b"ababab").cast("B", (2, 3))]
            bad = [("ababab",), (None,), (), (b"a", b"b"), (memoryview(b"abcdef")[::2],)]
            too_big = random_bytes(1 << 14, seed=2)
            expected = lzw_phrases(too_big)
            outcomes = {}
            with open(path, "rb") as handle, \\
                    mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as huge:
                bad.append((huge,))
                for _ in range(100):
                    for data in good:
                        cobaltwren.compress(data)
                    for args in bad:
                        try:
                            cobaltwren.compress(*args)
                        except (TypeError, BufferError, OverflowError):
                            pass
                    try:
                        outcome = "ok" if cobaltwren.compress(too_big) == expected else "wrong"
                    except MemoryError:
                        outcome = "MemoryError"
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
            return outcomes

        outcomes = exercise(%r)
        lost = ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
        print(json.dumps({"outcomes": outcomes, "lost": lost}))
    """ % (os.path.dirname(os.path.abspath(__file__)), str(sparse_file)))
    # The failed mallocs print a warning each: to stderr, not to the reports.
    env = dict(os.environ,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "")
               + ":allocator_may_return_null=1:max_allocation_size_mb=8:log_path=stderr",
               UBSAN_OPTIONS=os.environ.get("UBSAN_OPTIONS", "") + ":log_path=stderr")
    done = run([sys.executable, "-c", script], text=True, timeout=600, env=env)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["lost"] == 0 and "wrong" not in report["outcomes"], done.stderr
    noise = "WARNING: AddressSanitizer failed to allocate"
    assert not [line for line in done.stderr.splitlines() if noise not in line], done.stderr
