// One ordered pipeline for the parallel pack and unpack, free of Python:
// a producer cuts the input into items in order, the workers of a
// ThreadPool run them side by side, and a consumer takes their output in
// the items' order, piece by piece.
//
// Bounded: at most `window` items are in flight (pushed and not yet taken
// to their end), and an item holds at most `held_most` bytes of output not
// yet taken before its work waits. Cancellable: cancel() (and the
// destructor) wakes every wait, and every thread, the producer's included,
// is joined before the pipeline goes. What a work throws (Fault, bad_alloc)
// is kept as an exception_ptr and handed to the consumer after the output
// before it, as is the producer's: the first failure in stream order, after
// everything before it.
//
// The producer runs on a thread of its own (start_producer) or on the
// consumer's thread between takes (next() tells when there is room). A
// producer that reads through the consumer's thread (a Python read()) gets
// its input as chunks fed to it (feed(), take_feed()).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "thread_pool.hpp"

namespace lzw {

// Memory left unwritten until used: its pages cost nothing before.
struct FreeDeleter {
  void operator()(uint8_t *p) const { std::free(p); }
};
using Memory = std::unique_ptr<uint8_t, FreeDeleter>;

// `size` bytes (one at least) of it; throws std::bad_alloc.
Memory allocate(size_t size);

// A piece of output: the first `size` of `capacity` bytes at `bytes`.
struct Piece {
  Memory bytes;
  size_t capacity = 0;
  size_t size = 0;

  Piece() = default;
  Piece(Piece &&other) noexcept
      : bytes(std::move(other.bytes)),
        capacity(std::exchange(other.capacity, 0)),
        size(std::exchange(other.size, 0)) {}
  Piece &operator=(Piece &&other) noexcept {
    bytes = std::move(other.bytes);
    capacity = std::exchange(other.capacity, 0);
    size = std::exchange(other.size, 0);
    return *this;
  }
  uint8_t *data() const { return bytes.get(); }
  // At least `count` bytes of room; what was held goes if it is too small.
  void reserve(size_t count) {
    if (capacity >= count) return;
    bytes.reset();
    capacity = 0;
    bytes = allocate(count);
    capacity = count;
  }
};

// Whether a buffer given back is worth keeping.
inline bool holds(const Piece &piece) { return piece.capacity != 0; }
inline bool holds(const std::vector<uint8_t> &bytes) { return bytes.capacity() != 0; }
template <typename T>
bool holds(const std::unique_ptr<T> &object) {
  return object != nullptr;
}

// Buffers given back for reuse, at most `most` of them: memory fresh from
// the system costs a page fault a page, which on many threads costs more
// than the work that fills it.
template <typename Buffer>
class Spares {
 public:
  explicit Spares(size_t most) : most_(most) {}
  Buffer take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return Buffer{};
    Buffer buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void give(Buffer &&buffer) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < most_ && holds(buffer)) {
      try {
        spare_.push_back(std::move(buffer));
        return;
      } catch (const std::bad_alloc &) {
      }
    }
    Buffer gone = std::move(buffer);
  }

  // A spare (or an empty one) for a scope, given back however it ends.
  class Lease {
   public:
    explicit Lease(Spares &spares) : spares_(spares), value(spares.take()) {}
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease() { spares_.give(std::move(value)); }

   private:
    Spares &spares_;

   public:
    Buffer value;
  };

 private:
  std::mutex mutex_;
  std::vector<Buffer> spare_;
  size_t most_;
};

using PieceSpares = Spares<Piece>;

// A read or write of a descriptor that failed: `output` tells which side.
class StreamError : public std::system_error {
 public:
  StreamError(int error_number, bool output)
      : std::system_error(error_number, std::generic_category(),
                          output ? "cannot write the output" : "cannot read the input"),
        output_(output) {}
  bool output() const { return output_; }

 private:
  bool output_;
};

// What a wait on the caller's side was cut short by (a signal handler that
// raised, for the bindings): thrown to unwind, carrying nothing.
struct Stopped {};

class Pipeline {
 public:
  struct Item;
  // A work's way to hand out its output.
  class Emitter {
   public:
    // A buffer for a piece, a spare one when there is one.
    Piece piece() { return pipeline_.pieces_->take(); }
    // Hands out the next piece; waits while the item holds `held_most`
    // bytes not taken. False once cancelled: the work is to return.
    bool put(Piece &&piece);
    // Counts the consumer gets with the item's end: the codes and input
    // bytes, for the codec.
    void count(uint64_t codes, uint64_t bytes = 0) {
      codes_ = codes;
      bytes_ = bytes;
    }
    bool cancelled() const { return pipeline_.cancelled_.load(std::memory_order_relaxed); }

   private:
    friend class Pipeline;
    Emitter(Pipeline &pipeline, Item &item) : pipeline_(pipeline), item_(item) {}
    Pipeline &pipeline_;
    Item &item_;
    uint64_t codes_ = 0, bytes_ = 0;
  };
  using Work = std::function<void(Emitter &)>;

  struct Item {
    Work work;
    std::deque<Piece> out;  // under the lock, as the rest
    size_t held = 0;
    bool done = false;
    uint64_t codes = 0, bytes = 0;
    std::exception_ptr failure;
  };

  // What next() found.
  enum class Event {
    output,    // pieces of the first item (perhaps none), and its end if `ended`
    hungry,    // the producer waits for a chunk: feed() one
    room,      // an item may be pushed (when asked for)
    finished,  // every item taken, the producer closed
    failed,    // the producer's failure, after every item: `failure`
    timed_out,
    cancelled,  // cancel() was called
  };
  struct Taken {
    std::deque<Piece> pieces;
    bool ended = false;
    uint64_t codes = 0, bytes = 0;  // the item's counts, once ended
    std::exception_ptr failure;
  };

  // `workers` threads at most, started as items come; the chunks fed are
  // at most `feed_ahead` ahead of the producer; pieces given back are kept
  // for reuse up to `spare_pieces` of them (0: two an item in flight and a
  // few, for items of a piece or two).
  Pipeline(int workers, size_t window, size_t held_most, size_t feed_ahead = 2,
           size_t spare_pieces = 0);
  Pipeline(const Pipeline &) = delete;
  Pipeline &operator=(const Pipeline &) = delete;
  ~Pipeline() { cancel(); }

  // The spare pieces, which a piece may go back to after the pipeline
  // has gone.
  const std::shared_ptr<PieceSpares> &pieces() const { return pieces_; }

  // Starts the `workers` threads now rather than as items come (see
  // ThreadPool::start).
  void start_workers(int count) { pool_.start(count); }

  // -- The producer's side (one thread at a time).
  // Waits until an item may be pushed; false once cancelled.
  bool wait_room();
  // The next item in order. Throws ThreadStartError (no worker runs),
  // std::bad_alloc.
  void push(Work work);
  // No more items; `failure` comes after every item pushed.
  void close(std::exception_ptr failure = nullptr);
  // Runs body() on a thread of its own (ThreadStartError if none starts);
  // the pipeline is closed when it returns, with what it throws.
  void start_producer(std::function<void()> body);
  // The next chunk fed, empty at the end of the input; false once
  // cancelled.
  bool take_feed(std::vector<uint8_t> &chunk);
  // A spent chunk's buffer, for the consumer's next one.
  void give_chunk(std::vector<uint8_t> &&chunk) { chunks_.give(std::move(chunk)); }
  // A descriptor that turns readable on cancel(), for a producer's poll;
  // made on the first call (std::system_error if none can be made).
  int cancel_fd();

  // -- The consumer's side (one thread).
  // Waits up to `timeout` for something to do; `want_room`: whether room
  // for a push is of use. Output comes before room; an item that ended is
  // popped, its failure (if any) in `taken`.
  Event next(std::chrono::milliseconds timeout, Taken &taken, bool want_room = false);
  // A chunk for the producer, `last` with the end.
  void feed(std::vector<uint8_t> chunk, bool last);
  std::vector<uint8_t> chunk_buffer() { return chunks_.take(); }

  // Stops every work and the producer, and joins every thread. Idempotent.
  void cancel() noexcept;
  bool cancelled() const { return cancelled_.load(); }

 private:
  void run(const std::shared_ptr<Item> &item) noexcept;
  bool ready(Event &event, bool want_room);

  size_t window_, held_most_, feed_ahead_;
  std::shared_ptr<PieceSpares> pieces_;
  Spares<std::vector<uint8_t>> chunks_;
  std::mutex mutex_;
  // consumer_: something for next(); room_: the producer's wait for room
  // or a chunk; taken_: the works' wait for their output to be taken.
  std::condition_variable consumer_, room_, taken_;
  std::deque<std::shared_ptr<Item>> order_;  // in flight, in order
  bool closed_ = false;
  std::exception_ptr close_failure_;
  std::deque<std::vector<uint8_t>> feed_;
  bool feed_ended_ = false, producer_hungry_ = false, feeding_ = false;
  std::atomic<bool> cancelled_{false};
  int cancel_fd_ = -1;
  std::thread producer_;
  ThreadPool pool_;  // last: its threads go first
};

// -- Reads and writes of descriptors, for the producers and consumers.

// Up to `size` bytes of `fd` into `into`: the bytes read, 0 at the end.
// EINTR is retried; a descriptor that is no regular file is polled
// together with `cancel_fd` (when >= 0), and 0 is returned once that
// turns readable. Throws StreamError.
// On EINTR (only a thread that takes signals sees it), interrupted() is
// called first, when given: it throws to stop.
size_t read_some(int fd, uint8_t *into, size_t size, int cancel_fd,
                 const std::function<void()> &interrupted = {});
// As many as the file gives up to `size`: fewer only at its end.
size_t read_full(int fd, uint8_t *into, size_t size, int cancel_fd, bool &ended,
                 const std::function<void()> &interrupted = {});
// All `size` bytes to `fd`, whatever it takes at a time. On EINTR or a
// write cut short, interrupted() is asked whether to go on (it throws to
// stop). Throws
// StreamError.
void write_all(int fd, const uint8_t *data, size_t size,
               const std::function<void()> &interrupted);

}  // namespace lzw
