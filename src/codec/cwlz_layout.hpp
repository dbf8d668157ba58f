// The .lzw (cwlz) layout, in one place for the decoder and the encoder.
//
// One dictionary for the whole input, never cleared; entries are 256,
// 257, ...; code number k is max(9, bit_length(255 + k)) bits wide, with no
// padding; the header's integers are little-endian:
//
//   offset  size  field
//        0     4  magic "CWLZ"
//        4     1  format version, 1
//        5     8  length of the original data in bytes
//       13     8  number of codes
//       21     4  CRC-32 (zlib's) of the original data
//       25     -  the codes
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "z_layout.hpp"

namespace lzw::cwlz {

inline constexpr uint8_t kMagic[4] = {'C', 'W', 'L', 'Z'};
inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 25;
inline constexpr size_t kLengthAt = 5, kCountAt = 13, kCrcAt = 21;
inline constexpr uint32_t kFirstFree = 256;
inline constexpr int kMaxWidth = 23;
// Code k may be as high as 255 + k, which must fit in kMaxWidth bits.
inline constexpr uint64_t kMaxCodes = (uint64_t{1} << kMaxWidth) - 255;

// Width of code number k.
constexpr int width(uint64_t k) {
  int w = z::bit_length(255 + k);
  return w < z::kMinBits ? z::kMinBits : w;
}

namespace detail {
struct CrcTables {
  uint32_t t[8][256];
  constexpr CrcTables() : t() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
      for (int k = 1; k < 8; ++k) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
  }
};
inline constexpr CrcTables kCrc;
}  // namespace detail

// zlib's CRC-32 of `size` bytes, continued from `crc` (0 to start), eight
// bytes a step.
inline uint32_t crc32(uint32_t crc, const uint8_t *data, size_t size) {
  const auto &t = detail::kCrc.t;
  crc = ~crc;
  while (size >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, data, 4);
    std::memcpy(&hi, data + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    data += 8;
    size -= 8;
  }
  while (size--) crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

static_assert(width(0) == 9 && width(256) == 9 && width(257) == 10);

}  // namespace lzw::cwlz
