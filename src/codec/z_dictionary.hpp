// .Z's packing dictionary, in a header of its own so that native tests
// drive its rare paths (entries far from their home) directly. No Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lzw {

// The inverse of an odd number mod 2**16, by Newton's iteration, each
// step doubling the bits that are right.
constexpr uint32_t inverse_16(uint32_t odd) {
  uint32_t x = odd;
  for (int k = 0; k < 4; ++k) x *= 2 - odd * x;
  return x & 0xFFFF;
}

// .Z's dictionary: a hash table of 4-byte slots probed linearly, each slot
// a 15-bit tag (high bits) and the entry's code as p = 2 * (code * kOdd
// mod 2**n) (low 17 bits, 0 when empty), codes below 2**n and 2**(n + 1)
// slots. The key of byte b after the code of p hashes to
// h = p << 7 ^ spread(b), a bijection of the key (spread's low 8 bits are a
// bijection of the byte, and p is even), whose home slot is h >> 7 =
// p ^ spread(b) >> 7 and whose tag is h's low 15 bits. From byte to byte
// the chain is then a load and two xors. The tag overlaps the home's low 8
// bits, so for entries stored nearer than kNear = 256 to their home, a tag
// that matches at a probe distance below kNear means the same home, the
// same h, the same key: a slot is checked without a second load, and a
// phrase's mispredicted end resolves right after the slot's. The keys are
// kept by code for the rare block where an entry lands farther (far()),
// whose matches are checked against them from then on.
class ZDictionary {
 public:
  // Room for codes below `codes`.
  explicit ZDictionary(size_t codes) {
    int bits = 8;
    while ((size_t{1} << bits) < codes) ++bits;
    if (bits > 16) throw std::length_error("codes wider than 16 bits");
    code_mask_ = (uint32_t{1} << bits) - 1;
    slots_.assign((size_t{2} << bits) + kSpill, 0);
    keys_.assign(codes * kKeyBytes + 1, 0);
    const uint32_t slot_mask = (uint32_t{2} << bits) - 1;
    for (uint32_t byte = 0; byte < 256; ++byte) {
      const uint32_t spread = (byte * kSpread) & 0xFFFFFF;
      home_[byte] = (spread >> 7) & slot_mask;
      tag_[byte] = (spread & 0x7FFF) << 17;
      single_[byte] = entry(byte);
    }
  }

  void clear() {
    std::memset(slots_.data(), 0, slots_.size() * sizeof(uint32_t));
    far_ = false;
  }

  // The dictionary's form of a code, which extend() takes and gives.
  uint32_t entry(uint32_t code) const { return 2 * ((code * kOdd) & code_mask_); }
  uint32_t single(uint8_t byte) const { return single_[byte]; }
  uint32_t code(uint32_t entry) const { return ((entry >> 1) * kInverse) & code_mask_; }

  // Whether some entry lies kNear or more from its home, so that tags are
  // checked against the keys.
  bool far() const { return far_; }

  // The home slot of byte after the entry `current`.
  size_t home(uint32_t current, uint8_t byte) const { return current ^ home_[byte]; }

  // Extends the phrase `current` (an entry()), whose last byte is
  // data[i - 1], over the bytes from data[i] on as far as the dictionary
  // knows it. Returns where it stops: `size`, or the byte that no entry
  // follows with, and then `slot` is where that entry would go.
  // kChecked when far().
  // `take(i, data[i])` sees each byte the loop reads, beside the chain.
  template <bool kChecked, typename Take>
  __attribute__((always_inline)) size_t extend(const uint8_t *data, size_t i, size_t size,
                                                uint32_t &current, size_t &slot,
                                                Take &take) const {
    for (; i < size; ++i) {
      const uint8_t byte = data[i];
      take(i, byte);
      size_t at = home(current, byte);
      // Should the phrase end here, the next one looks up data[i] and
      // data[i + 1] first, just after the mispredicted end: that slot is
      // fetched now, off the chain, so that the restart finds it in L1.
      if (__builtin_expect(i + 1 < size, 1)) {
        __builtin_prefetch(&slots_[single_[byte] ^ home_[data[i + 1]]]);
      }
      // One branch, on the home slot: the slot less the key's tag is the
      // entry, and an empty slot or another tag leaves a value outside
      // 1..0x1FFFF.
      const uint32_t want = current << 24 ^ tag_[byte];
      const uint32_t held = slots_[at];
      const uint32_t found = held ^ want;
      if (__builtin_expect(found - 1 < 0x1FFFF, 1) &&
          (!kChecked || key_of(found) == key(current, byte))) {
        current = found;
        continue;
      }
      if (kChecked ? held == 0 || !probe_checked(key(current, byte), want, at, current)
                   : !probe(want, at, current)) {
        slot = at;
        return i;
      }
    }
    return i;
  }

  // After extend() stopped at data[i] == byte with `current` and `slot`,
  // nothing inserted since: the entry of `code`.
  void insert(size_t slot, uint32_t current, uint8_t byte, uint32_t code) {
    // The next code's key is written after this one: its first byte may
    // be overwritten (little-endian hosts).
    const uint32_t stored = key(current, byte);
    std::memcpy(&keys_[size_t{code} * kKeyBytes], &stored, 4);
    slots_[slot] = (current << 24 ^ tag_[byte]) | entry(code);
    const size_t from = home(current, byte);
    if (slot < from || slot - from >= kNear) far_ = true;
  }

 private:
  static constexpr size_t kKeyBytes = 3;
  static constexpr size_t kNear = 256;
  static constexpr size_t kScan = 8;
  static constexpr uint32_t kTagMask = 0xFFFE0000;
  static constexpr size_t kSpill = kNear;
  static_assert(kNear % kScan == 0 && kSpill >= kNear,
                "a home's first kNear slots are read without wrapping");
  static constexpr uint32_t kOdd = 0x9E37;  // 2**16 / golden ratio, odd
  static constexpr uint32_t kSpread = 0x9E3779;  // 2**24 / golden ratio, odd
  static constexpr uint32_t kInverse = inverse_16(kOdd);
  static_assert(((kOdd * kInverse) & 0xFFFF) == 1, "kInverse inverts kOdd");

  // A key as the keys by code hold it: the entry's half and the byte.
  static uint32_t key(uint32_t current, uint8_t byte) { return (current >> 1) << 8 | byte; }

  uint32_t key_of(uint32_t found) const {
    uint32_t stored;
    std::memcpy(&stored, &keys_[size_t{code(found)} * kKeyBytes], 4);
    return stored & 0xFFFFFF;
  }

  // From the key's home `at`, which holds another entry or none: true
  // with the key's entry in `current`, or false with `at` at the empty
  // slot where it would go. Without far entries a matching tag is the
  // key's only nearer than kNear; farther ones are other keys'. Slots are
  // read kScan at a time, so that whether the phrase goes on is one branch,
  // not one a slot.
  bool probe(uint32_t want, size_t &at, uint32_t &current) const {
    for (size_t distance = 0; distance < kNear; distance += kScan) {
      uint32_t match = 0, empty = 0;
      scan(&slots_[at + distance], want, match, empty);
      const uint32_t first = match | empty;
      if (__builtin_expect(first != 0, 1)) {
        const int k = __builtin_ctz(first);
        at += distance + static_cast<size_t>(k);
        if ((match >> k & 1) == 0) return false;
        current = slots_[at] ^ want;
        return true;
      }
    }
    at += kNear - 1;
    for (;;) {
      at = next(at);
      if (slots_[at] == 0) return false;
    }
  }

  // Bit k of `match` for a slot of kScan from `from` on whose tag is
  // want's (an entry's), of `empty` for an empty one.
  static void scan(const uint32_t *from, uint32_t want, uint32_t &match, uint32_t &empty) {
#if defined(__SSE2__)
    const __m128i tag = _mm_set1_epi32(static_cast<int>(want & kTagMask));
    const __m128i tag_mask = _mm_set1_epi32(static_cast<int>(kTagMask));
    const __m128i zero = _mm_setzero_si128();
    for (size_t k = 0; k < kScan; k += 4) {
      const __m128i held = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + k));
      const __m128i none = _mm_cmpeq_epi32(held, zero);
      const __m128i same = _mm_andnot_si128(none, _mm_cmpeq_epi32(_mm_and_si128(held, tag_mask), tag));
      match |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(same))) << k;
      empty |= static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(none))) << k;
    }
#else
    for (size_t k = 0; k < kScan; ++k) {
      match |= static_cast<uint32_t>((from[k] ^ want) - 1 < 0x1FFFF) << k;
      empty |= static_cast<uint32_t>(from[k] == 0) << k;
    }
#endif
  }

  // The same past the home when tags are checked against the keys.
  bool probe_checked(uint32_t key, uint32_t want, size_t &at, uint32_t &current) const {
    for (;;) {
      at = next(at);
      const uint32_t held = slots_[at];
      if (held == 0) return false;
      const uint32_t found = held ^ want;
      if (found - 1 < 0x1FFFF && key_of(found) == key) {
        current = found;
        return true;
      }
    }
  }

  // Probes go on past the last home into kSpill more slots, then wrap.
  size_t next(size_t at) const { return at + 1 == slots_.size() ? 0 : at + 1; }

  std::vector<uint32_t> slots_;
  std::vector<uint8_t> keys_;
  uint32_t code_mask_ = 0;
  bool far_ = false;
  uint32_t home_[256], tag_[256], single_[256];
};

}  // namespace lzw
