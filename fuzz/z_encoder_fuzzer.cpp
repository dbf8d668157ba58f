// libFuzzer target for lzwpack's native encoder (src/codec/encoder.cpp).
//
// The first bytes choose the code width, whether the block is the last, a
// clear policy and a cut into two blocks; with the "grow" flag the rest is
// stretched into up to ~300 KB, so that wide dictionaries fill and are kept.
// For each input it decodes the packed blocks with a decoder of its own and
// checks:
//   - the blocks decode back to the input, and their code counts are right;
//   - every stretch between CLEARs, up to the point where its dictionary
//     fills, is the parse cobaltwren's compress() gives of that part of the
//     input; after it, every phrase followed by the next byte is not in the
//     full dictionary (the longest match);
//   - a CLEAR only follows a full dictionary;
//   - the .lzw file of the input has the header's fields and its codes are
//     cobaltwren's parse of the whole input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "cobaltwren.hpp"
#include "cwlz_layout.hpp"
#include "encoder.hpp"
#include "z_layout.hpp"

namespace {

[[noreturn]] void fail(const char *what, size_t size) {
  std::fprintf(stderr, "z_encoder_fuzzer: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

// Reads codes least significant bit first.
class BitReader {
 public:
  BitReader(const std::vector<uint8_t> &data, size_t start) : data_(data), position_(8 * start) {}
  bool has(int width) const { return position_ + size_t(width) <= 8 * data_.size(); }
  uint32_t read(int width) {
    uint32_t code = 0;
    for (int k = 0; k < width; ++k, ++position_) {
      code |= uint32_t((data_[position_ / 8] >> (position_ % 8)) & 1) << k;
    }
    return code;
  }
  void skip(uint64_t bits) { position_ += bits; }
  size_t position() const { return position_; }
  size_t total() const { return 8 * data_.size(); }

 private:
  const std::vector<uint8_t> &data_;
  size_t position_;
};

struct Stretch {
  std::vector<std::string> phrases;
  std::unordered_set<std::string> dictionary;  // its entries past the single bytes
};

// Bits from after `codes` codes of `width` bits to the end of their group
// of 8 (the target's own rule, not the codec's clock, which it checks).
uint64_t rest_of_group(uint64_t codes, int width) {
  return (8 - codes % 8) % 8 * static_cast<uint64_t>(width);
}

// The stretches of one block's codes, and how many codes it had.
std::vector<Stretch> decode_z(const std::vector<uint8_t> &packed, int bits, uint64_t *codes,
                              bool *ended_in_clear, size_t size) {
  std::vector<Stretch> stretches(1);
  std::vector<std::string> table;
  BitReader reader(packed, 0);
  const uint32_t first = lzw::z::first_free(true);
  uint64_t j = 0, at_width = 0;
  int width = lzw::z::width(0, bits, first);
  *codes = 0;
  *ended_in_clear = false;
  for (;;) {
    const int want = lzw::z::width(j, bits, first);
    if (want != width) {
      const uint64_t padding = rest_of_group(at_width, width);
      if (reader.position() + padding + size_t(want) > reader.total()) break;
      reader.skip(padding);
      width = want;
      at_width = 0;
    }
    if (!reader.has(width)) break;
    const uint32_t code = reader.read(width);
    ++*codes;
    ++at_width;
    *ended_in_clear = code == lzw::z::kClear;
    Stretch &stretch = stretches.back();
    if (code == lzw::z::kClear) {
      reader.skip(rest_of_group(at_width, width));
      stretches.emplace_back();
      table.clear();
      j = 0;
      at_width = 0;
      width = lzw::z::width(0, bits, first);
      continue;
    }
    const uint32_t free = first + uint32_t(table.size());
    std::string phrase;
    if (code < 256) {
      phrase.assign(1, char(code));
    } else if (code - first < table.size()) {
      phrase = table[code - first];
    } else if (code == free && !stretch.phrases.empty()) {
      phrase = stretch.phrases.back() + stretch.phrases.back()[0];
    } else {
      fail("a code past the next free entry", size);
    }
    if (!stretch.phrases.empty() && free < (uint32_t{1} << bits)) {
      table.push_back(stretch.phrases.back() + phrase[0]);
      stretch.dictionary.insert(table.back());
    }
    stretch.phrases.push_back(phrase);
    ++j;
  }
  if (reader.total() - reader.position() >= 8) fail("bytes left after the codes", size);
  if (*ended_in_clear) stretches.pop_back();
  return stretches;
}

std::vector<std::string> parse(const uint8_t *data, size_t size) {
  std::vector<std::string> phrases;
  for (const auto &phrase : compress(const_cast<uint8_t *>(data), int64_t(size))) {
    phrases.emplace_back(phrase.begin(), phrase.end());
  }
  return phrases;
}

void check_block(const uint8_t *data, size_t size, int bits, bool last,
                 const lzw::ClearPolicy &policy, size_t input_size) {
  uint64_t codes = 0;
  const std::vector<uint8_t> packed = lzw::z_pack_block(data, size, bits, last, &codes, policy);
  if (packed.size() > lzw::z_bound(size, bits)) fail("past the bound", input_size);
  uint64_t read = 0;
  bool ended_in_clear = false;
  const std::vector<Stretch> stretches = decode_z(packed, bits, &read, &ended_in_clear, input_size);
  if (read != codes) fail("code count", input_size);
  if (ended_in_clear != (size > 0 && !last)) fail("CLEAR at the end", input_size);
  const size_t fill = (size_t{1} << bits) - 256;
  size_t at = 0;
  for (size_t s = 0; s < stretches.size(); ++s) {
    const Stretch &stretch = stretches[s];
    const size_t growing = stretch.phrases.size() < fill ? stretch.phrases.size() : fill;
    std::string part;
    for (size_t k = 0; k < growing; ++k) part += stretch.phrases[k];
    if (part.size() > size - at || std::memcmp(part.data(), data + at, part.size()) != 0) {
      fail("the phrases are not the input", input_size);
    }
    const std::vector<std::string> expected(stretch.phrases.begin(),
                                            stretch.phrases.begin() + long(growing));
    if (parse(data + at, part.size()) != expected) fail("not cobaltwren's parse", input_size);
    at += part.size();
    if (stretch.phrases.size() >= fill) {
      size_t start = at - stretch.phrases[growing - 1].size();
      for (size_t k = growing - 1; k < stretch.phrases.size(); ++k) {
        const std::string &phrase = stretch.phrases[k];
        if (phrase.size() > size - start ||
            std::memcmp(phrase.data(), data + start, phrase.size()) != 0) {
          fail("the phrases are not the input", input_size);
        }
        if (start + phrase.size() < size &&
            stretch.dictionary.count(phrase + char(data[start + phrase.size()]))) {
          fail("a phrase is not the longest match", input_size);
        }
        start += phrase.size();
      }
      at = start;
    }
    if (s + 1 < stretches.size() && stretch.phrases.size() < lzw::z::stretch_codes(bits)) {
      fail("CLEAR before the dictionary is full", input_size);
    }
  }
  if (at != size) fail("the phrases do not cover the input", input_size);
}

uint64_t get_le(const uint8_t *p, int size) {
  uint64_t value = 0;
  for (int k = size - 1; k >= 0; --k) value = value << 8 | p[k];
  return value;
}

void check_cwlz(const uint8_t *data, size_t size) {
  uint64_t codes = 0;
  const std::vector<uint8_t> packed = lzw::cwlz_pack(data, size, &codes);
  if (packed.size() < lzw::cwlz::kHeaderSize || std::memcmp(packed.data(), "CWLZ", 4) ||
      packed[4] != 1 || get_le(&packed[5], 8) != size || get_le(&packed[13], 8) != codes ||
      get_le(&packed[21], 4) != lzw::cwlz::crc32(0, data, size)) {
    fail(".lzw header", size);
  }
  const std::vector<std::string> expected = parse(data, size);
  if (codes != expected.size()) fail(".lzw code count", size);
  BitReader reader(packed, lzw::cwlz::kHeaderSize);
  std::vector<std::string> table;
  std::string previous;
  for (uint64_t k = 0; k < codes; ++k) {
    int width = lzw::z::bit_length(255 + k);
    if (width < 9) width = 9;
    if (!reader.has(width)) fail(".lzw truncated", size);
    const uint32_t code = reader.read(width);
    std::string phrase;
    if (code < 256) {
      phrase.assign(1, char(code));
    } else if (code - 256 < table.size()) {
      phrase = table[code - 256];
    } else if (code - 256 == table.size() && k > 0) {
      phrase = previous + previous[0];
    } else {
      fail(".lzw code past the next free entry", size);
    }
    if (k > 0) table.push_back(previous + phrase[0]);
    if (phrase != expected[k]) fail(".lzw phrase is not cobaltwren's", size);
    previous = phrase;
  }
  if (reader.total() - reader.position() >= 8) fail(".lzw bytes left", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 3) return 0;
  const int bits = lzw::z::kMinBits + input[0] % 8;
  const bool last = input[1] & 1, grow = input[1] & 2, split = input[1] & 4;
  lzw::ClearPolicy policy;
  if (input[1] & 8) policy.kind = lzw::ClearPolicy::Kind((input[1] >> 4) % 4);
  const uint8_t cut = input[2];
  std::vector<uint8_t> data(input + 3, input + size);
  data.reserve(1);  // a pointer even when empty, for the offsets taken from it
  if (grow && !data.empty()) {
    // Stretched: copies of the input, some bytes changed, so that the
    // dictionaries fill with real repeats.
    const size_t want = (size_t(data.size()) * 97) % 300000 + data.size();
    uint32_t state = 0x9E3779B9u ^ uint32_t(size);
    std::vector<uint8_t> grown;
    grown.reserve(want);
    while (grown.size() < want) {
      for (uint8_t byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        grown.push_back(state % 16 == 0 ? uint8_t(state >> 8) : byte);
      }
    }
    grown.resize(want);
    data.swap(grown);
  }
  if (split) {
    const size_t at = data.size() * cut / 255;
    check_block(data.data(), at, bits, false, policy, size);
    check_block(data.data() + at, data.size() - at, bits, last, policy, size);
    // One packer for both, its dictionary kept and cleared between blocks
    // as the pack driver's threads keep theirs: the same bytes.
    lzw::ZPacker packer(bits, data.size(), policy);
    const size_t starts[] = {0, at, data.size()};
    for (int part = 0; part < 2; ++part) {
      const uint8_t *block = data.data() + starts[part];
      const size_t length = starts[part + 1] - starts[part];
      const bool end = part == 1 && last;
      uint64_t alone = 0, kept = 0;
      const std::vector<uint8_t> expected = lzw::z_pack_block(block, length, bits, end, &alone,
                                                              policy);
      std::vector<uint8_t> out(lzw::z_bound(length, bits));
      packer.pack(block, length, out.data());
      out.resize(packer.finish(end, &kept));
      if (out != expected || kept != alone) fail("a reused packer packs differently", size);
    }
  } else {
    check_block(data.data(), data.size(), bits, last, policy, size);
  }
  if (data.size() <= 20000) check_cwlz(data.data(), data.size());
  return 0;
}
