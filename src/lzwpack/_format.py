"""What the Python side knows of the formats: the containers the command
reads and writes (one row each), the range of code widths, and the 3-byte
.Z header that precedes the native packer's blocks. The layout of the
codes (widths, padding, when a dictionary is full) is the native codec's
alone (src/codec/z_layout.hpp); docs/lzwpack.md describes both formats.
"""

from __future__ import annotations

from ._lzw import LZWError  # noqa: F401  (the native codec's)

# typing is for the type checkers alone: its import would cost more than all
# the rest of the command's start-up beyond the bare interpreter's
# (docs/development.md).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Tuple


class Container:
    """A container the command knows."""

    __slots__ = ("name", "suffix", "magic", "decoder", "packs", "unpacked_by_subcommands",
                 "pack_options")

    def __init__(self, name: str, suffix: str, magic: bytes, decoder: str, packs: bool,
                 unpacked_by_subcommands: bool, pack_options: Tuple[str, ...]) -> None:
        self.name = name                # as --format names it
        self.suffix = suffix            # of its files
        self.magic = magic              # its first bytes
        # "codec": lzwpack's native decoder (which tells its formats apart
        # by their magic); "zlib"
        self.decoder = decoder
        self.packs = packs              # lzwpack writes it (pack --format NAME)
        # else only by the gzip form, which reads every one
        self.unpacked_by_subcommands = unpacked_by_subcommands
        self.pack_options = pack_options  # the options packing it takes

    def __repr__(self):
        return "Container(%r)" % self.name


CONTAINERS = (
    Container("Z", ".Z", b"\x1f\x9d", "codec", True, True, ("bits", "jobs")),
    Container("cwlz", ".lzw", b"CWLZ", "codec", True, True, ()),
    Container("gzip", ".gz", b"\x1f\x8b", "zlib", False, False, ()),
)


def container(name):
    return next(each for each in CONTAINERS if each.name == name)


def sniffed(data):
    """The container whose magic `data` starts with, or None."""
    return next((each for each in CONTAINERS if data.startswith(each.magic)), None)


Z = container("Z")
Z_SUFFIX = Z.suffix
CWLZ_SUFFIX = container("cwlz").suffix
MIN_BITS, MAX_BITS, DEFAULT_BITS = 9, 16, 16

_Z_BLOCK_MODE = 0x80


def z_header(bits):
    """The header of a .Z file in block mode whose codes are at most `bits`
    wide."""
    return Z.magic + bytes([bits | _Z_BLOCK_MODE])
