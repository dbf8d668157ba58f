"""The library: one-shot compress() and decompress(), incremental
compressor and decompressor objects, and file objects, with the names and
meanings of the standard library's bz2 and lzma where .Z allows."""

from __future__ import annotations

import bisect
import builtins
import io
import os
from typing import (TYPE_CHECKING, Any, BinaryIO, Callable, Dict, Iterator, List, Optional,
                    Tuple, Union, overload)

if TYPE_CHECKING:
    from typing_extensions import Buffer, Literal

    StrOrBytesPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
    BinaryMode = Literal["", "r", "rb", "w", "wb", "x", "xb"]
    TextMode = Literal["rt", "wt", "xt"]

from ._codes import BLOCK_SIZE, BlockPacker
from ._decode import CwlzDecoder, ZDecoder
from ._format import (CWLZ_HEADER, CWLZ_MAGIC, DEFAULT_BITS, MAX_BITS, MIN_BITS, Z_HEADER_SIZE,
                      Z_MAGIC, LZWError, z_header, z_parse_header)
from ._parallel import Workers

# How much packed data file objects and the command read at a time.
READ_SIZE = 1 << 20


def check_bits(bits):
    if not isinstance(bits, int) or isinstance(bits, bool):
        raise TypeError("bits must be an int, not %s" % type(bits).__name__)
    if not MIN_BITS <= bits <= MAX_BITS:
        raise ValueError("bits must be from %d to %d, not %d" % (MIN_BITS, MAX_BITS, bits))


def check_jobs(jobs):
    if not isinstance(jobs, int) or isinstance(jobs, bool):
        raise TypeError("jobs must be an int, not %s" % type(jobs).__name__)
    if jobs < 1:
        raise ValueError("jobs must be at least 1, not %d" % jobs)


# ---------------------------------------------------------------------------
# Packing

# One packer a width in each process: its look-up array is reused.
_packers: Dict[int, BlockPacker] = {}


def pack_block(block, bits, last):
    """One block packed by this process's packer for `bits` (in a worker,
    or in the caller): (bytes, number of codes)."""
    packer = _packers.get(bits)
    if packer is None:
        packer = _packers[bits] = BlockPacker(bits)
    return packer.pack(memoryview(block), last)


def _pack_job(block, bits, last):
    packed, codes = pack_block(block, bits, last)
    return len(block), packed, codes


def pack_blocks(blocks, bits, jobs):
    """Packs an iterable of (block, whether it is the last) on `jobs`
    processes; yields (block length, packed bytes, codes) in order. One
    block is packed here: workers would only cost their start."""
    blocks = iter(blocks)
    first = next(blocks, None)
    if first is None:
        return
    if jobs == 1 or first[1]:
        yield _pack_job(first[0], bits, first[1])
        for block, last in blocks:
            yield _pack_job(block, bits, last)
        return
    with Workers(jobs) as workers:
        arguments = ((bytes(block), bits, last) for block, last in _chain([first], blocks))
        for result in workers.ordered(_pack_job, arguments, 2 * jobs):
            yield result


def _chain(head, rest):
    for item in head:
        yield item
    for item in rest:
        yield item


def buffer_blocks(view):
    """A whole buffer as blocks, each with whether it is the last."""
    size = len(view)
    for offset in range(0, size, BLOCK_SIZE):
        yield view[offset:offset + BLOCK_SIZE], offset + BLOCK_SIZE >= size


def _byte_view(data):
    view = memoryview(data)
    if view.ndim != 1 or view.itemsize != 1:
        view = view.cast("B")  # raises for a buffer that is not contiguous
    return view


def compress(data: Buffer, bits: int = DEFAULT_BITS, *, jobs: int = 1) -> bytes:
    """The .Z file of `data` (any contiguous buffer): byte for byte what
    `lzwpack pack -b bits` writes, for any number of `jobs` (processes)."""
    check_bits(bits)
    check_jobs(jobs)
    view = _byte_view(data)
    pieces = [z_header(bits)]
    for _, packed, _ in pack_blocks(buffer_blocks(view), bits, jobs):
        pieces.append(packed)
    return b"".join(pieces)


class LZWCompressor:
    """Packs data given in pieces into one .Z stream. The pieces joined are
    byte for byte compress() of the whole, however the data is cut.

    Holds at most one block (4 MiB) of input between calls.
    """

    def __init__(self, bits: int = DEFAULT_BITS) -> None:
        check_bits(bits)
        self._bits = bits
        self._pending = bytearray()
        self._started = False
        self._flushed = False

    def compress(self, data: Buffer) -> bytes:
        """Packs `data`; returns the packed bytes that are ready (often none:
        blocks are packed once the next one has begun)."""
        if self._flushed:
            raise ValueError("Compressor has been flushed")
        self._pending += _byte_view(data)
        out = self._start()
        # A block is packed once it is known not to be the last.
        while len(self._pending) > BLOCK_SIZE:
            block = bytes(self._pending[:BLOCK_SIZE])
            del self._pending[:BLOCK_SIZE]
            out.append(pack_block(block, self._bits, False)[0])
        return b"".join(out)

    def flush(self) -> bytes:
        """Packs what is left; the compressor cannot be used after it."""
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

def _decoder_for(head, checkpoints=None):
    """The decoder for a file that starts with `head` (the decoder is fed
    all of it); None while `head` is too short to tell."""
    head = bytes(head)
    if head[:2] == Z_MAGIC or Z_MAGIC.startswith(head):
        if len(head) < Z_HEADER_SIZE:
            return None
        bits, block_mode = z_parse_header(head[:Z_HEADER_SIZE])
        decoder = ZDecoder(bits, block_mode, checkpoints=checkpoints)
        decoder.feed(head[Z_HEADER_SIZE:])
        return decoder
    if head[:4] == CWLZ_MAGIC or CWLZ_MAGIC.startswith(head):
        if len(head) < CWLZ_HEADER.size:
            return None
        return CwlzDecoder(head)
    raise LZWError("not a .Z or .lzw file (bad magic bytes)")


def short_header(head):
    """The error for a file that ends before its header does."""
    if not head:
        return LZWError("empty input: not a .Z or .lzw file")
    size = CWLZ_HEADER.size if CWLZ_MAGIC.startswith(bytes(head[:4])) else Z_HEADER_SIZE
    return LZWError("truncated: %d bytes, shorter than the %d-byte header" % (len(head), size))


def _joined(pieces):
    """Pieces of output (uint8 arrays or bytes) as one bytes object."""
    if len(pieces) == 1:
        return bytes(pieces[0])
    return b"".join(pieces)


class LZWDecompressor:
    """Unpacks a .Z or .lzw stream (told apart by its magic bytes) given in
    pieces, as lzma.LZMADecompressor does.

    A .Z stream has no end marker: the decompressor cannot tell that one
    has ended, so `eof` stays False and `unused_data` empty, and a stream
    cut short just gives less output. A .lzw stream records its length and
    CRC-32: `eof` turns True once all of it has come and been checked, and
    what follows is `unused_data`.
    """

    def __init__(self) -> None:
        self._head: Optional[bytearray] = bytearray()
        self._decoder: Any = None
        self.eof = False
        self.unused_data = b""
        self.needs_input = True

    def decompress(self, data: Buffer, max_length: int = -1) -> bytes:
        """Unpacks `data` and returns at most `max_length` bytes (all there
        are for a negative one). Input that gives more is kept for the next
        call, which may then pass b"" (see `needs_input`)."""
        if self.eof:
            raise EOFError("End of stream already reached")
        if max_length is None:
            max_length = -1
        data = _byte_view(data)
        if self._decoder is None:
            head = self._head if self._head is not None else bytearray()
            head += data
            self._head = head
            self._decoder = _decoder_for(head)
            if self._decoder is None:
                return b""
            self._head = None
        else:
            self._decoder.feed(data)
        pieces = self._decoder.read(max_length) if max_length != 0 else []
        result = _joined(pieces) if pieces else b""
        self.needs_input = not self._decoder.has_output()
        if isinstance(self._decoder, CwlzDecoder) and self._decoder.eof \
                and not self._decoder.has_output():
            self.eof = True
            self.needs_input = False
            self.unused_data = self._decoder.unused_data
        return result


def decompress(data: Buffer, *, max_length: int = -1, jobs: int = 1) -> bytes:
    """The original bytes of a .Z or .lzw file. With `max_length`, at most
    that many of them, the first: the rest of the data is not decoded, so a
    file that stands for far more costs only what was asked for. `jobs`
    processes decode the stretches between CLEARs side by side (without
    `max_length`); the result is the same."""
    check_jobs(jobs)
    if max_length is None:
        max_length = -1
    if jobs > 1 and max_length < 0:
        pieces: List[Any] = []
        unpack_parallel(io.BytesIO(_byte_view(data)).read, pieces.append, jobs)
        return _joined(pieces) if pieces else b""
    decompressor = LZWDecompressor()
    result = decompressor.decompress(data, max_length)
    if 0 <= max_length <= len(result) and not decompressor.eof:
        return result
    decoder = decompressor._decoder
    if decoder is None:
        raise short_header(decompressor._head)
    decoder.finish()
    if decompressor.unused_data:
        raise LZWError("%d unexpected bytes after the codes" % len(decompressor.unused_data))
    return result


def unpack_stream(read: Callable[[int], bytes], write: Callable[[Any], Any],
                  progress: Optional[Callable[[int], Any]] = None) -> tuple[int, int]:
    """Unpacks a whole .Z or .lzw file, read with read(size), passing the
    output to write(piece) as it comes, in bounded memory; returns (bytes
    read, codes read). Raises LZWError for damaged data."""
    head = b""
    decoder = None
    done = 0
    while decoder is None:
        chunk = read(READ_SIZE)
        done += len(chunk)
        if not chunk:
            raise short_header(head)
        head += chunk
        decoder = _decoder_for(head)
    while True:
        for piece in decoder.pieces():
            write(piece)
        if progress is not None:
            progress(done)
        chunk = read(READ_SIZE)
        if not chunk:
            break
        done += len(chunk)
        decoder.feed(chunk)
    decoder.finish()
    unused = getattr(decoder, "unused_data", b"")
    if unused:
        raise LZWError("%d unexpected bytes after the codes" % len(unused))
    return done, decoder.codes_read


# Unpacking on several processes. The stretches between CLEARs decode on
# their own, and where they start follows from the codes' widths alone, so
# a scan that reads codes without decoding them cuts the file into tasks.
# A stretch whose dictionary is full and stays as it is (compress keeps one
# for as long as it packs well) is cut too: from any cut in it, decoding
# needs only the codes that filled the dictionary, read again.

# Packed bytes a worker is given at a time, cut where a stretch starts or
# within a full dictionary.
TASK_BYTES = 1 << 20
# Bytes the scan may hold without finding a place to cut (a file in which
# nothing can be cut): then the stretch is decoded here, as it comes.
LONG_STRETCH = 1 << 23
# Output one task may make; a task that would make more (a crafted file)
# is decoded here, in pieces, instead. With the input, a worker holds at
# most about 40 MiB.
TASK_OUTPUT = 1 << 25

_TOO_MUCH, _MISPLACED = "too much output", "misplaced"


class _Task:
    """Packed bytes [offset, offset + len(data)), which start at code
    number `j` of the stretch that starts at `stretch_start` (j == 0: at
    its start; else in its full dictionary, which `fill`, the bytes that
    fill it, makes again), and end at code number `end_j` of a stretch (0:
    where one starts), unless `last`."""

    def __init__(self, bits, offset, data, j, stretch_start, fill, end_j, last):
        self.bits = bits
        self.offset = offset
        self.data = data
        self.j = j
        self.stretch_start = stretch_start
        self.fill = fill
        self.end_j = end_j
        self.last = last

    def decoder(self):
        if self.j == 0:
            decoder = ZDecoder(self.bits, True, offset=self.offset,
                               first_code_seen=self.offset > Z_HEADER_SIZE)
            decoder.feed(self.data)
            return decoder, 0
        decoder = ZDecoder(self.bits, True, offset=self.stretch_start,
                           first_code_seen=self.stretch_start > Z_HEADER_SIZE)
        decoder.feed(self.fill)
        decoder.skip(float("inf"))
        filled = decoder.codes_read
        decoder.resume(self.offset, self.data, self.j)
        return decoder, filled

    def run(self, write=None):
        """Decodes the task: to write(piece) as it comes, or kept and returned
        as (output, codes). _TOO_MUCH past TASK_OUTPUT when kept; _MISPLACED
        when the bytes do not end where the task says."""
        decoder, filled = self.decoder()
        pieces = []
        made = 0
        for piece in decoder.pieces():
            if write is not None:
                write(piece)
                continue
            made += len(piece)
            if made > TASK_OUTPUT:
                return _TOO_MUCH
            pieces.append(piece)
        if not self.last and not decoder.ends_at(self.offset + len(self.data), self.end_j):
            return _MISPLACED
        return (_joined(pieces) if pieces else b""), decoder.codes_read - filled


def _run_task(task):
    return task.run()


class _Misplaced(Exception):
    """A task did not end where the scan guessed a stretch starts."""


def unpack_parallel(read, write, jobs, progress=None):
    """unpack_stream() on `jobs` processes: the same output, errors and
    offsets. Files that are not .Z in block mode, and stretches that cannot
    be cut, are decoded here."""
    head = b""
    while len(head) < Z_HEADER_SIZE:
        chunk = read(READ_SIZE)
        if not chunk:
            break
        head += chunk
    if head[:2] != Z_MAGIC or len(head) < Z_HEADER_SIZE or not (head[2] & 0x80):
        return unpack_stream(_prepend(head, read), write, progress)
    bits, block_mode = z_parse_header(head[:Z_HEADER_SIZE])
    run = _ParallelUnpack(jobs, bits, read, write, progress)
    try:
        result = run.go(head)
    except BaseException:
        if run.workers is not None:
            run.workers.stop()
        raise
    if run.workers is not None:
        run.workers.finish()
    return result


class _ParallelUnpack:
    """The parent's side: scans, gives out tasks, writes their output in
    order. Workers start with the first task that goes to one, so that a
    small file is decoded here as fast as by unpack_stream()."""

    def __init__(self, jobs, bits, read, write, progress):
        self.jobs = jobs
        self.workers = None
        self.window = 2 * jobs
        self.bits = bits
        self.read = read
        self.write = write
        self.progress = progress
        self.pending = []    # (task number, task) in order
        self.fills = {}      # stretch start -> the bytes that fill its dictionary
        self.done = 0        # packed bytes read
        self.codes = 0

    def _scanner(self, offset, data):
        scanner = ZDecoder(self.bits, True, offset=offset,
                           first_code_seen=offset > Z_HEADER_SIZE)
        scanner.keep_from = offset
        scanner.frozen_every = TASK_BYTES
        scanner.feed(data)
        return scanner

    def go(self, head):
        self.done = len(head)
        self.scanner = self._scanner(Z_HEADER_SIZE, head[Z_HEADER_SIZE:])
        # Where the bytes not yet given out start: a cut (offset, j there,
        # start of its stretch).
        self.cut = (Z_HEADER_SIZE, 0, Z_HEADER_SIZE)
        self.guess = True
        while True:
            try:
                self._split()
                while self.pending:
                    self._take()
                return self.done, self.codes
            except _Misplaced:
                self._cut_again()

    def _split(self):
        ended = False
        while True:
            cuts = self.scanner.cuts(self.guess)
            for cut in cuts:
                offset, j, stretch_start = cut
                if j and stretch_start not in self.fills:
                    filled = self.scanner.filled_at(stretch_start)
                    self.fills[stretch_start] = self._bytes(stretch_start, filled)
                if offset - self.cut[0] >= TASK_BYTES:
                    self._give(cut, last=False)
            if ended:
                break
            held = self.scanner.buffer_offset + len(self.scanner.buffer) - self.cut[0]
            if held > LONG_STRETCH and not cuts and self.cut[1] == 0:
                ended = self._decode_here()
                continue
            chunk = self.read(READ_SIZE)
            if not chunk:
                ended = True
                continue
            self.done += len(chunk)
            self.scanner.feed(chunk)
        end = self.scanner.buffer_offset + len(self.scanner.buffer)
        if end > self.cut[0]:
            self._give((end, None, None), last=True)

    def _bytes(self, start, end):
        scanner = self.scanner
        return bytes(scanner.buffer[start - scanner.buffer_offset:end - scanner.buffer_offset])

    def _give(self, end, last):
        offset, j, stretch_start = self.cut
        task = _Task(self.bits, offset, self._bytes(offset, end[0]), j, stretch_start,
                     self.fills.get(stretch_start) if j else None, end[1] or 0, last)
        if end[1] == 0:
            # The stretches before this cut are given out whole.
            for start in [start for start in self.fills if start < end[0]]:
                del self.fills[start]
        self.cut = end
        self.scanner.keep_from = end[0]
        if self.workers is None and last:
            self._finish(task, task.run(self.write))  # all of a small file
            return
        while len(self.pending) >= self.window:
            self._take()
        if self.workers is None:
            self.workers = Workers(self.jobs)
        self.pending.append((self.workers.submit(_run_task, task), task))

    def _take(self):
        number, task = self.pending[0]
        result = self.workers.result(number)
        if result == _MISPLACED:
            raise _Misplaced()
        self.pending.pop(0)
        if result == _TOO_MUCH:
            # Too much output for one task: decoded here, in pieces.
            result = task.run(self.write)
            if result == _MISPLACED:
                raise _Misplaced()
        else:
            self.write(result[0])
        self._finish(task, result)

    def _finish(self, task, result):
        if result == _MISPLACED:
            raise _Misplaced()
        self.codes += result[1]
        if self.progress is not None:
            self.progress(self.done)

    def _cut_again(self):
        """The first pending task was cut where no stretch starts: its bytes
        and those after it are scanned again, reading every code."""
        first = self.pending[0][1]
        kept = [task.data for _, task in self.pending]
        for number, _ in self.pending[1:]:
            try:
                self.workers.result(number)
            except LZWError:
                pass  # cut wrongly too: its errors mean nothing
        self.pending = []
        rest = self.scanner.buffer[self.cut[0] - self.scanner.buffer_offset:]
        self.scanner = self._scanner(first.offset, b"".join(kept) + bytes(rest))
        self.cut = (first.offset, first.j, first.stretch_start)
        self.scanner.stretch_start = first.stretch_start
        if first.j:
            # Back in a full dictionary: go on from the same code number.
            self.scanner.j = self.scanner.dictionary.count = first.j
        self.guess = False

    def _decode_here(self):
        """Decodes the stretch that starts at the cut here, as its input
        comes; goes on scanning after it. Returns whether the file has
        ended."""
        while self.pending:
            self._take()
        offset = self.cut[0]
        decoder = ZDecoder(self.bits, True, offset=offset,
                           first_code_seen=offset > Z_HEADER_SIZE)
        decoder.stop_at_clear = True
        decoder.feed(self.scanner.buffer[offset - self.scanner.buffer_offset:])
        self.scanner = None
        ended = False
        while True:
            for piece in decoder.pieces():
                self.write(piece)
            if self.progress is not None:
                self.progress(self.done)
            if decoder.stopped:
                break
            chunk = self.read(READ_SIZE)
            if not chunk:
                ended = True
                break
            self.done += len(chunk)
            decoder.feed(chunk)
        self.codes += decoder.codes_read
        start = decoder.position()
        rest = decoder.buffer[decoder.run_start:] if decoder.stopped else b""
        self.scanner = self._scanner(start, rest)
        self.cut = (start, 0, start)
        return ended


def _prepend(head, read):
    """read() that first gives back `head`."""
    state = {"head": head}

    def reread(size):
        if state["head"]:
            piece, state["head"] = state["head"][:size], state["head"][size:]
            return piece
        return read(size)
    return reread


# ---------------------------------------------------------------------------
# File objects

_READ, _WRITE = "rb", "wb"


class LZWFile(io.BufferedIOBase):
    """A .Z or .lzw file (read) or a .Z file (written) as a binary file
    object, as bz2.BZ2File is.

    `filename` is a path (str, bytes or os.PathLike) or a file object to
    read from or write to (left open on close). `mode` is "r" (default),
    "w" or "x", "b" allowed; `bits` is the largest code width written.

    Reading seeks in uncompressed offsets: from the nearest CLEAR at or
    before the target met while reading (a fresh dictionary, so decoding
    can start there) when that is further on than the position, or else by
    decoding forward, or from the start.
    """

    def __init__(self, filename: Union[StrOrBytesPath, BinaryIO], mode: BinaryMode = "r", *,
                 bits: int = DEFAULT_BITS) -> None:
        self._raw: Any = None
        self._closeraw = False
        self._mode = _READ
        if mode in ("", "r", "rb"):
            self._mode = _READ
        elif mode in ("w", "wb", "x", "xb"):
            self._mode = _WRITE
            check_bits(bits)
        elif mode in ("a", "ab"):
            raise ValueError("append mode is not supported: decoders would read a second "
                             ".Z stream's header as codes")
        else:
            raise ValueError("invalid mode: %r" % (mode,))
        if isinstance(filename, (str, bytes, os.PathLike)):
            raw_mode = "rb" if self._mode == _READ else mode.replace("b", "") + "b"
            self._raw = builtins.open(filename, raw_mode)
            self._closeraw = True
            self.name = os.fsdecode(filename) if not isinstance(filename, bytes) else filename
        elif hasattr(filename, "read" if self._mode == _READ else "write"):
            self._raw = filename
            self.name = getattr(filename, "name", "")
        else:
            raise TypeError("filename must be a str, bytes, os.PathLike or file object, not %s"
                            % type(filename).__name__)
        self._pos = 0
        if self._mode == _READ:
            self._decoder = None
            self._eof = False
            self._buffer = b""
            self._buffer_at = 0
            self._checkpoints: List[Tuple[int, int]] = []
            self._header = b""
            self._size: Optional[int] = None
        else:
            self._compressor = LZWCompressor(bits)

    @property
    def mode(self) -> str:  # type: ignore[override]
        return self._mode

    @property
    def closed(self) -> bool:
        return self._raw is None

    def close(self) -> None:
        if self._raw is None:
            return
        try:
            if self._mode == _WRITE:
                self._raw.write(self._compressor.flush())
        finally:
            try:
                if self._closeraw:
                    self._raw.close()
            finally:
                self._raw = None
                self._decoder = None
                self._buffer = b""

    def fileno(self) -> int:
        self._check_open()
        return self._raw.fileno()

    def seekable(self) -> bool:
        return self.readable() and self._raw.seekable()

    def readable(self) -> bool:
        self._check_open()
        return self._mode == _READ

    def writable(self) -> bool:
        self._check_open()
        return self._mode == _WRITE

    def _check_open(self):
        if self._raw is None:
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
        view = _byte_view(data)
        self._raw.write(self._compressor.compress(view))
        self._pos += len(view)
        return len(view)

    # Reading

    def _start(self):
        """Reads until the format is known; False for an empty file."""
        while self._decoder is None:
            chunk = self._raw.read(READ_SIZE)
            if not chunk:
                if not self._header:
                    return False
                raise short_header(self._header)
            self._header += chunk
            self._decoder = _decoder_for(self._header, self._checkpoints)
        self._header = b""
        return True

    def _feed_more(self):
        """Feeds the decoder the next piece of the file; False at its end,
        once the decoder has checked that nothing is missing."""
        if self._eof:
            return False
        chunk = self._raw.read(READ_SIZE)
        if chunk:
            self._decoder.feed(chunk)
            return True
        self._eof = True
        self._decoder.finish()
        unused = getattr(self._decoder, "unused_data", b"")
        if unused:
            raise LZWError("%d unexpected bytes after the codes" % len(unused))
        return False

    def _fill(self, want):
        """Decodes until output is buffered; False at the end of the file."""
        if self._decoder is None and not self._start():
            return False
        while True:
            pieces = self._decoder.read(max(want, 1 << 17))
            if pieces:
                self._buffer = _joined(pieces)
                self._buffer_at = 0
                return True
            if not self._feed_more():
                return False

    def _buffered(self):
        return len(self._buffer) - self._buffer_at

    def _consume(self, count):
        piece = self._buffer[self._buffer_at:self._buffer_at + count]
        self._buffer_at += len(piece)
        self._pos += len(piece)
        if self._buffer_at == len(self._buffer):
            # The buffer always holds the bytes around the position, so
            # that a seek within it needs no decoding; an empty one holds
            # nothing to mistake for them once the decoder moves on.
            self._buffer, self._buffer_at = b"", 0
        return piece

    def read(self, size: Optional[int] = -1) -> bytes:
        self._check_can_read()
        if size is None or size < 0:
            pieces = [self._consume(self._buffered())]
            while self._fill(1 << 23):
                pieces.append(self._consume(self._buffered()))
            return b"".join(pieces)
        pieces = []
        while size > 0:
            if not self._buffered() and not self._fill(size):
                break
            piece = self._consume(size)
            pieces.append(piece)
            size -= len(piece)
        return b"".join(pieces)

    def read1(self, size: Optional[int] = -1) -> bytes:
        self._check_can_read()
        if not self._buffered() and not self._fill(max(size or 0, 0)):
            return b""
        return self._consume(self._buffered() if size is None or size < 0 else size)

    def readinto(self, buffer: Buffer) -> int:  # type: ignore[override]
        with memoryview(buffer) as view, view.cast("B") as target:
            data = self.read(len(target))
            target[:len(data)] = data
        return len(data)

    def readinto1(self, buffer: Buffer) -> int:  # type: ignore[override]
        with memoryview(buffer) as view, view.cast("B") as target:
            data = self.read1(len(target))
            target[:len(data)] = data
        return len(data)

    def peek(self, size: int = 0) -> bytes:
        """Buffered bytes from the current position, without moving it: at
        least one unless at the end."""
        self._check_can_read()
        if not self._buffered() and not self._fill(max(size, 1)):
            return b""
        return self._buffer[self._buffer_at:]

    def readline(self, size: Optional[int] = -1) -> bytes:
        self._check_can_read()
        if size is None:
            size = -1
        pieces = []
        while size != 0:
            if not self._buffered() and not self._fill(1 << 16):
                break
            end = self._buffer.find(b"\n", self._buffer_at) + 1
            if end == 0:
                end = len(self._buffer)
            take = end - self._buffer_at
            if size > 0:
                take = min(take, size)
                size -= take
            piece = self._consume(take)
            pieces.append(piece)
            if piece.endswith(b"\n"):
                break
        return b"".join(pieces)

    def tell(self) -> int:
        self._check_open()
        return self._pos

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check_can_read()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size is None:
                self._skip(float("inf"))
                self._size = self._pos
            target = self._size + offset
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        if target < 0:
            raise ValueError("negative seek position %d" % target)
        if target < self._pos - self._buffer_at or self._checkpoint_between(target):
            self._restart(target)
        elif target <= self._pos + self._buffered():
            self._buffer_at += target - self._pos
            self._pos = target
            return self._pos
        self._skip(target - self._pos)
        return self._pos

    def _skip(self, count):
        """Moves forward up to `count` bytes, stopping at the end; whole
        codes in between are not spelled."""
        take = min(count, self._buffered())
        self._consume(take)
        count -= take
        while count > 0:
            if self._decoder is None:
                if not self._fill(1):
                    break
                take = min(count, self._buffered())
                self._consume(take)
                count -= take
                continue
            moved = self._decoder.skip(count)
            self._pos += moved
            count -= moved
            if count and not self._feed_more():
                break

    def _checkpoint_between(self, target):
        """Whether a CLEAR met earlier lies past what is decoded and at or
        before `target`: starting there beats decoding the way to it."""
        if not self._checkpoints or not isinstance(self._decoder, ZDecoder) \
                or not self._raw.seekable():
            return False
        at = bisect.bisect_right(self._checkpoints, (target, float("inf"))) - 1
        return at >= 0 and self._checkpoints[at][0] > self._pos + self._buffered()

    def _restart(self, target):
        """Decoding anew from the latest CLEAR at or before `target`."""
        if not self._raw.seekable():
            raise io.UnsupportedOperation("backward seek on a file that cannot seek")
        at = bisect.bisect_right(self._checkpoints, (target, float("inf"))) - 1
        self._buffer, self._buffer_at = b"", 0
        self._eof = False
        if at < 0 or not isinstance(self._decoder, ZDecoder):
            self._raw.seek(0)
            self._decoder = None
            self._header = b""
            self._pos = 0
            return
        output, file_offset = self._checkpoints[at]
        old = self._decoder
        self._raw.seek(file_offset)
        self._decoder = ZDecoder(old.bits, old.block_mode, offset=file_offset,
                                 first_code_seen=True, checkpoints=self._checkpoints)
        self._decoder._added = output
        self._pos = output

    def __iter__(self) -> Iterator[bytes]:
        self._check_can_read()
        return self

    def __next__(self) -> bytes:
        line = self.readline()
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
