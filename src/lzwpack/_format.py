"""What the Python side knows of the two formats: names, the range of code
widths, and the 3-byte .Z header that precedes the native packer's blocks.
The layout of the codes (widths, padding, when a dictionary is full) is the
native codec's alone (src/codec/z_layout.hpp); docs/lzwpack.md describes
both formats.
"""

from ._lzw import LZWError  # noqa: F401  (the native codec's)

Z_SUFFIX = ".Z"
CWLZ_SUFFIX = ".lzw"
MIN_BITS, MAX_BITS, DEFAULT_BITS = 9, 16, 16

_Z_MAGIC = b"\x1f\x9d"
_Z_BLOCK_MODE = 0x80


def z_header(bits):
    """The header of a .Z file in block mode whose codes are at most `bits`
    wide."""
    return _Z_MAGIC + bytes([bits | _Z_BLOCK_MODE])
