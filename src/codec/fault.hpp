// What the codec throws for what it cannot do, free of Python: the
// bindings turn each into its Python exception in one place
// (binding.hpp's translated()). A fault of the data is a value, a kind
// and its fields, worded by one table (kFaultFormats).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace lzw {

// What is wrong with packed data that is damaged, truncated or of no
// format lzwpack reads.
enum class FaultKind : uint8_t {
  empty_input,
  short_header,              // value: bytes held, limit: the header's size
  bad_magic,
  reserved_flags,            // value: the reserved bits set, offset: the flags' byte
  unsupported_bits,          // value: the header's code width
  unsupported_version,       // value: the header's version
  too_many_codes,            // count: the codes the header records
  impossible_size,           // value: the bytes the header records, count: its codes
  first_code_clear,          // offset
  first_code_not_a_byte,     // code, offset
  resumed_before_previous,   // code, offset (code 512, where decoding was resumed)
  full_code_after_itself,    // code, offset (code 512 after 512, 9 bits)
  past_full_dictionary,      // code, limit: the last entry, offset
  past_next_free,            // code, limit: the next free entry, offset
  nonzero_padding,           // offset
  more_than_recorded,        // limit: the bytes the header records
  size_mismatch,             // value: the bytes the codes give, limit: those recorded
  checksum_mismatch,
  truncated_codes,           // value: bytes of codes held, limit: those the header needs
  bytes_after_codes,         // value: how many
};

// A fault as a value: its kind and the fields its kind uses (the others
// stay 0), so that tests and fuzz targets compare what was found rather
// than words.
struct FaultValue {
  FaultKind kind = FaultKind::empty_input;
  uint64_t offset = 0;  // the file byte where it shows
  uint64_t code = 0;
  uint64_t limit = 0;
  uint64_t value = 0;
  uint64_t count = 0;

  FaultValue() = default;
  explicit FaultValue(FaultKind k) : kind(k) {}
  FaultValue &at(uint64_t byte) { return offset = byte, *this; }
  FaultValue &with_code(uint64_t c) { return code = c, *this; }
  FaultValue &with_limit(uint64_t l) { return limit = l, *this; }
  FaultValue &with_value(uint64_t v) { return value = v, *this; }
  FaultValue &with_count(uint64_t c) { return count = c, *this; }

  bool operator==(const FaultValue &o) const {
    return kind == o.kind && offset == o.offset && code == o.code && limit == o.limit &&
           value == o.value && count == o.count;
  }
  bool operator!=(const FaultValue &o) const { return !(*this == o); }
};

// Each kind's name and words: the one place a fault's message is made
// (the tests hold their own copy, tests/z_reference.py's FAULT_WORDS). A
// pattern takes its kind's fields, all uint64_t, in the order listed.
struct FaultFormat {
  FaultKind kind;
  const char *name;
  const char *pattern;
  uint64_t FaultValue::*fields[4];
};

inline constexpr FaultFormat kFaultFormats[] = {
    {FaultKind::empty_input, "empty_input", "empty input: not a .Z or .lzw file", {}},
    {FaultKind::short_header, "short_header",
     "truncated: %" PRIu64 " bytes, shorter than the %" PRIu64 "-byte header",
     {&FaultValue::value, &FaultValue::limit}},
    {FaultKind::bad_magic, "bad_magic", "not a .Z or .lzw file (bad magic bytes)", {}},
    {FaultKind::reserved_flags, "reserved_flags",
     "reserved flags 0x%02" PRIx64 " set in the header at byte %" PRIu64,
     {&FaultValue::value, &FaultValue::offset}},
    {FaultKind::unsupported_bits, "unsupported_bits",
     "codes of %" PRIu64 " bits are not supported (9 to 16)", {&FaultValue::value}},
    {FaultKind::unsupported_version, "unsupported_version",
     "format version %" PRIu64 " is not supported", {&FaultValue::value}},
    {FaultKind::too_many_codes, "too_many_codes", "the header is corrupt (%" PRIu64 " codes)",
     {&FaultValue::count}},
    {FaultKind::impossible_size, "impossible_size",
     "the header is corrupt (%" PRIu64 " bytes in %" PRIu64 " codes)",
     {&FaultValue::value, &FaultValue::count}},
    {FaultKind::first_code_clear, "first_code_clear",
     "the first code is CLEAR, not a byte (at byte %" PRIu64 ")", {&FaultValue::offset}},
    {FaultKind::first_code_not_a_byte, "first_code_not_a_byte",
     "code %" PRIu64 " at the start of a dictionary is not a byte (at byte %" PRIu64 ")",
     {&FaultValue::code, &FaultValue::offset}},
    {FaultKind::resumed_before_previous, "resumed_before_previous",
     "code %" PRIu64 " needs the code before it, where decoding was resumed (at byte %" PRIu64 ")",
     {&FaultValue::code, &FaultValue::offset}},
    {FaultKind::full_code_after_itself, "full_code_after_itself",
     "code %" PRIu64 " after code %" PRIu64 ": the full dictionary has no entry %" PRIu64
     " to spell it from (at byte %" PRIu64 ")",
     {&FaultValue::code, &FaultValue::code, &FaultValue::code, &FaultValue::offset}},
    {FaultKind::past_full_dictionary, "past_full_dictionary",
     "code %" PRIu64 " is past the last entry %" PRIu64 " of the full dictionary (at byte %" PRIu64
     ")",
     {&FaultValue::code, &FaultValue::limit, &FaultValue::offset}},
    {FaultKind::past_next_free, "past_next_free",
     "code %" PRIu64 " is past the next free entry %" PRIu64 " (at byte %" PRIu64 ")",
     {&FaultValue::code, &FaultValue::limit, &FaultValue::offset}},
    {FaultKind::nonzero_padding, "nonzero_padding",
     "nonzero padding after the last code (at byte %" PRIu64 ")", {&FaultValue::offset}},
    {FaultKind::more_than_recorded, "more_than_recorded",
     "the codes give more than the %" PRIu64 " bytes the header records", {&FaultValue::limit}},
    {FaultKind::size_mismatch, "size_mismatch",
     "the codes give %" PRIu64 " bytes, the header records %" PRIu64,
     {&FaultValue::value, &FaultValue::limit}},
    {FaultKind::checksum_mismatch, "checksum_mismatch", "checksum mismatch: the data is corrupt",
     {}},
    {FaultKind::truncated_codes, "truncated_codes",
     "truncated: %" PRIu64 " bytes of codes, %" PRIu64 " expected",
     {&FaultValue::value, &FaultValue::limit}},
    {FaultKind::bytes_after_codes, "bytes_after_codes",
     "%" PRIu64 " unexpected bytes after the codes", {&FaultValue::value}},
};

constexpr bool rows_in_kind_order() {
  for (size_t i = 0; i < sizeof kFaultFormats / sizeof kFaultFormats[0]; ++i)
    if (static_cast<size_t>(kFaultFormats[i].kind) != i) return false;
  return static_cast<size_t>(FaultKind::bytes_after_codes) + 1 ==
         sizeof kFaultFormats / sizeof kFaultFormats[0];
}
static_assert(rows_in_kind_order(), "one row a kind, in the order of the kinds");

inline const FaultFormat &format_of(FaultKind kind) {
  return kFaultFormats[static_cast<size_t>(kind)];
}

// The fault's message: its kind's pattern with its fields.
inline std::string describe(const FaultValue &fault) {
  const FaultFormat &format = format_of(fault.kind);
  uint64_t args[4] = {};
  for (int i = 0; i < 4; ++i)
    if (format.fields[i]) args[i] = fault.*format.fields[i];
  char text[256];
  // Every pattern is a literal of the table above taking only uint64_t
  // (the tests check each kind's words); arguments past those it takes are
  // ignored.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format.pattern, args[0], args[1], args[2], args[3]);
#pragma GCC diagnostic pop
  return text;
}

// Packed data that is damaged, truncated or of no format lzwpack reads:
// lzwpack.LZWError, with this message. One made from a decoder's value
// carries it; one made from a message passed on (a task's, in the
// parallel unpack) has the message alone.
class Fault : public std::runtime_error {
 public:
  explicit Fault(const FaultValue &value) : std::runtime_error(describe(value)), value_(value) {}
  explicit Fault(const std::string &message) : std::runtime_error(message) {}
  const std::optional<FaultValue> &value() const { return value_; }

 private:
  std::optional<FaultValue> value_;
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
