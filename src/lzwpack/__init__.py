"""lzwpack: .Z files (the Unix compress format) written with cobaltwren's
LZW parse, and read back, as a library shaped like gzip, bz2 and lzma.

    import lzwpack

    packed = lzwpack.compress(data)             # what `lzwpack pack` writes
    data = lzwpack.decompress(packed)           # .Z or .lzw
    with lzwpack.open("log.txt.Z", "rt") as f:  # file objects, text or binary
        for line in f:
            ...

LZWCompressor and LZWDecompressor work on data given in pieces; LZWFile
seeks in uncompressed offsets; LZWError (an OSError) reports damaged data.
register_fsspec() lets fsspec (and Dask) open .Z files.
"""

from ._format import LZWError
from ._filesystems import register_fsspec
from ._streams import (LZWCompressor, LZWDecompressor, LZWFile, compress, decompress,
                       open)

__all__ = ["LZWCompressor", "LZWDecompressor", "LZWError", "LZWFile", "compress",
           "decompress", "open", "register_fsspec"]
