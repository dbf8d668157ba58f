// The ordered pipeline (see pipeline.hpp).
#include "pipeline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "fault.hpp"

namespace lzw {

// Runs work items on a thread pool and hands their output to one consumer in the order the items
// were pushed. The producer waits in wait_room(), then push() queues the item and submits it;
// run() executes its work, whose put() parks pieces on the item; next() takes them from the front
// item alone. One mutex guards the queues, and three condition variables carry the wake-ups.
// cancel() wakes the waits, joins the threads and only then empties the queues. The free functions
// at the end read and write descriptors through interruptions and non-blocking modes.
Memory allocate(size_t size) {
  Memory memory(static_cast<uint8_t *>(std::malloc(size ? size : 1)));
  if (!memory) throw std::bad_alloc();
  return memory;
}

bool Pipeline::Emitter::put(Piece &&piece) {
  if (!piece.size) pipeline_.pieces_->give(std::move(piece));
  std::unique_lock<std::mutex> lock(pipeline_.mutex_);
  if (piece.size) {
    item_.held += piece.size;
    item_.out.push_back(std::move(piece));
    pipeline_.consumer_.notify_one();
  }
  // The piece is queued before the wait, so an item can go over the limit by its last piece: with
  // held_most 100 and pieces of 60, the second put leaves 120 held and waits until next() sets it
  // back to 0.
  pipeline_.taken_.wait(lock, [&] {
    return pipeline_.cancelled_.load(std::memory_order_relaxed) ||
           item_.held < pipeline_.held_most_;
  });
  return !pipeline_.cancelled_.load(std::memory_order_relaxed);
}

// A window of 0 is raised to 1, or wait_room() would block until cancelled. With window 8 and
// spare_pieces 0, up to 2 * 8 + 4 = 20 pieces are kept.
Pipeline::Pipeline(int workers, size_t window, size_t held_most, size_t feed_ahead,
                   size_t spare_pieces)
    : window_(window < 1 ? 1 : window),
      held_most_(held_most),
      feed_ahead_(feed_ahead),
      // Pieces: those of the items in flight and a few the consumer holds.
      pieces_(std::make_shared<PieceSpares>(spare_pieces ? spare_pieces : 2 * window_ + 4)),
      chunks_(feed_ahead + 1),
      pool_(workers) {}

bool Pipeline::wait_room() {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return cancelled_.load() || order_.size() < window_; });
  return !cancelled_.load();
}

void Pipeline::push(Work work) {
  auto item = std::make_shared<Item>();
  item->work = std::move(work);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_.load()) return;
    order_.push_back(item);
  }
  try {
    pool_.submit([this, item] { run(item); });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An item that no worker will run never becomes done, and would block next() at the front of
    // the queue.
    order_.pop_back();
    throw;
  }
}

void Pipeline::close(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first close wins: a body that closed with a failure keeps it when start_producer() closes
  // again.
  if (closed_) return;
  closed_ = true;
  close_failure_ = std::move(failure);
  consumer_.notify_one();
}

void Pipeline::start_producer(std::function<void()> body) {
  producer_ = start_quiet_thread([this, body = std::move(body)] {
    try {
      body();
      close();
    } catch (...) {
      close(std::current_exception());
    }
  });
}

bool Pipeline::take_feed(std::vector<uint8_t> &chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  feeding_ = true;
  producer_hungry_ = true;
  consumer_.notify_one();
  room_.wait(lock, [&] { return cancelled_.load() || !feed_.empty() || feed_ended_; });
  producer_hungry_ = false;
  if (cancelled_.load()) return false;
  // The wait ended with nothing queued, so feed_ended_ is set; the empty chunk tells the caller
  // so, on repeated calls too.
  if (feed_.empty()) {
    chunk.clear();
  } else {
    chunk = std::move(feed_.front());
    feed_.pop_front();
  }
  consumer_.notify_one();  // room for the next chunk
  return true;
}

int Pipeline::cancel_fd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancel_fd_ < 0) {
    cancel_fd_ = ::eventfd(cancelled_.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel_fd_ < 0) throw std::system_error(errno, std::generic_category());
  }
  return cancel_fd_;
}

bool Pipeline::ready(Event &event, bool want_room) {
  if (cancelled_.load()) return event = Event::cancelled, true;
  const bool feed_open = feeding_ && !feed_ended_;
  // The producer waits for input: that before output.
  if (feed_open && producer_hungry_ && feed_.empty()) return event = Event::hungry, true;
  // Only the front item counts: a later one that is done waits its turn. A front item done without
  // output still gives the event, so that its end is taken.
  if (!order_.empty() && (!order_.front()->out.empty() || order_.front()->done))
    return event = Event::output, true;
  if (feed_open && feed_.size() < feed_ahead_) return event = Event::hungry, true;
  if (want_room && !closed_ && order_.size() < window_) return event = Event::room, true;
  if (closed_ && order_.empty())
    return event = close_failure_ ? Event::failed : Event::finished, true;
  return false;
}

Pipeline::Event Pipeline::next(std::chrono::milliseconds timeout, Taken &taken,
                               bool want_room) {
  taken.pieces.clear();
  taken.ended = false;
  taken.codes = taken.bytes = 0;
  taken.failure = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  Event event = Event::timed_out;
  if (!consumer_.wait_for(lock, timeout, [&] { return ready(event, want_room); }))
    return Event::timed_out;
  if (event == Event::failed) taken.failure = close_failure_;
  if (event != Event::output) return event;
  Item &head = *order_.front();
  taken.pieces.swap(head.out);
  head.held = 0;
  // Works of several items wait here, each on its own held count, so waking just one could pick
  // the wrong one.
  taken_.notify_all();
  if (head.done) {
    taken.ended = true;
    taken.codes = head.codes;
    taken.bytes = head.bytes;
    taken.failure = head.failure;
    order_.pop_front();
    room_.notify_all();
  }
  return event;
}

void Pipeline::feed(std::vector<uint8_t> chunk, bool last) {
  std::lock_guard<std::mutex> lock(mutex_);
  // take_feed() gives an empty chunk to mean the end, so one is never queued as data.
  if (!chunk.empty()) feed_.push_back(std::move(chunk));
  if (last) feed_ended_ = true;
  room_.notify_all();
}

void Pipeline::cancel() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so that a thread between testing its condition and going to sleep cannot
    // miss the notify below.
    cancelled_.store(true);
    if (cancel_fd_ >= 0) {
      const uint64_t one = 1;
      // A counter far from full: never fails but for a bad descriptor.
      (void)!::write(cancel_fd_, &one, sizeof one);
    }
  }
  consumer_.notify_all();
  room_.notify_all();
  taken_.notify_all();
  // Joined without the lock, which the ending threads need, and before the descriptor is closed,
  // since the producer may still be polling it.
  if (producer_.joinable()) producer_.join();
  pool_.stop();
  std::lock_guard<std::mutex> lock(mutex_);
  order_.clear();
  feed_.clear();
  if (cancel_fd_ >= 0) {
    ::close(cancel_fd_);
    cancel_fd_ = -1;
  }
}

void Pipeline::run(const std::shared_ptr<Item> &item) noexcept {
  Emitter emitter(*this, *item);
  std::exception_ptr failure;
  try {
    if (!cancelled_.load()) item->work(emitter);
  } catch (...) {
    failure = std::current_exception();
  }
  // Counts, failure and done change under one lock, so next() sees them together, after the last
  // piece put.
  std::lock_guard<std::mutex> lock(mutex_);
  item->work = nullptr;
  item->codes = emitter.codes_;
  item->bytes = emitter.bytes_;
  item->failure = std::move(failure);
  item->done = true;
  consumer_.notify_one();
}

// ---------------------------------------------------------------------------

size_t read_some(int fd, uint8_t *into, size_t size, int cancel_fd,
                 const std::function<void()> &interrupted) {
  bool poll_first = false;
  if (cancel_fd >= 0) {
    struct stat info;
    poll_first = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
  }
  for (;;) {
    if (poll_first) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          if (interrupted) interrupted();
          continue;
        }
        throw StreamError(errno, false);
      }
      // Cancellation gives 0 just as the end of the input does; a caller has to ask the pipeline
      // to tell them apart.
      if (fds[1].revents) return 0;
      // POLLHUP or POLLERR as well as POLLIN: read() tells which.
    }
    const ssize_t got = ::read(fd, into, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) {
      if (interrupted) interrupted();
      continue;
    }
    // A descriptor left non-blocking by whoever gave it: wait in poll.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd in = {fd, POLLIN, 0};
      if (cancel_fd >= 0) {
        poll_first = true;
      } else if (::poll(&in, 1, -1) < 0 && errno == EINTR && interrupted) {
        interrupted();
      }
      continue;
    }
    throw StreamError(errno, false);
  }
}

size_t read_full(int fd, uint8_t *into, size_t size, int cancel_fd, bool &ended,
                 const std::function<void()> &interrupted) {
  size_t done = 0;
  while (done < size) {
    const size_t got = read_some(fd, into + done, size - done, cancel_fd, interrupted);
    if (got == 0) {
      // Set only when a read gives 0, and never cleared here: with size 8, a file of 8 bytes
      // leaves it alone, and the next call returns 0 and sets it.
      ended = true;
      break;
    }
    done += got;
  }
  return done;
}

void write_all(int fd, const uint8_t *data, size_t size,
               const std::function<void()> &interrupted) {
  while (size) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) {
        if (interrupted) interrupted();
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd out = {fd, POLLOUT, 0};
        if (::poll(&out, 1, -1) < 0 && errno == EINTR && interrupted) interrupted();
        continue;
      }
      throw StreamError(errno, true);
    }
    // With 100 bytes to go and 60 taken, the loop goes round again for the 40 left.
    data += put;
    size -= static_cast<size_t>(put);
    // A signal that comes once some bytes are written cuts the write short
    // rather than failing it.
    if (size && interrupted) interrupted();
  }
}

}  // namespace lzw
