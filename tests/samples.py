"""Inputs the codec's tests share: samples made once, builders of bytes of
a kind from a seed (fast: no Python loop over bytes), a strategy whose
inputs fill dictionaries at the width drawn, and the loop that feeds a
decompressor and drains it."""

import functools
import importlib.util
import itertools
import random
from pathlib import Path

from hypothesis import strategies as st

import cobaltwren

from reference import random_bytes

# Text: lzwpack's own sources (found without importing lzwpack, so that the
# module's tests can use this file on their own).
TEXT = b"".join(path.read_bytes() for path in sorted(
    Path(importlib.util.find_spec("lzwpack").origin).parent.glob("*.py")))
RANDOM = random_bytes(100000, seed=6)


def stretch_codes(bits):
    """Codes a dictionary takes to fill: 2**bits - 256, one fewer at 9 bits,
    where decoders widen to 10 bits once 511 entries exist."""
    return (1 << bits) - 256 - (bits == 9)


# ---------------------------------------------------------------------------
# Bytes of a kind

_FEW_VALUES = bytes(b"ab\x00\xff"[value & 3] for value in range(256))


def low_entropy(size, seed):
    """Four byte values, at random."""
    return random_bytes(size, seed).translate(_FEW_VALUES)


def text_like(size, seed):
    """Words of a small vocabulary of lowercase letters, and spaces."""
    rng = random.Random(seed)
    out = b""
    while len(out) < size:
        out += b" ".join(rng.choices(_WORDS, k=size // 5 + 1)) + b" "
    return out[:size]


_WORDS = [bytes(random.Random(k).choices(b"etaoinshrdlucmfw", k=1 + k % 9)) for k in range(3000)]


def runs(size, seed):
    """Runs of one byte, 1 to 300 long."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += b"".join(bytes([value]) * length for value, length in
                        zip(rng.choices(range(256), k=1000), rng.choices(range(1, 301), k=1000)))
    return bytes(out[:size])


def mixed(size, seed):
    """Pieces of 2 to 40 KB of each kind in turn at random, so that a full
    dictionary meets bytes it packs badly: the encoder keeps some full
    dictionaries and clears others."""
    rng = random.Random(seed)
    pieces, total = [], 0
    while total < size:
        kind = rng.choice([random_bytes, low_entropy, text_like, runs])
        pieces.append(kind(rng.randint(2000, 40000), rng.randrange(1 << 30)))
        total += len(pieces[-1])
    return b"".join(pieces)[:size]


# Full dictionaries kept for a while and cleared as the input changes, at
# widths up to 13 bits.
MIXED = mixed(600000, seed=1)

KINDS = {"random": random_bytes, "low-entropy": low_entropy, "text-like": text_like,
         "mixed": mixed}


@functools.lru_cache(maxsize=None)
def long_mixed():
    """13 MiB of mixed bytes (more than three of the encoder's blocks), made
    once a session: tests take prefixes of it."""
    return mixed(13 << 20, seed=1)


# ---------------------------------------------------------------------------
# Inputs that fill dictionaries

@functools.lru_cache(maxsize=None)
def _random_phrase_ends():
    ends, at = [], 0
    for phrase in cobaltwren.compress(RANDOM):
        at += len(phrase)
        ends.append(at)
    return ends


def random_phrases(count):
    """The bytes of the first `count` phrases of RANDOM's parse."""
    return RANDOM[:_random_phrase_ends()[count - 1]] if count else b""


def fills(bits, extra=0):
    """Random bytes whose parse fills one dictionary with its last phrase,
    plus `extra` phrases."""
    return random_phrases(stretch_codes(bits) + extra)


# Bytes the first dictionary of each width takes to fill, roughly, by kind
# (measured; tests that draw from filling_inputs assert that some of their
# examples fill).
_FILL_BYTES = {
    "random": [256, 775, 1820, 3960, 8400, 18000, 39400, 89300],
    "low-entropy": [730, 2770, 7520, 18200, 41700, 93000, 204000, 442000],
    "text-like": [360, 1340, 3670, 8940, 20800, 47600, 110200, 264300],
    "mixed": [700, 2800, 7500, 18000, 40000, 75000, 120000, 230000],
}


def fill_bytes(kind, bits):
    return _FILL_BYTES[kind][bits - 9]


@st.composite
def filling_inputs(draw, bits, most=2.5):
    """(kind, bytes) of one kind drawn with a seed: three in four long
    enough to fill a dictionary of `bits` bits (by the estimate above, 1.2
    to `most` times over), the rest up to one dictionary's worth."""
    kind = draw(st.sampled_from(sorted(KINDS)))
    fills_one = draw(st.integers(0, 3)) > 0
    percent = draw(st.integers(120, int(100 * most)) if fills_one else st.integers(0, 100))
    size = fill_bytes(kind, bits) * percent // 100 + draw(st.integers(0, 9))
    return kind, KINDS[kind](size, draw(st.integers(0, 1 << 30)))


# Widths of up to 11 bits fill in a few KB; wider ones take far more bytes
# (tests of fixed samples fill them).
FILLED_BITS = 11


@st.composite
def widths_and_inputs(draw, filled_bits=FILLED_BITS):
    """(bits, bytes): a width from 9 to 16 bits, and an input of
    filling_inputs that fills a dictionary of that width, or of
    `filled_bits` where it is wider."""
    bits = draw(st.integers(9, 16))
    _, data = draw(filling_inputs(min(bits, filled_bits)))
    return bits, data


# ---------------------------------------------------------------------------
# Feeding a decompressor

def feed_and_drain(decompressor, packed, piece=None, max_lengths=(-1,), keep=True, cuts=None,
                   out=None):
    """Feeds `packed` to a decompressor (lzwpack's or the native one) in
    pieces: `piece` bytes at a time (a list: those sizes in turn; None: all
    at once), or cut at the offsets `cuts`; asks each call for the next of
    `max_lengths` in turn (0 when draining asks for 1, so that draining
    ends) and drains it after each piece until it needs input or ends.
    Returns the output (its length when not `keep`) and the bytes it left:
    its unused data and what was not fed once it ended. Output also goes
    to the bytearray `out` as it comes, so that a caller catching a fault
    keeps what came before it."""
    lengths = itertools.cycle(max_lengths)
    if cuts is not None:
        bounds = sorted({cut for cut in cuts if 0 < cut < len(packed)})
    else:
        sizes = itertools.cycle(piece if isinstance(piece, (list, tuple)) else
                                [piece or max(1, len(packed))])
        bounds = list(itertools.takewhile(lambda at: at < len(packed),
                                          itertools.accumulate(max(1, size) for size in sizes)))
    bounds = [0] + bounds + [len(packed)]
    out = bytearray() if out is None else out
    total = 0
    at = 0
    for start, end in zip(bounds, bounds[1:]):
        if decompressor.eof:
            break
        at = end
        chunk = decompressor.decompress(packed[start:end], next(lengths))
        while True:
            total += len(chunk)
            if keep:
                out += chunk
            if decompressor.needs_input or decompressor.eof:
                break
            chunk = decompressor.decompress(b"", next(lengths) or 1)
    left = len(decompressor.unused_data) + len(packed) - at if decompressor.eof else 0
    return (bytes(out) if keep else total), left


# ---------------------------------------------------------------------------
# What the encoder promises of its CLEARs

def assert_cleared_only_when_full(blocks, bits):
    """Of each block's stretches (as z_reference.check_z_packing gives
    them), those the encoder chose to end hold a full dictionary; at 9 bits
    none is kept full, since decoders differ on a kept 9-bit dictionary.
    The CLEAR that ends a block is the block's."""
    for block in blocks:
        chosen = block[:-2] if len(block) > 1 and not block[-1] else block[:-1]
        for number, codes in enumerate(chosen):
            if bits == 9:
                assert len(codes) == stretch_codes(9), number
            else:
                assert len(codes) >= stretch_codes(bits), number
        if bits == 9:
            assert max(map(len, block)) <= stretch_codes(9)
