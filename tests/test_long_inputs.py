"""Long inputs: the table's mapped storage and its fallback, and the
conversion of many phrases into the result list."""

import random
import sys

import pytest

import cobaltwren
from processes import run_child
from reference import lzw_phrases, random_bytes
from samples import text_like


@pytest.mark.parametrize(
    "data",
    [
        random_bytes(16383, seed=1),
        random_bytes(16384, seed=1),
        random_bytes(120_000, seed=2),  # tens of thousands of nodes, many growth steps
        text_like(200_000, seed=3),
        bytes(random.Random(4).choice(b"ab") for _ in range(60_000)),
        b"\x00" * 300_000,
        bytes(range(256)) * 200,
    ],
    ids=["random-16383", "random-16384", "random-120000", "words", "two-letters",
         "one-byte", "all-bytes-cycled"],
)
def test_long_inputs_match_reference(data):
    phrases = cobaltwren.compress(data)
    assert phrases == lzw_phrases(data)
    assert all(type(phrase) is tuple for phrase in phrases)


@pytest.mark.address_limit
def test_address_space_limit_falls_back_to_malloc():
    # A limit that refuses a reservation for the largest table but leaves room
    # for this one: the call still succeeds, and leaves nothing reserved.
    out = run_child("""
        import resource
        import cobaltwren
        from processes import virtual_size
        from reference import lzw_phrases, random_bytes

        data = random_bytes(1 << 18, seed=9)
        expected = lzw_phrases(data)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        base = virtual_size()
        resource.setrlimit(resource.RLIMIT_AS, (base + (1 << 30), hard))
        try:
            ok = cobaltwren.compress(data) == expected
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(ok, virtual_size() < base + (64 << 20))
    """)
    assert out.split() == ["True", "True"]


@pytest.mark.skipif(sys.version_info >= (3, 12),
                    reason="from 3.12 the collector never runs inside a C call")
def test_finalizers_walking_all_objects_during_the_conversion():
    # Up to 3.11 collections run inside the conversion's allocations. A
    # finalizer that walks gc.get_objects() must not meet the result list
    # while it still has empty slots (touching one would crash).
    out = run_child("""
        import gc
        import cobaltwren
        from reference import lzw_phrases, random_bytes

        state = {"generations": 150, "walks": 0}

        class Walker:
            def __init__(self):
                self.cycle = self

            def __del__(self):
                for obj in gc.get_objects():
                    if type(obj) is list:
                        for item in obj:
                            pass
                state["walks"] += 1
                if state["generations"] > 0:
                    state["generations"] -= 1
                    Walker()

        data = random_bytes(1 << 16, seed=11)
        expected = lzw_phrases(data)
        gc.collect()
        gc.set_threshold(1)
        Walker()
        result = cobaltwren.compress(data)
        walks_in_call = state["walks"]
        gc.set_threshold(700)
        state["generations"] = 0
        gc.collect()
        # One walk may come from the call's own argument tuple; the chain of
        # 150 runs inside the conversion, one walk per collection.
        print(result == expected, walks_in_call > 100)
    """)
    assert out.split() == ["True", "True"]
