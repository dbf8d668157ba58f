// The LZW encoder behind lzwpack's pack: a greedy parse (each phrase is the
// longest dictionary entry at its position; the phrase plus the byte after
// it becomes the next entry) written straight to .Z or .lzw bits. No Python
// here, so that fuzz targets and native tests link it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lzw {

// When a full .Z dictionary gives way to a fresh one. The policy only
// decides where CLEARs go; any of them gives a valid stream. Measured on
// text, machine code, random bytes and tars of real files at 16 and 256
// MiB, 16-bit codes, 4 MiB blocks, against the smaller of compress -b16's
// file and kOnFull's: kOnFull is up to 12% larger (random bytes, uniform
// text), kCompress up to 2.7%, kFilling up to 3.5% (tars of libraries),
// kSampled at most 0.4%.
struct ClearPolicy {
  enum Kind {
    kOnFull,    // at once
    kCompress,  // once the ratio since the last CLEAR stops growing (compress's)
    kFilling,   // once a window packs worse than the dictionary did while it filled
    kSampled,   // once a window packs worse than a fresh dictionary would (by a sample)
  };
  Kind kind = kSampled;
  // Input bytes from one decision to the next once the dictionary is full
  // (and, for kSampled, per sample while it fills); at most 4096 for
  // kSampled, whose measure counts 3-byte strings in 16 bits.
  uint32_t interval = 4096;
  // A window may cost this factor more than the bar before the dictionary goes.
  double slack = 1.0;
};

// What the tuned encoder uses.
ClearPolicy default_policy();

// The block size that the default policy and the parallel pack are tuned for.
inline constexpr size_t kBlockSize = size_t{4} << 20;

// Bytes z_pack_block may write for `size` input bytes at most, the bit
// writer's slack included. Both throw std::invalid_argument for bits
// outside 9..16.
size_t z_bound(size_t size, int bits);

// Packs one block as .Z codes without the header: a fresh dictionary at
// its start, CLEAR and the padding to the end of its group of 8 codes at
// its end unless it is the last (an empty block packs to nothing). `out`
// holds z_bound(size, bits) bytes. Returns the bytes written; `*codes` is
// the number of codes, CLEARs included. Safe to call from many threads: all
// state is the call's own.
size_t z_pack_block(const uint8_t *data, size_t size, int bits, bool last, uint8_t *out,
                    uint64_t *codes, const ClearPolicy &policy = default_policy());

// Packs blocks one after another in the same memory: its dictionary is
// made once, for blocks of up to `most_size` bytes, and cleared between
// blocks, so that a stream of blocks costs no allocation after the first.
// pack() then finish() give z_pack_block()'s bytes; whether the block is
// the last may be decided between the two, once `data` is gone. One
// thread at a time.
class ZPacker {
 public:
  ZPacker(int bits, size_t most_size, const ClearPolicy &policy = default_policy());
  ~ZPacker();
  ZPacker(ZPacker &&) noexcept;
  ZPacker &operator=(ZPacker &&) noexcept;

  // All of `data` into `out` (z_bound(size, bits) bytes), the last code
  // held back for finish(). Throws std::invalid_argument past most_size.
  void pack(const uint8_t *data, size_t size, uint8_t *out);
  // The block's end (see z_pack_block); returns the bytes written to `out`.
  size_t finish(bool last, uint64_t *codes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same into a vector (for callers that do not mind the copy).
std::vector<uint8_t> z_pack_block(const uint8_t *data, size_t size, int bits, bool last,
                                  uint64_t *codes,
                                  const ClearPolicy &policy = default_policy());

// .lzw: one dictionary for the whole input, never cleared.

size_t cwlz_bound(size_t size);

// The whole .lzw file (header included) into `out` of cwlz_bound(size)
// bytes; returns its size. Throws std::overflow_error when the input needs
// more than cwlz::kMaxCodes codes.
size_t cwlz_pack(const uint8_t *data, size_t size, uint8_t *out, uint64_t *codes);
std::vector<uint8_t> cwlz_pack(const uint8_t *data, size_t size, uint64_t *codes);

}  // namespace lzw
