"""Atheris target: cobaltwren.compress from Python, over the kinds of buffer
it takes and some it refuses, checked against the plain-Python reference.

    python fuzz/compress_fuzzer.py [libFuzzer options] [corpus dirs]

scripts/fuzz.sh runs it against a module built with fuzzer instrumentation
and sanitizers (FUZZ_ATHERIS_TIME); against a plain build it still checks
every result, guided by the coverage of this file and the reference only.
"""

import array
import mmap
import os
import sys

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
with atheris.instrument_imports():
    from reference import lzw_phrases

import cobaltwren


def as_bytes(data):
    return data, data


def as_bytearray(data):
    return bytearray(data), data


def as_slice(data):
    # The slice starts inside a larger object.
    return memoryview(b"\x00" + data + b"\xff")[1:-1], data


def as_readonly_view(data):
    return memoryview(bytearray(data)).toreadonly(), data


def as_matrix(data):
    data = data[: len(data) // 2 * 2]
    if not data:
        return data, data  # a shape with a zero cannot be cast to
    return memoryview(data).cast("B", (2, len(data) // 2)), data


def as_wide_items(data):
    items = array.array("i")
    data = data[: len(data) // items.itemsize * items.itemsize]
    items.frombytes(data)
    return items, data


def as_mapping(data):
    if not data:
        return data, data
    mapped = mmap.mmap(-1, len(data))
    mapped.write(data)
    return mapped, data


KINDS = [as_bytes, as_bytearray, as_slice, as_readonly_view, as_matrix, as_wide_items,
         as_mapping]
def as_text(data):
    return data.decode("latin-1"), TypeError


def as_strided_view(data):
    # Two items or more: a view of one item is contiguous whatever its stride.
    return memoryview(data + b"...")[::2], BufferError


REFUSED = [as_text, as_strided_view]


def test_one_input(raw):
    provider = atheris.FuzzedDataProvider(raw)
    choice = provider.ConsumeIntInRange(0, len(KINDS) + len(REFUSED) - 1)
    data = provider.ConsumeBytes(provider.remaining_bytes())
    if choice >= len(KINDS):
        argument, error = REFUSED[choice - len(KINDS)](data)
        try:
            cobaltwren.compress(argument)
        except error:
            return
        raise AssertionError("%s was not refused" % type(argument).__name__)
    argument, seen = KINDS[choice](data)
    phrases = cobaltwren.compress(argument)
    if phrases != lzw_phrases(seen):
        raise AssertionError("%s: phrases differ from the reference" % type(argument).__name__)
    if cobaltwren.compress(argument) != phrases:
        raise AssertionError("a second call differs")


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
