// The codec's threads (see thread_pool.hpp).
#include "thread_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <utility>

#include "fault.hpp"

namespace lzw {
namespace {

// Blocks the signals a process is sent for the guard's life, in the
// calling thread: a thread started meanwhile keeps them blocked. The
// signals of a fault of the thread itself stay as they are.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
      sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

}  // namespace

std::thread start_quiet_thread(std::function<void()> body) {
  SignalsBlocked blocked;
  return start_thread(std::move(body));
}

void ThreadPool::submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  queued_.push_back(std::move(task));
  if (idle_ < queued_.size() && threads_.size() < static_cast<size_t>(most_)) {
    try {
      threads_.reserve(threads_.size() + 1);
      threads_.push_back(start_quiet_thread([this] { run(); }));
    } catch (...) {
      // Those running take the task in turn; with none, nothing would.
      if (threads_.empty()) {
        queued_.pop_back();
        throw;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
}

void ThreadPool::start(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t wanted = static_cast<size_t>(count < most_ ? count : most_);
  threads_.reserve(wanted);
  while (threads_.size() < wanted) threads_.push_back(start_quiet_thread([this] { run(); }));
}

void ThreadPool::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queued_.clear();
  }
  wake_.notify_all();
  for (std::thread &thread : threads_) thread.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  idle_ = 0;
}

void ThreadPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> task = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken
    lock.lock();
  }
}

}  // namespace lzw
