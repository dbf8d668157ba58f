#!/usr/bin/env python3
"""Pack files into LZW codes with cobaltwren, and unpack them again.

    python examples/lzwpack.py pack FILE              # writes FILE.Z
    python examples/lzwpack.py unpack FILE.Z          # writes FILE
    cat FILE | python examples/lzwpack.py pack - -o - | gzip -dc

cobaltwren.compress() splits bytes into their LZW phrases. This program does
the rest of an LZW packer: it numbers the phrases with codes and writes the
codes with the right widths in one of two formats.

.Z, the default: the Unix compress format in block mode, which `uncompress`,
`compress -d`, `gzip -d` and `zcat` read.

    offset  size  field
         0     2  magic 1F 9D
         2     1  flags: maximum code width (9 to 16) | 0x80 (block mode)
         3     -  the codes, least significant bit first

    Codes 0-255 are the single bytes, 256 is CLEAR and the dictionary's
    entries are 257, 258, ... Code number j after the start or a CLEAR is
    read in (256 + j).bit_length() bits (9 at least, the maximum at most):
    the decoder has then made 256 + j - 1 entries, the newest of which code
    j may already use. When a dictionary is full, CLEAR empties it and codes
    go back to 9 bits; the rest of the CLEAR's group of 8 codes is padding,
    because decoders read codes in groups of 8 and skip to the next group
    after a CLEAR. The format carries neither length nor checksum: a file
    cut short at a group boundary is indistinguishable from a shorter file.

    Packing cuts the input into blocks of BLOCK_SIZE bytes, each packed
    independently (ending in CLEAR), so blocks can be packed on all cores and
    the output does not depend on how many. Within a block, each stretch of
    codes that fills one dictionary is cobaltwren's parse of a slice of the
    input, cut after as many whole phrases as fit: the first n phrases of
    the parse of a longer slice are the parse of their own bytes.

.lzw (--format cwlz): one dictionary for the whole input, never cleared, so
long inputs pack smaller; header with length and CRC-32, so damage is
always reported. Code number k is written in max(9, (255 + k).bit_length())
bits, entries are 256, 257, ..., and there is no padding.

    offset  size  field (integers little-endian)
         0     4  magic b"CWLZ"
         4     1  format version, 1
         5     8  length of the original data in bytes
        13     8  number of codes (phrases)
        21     4  CRC-32 (zlib.crc32) of the original data
        25     -  the packed codes

Each dictionary entry is a phrase plus the byte that follows it, so the code
of a phrase can be found from phrase lengths and the input bytes alone; the
work is done on whole arrays with numpy rather than phrase by phrase.

Runs on Python 3.8 and later; needs numpy.
"""

import argparse
import concurrent.futures
import contextlib
import itertools
import mmap
import os
import stat
import struct
import sys
import tempfile
import time
import zlib

import numpy as np

import cobaltwren

# ---------------------------------------------------------------------------
# Formats

Z_MAGIC = b"\x1f\x9d"
Z_BLOCK_MODE = 0x80
Z_BITS_MASK = 0x1F
Z_SUFFIX = ".Z"
CLEAR = 256
MIN_BITS, MAX_BITS, DEFAULT_BITS = 9, 16, 16

CWLZ_MAGIC = b"CWLZ"
CWLZ_VERSION = 1
CWLZ_HEADER = struct.Struct("<4sBQQI")
CWLZ_SUFFIX = ".lzw"
CWLZ_MAX_WIDTH = 23
# Code k may be as high as 255 + k, which must fit in CWLZ_MAX_WIDTH bits.
CWLZ_MAX_CODES = (1 << CWLZ_MAX_WIDTH) - 255

# Blocks are packed independently; the size does not depend on the number
# of jobs, so neither does the output.
BLOCK_SIZE = 4 << 20


class FormatError(ValueError):
    """The packed data is truncated or corrupt."""


def z_header(bits):
    return Z_MAGIC + bytes([bits | Z_BLOCK_MODE])


def z_stretch_codes(bits):
    """How many codes one dictionary of a .Z stream carries.

    Code j may be as high as 256 + j, so 2**bits - 256 codes fill it. With
    9 bits the decoders widen to 10 bits once 511 entries exist, whatever
    the maximum says, so a 9-bit dictionary is cleared one code earlier.
    """
    return (1 << bits) - 256 - (bits == MIN_BITS)


def z_widths(j, bits, first_free=257):
    """Widths of code number j (or an array of them) after the start or a
    CLEAR, as the .Z decoders count: code j may be the next free entry,
    first_free - 1 + j, until the dictionary is full. Decoders read 9 bits
    at least, and widen to 10 even when the maximum is 9."""
    free = np.minimum(first_free - 1 + np.asarray(j, np.int64), 1 << bits)
    return np.clip(bit_length(free), MIN_BITS, max(bits, MIN_BITS + 1))


def z_width(j, bits, first_free=257):
    return int(z_widths(j, bits, first_free))


def cwlz_widths(count):
    return np.maximum(MIN_BITS, bit_length(255 + np.arange(count, dtype=np.int64)))


def bit_length(values):
    """int.bit_length() of each non-negative value below 2**31."""
    return np.frexp(values.astype(np.float64))[1].astype(np.int64)


# ---------------------------------------------------------------------------
# Codes

def phrase_lengths(phrases, count):
    return np.fromiter(map(len, itertools.islice(phrases, count)), np.int64, count)


def phrase_codes(data, lengths, first_entry, children=None):
    """The LZW code of each phrase, entries numbered first_entry, first_entry+1, ...

    `data` holds the phrases' bytes (plus at least one byte more), `lengths`
    their lengths. Phrase k adds the entry (phrase k, next byte). A phrase
    of length h+1 is the entry some earlier phrase of length h made, so the
    codes are found level by level: at level h, the phrases of length h
    become entries keyed (code, next byte), and every longer phrase looks up
    its first h+1 bytes among exactly those keys.

    `children`, an array indexed by key, makes the look-up a plain gather
    for small codes; entries left in it by other calls are never read, since
    each key is written at its level before it is looked up. Without it the
    keys of each level are sorted and searched.
    """
    count = len(lengths)
    starts = np.cumsum(lengths) - lengths
    codes = data[starts].astype(np.int64)  # each phrase's first byte
    order = longest_first(lengths)
    descending = -lengths[order]
    for h in itertools.count(1):
        active = int(np.searchsorted(descending, -h, side="right"))  # length >= h
        longer = int(np.searchsorted(descending, -h - 1, side="right"))  # length > h
        if active == 0:
            break
        ending = order[longer:active]
        # The last phrase makes no entry: the byte after it is not the input's.
        ending = ending[ending != count - 1]
        keys = codes[ending] * 256 + data[starts[ending] + h]
        continuing = order[:longer]
        wanted = codes[continuing] * 256 + data[starts[continuing] + h]
        if children is not None:
            children[keys] = first_entry + ending
            codes[continuing] = children[wanted]
            continue
        sort = np.argsort(keys)
        keys = keys[sort]
        if longer:
            found = np.searchsorted(keys, wanted)
            if not np.array_equal(keys[np.minimum(found, len(keys) - 1)], wanted):
                raise AssertionError("a phrase is not in the dictionary")
            codes[continuing] = first_entry + ending[sort[found]]
    return codes


def longest_first(lengths):
    """Indices of `lengths` from the longest down, equal ones in order."""
    if len(lengths) and lengths.max() < 1 << 16:
        # A stable sort of 16-bit keys is a radix sort.
        return np.argsort((0xFFFF - lengths).astype(np.uint16), kind="stable")
    return np.argsort(-lengths, kind="stable")


_children = None


def z_children():
    """The look-up array for .Z codes (at most 16 bits): 64 MiB of address
    space, of which only the pages touched are ever backed by memory."""
    global _children
    if _children is None:
        _children = np.empty((1 << MAX_BITS) * 256, np.int32)
    return _children


# Bytes a phrase in the last dictionary, by width: the next slice to parse is
# sized from it. It changes only how much is parsed, not the output.
_bytes_per_phrase = {}


def z_stretches(view, bits):
    """Split a block into dictionaries: yields the codes of each one."""
    limit = z_stretch_codes(bits)
    start, end = 0, len(view)
    per_phrase = _bytes_per_phrase.get(bits, 4.0)
    while start < end:
        size = int(per_phrase * (limit + 1) * 1.02) + 64
        while True:
            stop = min(end, start + size)
            phrases = cobaltwren.compress(view[start:stop])
            # The last phrase may run on past the slice; the others are whole.
            if len(phrases) > limit or stop == end:
                break
            size = int(size * (limit + 1) / max(len(phrases) - 1, 1) * 1.1) + 64
        count = min(len(phrases), limit)
        lengths = phrase_lengths(phrases, count)
        del phrases
        used = int(lengths.sum())
        data = np.frombuffer(view[start:start + used], np.uint8)
        data = np.append(data, np.uint8(0))  # the byte after the last phrase
        yield phrase_codes(data, lengths, 257, z_children())
        if count == limit:
            per_phrase = _bytes_per_phrase[bits] = used / count
        start += used


# ---------------------------------------------------------------------------
# Bits

def pack_bits(codes, widths):
    """Codes as bits, least significant first, in an array of bytes.

    The last byte is partly filled when the bits do not end on a byte
    boundary. Codes are at most 23 bits wide, so each touches at most 4
    bytes; the bits never overlap, so summing bytes is OR.
    """
    ends = np.cumsum(widths)
    offsets = ends - widths
    total = int(ends[-1]) if len(ends) else 0
    shifted = codes.astype(np.uint64) << (offsets & 7).astype(np.uint64)
    first = offsets >> 3
    size = (total + 7) // 8
    out = np.zeros(size + 4, np.int64)
    for byte in range(4):
        part = ((shifted >> np.uint64(8 * byte)) & np.uint64(0xFF)).astype(np.int64)
        out[byte:byte + size + 4 - byte] += np.bincount(first, part, size + 4 - byte).astype(np.int64)
    return out[:size].astype(np.uint8)


def unpack_bits(data, widths):
    """Read codes of the given widths from `data`, least significant bit first."""
    ends = np.cumsum(widths)
    offsets = ends - widths
    padded = np.zeros(len(data) + 4, np.uint32)
    padded[:len(data)] = np.frombuffer(data, np.uint8)
    first = offsets >> 3
    word = padded[first] | padded[first + 1] << 8 | padded[first + 2] << 16 | padded[first + 3] << 24
    return ((word >> (offsets & 7).astype(np.uint32)) & ((1 << widths) - 1).astype(np.uint32)).astype(np.int64)


def z_pack_block(view, bits, last):
    """Pack one block into .Z codes, ending in CLEAR unless it is the `last`;
    returns the bytes and the number of codes."""
    out = []
    written = 0
    stretches = z_stretches(view, bits)
    codes = next(stretches, None)
    while codes is not None:
        following = next(stretches, None)
        clear = following is not None or not last
        out.append(z_stretch_bits(codes, bits, clear))
        written += len(codes) + clear
        codes = following
    return b"".join(piece.tobytes() for piece in out), written


def z_stretch_bits(codes, bits, clear):
    """One dictionary's codes as bytes; with `clear`, followed by CLEAR and
    the padding to the end of its group of 8 codes."""
    if clear:
        codes = np.append(codes, CLEAR)
    widths = z_widths(np.arange(len(codes)), bits)
    packed = pack_bits(codes, widths)
    if not clear:
        return packed
    # Padding is counted from the first code of the CLEAR's width.
    width = int(widths[-1])
    run_bits = int(widths[np.searchsorted(widths, width):].sum())
    padding = -run_bits % (8 * width)
    return np.append(packed, np.zeros((int(widths.sum()) + padding) // 8 - len(packed), np.uint8))


def cwlz_pack(data):
    """Pack a whole buffer into the .lzw format; returns (bytes, codes)."""
    phrases = cobaltwren.compress(data)
    count = len(phrases)
    if count > CWLZ_MAX_CODES:
        raise OverflowError("the input needs codes wider than %d bits" % CWLZ_MAX_WIDTH)
    lengths = phrase_lengths(phrases, count)
    del phrases
    array = np.append(np.frombuffer(data, np.uint8), np.uint8(0))
    codes = phrase_codes(array, lengths, 256)
    header = CWLZ_HEADER.pack(CWLZ_MAGIC, CWLZ_VERSION, len(data), count, zlib.crc32(data))
    return header + pack_bits(codes, cwlz_widths(count)).tobytes(), count


# ---------------------------------------------------------------------------
# Decoding

# Output is produced in batches of about this many bytes, whatever the
# length of the strings the codes stand for.
OUTPUT_BATCH = 8 << 20
CODE_BATCH = 1 << 16


class Dictionary:
    """An LZW dictionary as arrays: each entry's prefix code, last byte,
    first byte and length. Entries are made one code late, as decoders do."""

    def __init__(self, size, first_free):
        self.prefix = np.zeros(size, np.int64)
        self.last = np.zeros(size, np.uint8)
        self.first = np.zeros(size, np.uint8)
        self.length = np.zeros(size, np.int64)
        self.last[:256] = self.first[:256] = np.arange(256)
        self.length[:256] = 1
        self.size = size
        self.first_free = first_free
        self.reset()

    def reset(self):
        self.count = 0  # codes read since the start or the last CLEAR
        self.previous = -1

    def decode(self, codes):
        """The bytes that `codes` stand for, as arrays; checks every code."""
        k = self.count + np.arange(len(codes), dtype=np.int64)
        limit = np.minimum(self.first_free - 1 + k, self.size - 1)
        limit[k == 0] = 255
        bad = np.flatnonzero(codes > limit)
        if len(bad):
            at = int(bad[0])
            if k[at] == 0:
                raise FormatError("code %d at the start of a dictionary is not a byte"
                                  % codes[at])
            raise FormatError("code %d is past the next free entry %d"
                              % (codes[at], min(self.first_free - 1 + k[at], self.size)))
        # Reading code k (k >= 1) makes entry first_free - 1 + k: the previous
        # code's string plus the first byte of this one's.
        new = np.flatnonzero((k >= 1) & (self.first_free - 1 + k < self.size))
        if len(new):
            previous = np.concatenate(([self.previous], codes[:-1]))
            low = self.first_free - 1 + int(k[new[0]])
            high = low + len(new)
            self.prefix[low:high] = previous[new]
            self.resolve(low, high)
            self.last[low:high] = self.first[codes[new]]
        self.count += len(codes)
        self.previous = int(codes[-1])
        lengths = self.length[codes]
        ends = np.cumsum(lengths)
        cuts = np.searchsorted(ends, np.arange(OUTPUT_BATCH, int(ends[-1]), OUTPUT_BATCH))
        for part in np.split(np.arange(len(codes)), cuts):
            if len(part):
                yield self.spell(codes[part], lengths[part])

    def resolve(self, low, high):
        """First byte and length of entries low..high-1, whose prefixes may be
        among them: pointer jumping down to an entry made before `low`."""
        pointer = self.prefix[low:high].copy()
        hops = np.ones(high - low, np.int64)
        while True:
            inside = np.flatnonzero(pointer >= low)
            if not len(inside):
                break
            target = pointer[inside] - low
            hops[inside] += hops[target]
            pointer[inside] = pointer[target]
        self.first[low:high] = self.first[pointer]
        self.length[low:high] = self.length[pointer] + hops

    def spell(self, codes, lengths):
        """The strings of `codes` joined, written from each string's end."""
        out = np.empty(int(lengths.sum()), np.uint8)
        order = longest_first(lengths)
        descending = lengths[order]
        node = codes[order]
        position = (np.cumsum(lengths) - 1)[order]
        for h in itertools.count():
            active = int(np.searchsorted(-descending, -h, side="left"))  # length > h
            if active == 0:
                break
            node = node[:active]
            position = position[:active]
            out[position] = self.last[node]
            node = self.prefix[node]
            position = position - 1
        return out


def z_unpack(reader, write):
    """Decode a .Z stream from `reader` to `write`; returns codes read."""
    header = reader.read(3)
    if len(header) < 3:
        raise FormatError("truncated: %d bytes, shorter than the 3-byte header" % len(header))
    if header[:2] != Z_MAGIC:
        raise FormatError("not a .Z file (bad magic bytes)")
    bits = header[2] & Z_BITS_MASK
    if not MIN_BITS <= bits <= MAX_BITS:
        raise FormatError("codes of %d bits are not supported (9 to 16)" % bits)
    block_mode = bool(header[2] & Z_BLOCK_MODE)
    first_free = 257 if block_mode else 256
    dictionary = Dictionary(1 << bits, first_free)
    total = 0
    while True:
        j = dictionary.count
        width = z_width(j, bits, first_free)
        # Codes of this width: until the next free entry reaches 2**width,
        # or without end at the widest.
        run = CODE_BATCH
        if width < max(bits, MIN_BITS + 1):
            run = min(run, (1 << width) - first_free + 1 - j)
        # Codes come in groups of 8, which fill `width` bytes; the rest of
        # the group is padding after a width change or a CLEAR.
        data = reader.read(-(-run // 8) * width)
        count = min(run, len(data) * 8 // width)
        if count == 0:
            break
        codes = unpack_bits(data, np.full(count, width, np.int64))
        cleared = False
        if block_mode:
            clears = np.flatnonzero(codes == CLEAR)
            if len(clears):
                count = int(clears[0])
                codes = codes[:count]
                cleared = True
                reader.unread(data[-(-(count + 1) // 8) * width:])
        if count:
            for piece in dictionary.decode(codes):
                write(piece)
        total += count + cleared
        if cleared:
            dictionary.reset()
        elif count < run:
            break
    return total


def cwlz_unpack(packed):
    """Unpack a .lzw buffer; returns (original bytes, number of codes)."""
    if len(packed) < CWLZ_HEADER.size:
        raise FormatError("truncated: %d bytes, shorter than the %d-byte header"
                          % (len(packed), CWLZ_HEADER.size))
    magic, version, size, count, checksum = CWLZ_HEADER.unpack(packed[:CWLZ_HEADER.size])
    if magic != CWLZ_MAGIC:
        raise FormatError("not a packed file (bad magic bytes)")
    if version != CWLZ_VERSION:
        raise FormatError("format version %d is not supported" % version)
    if count > CWLZ_MAX_CODES:
        raise FormatError("the header is corrupt (%d codes)" % count)
    widths = cwlz_widths(count)
    expected = (int(widths.sum()) + 7) // 8
    found = len(packed) - CWLZ_HEADER.size
    if found < expected:
        raise FormatError("truncated: %d bytes of codes, %d expected" % (found, expected))
    if found > expected:
        raise FormatError("%d unexpected bytes after the codes" % (found - expected))
    if count and size == 0 or size and not count:
        raise FormatError("the header is corrupt (%d bytes in %d codes)" % (size, count))
    codes = unpack_bits(packed[CWLZ_HEADER.size:], widths)
    if int(widths.sum()) % 8 and packed[-1] >> (int(widths.sum()) % 8):
        raise FormatError("nonzero padding after the last code")
    dictionary = Dictionary(count + 256, 256)
    out = bytearray()
    if count:
        for piece in dictionary.decode(codes):
            out += piece.tobytes()
            if len(out) > size:
                raise FormatError("the codes give more than the %d bytes recorded" % size)
    if len(out) != size:
        raise FormatError("the codes give %d bytes, the header records %d" % (len(out), size))
    if zlib.crc32(out) != checksum:
        raise FormatError("checksum mismatch: the data is corrupt")
    return bytes(out), count


# ---------------------------------------------------------------------------
# I/O

class Reader:
    """Bytes from a file object, with unread() for what a step took too much."""

    def __init__(self, handle):
        self.handle = handle
        self.pending = b""
        self.done = 0

    def read(self, size):
        data = self.pending[:size]
        self.pending = self.pending[size:]
        if len(data) < size:
            data += self.handle.read(max(size - len(data), 1 << 16))
            self.pending = data[size:]
            data = data[:size]
        self.done += len(data)
        return data

    def unread(self, data):
        self.pending = bytes(data) + self.pending
        self.done -= len(data)


class Progress:
    """Bytes done and rate on standard error, when it is a terminal."""

    def __init__(self, enabled, total=None):
        self.enabled = enabled and sys.stderr.isatty()
        self.total = total
        self.started = self.shown = time.perf_counter()

    def update(self, done):
        now = time.perf_counter()
        if not self.enabled or now - self.shown < 0.25:
            return
        self.shown = now
        rate = done / max(now - self.started, 1e-9) / 2**20
        of = " of %.1f MiB (%.0f%%)" % (self.total / 2**20, 100 * done / self.total) if self.total else ""
        sys.stderr.write("\rlzwpack: %.1f MiB%s, %.1f MiB/s " % (done / 2**20, of, rate))
        sys.stderr.flush()

    def close(self):
        if self.enabled and self.shown > self.started:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def open_input(path):
    return sys.stdin.buffer if path == "-" else open(path, "rb")


def regular_size(handle):
    info = os.fstat(handle.fileno())
    return info.st_size if stat.S_ISREG(info.st_mode) else None


def input_blocks(handle, size):
    """The input as (offset, length) spans of a mapped file, or as bytes."""
    if size is not None:
        for offset in range(0, size, BLOCK_SIZE):
            yield offset, min(BLOCK_SIZE, size - offset)
        return
    while True:
        block = handle.read(BLOCK_SIZE)
        if not block:
            return
        yield block


def file_identity(info):
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns


_worker_input = {}


def pack_task(source, block, bits, last):
    """pack_block in a worker, which maps the file `source`, (path,
    identity), once: the same file the run opened."""
    path, identity = source
    if not isinstance(block, bytes) and identity not in _worker_input:
        with open(path, "rb") as handle:
            if file_identity(os.fstat(handle.fileno())) != identity:
                raise ValueError("%s changed while it was being packed" % path)
            _worker_input.clear()
            _worker_input[identity] = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
    return pack_block(block, _worker_input.get(identity), bits, last)


def pack_block(block, mapping, bits, last):
    """Pack one block: bytes, or (offset, length) in `mapping`."""
    if isinstance(block, bytes):
        return z_pack_block(memoryview(block), bits, last)
    offset, length = block
    with memoryview(mapping)[offset:offset + length] as view:
        result = z_pack_block(view, bits, last)
    # The pages stay in the page cache; this process is done with them.
    if hasattr(mapping, "madvise"):
        mapping.madvise(mmap.MADV_DONTNEED, offset, length)
    return result


def z_pack_stream(handle, path, write, bits, jobs, progress):
    """Pack the input into .Z; returns (bytes read, codes written)."""
    size = regular_size(handle) if path != "-" else None
    progress.total = size
    write(z_header(bits))
    mapping = None
    if size:
        mapping = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
    source = (path, file_identity(os.fstat(handle.fileno())))
    done = codes = 0
    try:
        for length, (packed, count) in packed_blocks(source, mapping, input_blocks(handle, size),
                                                     bits, jobs):
            write(packed)
            done += length
            codes += count
            progress.update(done)
    finally:
        if mapping is not None:
            mapping.close()
    return done, codes


def packed_blocks(source, mapping, blocks, bits, jobs):
    """Yields (block length, pack_task's result) in input order, packing up
    to `jobs` blocks at a time and holding at most twice that many."""
    # A block is known to be the last only once the next one is missing.
    blocks = itertools.chain(blocks, [None])
    current = next(blocks)
    pool = None
    pending = []
    try:
        while current is not None:
            following = next(blocks)
            last = following is None
            length = len(current) if isinstance(current, bytes) else current[1]
            if jobs == 1 or (pool is None and last):
                yield length, pack_block(current, mapping, bits, last)
            else:
                if pool is None:
                    pool = concurrent.futures.ProcessPoolExecutor(jobs)
                pending.append((length, pool.submit(pack_task, source, current, bits, last)))
                if len(pending) > 2 * jobs:
                    length, future = pending.pop(0)
                    yield length, future.result()
            current = following
        for length, future in pending:
            yield length, future.result()
    finally:
        if pool is not None:
            for _, future in pending:
                future.cancel()
            pool.shutdown()


class Output:
    """Where the result goes. A file is written to a temporary file beside
    it that takes its place only once everything has been written; standard
    output, a device or a pipe (-o /dev/null) is written as it comes."""

    def __init__(self, path, force, mode):
        self.path = path
        self.force = force
        self.written = 0
        self.temporary = None
        if path == "-":
            self.handle = sys.stdout.buffer
            return
        try:
            info = os.stat(path)
        except FileNotFoundError:
            info = None
        if info is not None and not stat.S_ISREG(info.st_mode):
            self.handle = open(path, "wb")  # nothing is replaced
            return
        if not force and os.path.lexists(path):
            raise FileExistsError(17, "File exists", path)
        directory, name = os.path.split(os.path.abspath(path))
        descriptor, self.temporary = tempfile.mkstemp(prefix="." + name + ".", suffix=".tmp",
                                                      dir=directory)
        os.fchmod(descriptor, mode)
        self.handle = os.fdopen(descriptor, "wb")

    def write(self, data):
        self.handle.write(data)
        self.written += len(data)

    def commit(self):
        if self.temporary is None:
            if self.path == "-":
                self.handle.flush()
            else:
                self.handle.close()
            return
        self.handle.close()
        if self.force:
            os.replace(self.temporary, self.path)
            return
        try:
            os.link(self.temporary, self.path)  # fails if the target appeared meanwhile
        except FileExistsError:
            raise
        except OSError:  # no hard links here: a narrow window instead
            if os.path.lexists(self.path):
                raise FileExistsError(17, "File exists", self.path)
            os.rename(self.temporary, self.path)
            return
        finally:
            if os.path.lexists(self.temporary):
                os.unlink(self.temporary)

    def discard(self):
        if self.path == "-":
            return
        self.handle.close()
        if self.temporary is not None and os.path.lexists(self.temporary):
            os.unlink(self.temporary)


# ---------------------------------------------------------------------------
# Command line

def default_output(args):
    if args.input == "-":
        return "-"
    if args.command == "pack":
        return args.input + (CWLZ_SUFFIX if args.format == "cwlz" else Z_SUFFIX)
    for suffix in (Z_SUFFIX, CWLZ_SUFFIX):
        if args.input.endswith(suffix) and len(os.path.basename(args.input)) > len(suffix):
            return args.input[:-len(suffix)]
    raise ValueError("%s does not end in .Z or .lzw: name the output with -o" % args.input)


def same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def run(args):
    output_path = "-" if args.stdout else (args.output or default_output(args))
    if args.input != "-" and output_path != "-" and same_file(args.input, output_path):
        raise ValueError("%s is both input and output" % output_path)
    if args.command == "pack" and output_path == "-" and sys.stdout.isatty() and not args.force:
        raise ValueError("packed data not written to a terminal (use -f to force)")
    started = time.perf_counter()
    with open_input(args.input) as handle:
        info = os.fstat(handle.fileno())
        mode = stat.S_IMODE(info.st_mode) if stat.S_ISREG(info.st_mode) else 0o644
        output = Output(output_path, args.force, mode | 0o200 if output_path != "-" else 0)
        progress = Progress(not args.quiet)
        try:
            size_in, codes = process(args, handle, output, progress)
            output.commit()
        except BaseException:
            output.discard()
            raise
        finally:
            progress.close()
    seconds = time.perf_counter() - started
    size_out = output.written
    packed, original = (size_out, size_in) if args.command == "pack" else (size_in, size_out)
    ratio = "%.1f%%" % (100.0 * packed / original) if original else "-"
    report = "%sed %s -> %s: %d -> %d bytes, %d codes, ratio %s, %.3f s" % (
        args.command, "(stdin)" if args.input == "-" else args.input,
        "(stdout)" if output_path == "-" else output_path, size_in, size_out,
        codes, ratio, seconds)
    print(report, file=sys.stderr if output_path == "-" else sys.stdout)


def process(args, handle, output, progress):
    """Run the command; returns (bytes read, codes or None)."""
    if args.command == "pack" and args.format == "cwlz":
        with whole_input(handle, args.input) as data:
            packed, codes = cwlz_pack(data)
            size = len(data)
        output.write(packed)
        return size, codes
    if args.command == "pack":
        return z_pack_stream(handle, args.input, output.write, args.bits, args.jobs, progress)
    reader = Reader(handle)
    progress.total = regular_size(handle) if args.input != "-" else None
    magic = reader.read(4)
    reader.unread(magic)
    if magic == CWLZ_MAGIC:
        data = reader.pending + handle.read()
        result, codes = cwlz_unpack(data)
        output.write(result)
        return len(data), codes

    def write(piece):
        output.write(piece)
        progress.update(reader.done)

    if magic[:2] != Z_MAGIC and len(magic) >= 2:
        raise FormatError("not a .Z or .lzw file (bad magic bytes)")
    codes = z_unpack(reader, write)
    return reader.done, codes


@contextlib.contextmanager
def whole_input(handle, path):
    """All of the input: a named regular file mapped, anything else read."""
    if path != "-" and regular_size(handle):
        with mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as view:
            yield view
    else:
        yield handle.read()


def default_jobs():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def bits_argument(text):
    value = int(text)
    if not MIN_BITS <= value <= MAX_BITS:
        raise argparse.ArgumentTypeError("must be from %d to %d" % (MIN_BITS, MAX_BITS))
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="lzwpack",
        description="Pack files into LZW codes with cobaltwren (.Z files that uncompress, "
                    "compress -d and gzip -d read), or unpack .Z and .lzw files.",
        epilog="A .Z file has no length or checksum: a file cut short at a group boundary "
               "unpacks without error into a shorter file. For checked storage use "
               "--format cwlz (.lzw: length and CRC-32). The ratio is the packed size over "
               "the original size.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for name, text in (("pack", "pack INPUT into INPUT.Z (or INPUT.lzw)"),
                       ("unpack", "unpack INPUT.Z or INPUT.lzw into INPUT")):
        command = commands.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".")
        command.add_argument("input", metavar="INPUT", help="file to read; - for standard input")
        command.add_argument("-o", "--output", metavar="OUTPUT",
                             help="file to write; - for standard output (default: %s)"
                             % ("INPUT.Z, or standard output for -" if name == "pack"
                                else "INPUT without .Z or .lzw, or standard output for -"))
        command.add_argument("-c", "--stdout", action="store_true",
                             help="write to standard output (same as -o -)")
        command.add_argument("-f", "--force", action="store_true",
                             help="overwrite OUTPUT if it exists")
        command.add_argument("-q", "--quiet", action="store_true",
                             help="no progress display on a terminal")
        if name == "pack":
            command.add_argument("-b", "--bits", type=bits_argument, default=DEFAULT_BITS,
                                 help=".Z: maximum code width, 9 to 16 (default: %(default)s)")
            command.add_argument("-j", "--jobs", type=positive, default=default_jobs(),
                                 help=".Z: processes to pack with (default: the CPUs this "
                                      "process may use, %(default)s); the output is the same "
                                      "for every number")
            command.add_argument("--format", choices=("Z", "cwlz"), default="Z",
                                 help="Z (default) or cwlz: one dictionary for the whole input, "
                                      "with length and checksum; needs the whole input in memory")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    try:
        run(args)
    except FileExistsError as error:
        return fail("%s exists (use --force to overwrite)" % error.filename)
    except OSError as error:
        return fail("%s: %s" % (error.filename or args.input, error.strerror or error))
    except FormatError as error:
        return fail("%s: not a valid packed file: %s" % (args.input, error))
    except (ValueError, OverflowError, MemoryError) as error:
        return fail(str(error) or type(error).__name__)
    except KeyboardInterrupt:
        return fail("interrupted")
    return 0


def fail(message):
    print("lzwpack: error: %s" % message, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
