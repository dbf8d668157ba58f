// What the codec throws for what it cannot do, free of Python: the
// bindings turn each into its Python exception in one place
// (binding.hpp's translated()).
#pragma once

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

// std::thread(body), throwing ThreadStartError when it cannot start.
template <typename Body>
std::thread start_thread(Body &&body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error &error) {
    throw ThreadStartError(error.code());
  }
}

}  // namespace lzw
