// The LZW encoder. .Z's dictionary (z_dictionary.hpp) is a hash table of
// 4-byte slots, each an entry and a tag of its key, so that a probe checks
// its key without a second load; with the keys by code, kept for the rare
// entry far from its home, 16-bit codes take 0.69 MiB (LZW_PACK_DICTIONARY_MIB),
// within a core's L2 cache. .lzw's (Dictionary below) holds only codes in
// its slots, the keys in an array by code, and grows.
#include "encoder.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cwlz_layout.hpp"
#include "z_dictionary.hpp"
#include "z_layout.hpp"

namespace lzw {

namespace {

constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();

// .lzw's dictionary, which grows with the codes: entries keyed (prefix code
// << 8 | byte), prefix codes below 2**24, codes from 256 up. The slots hold
// the code (0 when empty); the key of each code, plus 1, is in keys_ by
// code. A probe's key is checked while the next byte's lookup already runs
// on the predicted match, so the chain from byte to byte is one load of a
// slot.
class Dictionary {
 public:
  // Room for codes below `codes`, `entries` of them at most in the table
  // until grow().
  Dictionary(size_t entries, size_t codes) : keys_(codes, 0) {
    int log2 = 8;
    while ((size_t{1} << log2) < 2 * entries) ++log2;
    resize(log2);
  }

  // Extends the phrase `current`, whose last byte is data[i - 1], over the
  // bytes from data[i] on as far as the dictionary knows it. Returns where
  // it stops: `size`, or the byte that no entry follows with, and then
  // `key` and `slot` are where that entry would go.
  __attribute__((always_inline)) size_t extend(const uint8_t *data, size_t i, size_t size,
                                                uint32_t &current, uint32_t &key,
                                                size_t &slot) const {
    for (; i < size; ++i) {
      key = current << 8 | data[i];
      size_t at = index(current, data[i]);
      // Should the phrase end here, the next one looks up data[i] and
      // data[i + 1] first, just after the mispredicted end: that slot is
      // fetched now, off the chain, so that the restart finds it in L1.
      if (__builtin_expect(i + 1 < size, 1)) {
        __builtin_prefetch(&slots_[index(data[i], data[i + 1])]);
      }
      // One branch, on the entry at the key's home: an empty slot's code 0
      // has the stored key 0, which no key plus 1 is.
      const uint32_t code = slots_[at];
      if (__builtin_expect(stored_key(code) == key + 1, 1)) {
        current = code;
        continue;
      }
      if (code == 0 || !probe(key, at, current)) {
        slot = at;
        return i;
      }
    }
    return i;
  }

  // The code of `key`, or kAbsent with `slot` where it would go.
  uint32_t find(uint32_t key, size_t &slot) const {
    size_t at = index(key);
    uint32_t code = slots_[at];
    if (stored_key(code) == key + 1) return code;
    if (code == 0 || !probe(key, at, code)) {
      slot = at;
      return kAbsent;
    }
    return code;
  }

  // After extend() or find() stopped at `key`, with nothing inserted since;
  // `code` below the codes the dictionary has room for.
  void insert(size_t slot, uint32_t key, uint32_t code) {
    keys_[code] = key + 1;
    slots_[slot] = code;
    ++entries_;
  }

  // Whether one more entry keeps the table at most half full, and `code`
  // has room.
  bool roomy(uint32_t code) const {
    return 2 * (entries_ + 1) <= slots_.size() && code < codes();
  }

  // Twice the table and the codes.
  void grow() {
    keys_.resize(2 * codes(), 0);
    std::vector<uint32_t> old;
    old.swap(slots_);
    resize(log2_ + 1);
    for (uint32_t code : old) {
      if (code == 0) continue;
      size_t at = index(stored_key(code) - 1);
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = code;
    }
  }

 private:
  size_t codes() const { return keys_.size(); }

  uint32_t stored_key(uint32_t code) const { return keys_[code]; }

  // Past the key's home, taken by another key: true with its code in
  // `code`, or false with `at` at the empty slot where it would go.
  bool probe(uint32_t key, size_t &at, uint32_t &code) const {
    for (;;) {
      at = (at + 1) & mask_;
      const uint32_t held = slots_[at];
      if (held == 0) return false;
      if (stored_key(held) == key + 1) {
        code = held;
        return true;
      }
    }
  }

  void resize(int log2) {
    log2_ = log2;
    shift_ = 64 - log2;
    slots_.assign(size_t{1} << log2, 0);
    mask_ = slots_.size() - 1;
  }

  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;

  size_t index(uint32_t key) const { return static_cast<size_t>((key * kMultiplier) >> shift_); }

  // index(prefix << 8 | byte), the byte's product made off the chain from
  // one code to the next.
  size_t index(uint32_t prefix, uint8_t byte) const {
    return static_cast<size_t>((prefix * (kMultiplier << 8) + byte * kMultiplier) >> shift_);
  }

  std::vector<uint32_t> slots_;
  std::vector<uint32_t> keys_;
  size_t mask_ = 0, entries_ = 0;
  int log2_ = 0, shift_ = 64;
};

// How well the bytes at hand would pack with a fresh dictionary, whatever
// the full one learnt before: the number of distinct strings of 3 bytes in
// them (hashed to 16 bits), which follows what a fresh dictionary spends
// closely enough to be scaled by the spending measured while it filled, at
// a fraction of the cost of running one.
class Sampler {
 public:
  // A block starts with data[0].
  void begin(uint8_t first) { window_ = first; }

  // Counts from byte `at` on: the strings that end at at + 2 or later.
  void restart(size_t at) {
    std::memset(seen_, 0, sizeof seen_);
    from_ = at + 3;
  }

  // Takes data[j] == byte, each byte from data[1] on once and in order;
  // marks the string that ends at data[j - 1], so that a count made at a
  // phrase boundary j holds the strings that end before it. Inlined into
  // the dictionary's loop, where it runs beside the chain from code to
  // code, instead of in a pass of its own over each window.
  __attribute__((always_inline)) void take(size_t j, uint8_t byte) {
    if (__builtin_expect(j >= from_, 1)) {
      const uint32_t hash = (window_ * 0x9E3779B1u) >> 16;
      seen_[hash >> 6] |= uint64_t{1} << (hash & 63);
    }
    window_ = (window_ << 8 | byte) & 0xFFFFFF;
  }

  // 1 and the strings marked since restart(): each string marks its bit,
  // and the bits are counted once at the end, which costs less than
  // testing each.
  uint64_t count() const { return 1 + count_bits(seen_); }

 private:
  static constexpr size_t kWords = 1024;

  static uint64_t count_bits(const uint64_t *words) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has_popcnt = __builtin_cpu_supports("popcnt");
    if (has_popcnt) return count_bits_popcnt(words);
#endif
    return count_bits_portable(words);
  }

  __attribute__((always_inline)) static uint64_t count_bits_portable(const uint64_t *words) {
    uint64_t total = 0;
    for (size_t k = 0; k < kWords; ++k) total += static_cast<uint64_t>(__builtin_popcountll(words[k]));
    return total;
  }

#if defined(__x86_64__) || defined(__i386__)
  // The same with the popcnt instruction, which the baseline x86-64 target
  // leaves out.
  __attribute__((target("popcnt"))) static uint64_t count_bits_popcnt(const uint64_t *words) {
    return count_bits_portable(words);
  }
#endif

  uint64_t seen_[kWords];
  uint32_t window_ = 0;  // the last 3 bytes taken
  size_t from_ = std::numeric_limits<size_t>::max();
};

// Codes of up to 25 bits, least significant bit first, into a buffer sized
// by the caller's bound (plus 8 bytes of slack for the word stores).
class BitWriter {
 public:
  explicit BitWriter(uint8_t *out) : out_(out) {}

  // Stores the whole word at every code and moves on by its whole bytes:
  // no branch, where one on a word filling up was mispredicted at every
  // other code.
  void put(uint32_t code, int width) {
    acc_ |= uint64_t{code} << held_;
    held_ += width;
    std::memcpy(out_ + pos_, &acc_, 8);  // little-endian hosts
    const int bytes = held_ >> 3;
    pos_ += static_cast<size_t>(bytes);
    acc_ >>= 8 * bytes;  // bytes < 8: held_ stays below 32
    held_ &= 7;
  }

  void zeros(uint64_t count) {
    while (count) {
      const int step = count > 24 ? 24 : static_cast<int>(count);
      put(0, step);
      count -= static_cast<uint64_t>(step);
    }
  }

  uint64_t bits() const { return uint64_t{pos_} * 8 + static_cast<uint64_t>(held_); }

  // Flushes the last bits, the last byte padded with zeros; returns the size.
  size_t finish() {
    while (held_ > 0) {
      out_[pos_++] = static_cast<uint8_t>(acc_);
      acc_ >>= 8;
      held_ -= 8;
    }
    held_ = 0;
    return pos_;
  }

 private:
  uint8_t *out_;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  int held_ = 0;
};

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the bit writer stores words in little-endian order"
#endif

static_assert(z::kMaxBits <= 24, "prefix codes must leave 8 bits for the byte in a key");

// The codes of .Z stretches, at the widths and with the padding their
// clock gives.
class ZCodeWriter {
 public:
  ZCodeWriter(uint8_t *out, int bits) : clock_(bits, true), writer_(out) {}

  // Inlined into the packing loop, the rare change of width kept out of it.
  __attribute__((always_inline)) void put(uint32_t code) {
    writer_.put(code, clock_.width());
    ++codes_;
    if (__builtin_expect(clock_.step(), 0)) pad();
  }

  // CLEAR and its group's padding; the next code starts a stretch.
  void clear() {
    put(z::kClear);
    writer_.zeros(clock_.clear());
  }

  uint64_t j() const { return clock_.j(); }
  uint64_t codes() const { return codes_; }
  uint64_t bits() const { return writer_.bits(); }
  size_t finish() { return writer_.finish(); }

 private:
  __attribute__((noinline)) void pad() { writer_.zeros(clock_.padded()); }

  z::Clock clock_;
  BitWriter writer_;
  uint64_t codes_ = 0;
};

// Decides, at phrase boundaries, when a full dictionary gives way. The
// input is measured in windows of about policy.interval bytes; at the end
// of each window of a full dictionary, the policy decides.
class ClearWatch {
 public:
  ClearWatch(const ClearPolicy &policy, const uint8_t *data) : policy_(policy) {
    sampler_.begin(data[0]);
  }

  // Takes every byte from data[1] on, in the packing loop.
  Sampler &sampler() { return sampler_; }

  // A stretch starts at input byte `at`, with the writer at `bits`.
  void start(size_t at, uint64_t bits) {
    start_at_ = at;
    start_bits_ = bits;
    full_ = false;
    best_ = 0;
    sampled_ = sampled_bytes_ = 0;
    window_size_ = policy_.interval;
    window(at, bits);
    // Only the sampling policy looks at the windows of the filling.
    if (policy_.kind != ClearPolicy::kSampled) next_ = kNever;
  }

  // The dictionary has just filled; true to clear it at once.
  bool filled(size_t at, uint64_t bits) {
    if (policy_.kind == ClearPolicy::kOnFull) return true;
    full_ = true;
    fill_rate_ = static_cast<double>(bits - start_bits_) / static_cast<double>(at - start_at_);
    if (policy_.kind == ClearPolicy::kSampled && sampled_bytes_ == 0) {
      // A filling shorter than a window (narrow codes): it is the sample,
      // and windows of its length measure the full dictionary alike.
      sampled_ = static_cast<double>(sampler_.count());
      sampled_bytes_ = static_cast<double>(at - start_at_);
      window_size_ = at - start_at_ < kLeast ? kLeast : at - start_at_;
    }
    window(at, bits);
    return false;
  }

  bool due(size_t at) const { return at >= next_; }

  // A window ends at `at`; true to clear the dictionary.
  bool check(size_t at, uint64_t bits) {
    const double spent = static_cast<double>(bits - window_bits_);
    const double read = static_cast<double>(at - window_at_);
    bool clear = false;
    if (policy_.kind == ClearPolicy::kSampled) {
      const double sample = static_cast<double>(sampler_.count());
      if (!full_) {
        // Filling: how the sample's measure compares with what a fresh
        // dictionary spends, over the whole filling.
        sampled_ += sample;
        sampled_bytes_ += read;
      } else if (sampled_ > 0) {
        const double fresh = sample * fill_rate_ * sampled_bytes_ / sampled_;
        clear = spent > policy_.slack * fresh;
      }
    } else if (policy_.kind == ClearPolicy::kCompress) {
      const double ratio =
          static_cast<double>(at - start_at_) / static_cast<double>(bits - start_bits_);
      clear = ratio < best_;
      if (ratio > best_) best_ = ratio;
    } else if (policy_.kind == ClearPolicy::kFilling) {
      clear = spent > policy_.slack * fill_rate_ * read;
    }
    window(at, bits);
    return clear;
  }

 private:
  static constexpr size_t kNever = std::numeric_limits<size_t>::max();
  static constexpr size_t kLeast = 256;  // bytes of the shortest window

  void window(size_t at, uint64_t bits) {
    if (policy_.kind == ClearPolicy::kSampled) sampler_.restart(at);
    window_at_ = at;
    window_bits_ = bits;
    next_ = at + window_size_;
  }

  ClearPolicy policy_;
  Sampler sampler_;
  bool full_ = false;
  size_t start_at_ = 0, window_at_ = 0, next_ = kNever, window_size_ = 0;
  uint64_t start_bits_ = 0, window_bits_ = 0;
  double fill_rate_ = 0, best_ = 0, sampled_ = 0, sampled_bytes_ = 0;
};

uint64_t cwlz_bits(uint64_t count) {
  uint64_t total = 0, k = 0;
  while (k < count) {
    const int w = cwlz::width(k);
    uint64_t end = (uint64_t{1} << w) - 255;  // first code that is wider
    if (end > count) end = count;
    total += (end - k) * static_cast<uint64_t>(w);
    k = end;
  }
  return total;
}

void put_le(uint8_t *out, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

ClearPolicy default_policy() { return ClearPolicy{}; }

size_t z_bound(size_t size, int bits) {
  if (bits < z::kMinBits || bits > z::kMaxBits) throw std::invalid_argument("bits out of range");
  const uint64_t n = size;
  if (n > uint64_t{1} << 56) throw std::length_error("input too large");
  const uint64_t clears = n / z::stretch_codes(bits) + 1;
  const uint64_t width = static_cast<uint64_t>(z::top_width(bits));
  const uint64_t total = (n + clears) * width + clears * (z::kGroup - 1) * width;
  const uint64_t bytes = total / 8 + 1 + 8;
  if (bytes > std::numeric_limits<size_t>::max() / 2) throw std::length_error("input too large");
  return static_cast<size_t>(bytes);
}

// A packer's state: the dictionary, made once for the largest block and
// cleared between blocks, and the block being packed.
struct ZPacker::State {
  State(int bits_, size_t most_size, const ClearPolicy &policy_)
      : bits(bits_),
        policy(policy_),
        dict(z::first_free(true) + entries(bits_, most_size)) {}

  static size_t entries(int bits, size_t size) {
    const size_t most = (size_t{1} << bits) - z::first_free(true);
    return size < most ? size : most;
  }

  int bits;
  ClearPolicy policy;
  ZDictionary dict;
  size_t capacity = 0;  // the largest block `dict` holds every entry of
  bool used = false;    // `dict` needs clearing before the next block
  std::optional<ZCodeWriter> writer;
  uint32_t current = 0;
};

ZPacker::ZPacker(int bits, size_t most_size, const ClearPolicy &policy) {
  if (bits < z::kMinBits || bits > z::kMaxBits) throw std::invalid_argument("bits out of range");
  state_ = std::make_unique<State>(bits, most_size, policy);
  // Entries are fewer than the block's bytes and than the codes, so a
  // table sized for the codes holds any block.
  state_->capacity = State::entries(bits, most_size) == State::entries(bits, SIZE_MAX)
                         ? SIZE_MAX
                         : most_size;
}

ZPacker::~ZPacker() = default;
ZPacker::ZPacker(ZPacker &&) noexcept = default;
ZPacker &ZPacker::operator=(ZPacker &&) noexcept = default;

void ZPacker::pack(const uint8_t *data, size_t size, uint8_t *out) {
  State &s = *state_;
  if (size > s.capacity) throw std::invalid_argument("block larger than the packer's");
  s.writer.reset();
  if (size == 0) return;
  if (s.used) s.dict.clear();
  s.used = true;
  const int bits = s.bits;
  const uint32_t first = z::first_free(true);
  const uint32_t end = uint32_t{1} << bits;  // entries stay below it
  const uint64_t fill = z::stretch_codes(bits);
  ZDictionary &dict = s.dict;
  ZCodeWriter &writer = s.writer.emplace(out, bits);
  // A full 9-bit dictionary is always cleared: its codes would widen to 10
  // bits, which not every decoder reads alike after a kept 9-bit dictionary.
  ClearPolicy on_full;
  on_full.kind = ClearPolicy::kOnFull;
  ClearWatch watch(bits == z::kMinBits ? on_full : s.policy, data);
  watch.start(0, 0);
  Sampler &sampler = watch.sampler();
  auto take = [&sampler](size_t j, uint8_t byte) { sampler.take(j, byte); };
  bool full = false;
  uint32_t next = first;
  uint32_t current = dict.single(data[0]);
  for (size_t i = 1;; ++i) {
    size_t slot = 0;
    i = dict.far() ? dict.extend<true>(data, i, size, current, slot, take)
                   : dict.extend<false>(data, i, size, current, slot, take);
    if (i == size) break;
    writer.put(dict.code(current));
    const uint32_t stop = current;
    current = dict.single(data[i]);
    bool clear = false;
    if (!full && writer.j() == fill) {
      full = true;
      clear = watch.filled(i, writer.bits());
    } else if (watch.due(i)) {
      clear = watch.check(i, writer.bits());
    }
    if (clear) {
      writer.clear();
      dict.clear();
      next = first;
      full = false;
      watch.start(i, writer.bits());
    } else if (next < end) {
      dict.insert(slot, stop, data[i], next++);
    }
  }
  s.current = dict.code(current);
}

size_t ZPacker::finish(bool last, uint64_t *codes) {
  State &s = *state_;
  *codes = 0;
  if (!s.writer) return 0;
  ZCodeWriter &writer = *s.writer;
  writer.put(s.current);
  if (!last) writer.clear();
  *codes = writer.codes();
  const size_t size = writer.finish();
  s.writer.reset();
  return size;
}

size_t z_pack_block(const uint8_t *data, size_t size, int bits, bool last, uint8_t *out,
                    uint64_t *codes, const ClearPolicy &policy) {
  *codes = 0;
  ZPacker packer(bits, size, policy);
  packer.pack(data, size, out);
  return packer.finish(last, codes);
}

std::vector<uint8_t> z_pack_block(const uint8_t *data, size_t size, int bits, bool last,
                                  uint64_t *codes, const ClearPolicy &policy) {
  std::vector<uint8_t> out(z_bound(size, bits));
  out.resize(z_pack_block(data, size, bits, last, out.data(), codes, policy));
  return out;
}

size_t cwlz_bound(size_t size) {
  if (uint64_t{size} > uint64_t{1} << 56) throw std::length_error("input too large");
  const uint64_t bytes = cwlz::kHeaderSize + cwlz_bits(size) / 8 + 1 + 8;
  if (bytes > std::numeric_limits<size_t>::max() / 2) throw std::length_error("input too large");
  return static_cast<size_t>(bytes);
}

size_t cwlz_pack(const uint8_t *data, size_t size, uint8_t *out, uint64_t *codes) {
  *codes = 0;
  BitWriter writer(out + cwlz::kHeaderSize);
  uint64_t count = 0;
  if (size) {
    const uint32_t first = 256;
    const size_t entries_at_first = size < (size_t{1} << 16) ? size : (size_t{1} << 16);
    Dictionary dict(entries_at_first, first + entries_at_first);
    uint64_t entries = 0;
    int width = cwlz::width(0);
    uint64_t wider_at = (uint64_t{1} << width) - 255;
    uint32_t current = data[0];
    for (size_t i = 1;; ++i) {
      uint32_t key = 0;
      size_t slot = 0;
      i = dict.extend(data, i, size, current, key, slot);
      if (i == size) break;
      // One more code follows this one, at least.
      if (count + 2 > cwlz::kMaxCodes) {
        throw std::overflow_error("the input needs codes wider than 23 bits");
      }
      writer.put(current, width);
      if (++count == wider_at) wider_at = (uint64_t{1} << ++width) - 255;
      const uint32_t code = first + static_cast<uint32_t>(entries++);
      if (!dict.roomy(code)) {
        dict.grow();
        dict.find(key, slot);
      }
      dict.insert(slot, key, code);
      current = data[i];
    }
    writer.put(current, width);
    ++count;
  }
  const size_t body = writer.finish();
  std::memcpy(out, cwlz::kMagic, 4);
  out[4] = cwlz::kVersion;
  put_le(out + cwlz::kLengthAt, size, 8);
  put_le(out + cwlz::kCountAt, count, 8);
  put_le(out + cwlz::kCrcAt, cwlz::crc32(0, data, size), 4);
  *codes = count;
  return cwlz::kHeaderSize + body;
}

std::vector<uint8_t> cwlz_pack(const uint8_t *data, size_t size, uint64_t *codes) {
  std::vector<uint8_t> out(cwlz_bound(size));
  out.resize(cwlz_pack(data, size, out.data(), codes));
  return out;
}

}  // namespace lzw
