// Threads that run tasks queued for them, free of Python: started as the
// tasks come (never more than asked for, none before the first task), each
// with the asynchronous signals blocked, so that a signal reaches a thread
// of the caller's (where the interpreter runs its handlers) and no system
// call of these threads is cut short by one. Every thread is joined by
// stop() and by the destructor, on every way out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lzw {

class ThreadPool {
 public:
  explicit ThreadPool(int most) : most_(most < 1 ? 1 : most) {}
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;
  ~ThreadPool() { stop(); }

  // Queues `task`, starting a thread for it when none is idle and fewer
  // than `most` run. Throws ThreadStartError when no thread runs and none
  // can start (the task is not queued then), std::bad_alloc. A task must
  // not throw: what it lets out ends the process.
  void submit(std::function<void()> task);
  // Starts threads until `count` run (at most `most`), before any task;
  // throws ThreadStartError at the first that cannot start.
  void start(int count);
  // Drops the tasks not yet started and joins every thread.
  void stop() noexcept;
  size_t threads() const { return threads_.size(); }

 private:
  void run();

  int most_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queued_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// start_thread(body) with the asynchronous signals blocked in the thread.
std::thread start_quiet_thread(std::function<void()> body);

}  // namespace lzw
