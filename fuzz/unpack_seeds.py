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

import numpy as np

import lzwpack
from lzwpack import _bits, _codes, _format

TEXT = b"TOBEORNOTTOBEORTOBEORNOT " * 20 + bytes(range(256))


def z_codes(codes, bits=16, flags=0x80):
    codes = np.array(codes, np.int64)
    widths = _format.z_widths(len(codes), bits)
    return b"\x1f\x9d" + bytes([bits | flags]) + _bits.pack_bits(codes, widths).tobytes()


def seeds():
    for bits in (9, 10, 12, 16):
        yield "lzwpack-%d.Z" % bits, lzwpack.compress(TEXT, bits)
        if shutil.which("compress") and bits > 9:
            done = subprocess.run(["compress", "-c", "-b%d" % bits], input=TEXT * 3,
                                  capture_output=True)
            yield "compress-%d.Z" % bits, done.stdout
    yield "lzwpack.lzw", _codes.cwlz_pack(TEXT)[0]
    yield "empty.lzw", _codes.cwlz_pack(b"")[0]
    yield "header-only.Z", _format.z_header(16)
    yield "reserved-flags.Z", z_codes([97, 98], flags=0xA0)
    yield "block-mode-off.Z", z_codes([97, 98, 256, 257], flags=0)
    yield "first-code-clear.Z", z_codes([256] + [0] * 7 + [97])
    yield "tiny-stretches.Z", z_codes(([97, 98, 99, 256] + [0] * 4) * 8)
    yield "kwkwk.Z", z_codes([97] + [257 + k for k in range(300)])
    yield "full-9-bit.Z", z_codes([97] * 300, bits=9)
    header = struct.pack("<4sBQQI", b"CWLZ", 1, 2 ** 62, 3000, 0)
    yield "impossible-length.lzw", header + b"\x00" * 64
    kwkwk = [97] + [256 + k for k in range(200)]
    size = 201 * 202 // 2
    header = struct.pack("<4sBQQI", b"CWLZ", 1, size, len(kwkwk), zlib.crc32(b"a" * size))
    yield "kwkwk.lzw", header + _bits.pack_bits(np.array(kwkwk, np.int64),
                                                _format.cwlz_widths(0, len(kwkwk))).tobytes()


def main():
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)


if __name__ == "__main__":
    main()
