// libFuzzer target for the native .Z and .lzw decoder (src/codec/decoder.cpp),
// which it links without Python. Each input is fed to the decoder cut at
// points drawn from the input, its output read in pieces of drawn sizes,
// and compared with a plain decoder written here for the purpose: one code
// at a time, one bit at a time, strings spelled along their prefixes. The
// output, whether there is a fault, and the fault's kind and fields must
// agree.
//
// A file of .Z is also decoded by the parallel unpack (its cutter, pipeline
// and threads), to the same output and fault.
//
// Input: byte 0 picks how the rest is taken (as a file; as .Z codes under a
// header made from byte 0; as .lzw codes under a header that fits them; as
// a headerless .Z stream resumed at a file offset); bytes 1-8 seed the cuts.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "fault.hpp"
#include "parallel_unpack.hpp"

namespace {

using lzw::FaultKind;
using lzw::FaultValue;

struct Result {
  std::vector<uint8_t> out;
  bool failed = false;
  FaultValue fault;
};

struct Bits {
  const uint8_t *data;
  size_t size;
  // The `width` bits from bit `at` on, least significant first.
  bool get(uint64_t at, int width, uint32_t &code) const {
    if (at + width > uint64_t{size} * 8) return false;
    code = 0;
    for (int i = 0; i < width; ++i) {
      uint64_t bit = at + i;
      code |= static_cast<uint32_t>((data[bit >> 3] >> (bit & 7)) & 1) << i;
    }
    return true;
  }
};

int length_in_bits(uint64_t value) {
  int n = 0;
  for (; value; value >>= 1) ++n;
  return n;
}

// A dictionary of prefix and last byte; strings spelled backwards.
struct Table {
  std::vector<uint32_t> prefix;
  std::vector<uint8_t> last;
  explicit Table(size_t size) : prefix(size), last(size) {}
  void spell(uint32_t code, std::vector<uint8_t> &into) const {
    size_t start = into.size();
    while (code >= 256) {
      into.push_back(last[code]);
      code = prefix[code];
    }
    into.push_back(static_cast<uint8_t>(code));
    std::reverse(into.begin() + start, into.end());
  }
};

uint64_t round_up(uint64_t bit, uint64_t start, int width) {
  uint64_t group = 8 * static_cast<uint64_t>(width);
  return start + (bit - start + group - 1) / group * group;
}

Result plain_z(const uint8_t *body, size_t size, int bits, bool block, uint64_t offset,
               bool first_seen) {
  Result r;
  Bits in{body, size};
  const uint32_t first_free = block ? 257 : 256, entries = uint32_t{1} << bits;
  Table table(entries);
  uint64_t bit = 0;
  for (;;) {
    uint64_t j = 0, run_start = bit;
    int run_width = 9;
    uint32_t previous = 0;
    std::vector<uint8_t> last_string;
    for (;;) {
      uint64_t free = std::min<uint64_t>(first_free - 1 + j, entries);
      int width = std::min(std::max(9, length_in_bits(free)), std::max(bits, 10));
      if (width != run_width) {
        bit = round_up(bit, run_start, run_width);
        run_start = bit;
        run_width = width;
      }
      uint32_t code;
      if (!in.get(bit, width, code)) return r;
      uint64_t where = offset + bit / 8;
      bit += width;
      if (block && code == 256) {
        if (j == 0 && !first_seen) {
          r.failed = true;
          r.fault = FaultValue(FaultKind::first_code_clear).at(where);
          return r;
        }
        bit = round_up(bit, run_start, width);
        break;
      }
      uint64_t next = first_free - 1 + j;
      if (j == 0 && code > 255) {
        r.failed = true;
        r.fault = FaultValue(FaultKind::first_code_not_a_byte).with_code(code).at(where);
        return r;
      }
      // A full 9-bit dictionary reads 10-bit codes, and 512 as its next
      // free entry, but not after another 512.
      if (j > 0 && next >= entries && code > entries) {
        r.failed = true;
        r.fault = FaultValue(FaultKind::past_full_dictionary)
                      .with_code(code)
                      .with_limit(entries - 1)
                      .at(where);
        return r;
      }
      if (j > 0 && next >= entries && code == entries && previous == entries) {
        r.failed = true;
        r.fault = FaultValue(FaultKind::full_code_after_itself).with_code(code).at(where);
        return r;
      }
      if (j > 0 && next < entries && code > next) {
        r.failed = true;
        r.fault = FaultValue(FaultKind::past_next_free).with_code(code).with_limit(next).at(where);
        return r;
      }
      std::vector<uint8_t> string;
      if (j > 0 && code == std::min<uint64_t>(next, entries)) {
        string = last_string;
        string.push_back(last_string[0]);
      } else {
        table.spell(code, string);
      }
      if (j > 0 && next < entries) {
        table.prefix[next] = previous;
        table.last[next] = string[0];
      }
      r.out.insert(r.out.end(), string.begin(), string.end());
      previous = code;
      last_string.swap(string);
      ++j;
      first_seen = true;
    }
  }
}

uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint32_t plain_crc(const std::vector<uint8_t> &data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

uint64_t cwlz_code_bits(uint64_t count) {
  uint64_t total = 0;
  for (uint64_t k = 0; k < count; ++k) total += std::max(9, length_in_bits(255 + k));
  return total;
}

Result plain_cwlz(const uint8_t *data, size_t size) {
  Result r;
  auto fail = [&r](const FaultValue &fault) {
    r.failed = true;
    r.fault = fault;
    return r;
  };
  int version = data[4];
  uint64_t length = le(data + 5, 8), count = le(data + 13, 8);
  uint32_t checksum = static_cast<uint32_t>(le(data + 21, 4));
  if (version != 1) return fail(FaultValue(FaultKind::unsupported_version).with_value(version));
  if (count > (uint64_t{1} << 23) - 255)
    return fail(FaultValue(FaultKind::too_many_codes).with_count(count));
  if (!(count <= length && length <= count * (count + 1) / 2))
    return fail(FaultValue(FaultKind::impossible_size).with_value(length).with_count(count));
  Bits in{data + 25, size - 25};
  // Codes are checked 2**16 at a time before their output counts.
  Table table(std::min<uint64_t>(count, (size - 25) * 8 / 9 + 1) + 256);
  std::vector<uint8_t> last_string;
  uint32_t previous = 0;
  uint64_t bit = 0, over = 0;
  bool is_over = false, read_all = true;
  for (uint64_t k = 0; k < count; ++k) {
    int width = std::max(9, length_in_bits(255 + k));
    uint32_t code;
    if (!in.get(bit, width, code)) {
      read_all = false;
      if (is_over) break;
      return fail(FaultValue(FaultKind::truncated_codes)
                      .with_value(size - 25)
                      .with_limit((cwlz_code_bits(count) + 7) / 8));
    }
    uint64_t where = 25 + bit / 8;
    bit += width;
    if (k == 0 && code > 255)
      return fail(FaultValue(FaultKind::first_code_not_a_byte).with_code(code).at(where));
    if (k > 0 && code > 255 + k)
      return fail(
          FaultValue(FaultKind::past_next_free).with_code(code).with_limit(255 + k).at(where));
    if (!is_over) {
      std::vector<uint8_t> string;
      if (k > 0 && code == 255 + k) {
        string = last_string;
        string.push_back(last_string[0]);
      } else {
        table.spell(code, string);
      }
      if (k > 0) {
        table.prefix[255 + k] = previous;
        table.last[255 + k] = string[0];
      }
      if (r.out.size() + string.size() > length) {
        is_over = true;
        over = std::min((k / 65536 + 1) * 65536, count);
      } else {
        r.out.insert(r.out.end(), string.begin(), string.end());
        previous = code;
        last_string.swap(string);
      }
    }
    if (is_over && k + 1 == over) {
      read_all = over == count;
      break;
    }
  }
  if (read_all && bit % 8 && data[25 + bit / 8] >> (bit % 8))
    return fail(FaultValue(FaultKind::nonzero_padding).at(25 + bit / 8));
  if (is_over) return fail(FaultValue(FaultKind::more_than_recorded).with_limit(length));
  if (r.out.size() != length)
    return fail(FaultValue(FaultKind::size_mismatch).with_value(r.out.size()).with_limit(length));
  if (plain_crc(r.out) != checksum) return fail(FaultValue(FaultKind::checksum_mismatch));
  size_t rest = size - 25 - (bit + 7) / 8;
  if (rest) return fail(FaultValue(FaultKind::bytes_after_codes).with_value(rest));
  return r;
}

Result plain_file(const uint8_t *data, size_t size) {
  Result r;
  r.failed = true;
  const uint8_t z[2] = {0x1F, 0x9D};
  if (size == 0) {
    r.fault = FaultValue(FaultKind::empty_input);
  } else if (std::memcmp(data, z, std::min<size_t>(size, 2)) == 0) {
    if (size < 3) {
      r.fault = FaultValue(FaultKind::short_header).with_value(size).with_limit(3);
    } else if (data[2] & 0x60) {
      r.fault = FaultValue(FaultKind::reserved_flags).with_value(data[2] & 0x60).at(2);
    } else if ((data[2] & 0x1F) < 9 || (data[2] & 0x1F) > 16) {
      r.fault = FaultValue(FaultKind::unsupported_bits).with_value(data[2] & 0x1F);
    } else {
      return plain_z(data + 3, size - 3, data[2] & 0x1F, data[2] & 0x80, 3, false);
    }
  } else if (std::memcmp(data, "CWLZ", std::min<size_t>(size, 4)) == 0) {
    if (size < 25)
      r.fault = FaultValue(FaultKind::short_header).with_value(size).with_limit(25);
    else
      return plain_cwlz(data, size);
  } else {
    r.fault = FaultValue(FaultKind::bad_magic);
  }
  return r;
}

struct Random {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  size_t size() {
    switch (next() % 4) {
      case 0: return 1 + next() % 3;
      case 1: return 1 + next() % 16;
      case 2: return 1 + next() % 300;
      default: return 1 + next() % 5000;
    }
  }
};

// The native decoder fed `data` cut and drained as `random` says.
Result native(lzw::Decoder &decoder, const uint8_t *data, size_t size, Random &random) {
  Result r;
  std::vector<uint8_t> piece(6000);
  size_t at = 0;
  auto drain = [&] {
    for (;;) {
      size_t room = random.next() % 8 == 0 ? 0 : random.size();
      size_t got = 0;
      if (random.next() % 3 == 0) {
        // In place, as the command writes it.
        const uint8_t *at = decoder.pending(room, got);
        r.out.insert(r.out.end(), at, at + got);
        decoder.give_out(got);
      } else {
        got = decoder.read(piece.data(), room);
        r.out.insert(r.out.end(), piece.begin(), piece.begin() + got);
      }
      if (decoder.failed() || decoder.needs_input() || decoder.eof()) return;
      // Output pending and room for it: it must come.
      if (room > 0 && got == 0) {
        std::fprintf(stderr, "no output, yet needs_input() is false\n");
        std::abort();
      }
    }
  };
  while (at < size && !decoder.failed()) {
    size_t n = std::min(random.size(), size - at);
    decoder.feed(data + at, n);
    at += n;
    drain();
  }
  drain();
  if (!decoder.failed()) decoder.finish();
  r.failed = decoder.failed();
  if (r.failed) r.fault = decoder.fault();
  return r;
}

// Through the parallel unpack itself (ParallelUnpack on its pipeline):
// the file fed in chunks of drawn sizes to its cutter, cut into tasks of a
// drawn size on 1 to 3 threads, the output joined, the first fault the
// stream's.
Result in_tasks(const std::vector<uint8_t> &file, int bits, bool block, Random &random) {
  const uint64_t every = 1 + random.next() % 200, margin = random.next() % 40;
  const int jobs = 1 + static_cast<int>(random.next() % 3);
  lzw::Input input;
  Result all;
  lzw::ParallelUnpack unpack(jobs, bits, block, every, std::move(input), -1, margin);
  lzw::Pipeline &pipeline = unpack.pipeline();
  lzw::Pipeline::Taken taken;
  size_t at = 3;
  for (;;) {
    switch (pipeline.next(std::chrono::milliseconds(10000), taken)) {
      case lzw::Pipeline::Event::hungry: {
        const size_t step = std::min<size_t>(file.size() - at, 1 + random.next() % 300);
        std::vector<uint8_t> chunk = pipeline.chunk_buffer();
        chunk.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                     file.begin() + static_cast<std::ptrdiff_t>(at + step));
        at += step;
        pipeline.feed(std::move(chunk), step == 0);
        break;
      }
      case lzw::Pipeline::Event::output:
        for (const lzw::Piece &piece : taken.pieces)
          all.out.insert(all.out.end(), piece.data(), piece.data() + piece.size);
        if (taken.ended && taken.failure) {
          try {
            std::rethrow_exception(taken.failure);
          } catch (const lzw::Fault &fault) {
            if (!fault.value()) {
              std::fprintf(stderr, "the parallel unpack's fault has no value: %s\n",
                           fault.what());
              std::abort();
            }
            all.failed = true;
            all.fault = *fault.value();
            return all;
          }
        }
        break;
      case lzw::Pipeline::Event::finished:
        return all;
      default:
        std::fprintf(stderr, "the parallel unpack stopped without an end\n");
        std::abort();
    }
  }
}

// "no fault", or the fault's kind and fields, for a report.
std::string shown(const Result &r) {
  if (!r.failed) return "no fault";
  const FaultValue &f = r.fault;
  char text[200];
  std::snprintf(text, sizeof text,
                "fault %s (offset %" PRIu64 ", code %" PRIu64 ", limit %" PRIu64 ", value %" PRIu64
                ", count %" PRIu64 ")",
                lzw::format_of(f.kind).name, f.offset, f.code, f.limit, f.value, f.count);
  return text;
}

void compare(const Result &expected, const Result &got, const char *what) {
  bool same_fault = expected.failed == got.failed && (!got.failed || expected.fault == got.fault);
  if (same_fault && expected.out == got.out) return;
  std::fprintf(stderr, "%s: the plain decoder gives %zu bytes and %s\n", what,
               expected.out.size(), shown(expected).c_str());
  std::fprintf(stderr, "%s: the native decoder gives %zu bytes and %s\n", what, got.out.size(),
               shown(got).c_str());
  size_t same = 0;
  while (same < expected.out.size() && same < got.out.size() &&
         expected.out[same] == got.out[same])
    ++same;
  std::fprintf(stderr, "the outputs agree on their first %zu bytes\n", same);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
  if (size < 9) return 0;
  uint8_t mode = input[0];
  Random random{le(input + 1, 8) | 1};
  const uint8_t *payload = input + 9;
  size_t length = size - 9;
  int bits = 9 + ((mode >> 2) & 7);
  bool block = !(mode & 0x20);
  std::vector<uint8_t> file;
  switch (mode & 3) {
    case 0:  // a file as it is
      file.assign(payload, payload + length);
      break;
    case 1:  // .Z codes
      file = {0x1F, 0x9D, static_cast<uint8_t>(bits | (block ? 0x80 : 0))};
      file.insert(file.end(), payload, payload + length);
      break;
    case 2: {  // .lzw codes under a header that fits them, damaged or not
      uint64_t count = 0, used = 0;
      while (used + std::max(9, length_in_bits(255 + count)) <= uint64_t{length} * 8)
        used += std::max(9, length_in_bits(255 + count++));
      uint64_t fewer = mode & 0x40 ? 1 + (mode >> 7) : 0;
      count = count > fewer ? count - fewer : 0;
      std::vector<uint8_t> header(25, 0);
      std::memcpy(header.data(), "CWLZ", 4);
      header[4] = 1;
      for (int i = 0; i < 8; ++i) header[13 + i] = static_cast<uint8_t>(count >> (8 * i));
      // First the largest length the header allows, for the plain decoder to
      // tell the real one.
      uint64_t most = count * (count + 1) / 2;
      for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<uint8_t>(most >> (8 * i));
      std::vector<uint8_t> trial(header);
      trial.insert(trial.end(), payload, payload + length);
      Result first = plain_file(trial.data(), trial.size());
      uint64_t real = first.out.size() - (mode & 0x10 ? 1 : 0);
      if (real < count) real = count;
      uint32_t crc = plain_crc(first.out) ^ (mode & 0x08 ? 1 : 0);
      for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<uint8_t>(real >> (8 * i));
      for (int i = 0; i < 4; ++i) header[21 + i] = static_cast<uint8_t>(crc >> (8 * i));
      file = header;
      file.insert(file.end(), payload, payload + length);
      break;
    }
    default: {  // a headerless .Z stream, resumed at a file offset
      uint64_t offset = 3 + random.next() % 100000;
      Result expected = plain_z(payload, length, bits, block, offset, offset > 3);
      lzw::Decoder decoder(bits, block, offset, random.next() % 4096);
      compare(expected, native(decoder, payload, length, random), "resumed");
      return 0;
    }
  }
  Result expected = plain_file(file.data(), file.size());
  lzw::Decoder decoder(random.next() % 4096);
  Result got = native(decoder, file.data(), file.size(), random);
  compare(expected, got, "file");
  // The parallel unpack takes a .Z file whose header is good (unpack_parallel
  // gives the rest to one decoder).
  if (file.size() >= 3 && file[0] == lzw::z::kMagic0 && file[1] == lzw::z::kMagic1 &&
      !(file[2] & lzw::z::kReserved) && (file[2] & lzw::z::kBitsMask) >= lzw::z::kMinBits &&
      (file[2] & lzw::z::kBitsMask) <= lzw::z::kMaxBits)
    compare(expected,
            in_tasks(file, file[2] & lzw::z::kBitsMask, file[2] & lzw::z::kBlockMode, random),
            "in tasks");
  // From a checkpoint on, a resumed decoder gives the rest of the output.
  auto &points = decoder.checkpoints();
  if (decoder.format() == lzw::Decoder::Format::z && !points.empty() && !expected.failed) {
    auto point = points[random.next() % points.size()];
    if (point.second <= file.size()) {
      lzw::Decoder resumed(decoder.bits(), decoder.block_mode(), point.second);
      Result rest = native(resumed, file.data() + point.second, file.size() - point.second,
                           random);
      Result tail;
      tail.out.assign(expected.out.begin() + static_cast<std::ptrdiff_t>(point.first),
                      expected.out.end());
      compare(tail, rest, "from a checkpoint");
    }
  }
  // And from a place inside a full dictionary, made again from the codes
  // that filled it.
  auto &full = decoder.full_checkpoints();
  if (decoder.format() == lzw::Decoder::Format::z && !full.empty() && !expected.failed) {
    auto point = full[random.next() % full.size()];
    lzw::Decoder resumed(decoder.bits(), decoder.block_mode(), point.stretch);
    if (point.fill_end > file.size() || point.byte > file.size() ||
        !resumed.resume_full(&file[point.stretch], point.fill_end - point.stretch,
                             resumed.full_codes(), point.byte, point.j)) {
      std::fprintf(stderr,
                   "no full dictionary at the full checkpoint at %" PRIu64 " (code %" PRIu64
                   " of the stretch at %" PRIu64 ", filled by %" PRIu64 ")\n",
                   point.byte, point.j, point.stretch, point.fill_end);
      std::abort();
    }
    Result rest = native(resumed, file.data() + point.byte, file.size() - point.byte, random);
    Result tail;
    tail.out.assign(expected.out.begin() + static_cast<std::ptrdiff_t>(point.output),
                    expected.out.end());
    compare(tail, rest, "from a full checkpoint");
  }
  return 0;
}
