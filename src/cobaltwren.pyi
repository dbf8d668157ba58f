"""Compresses binary files: LZW phrase segmentation of byte buffers."""

import sys

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

# Positional-only by its name's leading double underscore, not by "/",
# which Python 3.7's parser (and so mypy running on 3.7) cannot read.
def compress(__data: Buffer) -> list[tuple[int, ...]]:
    """Split the bytes of a buffer into their LZW phrases, in input order."""
