// The parallel pack behind pack_stream, free of Python, on the ordered
// pipeline (pipeline.hpp): blocks of an input (BLOCK_SIZE each, kBlockSize
// in encoder.hpp) packed by workers, each running block with a dictionary
// made once and reused, the output taken in order by the caller
// (encoder_binding.cpp).
//
// Memory: a block in flight holds kBlockSize bytes of input (none when the
// input is in memory already) and an output buffer of z_bound(kBlockSize)
// bytes (8.4 MiB at 16 bits, of which only what a block packs to is ever
// touched: 1-2 MiB for text, 4.5 for random bytes); a running block holds
// a dictionary of LZW_PACK_DICTIONARY_MIB MiB. All of it is made once and
// reused block after block. With one job there are no threads and one
// block; with N jobs at most 2N blocks are in flight, those read and not
// yet handed over included: 2 x 12.4 + 0.69, at most LZW_PACK_THREAD_MIB
// MiB a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "encoder.hpp"
#include "pipeline.hpp"

// Quoted by the binding's docstring.
#define LZW_PACK_DICTIONARY_MIB 0.69
#define LZW_PACK_THREAD_MIB 26

namespace lzw {

// A file read with pread that ended before the size it was said to have.
class Shrank : public std::runtime_error {
 public:
  Shrank() : std::runtime_error("file shrank while it was being packed") {}
};

// pread `size` bytes at `offset`, whatever the file gives at a time; throws
// StreamError, or Shrank at the end of the file.
void read_at(int fd, uint8_t *into, size_t size, uint64_t offset);

// The input of a pack.
struct PackSource {
  const uint8_t *data = nullptr;  // a buffer of `size` bytes
  int fd = -1;                    // `size` bytes from `offset`, read with pread
  uint64_t offset = 0;
  uint64_t size = 0;
  int stream = -1;                // read to its end
  bool fed = false;               // blocks pushed by the caller (push_block)
};

class ParallelPack {
 public:
  // `jobs` packing threads and, for a descriptor read to its end, a
  // producer thread that reads it. Throws ThreadStartError,
  // std::bad_alloc, std::invalid_argument (bits).
  ParallelPack(int jobs, int bits, const PackSource &source);
  ParallelPack(const ParallelPack &) = delete;
  ParallelPack &operator=(const ParallelPack &) = delete;

  Pipeline &pipeline() { return pipeline_; }
  // For a buffer or a file read with pread, from the caller, when the
  // pipeline has room: pushes the next block; false once all are (the
  // pipeline is closed then).
  bool push_next();
  // For a fed source: a buffer of kBlockSize bytes to read a block into,
  // and the push of the block read (once it is known whether it is the
  // last), when the pipeline has room.
  Piece input_buffer();
  void push_block(Piece input, size_t size, bool last);
  // Bytes of input pushed so far.
  uint64_t bytes_in() const { return in_.load(std::memory_order_relaxed); }

 private:
  struct Block;
  std::shared_ptr<Block> block(Piece input);
  void produce();
  void pack(const uint8_t *data, size_t size, bool last, Piece output, Pipeline::Emitter &out);

  int bits_;
  PackSource source_;
  uint64_t next_ = 0;
  std::atomic<uint64_t> in_{0};
  Spares<Piece> inputs_;
  Spares<std::unique_ptr<ZPacker>> packers_;
  Pipeline pipeline_;  // last: stopped and joined before the rest goes
};

}  // namespace lzw
