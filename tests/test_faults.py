"""The module under hostile conditions: huge buffers, a full dictionary,
memory exhaustion and re-entry from finalizers."""

import gc
import mmap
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


def test_reentrant_call_from_a_finalizer():
    # Up to 3.11 the cyclic collector runs inside the tuple allocations of the
    # conversion, so finalizers call compress() while an outer call is still
    # building its result.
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
    assert result == expected
    assert inner_results and all(inner == ABABAB for _, inner in inner_results)
    if sys.version_info < (3, 12):
        assert any(not outer_done for outer_done, _ in inner_results)
    del result
    gc.collect()
    assert virtual_size() < before + (64 << 20), "an outer table was lost"


def test_input_rewritten_during_the_conversion():
    # A gc callback rewrites the bytearray argument; up to 3.11 it runs inside
    # the conversion's tuple allocations. The result must still be the parse
    # of one state of the input, not a mix of both.
    data = bytearray(b"ab" * 50_000)
    before = bytes(data)
    after = b"z" * len(data)

    def rewrite(phase, info):
        data[:] = after

    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(rewrite)
    try:
        gc.set_threshold(10)
        result = cobaltwren.compress(data)
    finally:
        gc.callbacks.remove(rewrite)
        gc.set_threshold(*threshold)
    assert result in (lzw_phrases(before), lzw_phrases(after))
