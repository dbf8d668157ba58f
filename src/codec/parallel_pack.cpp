// pack_stream's workers (see parallel_pack.hpp).
#include "parallel_pack.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "fault.hpp"

namespace lzw {
namespace {

// pread `size` bytes at `offset`, whatever the file gives at a time.
ReadError read_at(int fd, uint8_t *into, size_t size, uint64_t offset, int *error_number) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error_number = errno;
      return ReadError::kErrno;
    }
    if (got == 0) return ReadError::kShrank;
    done += static_cast<size_t>(got);
  }
  return ReadError::kNone;
}

}  // namespace

Memory allocate(size_t size) {
  Memory memory(static_cast<uint8_t *>(std::malloc(size ? size : 1)));
  if (!memory) throw std::bad_alloc();
  return memory;
}

void pack_slot(Slot &slot, ZPacker &packer, int fd) noexcept {
  try {
    if (fd >= 0) {
      slot.error = read_at(fd, slot.input.get(), slot.size, slot.offset, &slot.error_number);
      if (slot.error != ReadError::kNone) return;
      slot.data = slot.input.get();
    }
    packer.pack(slot.data, slot.size, slot.output.get());
    slot.packed = packer.finish(slot.last, &slot.codes);
  } catch (...) {
    slot.failure = std::current_exception();
  }
}

void Workers::grow(int count) {
  while (static_cast<int>(threads_.size()) < count)
    threads_.push_back(start_thread([this] { run(); }));
}

void Workers::queue(Slot *slot) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    slot->done = false;
    queued_.push_back(slot);
  }
  wake_.notify_one();
}

bool Workers::wait(Slot *slot, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return done_.wait_for(hold, timeout, [slot] { return slot->done; });
}

void Workers::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    queued_.clear();
  }
  wake_.notify_all();
  for (std::thread &thread : threads_) thread.join();
  threads_.clear();
}

void Workers::run() {
  std::unique_ptr<ZPacker> packer;
  for (;;) {
    Slot *slot = nullptr;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      wake_.wait(hold, [this] { return stopping_ || !queued_.empty(); });
      if (stopping_) return;
      slot = queued_.front();
      queued_.pop_front();
    }
    try {
      if (!packer) packer = std::make_unique<ZPacker>(bits_, kBlockSize);
      pack_slot(*slot, *packer, fd_);
    } catch (...) {
      slot->failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      slot->done = true;
    }
    done_.notify_all();
  }
}

}  // namespace lzw
