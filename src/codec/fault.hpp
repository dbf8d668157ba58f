// What the codec throws for what it cannot do, free of Python: the
// bindings turn each into its Python exception in one place
// (binding.hpp's translated()).
#pragma once

#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace lzw {

// Packed data that is damaged, truncated or of no format lzwpack reads:
// lzwpack.LZWError, with this message.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A thread the system would not start (no memory for its stack, a limit
// on threads), told apart from other system errors because it says
// nothing about the data or the files.
class ThreadStartError : public std::system_error {
 public:
  explicit ThreadStartError(std::error_code code) : std::system_error(code, "cannot start a thread") {}
};

// Makes the C++ runtime's thread-local state (where a thrown exception is
// kept) for the calling thread now. The runtime is loaded with the module,
// so glibc makes that state on its first use in each thread, with malloc,
// and aborts the process if malloc fails: first used in a catch of
// std::bad_alloc, it would be made just when memory has run out.
inline void make_exception_state() { (void)std::uncaught_exceptions(); }

// std::thread(body), throwing ThreadStartError when it cannot start. The
// thread makes its exception state first, while it has allocated nothing.
template <typename Body>
std::thread start_thread(Body &&body) {
  try {
    return std::thread([body = std::forward<Body>(body)]() mutable {
      make_exception_state();
      body();
    });
  } catch (const std::system_error &error) {
    throw ThreadStartError(error.code());
  }
}

}  // namespace lzw
