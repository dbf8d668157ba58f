"""Writes seed files for fuzz/unpack_fuzzer.py into a directory: small .Z
files from lzwpack and from compress (when installed) at several widths,
.lzw files, and the damaged and crafted files the tests use.

    python fuzz/unpack_seeds.py DIRECTORY
"""

import os
import shutil
import struct
import subprocess
import sys
import zlib

import lzwpack

# The tests' reference writers make the crafted files.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from z_reference import (after_nine_bit_fill, cwlz_file, reference_codes,  # noqa: E402
                         z_code_stream)

TEXT = b"TOBEORNOTTOBEORTOBEORNOT " * 20 + bytes(range(256))


def z_codes(codes, bits=16, flags=0x80):
    """One stretch of these codes, with the header's flags as given."""
    packed = z_code_stream([codes], bits, block_mode=bool(flags & 0x80))
    return packed[:2] + bytes([bits | flags]) + packed[3:]


def cwlz(data):
    return cwlz_file(reference_codes(data), len(data), zlib.crc32(data))


def seeds():
    for bits in (9, 10, 12, 16):
        yield "lzwpack-%d.Z" % bits, lzwpack.compress(TEXT, bits)
        if shutil.which("compress") and bits > 9:
            done = subprocess.run(["compress", "-c", "-b%d" % bits], input=TEXT * 3,
                                  capture_output=True)
            yield "compress-%d.Z" % bits, done.stdout
    yield "lzwpack.lzw", cwlz(TEXT)
    yield "empty.lzw", cwlz(b"")
    yield "header-only.Z", b"\x1f\x9d\x90"
    yield "reserved-flags.Z", z_codes([97, 98], flags=0xA0)
    yield "block-mode-off.Z", z_codes([97, 98, 256, 257], flags=0)
    yield "first-code-clear.Z", z_codes([256] + [0] * 7 + [97])
    yield "tiny-stretches.Z", z_code_stream([[97, 98, 99]] * 8 + [[]])
    yield "kwkwk.Z", z_codes([97] + [257 + k for k in range(300)])
    yield "full-9-bit.Z", z_codes([97] * 300, bits=9)
    # Code 512 after a 9-bit dictionary fills: the previous string plus its
    # first byte, but not after another 512.
    yield "full-9-bit-512.Z", after_nine_bit_fill([65, 512, 300, 512, 97] * 40 + [512, 512])
    yield "full-9-bit-512-no-block.Z", after_nine_bit_fill([512, 66, 512] * 40, False)
    header = struct.pack("<4sBQQI", b"CWLZ", 1, 2 ** 62, 3000, 0)
    yield "impossible-length.lzw", header + b"\x00" * 64
    size = 201 * 202 // 2
    yield "kwkwk.lzw", cwlz_file([97] + [256 + k for k in range(200)], size,
                                 zlib.crc32(b"a" * size))


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)


if __name__ == "__main__":
    main()
