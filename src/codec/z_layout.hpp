// The .Z layout, in one place for the decoder, the encoder and the scanner
// of the parallel unpack.
//
//   offset  size  field
//        0     2  magic 1F 9D
//        2     1  flags: maximum code width, 9 to 16 (bits 0-4), reserved
//                 (bits 5-6, zero), block mode (bit 7)
//        3     -  the codes, least significant bit first
//
// Codes 0-255 are the single bytes. In block mode 256 is CLEAR and the
// entries are 257, 258, ...; without it they start at 256. Code number j
// after the start or a CLEAR is as wide as the dictionary's next free entry
// needs (9 bits at least, the maximum at most). Codes come in groups of 8,
// which fill `width` bytes: when the width changes, and after a CLEAR, the
// rest of the group is padding.
#pragma once

#include <cstdint>

namespace lzw::z {

inline constexpr uint8_t kMagic0 = 0x1F, kMagic1 = 0x9D;
inline constexpr int kHeaderSize = 3;
inline constexpr uint8_t kBlockMode = 0x80, kReserved = 0x60, kBitsMask = 0x1F;
inline constexpr uint32_t kClear = 256;
inline constexpr int kMinBits = 9, kMaxBits = 16, kDefaultBits = 16;
inline constexpr int kGroup = 8;  // codes read together; a group of width w fills w bytes

constexpr uint32_t first_free(bool block_mode) { return block_mode ? kClear + 1 : kClear; }

// The widest code: decoders read 10 bits once 511 entries exist, even when
// the maximum is 9.
constexpr int top_width(int bits) { return bits > kMinBits + 1 ? bits : kMinBits + 1; }

constexpr int bit_length(uint64_t value) {
  int n = 0;
  while (value) { ++n; value >>= 1; }
  return n;
}

// Width of code number j after the start or a CLEAR: that of the
// dictionary's next free entry, first_free - 1 + j, which code j may already
// use, until the dictionary is full.
constexpr int width(uint64_t j, int bits, uint32_t first_free) {
  uint64_t free = first_free - 1 + j;
  if (free > (uint64_t{1} << bits)) free = uint64_t{1} << bits;
  int w = bit_length(free);
  if (w < kMinBits) w = kMinBits;
  return w < top_width(bits) ? w : top_width(bits);
}

// How many codes from code number j on keep its width; 0 at the widest,
// where the width never changes again before a CLEAR.
constexpr uint64_t run(uint64_t j, int bits, uint32_t first_free) {
  int w = width(j, bits, first_free);
  if (w == top_width(bits)) return 0;
  return (uint64_t{1} << w) - (first_free - 1) - j;
}

// The highest code a full dictionary takes. At 9 bits the codes are 10
// bits wide and decoders take 512, their next free entry, as they take the
// next free entry of a dictionary that is not full (the previous code's
// string plus its first byte, making no entry), but not right after
// another 512, which they would spell from an entry 512 that never was.
constexpr uint32_t highest_code(int bits) {
  return bits == kMinBits ? uint32_t{1} << bits : (uint32_t{1} << bits) - 1;
}

// Codes one dictionary of a packed stream carries: 2**bits - 256 fill it,
// but with 9 bits decoders widen to 10 bits once 511 entries exist, so a
// 9-bit dictionary is cleared one code earlier.
constexpr uint32_t stretch_codes(int bits) {
  return (uint32_t{1} << bits) - kClear - (bits == kMinBits ? 1 : 0);
}

// Bits of padding after `codes_of_width` codes of width `w` (counted from
// the first code of that width), to the end of their group of 8.
constexpr uint64_t group_padding(uint64_t codes_of_width, int w) {
  uint64_t rest = codes_of_width % kGroup;
  return rest ? (kGroup - rest) * static_cast<uint64_t>(w) : 0;
}

static_assert(width(0, 16, 257) == 9 && width(255, 16, 257) == 9 && width(256, 16, 257) == 10);
static_assert(width(1000000, 9, 257) == 10 && stretch_codes(9) == 255 && stretch_codes(16) == 65280);

}  // namespace lzw::z
