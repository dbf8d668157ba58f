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

// Where a .Z stream's codes are: the number j of the next code in its
// stretch, its width, and its first bit; stepped over codes of one width at
// a time, over the padding that ends a group of 8 codes when the width
// changes and after a CLEAR, and into the next stretch after a CLEAR. The
// one place that knows the padding: the decoder, the scanner of the
// parallel unpack and the writer all step one.
class Clock {
 public:
  // At the start of a stretch, its first code at bit `bit`.
  constexpr Clock(int bits, bool block_mode, uint64_t bit = 0)
      : bits_(bits), first_free_(z::first_free(block_mode)) {
    start(bit, 0);
  }

  constexpr int bits() const { return bits_; }
  constexpr uint32_t first_free() const { return first_free_; }
  constexpr uint64_t j() const { return j_; }
  constexpr int width() const { return width_; }
  // The bit where the next code starts.
  constexpr uint64_t bit() const { return start_ + at_width() * static_cast<uint64_t>(width_); }
  // At the widest, where the width stays until a CLEAR.
  constexpr bool widest() const { return end_ == kForever; }
  // Codes from the next one on that keep this width (kForever at the widest).
  constexpr uint64_t left() const { return widest() ? kForever : end_ - j_; }
  // Codes stepped over since this width began (or the clock was set).
  constexpr uint64_t at_width() const { return j_ - first_; }
  // Whether the next code starts a group of 8.
  constexpr bool group_start() const { return at_width() % kGroup == 0; }
  // The fewest codes, `n` at least, after which a group starts.
  constexpr uint64_t to_group(uint64_t n) const {
    return n + (kGroup - (at_width() + n) % kGroup) % kGroup;
  }

  // Steps over one code; true when that ended its width, whose padding
  // (padded() bits) was passed: the next code is wider.
  constexpr bool step() { return ++j_ == end_ && widen(); }
  // Steps over `n` codes, at most left(); true as step().
  constexpr bool advance(uint64_t n) { return (j_ += n) == end_ && widen(); }
  // The code stepped over last was CLEAR: passes the rest of its group and
  // starts a stretch. Returns the bits of padding passed.
  constexpr uint64_t clear() {
    uint64_t padding = group_rest();
    start(bit() + padding, 0);
    return padding;
  }
  // Bits of padding passed by the last step() or advance() that was true.
  constexpr uint64_t padded() const { return padded_; }

  // Sets the clock to code number `j` of a stretch at bit `bit`, a group
  // boundary (how far the group reaches counts from there).
  constexpr void resume(uint64_t bit, uint64_t j) { start(bit, j); }

  // Where code `k` of a stretch ends, in bits after the stretch's start.
  static constexpr uint64_t code_end(uint64_t k, int bits, bool block_mode) {
    Clock clock(bits, block_mode);
    while (k - clock.j() >= clock.left()) clock.advance(clock.left());
    return clock.bit() + (k + 1 - clock.j()) * static_cast<uint64_t>(clock.width());
  }

 private:
  static constexpr uint64_t kForever = ~uint64_t{0};

  constexpr void start(uint64_t bit, uint64_t j) {
    start_ = bit;
    j_ = first_ = j;
    width_ = z::width(j, bits_, first_free_);
    uint64_t codes = run(j, bits_, first_free_);
    end_ = codes ? j + codes : kForever;
  }
  // The rest of the group of 8 codes, in bits.
  constexpr uint64_t group_rest() const {
    uint64_t rest = at_width() % kGroup;
    return rest ? (kGroup - rest) * static_cast<uint64_t>(width_) : 0;
  }
  constexpr bool widen() {
    padded_ = group_rest();
    start(bit() + padded_, j_);
    return true;
  }

  int bits_;
  uint32_t first_free_;
  int width_ = kMinBits;
  uint64_t j_ = 0;            // the next code's number in its stretch
  uint64_t end_ = kForever;   // the first code of the next width
  uint64_t first_ = 0;        // the first code of this width (or where the clock was set)...
  uint64_t start_ = 0;        // ...and its bit
  uint64_t padded_ = 0;
};

static_assert(width(0, 16, 257) == 9 && width(255, 16, 257) == 9 && width(256, 16, 257) == 10);
static_assert(width(1000000, 9, 257) == 10 && stretch_codes(9) == 255 && stretch_codes(16) == 65280);
// Block mode: 256 codes of 9 bits, 512 of 10, no padding. Without it: 257
// of 9 bits, then 7 of padding.
static_assert(Clock::code_end(255, 16, true) == 2304 && Clock::code_end(256, 16, true) == 2314);
static_assert(Clock::code_end(768, 16, true) == 2304 + 5120 + 11);
static_assert(Clock::code_end(256, 16, false) == 2313 &&
              Clock::code_end(257, 16, false) == 2313 + 63 + 10);

}  // namespace lzw::z
