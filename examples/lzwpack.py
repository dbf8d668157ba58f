#!/usr/bin/env python3
"""Pack a file into LZW codes with cobaltwren, and unpack it again.

    python examples/lzwpack.py pack FILE [-o FILE.lzw] [--force]
    python examples/lzwpack.py unpack FILE.lzw [-o FILE] [--force]

cobaltwren.compress() splits the input into its LZW phrases. This program
does the rest of the classic LZW job:

Codes. The dictionary starts with the 256 single bytes, coded 0-255. Every
phrase but the last adds one entry, the phrase followed by the first byte of
the next phrase (exactly the entry the parser added when it emitted that
phrase); entries are coded 256, 257, ... in that order. Each phrase is
written as the code of its own dictionary entry. The entry that phrase k
completes is known only once phrase k+1 begins, so a phrase may be coded
with the entry just made from its predecessor (input "aaa": a, then aa).

Widths. Code number k (counting from 0) is written in
max(9, (255 + k).bit_length()) bits: 255 + k is the highest code it can be,
the entry completed just before it. The decoder knows k as well, so both
sides change width at the same code: 9 bits while the dictionary holds at
most 512 entries, 10 bits up to 1024, and so on up to 23 bits. The codes are
packed least significant bit first into bytes; unused bits of the last byte
are zero.

File format, all integers little-endian:

    offset  size  field
         0     4  magic b"CWLZ"
         4     1  format version, 1
         5     8  length of the original data in bytes
        13     8  number of codes (phrases)
        21     4  CRC-32 (zlib.crc32) of the original data
        25     -  the packed codes

An empty input packs into the header alone. Unpacking checks every field,
the exact length of the code area, every code and the checksum, so a
truncated or damaged file is reported, never decoded into garbage.

Limits: those of cobaltwren.compress (see the README); in addition an
input whose codes would need more than 23 bits is refused. That can only
happen to inputs with fewer than 255 distinct byte values that come within
a few hundred entries of the module's own dictionary limit.

Runs on Python 3.8 and later.
"""

import argparse
import mmap
import os
import stat
import struct
import sys
import time
import zlib
from contextlib import contextmanager

import cobaltwren

MAGIC = b"CWLZ"
VERSION = 1
HEADER = struct.Struct("<4sBQQI")
SUFFIX = ".lzw"

MIN_WIDTH = 9
MAX_WIDTH = 23
# Code k may be as high as 255 + k, which must fit in MAX_WIDTH bits.
MAX_CODES = (1 << MAX_WIDTH) - 255


class FormatError(ValueError):
    """The packed data is truncated or corrupt."""


def code_width(k):
    """Bits used for code number k (counting from 0)."""
    return max(MIN_WIDTH, (255 + k).bit_length())


def payload_size(count):
    """Bytes taken by `count` codes once packed."""
    bits = 0
    low = 0
    for width in range(MIN_WIDTH, MAX_WIDTH + 1):
        high = min(count, (1 << width) - 255)  # first k that needs more bits
        if high > low:
            bits += (high - low) * width
            low = high
    return (bits + 7) // 8


def phrase_codes(phrases):
    """The LZW code of each phrase, numbering new entries 256, 257, ..."""
    dictionary = {(value,): value for value in range(256)}
    codes = []
    previous = None
    for phrase in phrases:
        if previous is not None:
            # The entry the parser made when it emitted `previous`.
            dictionary[previous + phrase[:1]] = len(dictionary)
        codes.append(dictionary[phrase])
        previous = phrase
    return codes


def pack_codes(codes):
    """Write the codes with growing widths, least significant bit first."""
    if len(codes) > MAX_CODES:
        raise OverflowError("the input needs codes wider than %d bits" % MAX_WIDTH)
    out = bytearray()
    accumulator = 0
    filled = 0
    width = MIN_WIDTH
    for k, code in enumerate(codes):
        if 255 + k == 1 << width:  # the width grows one code at a time
            width += 1
        accumulator |= code << filled
        filled += width
        if filled >= 32:
            out += (accumulator & 0xFFFFFFFF).to_bytes(4, "little")
            accumulator >>= 32
            filled -= 32
    out += accumulator.to_bytes((filled + 7) // 8, "little")
    return bytes(out)


def unpack_codes(payload, count):
    """Read `count` codes back; `payload` must be exactly payload_size(count) bytes."""
    codes = []
    accumulator = 0
    filled = 0
    position = 0
    width = MIN_WIDTH
    for k in range(count):
        if 255 + k == 1 << width:
            width += 1
        while filled < width:
            accumulator |= payload[position] << filled
            position += 1
            filled += 8
        codes.append(accumulator & ((1 << width) - 1))
        accumulator >>= width
        filled -= width
    if accumulator:
        raise FormatError("nonzero padding after the last code")
    return codes


def decode_codes(codes, size):
    """Plain LZW decoding: turn the codes back into at most `size` bytes."""
    entries = [bytes((value,)) for value in range(256)]
    out = bytearray()
    previous = None
    for k, code in enumerate(codes):
        if code < len(entries):
            entry = entries[code]
        elif code == len(entries) and previous is not None:
            # The entry this phrase completes: previous + its own first byte.
            entry = previous + previous[:1]
        else:
            raise FormatError("code %d at position %d is not in the dictionary" % (code, k))
        out += entry
        if len(out) > size:
            raise FormatError("the codes give more than the %d bytes recorded" % size)
        if previous is not None:
            entries.append(previous + entry[:1])
        previous = entry
    if len(out) != size:
        raise FormatError("the codes give %d bytes, the header records %d" % (len(out), size))
    return bytes(out)


def pack(data):
    """Pack a byte buffer; returns (packed bytes, number of phrases)."""
    codes = phrase_codes(cobaltwren.compress(data))
    header = HEADER.pack(MAGIC, VERSION, len(data), len(codes), zlib.crc32(data))
    return header + pack_codes(codes), len(codes)


def unpack(packed):
    """Unpack what pack() made; returns (original bytes, number of phrases).

    Raises FormatError when `packed` is truncated or corrupt.
    """
    if len(packed) < HEADER.size:
        raise FormatError("truncated: %d bytes, shorter than the %d-byte header"
                          % (len(packed), HEADER.size))
    magic, version, size, count, checksum = HEADER.unpack(packed[:HEADER.size])
    if magic != MAGIC:
        raise FormatError("not a packed file (bad magic bytes)")
    if version != VERSION:
        raise FormatError("format version %d is not supported" % version)
    if count > MAX_CODES:
        raise FormatError("the header is corrupt (%d codes)" % count)
    expected = payload_size(count)
    found = len(packed) - HEADER.size
    if found < expected:
        raise FormatError("truncated: %d bytes of codes, %d expected" % (found, expected))
    if found > expected:
        raise FormatError("%d unexpected bytes after the codes" % (found - expected))
    data = decode_codes(unpack_codes(packed[HEADER.size:], count), size)
    if zlib.crc32(data) != checksum:
        raise FormatError("checksum mismatch: the data is corrupt")
    return data, count


@contextmanager
def read_input(path):
    """The file's bytes: mapped when it is a non-empty regular file."""
    with open(path, "rb") as handle:
        info = os.fstat(handle.fileno())
        if not stat.S_ISREG(info.st_mode):
            yield handle.read()  # a pipe or device cannot be mapped
        elif info.st_size == 0:
            yield b""  # mmap refuses empty files
        else:
            with mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ) as view:
                yield view


def write_output(path, data, force):
    # "x" fails if the file exists, with no window between check and create.
    with open(path, "wb" if force else "xb") as handle:
        handle.write(data)


def default_output(args):
    if args.command == "pack":
        return args.input + SUFFIX
    if args.input.endswith(SUFFIX) and len(args.input) > len(SUFFIX):
        return args.input[:-len(SUFFIX)]
    raise ValueError("%s does not end in %s: name the output with -o" % (args.input, SUFFIX))


def same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


def run(args):
    output = args.output or default_output(args)
    if same_file(args.input, output):
        raise ValueError("%s is both input and output" % output)
    started = time.perf_counter()
    with read_input(args.input) as data:
        size_in = len(data)
        if args.command == "pack":
            result, phrases = pack(data)
        else:
            result, phrases = unpack(data)
    write_output(output, result, args.force)
    seconds = time.perf_counter() - started
    packed, original = (len(result), size_in) if args.command == "pack" else (size_in, len(result))
    ratio = "%.1f%%" % (100.0 * packed / original) if original else "-"
    print("%sed %s -> %s: %d -> %d bytes, %d phrases, ratio %s, %.3f s"
          % (args.command, args.input, output, size_in, len(result), phrases, ratio, seconds))


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="lzwpack",
        description="Pack a file into variable-width LZW codes with cobaltwren, or unpack it.",
        epilog="The ratio is the packed size over the original size.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for name, text in (("pack", "pack INPUT into INPUT.lzw"),
                       ("unpack", "unpack INPUT.lzw into INPUT")):
        command = commands.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".")
        command.add_argument("input", metavar="INPUT", help="file to read")
        command.add_argument("-o", "--output", metavar="OUTPUT",
                             help="file to write (default: %s)"
                             % ("INPUT.lzw" if name == "pack" else "INPUT without .lzw"))
        command.add_argument("-f", "--force", action="store_true",
                             help="overwrite OUTPUT if it exists")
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
    return 0


def fail(message):
    print("lzwpack: error: %s" % message, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
