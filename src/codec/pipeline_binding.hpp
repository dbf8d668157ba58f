// What the bindings of the parallel pack and unpack share: the GIL let go
// while native threads run, taken back only to call Python (a read or
// write callable, progress, the signal handlers); the input and output as
// a callable or a descriptor; pieces of output handed to write() without
// a copy; and the errors of descriptors turned into Python ones.
#pragma once

#include "module.hpp"  // Python.h first

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "pipeline.hpp"

namespace lzw {

// How often a thread waiting for native ones runs Python's signal
// handlers, and calls progress() when the output is a descriptor.
inline constexpr std::chrono::milliseconds kPoll{50};

// The GIL let go for the guard's life (binding.hpp's guard), taken back
// for calls into Python. A handler that raises, or a callable that fails,
// throws Stopped out of check()/call() with the exception set.
class Released : public GilReleased {
 public:
  // body() with the GIL, which returns 0 or -1 with an exception.
  template <typename Body>
  void call(Body &&body) {
    if (with_gil(std::forward<Body>(body)) < 0) throw Stopped{};
  }
  void check_signals() {
    call([] { return PyErr_CheckSignals(); });
  }
  // check_signals(), as a descriptor's read or write is interrupted.
  const std::function<void()> &on_interrupt() { return on_interrupt_; }
  // Every kPoll or so: the signal handlers, then progress(count()).
  void now_and_then(PyObject *progress, const std::function<uint64_t()> &count);

 private:
  std::function<void()> on_interrupt_ = [this] { check_signals(); };
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A read or write argument: a callable, or a file descriptor given as an
// int (fd >= 0 then). 0, or -1 with TypeError/ValueError.
struct Stream {
  PyObject *callable = nullptr;
  int fd = -1;
  int set(PyObject *object, const char *name);
  bool native() const { return fd >= 0; }
};

// What a streaming call returns: (bytes read, codes), and the bytes written
// when the output is a descriptor.
PyObject *stream_counts(const Stream &out, uint64_t read, uint64_t codes, uint64_t written);

// Hands `piece` to write() as a read-only bytes-like object that owns its
// buffer (given back to `spares` once dropped): 0, or -1 with the exception.
int write_piece(PyObject *write, Piece &&piece, const std::shared_ptr<PieceSpares> &spares);

// call() (run inside translated()) with the descriptors' errors as Python
// ones: OSError of the errno with `filename` the descriptor's number (the
// input's or the output's, as StreamError tells); Shrank as EOFError.
PyObject *stream_errors(int in_fd, int out_fd, const std::function<PyObject *()> &call);

// Makes the Output type ready; 0, or -1 with the exception.
int ready_piece_type();

}  // namespace lzw
