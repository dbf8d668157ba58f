"""Phrases to codes: cobaltwren's parse numbered as LZW codes, on arrays.

Each dictionary entry is a phrase followed by the first byte of the next
phrase, so the code of every phrase follows from the phrases' lengths and
the input bytes alone.
"""

import itertools

import numpy as np

import cobaltwren

from ._bits import pack_bits
from ._format import (CLEAR, CWLZ_FIRST_FREE, CWLZ_HEADER, CWLZ_MAGIC, CWLZ_MAX_CODES,
                      CWLZ_MAX_WIDTH, CWLZ_VERSION, GROUP, MAX_BITS, cwlz_widths, z_first_free,
                      z_stretch_codes, z_widths)

# Input is packed in blocks of this size, each on its own and ending in
# CLEAR but for the last, so that blocks can be packed in any process and
# the output depends neither on the number of processes nor on how the
# input arrives.
BLOCK_SIZE = 4 << 20


def phrase_lengths(phrases, count):
    return np.fromiter(map(len, itertools.islice(phrases, count)), np.int64, count)


def longest_first(lengths):
    """Indices of `lengths` from the longest down, equal ones in order."""
    if len(lengths) and lengths.max() < 1 << 16:
        # A stable sort of 16-bit keys is a radix sort.
        return np.argsort((0xFFFF - lengths).astype(np.uint16), kind="stable")
    return np.argsort(-lengths, kind="stable")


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
    # How many phrases are longer than h, for every h: `order` lists the
    # longest first, so those are a prefix of it.
    negated = -lengths[order]
    longer_than = np.searchsorted(negated, -np.arange(int(lengths.max(initial=0)) + 1),
                                  side="left")
    for h in range(1, len(longer_than)):
        at_least, longer = int(longer_than[h - 1]), int(longer_than[h])
        ending = order[longer:at_least]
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


class BlockPacker:
    """Packs blocks into .Z codes, one dictionary after another.

    Each dictionary's codes are cobaltwren's parse of a slice of the input,
    cut after as many whole phrases as fill it: the first n phrases of the
    parse of a longer slice are the parse of their own bytes. The slice is
    sized from the bytes per phrase of the last full dictionary, which
    changes only how much is parsed, never the output.
    """

    # Before any dictionary has filled: about what text gives.
    FIRST_BYTES_PER_PHRASE = 4.0
    # Slack on the estimate, so that a slice rarely falls short and has to
    # be parsed again; and on the correction when it does.
    MARGIN = 1.02
    RETRY_MARGIN = 1.1
    # Keeps tiny estimates from parsing a handful of bytes at a time.
    MIN_EXTRA = 64

    def __init__(self, bits):
        self.bits = bits
        self.limit = z_stretch_codes(bits)
        self.bytes_per_phrase = self.FIRST_BYTES_PER_PHRASE
        # Keys (code, next byte) of codes of at most 16 bits: 64 MiB of
        # address space, of which only the pages touched are backed.
        self.children = np.empty((1 << MAX_BITS) * 256, np.int32)

    def stretches(self, view):
        """Yields the codes of each dictionary of one block."""
        start, end = 0, len(view)
        while start < end:
            size = int(self.bytes_per_phrase * (self.limit + 1) * self.MARGIN) + self.MIN_EXTRA
            while True:
                stop = min(end, start + size)
                phrases = cobaltwren.compress(view[start:stop])
                # The last phrase may run on past the slice; the others are whole.
                if len(phrases) > self.limit or stop == end:
                    break
                shortfall = (self.limit + 1) / max(len(phrases) - 1, 1)
                size = int(size * shortfall * self.RETRY_MARGIN) + self.MIN_EXTRA
            count = min(len(phrases), self.limit)
            lengths = phrase_lengths(phrases, count)
            del phrases
            used = int(lengths.sum())
            data = np.frombuffer(view[start:start + used], np.uint8)
            data = np.append(data, np.uint8(0))  # the byte after the last phrase
            yield phrase_codes(data, lengths, z_first_free(True), self.children)
            if count == self.limit:
                self.bytes_per_phrase = used / count
            start += used

    def pack(self, view, last):
        """One block as .Z codes (no header), ending in CLEAR unless it is the
        `last`; returns (bytes, number of codes)."""
        pieces = []
        written = 0
        stretches = self.stretches(view)
        codes = next(stretches, None)
        while codes is not None:
            following = next(stretches, None)
            clear = following is not None or not last
            pieces.append(stretch_bytes(codes, self.bits, clear))
            written += len(codes) + clear
            codes = following
        return b"".join(piece.tobytes() for piece in pieces), written


def stretch_bytes(codes, bits, clear):
    """One dictionary's codes as bytes; with `clear`, followed by CLEAR and
    the padding to the end of its group of 8 codes."""
    if clear:
        codes = np.append(codes, CLEAR)
    widths = z_widths(len(codes), bits)
    packed = pack_bits(codes, widths)
    if not clear:
        return packed
    # Groups are counted from the first code of the CLEAR's width.
    width = int(widths[-1])
    run_bits = int(widths[np.searchsorted(widths, width):].sum())
    padding = -run_bits % (GROUP * width)
    return np.append(packed, np.zeros((int(widths.sum()) + padding) // 8 - len(packed),
                                      np.uint8))


def cwlz_pack(data):
    """A whole buffer in the .lzw format; returns (bytes, number of codes).
    Needs the whole input, and cobaltwren's table for its whole parse."""
    phrases = cobaltwren.compress(data)
    count = len(phrases)
    if count > CWLZ_MAX_CODES:
        raise OverflowError("the input needs codes wider than %d bits" % CWLZ_MAX_WIDTH)
    lengths = phrase_lengths(phrases, count)
    del phrases
    import zlib

    array = np.append(np.frombuffer(data, np.uint8), np.uint8(0))
    codes = phrase_codes(array, lengths, CWLZ_FIRST_FREE)
    header = CWLZ_HEADER.pack(CWLZ_MAGIC, CWLZ_VERSION, len(data), count, zlib.crc32(data))
    return header + pack_bits(codes, cwlz_widths(0, count)).tobytes(), count
