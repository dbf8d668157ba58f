// The LZW encoder: a hash table of (code, byte) -> code, probed linearly,
// which for 16-bit codes is 1 MiB and stays in the caches, where a dense
// 256-way trie of the same dictionary is 64 MiB and waits on memory at
// every byte.
#include "encoder.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "z_layout.hpp"

namespace lzw {

namespace {

constexpr uint32_t kAbsent = std::numeric_limits<uint32_t>::max();

// Entries keyed (prefix code << 8 | byte), prefix codes below 2**24. A slot
// holds (key + 1) << 32 | code, 0 when empty, so clearing is a fill with 0.
class Dictionary {
 public:
  explicit Dictionary(size_t entries) {
    int log2 = 8;
    while ((size_t{1} << log2) < 2 * entries) ++log2;
    resize(log2);
  }

  void clear() { std::memset(slots_.data(), 0, slots_.size() * sizeof(uint64_t)); }

  // The code of `key`, or kAbsent with `slot` where it would go.
  uint32_t find(uint32_t key, size_t &slot) const {
    const uint64_t tag = uint64_t{key} + 1;
    size_t at = index(key);
    for (;;) {
      const uint64_t held = slots_[at];
      if (held == 0) break;
      if ((held >> 32) == tag) return static_cast<uint32_t>(held);
      at = (at + 1) & mask_;
    }
    slot = at;
    return kAbsent;
  }

  // After find() gave kAbsent for `key`, with nothing inserted since.
  void insert(size_t slot, uint32_t key, uint32_t code) {
    slots_[slot] = (uint64_t{key} + 1) << 32 | code;
  }

  size_t capacity() const { return slots_.size(); }

  void grow() {
    std::vector<uint64_t> old;
    old.swap(slots_);
    resize(log2_ + 1);
    for (uint64_t held : old) {
      if (held == 0) continue;
      size_t at = index(static_cast<uint32_t>((held >> 32) - 1));
      while (slots_[at] != 0) at = (at + 1) & mask_;
      slots_[at] = held;
    }
  }

 private:
  void resize(int log2) {
    log2_ = log2;
    slots_.assign(size_t{1} << log2, 0);
    mask_ = slots_.size() - 1;
  }

  size_t index(uint32_t key) const {
    return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15u) >> (64 - log2_));
  }

  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
  int log2_ = 0;
};

// Codes of up to 25 bits, least significant bit first, into a buffer sized
// by the caller's bound (plus 8 bytes of slack for the word stores).
class BitWriter {
 public:
  explicit BitWriter(uint8_t *out) : out_(out) {}

  void put(uint32_t code, int width) {
    acc_ |= uint64_t{code} << held_;
    held_ += width;
    if (held_ >= 32) {
      const uint32_t word = static_cast<uint32_t>(acc_);
      std::memcpy(out_ + pos_, &word, 4);  // little-endian hosts
      pos_ += 4;
      acc_ >>= 32;
      held_ -= 32;
    }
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

// The codes of .Z stretches with their widths and group padding.
class ZCodeWriter {
 public:
  ZCodeWriter(uint8_t *out, int bits) : bits_(bits), writer_(out) { start(); }

  void put(uint32_t code) {
    writer_.put(code, width_);
    ++j_;
    ++at_width_;
    ++codes_;
    if (left_ && --left_ == 0) {
      writer_.zeros(z::group_padding(at_width_, width_));
      start_width();
    }
  }

  // CLEAR and its group's padding; the next code starts a stretch.
  void clear() {
    put(z::kClear);
    writer_.zeros(z::group_padding(at_width_, width_));
    start();
  }

  uint64_t j() const { return j_; }
  uint64_t codes() const { return codes_; }
  uint64_t bits() const { return writer_.bits(); }
  size_t finish() { return writer_.finish(); }

 private:
  void start() {
    j_ = 0;
    start_width();
  }
  void start_width() {
    width_ = z::width(j_, bits_, z::first_free(true));
    left_ = z::run(j_, bits_, z::first_free(true));
    at_width_ = 0;
  }

  int bits_;
  BitWriter writer_;
  uint64_t j_ = 0, left_ = 0, at_width_ = 0, codes_ = 0;
  int width_ = z::kMinBits;
};

// Bits that a fresh 12-bit dictionary spends on `size` bytes: how well
// the bytes at hand pack, whatever the full dictionary learnt before.
class Sampler {
 public:
  uint64_t bits(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::memset(slots_, 0, sizeof slots_);
    uint64_t total = 0;
    uint32_t next = 257, current = data[0];
    int width = 9;
    for (size_t i = 1; i < size; ++i) {
      const uint32_t key = current << 8 | data[i];
      uint32_t at = (key * 0x9E3779B1u) >> (32 - kLog2);
      uint32_t held;
      bool found = false;
      while ((held = slots_[at]) != 0) {
        if ((held >> 12) == key) { found = true; break; }
        at = (at + 1) & (kSlots - 1);
      }
      if (found) { current = held & 0xFFF; continue; }
      total += static_cast<uint64_t>(width);
      if (next < 4096) {
        slots_[at] = key << 12 | next;
        if (++next > (1u << width) && width < 12) ++width;
      }
      current = data[i];
    }
    return total + static_cast<uint64_t>(width);
  }

 private:
  static constexpr int kLog2 = 13;
  static constexpr uint32_t kSlots = 1u << kLog2;
  uint32_t slots_[kSlots];
};

// Decides, at phrase boundaries of a stretch whose dictionary is full,
// whether to clear it.
class ClearWatch {
 public:
  ClearWatch(const ClearPolicy &policy, const uint8_t *data) : policy_(policy), data_(data) {}

  // The stretch starts at input byte `at`, with the writer at `bits`.
  void start(size_t at, uint64_t bits) {
    start_at_ = at;
    start_bits_ = bits;
    check_at_ = std::numeric_limits<size_t>::max();
    best_ = 0;
    sample_bits_ = sample_bytes_ = 0;
    if (policy_.kind == ClearPolicy::kSampled) {
      sample_at_ = at;
      sample_check_ = at + policy_.interval;
    } else {
      sample_check_ = std::numeric_limits<size_t>::max();
    }
  }

  // While filling: samples a window now and then, to calibrate.
  bool sampling(size_t at) const { return at >= sample_check_; }
  void sample(size_t at) {
    if (++fill_windows_ % 4 == 0) {
      sample_bits_ += static_cast<double>(sampler_.bits(data_ + sample_at_, at - sample_at_));
      sample_bytes_ += static_cast<double>(at - sample_at_);
    }
    sample_at_ = at;
    sample_check_ = at + policy_.interval;
  }

  // The dictionary has just filled, at input byte `at` with the writer at
  // `bits`; true to clear it at once.
  bool filled(size_t at, uint64_t bits) {
    if (policy_.kind == ClearPolicy::kOnFull) return true;
    sample_check_ = std::numeric_limits<size_t>::max();
    fill_bytes_ = static_cast<double>(at - start_at_);
    fill_bits_ = static_cast<double>(bits - start_bits_);
    window_at_ = kept_at_ = at;
    window_bits_ = kept_bits_ = bits;
    check_at_ = at + policy_.interval;
    return false;
  }

  // Whether the full dictionary should go, at input byte `at`.
  bool due(size_t at) const { return at >= check_at_; }

  bool check(size_t at, uint64_t bits) {
    bool clear;
    if (policy_.kind == ClearPolicy::kCompress || policy_.kind == ClearPolicy::kBoth) {
      const double ratio =
          static_cast<double>(at - start_at_) / static_cast<double>(bits - start_bits_);
      clear = ratio <= best_;
      if (ratio > best_) best_ = ratio;
      if (clear && policy_.kind == ClearPolicy::kBoth) {
        const double window_bits = static_cast<double>(bits - window_bits_);
        const double window_bytes = static_cast<double>(at - window_at_);
        clear = window_bits * fill_bytes_ > policy_.slack * fill_bits_ * window_bytes;
      }
    } else if (policy_.kind == ClearPolicy::kSampled && sample_bytes_ > 0) {
      const double window_bits = static_cast<double>(bits - window_bits_);
      const double window_bytes = static_cast<double>(at - window_at_);
      const double fresh = static_cast<double>(sampler_.bits(data_ + window_at_, at - window_at_)) *
                           (fill_bits_ / fill_bytes_) / (sample_bits_ / sample_bytes_);
      clear = window_bits > policy_.slack * fresh;
    } else if (policy_.kind == ClearPolicy::kRecent) {
      const double window_bits = static_cast<double>(bits - window_bits_);
      const double window_bytes = static_cast<double>(at - window_at_);
      const double kept_bits = static_cast<double>(bits - kept_bits_);
      const double kept_bytes = static_cast<double>(at - kept_at_);
      clear = window_bits * kept_bytes > policy_.slack * kept_bits * window_bytes;
    } else {
      const double window_bits = static_cast<double>(bits - window_bits_);
      const double window_bytes = static_cast<double>(at - window_at_);
      clear = window_bits * fill_bytes_ > policy_.slack * fill_bits_ * window_bytes;
    }
    window_at_ = at;
    window_bits_ = bits;
    check_at_ = at + policy_.interval;
    return clear;
  }

 private:
  ClearPolicy policy_;
  const uint8_t *data_;
  Sampler sampler_;
  uint64_t fill_windows_ = 0;
  size_t sample_at_ = 0, sample_check_ = 0;
  double sample_bits_ = 0, sample_bytes_ = 0;
  size_t start_at_ = 0, window_at_ = 0, kept_at_ = 0, check_at_ = 0;
  uint64_t start_bits_ = 0, window_bits_ = 0, kept_bits_ = 0;
  double fill_bytes_ = 0, fill_bits_ = 0, best_ = 0;
};

// Width of .lzw code number k.
int cwlz_width(uint64_t k) {
  const int w = z::bit_length(255 + k);
  return w < z::kMinBits ? z::kMinBits : w;
}

uint64_t cwlz_bits(uint64_t count) {
  uint64_t total = 0, k = 0;
  while (k < count) {
    const int w = cwlz_width(k);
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

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    for (int k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  }
  return t;
}

const CrcTables crc_tables = make_crc_tables();

}  // namespace

ClearPolicy default_policy() { return ClearPolicy{}; }

size_t z_bound(size_t size, int bits) {
  const uint64_t n = size;
  const uint64_t clears = n / z::stretch_codes(bits) + 1;
  const uint64_t width = static_cast<uint64_t>(z::top_width(bits));
  const uint64_t total = (n + clears) * width + clears * (z::kGroup - 1) * width;
  const uint64_t bytes = total / 8 + 1 + 8;
  if (bytes > std::numeric_limits<size_t>::max() / 2) throw std::length_error("input too large");
  return static_cast<size_t>(bytes);
}

size_t z_pack_block(const uint8_t *data, size_t size, int bits, bool last, uint8_t *out,
                    uint64_t *codes, const ClearPolicy &policy) {
  *codes = 0;
  if (size == 0) return 0;
  const uint32_t first = z::first_free(true);
  const uint32_t end = uint32_t{1} << bits;  // entries stay below it
  const uint64_t fill = z::stretch_codes(bits);
  size_t most = end - first;
  if (size < most) most = size;
  Dictionary dict(most);
  ZCodeWriter writer(out, bits);
  ClearWatch watch(policy, data);
  watch.start(0, 0);
  bool full = false;
  uint32_t next = first;
  uint32_t current = data[0];
  for (size_t i = 1; i < size; ++i) {
    const uint32_t byte = data[i];
    const uint32_t key = current << 8 | byte;
    size_t slot = 0;
    const uint32_t found = dict.find(key, slot);
    if (found != kAbsent) {
      current = found;
      continue;
    }
    writer.put(current);
    current = byte;
    bool clear = false;
    if (!full) {
      if (watch.sampling(i)) watch.sample(i);
      if (writer.j() == fill) {
        full = true;
        clear = watch.filled(i, writer.bits());
      }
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
      dict.insert(slot, key, next++);
    }
  }
  writer.put(current);
  if (!last) writer.clear();
  *codes = writer.codes();
  return writer.finish();
}

std::vector<uint8_t> z_pack_block(const uint8_t *data, size_t size, int bits, bool last,
                                  uint64_t *codes, const ClearPolicy &policy) {
  std::vector<uint8_t> out(z_bound(size, bits));
  out.resize(z_pack_block(data, size, bits, last, out.data(), codes, policy));
  return out;
}

size_t cwlz_bound(size_t size) {
  const uint64_t bytes = kCwlzHeaderSize + cwlz_bits(size) / 8 + 1 + 8;
  if (bytes > std::numeric_limits<size_t>::max() / 2) throw std::length_error("input too large");
  return static_cast<size_t>(bytes);
}

size_t cwlz_pack(const uint8_t *data, size_t size, uint8_t *out, uint64_t *codes) {
  *codes = 0;
  BitWriter writer(out + kCwlzHeaderSize);
  uint64_t count = 0;
  if (size) {
    const uint32_t first = 256;
    Dictionary dict(size < (size_t{1} << 16) ? size : (size_t{1} << 16));
    uint64_t entries = 0;
    int width = cwlz_width(0);
    uint64_t wider_at = (uint64_t{1} << width) - 255;
    uint32_t current = data[0];
    for (size_t i = 1; i < size; ++i) {
      const uint32_t byte = data[i];
      const uint32_t key = current << 8 | byte;
      size_t slot = 0;
      const uint32_t found = dict.find(key, slot);
      if (found != kAbsent) {
        current = found;
        continue;
      }
      // One more code follows this one, at least.
      if (count + 2 > kCwlzMaxCodes) {
        throw std::overflow_error("the input needs codes wider than 23 bits");
      }
      writer.put(current, width);
      if (++count == wider_at) wider_at = (uint64_t{1} << ++width) - 255;
      if (2 * (entries + 1) > dict.capacity()) {
        dict.grow();
        dict.find(key, slot);
      }
      dict.insert(slot, key, first + static_cast<uint32_t>(entries++));
      current = byte;
    }
    writer.put(current, width);
    ++count;
  }
  const size_t body = writer.finish();
  std::memcpy(out, "CWLZ", 4);
  out[4] = 1;
  put_le(out + 5, size, 8);
  put_le(out + 13, count, 8);
  put_le(out + 21, crc32(0, data, size), 4);
  *codes = count;
  return kCwlzHeaderSize + body;
}

std::vector<uint8_t> cwlz_pack(const uint8_t *data, size_t size, uint64_t *codes) {
  std::vector<uint8_t> out(cwlz_bound(size));
  out.resize(cwlz_pack(data, size, out.data(), codes));
  return out;
}

uint32_t crc32(uint32_t crc, const uint8_t *data, size_t size) {
  const CrcTables &t = crc_tables;
  uint32_t c = ~crc;
  while (size >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, data, 4);
    std::memcpy(&hi, data + 4, 4);
    lo ^= c;
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    data += 8;
    size -= 8;
  }
  while (size--) c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace lzw
