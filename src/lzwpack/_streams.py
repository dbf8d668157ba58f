"""The library: one-shot compress() and decompress(), incremental
compressor and decompressor objects, and file objects, with the names and
meanings of the standard library's bz2 and lzma where .Z allows.

The codec is native (lzwpack._lzw). One reader drives its decoder for
all of them: _DecompressReader, a raw stream in the shape of the standard
library's own, which LZWFile buffers with io.BufferedReader, and which
decompress() and the command read to the end; with jobs > 1, the native
parallel unpack does instead. compress() and the command pack with the
native pack_stream().
"""

from __future__ import annotations

import builtins
import io
import os
from _thread import allocate_lock

# typing, bisect and operator are left out of the import: `import lzwpack`
# and the command's start-up stay close to the bare interpreter's
# (docs/development.md).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import (Any, BinaryIO, Callable, Iterator, List, Optional, Tuple, Union,
                        overload)
    from typing_extensions import Buffer, Literal

    StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
    BinaryMode = Literal["", "r", "rb", "w", "wb", "x", "xb"]
    TextMode = Literal["rt", "wt", "xt"]
else:
    def overload(function):
        return function  # open()'s variants below are its types alone

from ._format import DEFAULT_BITS, MAX_BITS, MIN_BITS, LZWError, z_header
from ._lzw import (BLOCK_SIZE, MAX_JOBS, Decompressor, Gather, pack_block, pack_stream,
                   unpack_parallel)


# How much packed data the reader reads at a time.
READ_SIZE = 1 << 20
# How much output it asks the decoder for at a time when reading to the end.
OUTPUT_SIZE = 8 << 20
# LZWFile's buffer: lines and small reads are served from it.
BUFFER_SIZE = 1 << 17


def check_bits(bits):
    if not isinstance(bits, int) or isinstance(bits, bool):
        raise TypeError("bits must be an int, not %s" % type(bits).__name__)
    if not MIN_BITS <= bits <= MAX_BITS:
        raise ValueError("bits must be from %d to %d, not %d" % (MIN_BITS, MAX_BITS, bits))


def check_jobs(jobs):
    if not isinstance(jobs, int) or isinstance(jobs, bool):
        raise TypeError("jobs must be an int, not %s" % type(jobs).__name__)
    if not 1 <= jobs <= MAX_JOBS:
        raise ValueError("jobs must be from 1 to %d, not %d" % (MAX_JOBS, jobs))


def default_jobs():
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _byte_view(data):
    """`data` as a memoryview of bytes; the standard library's errors for
    what is not a contiguous buffer."""
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError("a bytes-like object is required, not '%s'"
                        % type(data).__name__) from None
    return _flat(view)


def _flat(view):
    if not view.c_contiguous:
        raise BufferError("memoryview: underlying buffer is not C-contiguous")
    if view.ndim != 1 or view.itemsize != 1:
        view = view.cast("B")
    return view


class _NotCopyable:
    """A codec object: its state is native or locked, and a copy would
    share it, so it is neither copied nor pickled, as bz2's are not."""

    __slots__ = ()

    def __reduce_ex__(self, protocol):
        raise TypeError("cannot pickle %r object" % type(self).__name__)


# ---------------------------------------------------------------------------
# Packing

def compress(data: Buffer, bits: int = DEFAULT_BITS, *, jobs: int = 1) -> bytes:
    """The .Z file of `data` (any contiguous buffer): byte for byte what
    `lzwpack pack -b bits` writes, for any number of `jobs` (threads)."""
    check_bits(bits)
    check_jobs(jobs)
    view = _byte_view(data)
    pieces = [z_header(bits)]
    # The views handed out are the packer's own buffers, reused: copied.
    pack_stream(lambda piece: pieces.append(bytes(piece)), bits, jobs, data=view)
    return b"".join(pieces)


class LZWCompressor(_NotCopyable):
    """Packs data given in pieces into one .Z stream. The pieces joined are
    byte for byte compress() of the whole, however the data is cut.

    Holds at most one block (4 MiB) of input between calls. Threads may
    share one: its calls take turns.
    """

    def __init__(self, bits: int = DEFAULT_BITS) -> None:
        check_bits(bits)
        self._bits = bits
        self._pending = bytearray()
        self._started = False
        self._flushed = False
        self._lock = allocate_lock()

    def compress(self, data: Buffer) -> bytes:
        """Packs `data`; returns the packed bytes that are ready (often none:
        blocks are packed once the next one has begun)."""
        view = _byte_view(data)
        with self._lock:
            if self._flushed:
                raise ValueError("Compressor has been flushed")
            self._pending += view
            out = self._start()
            # A block is packed once it is known not to be the last.
            while len(self._pending) > BLOCK_SIZE:
                block = bytes(self._pending[:BLOCK_SIZE])
                del self._pending[:BLOCK_SIZE]
                out.append(pack_block(block, self._bits, False)[0])
            return b"".join(out)

    def flush(self) -> bytes:
        """Packs what is left; the compressor cannot be used after it."""
        with self._lock:
            if self._flushed:
                raise ValueError("Repeated call to flush()")
            self._flushed = True
            out = self._start()
            if self._pending:
                out.append(pack_block(bytes(self._pending), self._bits, True)[0])
                self._pending = bytearray()
            return b"".join(out)

    def _start(self):
        if self._started:
            return []
        self._started = True
        return [z_header(self._bits)]


# ---------------------------------------------------------------------------
# Unpacking

class LZWDecompressor(_NotCopyable):
    """Unpacks a .Z or .lzw stream (told apart by its magic bytes) given in
    pieces, as lzma.LZMADecompressor does.

    A .Z stream has no end marker: the decompressor cannot tell that one
    has ended, so `eof` stays False and `unused_data` empty, and a stream
    cut short just gives less output. A .lzw stream records its length and
    CRC-32: `eof` turns True once all of it has come and been checked, and
    what follows is `unused_data`. Threads may share one: its calls take
    turns.
    """

    def __init__(self) -> None:
        self._decompressor = Decompressor()

    def decompress(self, data: Buffer, max_length: int = -1) -> bytes:
        """Unpacks `data` and returns at most `max_length` bytes (all there
        are for a negative one). Input that gives more is kept for the next
        call, which may then pass b"" (see `needs_input`)."""
        if max_length is None:
            max_length = -1
        decompressor = self._decompressor
        result = decompressor.decompress(data, max_length)
        if max_length < 0 and not decompressor.needs_input and not decompressor.eof:
            # All the output was asked for and came, yet more is pending:
            # a fault the decoder holds until that output was taken. Raised
            # now, as lzma's decompressor raises it.
            decompressor.decompress(b"", 0)
        return result

    @property
    def eof(self) -> bool:
        return self._decompressor.eof

    @property
    def needs_input(self) -> bool:
        return self._decompressor.needs_input

    @property
    def unused_data(self) -> bytes:
        return self._decompressor.unused_data


class _DecompressReader(io.RawIOBase):
    """The output of a packed stream read from `fp`, as a raw stream, in
    the shape of the standard library's DecompressReader: readinto() drives
    one decoder, and the end of the input is where every check that only
    the end can make is made.

    seek() is its own: backward, or forward past a checkpoint (a stretch
    start the decoder recorded, with its offsets in the output and in the
    file, or a place inside a full dictionary, which is made again from the
    codes that filled it) that lies beyond the position, it starts a decoder
    at the latest checkpoint at or before the target; then it decodes
    forward.

    `empty_ok`: an input of no bytes at all reads as empty, as gzip.open
    reads it.
    """

    def __init__(self, fp, empty_ok=False):
        self._fp = fp
        self._empty_ok = empty_ok
        # Where the stream starts in fp: the checkpoints' file offsets count
        # from here, and a seek back to the start comes back here.
        self._origin = fp.tell() if _can_seek(fp) else 0
        self._decompressor = Decompressor()
        self._taken = 0            # checkpoints taken from the decoder
        self._taken_full = 0       # and full checkpoints
        self._base = 0             # output offset of the decoder's first byte
        self._checkpoints: List[Tuple[int, int]] = []
        self._format = None        # (bits, block mode) of a .Z stream, once known
        self._pos = 0
        self._size = -1            # known once the end has been reached
        self._eof = False
        self._bytes_in = 0

    def readable(self):
        return True

    def seekable(self):
        return True  # forward seeks work on any input; backward ones need fp's

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[:len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size or self._eof:
            return b""
        decompressor = self._decompressor
        stalled = False  # a call without input gave nothing: more input it is
        while True:
            if decompressor.eof:
                self._end()
                return b""
            if decompressor.needs_input or stalled:
                chunk = self._fp.read(READ_SIZE)
                if not chunk:
                    self._end()
                    return b""
                self._bytes_in += len(chunk)
                data = decompressor.decompress(chunk, size)
            else:
                data = decompressor.decompress(b"", size)
                stalled = not data
            if data:
                self._pos += len(data)
                return data

    def readall(self):
        pieces = []
        while True:
            piece = self.read(OUTPUT_SIZE)
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)

    def _end(self):
        """At the end of the input: what only the end shows is checked."""
        decompressor = self._decompressor
        rest = 0
        if decompressor.eof:
            while True:
                chunk = self._fp.read(READ_SIZE)
                if not chunk:
                    break
                rest += len(chunk)
        if rest or not (self._empty_ok and self._bytes_in == 0 and self._base == 0):
            # What follows the stream is counted whole.
            decompressor.finish(rest)
        self._eof = True
        self._size = self._pos

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError("Invalid value for whence: {}".format(whence))
        start = self._pos
        try:
            if whence == io.SEEK_CUR:
                offset += self._pos
            elif whence == io.SEEK_END:
                if self._size < 0:
                    while self.read(OUTPUT_SIZE):
                        pass
                offset += self._size
            # Before the start is the start, as the standard library's
            # readers have it.
            return self._move_to(max(offset, 0))
        except Exception:
            # The buffer over this stream keeps its position when a seek
            # fails (a fault on the way, say): so does the stream, if it can.
            try:
                self._move_to(start)
            except Exception:
                pass
            raise

    def _move_to(self, offset):
        checkpoint = self._checkpoint_at(offset)
        if offset < self._pos or (checkpoint is not None and checkpoint[0] > self._pos):
            self._restart(checkpoint)
        while self._pos < offset and self.read(min(offset - self._pos, OUTPUT_SIZE)):
            pass
        return self._pos

    def _take_checkpoints(self):
        decompressor = self._decompressor
        if self._format is None and decompressor.bits is not None:
            self._format = (decompressor.bits, decompressor.block_mode)
        points = decompressor.checkpoints
        full = decompressor.full_checkpoints
        new = [(output + self._base, file_offset)
               for output, file_offset in points[self._taken:]]
        new += [(point[0] + self._base,) + tuple(point[1:]) for point in full[self._taken_full:]]
        new.sort()
        for point in new:
            if not self._checkpoints or point[0] > self._checkpoints[-1][0]:
                self._checkpoints.append(point)
        self._taken = len(points)
        self._taken_full = len(full)

    def _checkpoint_at(self, offset):
        """The latest checkpoint at or before output `offset`, where a
        decoder can start (the start of the file aside); None if none."""
        if not _can_seek(self._fp):
            return None
        self._take_checkpoints()
        import bisect
        at = bisect.bisect_right(self._checkpoints, (offset, float("inf"))) - 1
        if at < 0 or self._checkpoints[at][0] == 0 or self._format is None:
            return None
        return self._checkpoints[at]

    def _restart(self, checkpoint):
        """A new decoder at `checkpoint`, or at the start of the stream."""
        if not _can_seek(self._fp):
            raise io.UnsupportedOperation("backward seek on a file that cannot seek")
        self._eof = False
        origin = self._origin
        if checkpoint is None:
            self._fp.seek(origin)
            self._decompressor = Decompressor()
            self._base = self._pos = self._bytes_in = 0
        elif len(checkpoint) == 2:
            output, file_offset = checkpoint
            bits, block_mode = self._format
            self._fp.seek(origin + file_offset)
            self._decompressor = Decompressor(bits=bits, block_mode=block_mode,
                                              offset=file_offset)
            self._base = self._pos = output
        else:
            # Inside a full dictionary: made again from the codes that
            # filled it, read from the stretch's start.
            output, file_offset, j, stretch, fill_end = checkpoint
            bits, block_mode = self._format
            self._fp.seek(origin + stretch)
            fill = _read_exactly(self._fp, fill_end - stretch)
            decompressor = Decompressor(bits=bits, block_mode=block_mode, offset=stretch)
            changed = LZWError("the file changed while it was read")
            if len(fill) != fill_end - stretch:
                raise changed
            try:
                decompressor.resume_full(fill, file_offset, j)
            except ValueError:
                # The same bytes filled the dictionary when first read.
                raise changed from None
            self._fp.seek(origin + file_offset)
            self._decompressor = decompressor
            self._base = self._pos = output
        self._taken = self._taken_full = 0


def _can_seek(fp):
    seekable = getattr(fp, "seekable", None)
    return seekable is not None and seekable()


def _read_exactly(fp, size):
    """`size` bytes of fp, fewer only at its end (a raw file, or a reader,
    may give fewer a call)."""
    pieces = []
    while size > 0:
        piece = fp.read(size)
        if not piece:
            break
        pieces.append(piece)
        size -= len(piece)
    return b"".join(pieces)


class _MemoryFile:
    """read() over a buffer, without copying it."""

    def __init__(self, view):
        self._view = view
        self._at = 0

    def read(self, size):
        piece = self._view[self._at:self._at + size]
        self._at += len(piece)
        return piece

    def seekable(self):
        return False


class _CallableFile:
    """A read(size) function as a file."""

    def __init__(self, read, progress=None):
        self._read = read
        self._progress = progress
        self.done = 0

    def read(self, size):
        if self._progress is not None and self.done:
            self._progress(self.done)
        chunk = self._read(size)
        self.done += len(chunk)
        return chunk

    def seekable(self):
        return False


def decompress(data: Buffer, *, max_length: int = -1, jobs: int = 1) -> bytes:
    """The original bytes of a .Z or .lzw file. With `max_length`, at most
    that many of them, the first: the rest of the data is not decoded, so a
    file that stands for far more costs only what was asked for. The
    result is the same for every number of `jobs`; no data at all gives
    b"", as gzip.decompress and bz2.decompress give it."""
    check_jobs(jobs)
    if max_length is None:
        max_length = -1
    elif not isinstance(max_length, int):
        # The decoder's own error for it, worded as the standard library's.
        Decompressor().decompress(b"", max_length)
        import operator
        max_length = operator.index(max_length)
    view = _byte_view(data)
    if not len(view):
        # No file at all, as gzip.decompress and bz2.decompress take it.
        return b""
    if max_length < 0 and jobs > 1:
        # The pieces copied into one buffer as they come: the result is
        # held once, not as pieces and their join.
        gather = Gather()
        unpack_parallel(_MemoryFile(view).read, gather, jobs)
        return gather.take()
    # Decoded into one buffer, the data fed a piece at a time; the end is
    # checked as the reader checks it.
    decompressor = Decompressor()
    result, used = decompressor.decompress_all(view, max_length)
    if len(result) == max_length:
        return result
    decompressor.finish(len(view) - used)
    return result


def unpack_stream(read: Callable[[int], bytes], write: Callable[[Any], Any],
                  progress: Optional[Callable[[int], Any]] = None,
                  jobs: int = 1) -> Tuple[int, int]:
    """Unpacks a whole .Z or .lzw file, read with read(size), passing the
    output to write(piece) as it comes, in bounded memory; returns (bytes
    read, codes read). Raises LZWError for damaged data. With jobs > 1, the
    native parallel unpack decodes a .Z stream on that many threads, with
    the same output and errors."""
    if jobs > 1:
        return unpack_parallel(read, write, jobs, progress)
    source = _CallableFile(read, progress)
    reader = _DecompressReader(source)
    while True:
        # Pieces of the input's size: what is held stays small.
        piece = reader.read(READ_SIZE)
        if not piece:
            break
        write(piece)
    if progress is not None:
        progress(source.done)
    return source.done, reader._decompressor.codes_read


# ---------------------------------------------------------------------------
# File objects

def _line_size(size):
    """readline()'s size, checked as bz2.BZ2File checks it (None: all)."""
    if size is None:
        return -1
    if not isinstance(size, int):
        if not hasattr(size, "__index__"):
            raise TypeError("Integer argument expected")
        size = size.__index__()
    return size


_READ, _WRITE = "rb", "wb"


class LZWFile(io.BufferedIOBase):
    """A .Z or .lzw file (read) or a .Z file (written) as a binary file
    object, as bz2.BZ2File is: reading buffers a _DecompressReader with
    io.BufferedReader, writing packs through an LZWCompressor.

    `filename` is a path (str, bytes or os.PathLike) or a file object to
    read from or write to (left open on close). `mode` is "r" (default),
    "w" or "x", "b" allowed; `bits` is the largest code width written.

    Reading seeks in uncompressed offsets: from the nearest checkpoint at
    or before the target met while reading (a CLEAR, where a fresh
    dictionary starts, or a place inside a dictionary that is full, made
    again from the codes that filled it) when that is further on than the
    position, or else by decoding forward, or from the start. The stream
    starts where `filename`, a file object, is when this is made; a target
    before the start is the start, as in bz2.BZ2File.
    """

    def __init__(self, filename: Union[StrOrBytesPath, BinaryIO], mode: BinaryMode = "r", *,
                 bits: int = DEFAULT_BITS) -> None:
        self._fp: Any = None
        self._closefp = False
        self._buffer: Any = None
        check_bits(bits)
        if mode in ("", "r", "rb"):
            self._mode = _READ
        elif mode in ("w", "wb", "x", "xb"):
            self._mode = _WRITE
        elif mode in ("a", "ab"):
            raise ValueError("append mode is not supported: decoders would read a second "
                             ".Z stream's header as codes")
        else:
            raise ValueError("invalid mode: %r" % (mode,))
        if isinstance(filename, (str, bytes, os.PathLike)):
            raw_mode = "rb" if self._mode == _READ else mode.replace("b", "") + "b"
            self._fp = builtins.open(filename, raw_mode)
            self._closefp = True
            self.name = os.fsdecode(filename) if not isinstance(filename, bytes) else filename
        elif hasattr(filename, "read" if self._mode == _READ else "write"):
            self._fp = filename
            self.name = getattr(filename, "name", "")
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object, not %s"
                            % type(filename).__name__)
        if self._mode == _READ:
            self._buffer = io.BufferedReader(_DecompressReader(self._fp, empty_ok=True),
                                             BUFFER_SIZE)
        else:
            self._lock = allocate_lock()
            self._compressor: Any = LZWCompressor(bits)
            self._pos = 0

    @property
    def mode(self) -> str:  # type: ignore[override]
        return self._mode

    @property
    def closed(self) -> bool:
        return self._fp is None

    def close(self) -> None:
        if self._fp is None:
            return
        try:
            if self._mode == _READ:
                self._buffer.close()
            else:
                with self._lock:
                    self._fp.write(self._compressor.flush())
        finally:
            try:
                if self._closefp:
                    self._fp.close()
            finally:
                self._fp = None
                self._buffer = None
                self._compressor = None

    def fileno(self) -> int:
        self._check_open()
        return self._fp.fileno()

    def seekable(self) -> bool:
        return self.readable() and self._fp.seekable()

    def readable(self) -> bool:
        self._check_open()
        return self._mode == _READ

    def writable(self) -> bool:
        self._check_open()
        return self._mode == _WRITE

    def _check_open(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        self._check_open()
        if self._mode != _READ:
            raise io.UnsupportedOperation("File not open for reading")

    def _check_can_write(self):
        self._check_open()
        if self._mode != _WRITE:
            raise io.UnsupportedOperation("File not open for writing")

    # Writing

    def write(self, data: Buffer) -> int:  # type: ignore[override]
        """Packs `data`; returns the number of uncompressed bytes taken."""
        self._check_can_write()
        view = _flat(memoryview(data))  # as bz2.BZ2File.write words its errors
        with self._lock:
            self._fp.write(self._compressor.compress(view))
            self._pos += len(view)
        return len(view)

    # Reading: the buffer's own methods, which take turns between threads.

    def read(self, size: Optional[int] = -1) -> bytes:
        self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size: int = -1) -> bytes:
        self._check_can_read()
        return self._buffer.read1(size)

    def readinto(self, b: Buffer) -> int:  # type: ignore[override]
        self._check_can_read()
        return self._buffer.readinto(b)

    def readinto1(self, b: Buffer) -> int:  # type: ignore[override]
        self._check_can_read()
        return self._buffer.readinto1(b)

    def peek(self, size: int = 0) -> bytes:
        """Buffered bytes from the current position, without moving it: at
        least one unless at the end."""
        self._check_can_read()
        return self._buffer.peek(size)

    def readline(self, size: Optional[int] = -1) -> bytes:
        size = _line_size(size)
        self._check_can_read()
        return self._buffer.readline(size)

    def readlines(self, size: Optional[int] = -1) -> List[bytes]:
        size = _line_size(size)
        self._check_can_read()
        return self._buffer.readlines(size)

    def tell(self) -> int:
        self._check_open()
        if self._mode == _WRITE:
            return self._pos
        return self._buffer.tell()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check_can_read()
        return self._buffer.seek(offset, whence)

    def __iter__(self) -> Iterator[bytes]:
        self._check_can_read()
        return self

    def __next__(self) -> bytes:
        self._check_can_read()
        line = self._buffer.readline()
        if not line:
            raise StopIteration
        return line


@overload
def open(filename: Union[StrOrBytesPath, BinaryIO], mode: BinaryMode = "rb", *,
         bits: int = DEFAULT_BITS, encoding: None = None, errors: None = None,
         newline: None = None) -> LZWFile: ...


@overload
def open(filename: Union[StrOrBytesPath, BinaryIO], mode: TextMode, *,
         bits: int = DEFAULT_BITS, encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None) -> io.TextIOWrapper: ...


def open(filename: Union[StrOrBytesPath, BinaryIO], mode: str = "rb", *,
         bits: int = DEFAULT_BITS, encoding: Optional[str] = None, errors: Optional[str] = None,
         newline: Optional[str] = None) -> Union[LZWFile, io.TextIOWrapper]:
    """Opens a .Z or .lzw file (read) or a .Z file (written), in binary or
    text mode, as bz2.open does: "r", "rb", "w", "wb", "x", "xb" give an
    LZWFile; "rt", "wt", "xt" an io.TextIOWrapper around one."""
    if "t" in mode:
        if "b" in mode:
            raise ValueError("invalid mode: %r" % (mode,))
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = LZWFile(filename, mode.replace("t", ""), bits=bits)  # type: ignore[arg-type]
    if "t" in mode:
        if encoding is None and hasattr(io, "text_encoding"):
            encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)  # type: ignore[arg-type]
    return binary
