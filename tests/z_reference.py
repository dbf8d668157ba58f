"""Plain writers of .Z and .lzw files and the .Z decoders of other tools,
independent of lzwpack: textbook LZW on bytes objects, codes written one
bit at a time."""

import importlib
import os
import re
import shutil
import string
import tempfile
import zlib

from processes import run
from reference import lzw_phrases


def reference_z(data, bits, block_mode=True):
    """What `pack` must write for one block (a new dictionary whenever one
    is full), and a writer of block-mode-off files (a dictionary that
    fills, then stays as it is)."""
    first_free = 257 if block_mode else 256
    limit = (1 << bits) - 256 - (bits == 9) if block_mode else None
    out = []  # bits, least significant first
    state = {"j": 0, "width": 9, "start": 0}

    def pad(width):
        while (len(out) - state["start"]) % (8 * width):
            out.append(0)
        state["start"] = len(out)

    def put(code):
        j = state["j"]
        free = first_free if j == 0 else min(first_free - 1 + j, 1 << bits)
        width = 9 if j == 0 else min(max(bits, 10), free.bit_length())
        if width != state["width"]:
            pad(state["width"])
            state["width"] = width
        out.extend((code >> bit) & 1 for bit in range(width))
        state["j"] += 1

    def fresh():
        return {bytes([value]): value for value in range(256)}

    table = fresh()
    current = b""
    codes = 0
    for value in data:
        extended = current + bytes([value])
        if extended in table:
            current = extended
            continue
        put(table[current])
        codes += 1
        if limit is not None and codes == limit:
            put(256)
            pad(state["width"])
            state.update(j=0, width=9)
            table = fresh()
            codes = 0
        elif first_free + len(table) - 256 < 1 << bits:
            table[extended] = first_free + len(table) - 256
        current = bytes([value])
    if current:
        put(table[current])
    while len(out) % 8:
        out.append(0)
    body = bytes(sum(out[i + bit] << bit for bit in range(8)) for i in range(0, len(out), 8))
    return b"\x1f\x9d" + bytes([bits | (0x80 if block_mode else 0)]) + body


def forged_z(codes, bits=16, flags=0x80):
    """A .Z file holding exactly these 9-bit codes (the first 256 codes of a
    dictionary are 9 bits wide)."""
    value = sum(code << (9 * k) for k, code in enumerate(codes))
    return b"\x1f\x9d" + bytes([bits | flags]) + value.to_bytes((9 * len(codes) + 7) // 8,
                                                                 "little")


def reference_codes(data):
    """The plain reference's phrases numbered one by one, entries from 256:
    each phrase but the last adds itself plus the next phrase's first byte."""
    table = {(value,): value for value in range(256)}
    codes = []
    previous = None
    for phrase in lzw_phrases(data):
        if previous is not None:
            table[previous + phrase[:1]] = len(table)
        codes.append(table[phrase])
        previous = phrase
    return codes


def reference_bits(codes):
    """The .lzw code area built as a string of bits, least significant first."""
    pieces = []
    for k, code in enumerate(codes):
        width = max(9, len(format(255 + k, "b")))
        assert code < 2 ** width
        pieces.append(format(code, "0%db" % width)[::-1])
    bits = "".join(pieces)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8][::-1], 2) for i in range(0, len(bits), 8))


def run_tool(command, data):
    done = run(command, input=data, timeout=120)
    # compress exits with 2 when the output is no smaller than the input.
    assert done.returncode == 0 or command[:2] == ["compress", "-c"] and done.returncode == 2, \
        done.stderr
    return done.stdout


def decoders():
    """(name, function) of every .Z decoder here but lzwpack."""
    found = []
    if shutil.which("compress"):
        found.append(("compress -dc", lambda z: run_tool(["compress", "-dc"], z)))
    if shutil.which("gzip"):
        found.append(("gzip -dc", lambda z: run_tool(["gzip", "-dc"], z)))
    for module, function in (("ncompress", "decompress"), ("unlzw3", "unlzw")):
        try:
            found.append((module, getattr(importlib.import_module(module), function)))
        except ImportError:
            pass
    return found


DECODERS = decoders()


def what_compress_and_gzip_read(packed):
    """The output of `compress -dc` and `gzip -dc` for a .Z file when both
    read it whole and alike, alone and after another file in the same run
    (so that nothing is read from what their tables held before), else None."""
    primer_data = b"".join(b"%d primes the table, " % k for k in range(3000))
    outputs = set()
    with tempfile.TemporaryDirectory() as directory:
        primer, path = os.path.join(directory, "primer.Z"), os.path.join(directory, "this.Z")
        with open(primer, "wb") as file:
            file.write(run_tool(["compress", "-c", "-b16"], primer_data))
        with open(path, "wb") as file:
            file.write(packed)
        for command in (["compress", "-dc"], ["gzip", "-dc"]):
            for files, before in (([path], b""), ([primer, path], primer_data)):
                done = run(command + files, timeout=120)
                if done.returncode != 0 or not done.stdout.startswith(before):
                    return None
                outputs.add(done.stdout[len(before):])
    return outputs.pop() if len(outputs) == 1 else None


def every_decoder():
    """The decoders a .Z file is checked against; a check against none would
    pass without testing anything."""
    assert len(DECODERS) >= 2, "install ncompress and gzip (Debian) for these tests"
    return DECODERS


def z_code_stream(stretches, bits=16, block_mode=True):
    """A .Z file of the given codes: a list of stretches of codes, each but
    the last ended by a CLEAR (block mode). Every run of one width is
    padded to whole groups of 8 codes, as decoders read them."""
    first_free = 257 if block_mode else 256
    out = bytearray()
    state = {"j": 0, "width": 9, "run": 0, "acc": 0, "held": 0}

    def emit(code, width):
        state["acc"] |= code << state["held"]
        state["held"] += width
        while state["held"] >= 8:
            out.append(state["acc"] & 0xFF)
            state["acc"] >>= 8
            state["held"] -= 8

    def pad():
        while state["run"] % 8:
            emit(0, state["width"])
            state["run"] += 1
        state["run"] = 0

    def put(code):
        free = min(first_free - 1 + state["j"], 1 << bits)
        width = min(max(9, free.bit_length()), max(bits, 10))
        if width != state["width"]:
            pad()
            state["width"] = width
        emit(code, width)
        state["run"] += 1
        state["j"] += 1

    for number, codes in enumerate(stretches):
        for code in codes:
            put(code)
        if number + 1 < len(stretches):
            put(256)
            pad()
            state.update(j=0, width=9)
    if state["held"]:
        out.append(state["acc"] & 0xFF)
    return b"\x1f\x9d" + bytes([bits | (0x80 if block_mode else 0)]) + bytes(out)


def nine_bit_fill(block_mode=True):
    """Codes that fill a 9-bit dictionary, one code an entry (and the first,
    which makes none): bytes, and some of the entries just made, so that
    strings of several bytes are in it."""
    first_free = 257 if block_mode else 256
    codes = []
    for j in range(512 - first_free + 1):
        made = first_free - 1 + j  # the entries up to this one exist
        codes.append(first_free + (j * 37) % (made - first_free) if j > 8 and j % 3 == 0
                     else (j * 7 + 3) % 256)
    return codes


def after_nine_bit_fill(codes, block_mode=True, later=()):
    """A 9-bit .Z file whose dictionary fills, then goes on with `codes`,
    which are 10 bits wide there (so 512 and above can be written), then,
    in block mode, a CLEAR and the stretches `later`."""
    return z_code_stream([nine_bit_fill(block_mode) + list(codes)] + [list(s) for s in later],
                         bits=9, block_mode=block_mode)


def z_decode_codes(stretches, bits=16, block_mode=True):
    """What the codes of z_code_stream stand for: textbook LZW decoding,
    one dictionary a stretch, entries made one code late while there is
    room."""
    first_free = 257 if block_mode else 256
    out = bytearray()
    for codes in stretches:
        table = {value: bytes([value]) for value in range(256)}
        previous = None
        for code in codes:
            free = first_free + len(table) - 256
            if code in table:
                string = table[code]
            else:
                assert previous is not None and code == free, "not a valid code"
                string = previous + previous[:1]
            if previous is not None and free < 1 << bits:
                table[free] = previous + string[:1]
            out += string
            previous = string
    return bytes(out)


def lzw_stretches(data, bits=16, block_mode=True, clears=()):
    """Textbook LZW codes of `data` for z_code_stream, one list a stretch:
    `clears` gives how many codes each stretch has before its CLEAR (the
    last one runs to the end), so that a dictionary may be cleared early,
    as it fills, or never, staying full for as long as the data lasts.
    Entries are added while the dictionary has room."""
    first_free = 257 if block_mode else 256
    clears = iter(clears)
    budget = next(clears, None)
    stretches = [[]]
    table = {bytes([value]): value for value in range(256)}
    current = b""

    def emit(code):
        nonlocal budget, table
        stretches[-1].append(code)
        if budget is not None and len(stretches[-1]) == budget:
            stretches.append([])
            table = {bytes([value]): value for value in range(256)}
            budget = next(clears, None)
            return True
        return False

    for value in data:
        extended = current + bytes([value])
        if extended in table:
            current = extended
            continue
        cleared = emit(table[current])
        free = first_free + len(table) - 256
        if not cleared and free < 1 << bits:
            table[extended] = free
        current = bytes([value])
    if current:
        emit(table[current])
    return stretches


def cwlz_file(codes, size, checksum, count=None, version=1):
    """A .lzw file of these codes with the header's fields as given; a code
    too wide for its place spills into the next."""
    count = len(codes) if count is None else count
    out = bytearray()
    acc = held = 0
    for k, code in enumerate(codes):
        acc |= code << held
        held += max(9, (255 + k).bit_length())
        while held >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            held -= 8
    if held:
        out.append(acc & 0xFF)
    return (b"CWLZ" + bytes([version]) + size.to_bytes(8, "little") + count.to_bytes(8, "little")
            + checksum.to_bytes(4, "little") + bytes(out))


# lzwpack's faults as the tests know them: each kind's words, its fields
# in braces (lzwpack's decoder names them alike).
FAULT_WORDS = {
    "empty_input": "empty input: not a .Z or .lzw file",
    "short_header": "truncated: {value} bytes, shorter than the {limit}-byte header",
    "bad_magic": "not a .Z or .lzw file (bad magic bytes)",
    "reserved_flags": "reserved flags 0x{value:02x} set in the header at byte {offset}",
    "unsupported_bits": "codes of {value} bits are not supported (9 to 16)",
    "unsupported_version": "format version {value} is not supported",
    "too_many_codes": "the header is corrupt ({count} codes)",
    "impossible_size": "the header is corrupt ({value} bytes in {count} codes)",
    "first_code_clear": "the first code is CLEAR, not a byte (at byte {offset})",
    "first_code_not_a_byte": "code {code} at the start of a dictionary is not a byte "
                             "(at byte {offset})",
    "resumed_before_previous": "code {code} needs the code before it, where decoding was "
                               "resumed (at byte {offset})",
    "full_code_after_itself": "code {code} after code {code}: the full dictionary has no entry "
                              "{code} to spell it from (at byte {offset})",
    "past_full_dictionary": "code {code} is past the last entry {limit} of the full dictionary "
                            "(at byte {offset})",
    "past_next_free": "code {code} is past the next free entry {limit} (at byte {offset})",
    "nonzero_padding": "nonzero padding after the last code (at byte {offset})",
    "more_than_recorded": "the codes give more than the {limit} bytes the header records",
    "size_mismatch": "the codes give {value} bytes, the header records {limit}",
    "checksum_mismatch": "checksum mismatch: the data is corrupt",
    "truncated_codes": "truncated: {value} bytes of codes, {limit} expected",
    "bytes_after_codes": "{value} unexpected bytes after the codes",
}


def _words_pattern(words):
    """The pattern that matches `words` with its fields filled in, and the
    names of the fields written in hexadecimal."""
    pattern, seen, hexadecimal = "", set(), set()
    for literal, name, field_format, _ in string.Formatter().parse(words):
        pattern += re.escape(literal)
        if name is None:
            continue
        if field_format and field_format.endswith("x"):
            hexadecimal.add(name)
        if name in seen:
            pattern += "(?P=%s)" % name
        else:
            pattern += "(?P<%s>%s)" % (name, "[0-9a-f]{2,}" if name in hexadecimal else "[0-9]+")
            seen.add(name)
    return re.compile(pattern + r"\Z"), hexadecimal


_PATTERNS = {kind: _words_pattern(words) for kind, words in FAULT_WORDS.items()}


def fault_of(message):
    """(kind, fields) of one of lzwpack's fault messages (an exception or
    its text); AssertionError for words that are none of them."""
    message = str(message)
    for kind, (pattern, hexadecimal) in _PATTERNS.items():
        found = pattern.match(message)
        if found:
            return kind, {name: int(text, 16 if name in hexadecimal else 10)
                          for name, text in found.groupdict().items()}
    raise AssertionError("not the words of a fault: %r" % message)


def fault_words(kind, fields):
    """The message of a fault of this kind and these fields."""
    return FAULT_WORDS[kind].format(**fields)


class Fault(Exception):
    """What a reference decoder found wrong: its kind and fields, as
    FAULT_WORDS names them; `output` is what the codes before the fault
    gave."""

    def __init__(self, kind, output, **fields):
        assert set(fields) == set(_PATTERNS[kind][0].groupindex), (kind, fields)
        super().__init__(kind, fields)
        self.kind, self.fields, self.output = kind, fields, bytes(output)

    @property
    def value(self):
        """(kind, fields), as fault_of gives them."""
        return self.kind, self.fields


def _bits_reader(data, start_byte):
    total = 8 * (len(data) - start_byte)
    # Codes are at most 23 bits: four bytes from any bit hold one.
    data = bytes(data) + bytes(4)

    def read(bit, width):
        """The code at bit `bit` after start_byte, or None past the end."""
        if bit + width > total:
            return None
        at = start_byte + (bit >> 3)
        return (int.from_bytes(data[at:at + 4], "little") >> (bit & 7)) & ((1 << width) - 1)
    return read


def reference_unpack(data, bits=None, block_mode=True, offset=0):
    """The output of a whole .Z or .lzw file, or Fault (its kind and
    fields, and the output before the fault). With `bits`, `data` is a
    headerless .Z stream that starts at file byte `offset`."""
    data = bytes(data)
    if bits is not None:
        return _reference_z(data, bits, block_mode, offset, first_seen=offset > 3)
    if not data:
        raise Fault("empty_input", b"")
    if data[:2] == b"\x1f\x9d" or b"\x1f\x9d".startswith(data):
        if len(data) < 3:
            raise Fault("short_header", b"", value=len(data), limit=3)
        flags = data[2]
        if flags & 0x60:
            raise Fault("reserved_flags", b"", value=flags & 0x60, offset=2)
        if not 9 <= flags & 0x1F <= 16:
            raise Fault("unsupported_bits", b"", value=flags & 0x1F)
        return _reference_z(data[3:], flags & 0x1F, bool(flags & 0x80), 3, first_seen=False)
    if data[:4] == b"CWLZ" or b"CWLZ".startswith(data):
        if len(data) < 25:
            raise Fault("short_header", b"", value=len(data), limit=25)
        return _reference_cwlz(data)
    raise Fault("bad_magic", b"")


def _reference_z(body, bits, block_mode, offset, first_seen):
    read = _bits_reader(body, 0)
    first_free = 257 if block_mode else 256
    out = bytearray()
    bit = 0
    while True:  # one stretch a turn
        table = {}
        previous = previous_code = None
        j = 0
        run_start, run_width = bit, 9
        while True:
            free = min(first_free - 1 + j, 1 << bits)
            width = min(max(9, free.bit_length()), max(bits, 10))
            if width != run_width:
                # The rest of the group of 8 codes of the old width is padding.
                bit = run_start + -(-(bit - run_start) // (8 * run_width)) * 8 * run_width
                run_start, run_width = bit, width
            code = read(bit, width)
            if code is None:
                return bytes(out)
            where = offset + bit // 8
            bit += width
            if block_mode and code == 256:
                if j == 0 and not first_seen:
                    raise Fault("first_code_clear", out, offset=where)
                bit = run_start + -(-(bit - run_start) // (8 * width)) * 8 * width
                break
            if j == 0:
                if code > 255:
                    raise Fault("first_code_not_a_byte", out, code=code, offset=where)
            elif first_free - 1 + j >= 1 << bits and code > 1 << bits:
                raise Fault("past_full_dictionary", out, code=code, limit=(1 << bits) - 1,
                            offset=where)
            elif first_free - 1 + j >= 1 << bits and code == 1 << bits == previous_code:
                # (9 bits, where codes are 10 bits wide once the dictionary is
                # full.) compress and gzip take 512 for the previous string
                # plus its first byte, but after another 512 they spell the
                # previous code from an entry that never was: whatever their
                # table held there.
                raise Fault("full_code_after_itself", out, code=code, offset=where)
            elif first_free - 1 + j < 1 << bits and code > first_free - 1 + j:
                raise Fault("past_next_free", out, code=code, limit=first_free - 1 + j,
                            offset=where)
            if code < 256:
                string = bytes([code])
            elif code in table:
                string = table[code]
            else:  # the entry this code completes (or, full, would make)
                string = previous + previous[:1]
            if previous is not None and first_free - 1 + j < 1 << bits:
                table[first_free - 1 + j] = previous + string[:1]
            out += string
            previous, previous_code = string, code
            j += 1
            first_seen = True


def _reference_cwlz(data):
    size = int.from_bytes(data[5:13], "little")
    count = int.from_bytes(data[13:21], "little")
    checksum = int.from_bytes(data[21:25], "little")
    if data[4] != 1:
        raise Fault("unsupported_version", b"", value=data[4])
    if count > (1 << 23) - 255:
        raise Fault("too_many_codes", b"", count=count)
    if not count <= size <= count * (count + 1) // 2:
        raise Fault("impossible_size", b"", value=size, count=count)
    read = _bits_reader(data, 25)
    # Codes are checked a batch of 2**16 at a time before any of its output
    # is counted: a code out of range in the batch where the output first
    # passes the header's length is the fault reported.
    out = bytearray()
    table = {}
    previous = None
    bit = 0
    over = None
    read_all = True
    for k in range(count):
        width = max(9, (255 + k).bit_length())
        code = read(bit, width)
        if code is None:
            read_all = False
            if over is not None:
                break
            raise Fault("truncated_codes", out, value=len(data) - 25,
                        limit=(_cwlz_bits(count) + 7) // 8)
        where = 25 + bit // 8
        bit += width
        if k == 0 and code > 255:
            raise Fault("first_code_not_a_byte", out, code=code, offset=where)
        if k > 0 and code > 255 + k:
            raise Fault("past_next_free", out, code=code, limit=255 + k, offset=where)
        if over is not None:
            if k + 1 == over:
                read_all = over == count
                break
            continue
        string = (bytes([code]) if code < 256 else table[code] if code in table
                  else previous + previous[:1])
        if previous is not None:
            table[255 + k] = previous + string[:1]
        if len(out) + len(string) > size:
            over = min((k // 65536 + 1) * 65536, count)
            if k + 1 == over:
                read_all = over == count
                break
            continue
        out += string
        previous = string
    if read_all and (over is None or over == count):
        end = (bit + 7) // 8
        if bit % 8 and data[25 + end - 1] >> (bit % 8):
            raise Fault("nonzero_padding", out, offset=25 + end - 1)
    if over is not None:
        raise Fault("more_than_recorded", out, limit=size)
    if len(out) != size:
        raise Fault("size_mismatch", out, value=len(out), limit=size)
    if zlib.crc32(out) != checksum:
        raise Fault("checksum_mismatch", out)
    rest = len(data) - 25 - (bit + 7) // 8
    if rest:
        raise Fault("bytes_after_codes", out, value=rest)
    return bytes(out)


def reference_words(data):
    """The words of the fault the reference decoder finds in `data`."""
    try:
        reference_unpack(data)
    except Fault as fault:
        return fault_words(*fault.value)
    raise AssertionError("the reference finds no fault")


def _cwlz_bits(count):
    return sum(max(9, (255 + k).bit_length()) for k in range(count))


# Fast variants of lzw_stretches, z_code_stream and a reader of its files,
# for inputs that fill dictionaries at every width (a 16-bit one takes
# about 100 KB of random bytes, far more of text): textbook LZW on integer
# keys, codes packed a group of 8 at a time. Tests check that each agrees
# with the plain one.

def textbook_codes(data, first_free, top=None, clears=()):
    """The textbook LZW codes of `data`, one list a stretch: entries from
    `first_free` while they stay below `top` (None: no limit, as in .lzw);
    `clears` gives how many codes each stretch has before its CLEAR (the
    last one runs to the end; one that ends with the data leaves an empty
    stretch after it)."""
    clears = iter(clears)
    budget = next(clears, None)
    codes = []
    stretches = [codes]
    if not len(data):
        return stretches
    data = bytes(data)
    table = {}
    free = first_free
    current = data[0]
    for byte in data[1:]:
        key = current << 8 | byte
        code = table.get(key)
        if code is not None:
            current = code
            continue
        codes.append(current)
        if len(codes) == budget:
            codes = []
            stretches.append(codes)
            table = {}
            free = first_free
            budget = next(clears, None)
        elif top is None or free < top:
            table[key] = free
            free += 1
        current = byte
    codes.append(current)
    if len(codes) == budget:
        stretches.append([])
    return stretches


def z_codes(data, bits, block_mode=True, clears=()):
    """lzw_stretches(data, bits, block_mode, clears), faster."""
    return textbook_codes(data, 257 if block_mode else 256, 1 << bits, clears)


def _z_runs(bits, block_mode):
    """(width, codes at that width) of a stretch in turn, the last width
    for ever: the width grows when the next free entry needs another bit,
    up to `bits` (10 when 9 bits fill: the codes widen once 512 entries
    exist)."""
    first_free = 257 if block_mode else 256
    top = max(bits, 10)
    j = 0
    for width in range(9, top):
        end = (1 << width) - first_free + 1  # the first code of the next width
        yield width, end - j
        j = end
    yield top, None


def z_file(stretches, bits=16, block_mode=True):
    """z_code_stream(stretches, bits, block_mode), faster."""
    out = bytearray(b"\x1f\x9d" + bytes([bits | (0x80 if block_mode else 0)]))
    for number, codes in enumerate(stretches):
        if number + 1 < len(stretches):
            codes = list(codes) + [256]
        at = 0
        for width, count in _z_runs(bits, block_mode):
            run = codes[at:] if count is None else codes[at:at + count]
            at += len(run)
            for start in range(0, len(run), 8):
                group = run[start:start + 8]
                value = 0
                for k, code in enumerate(group):
                    value |= code << (k * width)
                # A group is padded to its 8 codes unless it ends the file.
                ends_file = number + 1 == len(stretches) and at == len(codes) \
                    and start + 8 >= len(run)
                size = (len(group) * width + 7) // 8 if ends_file else width
                out += value.to_bytes(size, "little")
            if at == len(codes):
                break
    return bytes(out)


def z_stretches(packed):
    """The codes of a .Z file read as z_code_stream lays them out, one list
    a dictionary, the CLEARs left out (a file that ends with a CLEAR ends
    with an empty list); asserts that every padding bit is zero and that
    nothing follows the codes."""
    packed = bytes(packed)
    assert packed[:2] == b"\x1f\x9d" and len(packed) >= 3, "not a .Z file"
    bits, block_mode = packed[2] & 0x1F, bool(packed[2] & 0x80)
    at, end = 3, len(packed)
    stretches = []
    while True:  # one stretch a turn
        codes = []
        stretches.append(codes)
        cleared = False
        for width, count in _z_runs(bits, block_mode):
            mask = (1 << width) - 1
            left = count
            while left is None or left > 0:
                if at == end:
                    return stretches
                want = 8 if left is None else min(8, left)
                chunk = packed[at:at + width]
                value = int.from_bytes(chunk, "little")
                if len(chunk) < width:  # the file's last group
                    have = min(want, 8 * len(chunk) // width)
                    assert 8 * len(chunk) - have * width < 8, "bytes after the codes"
                    want = have
                for k in range(want):
                    code = value >> (k * width) & mask
                    if block_mode and code == 256:
                        assert len(chunk) == width, "a CLEAR's group cut short"
                        assert value >> ((k + 1) * width) == 0, "padding after a CLEAR"
                        cleared = True
                        break
                    codes.append(code)
                else:
                    assert value >> (want * width) == 0, "nonzero padding"
                at += len(chunk)
                if cleared:
                    break
                if left is not None:
                    left -= want
                if len(chunk) < width:
                    return stretches
            if cleared:
                break


def check_z_packing(packed, data, blocks=None):
    """Asserts that a .Z file's codes are the textbook LZW codes of `data`,
    with CLEARs where the file has them (where they go is the writer's
    choice), each of `blocks` (sizes; None: one block) packed on its own
    and ended by a CLEAR but the last. Returns each block's stretches (a
    block ended by a CLEAR ends with an empty one)."""
    stretches = z_stretches(packed)
    bits, block_mode = packed[2] & 0x1F, bool(packed[2] & 0x80)
    counts = [len(codes) for codes in stretches[:-1]]
    blocks = [len(data)] if blocks is None else blocks
    assert sum(blocks) == len(data)
    found, at, first = [], 0, 0
    for number, size in enumerate(blocks):
        last = number + 1 == len(blocks)
        expected = z_codes(data[at:at + size], bits, block_mode, counts[first:])
        got = stretches[first:] if last else stretches[first:first + len(expected) - 1] + [[]]
        for k, (mine, theirs) in enumerate(zip(got, expected)):
            if mine != theirs:
                code = next((j for j, pair in enumerate(zip(mine, theirs)) if pair[0] != pair[1]),
                            min(len(mine), len(theirs)))
                raise AssertionError(
                    "block %d, stretch %d (%d codes, %d expected): code %d is %r, not %r"
                    % (number, k, len(mine), len(theirs), code, mine[code:code + 1],
                       theirs[code:code + 1]))
        assert len(got) == len(expected), (number, len(got), len(expected))
        found.append(got)
        at += size
        first += len(expected) - 1
    return found
