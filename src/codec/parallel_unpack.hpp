// The parallel unpack of a .Z stream, free of Python, on the ordered
// pipeline (pipeline.hpp): parallel_unpack_binding.cpp drives it.
//
// The cutter, the pipeline's producer, scans the codes without decoding
// them (Scanner) and cuts the stream into tasks of about kTaskBytes (the
// first few smaller): at stretch starts, where a CLEAR gives a fresh
// dictionary, and inside a dictionary that is full and stays so, where
// decoding needs only the codes that filled it (read again by the task,
// for its entries: at 16 bits 65,280 codes, a quarter of a task's). A task
// runs up to its size further to end at a stretch start rather than inside
// a full dictionary, so that the next one needs no dictionary made again.
// Workers decode the tasks; the caller takes their output in order. The
// first fault in the stream's order comes after the output before it, as
// from the serial decoder. The cutter reads a descriptor itself or is fed
// the input.
//
// Memory, for each of `jobs` threads: its decoder (Decoder::kBuffer of
// output, the dictionary, the task it decodes), the bytes of a second task
// waiting (twice kTaskBytes, and the codes that fill a dictionary), and the
// output of two tasks not yet taken (kTaskOutput each, and a piece in the
// making): at most LZW_UNPACK_THREAD_MIB MiB a thread (checked against
// these constants in parallel_unpack.cpp). Task inputs, output pieces and
// decoders are reused once done with (Spares): a new one is made only
// when none is spare, so there are never more than were in use at once.
//
// On many threads the speed is bound by what is done in order: reading
// and scanning on the cutter, writing on the caller's thread, each
// overlapping the other; buffers reused rather than fresh from the system
// keep page faults out of both. The input on its way to a fed cutter is at
// most kChunksAhead chunks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "pipeline.hpp"

// Quoted by the binding's docstring.
#define LZW_UNPACK_THREAD_MIB 16

namespace lzw {

inline constexpr size_t kUnpackThreadBytes = size_t{LZW_UNPACK_THREAD_MIB} << 20;
// Input a worker is given at a time, about.
inline constexpr uint64_t kTaskBytes = uint64_t{1} << 19;
// Output pieces small enough to stay in a core's cache while they are made
// and taken.
inline constexpr size_t kPiece = size_t{1} << 18;
// Output of a task held before its worker waits for it to be taken.
inline constexpr size_t kTaskOutput = size_t{4} << 20;
// Input chunks on their way to a fed cutter, and the size the cutter reads
// a descriptor in.
inline constexpr size_t kChunksAhead = 2;
inline constexpr size_t kReadSize = size_t{1} << 20;

// File bytes from `base` on, `size` of them at data(), and 8 zero bytes
// after them; bytes dropped from the front are moved away only once as many
// are dropped as are kept.
struct Input {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
  size_t begin = 0, size = 0;
  uint64_t base = 0;
  const uint8_t *data() const { return bytes.data() + begin; }
  uint64_t end() const { return base + size; }
  void drop(size_t count) {
    begin += count;
    size -= count;
    base += count;
  }
  // Room for `count` more bytes, filled by the caller, then grew(count).
  uint8_t *room(size_t count);
  void grew(size_t count) {
    size += count;
    std::memset(bytes.data() + begin + size, 0, 8);
  }
};

struct Task {
  uint64_t start = 0;             // file offset of data[0], a cut
  std::vector<uint8_t> data;      // up to the next cut, or the end
  uint64_t j = 0, stretch = 0;    // see Scanner::Cut
  std::shared_ptr<const std::vector<uint8_t>> fill;  // j > 0: [stretch, fill_end)
};

class ParallelUnpack {
 public:
  // `jobs` decoding threads and the cutter for the codes after a .Z header
  // of `bits` and `block_mode`. `input` holds the first bytes after the
  // header (from file offset z::kHeaderSize); the rest is read from `fd`
  // when it is >= 0 (to its end, on the cutter's thread) or fed to the
  // pipeline. `margin`: the Scanner's (for tests). Throws ThreadStartError
  // (nothing left running) or std::bad_alloc.
  ParallelUnpack(int jobs, int bits, bool block_mode, uint64_t task_bytes, Input input, int fd,
                 uint64_t margin = 4096);
  ParallelUnpack(const ParallelUnpack &) = delete;
  ParallelUnpack &operator=(const ParallelUnpack &) = delete;

  Pipeline &pipeline() { return pipeline_; }
  // Bytes the cutter has read from the descriptor so far.
  uint64_t bytes_read() const { return read_.load(std::memory_order_relaxed); }

 private:
  void cut();
  bool more_input(Input &input);
  void decode(Task &task, Pipeline::Emitter &out);

  int bits_;
  bool block_mode_;
  uint64_t task_bytes_;
  int fd_;
  uint64_t margin_;
  uint64_t fill_codes_ = 0;
  Input start_;
  std::atomic<uint64_t> read_{0};
  Spares<std::vector<uint8_t>> inputs_;
  Spares<std::unique_ptr<Decoder>> decoders_;
  Pipeline pipeline_;  // last: stopped and joined before the rest goes
};

}  // namespace lzw
