"""Atheris target: lzwpack's unpacking of .Z and .lzw files, through the
function the command runs (lzwpack._streams.unpack_stream).

    python fuzz/unpack_fuzzer.py [libFuzzer options] [corpus dirs]

Every input must either decode or raise LZWError, the formats' documented
error, and do it within a budget tied to its size and its output: CPU time
in proportion to input plus output, and traced memory
that peaks under a constant, since the output is counted, never kept, and
goes back to where it was. scripts/fuzz.sh runs it from seeds that
fuzz/unpack_seeds.py writes.
"""

import io
import sys
import time
import tracemalloc

import atheris

with atheris.instrument_imports():
    import lzwpack
    from lzwpack import _streams

# Generous: the interpreter runs instrumented, under AddressSanitizer.
SECONDS = 2.0
SECONDS_PER_BYTE = 2e-6
# A dictionary of 16-bit codes, a batch of codes and a piece of output.
PEAK_BYTES = 48 << 20
LEFT_BYTES = 1 << 20


def test_one_input(data):
    made = [0]

    def count(piece):
        made[0] += len(piece)

    before = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    started = time.process_time()
    try:
        _streams.unpack_stream(io.BytesIO(data).read, count)
    except lzwpack.LZWError:
        pass
    spent = time.process_time() - started
    budget = SECONDS + SECONDS_PER_BYTE * (len(data) + made[0])
    if spent > budget:
        raise AssertionError("%.2f s for %d bytes in, %d out (budget %.2f s)"
                             % (spent, len(data), made[0], budget))
    now, peak = tracemalloc.get_traced_memory()
    if peak - before > PEAK_BYTES:
        raise AssertionError("%d MiB at the peak" % ((peak - before) >> 20))
    if now - before > LEFT_BYTES:
        raise AssertionError("%d KiB left behind" % ((now - before) >> 10))


if __name__ == "__main__":
    tracemalloc.start()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
