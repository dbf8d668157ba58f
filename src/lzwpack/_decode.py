"""Codes back to bytes: an LZW dictionary as arrays, and the readers of the
code streams of both formats, fed the packed data in pieces of any size.

Time is linear in input plus output, and memory bounded, whatever the
input: codes are read in batches of at most CODE_BATCH and spelled into
pieces of about OUTPUT_BATCH bytes (or less, on request), and a string of
any length is spelled in segments of at most SPAN bytes.
"""

import bisect
import operator
import threading
import zlib

import numpy as np

from ._bits import gather_bits, unpack_bits, unpack_uniform
from ._format import (CLEAR, CWLZ_FIRST_FREE, CWLZ_HEADER, CWLZ_MAGIC, GROUP, MAX_BITS,
                      MIN_BITS, Z_HEADER_SIZE, Z_MAGIC, LZWError, cwlz_bit_offset,
                      cwlz_parse_header, cwlz_widths, z_first_free, z_parse_header, z_run,
                      z_stretch_codes, z_width, z_widths)

CODE_BATCH = 1 << 16
OUTPUT_BATCH = 8 << 20
# Strings are spelled from their ends, one byte of every string a step; a
# long string is cut at each prefix whose length is a multiple of SPAN, so
# that one long string among short ones costs no more than SPAN steps plus
# one step per SPAN bytes.
SPAN = 256


def _longest_first(lengths):
    """Indices from the longest down (lengths below 2**16)."""
    return np.argsort((0xFFFF - lengths).astype(np.uint16), kind="stable")


class Dictionary:
    """An LZW dictionary as arrays: each entry's prefix, last byte, first
    byte, length, and nearest proper prefix whose length is a multiple of
    SPAN (0 where there is none: no entry of length 1 is one).

    Entries are made one code late, as decoders do: code j of a stretch
    (j >= 1, counted from the start or a CLEAR) makes entry first_free - 1
    + j, the previous code's string plus this one's first byte, while the
    dictionary has room. Several stretches may be added at once; each one's
    entries go to its own region of the arrays (from `base` on), so a batch
    that holds many CLEARs is decoded in one go. Codes are kept as their
    positions in the arrays.
    """

    def __init__(self, size, first_free, capacity, most=None):
        self.size = size                  # codes 0 .. size - 1
        self.first_free = first_free
        self.entries = size - first_free  # entries one stretch can make
        # The arrays grow as entries come, up to `most`: a header that
        # promises millions of codes costs nothing until they arrive.
        self.most = capacity if most is None else most
        self.prefix = np.zeros(capacity, np.int32)
        self.last = np.zeros(capacity, np.uint8)
        self.first = np.zeros(capacity, np.uint8)
        self.length = np.zeros(capacity, np.int32)
        self.above = np.zeros(capacity, np.int32)
        self.last[:256] = self.first[:256] = np.arange(256)
        self.length[:256] = 1
        self.base = 256       # where the current stretch's entries start
        self.count = 0        # codes of the current stretch so far
        self.previous = 0     # position of its last code

    def _make_room(self, high):
        capacity = len(self.prefix)
        if high <= capacity:
            return
        capacity = min(max(high, 2 * capacity), self.most)
        for name in ("prefix", "last", "first", "length", "above"):
            old = getattr(self, name)
            new = np.zeros(capacity, old.dtype)
            new[:len(old)] = old
            setattr(self, name, new)

    def made(self, count):
        """Entries that the first `count` codes of a stretch make."""
        return max(0, min(count, self.entries + 1) - 1)

    def add(self, codes, clears):
        """Checks a batch of codes and makes their entries; returns their
        positions. `clears` lists where in `codes` a CLEAR came (one at
        len(codes) clears after the last code). Raises BadCode."""
        self._rebase()
        n = len(codes)
        if not clears:
            j = self.count + np.arange(n, dtype=np.int64)
            base = self.base
        else:
            starts = np.array([0] + list(clears), np.int64)
            lengths = np.diff(np.append(starts, n))
            first_j = np.zeros(len(starts), np.int64)
            first_j[0] = self.count
            # Each stretch's entries follow those of the one before.
            made = np.clip(np.minimum(first_j + lengths, self.entries + 1) - 1, 0, None)
            bases = self.base + np.concatenate(([0], np.cumsum(made[:-1])))
            stretch = np.repeat(np.arange(len(starts)), lengths)
            j = np.arange(n, dtype=np.int64) - starts[stretch] + first_j[stretch]
            base = bases[stretch]
        limit = np.minimum(self.first_free - 1 + j, self.size - 1)
        limit[j == 0] = 255
        bad = np.flatnonzero(codes > limit)
        if len(bad):
            at = int(bad[0])
            raise BadCode(at, self._why(int(codes[at]), int(j[at])))
        position = np.where(codes >= self.first_free, base + codes - self.first_free, codes)
        make = np.flatnonzero((j >= 1) & (j <= self.entries))
        if len(make):
            previous = np.empty(n, np.int64)
            previous[0] = self.previous
            previous[1:] = position[:-1]
            made = j[make] - 1 + (base if np.isscalar(base) else base[make])
            low, high = int(made[0]), int(made[-1]) + 1
            self._make_room(high)
            self.prefix[low:high] = previous[make]
            self._resolve(low, high)
            self.last[low:high] = self.first[position[make]]
        if n:
            self.previous = int(position[-1])
        if not clears:
            self.count += n
        else:
            last_start = int(starts[-1])
            self.base = int(bases[-1])
            self.count = int(first_j[-1]) + n - last_start
        if clears and clears[-1] == n:
            self.clear()
        return position

    def _rebase(self):
        """Moves the current stretch's entries to the bottom of the arrays:
        every earlier stretch has been spelled, and a batch's new stretches
        then always find room above it."""
        shift = self.base - 256
        if not shift:
            return
        made = self.made(self.count)
        if made:
            moved = slice(self.base, self.base + made)
            for array in (self.last, self.first, self.length):
                array[256:256 + made] = array[moved]
            for array in (self.prefix, self.above):
                values = array[moved]
                array[256:256 + made] = np.where(values >= self.base, values - shift, values)
            if self.previous >= self.base:
                self.previous -= shift
        self.base = 256

    def clear(self):
        self.base += self.made(self.count)
        self.count = 0

    def _why(self, code, j):
        if j == 0:
            return "code %d at the start of a dictionary is not a byte" % code
        if self.first_free - 1 + j >= self.size:
            return "code %d is past the last entry %d of the full dictionary" % (
                code, self.size - 1)
        return "code %d is past the next free entry %d" % (code, self.first_free - 1 + j)

    def _resolve(self, low, high):
        """First byte, length and `above` of entries low .. high - 1, whose
        prefixes may be among them: pointer jumping down to entries made
        before `low`."""
        pointer = self.prefix[low:high].astype(np.int64)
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
        if int(self.length[low:high].max()) <= SPAN:
            self.above[low:high] = 0  # no entry long enough to have one
            return
        # The nearest proper prefix of length k * SPAN: the prefix itself,
        # or the prefix's own `above`, jumping over new entries that are not
        # such a prefix until one is reached whose answer is known.
        prefix = self.prefix[low:high].astype(np.int64)
        marked = self.length[prefix] % SPAN == 0
        answer = np.where(marked, prefix, self.above[prefix]).astype(np.int64)
        # Entries of at most SPAN bytes have no such prefix.
        short = self.length[low:high] <= SPAN
        answer[short] = 0
        pending = ~marked & ~short & (prefix >= low)
        pointer = prefix
        while True:
            waiting = np.flatnonzero(pending)
            if not len(waiting):
                break
            target = pointer[waiting] - low
            ready = ~pending[target]
            answer[waiting[ready]] = answer[target[ready]]
            pending[waiting[ready]] = False
            pointer[waiting[~ready]] = pointer[target[~ready]]
        self.above[low:high] = answer

    def spell(self, positions, lengths):
        """The strings of the codes at `positions` (with their `lengths`),
        joined, as an array of bytes."""
        ends = np.cumsum(lengths, dtype=np.int64)
        out = np.empty(int(ends[-1]) if len(ends) else 0, np.uint8)
        if not len(out):
            return out
        heads = [positions.astype(np.int64)]
        tails = [ends - 1]
        long = np.flatnonzero(lengths > SPAN)
        if not len(long):
            # Every string is one segment.
            return self._spell_segments(out, heads[0], tails[0], lengths)
        if len(long):
            # A long string's segments: from the string itself, and from
            # each of its prefixes of length k * SPAN, down to the next one.
            node = heads[0][long]
            start = ends[long] - lengths[long]
            while len(node):
                node = self.above[node].astype(np.int64)
                heads.append(node)
                tails.append(start + self.length[node] - 1)
                further = self.length[node] > SPAN
                node, start = node[further], start[further]
            heads, tails = [np.concatenate(heads)], [np.concatenate(tails)]
        node, tail = heads[0], tails[0]
        return self._spell_segments(out, node, tail, (self.length[node] - 1) % SPAN + 1)

    def _spell_segments(self, out, node, tail, steps):
        """Writes `steps` bytes of each segment, from its node's last byte
        at `tail` backwards, one byte of every segment a step."""
        order = _longest_first(steps)
        node, tail, steps = node[order], tail[order], steps[order]
        # How many segments have more than h bytes, for every h.
        active = np.searchsorted(-steps, -np.arange(int(steps[0])), side="left")
        for count in active.tolist():
            node, tail = node[:count], tail[:count]
            out[tail] = self.last[node]
            node = self.prefix[node]
            tail = tail - 1
        return out


class BadCode(Exception):
    """A code that the dictionary cannot hold, at `index` of its batch."""

    def __init__(self, index, why):
        # Both in args, so that it pickles (tblib sends exceptions with
        # their context between processes).
        super().__init__(index, why)
        self.index = index
        self.why = why

    def __str__(self):
        return self.why


class _Decoder:
    """What both formats share: the batch of codes read and not yet spelled,
    and spelled output not yet handed out."""

    def __init__(self):
        self.dictionary = None
        self._positions = self._lengths = self._ends = None
        self._next = 0          # first code of the batch not yet spelled
        self._held = None       # spelled, not yet handed out
        self._held_at = 0
        self.produced = 0       # bytes handed out or skipped

    def pieces(self, limit=-1):
        """Up to `limit` bytes of output (all there is for -1) from the data
        fed so far, as uint8 arrays of at most OUTPUT_BATCH bytes and one
        string, made as they are taken."""
        want = float("inf") if limit is None or limit < 0 else limit
        while want > 0:
            piece = self._take(want)
            if piece is None:
                return
            want -= len(piece)
            yield piece

    def read(self, limit=-1):
        return list(self.pieces(limit))

    def skip(self, count):
        """Drops up to `count` bytes of output, spelling as little as it can;
        returns how many."""
        skipped = 0
        while skipped < count:
            if self._held is not None:
                take = min(count - skipped, len(self._held) - self._held_at)
                self._advance_held(take)
                skipped += take
                continue
            if self._positions is None and not self._refill():
                break
            # Whole codes that end within the skip are not spelled.
            done = int(self._ends[self._next - 1]) if self._next else 0
            stop = int(np.searchsorted(self._ends, done + (count - skipped), side="right"))
            stop = min(stop, len(self._ends))
            if stop > self._next:
                if not self._checks_output():
                    moved = int(self._ends[stop - 1]) - done
                    self._next = stop
                    skipped += moved
                    self.produced += moved
                    self._drop_spent()
                    continue
            piece = self._take(count - skipped)
            if piece is None:
                break
            skipped += len(piece)
        return skipped

    def has_output(self):
        """Whether output can be had without more input."""
        return self._held is not None or self._positions is not None or self._can_refill()

    def _take(self, want):
        if self._held is None and self._positions is None and not self._refill():
            return None
        if self._held is None:
            done = int(self._ends[self._next - 1]) if self._next else 0
            budget = done + min(want, OUTPUT_BATCH)
            # Whole codes up to the budget; at least one.
            stop = int(np.searchsorted(self._ends, budget, side="left")) + 1
            stop = max(self._next + 1, min(stop, len(self._ends)))
            spelled = self.dictionary.spell(self._positions[self._next:stop],
                                            self._lengths[self._next:stop])
            self._next = stop
            self._drop_spent()
            self._on_output(spelled)
            self._held, self._held_at = spelled, 0
        take = int(min(want, len(self._held) - self._held_at))
        piece = self._held[self._held_at:self._held_at + take]
        self._advance_held(take)
        return piece

    def _advance_held(self, take):
        self._held_at += take
        self.produced += take
        if self._held_at >= len(self._held):
            self._held, self._held_at = None, 0

    def _drop_spent(self):
        if self._next >= len(self._ends):
            self._positions = self._lengths = self._ends = None
            self._next = 0

    def _hold_codes(self, positions):
        if not len(positions):
            return
        self._positions = positions
        self._lengths = self.dictionary.length[positions]
        self._ends = np.cumsum(self._lengths, dtype=np.int64)
        self._next = 0

    def _checks_output(self):
        return False

    def _on_output(self, spelled):
        pass


class ZDecoder(_Decoder):
    """The codes of a .Z stream after its header, fed in pieces.

    A code's width follows from how many codes came since the last CLEAR,
    never from their values. Within a width, codes are read as they
    arrive, whole; at a width change or a CLEAR, the rest of the group of
    8 codes is padding.

    `offset` is where the codes start in the file (3, after the header),
    for the positions that errors give; a decoder may also start at any
    CLEAR's group end, with a fresh dictionary, which is how a file is
    decoded from a checkpoint or in pieces. `checkpoints`, when given a
    list, receives (output offset, file offset) at stretch starts at least
    `checkpoint_every` output bytes apart.
    """

    # Batches at the widest width of a full dictionary that stays as it is
    # (compress's files), while no CLEAR comes: start small, then double,
    # so that codes read past a CLEAR and read again are a fraction of
    # those used.
    FROZEN_FIRST_BATCH = 1024

    def __init__(self, bits, block_mode, offset=3, first_code_seen=False, checkpoints=None,
                 checkpoint_every=1 << 16):
        super().__init__()
        self.bits = bits
        self.block_mode = block_mode
        self.first_free = z_first_free(block_mode)
        size = 1 << bits
        self.dictionary = Dictionary(size, self.first_free, 256 + size + 2 * CODE_BATCH)
        self.buffer = bytearray()
        self.buffer_offset = offset   # file offset of buffer[0]
        self.run_start = 0            # in buffer: where the codes of this width began
        self.run_done = 0             # codes read since then
        self.j = 0                    # codes since the start or the last CLEAR
        self.first_code_seen = first_code_seen
        self.frozen_batch = self.FROZEN_FIRST_BATCH
        self.tiny = False             # the last stretch ended in its first run
        self.checkpoints = checkpoints
        self.checkpoint_every = checkpoint_every
        self.keep_from = None         # see feed()
        self.stop_at_clear = False    # stop after the current stretch...
        self.stopped = False          # ...which has ended
        self.stretch_start = offset   # file offset where the current stretch began
        self.frozen_every = None      # see cuts()
        self.frozen_cuts = []
        self._last_cut = 0
        self.codes_read = 0           # CLEARs included
        self._added = 0               # output bytes of all codes added so far

    def feed(self, data):
        # Bytes read are let go of, but for those from `keep_from` on,
        # which whoever scans the stream still wants.
        spent = self.run_start
        if self.keep_from is not None:
            spent = min(spent, self.keep_from - self.buffer_offset)
        if spent > (1 << 20) and spent > len(self.buffer) // 2:
            del self.buffer[:spent]
            self.buffer_offset += spent
            self.run_start -= spent
        self.buffer += data

    def position(self):
        """The file offset of the next code not read, when it starts a run
        of one width (as after a CLEAR)."""
        return self.buffer_offset + self.run_start

    def scan(self, guess=True):
        """Reads the codes fed so far without decoding them, as the decoder
        would; returns the file offsets of the stretches that start in them
        (each at the group end after a CLEAR).

        With `guess`, a stretch whose CLEAR is where that of a full
        stretch is (lzwpack's) is taken to be one without the codes before
        it being read. That is a guess: a CLEAR may come earlier. Whoever
        decodes from the guessed starts must check that each piece ends
        where a stretch does (see ends_at())."""
        starts = []
        while True:
            if guess and self.j == 0 and self.block_mode and not self.stop_at_clear:
                skipped = self._skip_full_stretches()
                if skipped:
                    starts += skipped
                    continue
            batch = self._read_codes()
            if not batch.chunks and not batch.clears:
                return starts
            starts += batch.starts

    def cuts(self, guess=True):
        """scan(), with the places where a stretch may also be cut: within a
        dictionary that is full and stays as it is (compress keeps one for
        as long as it packs well), every `frozen_every` bytes, at a group
        boundary. Returns (file offset, code number j there, file offset of
        its stretch's start) for each, in order; j is 0 at a stretch start.
        Decoding from a cut with j > 0 needs the dictionary that the codes
        from the stretch's start up to where it filled make."""
        starts = [(start, 0, start) for start in self.scan(guess)]
        frozen, self.frozen_cuts = self.frozen_cuts, []
        return sorted(starts + frozen)

    def _skip_full_stretches(self):
        layout = _full_stretch(self.bits)
        starts = []
        clear_bit = int(layout.offsets[-1])
        width = int(layout.widths[-1])
        while len(self.buffer) - self.run_start >= layout.size:
            bit = self.run_start * 8 + clear_bit
            if gather_bits(self.buffer, np.array([bit], np.int64), width)[0] != CLEAR:
                break
            self._check_first(1)
            self.run_start += layout.size
            self.codes_read += len(layout.offsets)
            self.stretch_start = self.buffer_offset + self.run_start
            starts.append(self.stretch_start)
        return starts

    def filled_at(self, stretch_start):
        """Where the codes that fill a stretch's dictionary end, for the
        stretch that starts at `stretch_start` (block mode)."""
        return stretch_start + int(_full_stretch(self.bits).offsets[-1]) // 8

    def resume(self, offset, data, j):
        """Goes on from a cut within a frozen dictionary, at file offset
        `offset` (code number `j` of its stretch), once the codes that fill
        the dictionary have been fed and skipped."""
        self.buffer = bytearray(data)
        self.buffer_offset = offset
        self.run_start = self.run_done = 0
        self.j = self.dictionary.count = j
        self.frozen_batch = self.FROZEN_FIRST_BATCH

    def ends_at(self, end, j):
        """Whether the codes read ended just at file offset `end`, as code
        number `j` of a stretch (0: where a stretch starts)."""
        width = z_width(self.j, self.bits, self.first_free)
        next_code = self.buffer_offset * 8 + self.run_start * 8 + self.run_done * width
        if j == 0:
            return self.j == 0 and self.run_done == 0 and self.position() == end
        return self.j == j and next_code == end * 8

    def finish(self):
        """At the end of the file: a .Z file has no end marker, so anything
        left over (less than a code, or padding) ends it quietly."""

    def _available(self, width):
        bits = (len(self.buffer) - self.run_start) * 8 - self.run_done * width
        return max(0, bits // width)

    def _can_refill(self):
        return not self.stopped and self._available(
            z_width(self.j, self.bits, self.first_free)) > 0

    def _next_run(self, width):
        """Ends the codes of one width: the next start after the padding."""
        self.run_start += -(-self.run_done // GROUP) * width
        self.run_done = 0

    def _read_codes(self):
        """The next batch of codes, where CLEARs came in it (with the file
        offset of the stretch each one starts), and the places of its codes
        for errors; nothing when the data fed holds no whole code."""
        batch = _Batch()
        if self.stopped:
            return batch
        while batch.total < CODE_BATCH:
            if self.stop_at_clear:
                # One stretch only, and the next left unread.
                if not self._read_run(batch):
                    break
                if batch.clears:
                    self.stopped = True
                    break
                continue
            if self.j == 0 and self.block_mode:
                full = self._read_full_stretches(batch)
                if full is _NO_ROOM:
                    break  # the next batch reads it whole
                if full or self.tiny and self._read_tiny_stretches(batch):
                    continue
                self.tiny = False
            if not self._read_run(batch):
                break
        return batch

    def _read_run(self, batch):
        """Codes of the current width, up to a CLEAR, a width change or the
        batch's end; False when the data fed holds none."""
        width = z_width(self.j, self.bits, self.first_free)
        run = z_run(self.j, self.bits, self.first_free)
        want = CODE_BATCH - batch.total
        frozen = False
        if run is not None:
            want = min(want, run)
        else:
            to_full = self.dictionary.entries + 1 - self.j
            if to_full > 0:
                # lzwpack clears as the dictionary fills.
                want = min(want, to_full + GROUP)
            else:
                frozen = True
                want = min(want, self.frozen_batch)
                self.frozen_batch = min(2 * self.frozen_batch, CODE_BATCH)
        count = min(want, self._available(width))
        if count == 0:
            return False
        start_bit = self.run_start * 8 + self.run_done * width
        codes = unpack_uniform(self.buffer, start_bit, count, width)
        cleared = False
        if self.block_mode:
            found = np.flatnonzero(codes == CLEAR)
            if len(found):
                count = int(found[0])
                codes = codes[:count]
                cleared = True
        self._check_first(count)
        batch.add(codes, self.buffer_offset * 8 + start_bit, width)
        self.run_done += count
        self.j += count
        self.codes_read += count + cleared
        if cleared:
            self.run_done += 1
            self._next_run(width)
            # A stretch that ended within its 9-bit codes: more may follow.
            self.tiny = width == 9
            self._cleared(batch)
        elif run is not None and count == run:
            self._next_run(width)
        elif frozen and self.frozen_every:
            # At the last group boundary read.
            behind = self.run_done % GROUP
            at = self.buffer_offset + self.run_start + (self.run_done - behind) * width // 8
            if at - max(self.stretch_start, self._last_cut) >= self.frozen_every:
                self.frozen_cuts.append((at, self.j - behind, self.stretch_start))
                self._last_cut = at
        return True

    def _cleared(self, batch):
        self.j = 0
        self.frozen_batch = self.FROZEN_FIRST_BATCH
        self.stretch_start = self.buffer_offset + self.run_start
        batch.clear(self.stretch_start)

    def _check_first(self, count):
        if not self.first_code_seen:
            if count == 0:
                raise LZWError("the first code is CLEAR, not a byte (at byte %d)"
                               % (self.buffer_offset + self.run_start))
            self.first_code_seen = True

    def _read_full_stretches(self, batch):
        """Stretches that fill their dictionary and end in CLEAR, as lzwpack
        writes them, many at once: each is as long as the last, its codes
        at the same places. Those whose CLEAR is not where a full stretch
        has it are left to the general reader."""
        layout = _full_stretch(self.bits)
        codes_each = len(layout.offsets)  # the CLEAR included
        held = (len(self.buffer) - self.run_start) // layout.size
        fit = min(held, (CODE_BATCH - batch.total) // codes_each)
        if fit < 1:
            return _NO_ROOM if held and batch.total else False
        start_bit = self.run_start * 8
        offsets = start_bit + (np.arange(fit, dtype=np.int64)[:, None] * (8 * layout.size)
                               + layout.offsets).ravel()
        codes = gather_bits(self.buffer, offsets, np.tile(layout.widths, fit))
        codes = codes.reshape(fit, codes_each)
        is_clear = codes == CLEAR
        whole = is_clear[:, -1] & ~is_clear[:, :-1].any(axis=1)
        count = fit if whole.all() else int(np.argmin(whole))
        if count == 0:
            return False
        self._check_first(codes_each - 1)
        for k in range(count):
            batch.add(codes[k, :-1], self.buffer_offset * 8 + start_bit + k * 8 * layout.size,
                      layout.offsets)
            self.run_start += layout.size
            batch.clear(self.buffer_offset + self.run_start)
        self.stretch_start = self.buffer_offset + self.run_start
        self.codes_read += count * codes_each
        self.frozen_batch = self.FROZEN_FIRST_BATCH
        return True

    def _read_tiny_stretches(self, batch):
        """Stretches that end within their first 256 codes, which are all 9
        bits wide: the next one starts at the next group of 9 bytes, on the
        same grid, so one read of 9-bit codes serves many of them."""
        window = min(self._available(9), CODE_BATCH - batch.total)
        groups = window // GROUP
        if not groups:
            return False
        start_bit = self.run_start * 8
        codes = unpack_uniform(self.buffer, start_bit, groups * GROUP, 9)
        clears = np.flatnonzero(codes == CLEAR)
        if not len(clears):
            return False
        # For a stretch that starts at group g: where its CLEAR is, and the
        # group where the next one starts. Only the groups on the path from
        # the first are walked, one step each.
        group_starts = np.arange(groups, dtype=np.int64) * GROUP
        at = np.searchsorted(clears, group_starts)
        clear_of = np.where(at < len(clears), clears[np.minimum(at, len(clears) - 1)], -1)
        tiny = (clear_of >= 0) & (clear_of - group_starts < z_run(0, self.bits, self.first_free))
        following = (clear_of // GROUP + 1).tolist()
        tiny = tiny.tolist()
        path = []
        group = 0
        while group < groups and tiny[group]:
            path.append(group)
            group = following[group]
        if not path:
            return False
        path = np.array(path, np.int64)
        firsts = path * GROUP
        ends = clear_of[path]
        lengths = ends - firsts
        self._check_first(int(lengths[0]))
        total = int(lengths.sum())
        taken = np.repeat(firsts - (np.cumsum(lengths) - lengths), lengths) + np.arange(total)
        batch.add(codes[taken], self.buffer_offset * 8 + start_bit, taken * 9)
        batch.clears.extend((batch.total - total + np.cumsum(lengths)).tolist())
        next_starts = self.buffer_offset + self.run_start + (ends // GROUP + 1) * 9
        batch.starts.extend(next_starts.tolist())
        self.codes_read += total + len(path)
        self.run_start += group * 9
        self.stretch_start = self.buffer_offset + self.run_start
        return True

    def _refill(self):
        while True:
            batch = self._read_codes()
            if not batch.chunks and not batch.clears:
                return False
            codes = np.concatenate(batch.chunks) if batch.chunks else np.zeros(0, np.int64)
            try:
                positions = self.dictionary.add(codes, batch.clears)
            except BadCode as error:
                raise LZWError("%s (at byte %d)" % (error.why, batch.byte_of(error.index))) \
                    from None
            ends = None
            if len(positions):
                self._hold_codes(positions)
                ends = self._ends
            if self.checkpoints is not None:
                for clear, file_offset in zip(batch.clears, batch.starts):
                    output = self._added + (int(ends[clear - 1]) if clear else 0)
                    # Decoding again from an earlier checkpoint records
                    # nothing twice.
                    latest = self.checkpoints[-1][0] if self.checkpoints else None
                    if latest is None or output - latest >= self.checkpoint_every:
                        self.checkpoints.append((output, file_offset))
            if ends is not None:
                self._added += int(ends[-1])
                return True


_NO_ROOM = None  # a full stretch is there, but not room for it in this batch


class _Batch:
    """Codes read for one batch: the pieces, where CLEARs came (and the
    file offset of the stretch after each), and where each piece's codes
    are in the file, for errors."""

    def __init__(self):
        self.chunks = []
        self.clears = []
        self.starts = []
        self.places = []   # (first index, bit of its first code, width or offsets)
        self.total = 0

    def add(self, codes, bit, width):
        """Codes that start at `bit` of the file and are `width` wide, or
        (with an array for `width`) at `bit` plus each of its offsets."""
        if len(codes):
            self.chunks.append(codes)
            self.places.append((self.total, bit, width))
            self.total += len(codes)

    def clear(self, file_offset):
        self.clears.append(self.total)
        self.starts.append(file_offset)

    def byte_of(self, index):
        at = bisect.bisect_right([place[0] for place in self.places], index) - 1
        first, bit, width = self.places[at]
        if isinstance(width, int):
            return (bit + (index - first) * width) // 8
        return (bit + int(width[index - first])) // 8


class _FullStretch:
    """Where the codes of a full stretch of `bits` are, from its start: the
    dictionary's 2**bits - 256 codes (one less at 9 bits), then CLEAR, then
    padding to the end of the CLEAR's group; `size` bytes in all."""

    def __init__(self, bits):
        count = z_stretch_codes(bits) + 1
        self.widths = z_widths(count, bits)
        self.offsets = np.cumsum(self.widths) - self.widths
        # Block mode: each width but the last has a multiple of 8 codes, so
        # padding comes only after the CLEAR.
        width = int(self.widths[-1])
        run_start = int(np.searchsorted(self.widths, width))
        self.size = (int(self.offsets[run_start]) + -(-(count - run_start) // GROUP) * GROUP
                     * width) // 8


_full_stretches: dict = {}


def _full_stretch(bits):
    layout = _full_stretches.get(bits)
    if layout is None:
        layout = _full_stretches[bits] = _FullStretch(bits)
    return layout


class CwlzDecoder(_Decoder):
    """The .lzw format, fed in pieces: a running length and CRC-32 are
    checked against the header as the output is made."""

    def __init__(self, header):
        super().__init__()
        self.size, self.count, self.checksum = cwlz_parse_header(header)
        self.dictionary = Dictionary(self.count + 256, CWLZ_FIRST_FREE,
                                     256 + min(self.count, CODE_BATCH), self.count + 256)
        self.buffer = bytearray(header[CWLZ_HEADER.size:])
        self.buffer_offset = CWLZ_HEADER.size   # file offset of buffer[0]
        self.k = 0                               # codes read
        self.bit = 0                             # where code k starts, after the header
        self.crc = 0
        self.made = 0                            # output bytes spelled
        self.eof = self.count == 0
        self.unused_data = b""
        self.codes_read = 0
        if self.eof:
            self._finish_codes()

    def feed(self, data):
        if self.eof:
            self.unused_data += bytes(data)
            return
        consumed = self.bit // 8 + CWLZ_HEADER.size - self.buffer_offset
        if consumed > (1 << 20) and consumed > len(self.buffer) // 2:
            del self.buffer[:consumed]
            self.buffer_offset += consumed
        self.buffer += data
        if self.k == self.count:
            self._finish_codes()

    def finish(self):
        """At the end of the file: every code must have come."""
        if not self.eof:
            have = (self.buffer_offset - CWLZ_HEADER.size + len(self.buffer)) * 8
            needed = cwlz_bit_offset(self.count)
            raise LZWError("truncated: %d bytes of codes, %d expected"
                           % (have // 8, (needed + 7) // 8))

    def _bits_held(self):
        return (self.buffer_offset - CWLZ_HEADER.size + len(self.buffer)) * 8

    def _can_refill(self):
        return self.k < self.count and self._bits_held() - self.bit >= cwlz_widths(self.k, 1)[0]

    def _refill(self):
        if self.k >= self.count:
            return False
        n = min(CODE_BATCH, self.count - self.k)
        widths = cwlz_widths(self.k, n)
        ends = np.cumsum(widths)
        n = int(np.searchsorted(ends, self._bits_held() - self.bit, side="right"))
        if n == 0:
            return False
        widths = widths[:n]
        start = self.bit - (self.buffer_offset - CWLZ_HEADER.size) * 8
        codes = unpack_bits(self.buffer, start, widths)
        try:
            positions = self.dictionary.add(codes, [])
        except BadCode as error:
            byte = CWLZ_HEADER.size + cwlz_bit_offset(self.k + error.index) // 8
            raise LZWError("%s (at byte %d)" % (error.why, byte)) from None
        self.k += n
        self.codes_read = self.k
        self.bit += int(ends[n - 1])
        self._hold_codes(positions)
        if self.k == self.count:
            self._finish_codes()
        return True

    def _finish_codes(self):
        """All codes have come: the padding must be zero, and what follows
        is not the stream's."""
        end_byte = (self.bit + 7) // 8
        at = end_byte - (self.buffer_offset - CWLZ_HEADER.size)
        if len(self.buffer) < at:
            return  # the last code's byte has not all come
        if self.bit % 8 and self.buffer[at - 1] >> (self.bit % 8):
            raise LZWError("nonzero padding after the last code (at byte %d)"
                           % (CWLZ_HEADER.size + end_byte - 1))
        self.unused_data = bytes(self.buffer[at:])
        del self.buffer[at:]
        self.eof = True
        if self.count == 0:
            self._check_end()

    def _checks_output(self):
        return True

    def _on_output(self, spelled):
        self.made += len(spelled)
        if self.made > self.size:
            raise LZWError("the codes give more than the %d bytes the header records"
                           % self.size)
        self.crc = zlib.crc32(spelled, self.crc)
        if self.eof and self._positions is None:
            self._check_end()

    def _check_end(self):
        if self.made != self.size:
            raise LZWError("the codes give %d bytes, the header records %d"
                           % (self.made, self.size))
        if self.crc != self.checksum:
            raise LZWError("checksum mismatch: the data is corrupt")


# ---------------------------------------------------------------------------
# The decoder object the layers above drive: its interface is that of the
# native lzwpack._lzw.Decompressor, which takes its place.

def _decoder_for(head, checkpoints, checkpoint_every):
    """The decoder for a file that starts with `head` (the decoder is fed
    all of it); None while `head` is too short to tell."""
    head = bytes(head)
    if head[:2] == Z_MAGIC or Z_MAGIC.startswith(head):
        if len(head) < Z_HEADER_SIZE:
            return None
        bits, block_mode = z_parse_header(head[:Z_HEADER_SIZE])
        checkpoints.append((0, Z_HEADER_SIZE))
        decoder = ZDecoder(bits, block_mode, checkpoints=checkpoints,
                           checkpoint_every=checkpoint_every)
        decoder.feed(head[Z_HEADER_SIZE:])
        return decoder
    if head[:4] == CWLZ_MAGIC or CWLZ_MAGIC.startswith(head):
        if len(head) < CWLZ_HEADER.size:
            return None
        return CwlzDecoder(head)
    raise LZWError("not a .Z or .lzw file (bad magic bytes)")


def _short_header(head):
    """The error for a file that ends before its header does."""
    if not head:
        return LZWError("empty input: not a .Z or .lzw file")
    size = CWLZ_HEADER.size if CWLZ_MAGIC.startswith(bytes(head[:4])) else Z_HEADER_SIZE
    return LZWError("truncated: %d bytes, shorter than the %d-byte header" % (len(head), size))


def unexpected_bytes(count):
    return LZWError("%d unexpected bytes after the codes" % count)


class Decompressor:
    """A .Z or .lzw stream given in pieces, with bz2.BZ2Decompressor's
    semantics; finish() says that the input has ended and raises what only
    the end shows. With `bits`, a headerless .Z stream that starts at file
    offset `offset`, where a stretch starts (a checkpoint)."""

    def __init__(self, *, bits=None, block_mode=True, offset=0, checkpoint_every=1 << 16):
        self._lock = threading.Lock()
        self.checkpoints = []
        self._every = checkpoint_every
        self._head = bytearray()
        self._decoder = None
        if bits is not None:
            if not MIN_BITS <= bits <= MAX_BITS:
                raise ValueError("bits must be from %d to %d, not %d" % (MIN_BITS, MAX_BITS, bits))
            self.checkpoints.append((0, offset))
            self._decoder = ZDecoder(bits, bool(block_mode), offset=offset,
                                     first_code_seen=offset > Z_HEADER_SIZE,
                                     checkpoints=self.checkpoints,
                                     checkpoint_every=checkpoint_every)
        self.eof = False
        self.needs_input = True
        self.unused_data = b""

    @property
    def codes_read(self):
        return self._decoder.codes_read if self._decoder is not None else 0

    @property
    def bits(self):
        return getattr(self._decoder, "bits", None)

    @property
    def block_mode(self):
        return getattr(self._decoder, "block_mode", None)

    def decompress(self, data, max_length=-1):
        max_length = operator.index(max_length)
        with memoryview(data) as view:
            if not view.c_contiguous:
                raise BufferError("memoryview: underlying buffer is not C-contiguous")
            with self._lock:
                if self.eof:
                    raise EOFError("End of stream already reached")
                return self._decompress(view.cast("B") if view.format != "B" else view,
                                        max_length)

    def _decompress(self, data, max_length):
        if self._decoder is None:
            self._head += data
            self._decoder = _decoder_for(self._head, self.checkpoints, self._every)
            if self._decoder is None:
                return b""
            self._head = bytearray()
        elif len(data):
            self._decoder.feed(data)
        pieces = self._decoder.read(max_length) if max_length != 0 else []
        result = (bytes(pieces[0]) if len(pieces) == 1 else b"".join(pieces)) if pieces else b""
        decoder = self._decoder
        self.needs_input = not decoder.has_output()
        if isinstance(decoder, CwlzDecoder) and decoder.eof and not decoder.has_output():
            self.eof = True
            self.needs_input = False
            self.unused_data = decoder.unused_data
        return result

    def finish(self):
        with self._lock:
            if self._decoder is None:
                raise _short_header(self._head)
            if not self.needs_input and not self.eof:
                raise ValueError("finish() before the output was drained")
            self._decoder.finish()
            if self.unused_data:
                raise unexpected_bytes(len(self.unused_data))
