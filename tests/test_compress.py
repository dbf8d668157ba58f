import array
import collections
import mmap
import sys

import pytest
from hypothesis import event, example, given, settings
from hypothesis import strategies as st

import cobaltwren
from cases import BAD_CALL_IDS, BAD_CALLS
from reference import lzw_phrases, random_bytes
from samples import KINDS

ABABAB = [(97,), (98,), (97, 98), (97, 98)]
OTHER_BYTES = [value for value in range(256) if value != 97]


def ascii_phrases(text):
    return [tuple(phrase.encode()) for phrase in text.split(",")]


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", []),
        (b"a", [(97,)]),
        (b"aaaa", ascii_phrases("a,aa,a")),
        (b"ababab", ABABAB),
        (b"TOBEORNOTTOBEORTOBEORNOT",
         ascii_phrases("T,O,B,E,O,R,N,O,T,TO,BE,OR,TOB,EO,RN,OT")),
        (bytes(range(256)), [(value,) for value in range(256)]),
        (b"\xff\x80\xff\x80\xff", [(255,), (128,), (255, 128), (255,)]),
        (b"\x00\x00\x00", [(0,), (0, 0)]),
        # Seeding alone hands out 256 nodes, past the first two capacities,
        # and the first lookups go to blocks seeded after the first growth.
        (b"aaa" + bytes(OTHER_BYTES), [(97,), (97, 97)] + [(b,) for b in OTHER_BYTES]),
    ],
    ids=["empty", "one-byte", "aaaa", "ababab", "tobeornot", "all-bytes", "high-bytes",
         "nul-bytes", "seeding-grows"],
)
def test_known_segmentations(data, expected):
    assert cobaltwren.compress(data) == expected


def test_result_is_a_list_of_tuples_of_ints():
    result = cobaltwren.compress(b"\x00\x7f\x80\xff" * 50)
    assert type(result) is list
    assert all(type(phrase) is tuple and phrase for phrase in result)
    assert all(type(value) is int and 0 <= value <= 255 for phrase in result for value in phrase)


@pytest.fixture
def mapped_file(tmp_path):
    path = tmp_path / "ababab.bin"
    path.write_bytes(b"ababab")
    with open(path, "rb") as handle, mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        yield mapped


@pytest.mark.parametrize(
    "make",
    [
        lambda: b"ababab",
        lambda: bytearray(b"ababab"),
        lambda: memoryview(b"ababab"),
        lambda: memoryview(b"xxababab")[2:],
        pytest.param(lambda: memoryview(bytearray(b"ababab")).toreadonly(),
                     marks=pytest.mark.skipif(sys.version_info < (3, 8),
                                              reason="memoryview.toreadonly() is new in 3.8")),
        lambda: memoryview(b"ababab").cast("B", (2, 3)),
        lambda: array.array("B", b"ababab"),
    ],
    ids=["bytes", "bytearray", "memoryview", "memoryview-slice", "readonly-view", "2d-view",
         "array-B"],
)
def test_buffer_kinds(make):
    assert cobaltwren.compress(make()) == ABABAB


def test_mmap(mapped_file):
    assert cobaltwren.compress(mapped_file) == ABABAB


@pytest.mark.parametrize("typecode", ["H", "i", "d"])
def test_wide_items_are_read_as_raw_bytes(typecode):
    items = array.array(typecode, range(40))
    raw = items.tobytes()
    assert cobaltwren.compress(items) == lzw_phrases(raw)
    assert sum(map(len, cobaltwren.compress(items))) == len(raw)


@pytest.mark.parametrize("args, kwargs, error", BAD_CALLS, ids=BAD_CALL_IDS)
def test_bad_calls_raise_and_leave_the_module_working(args, kwargs, error):
    with pytest.raises(error):
        cobaltwren.compress(*args, **kwargs)
    assert cobaltwren.compress(b"ababab") == ABABAB


def test_doc_strings():
    assert cobaltwren.compress.__doc__ == (
        "Print 'compress xxx' from a method defined in a C extension.")
    assert cobaltwren.compress.__text_signature__ == "($module, data, /)"
    assert "binary files" in cobaltwren.__doc__


def test_a_second_large_call_resets_the_table():
    first = random_bytes(50_000, seed=7)
    assert cobaltwren.compress(first) == lzw_phrases(first)
    assert cobaltwren.compress(b"ababab") == ABABAB


# Besides short inputs, ones of 16 KB and more, whose table lives in a
# mapping that grows one huge page (2048 nodes) at a time.
MAPPED_TABLE_BYTES = 16384
long_inputs = st.builds(lambda kind, size, seed: KINDS[kind](size, seed),
                        st.sampled_from(sorted(KINDS)), st.integers(0, 60000),
                        st.integers(0, 1 << 30))


def test_matches_reference():
    reached = collections.Counter()

    # Every kind at 60 KB besides the drawn ones: a draw may bring few
    # inputs that large.
    @settings(max_examples=300, deadline=None)
    @example(KINDS["random"](60000, 1))
    @example(KINDS["low-entropy"](60000, 2))
    @example(KINDS["text-like"](60000, 3))
    @example(KINDS["mixed"](60000, 4))
    @given(st.one_of(
        st.binary(max_size=3000),
        st.lists(st.sampled_from(b"ab"), max_size=3000).map(bytes),
        st.lists(st.sampled_from(b"\x00\x01\xfe\xff"), max_size=3000).map(bytes),
        long_inputs,
    ))
    def check(data):
        phrases = cobaltwren.compress(data)
        assert phrases == lzw_phrases(data)
        assert b"".join(map(bytes, phrases)) == data
        # Each entry the parse adds (a phrase and the next byte) is new.
        seen = set()
        for phrase, following in zip(phrases, phrases[1:]):
            assert phrase + following[:1] not in seen
            seen.add(phrase + following[:1])
        mapped = len(data) >= MAPPED_TABLE_BYTES
        event("mapped table" if mapped else "malloc'd table")
        reached[mapped and len(phrases) > 2 * 2048] += 1
    check()
    # Some examples grew a mapped table by a few huge pages.
    assert reached[True] >= 5, reached
