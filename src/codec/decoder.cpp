// The incremental .Z and .lzw decoder; see decoder.hpp.
#include "decoder.hpp"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>

#include "cwlz_layout.hpp"
#include "z_layout.hpp"

namespace lzw {

namespace {

// Bytes written past the end of a string by the copies below, which move
// 16 bytes at a time; the output buffer always has this much to spare.
constexpr size_t kSlack = 32;
// Output decoded at a time between copies out.
constexpr size_t kChunk = size_t{1} << 18;

// A little-endian word at `p`.
template <typename Word>
inline Word load_word(const uint8_t *p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof v == 4)
    v = __builtin_bswap32(v);
  else
    v = __builtin_bswap64(v);
#endif
  return v;
}
inline uint32_t load32(const uint8_t *p) { return load_word<uint32_t>(p); }
inline uint64_t load64(const uint8_t *p) { return load_word<uint64_t>(p); }

// Writes a string's first bytes, byte k from bits 8k..8k+7 (an entry's
// word: its tag lands in byte 7).
inline void store_head(uint8_t *p, uint64_t head) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  head = __builtin_bswap64(head);
#endif
  std::memcpy(p, &head, 8);
}

// An entry's word (see Decoder::hot_). A string of up to 7 bytes: those
// bytes, zero past its length, and its length in the top byte. A longer
// one: kLong, its first byte, its length and where it was written.
constexpr uint64_t kLong = uint64_t{1} << 63;
constexpr uint32_t kShortest = 8;  // the shortest long string
constexpr uint64_t kHeadBytes = (uint64_t{1} << 56) - 1;
constexpr uint32_t kLengthBits = 23;  // enough for .lzw's 2**23 codes
constexpr uint32_t kLengthMask = (uint32_t{1} << kLengthBits) - 1;
static_assert(cwlz::kMaxCodes + 1 <= kLengthMask, "a .lzw string's length fits its word");

inline bool is_long(uint64_t word) { return word & kLong; }
inline uint32_t word_length(uint64_t word) {
  return is_long(word) ? static_cast<uint32_t>(word >> 32) & kLengthMask
                       : static_cast<uint32_t>(word >> 56);
}
inline uint8_t word_first(uint64_t word) {
  return static_cast<uint8_t>(is_long(word) ? word >> 55 : word);
}
inline uint64_t long_word(uint32_t where, uint32_t length, uint8_t first) {
  return kLong | uint64_t{first} << 55 | uint64_t{length} << 32 | where;
}
// The word at a new output place of a long string.
inline uint64_t moved_word(uint64_t word, uint64_t where) {
  return (word & ~uint64_t{0xffffffff}) | static_cast<uint32_t>(where);
}

// The word of a string of `length` bytes written at output offset `at`,
// followed by byte `last`; `head` is the string's first 7 bytes if it is
// short, else (at least) its first byte.
inline uint64_t grown_word(uint64_t head, uint32_t length, uint64_t at, uint8_t last) {
  if (length + 1 < kShortest)
    return (head | uint64_t{last} << (8 * length)) | uint64_t{length + 1} << 56;
  return long_word(static_cast<uint32_t>(at), length + 1, static_cast<uint8_t>(head));
}

// How many of `groups` groups of 8 codes of W bits (W bytes each) from
// `p` on hold no CLEAR: a group's codes read from two words, one branch a
// group. Reads up to 8 bytes past the groups.
template <int W>
uint64_t groups_free_of_clear(const uint8_t *p, uint64_t groups) {
  constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
  // Codes 4 to 7 start 4W bits in: W / 2 bytes and, for odd W, 4 bits.
  constexpr int kSecond = W / 2, kShift = (W & 1) * 4;
  uint64_t g = 0;
  for (; g < groups; ++g, p += W) {
    const uint64_t a = load64(p), b = load64(p + kSecond) >> kShift;
    bool clear = false;
    for (int i = 0; i < 4; ++i) {
      clear |= ((a >> (i * W)) & kMask) == z::kClear;
      clear |= ((b >> (i * W)) & kMask) == z::kClear;
    }
    if (clear) break;
  }
  return g;
}

uint64_t groups_free_of_clear(int width, const uint8_t *p, uint64_t groups) {
  switch (width) {
    case 9: return groups_free_of_clear<9>(p, groups);
    case 10: return groups_free_of_clear<10>(p, groups);
    case 11: return groups_free_of_clear<11>(p, groups);
    case 12: return groups_free_of_clear<12>(p, groups);
    case 13: return groups_free_of_clear<13>(p, groups);
    case 14: return groups_free_of_clear<14>(p, groups);
    case 15: return groups_free_of_clear<15>(p, groups);
    default: return 0;
  }
}

inline uint64_t load_le(const uint8_t *p, int size) {
  uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Copies n bytes from src to dst, which is after it; the n bytes at src
// are not among those written (src + n <= dst), or n is at most 16. Moves
// 16 bytes at least (the strings copied are of 7 bytes or more: no branch
// on their length below 16), so may write up to 15 bytes past dst + n and
// read as far past src + n.
inline void copy_string(uint8_t *dst, const uint8_t *src, size_t n) {
  uint64_t a, b;
  std::memcpy(&a, src, 8);
  std::memcpy(&b, src + 8, 8);
  std::memcpy(dst, &a, 8);
  std::memcpy(dst + 8, &b, 8);
  for (size_t k = 16; k < n; k += 16) {
    std::memcpy(&a, src + k, 8);
    std::memcpy(&b, src + k + 8, 8);
    std::memcpy(dst + k, &a, 8);
    std::memcpy(dst + k + 8, &b, 8);
  }
}

// Where code k of a .lzw stream starts, in bits after the header.
uint64_t cwlz_bit_offset(uint64_t k) {
  uint64_t offset = 0, start = 0;
  for (int width = z::kMinBits;; ++width) {
    uint64_t end = (uint64_t{1} << width) - 255;  // the first wider code
    if (k < end) return offset + (k - start) * width;
    offset += (end - start) * width;
    start = end;
  }
}

// The containers a file may be, told by their first bytes: a new one is a
// row here and its header's reading in parse_header().
struct Container {
  Decoder::Format format;
  const uint8_t *magic;
  size_t magic_size;
  size_t header_size;
};

constexpr uint8_t kZMagic[2] = {z::kMagic0, z::kMagic1};
constexpr Container kContainers[] = {
    {Decoder::Format::z, kZMagic, sizeof kZMagic, static_cast<size_t>(z::kHeaderSize)},
    {Decoder::Format::cwlz, cwlz::kMagic, sizeof cwlz::kMagic, cwlz::kHeaderSize},
};

// The container whose magic the bytes held start with (or, fewer than its
// magic, start its magic), or null; `head` is not empty.
const Container *container_of(const std::vector<uint8_t> &head) {
  for (const Container &container : kContainers)
    if (std::memcmp(head.data(), container.magic, std::min(head.size(), container.magic_size)) == 0)
      return &container;
  return nullptr;
}

}  // namespace

std::optional<ZHeader> read_z_header(const uint8_t *head, size_t size) {
  if (size < static_cast<size_t>(z::kHeaderSize) || head[0] != z::kMagic0 || head[1] != z::kMagic1)
    return std::nullopt;
  ZHeader header;
  const uint8_t flags = head[2];
  header.bits = flags & z::kBitsMask;
  header.block_mode = flags & z::kBlockMode;
  if (flags & z::kReserved)
    header.fault = FaultValue(FaultKind::reserved_flags).with_value(flags & z::kReserved).at(2);
  else if (header.bits < z::kMinBits || header.bits > z::kMaxBits)
    header.fault = FaultValue(FaultKind::unsupported_bits).with_value(header.bits);
  return header;
}

Decoder::Decoder(uint64_t checkpoint_every)
    : every_(checkpoint_every), full_every_(std::max(checkpoint_every, kFullEvery)) {}

Decoder::Decoder(int bits, bool block_mode, uint64_t offset, uint64_t checkpoint_every)
    : every_(checkpoint_every), full_every_(std::max(checkpoint_every, kFullEvery)) {
  start_z(bits, block_mode, offset, offset > static_cast<uint64_t>(z::kHeaderSize));
}

void Decoder::restart(int bits, bool block_mode, uint64_t offset) {
  std::vector<uint64_t> hot = std::move(hot_);
  std::vector<uint32_t> link = std::move(link_);
  std::vector<uint8_t> in = std::move(in_), out = std::move(out_);
  *this = Decoder(every_);
  hot_ = std::move(hot);
  link_ = std::move(link);
  in_ = std::move(in);
  out_ = std::move(out);
  start_z(bits, block_mode, offset, offset > static_cast<uint64_t>(z::kHeaderSize));
}

void Decoder::fail(const FaultValue &fault) {
  if (failed_) return;
  failed_ = true;
  fault_ = fault;
  error_ = describe(fault);
}

void Decoder::fail_code(uint32_t code, uint64_t bit) {
  FaultValue fault;
  if (j_ == 0)
    fault = FaultValue(FaultKind::first_code_not_a_byte);
  else if (free_ >= size_ && code == size_ && j_ == resumed_at_)
    fault = FaultValue(FaultKind::resumed_before_previous);
  else if (free_ >= size_ && code == size_)
    fault = FaultValue(FaultKind::full_code_after_itself);
  else if (free_ >= size_)
    fault = FaultValue(FaultKind::past_full_dictionary).with_limit(size_ - 1);
  else
    fault = FaultValue(FaultKind::past_next_free).with_limit(free_);
  fail(fault.with_code(code).at(bit / 8));
}

void Decoder::start_z(int bits, bool block_mode, uint64_t offset, bool first_seen) {
  format_ = Format::z;
  bits_ = bits;
  block_mode_ = block_mode;
  first_free_ = z::first_free(block_mode);
  size_ = uint32_t{1} << bits;
  // Entries for every code of the widest width, so that each code read
  // has one to fetch (at 9 bits the codes are 10 bits wide).
  hot_.assign(size_t{1} << z::top_width(bits), 0);
  link_.assign(size_, 0);
  set_bytes();
  j_ = 0;
  free_ = first_free_;
  first_seen_ = first_seen;
  in_base_ = offset;
  clock_ = z::Clock(bits, block_mode, offset * 8);
  checkpoints_.emplace_back(0, offset);
  any_checkpoint_ = true;
  last_checkpoint_ = 0;
  stretch_ = offset;
  fill_end_ = 0;
}

void Decoder::start_cwlz(uint64_t size, uint64_t count, uint32_t checksum) {
  format_ = Format::cwlz;
  cw_size_ = size;
  cw_count_ = count;
  cw_checksum_ = checksum;
  first_free_ = 256;
  size_ = static_cast<uint32_t>(count + 256);  // count <= cwlz::kMaxCodes
  // The arrays grow as codes come: a header that promises millions of
  // codes costs nothing until they arrive.
  hot_.assign(256, 0);
  link_.assign(256, 0);
  set_bytes();
  j_ = 0;
  free_ = first_free_;
  in_base_ = cwlz::kHeaderSize;
  bit_ = cwlz::kHeaderSize * 8;
  if (count == 0) end_of_codes();
}

void Decoder::parse_header() {
  if (head_.empty()) return;
  const Container *container = container_of(head_);
  if (!container) return fail(FaultValue(FaultKind::bad_magic));
  const std::vector<uint8_t> &h = head_;
  if (h.size() < container->header_size) return;
  std::vector<uint8_t> rest;
  if (container->format == Format::z) {
    const ZHeader header = *read_z_header(h.data(), h.size());
    if (header.fault) return fail(*header.fault);
    rest.assign(h.begin() + container->header_size, h.end());
    head_.clear();
    head_.shrink_to_fit();
    start_z(header.bits, header.block_mode, z::kHeaderSize, false);
  } else {
    int version = h[4];
    uint64_t size = load_le(&h[5], 8), count = load_le(&h[13], 8);
    uint32_t checksum = static_cast<uint32_t>(load_le(&h[21], 4));
    if (version != cwlz::kVersion)
      return fail(FaultValue(FaultKind::unsupported_version).with_value(version));
    if (count > cwlz::kMaxCodes)
      return fail(FaultValue(FaultKind::too_many_codes).with_count(count));
    // Each code stands for at least one byte, and code k for at most k + 1.
    if (!(count <= size && size <= count * (count + 1) / 2))
      return fail(FaultValue(FaultKind::impossible_size).with_value(size).with_count(count));
    rest.assign(h.begin() + container->header_size, h.end());
    head_.clear();
    head_.shrink_to_fit();
    start_cwlz(size, count, checksum);
    if (failed_) return;
  }
  feed(rest.data(), rest.size());
}

void Decoder::drop_input() {
  uint64_t next = format_ == Format::z ? clock_.bit() : bit_;
  uint64_t spent = next / 8 > in_base_ ? next / 8 - in_base_ : 0;
  if (spent > in_len_) spent = in_len_;
  if (spent == 0 || (spent < in_len_ / 2 && spent < (size_t{1} << 16))) return;
  std::memmove(in_.data(), in_.data() + spent, in_len_ - spent);
  in_len_ -= spent;
  in_base_ += spent;
}

void Decoder::feed(const uint8_t *data, size_t size) {
  if (failed_ || size == 0) return;
  if (format_ == Format::unknown) {
    head_.insert(head_.end(), data, data + size);
    parse_header();
    return;
  }
  if (codes_done_) {
    unused_.insert(unused_.end(), data, data + size);
    return;
  }
  drop_input();
  if (in_.size() < in_len_ + size + 8) in_.resize(std::max(in_len_ + size + 8, in_.size() * 2));
  std::memcpy(in_.data() + in_len_, data, size);
  in_len_ += size;
  if (over_) overshoot_codes();
}

bool Decoder::needs_input() const {
  if (failed_ || given_ != pos_) return false;
  if (format_ == Format::unknown) return true;
  if (codes_done_) return false;
  if (over_) return true;
  return !stopped_for_room_;
}

size_t Decoder::read(uint8_t *out, size_t room) {
  size_t total = 0;
  for (;;) {
    size_t n = std::min(pos_ - given_, room - total);
    if (n) std::memcpy(out + total, out_.data() + given_, n);
    given_ += n;
    total += n;
    if (failed_ || codes_done_ || format_ == Format::unknown) break;
    if (total == room) {
      // Codes that make no output (CLEARs, a fault) are read all the same,
      // so that needs_input() tells whether more input is needed.
      decode(produced());
      break;
    }
    uint64_t before = produced();
    decode(before + std::min(room - total, kChunk));
    if (produced() == before) break;
  }
  return total;
}

const uint8_t *Decoder::pending(size_t most, size_t &size) {
  if (!(failed_ || codes_done_ || format_ == Format::unknown)) {
    if (pos_ - given_ >= most)
      decode(produced());  // as read() when its room is full
    else if (pos_ == given_)
      decode(produced() + std::min(most, kChunk));
  }
  size = std::min(pos_ - given_, most);
  return out_.data() + given_;
}

void Decoder::decode(size_t limit) {
  stopped_for_room_ = false;
  if (format_ == Format::z)
    decode_z(limit);
  else if (format_ == Format::cwlz)
    decode_cwlz(limit);
}

bool Decoder::needs_previous(uint64_t bit, int width) const {
  if (bits_ != z::kMinBits) return false;
  uint64_t at = bit - in_base_ * 8;
  uint32_t code = (load32(in_.data() + (at >> 3)) >> (at & 7)) & ((uint32_t{1} << width) - 1);
  return code == size_;
}

void Decoder::note_full_point(uint64_t bit) {
  uint64_t codes = full_codes();
  if (j_ < codes) return;
  if (!fill_end_) fill_end_ = stretch_ + (z::Clock::code_end(codes - 1, bits_, block_mode_) + 7) / 8;
  uint64_t at = produced();
  if (any_checkpoint_ && at - last_checkpoint_ < full_every_) return;
  full_points_.push_back(FullPoint{at, bit / 8, j_, stretch_, fill_end_});
  any_checkpoint_ = true;
  last_checkpoint_ = at;
}

void Decoder::decode_z(size_t limit) {
  // Codes decoded at a time in a full dictionary when full points are
  // kept: batches end on every kFullBatch-th code of the run (a group
  // boundary), where one can be, whatever the pieces of input and output.
  constexpr uint64_t kFullBatch = 4096;
  const bool full_points = every_ != ~uint64_t{0};
  while (!failed_) {
    int w = clock_.width();
    uint64_t bit = clock_.bit();
    // At the widest, full or not, so that every kFullBatch-th code is met.
    bool full = full_points && clock_.widest();
    uint64_t done = clock_.at_width();
    uint64_t end = input_end_bit();
    if (end < bit + w) return;
    // (Only where a code follows: padding may run past the end.)
    // (Nor where code 512 is, at 9 bits: it needs the code before it.)
    if (full && free_ == size_ && j_ != 0 && done % kFullBatch == 0 &&
        !needs_previous(bit, w))
      note_full_point(bit);
    uint64_t count = std::min((end - bit) / w, clock_.left());
    bool capped = false;
    if (full && count > kFullBatch - done % kFullBatch) {
      count = kFullBatch - done % kFullBatch;
      capped = true;
    }
    uint64_t taken = 0;
    Stop stop = codes<false>(bit, count, w, limit, taken);
    bool widened = clock_.advance(taken);
    if (stop == Stop::error) return;
    if (stop == Stop::room) {
      stopped_for_room_ = true;
      return;
    }
    if (stop == Stop::clear) {
      clock_.clear();
      stretch_ = clock_.bit() / 8;
      fill_end_ = 0;
      uint64_t at = produced();
      if (!any_checkpoint_ || at - last_checkpoint_ >= every_) {
        checkpoints_.emplace_back(at, stretch_);
        any_checkpoint_ = true;
        last_checkpoint_ = at;
      }
      continue;
    }
    if (widened) continue;
    if (stop == Stop::input || (taken == count && !capped)) return;
  }
}

void Decoder::decode_cwlz(size_t limit) {
  while (!failed_ && !codes_done_) {
    if (over_) return overshoot_codes();
    uint64_t k = j_;
    int w = cwlz::width(k);
    uint64_t count = ((uint64_t{1} << w) - 255) - k;
    if (count > cw_count_ - k) count = cw_count_ - k;
    uint64_t end = input_end_bit();
    if (end < bit_ + w) return;
    if (count > (end - bit_) / w) count = (end - bit_) / w;
    uint64_t taken = 0;
    Stop stop = codes<true>(bit_, count, w, limit, taken);
    if (over_) return overshoot_codes();
    if (stop == Stop::error) return;
    if (stop == Stop::room) {
      stopped_for_room_ = true;
      return;
    }
    if (j_ == cw_count_) return end_of_codes();
  }
}

// Reads up to `count` codes of `width` bits from file bit `bit` on and
// decodes them, up to a CLEAR (read, not decoded), a fault, or output
// index `limit` (in produced() terms: an absolute output offset).
template <bool kCwlz>
Decoder::Stop Decoder::codes(uint64_t &bit, uint64_t count, int width, size_t limit,
                             uint64_t &taken) {
  const uint8_t *in = in_.data();
  const uint64_t in_bit = in_base_ * 8;
  uint64_t at = bit - in_bit;
  const uint32_t mask = (uint32_t{1} << width) - 1;
  uint8_t *h = out_.data();
  uint64_t base = base_;
  size_t d = pos_;
  // One bound for the three reasons to leave the fast path: the output
  // asked for, the buffer's end, and (.lzw) the size the header records;
  // what is rarely needed is read from the members there, so that the
  // loop's state stays in registers.
  auto guard_for = [&] {
    size_t guard = std::min(out_.size() > kSlack ? out_.size() - kSlack : 0, limit - base_);
    if (kCwlz) guard = std::min<uint64_t>(guard, cw_size_ - base_);
    return guard;
  };
  size_t guard = guard_for();
  uint32_t free = free_, previous = previous_, plen = previous_length_;
  uint64_t pat = previous_at_, phead = previous_head_;
  // The highest code allowed: at 9 bits a full dictionary also takes code
  // 512, its next free entry (but not right after another 512, below).
  const uint32_t cap = kCwlz ? size_ - 1 : z::highest_code(bits_);
  uint32_t top = j_ == 0 ? 255 : std::min(free, cap);
  // No entry is made by the first code of a dictionary.
  const uint32_t cap_end = size_;
  uint32_t grow_end = j_ == 0 ? 0 : cap_end;
  const uint32_t clear = !kCwlz && block_mode_ ? z::kClear : ~uint32_t{0};
  uint64_t *hot = hot_.data();
  Stop stop = Stop::done;
  uint64_t i = 0;
  // Decodes one code of the batch, the k-th: false where the batch ends.
  // Once a dictionary has made its first entry, codes up to the next free
  // entry are taken while it grows, up to `cap` once it is full.
  auto step = [&](const uint32_t code, uint64_t &k, auto growing) __attribute__((always_inline)) {
    constexpr bool kGrowing = decltype(growing)::value;
    if (code == clear) {
      if (j_ + i + k == 0 && !first_seen_) {
        fail(FaultValue(FaultKind::first_code_clear).at((in_bit + at + k * width) / 8));
        stop = Stop::error;
        return false;
      }
      ++k;  // read
      free = first_free_;
      stop = Stop::clear;
      return false;
    }
    // The string of the previous code plus its first byte: the entry this
    // code makes, or (9 bits, full) would make; only there can it follow
    // itself, which a full dictionary cannot spell.
    const bool kwk = code == free;
    if (code > (kGrowing ? free : top) ||
        (!kGrowing && !kCwlz && kwk && free == size_ && previous == size_)) {
      j_ += i + k;
      free_ = free;
      fail_code(code, in_bit + at + k * width);
      j_ -= i + k;  // set again below
      stop = Stop::error;
      return false;
    }
    const uint64_t word = kwk ? grown_word(phead, plen, pat, static_cast<uint8_t>(phead))
                              : hot[code];
    const uint32_t len = word_length(word);
    const uint8_t first = word_first(word);
    if (d + len > guard) {
      if (kCwlz && base + d + len > cw_size_) {
        over_ = true;
        // A batch of 2**16 codes is checked whole before its output is
        // spelled; the fault reported is the first of that batch.
        over_end_ = std::min((((j_ + i + k) >> 16) + 1) << 16, cw_count_);
        stop = Stop::error;
        return false;
      }
      if (base + d >= limit) {
        stop = Stop::room;
        return false;
      }
      if (d + len + kSlack > out_.size()) {
        pos_ = d;
        previous_at_ = pat;
        previous_length_ = plen;
        make_room(len);
        h = out_.data();
        base = base_;
        d = pos_;
        hot = hot_.data();
      }
      guard = guard_for();
    }
    if (!is_long(word)) {
      // The length in the top byte lands past the string.
      store_head(h + d, word);
    } else if (kwk) {
      copy_string(h + d, h + (pat - base), plen);
      h[d + plen] = first;
    } else {
      uint32_t back = static_cast<uint32_t>(base + d) - static_cast<uint32_t>(word);
      if (back <= d) {
        copy_string(h + d, h + (d - back), len);
        // Moved up only once it is old: a copy from output just written
        // waits for those writes.
        if (back > kWindow / 2) hot[code] = moved_word(word, base + d);
      } else {
        spell(code, d);
      }
    }
    if (kGrowing) {
      if (kCwlz && free >= hot_.size()) {
        grow_entries();
        hot = hot_.data();
      }
      hot[free] = grown_word(phead, plen, pat, first);
      if (plen + 1 >= kShortest) link_[free] = previous << 8 | first;
      ++free;
    }
    if (!kGrowing) grow_end = cap_end;
    previous = code;
    phead = is_long(word) ? first : word & kHeadBytes;
    pat = base + d;
    plen = len;
    d += len;
    if (!kGrowing) top = cap;
    return true;
  };
  // Codes are read a batch at a time, their entries fetched as they are
  // read, so that the fetches are under way while the batch is decoded.
  constexpr uint64_t kBatch = 32;
  uint32_t batch[kBatch];
  while (i < count) {
    uint64_t n = std::min(kBatch, count - i);
    if (kCwlz) {
      // (Entries are allocated as codes come: codes past them are faults.)
      const uint32_t last_entry = static_cast<uint32_t>(hot_.size() - 1);
      uint64_t a = at;
      for (uint64_t k = 0; k < n; ++k, a += width) {
        uint32_t code = (load32(in + (a >> 3)) >> (a & 7)) & mask;
        batch[k] = code;
        __builtin_prefetch(hot + std::min(code, last_entry));
      }
    } else if (width == 16 && (at & 7) == 0) {
      // The widest codes, byte-aligned (each run of a width starts on a
      // byte boundary).
      const uint8_t *p = in + (at >> 3);
      for (uint64_t k = 0; k < n; ++k, p += 2) {
        uint32_t code = p[0] | uint32_t{p[1]} << 8;
        batch[k] = code;
        __builtin_prefetch(hot + code);
      }
    } else {
      // .Z: every code of the width has an entry (see start_z).
      uint64_t a = at;
      for (uint64_t k = 0; k < n; ++k, a += width) {
        uint32_t code = (load32(in + (a >> 3)) >> (a & 7)) & mask;
        batch[k] = code;
        __builtin_prefetch(hot + code);
      }
    }
    uint64_t k = 0;
    // Runs of codes that make entries (every code but a dictionary's first
    // until it is full) and of codes that do not, each loop with only its
    // own work; a CLEAR, a fault or the output's end leaves both.
    while (k < n) {
      if (free < grow_end) {
        for (; k < n && free < grow_end; ++k)
          if (!step(batch[k], k, std::true_type{})) break;
      } else {
        top = grow_end == 0 ? 255 : cap;
        for (; k < n && free >= grow_end; ++k)
          if (!step(batch[k], k, std::false_type{})) break;
      }
      if (stop != Stop::done) break;
    }
    i += k;
    at += k * width;
    if (stop != Stop::done) break;
  }
  pos_ = d;
  free_ = free;
  previous_ = previous;
  previous_at_ = pat;
  previous_length_ = plen;
  previous_head_ = phead;
  j_ = stop == Stop::clear ? 0 : j_ + i;
  if (i) first_seen_ = true;
  taken = i;
  codes_read_ += i;
  bit = in_bit + at;
  if (stop == Stop::done && i < count) stop = Stop::input;
  return stop;
}

// The string of an entry whose latest copy has left the window: spelled
// from its end along its prefixes, until one of them is in the window.
void Decoder::spell(uint32_t code, size_t at) {
  uint8_t *h = out_.data();
  uint64_t here = base_ + at;
  uint32_t x = code;
  while (x >= 256) {
    uint64_t word = hot_[x];
    uint32_t len = word_length(word);
    if (!is_long(word)) {
      uint8_t head[8];
      store_head(head, word);
      std::memcpy(h + at, head, len);
      return;
    }
    uint32_t back = static_cast<uint32_t>(here) - static_cast<uint32_t>(word);
    hot_[x] = moved_word(word, here);
    if (back <= at) {
      // Exactly: the bytes after the prefix are written already.
      std::memcpy(h + at, h + (at - back), len);
      return;
    }
    h[at + len - 1] = static_cast<uint8_t>(link_[x]);
    x = link_[x] >> 8;
  }
  h[at] = static_cast<uint8_t>(x);
}

// More than the header records came: the rest of the batch is checked,
// then the fault is the size's.
void Decoder::overshoot_codes() {
  uint64_t end = input_end_bit();
  while (j_ < over_end_) {
    int w = cwlz::width(j_);
    if (end < bit_ + w) return;
    uint64_t at = bit_ - in_base_ * 8;
    uint32_t code = (load32(in_.data() + (at >> 3)) >> (at & 7)) & ((uint32_t{1} << w) - 1);
    uint32_t top = j_ == 0 ? 255 : static_cast<uint32_t>(255 + j_);
    if (code > top) {
      free_ = static_cast<uint32_t>(j_ == 0 ? 256 : 255 + j_);
      return fail_code(code, bit_);
    }
    bit_ += w;
    ++j_;
  }
  if (over_end_ == cw_count_ && bit_ % 8) {
    uint8_t last = in_[bit_ / 8 - in_base_];
    if (last >> (bit_ % 8))
      return fail(FaultValue(FaultKind::nonzero_padding).at(bit_ / 8));
  }
  fail(FaultValue(FaultKind::more_than_recorded).with_limit(cw_size_));
}

void Decoder::end_of_codes() {
  codes_done_ = true;
  uint64_t end_byte = (bit_ + 7) / 8;
  if (bit_ % 8) {
    uint8_t last = in_[end_byte - 1 - in_base_];
    if (last >> (bit_ % 8))
      return fail(FaultValue(FaultKind::nonzero_padding).at(end_byte - 1));
  }
  size_t keep = static_cast<size_t>(std::min<uint64_t>(end_byte - in_base_, in_len_));
  unused_.assign(in_.begin() + keep, in_.begin() + in_len_);
  in_len_ = keep;
  checksum_to(pos_);
  if (produced() != cw_size_)
    return fail(FaultValue(FaultKind::size_mismatch).with_value(produced()).with_limit(cw_size_));
  if (crc_ != cw_checksum_) return fail(FaultValue(FaultKind::checksum_mismatch));
  eof_ = true;
  in_.clear();
  in_.shrink_to_fit();
  in_len_ = 0;
}

void Decoder::checksum_to(size_t end) {
  if (format_ != Format::cwlz || end <= crc_at_) return;
  crc_ = cwlz::crc32(crc_, out_.data() + crc_at_, end - crc_at_);
  crc_at_ = end;
}

void Decoder::set_bytes() {
  for (uint32_t b = 0; b < 256; ++b) hot_[b] = b | uint64_t{1} << 56;
}

void Decoder::grow_entries() {
  size_t grow = std::min<size_t>(std::max<size_t>(hot_.size() * 2, 1 << 16), size_);
  hot_.resize(grow, 0);
  link_.resize(grow, 0);
}

void Decoder::sweep() {
  constexpr uint32_t kOld = uint32_t{1} << 30, kFar = uint32_t{1} << 31;
  uint32_t now = static_cast<uint32_t>(produced());
  size_t end = std::min<size_t>(hot_.size(), size_);
  for (size_t x = 256; x < end; ++x)
    if (is_long(hot_[x]) && now - static_cast<uint32_t>(hot_[x]) >= kOld)
      hot_[x] = moved_word(hot_[x], now - kFar);
  swept_ = produced();
}

void Decoder::make_room(size_t need) {
  checksum_to(pos_);
  // Called at least every kBuffer bytes of output, or the longest string.
  if (produced() - swept_ >= (uint64_t{1} << 30)) sweep();
  size_t want = pos_ + need + kSlack;
  if (out_.size() < kBuffer) {
    size_t grown = std::min(kBuffer, std::max<size_t>(out_.size() * 2, size_t{1} << 16));
    out_.resize(std::max(grown, want));
    if (want <= out_.size()) return;
  }
  // Keep the window, the output not handed out, and the last string.
  size_t keep = pos_ > kWindow ? pos_ - kWindow : 0;
  keep = std::min(keep, given_);
  keep = std::min<size_t>(keep, pos_ - previous_length_);
  if (keep) {
    std::memmove(out_.data(), out_.data() + keep, pos_ - keep);
    base_ += keep;
    pos_ -= keep;
    given_ -= keep;
    crc_at_ -= keep;
  }
  want = pos_ + need + kSlack;
  if (out_.size() < want) out_.resize(want);
}

bool Decoder::resume_full(const uint8_t *fill, size_t size, uint64_t codes, uint64_t byte,
                          uint64_t j) {
  if (format_ != Format::z || j_ != 0 || produced() != 0) return false;
  // The codes are read from the input buffer, which is dropped below
  // anyway: no allocation for each resume, and zeros after them so that a
  // code is read with one load.
  if (in_.size() < size + 8) in_.resize(size + 8);
  std::memcpy(in_.data(), fill, size);
  std::memset(in_.data() + size, 0, 8);
  const uint8_t *in = in_.data();
  const uint64_t base = in_base_ * 8, end = (in_base_ + size) * 8;
  // The strings are written nowhere: their places are 2**31 bytes back,
  // out of the window, so that they are spelled from their prefixes.
  const uint32_t far = uint32_t{0} - (uint32_t{1} << 31);
  // The loop's state in locals, so that the stores to the entries (which
  // might alias the members) leave it in registers.
  const uint32_t size_codes = size_, last = size_ - 1;
  const uint32_t clear = block_mode_ ? z::kClear : ~uint32_t{0};
  uint64_t *hot = hot_.data();
  uint32_t *link = link_.data();
  uint32_t free = free_, previous = previous_, plen = previous_length_;
  uint64_t phead = previous_head_, jj = j_;
  auto keep = [&] {
    free_ = free;
    previous_ = previous;
    previous_length_ = plen;
    j_ = jj;
  };
  // A run of codes of one width at a time, read a batch ahead of their
  // entries' fetches, as codes() reads them.
  constexpr uint64_t kBatch = 32;
  uint32_t batch[kBatch];
  for (uint64_t k = 0; k < codes;) {
    const int w = clock_.width();
    const uint64_t bit = clock_.bit();
    const uint64_t whole = end >= bit ? (end - bit) / w : 0;
    uint64_t n = std::min(codes - k, clock_.left());
    const bool cut_short = whole < n;
    if (cut_short) n = whole;
    const uint32_t mask = (uint32_t{1} << w) - 1;
    uint64_t at = bit - base;
    for (uint64_t i = 0; i < n;) {
      const uint64_t m = std::min(kBatch, n - i);
      for (uint64_t b = 0; b < m; ++b, at += w) {
        const uint32_t code = (load32(in + (at >> 3)) >> (at & 7)) & mask;
        batch[b] = code;
        __builtin_prefetch(hot + code);  // every code of the width has an entry
      }
      for (uint64_t b = 0; b < m; ++b) {
        const uint32_t code = batch[b];
        const uint32_t top = jj == 0 ? 255 : std::min(free, last);
        if (code == clear || code > top) return keep(), false;
        const bool kwk = code == free && free < size_codes;
        const uint64_t word = kwk ? grown_word(phead, plen, far, static_cast<uint8_t>(phead))
                                  : hot[code];
        const uint32_t len = word_length(word);
        const uint8_t first = word_first(word);
        if (jj != 0 && free < size_codes) {
          hot[free] = grown_word(phead, plen, far, first);
          link[free] = previous << 8 | first;
          ++free;
        }
        previous = code;
        plen = len;
        phead = is_long(word) ? first : word & kHeadBytes;
        ++jj;
      }
      i += m;
    }
    clock_.advance(n);
    k += n;
    if (cut_short) return keep(), false;
  }
  keep();
  if (free_ != size_ || j < j_) return false;
  // The code before `byte` is unknown: were code 512 there (9 bits), it
  // is refused rather than spelled from nothing (cuts are never made there).
  if (bits_ == z::kMinBits) previous_ = size_;
  resumed_at_ = j;
  stretch_ = in_base_;
  fill_end_ = in_base_ + size;
  j_ = j;
  first_seen_ = true;
  in_base_ = byte;
  in_len_ = 0;
  clock_.resume(byte * 8, j);
  previous_length_ = 0;
  checkpoints_.clear();
  any_checkpoint_ = false;
  return true;
}

Scanner::Scanner(int bits, bool block_mode, uint64_t offset, uint64_t margin)
    : block_mode_(block_mode),
      entries_((uint64_t{1} << bits) - z::first_free(block_mode)),
      clock_(bits, block_mode, offset * 8),
      stretch_(offset),
      margin_(margin) {}

bool Scanner::scan(const uint8_t *data, uint64_t base, uint64_t end, uint64_t from, Cut &cut,
                   uint64_t until) {
  const int bits = clock_.bits();
  const uint64_t base_bit = base * 8, end_bit = end * 8;
  // The codes read past the last cut held hold no CLEAR: not read again
  // when every cut wanted is past them.
  if (ahead_.on && from * 8 >= ahead_.clock.bit()) clock_ = ahead_.clock;
  ahead_.on = false;
  for (;;) {
    const int w = clock_.width();
    const uint64_t bit = clock_.bit(), j = clock_.j();
    if (held_.on && bit >= held_.until * 8) {
      // No stretch start came in reach: back to the cut held.
      ahead_ = Ahead{true, clock_};
      clock_ = held_.clock;
      held_.on = false;
      cut = held_.cut;
      return true;
    }
    bool skip_group = false;
    if (!held_.on && fill_end_ && clock_.widest() && clock_.group_start() && bit / 8 >= from &&
        j >= entries_ + 1 + margin_) {
      // Not before code 512 (9 bits), which needs the code before it.
      bool found = bits != z::kMinBits;
      if (!found) {
        if (bit + w > end_bit) return false;
        uint64_t at = bit - base_bit;
        uint32_t code = (load32(data + (at >> 3)) >> (at & 7)) & ((uint32_t{1} << w) - 1);
        found = code != uint32_t{1} << bits;
      }
      if (found && (until <= bit / 8 || !block_mode_)) {
        cut = Cut{bit / 8, j, stretch_, fill_end_};
        return true;
      }
      if (found) {
        // Held while the codes up to `until` are read for a CLEAR.
        held_ = Held{true, clock_, until, Cut{bit / 8, j, stretch_, fill_end_}};
      }
      skip_group = true;  // to the next group boundary
    }
    if (bit + w > end_bit) return false;
    // Runs of codes of one width, up to the next place that matters.
    uint64_t count = std::min((end_bit - bit) / w, clock_.left());
    if (!fill_end_ && count > entries_ + 1 - j) count = entries_ + 1 - j;
    if (held_.on) {
      // Up to `until`, where the cut held is taken.
      const uint64_t want = held_.until * 8 > bit ? (held_.until * 8 - bit + w - 1) / w : 1;
      if (count > want) count = want;
    } else if (fill_end_) {
      // Up to the first group boundary where a cut may be: at or after
      // `from`, and `margin` codes after the dictionary filled.
      uint64_t want = from * 8 > bit ? (from * 8 - bit + w - 1) / w : 0;
      if (j + want < entries_ + 1 + margin_) want = entries_ + 1 + margin_ - j;
      want = clock_.to_group(skip_group ? 1 : want);
      if (count > want && want > 0) count = want;
    }
    const uint32_t mask = (uint32_t{1} << w) - 1;
    uint64_t at = bit - base_bit, k = 0;
    bool cleared = false;
    if (block_mode_) {
      if (w == 16 && (at & 7) == 0) {
        // Byte-aligned 16-bit codes (runs start on byte boundaries): 4 at a
        // time, a lane of the word XOR CLEAR being zero where CLEAR is.
        constexpr uint64_t kLow = 0x0001000100010001, kHigh = 0x8000800080008000;
        constexpr uint64_t kClears = kLow * z::kClear;
        for (; k + 4 <= count; k += 4, at += 64) {
          uint64_t v;
          std::memcpy(&v, data + (at >> 3), 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
          v = __builtin_bswap64(v);
#endif
          v ^= kClears;
          if ((v - kLow) & ~v & kHigh) break;
        }
      } else if (w < 16) {
        // Code by code to a group's start (byte-aligned: runs start on
        // byte boundaries), then a group at a time, to the group that
        // holds a CLEAR, if any, read code by code below.
        uint64_t head = std::min(count, (z::kGroup - clock_.at_width() % z::kGroup) % z::kGroup);
        for (; k < head; ++k, at += w) {
          uint32_t code = (load32(data + (at >> 3)) >> (at & 7)) & mask;
          if (code == z::kClear) break;
        }
        if (k == head) {
          const uint64_t groups = groups_free_of_clear(w, data + (at >> 3), (count - k) / z::kGroup);
          k += groups * z::kGroup;
          at += groups * z::kGroup * w;
        }
      }
      for (; k < count; ++k, at += w) {
        uint32_t code = (load32(data + (at >> 3)) >> (at & 7)) & mask;
        if (code == z::kClear) {
          cleared = true;
          break;
        }
      }
    } else {
      k = count;
    }
    if (cleared) {
      clock_.advance(k + 1);
      clock_.clear();
      stretch_ = clock_.bit() / 8;
      fill_end_ = 0;
      if (stretch_ >= from) {
        held_.on = false;
        cut = Cut{stretch_, 0, stretch_, 0};
        return true;
      }
      continue;
    }
    // (The end of the codes that fill it, before any padding.)
    if (!fill_end_ && j + k == entries_ + 1) fill_end_ = (bit + k * w + 7) / 8;
    clock_.advance(k);
  }
}

void Decoder::finish(uint64_t beyond) {
  if (failed_) return;
  if (format_ == Format::unknown) {
    if (head_.empty()) return fail(FaultValue(FaultKind::empty_input));
    // (What is held starts a container's magic, or parse_header() failed.)
    return fail(FaultValue(FaultKind::short_header)
                    .with_value(head_.size())
                    .with_limit(container_of(head_)->header_size));
  }
  if (format_ == Format::z) return;
  if (over_)
    return fail(FaultValue(FaultKind::more_than_recorded).with_limit(cw_size_));
  if (!codes_done_) {
    uint64_t have = in_base_ + in_len_ - cwlz::kHeaderSize;
    uint64_t needed = (cwlz_bit_offset(cw_count_) + 7) / 8;
    return fail(FaultValue(FaultKind::truncated_codes).with_value(have).with_limit(needed));
  }
  if (!unused_.empty() || beyond)
    return fail(FaultValue(FaultKind::bytes_after_codes).with_value(unused_.size() + beyond));
}

}  // namespace lzw
