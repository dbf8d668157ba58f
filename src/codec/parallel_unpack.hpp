// The parallel unpack of a .Z stream, free of Python: a pool of threads
// that a caller feeds with the stream's bytes and drains of its output in
// order (parallel_unpack_binding.cpp is that caller for unpack_parallel).
//
// A cutter thread scans the codes without decoding them (Scanner) and cuts
// the stream into tasks of about kTaskBytes: at stretch starts, where a
// CLEAR gives a fresh dictionary, and inside a dictionary that is full and
// stays so, where decoding needs only the codes that filled it (read again
// by the task, for its entries). Worker threads decode the tasks; the
// caller takes their output in order. The first fault in the stream's
// order comes after the output before it, as from the serial decoder.
//
// Memory, for each of `jobs` threads: its decoder (Decoder::kBuffer of
// output, the dictionary, the task it decodes), the bytes of a second task
// waiting (kTaskBytes, and the codes that fill a dictionary), and the
// output of two tasks not yet taken (kTaskOutput each, and a piece in the
// making): at most LZW_UNPACK_THREAD_MIB MiB a thread (checked against
// these constants in parallel_unpack.cpp). Task inputs and output pieces
// are reused once done with (Recycler): a new buffer is made only when
// none is spare, so there are never more than were in use at once.
//
// On many threads the speed is bound by what is done in order: reading and
// writing on the caller's thread, scanning and copying task inputs on the
// cutter, each overlapping the other; buffers reused rather than fresh from
// the system keep page faults out of both. The input on its way to the
// cutter is at most kChunksAhead chunks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoder.hpp"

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
// Input chunks on their way to the cutter.
inline constexpr size_t kChunksAhead = 2;

// Buffers given back for reuse, at most `most` of them: memory fresh from
// the system costs a page fault a page, which on many threads costs more
// than the copies that fill it.
class Recycler {
 public:
  explicit Recycler(size_t most) : most_(most) {}
  std::vector<uint8_t> take();
  void give(std::vector<uint8_t> &&buffer) noexcept;

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t most_;
};

// Output of a task: the first `size` bytes of `bytes`.
struct Piece {
  std::vector<uint8_t> bytes;
  size_t size = 0;
};

struct Task {
  uint64_t start = 0;             // file offset of data[0], a cut
  std::vector<uint8_t> data;      // up to the next cut, or the end
  uint64_t j = 0, stretch = 0;    // see Scanner::Cut
  std::shared_ptr<const std::vector<uint8_t>> fill;  // j > 0: [stretch, fill_end)
  // What came of it, under the pool's lock.
  std::deque<Piece> out;
  size_t held = 0;
  bool done = false;
  bool faulty = false;            // a fault of the data: `error` says what
  std::string error;
  std::exception_ptr failure;     // what else stopped it (no memory)
  uint64_t codes = 0;
};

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

class Pool {
 public:
  // What the caller is to do next (see next()).
  enum class Next { read, write, finished, failed };

  // Starts `jobs` workers and the cutter for the codes after a .Z header
  // of `bits` and `block_mode`; throws ThreadStartError (the threads
  // started are stopped first) or std::bad_alloc.
  Pool(int jobs, int bits, bool block_mode, uint64_t task_bytes);
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  ~Pool() { stop(); }

  // Output pieces, kept by whatever holds them once taken, which may
  // outlive the pool.
  const std::shared_ptr<Recycler> &pieces() const { return pieces_; }
  // A buffer for the next chunk put, from the cutter's spent ones.
  std::vector<uint8_t> chunk_buffer() { return chunk_spares_.take(); }

  // Input after the header, `last` with the end.
  void put(std::vector<uint8_t> chunk, bool last);

  // Waits up to `timeout` for something to do: input to put for the
  // cutter, output of the first task not yet taken (taken into `out`,
  // `done` set once that task has ended; pop() it then), the end, or the
  // cutter's failure (cut_failure()). False on a time-out.
  bool next(std::chrono::milliseconds timeout, Next &what, std::deque<Piece> &out, bool &done,
            std::shared_ptr<Task> &head);
  void pop();

  // Why the cutter stopped: no memory, or a fault of this code.
  std::exception_ptr cut_failure() const { return cut_failure_; }

  // Stops and joins every thread.
  void stop();

 private:
  void cutter();
  void cut();
  void work();
  void run(Task &task, std::unique_ptr<Decoder> &decoder);

  int bits_;
  bool block_mode_;
  uint64_t task_bytes_;
  size_t window_;
  uint64_t fill_codes_ = 0;
  std::mutex mutex_;
  std::condition_variable work_, ready_, room_, cut_;
  std::deque<std::shared_ptr<Task>> queue_;   // tasks no worker has taken
  std::deque<std::shared_ptr<Task>> order_;   // tasks not yet taken, in order
  std::deque<std::vector<uint8_t>> chunks_;   // input the cutter has not taken
  bool ended_ = false, cutter_hungry_ = false, cut_all_ = false;
  bool cut_failed_ = false;
  std::exception_ptr cut_failure_;
  bool stopping_ = false;
  std::shared_ptr<Recycler> inputs_, pieces_;
  Recycler chunk_spares_{kChunksAhead + 1};
  std::vector<std::thread> threads_;
};

}  // namespace lzw
