"""The two formats: .Z, which the Unix compress tools read, and .lzw.

.Z, the Unix compress format (block mode when written here):

    offset  size  field
         0     2  magic 1F 9D
         2     1  flags: maximum code width, 9 to 16 (bits 0-4), reserved
                  (bits 5-6, zero), block mode (bit 7)
         3     -  the codes, least significant bit first

Codes 0-255 are the single bytes. In block mode 256 is CLEAR and the
dictionary's entries are 257, 258, ...; without it, entries start at 256.
Code number j after the start or a CLEAR is read in as many bits as the
dictionary's next free entry needs (9 at least, the maximum at most). Codes
come in groups of 8, which fill `width` bytes: when the width changes, and
after a CLEAR, the rest of the group is padding. The format carries neither
length nor checksum.

.lzw (cwlz): one dictionary for the whole input, never cleared; entries
are 256, 257, ...; code number k is max(9, (255 + k).bit_length()) bits
wide, with no padding; integers in the header are little-endian:

    offset  size  field
         0     4  magic b"CWLZ"
         4     1  format version, 1
         5     8  length of the original data in bytes
        13     8  number of codes
        21     4  CRC-32 (zlib.crc32) of the original data
        25     -  the codes
"""

import struct

import numpy as np

from ._lzw import LZWError  # noqa: F401  (the native codec's)

# ---------------------------------------------------------------------------
# .Z

Z_MAGIC = b"\x1f\x9d"
Z_BLOCK_MODE = 0x80
Z_SUFFIX = ".Z"
CLEAR = 256
MIN_BITS, MAX_BITS, DEFAULT_BITS = 9, 16, 16
GROUP = 8  # codes read together; a group of width w fills w bytes


def z_header(bits):
    return Z_MAGIC + bytes([bits | Z_BLOCK_MODE])


def z_first_free(block_mode):
    return CLEAR + 1 if block_mode else CLEAR


def z_top_width(bits):
    """The widest code: decoders read 10 bits once 511 entries exist, even
    when the maximum is 9."""
    return max(bits, MIN_BITS + 1)


def z_width(j, bits, first_free):
    """Width of code number j after the start or a CLEAR: that of the
    dictionary's next free entry, first_free - 1 + j, which code j may
    already use, until the dictionary is full."""
    free = min(first_free - 1 + j, 1 << bits)
    return min(max(free.bit_length(), MIN_BITS), z_top_width(bits))


def z_run(j, bits, first_free):
    """How many codes from code number j on keep its width; None at the
    widest, where the width never changes again before a CLEAR."""
    width = z_width(j, bits, first_free)
    if width == z_top_width(bits):
        return None
    return (1 << width) - (first_free - 1) - j


def z_stretch_codes(bits):
    """How many codes one dictionary of a packed .Z stream carries: 2**bits
    - 256 codes fill it, but with 9 bits decoders widen to 10 bits once 511
    entries exist, so a 9-bit dictionary is cleared one code earlier."""
    return (1 << bits) - CLEAR - (bits == MIN_BITS)


def z_widths(count, bits, first_free=CLEAR + 1):
    """Widths of the first `count` codes after the start or a CLEAR."""
    widths = np.empty(count, np.int64)
    j = 0
    while j < count:
        run = z_run(j, bits, first_free)
        end = count if run is None else min(count, j + run)
        widths[j:end] = z_width(j, bits, first_free)
        j = end
    return widths


# ---------------------------------------------------------------------------
# .lzw

CWLZ_MAGIC = b"CWLZ"
CWLZ_VERSION = 1
CWLZ_HEADER = struct.Struct("<4sBQQI")
CWLZ_SUFFIX = ".lzw"
CWLZ_FIRST_FREE = 256
CWLZ_MAX_WIDTH = 23
# Code k may be as high as 255 + k, which must fit in CWLZ_MAX_WIDTH bits.
CWLZ_MAX_CODES = (1 << CWLZ_MAX_WIDTH) - 255


def cwlz_widths(first, count):
    """Widths of codes first .. first + count - 1."""
    k = np.arange(first, first + count, dtype=np.int64)
    return np.maximum(MIN_BITS, bit_length(255 + k))


def bit_length(values):
    """int.bit_length() of each non-negative value below 2**31."""
    return np.frexp(values.astype(np.float64))[1].astype(np.int64)
