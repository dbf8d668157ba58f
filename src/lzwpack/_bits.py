"""Codes to bits and back, least significant bit first, on whole arrays."""

import numpy as np


def pack_bits(codes, widths):
    """Codes of the given widths (at most 25 bits) as an array of bytes,
    the last one padded with zero bits.

    A code and its offset within its first byte fit in 32 bits, so each code
    touches at most 4 bytes: pass t ORs byte t of every code into its place.
    Offsets never decrease, so the codes that share a first byte are
    neighbours, and each pass ORs them together with one reduceat.
    """
    ends = np.cumsum(widths, dtype=np.int64)
    total = int(ends[-1]) if len(ends) else 0
    size = (total + 7) // 8
    out = np.zeros(size + 4, np.uint8)
    if not total:
        return out[:0]
    offsets = ends - widths
    shifted = codes.astype(np.uint32) << (offsets & 7).astype(np.uint32)
    first = offsets >> 3
    starts = np.flatnonzero(np.concatenate(([True], first[1:] != first[:-1])))
    where = first[starts]
    for t in range(4):
        part = ((shifted >> np.uint32(8 * t)) & np.uint32(0xFF)).astype(np.uint8)
        out[where + t] |= np.bitwise_or.reduceat(part, starts)
    return out[:size]


def gather_bits(data, offsets, widths):
    """The codes that start at bit `offsets` (ascending) of `data` (bytes,
    bytearray or a uint8 array), `widths` bits wide (an array, or one int
    for all; at most 25 bits); `data` must hold all of their bits."""
    if not len(offsets):
        return np.zeros(0, np.int64)
    uniform = isinstance(widths, int)
    last_width = widths if uniform else int(widths[-1])
    widest = widths if uniform else int(widths.max())
    first_byte = int(offsets[0]) >> 3
    last_byte = (int(offsets[-1]) + last_width + 7) >> 3
    padded = np.zeros(last_byte - first_byte + 4, np.uint32)
    padded[:last_byte - first_byte] = np.frombuffer(data, np.uint8, last_byte - first_byte,
                                                    first_byte)
    at = (offsets >> 3) - first_byte
    word = padded[at] | padded[at + 1] << 8 | padded[at + 2] << 16
    if widest > 17:  # with a shift of up to 7 bits, a fourth byte
        word |= padded[at + 3] << 24
    if uniform:
        masks = np.uint32((1 << widths) - 1)
    else:
        masks = (np.uint32(1) << widths.astype(np.uint32)) - np.uint32(1)
    return ((word >> (offsets & 7).astype(np.uint32)) & masks).astype(np.int64)


def unpack_bits(data, start_bit, widths):
    """Codes of the given widths, one after another from bit `start_bit` on."""
    ends = start_bit + np.cumsum(widths, dtype=np.int64)
    return gather_bits(data, ends - widths, widths)


def unpack_uniform(data, start_bit, count, width):
    """`count` codes of one width (at most 16 bits) from bit `start_bit` on."""
    if width == 16 and start_bit & 7 == 0:
        # Byte-aligned: the codes are little-endian 16-bit integers.
        return np.frombuffer(data, "<u2", count, start_bit >> 3).astype(np.int64)
    return gather_bits(data, start_bit + np.arange(count, dtype=np.int64) * width, width)
