"""The module under hostile conditions: huge buffers, a full dictionary,
memory exhaustion, re-entry from finalizers and inputs that change while a
call reads them."""

import gc
import mmap
import subprocess
import sys

import pytest

import cobaltwren
from processes import run_child, virtual_size
from reference import lzw_phrases, random_bytes

ABABAB = [(97,), (98,), (97, 98), (97, 98)]


def test_buffer_over_two_gib_raises_overflow_error(tmp_path):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as handle:
        handle.truncate(2**31)  # sparse: costs no disk and no memory
    with open(path, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        with pytest.raises(OverflowError, match="2147483647"):
            cobaltwren.compress(mapped)
        with pytest.raises(OverflowError):
            cobaltwren.compress(memoryview(mapped).cast("B", (2, 2**30)))
    assert cobaltwren.compress(b"ababab") == ABABAB


@pytest.mark.slow
def test_full_dictionary_raises_overflow_error():
    # Random bytes add a node for almost every two or three input bytes: 32 MiB
    # need more than the 2**23 nodes (8 GiB of table) a 32-bit table addresses.
    data = random_bytes(32 << 20, seed=23)
    before = virtual_size()
    with pytest.raises(OverflowError, match="8388607"):
        cobaltwren.compress(data)
    assert virtual_size() < before + (1 << 30), "the full table was not released"
    assert cobaltwren.compress(b"ababab") == ABABAB


@pytest.mark.address_limit
def test_input_too_large_to_copy_raises_memory_error(tmp_path):
    # A read-only mapping of a sparse 256 MiB file, under an address-space
    # limit that leaves no room for a copy of it: the copy fails before
    # anything else is taken, and the call gives back the view it held.
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as handle:
        handle.truncate(256 << 20)
    out = run_child("""
        import mmap, resource
        import cobaltwren
        from processes import virtual_size

        handle = open(%r, "rb")
        mapped = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
        cobaltwren.compress(b"warm up the allocators")
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        base = virtual_size()
        resource.setrlimit(resource.RLIMIT_AS, (base + (64 << 20), hard))
        try:
            cobaltwren.compress(mapped)
            outcome = "no error"
        except MemoryError as error:
            outcome = str(error)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        mapped.close()  # BufferError while an export is held
        print(outcome)
        print(virtual_size() < base + (16 << 20))
        print(cobaltwren.compress(b"ababab") == [(97,), (98,), (97, 98), (97, 98)])
    """ % str(path))
    assert out.splitlines() == ["out of memory while copying the input", "True", "True"]


@pytest.mark.address_limit
def test_memory_exhaustion_raises_memory_error_and_recovers():
    # Under a sweep of address-space limits every call either succeeds with
    # the right answer or raises MemoryError; then, with the limit lifted, the
    # next call works and the address space has come back.
    out = run_child("""
        import resource
        import cobaltwren
        from processes import virtual_size
        from reference import lzw_phrases, random_bytes

        data = random_bytes(1 << 18, seed=5)
        expected = lzw_phrases(data)
        cobaltwren.compress(data)   # warm up the allocators
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        base = virtual_size()
        outcomes = set()
        for extra_mib in list(range(0, 64, 2)) + list(range(64, 400, 16)):
            resource.setrlimit(resource.RLIMIT_AS, (base + (extra_mib << 20), hard))
            try:
                result = cobaltwren.compress(data)
                outcome = "ok" if result == expected else "wrong"
                del result
            except MemoryError:
                outcome = "MemoryError"
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            outcomes.add(outcome)
            assert cobaltwren.compress(b"ababab") == [(97,), (98,), (97, 98), (97, 98)]
        assert virtual_size() < base + (64 << 20), (virtual_size() - base) >> 20
        print(sorted(outcomes))
    """)
    assert out.split() == ["['MemoryError',", "'ok']"]


# Up to 3.11 the cyclic collector runs inside the allocations that the
# conversion makes, so finalizers and gc callbacks run in the middle of a
# call. From 3.12 it runs only between bytecodes, never inside a C call.
collects_mid_call = pytest.mark.skipif(
    sys.version_info >= (3, 12),
    reason="from 3.12 the collector never runs inside a C call, so nothing re-enters it")


@collects_mid_call
def test_reentrant_call_from_a_finalizer():
    inner_results = []
    state = {"outer_done": False, "generations": 200}

    class Reenter:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            inner_results.append((state["outer_done"], cobaltwren.compress(b"ababab")))
            if state["generations"] > 0:
                state["generations"] -= 1
                Reenter()  # garbage for the next collection

    data = random_bytes(1 << 18, seed=3)
    expected = lzw_phrases(data)
    threshold = gc.get_threshold()
    gc.collect()
    before = virtual_size()
    try:
        gc.set_threshold(1)
        Reenter()
        result = cobaltwren.compress(data)
        state["outer_done"] = True
    finally:
        gc.set_threshold(*threshold)
        state["generations"] = 0
        gc.collect()
    assert any(not outer_done for outer_done, _ in inner_results), "no call re-entered"
    assert result == expected
    assert all(inner == ABABAB for _, inner in inner_results)
    del result
    gc.collect()
    assert virtual_size() < before + (64 << 20), "an outer table was lost"


@collects_mid_call
def test_input_rewritten_during_the_conversion():
    # A gc callback rewrites the bytearray argument while the call builds its
    # result. The result must still be the parse of one state of the input,
    # not a mix of both.
    data = bytearray(b"ab" * 50_000)
    before = bytes(data)
    after = b"z" * len(data)
    state = {"in_call": False, "rewrites_in_call": 0}

    def rewrite(phase, info):
        data[:] = after
        state["rewrites_in_call"] += state["in_call"]

    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(rewrite)
    try:
        gc.set_threshold(10)
        state["in_call"] = True
        result = cobaltwren.compress(data)
        state["in_call"] = False
    finally:
        gc.callbacks.remove(rewrite)
        gc.set_threshold(*threshold)
    assert state["rewrites_in_call"] > 0, "the input was never rewritten during the call"
    assert result in (lzw_phrases(before), lzw_phrases(after))


# ---------------------------------------------------------------------------
# Inputs whose bytes change while the call reads them. Whatever the exporter,
# the result must be the parse of one state of its bytes: of its own join.

# Another process rewrites 4 KiB of the file, over and over, with byte
# values found nowhere else in it, each followed by 0. The calls run in
# children, so that a crash shows as the signal that ended one. Each checks
# its results against compress() of their joins (exact bytes, which the
# reference tests cover): the file is too long to parse in Python here.
REWRITER = """
import os, sys, time

path, offset, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_RDWR)
old = os.pread(fd, size, offset)
new = bytes(value for k in range(size // 2) for value in (0xF0 + k % 16, 0))
deadline = time.monotonic() + 300  # stops by itself if never stopped
os.pwrite(fd, new, offset)
print("rewriting", flush=True)
while time.monotonic() < deadline:
    os.pwrite(fd, old, offset)
    os.pwrite(fd, new, offset)
"""

CALLS_ON_THE_MAPPING = """
import mmap, sys
import cobaltwren

handle = open(%r, "rb")
mapped = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
arguments = [mapped, memoryview(mapped)]
if sys.version_info >= (3, 12):
    class Lent(bytes):
        def __buffer__(self, flags):
            return memoryview(mapped)

    arguments.append(Lent())
mixed, states = 0, set()
for call in range(%d):
    result = cobaltwren.compress(arguments[call %% len(arguments)])
    joined = b"".join(map(bytes, result))
    mixed += len(joined) != len(mapped) or cobaltwren.compress(joined) != result
    states.add(joined)
print(mixed, len(states))
"""


def test_file_rewritten_by_another_process_under_a_read_only_mapping(tmp_path):
    letters = bytes(b"abcdefghijklmnop"[value % 16] for value in range(256))
    path = tmp_path / "shared.bin"
    path.write_bytes(random_bytes(128 << 10, seed=8).translate(letters))
    rewriter = subprocess.Popen([sys.executable, "-c", REWRITER, str(path), str(64 << 10),
                                 str(4 << 10)], stdout=subprocess.PIPE, text=True)
    try:
        assert rewriter.stdout.readline() == "rewriting\n"
        for _ in range(3):
            mixed, states = map(int, run_child(CALLS_ON_THE_MAPPING % (str(path), 24)).split())
            assert mixed == 0, "%d of 24 results were not the parse of one state" % mixed
            assert states > 1, "the file did not change between calls"
    finally:
        rewriter.kill()
        rewriter.wait()
        rewriter.stdout.close()


# Where the input's memory comes from, and the object that writes it.
def readonly_memoryview(data):
    target = bytearray(data)
    return memoryview(target).toreadonly(), target


def readonly_numpy_view(data):
    numpy = pytest.importorskip("numpy")
    target = numpy.frombuffer(data, dtype=numpy.uint8).copy()
    view = target.view()
    view.flags.writeable = False
    return view, target


def bytes_lending_other_memory(data):
    target = bytearray(data)

    class Lent(bytes):
        def __buffer__(self, flags):
            return memoryview(target).toreadonly()

    return Lent(b"not these bytes"), target


@pytest.mark.parametrize("lend", [
    pytest.param(readonly_memoryview, marks=pytest.mark.skipif(
        sys.version_info < (3, 8), reason="memoryview.toreadonly() is new in 3.8")),
    readonly_numpy_view,
    pytest.param(bytes_lending_other_memory, marks=pytest.mark.skipif(
        sys.version_info < (3, 12), reason="Python classes lend buffers from 3.12")),
], ids=["readonly-memoryview", "readonly-numpy-view", "bytes-subclass-buffer"])
def test_input_rewritten_by_a_finalizer(lend):
    # A chain of finalizers, each run by a collection, flips the memory
    # between two contents. Up to 3.11 the conversion's allocations run the
    # collector, so the flips come in the middle of the call; from 3.12 they
    # come only after it returns, and the case checks no more than the
    # result of a call that found the bytes as they were.
    contents = [random_bytes(30_000, seed=12), random_bytes(30_000, seed=13)]
    argument, target = lend(contents[0])
    state = {"flips": 0, "in_call": False, "flips_in_call": 0, "stop": False}

    class Flipper:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            state["flips"] += 1
            state["flips_in_call"] += state["in_call"]
            memoryview(target)[:] = contents[state["flips"] % 2]
            if not state["stop"] and state["flips"] < 100:
                Flipper()  # garbage for the next collection

    threshold = gc.get_threshold()
    gc.collect()
    try:
        gc.set_threshold(1)
        Flipper()
        state["in_call"] = True
        result = cobaltwren.compress(argument)
        state["in_call"] = False
    finally:
        gc.set_threshold(*threshold)
        state["stop"] = True
        gc.collect()
    assert state["flips"] > 0, "the finalizer never ran"
    if sys.version_info < (3, 12):
        assert state["flips_in_call"] > 1, "the memory was not rewritten during the call"
    joined = b"".join(map(bytes, result))
    assert any(joined == content for content in contents), "the result mixes two states"
    assert result == lzw_phrases(joined)
