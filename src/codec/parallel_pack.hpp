// The threads behind pack_stream, free of Python: blocks of an input
// (BLOCK_SIZE each, kBlockSize in encoder.hpp) packed by workers, each with
// a dictionary of its own made once, while the caller reads and writes
// them in order (encoder_binding.cpp is that caller).
//
// Memory: a block in flight holds kBlockSize bytes of input (none when the
// input is in memory already) and an output buffer of z_bound(kBlockSize)
// bytes (8.4 MiB at 16 bits, of which only what a block packs to is ever
// touched: 1-2 MiB for text, 4.5 for random bytes); a thread holds a
// dictionary of LZW_PACK_DICTIONARY_MIB MiB. All of it is made once and
// reused block after block. With one job there are no threads and one
// block; with N jobs at most 2N blocks are in flight: 2 x 12.4 + 0.44, at
// most LZW_PACK_THREAD_MIB MiB a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "encoder.hpp"

// Quoted by the binding's docstring.
#define LZW_PACK_DICTIONARY_MIB 0.44
#define LZW_PACK_THREAD_MIB 26

namespace lzw {

// Memory left unwritten until used: its pages cost nothing before.
struct FreeDeleter {
  void operator()(uint8_t *p) const { std::free(p); }
};
using Memory = std::unique_ptr<uint8_t, FreeDeleter>;

// `size` bytes (one at least) of it; throws std::bad_alloc.
Memory allocate(size_t size);

// Why a block was not packed, but for what is thrown.
enum class ReadError { kNone, kErrno, kShrank };

// A block's buffers and what became of it.
struct Slot {
  Memory input, output;
  const uint8_t *data = nullptr;
  size_t size = 0;
  uint64_t offset = 0;  // in the file, for pread
  bool last = false;
  bool done = false;
  size_t packed = 0;
  uint64_t codes = 0;
  ReadError error = ReadError::kNone;
  int error_number = 0;
  std::exception_ptr failure;  // what a worker caught (no memory)

  bool failed() const { return error != ReadError::kNone || failure; }
  void reset() {
    error = ReadError::kNone;
    failure = nullptr;
  }
};

// Fills slot.data/size from the file `fd` (when it is one, at
// slot.offset) and packs it. Never throws: what would is kept in
// slot.failure.
void pack_slot(Slot &slot, ZPacker &packer, int fd) noexcept;

// The packing threads: each takes the next queued slot, packs it with its
// own dictionary and marks it done. Joined by the destructor, after the
// stop, on every way out.
class Workers {
 public:
  Workers(int bits, int fd) : bits_(bits), fd_(fd) {}
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;
  ~Workers() { stop(); }

  // At least `count` threads running; throws ThreadStartError.
  void grow(int count);
  void queue(Slot *slot);
  // Waits up to `timeout` for the slot; true once it is done.
  bool wait(Slot *slot, std::chrono::milliseconds timeout);
  void stop();

 private:
  void run();

  int bits_, fd_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Slot *> queued_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lzw
