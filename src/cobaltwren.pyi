"""Compresses binary files: LZW phrase segmentation of byte buffers."""

import sys

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

def compress(data: Buffer, /) -> list[tuple[int, ...]]:
    """Split the bytes of ``data`` into their LZW phrases, in input order."""
