"""Plain writers of .Z and .lzw files and the .Z decoders of other tools,
independent of lzwpack: textbook LZW on bytes objects, codes written one
bit at a time."""

import importlib
import shutil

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
    bits = ""
    for k, code in enumerate(codes):
        width = max(9, len(format(255 + k, "b")))
        assert code < 2 ** width
        bits += format(code, "0%db" % width)[::-1]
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
