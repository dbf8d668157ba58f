// lzwpack's codec core without Python: the .Z code clock against a table
// of widths, positions and padding; the decoder and the encoder on a table
// of streams (round trips, code 512 in a full 9-bit dictionary, damaged
// streams and their faults); and the scanner's cuts, each decoded on its
// own as the parallel unpack decodes them.
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoder.hpp"
#include "encoder.hpp"
#include "z_dictionary.hpp"
#include "z_layout.hpp"

namespace lzw {
// How gtest shows a fault: its kind's name and its message.
void PrintTo(const FaultValue &fault, std::ostream *out) {
  *out << format_of(fault.kind).name << " (" << describe(fault) << ")";
}
}  // namespace lzw

namespace {

using Bytes = std::vector<uint8_t>;
using lzw::FaultKind;
using lzw::FaultValue;
using Fault = std::optional<FaultValue>;  // none: no fault

// ---------------------------------------------------------------------------
// The clock

struct WidthStart {
  int width;
  uint64_t j;    // the first code of that width
  uint64_t bit;  // where it starts, from the stretch's start
};

// Block mode: 256 codes of 9 bits, 512 of 10, ..., no padding between (each
// run is whole groups). Without it each run starts one code later, so the
// 257 codes of 9 bits leave 7 codes' worth (63 bits) of padding.
const WidthStart kBlock[] = {{9, 0, 0},          {10, 256, 2304},     {11, 768, 7424},
                             {12, 1792, 18688},  {13, 3840, 43264},   {14, 7936, 96512},
                             {15, 16128, 211200}, {16, 32512, 456960}};
const WidthStart kNoBlock[] = {{9, 0, 0},          {10, 257, 2376},     {11, 769, 7496},
                               {12, 1793, 18760},  {13, 3841, 43336},   {14, 7937, 96584},
                               {15, 16129, 211272}, {16, 32513, 457032}};

class ClockTable : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(ClockTable, WidthsPositionsAndPaddingAtEveryChange) {
  const auto [bits, block_mode] = GetParam();
  const WidthStart *table = block_mode ? kBlock : kNoBlock;
  const int top = bits > 10 ? bits : 10;  // 9 bits read 10-bit codes once full
  size_t row = 0;
  lzw::z::Clock clock(bits, block_mode, 1000);
  const uint64_t last = table[top - 9].j + 100;
  for (uint64_t j = 0; j <= last; ++j) {
    ASSERT_EQ(clock.j(), j);
    if (row + 1 < size_t(top - 8) && j == table[row + 1].j) ++row;
    ASSERT_EQ(clock.width(), table[row].width) << "code " << j;
    const bool widest = row + 1 == size_t(top - 8);
    if (j == table[row].j) {
      EXPECT_EQ(clock.bit(), 1000 + table[row].bit) << "width " << table[row].width;
      EXPECT_EQ(clock.widest(), widest);
      if (!widest) {
        EXPECT_EQ(clock.left(), table[row + 1].j - j);
      }
      EXPECT_TRUE(clock.group_start());
    }
    const bool last_of_width = !widest && j + 1 == table[row + 1].j;
    const bool widened = clock.step();
    ASSERT_EQ(widened, last_of_width) << "code " << j;
    if (widened) {
      EXPECT_EQ(clock.padded(), !block_mode && j == 256 ? 63u : 0u);
    }
  }
  // Stepping a run at once comes to the same place.
  lzw::z::Clock jumps(bits, block_mode, 1000);
  while (!jumps.widest()) jumps.advance(jumps.left());
  EXPECT_EQ(jumps.bit(), 1000 + table[top - 9].bit);
  EXPECT_EQ(jumps.j(), table[top - 9].j);
  EXPECT_EQ(lzw::z::Clock::code_end(table[top - 9].j, bits, block_mode),
            table[top - 9].bit + uint64_t(top));
}

INSTANTIATE_TEST_SUITE_P(Bits, ClockTable,
                         ::testing::Combine(::testing::Range(9, 17), ::testing::Bool()));

struct ClearCase {
  int bits;
  bool block_mode;
  uint64_t before;       // codes stepped over before the CLEAR
  uint64_t padding;      // bits after the CLEAR, to the end of its group
  uint64_t next_bit;     // where the next stretch starts
};

TEST(Clock, ClearPadsItsGroupAtItsWidthAndStartsAStretch) {
  const ClearCase cases[] = {
      {16, true, 0, 7 * 9, 72},                 // the CLEAR opens a group
      {16, true, 5, 2 * 9, 72},                 // the 6th of 8
      {16, true, 7, 0, 72},                     // it ends the group
      {16, true, 255, 0, 2304},                 // the last 9-bit code: no padding
      {16, true, 256, 7 * 10, 2304 + 80},       // the first 10-bit code
      {16, true, 260, 3 * 10, 2304 + 80},
      {12, true, 5000, 7 * 12, 18688 + 3216 * 12},  // the 3209th 12-bit code
      {9, true, 300, 3 * 10, 2304 + 48 * 10},       // the 45th 10-bit code
      {16, false, 256, 0, 2376},                    // the last 9-bit code, padded
  };
  for (const ClearCase &c : cases) {
    lzw::z::Clock clock(c.bits, c.block_mode);
    for (uint64_t k = 0; k < c.before; ++k) clock.step();
    clock.step();  // the CLEAR
    EXPECT_EQ(clock.clear(), c.padding) << c.bits << " bits, CLEAR after " << c.before;
    EXPECT_EQ(clock.bit(), c.next_bit) << c.bits << " bits, CLEAR after " << c.before;
    EXPECT_EQ(clock.j(), 0u);
    EXPECT_EQ(clock.width(), 9);
  }
}

TEST(Clock, ResumingAtAGroupBoundaryCountsItsGroupsFromThere) {
  // Code 300 of a 16-bit stretch, 10 bits wide, resumed at bit 5000: the
  // width changes at code 768 as in a stretch read from its start, and a
  // CLEAR 3 codes on pads 5 codes.
  lzw::z::Clock clock(16, true);
  clock.resume(5000, 300);
  EXPECT_EQ(clock.width(), 10);
  EXPECT_EQ(clock.left(), 468u);
  clock.step();
  clock.step();
  clock.step();
  EXPECT_EQ(clock.clear(), 50u);
  EXPECT_EQ(clock.bit(), 5080u);
  EXPECT_EQ(clock.to_group(0), 0u);
  EXPECT_EQ(clock.to_group(1), 8u);
  EXPECT_EQ(clock.to_group(9), 16u);
}

TEST(Clock, HighestCodeOfAFullDictionary) {
  EXPECT_EQ(lzw::z::highest_code(9), 512u);
  EXPECT_EQ(lzw::z::highest_code(10), 1023u);
  EXPECT_EQ(lzw::z::highest_code(16), 65535u);
}

// ---------------------------------------------------------------------------
// Streams written here: codes of a stretch at the widths decoders read them
// (a rule of this file's own, not the clock's), each run padded to whole
// groups of 8, each stretch but the last ended by CLEAR.

Bytes code_stream(const std::vector<std::vector<uint32_t>> &stretches, int bits, bool block_mode) {
  Bytes out = {0x1F, 0x9D, uint8_t(bits | (block_mode ? 0x80 : 0))};
  const uint64_t first_free = block_mode ? 257 : 256;
  uint64_t acc = 0;
  int held = 0;
  auto emit = [&](uint32_t code, int width) {
    acc |= uint64_t(code) << held;
    held += width;
    while (held >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      held -= 8;
    }
  };
  int width = 9;
  uint64_t run = 0, j = 0;
  auto pad = [&] {
    for (; run % 8; ++run) emit(0, width);
    run = 0;
  };
  auto put = [&](uint32_t code) {
    uint64_t free = first_free - 1 + j;
    if (free > (uint64_t{1} << bits)) free = uint64_t{1} << bits;
    int want = 0;
    while ((uint64_t{1} << want) <= free) ++want;
    want = std::max(9, std::min(want, std::max(bits, 10)));
    if (want != width) {
      pad();
      width = want;
    }
    emit(code, width);
    ++run;
    ++j;
  };
  for (size_t s = 0; s < stretches.size(); ++s) {
    for (uint32_t code : stretches[s]) put(code);
    if (s + 1 < stretches.size()) {
      put(256);
      pad();
      j = 0;
      width = 9;
    }
  }
  if (held) out.push_back(uint8_t(acc));
  return out;
}

struct Decoded {
  Bytes out;
  Fault fault;
};

// The decoder fed `piece` bytes at a time (0: all at once), its output
// read `room` bytes at a time, copied out by read() or, `in_place`, taken
// where it was decoded (pending()).
Decoded decode(const Bytes &file, size_t piece = 0, size_t room = 1 << 16,
               bool in_place = false) {
  lzw::Decoder decoder;
  Decoded r;
  Bytes buffer(room);
  size_t at = 0;
  auto drain = [&] {
    for (;;) {
      size_t got = 0;
      if (in_place) {
        const uint8_t *from = decoder.pending(room, got);
        r.out.insert(r.out.end(), from, from + got);
        decoder.give_out(got);
      } else {
        got = decoder.read(buffer.data(), room);
        r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + got);
      }
      if (got == 0 || decoder.failed()) return;
    }
  };
  do {
    size_t n = piece ? std::min(piece, file.size() - at) : file.size() - at;
    decoder.feed(file.data() + at, n);
    at += n;
    drain();
  } while (at < file.size() && !decoder.failed());
  if (!decoder.failed()) decoder.finish();
  if (decoder.failed()) r.fault = decoder.fault();
  return r;
}

TEST(Decoder, OutputTakenInPlaceReadsTheCodesThatMakeNoneAsReadDoes) {
  // A stream resumed after its header: asked for no output, both ways read
  // codes up to the first that makes some, so that needs_input() is false
  // while that output is to come.
  const Bytes file = code_stream({{65}, {66, 67}}, 12, true);
  for (bool in_place : {false, true}) {
    lzw::Decoder decoder(12, true, 3);
    decoder.feed(file.data() + 3, file.size() - 3);
    size_t got = 0;
    uint8_t byte = 0;
    if (in_place)
      decoder.pending(0, got);
    else
      got = decoder.read(&byte, 0);
    EXPECT_EQ(got, 0u) << in_place;
    EXPECT_FALSE(decoder.needs_input()) << in_place;
    decoder.finish();
    std::string out;
    for (const uint8_t *from; from = decoder.pending(16, got), got > 0; decoder.give_out(got))
      out.append(from, from + got);
    EXPECT_EQ(out, "ABC") << in_place;
  }
}

// The codes that fill a 9-bit dictionary, each a byte, and what they give.
std::vector<uint32_t> nine_bit_fill(bool block_mode, Bytes &gives) {
  std::vector<uint32_t> codes;
  for (uint32_t j = 0; j < (block_mode ? 256u : 257u); ++j) codes.push_back((j * 7 + 3) % 256);
  gives.assign(codes.begin(), codes.end());
  return codes;
}

struct FullCase {
  const char *name;
  std::vector<uint32_t> after;
  std::string gives;  // after the fill's bytes
  Fault fault;  // with the fill's 256 codes at bytes 3-290 (block mode)
};

TEST(Decoder, Code512InAFullNineBitDictionary) {
  // Codes 0-255 after the fill are bytes, 257.. the fill's pairs; 512 is
  // the previous string plus its first byte, making no entry.
  const FullCase cases[] = {
      {"512 once", {65, 512, 66}, "AAAB", {}},
      {"512 first", {512}, std::string(1, char(3 + 255 * 7 % 256)) + char(3 + 255 * 7 % 256), {}},
      {"512 after a pair", {257, 512}, "\x03\x0a\x03\x0a\x03", {}},
      {"512 twice, apart", {65, 512, 66, 512}, "AAABBB", {}},
      {"512 after 512", {65, 512, 512, 66}, "AAA",
       FaultValue(FaultKind::full_code_after_itself).with_code(512).at(293)},
      {"513", {65, 513}, "A",
       FaultValue(FaultKind::past_full_dictionary).with_code(513).with_limit(511).at(292)},
      {"1023", {1023}, "",
       FaultValue(FaultKind::past_full_dictionary).with_code(1023).with_limit(511).at(291)},
  };
  for (const FullCase &c : cases) {
    Bytes fill_gives;
    std::vector<uint32_t> codes = nine_bit_fill(true, fill_gives);
    codes.insert(codes.end(), c.after.begin(), c.after.end());
    const Bytes file = code_stream({codes}, 9, true);
    Bytes expected = fill_gives;
    expected.insert(expected.end(), c.gives.begin(), c.gives.end());
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      for (bool in_place : {false, true}) {
        const Decoded got = decode(file, piece, piece ? 3 : 1 << 16, in_place);
        EXPECT_EQ(got.out, expected) << c.name << ", fed " << piece << ", " << in_place;
        EXPECT_EQ(got.fault, c.fault) << c.name << ", fed " << piece << ", " << in_place;
      }
    }
  }
}

TEST(Decoder, Code512ThenClearStartsAFreshDictionary) {
  for (bool block_mode : {true, false}) {
    Bytes expected;
    std::vector<uint32_t> codes = nine_bit_fill(block_mode, expected);
    codes.insert(codes.end(), {65, 512});
    expected.insert(expected.end(), {'A', 'A', 'A'});
    std::vector<std::vector<uint32_t>> stretches = {codes};
    if (block_mode) {
      stretches.push_back({97, 98, 257, 259});  // a, b, ab, aba
      for (char c : std::string("abababa")) expected.push_back(uint8_t(c));
    }
    const Decoded got = decode(code_stream(stretches, 9, block_mode));
    EXPECT_EQ(got.fault, std::nullopt);
    EXPECT_EQ(got.out.size(), expected.size());
    EXPECT_TRUE(got.out == expected) << (block_mode ? "block" : "no block");
  }
}

struct FaultCase {
  Bytes file;
  FaultValue fault;
};

TEST(Decoder, DamagedStreamsAndTheirFaults) {
  const FaultCase cases[] = {
      {{}, FaultValue(FaultKind::empty_input)},
      {{0x1F, 0x9D}, FaultValue(FaultKind::short_header).with_value(2).with_limit(3)},
      {{0x1F, 0x9E, 0x90}, FaultValue(FaultKind::bad_magic)},
      {{0x1F, 0x9D, 0xB0, 'a'}, FaultValue(FaultKind::reserved_flags).with_value(0x20).at(2)},
      {{0x1F, 0x9D, 0x88, 'a'}, FaultValue(FaultKind::unsupported_bits).with_value(8)},
      {{0x1F, 0x9D, 0x91, 'a'}, FaultValue(FaultKind::unsupported_bits).with_value(17)},
      {code_stream({{256}}, 16, true), FaultValue(FaultKind::first_code_clear).at(3)},
      {code_stream({{97, 98, 259}}, 16, true),
       FaultValue(FaultKind::past_next_free).with_code(259).with_limit(258).at(5)},
      {code_stream({{97}, {257}}, 16, true),
       FaultValue(FaultKind::first_code_not_a_byte).with_code(257).at(12)},
      {code_stream({{97, 98, 258}}, 16, false),
       FaultValue(FaultKind::past_next_free).with_code(258).with_limit(257).at(5)},
  };
  for (const FaultCase &c : cases) {
    EXPECT_EQ(decode(c.file).fault, c.fault);
    EXPECT_EQ(decode(c.file, 1, 1).fault, c.fault);
  }
}

// An entry keeps where its string was written in 32 bits, so entries made
// early in a long output are moved out of the window's reach as the output
// grows: referenced 2**32 bytes later, an entry that was not would seem to
// be a few KiB back and be copied from the wrong bytes. The stream: a few
// thousand codes that make strings of distinct bytes, then runs of 'z'
// that fill the dictionary and repeat its longest string until just past
// 2**32 bytes of output, then every early entry again. The expected output
// is worked out from the codes alone, as a decoder of its own.
TEST(Decoder, EntriesMadeFourGigabytesBackAreSpelledFromTheirOwnBytes) {
  const int bits = 16;
  const uint32_t size = 1u << bits;
  std::vector<uint32_t> codes;
  std::vector<Bytes> strings(size);  // the early entries' strings
  for (uint32_t b = 0; b < 256; ++b) strings[b] = Bytes{uint8_t(b)};
  uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Expected output: a string of the early entries, or a run of 'z'.
  struct Piece {
    const Bytes *string;
    uint64_t run;
  };
  std::vector<Piece> expected;
  uint64_t total = 0;
  uint32_t free = 257;
  Bytes previous_string;
  auto early = [&](uint32_t code) {
    Bytes now = strings[code];
    if (code == free) {
      now = previous_string;
      now.push_back(previous_string[0]);
    }
    if (!codes.empty()) {
      Bytes made = previous_string;
      made.push_back(now[0]);
      strings[free++] = made;
    }
    codes.push_back(code);
    previous_string = now;
    expected.push_back({&strings[code], 0});
    total += now.size();
  };
  for (int k = 0; k < 3000; ++k) {
    uint64_t r = next();
    // A byte, or one of the newest entries (the next one too): strings of
    // up to a few hundred bytes, most of them longer than an entry holds.
    uint32_t code = uint32_t(r % 256);
    if (free > 257 && r % 3) code = free - uint32_t((r >> 8) % std::min(free - 256, 9u));
    early(code);
  }
  const uint32_t early_end = free;
  // 'z', then each code the entry it makes (its previous string and its
  // first byte): runs of 2, 3, ... 'z' until the dictionary is full.
  uint64_t run = 1;
  codes.push_back('z');
  strings[free++] = [&] {
    Bytes s = previous_string;
    s.push_back('z');
    return s;
  }();
  expected.push_back({nullptr, 1});
  total += 1;
  for (; free < size; ++free) {
    codes.push_back(free);
    expected.push_back({nullptr, ++run});
    total += run;
  }
  const uint64_t past = (uint64_t{1} << 32) + 4096;
  while (total < past) {
    codes.push_back(size - 1);
    expected.push_back({nullptr, run});
    total += run;
  }
  for (uint32_t code = 257; code <= early_end; ++code) {
    codes.push_back(code);
    expected.push_back({&strings[code], 0});
    total += strings[code].size();
  }
  const Bytes file = code_stream({codes}, bits, true);

  lzw::Decoder decoder;
  decoder.feed(file.data(), file.size());
  Bytes buffer(1 << 20);
  const Bytes zs(1 << 20, 'z');
  size_t piece = 0;
  uint64_t into = 0, checked = 0;  // bytes of expected[piece] matched
  bool same = true;
  for (size_t got; same && (got = decoder.read(buffer.data(), buffer.size())) > 0;) {
    for (size_t at = 0; same && at < got;) {
      const Piece &p = expected.at(piece);
      const uint64_t length = p.string ? p.string->size() : p.run;
      const size_t n = size_t(std::min<uint64_t>(length - into, got - at));
      same = p.string ? std::memcmp(buffer.data() + at, p.string->data() + into, n) == 0
                      : std::memcmp(buffer.data() + at, zs.data(), n) == 0;
      EXPECT_TRUE(same) << "at output byte " << checked << ", code " << piece;
      at += n;
      into += n;
      checked += n;
      if (into == length) {
        ++piece;
        into = 0;
      }
    }
    decoder.checkpoints().clear();
    decoder.full_checkpoints().clear();
  }
  ASSERT_FALSE(decoder.failed()) << decoder.error();
  decoder.finish();
  EXPECT_FALSE(decoder.failed()) << decoder.error();
  EXPECT_EQ(checked, total);
  EXPECT_GT(checked, past);
  EXPECT_GT(early_end - 257, 2000u);
}

// Bytes of a kind, deterministic.
Bytes made(const char *kind, size_t size) {
  Bytes data(size);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    if (std::strcmp(kind, "random") == 0)
      data[i] = uint8_t(state);
    else if (std::strcmp(kind, "text") == 0)
      data[i] = uint8_t("etaoin shrdlu"[state % 13]);
    else
      data[i] = uint8_t(i / 1000);  // long runs
  }
  return data;
}

Bytes packed(const Bytes &data, int bits, size_t block) {
  Bytes file = {0x1F, 0x9D, uint8_t(0x80 | bits)};
  for (size_t at = 0; at < data.size() || at == 0; at += block) {
    const size_t n = std::min(block, data.size() - at);
    uint64_t codes = 0;
    Bytes body = lzw::z_pack_block(data.data() + at, n, bits, at + n >= data.size(), &codes);
    file.insert(file.end(), body.begin(), body.end());
    if (data.empty()) break;
  }
  return file;
}

TEST(Codec, RoundTripsAtEveryWidth) {
  for (const char *kind : {"random", "text", "runs"}) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{5000}, size_t{300000}}) {
      const Bytes data = made(kind, size);
      for (int bits = 9; bits <= 16; ++bits) {
        // Blocks of 70000 bytes: CLEARs between them, and dictionaries that
        // fill and are kept or cleared inside them.
        const Bytes file = packed(data, bits, 70000);
        const Decoded got = decode(file);
        EXPECT_EQ(got.fault, std::nullopt) << kind << " " << size << " at " << bits;
        EXPECT_TRUE(got.out == data) << kind << " " << size << " at " << bits;
        if (size == 5000) {
          EXPECT_TRUE(decode(file, 3, 5).out == data);
          EXPECT_TRUE(decode(file, 3, 5, true).out == data);
          EXPECT_TRUE(decode(file, 0, 1 << 16, true).out == data);
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The packing dictionary's rare paths, on keys picked by their home slot:
// hundreds of keys of four neighbouring homes make a run of slots where
// entries land 256 and more from their home, past which a tag alone no
// longer tells keys apart; keys homed 256 further on share the tags of the
// displaced ones.

struct Key {
  uint32_t parent;  // an entry()
  uint8_t byte;
};

std::vector<Key> keys_homed_at(const lzw::ZDictionary &dict, size_t from, size_t count,
                               size_t most) {
  std::vector<Key> keys;
  for (uint32_t code = 0; code < 0x10000 && keys.size() < most; ++code) {
    for (int byte = 0; byte < 256 && keys.size() < most; ++byte) {
      const size_t home = dict.home(dict.entry(code), uint8_t(byte));
      if (home >= from && home < from + count) keys.push_back({dict.entry(code), uint8_t(byte)});
    }
  }
  return keys;
}

// The entry of `key`, or none with `slot` where it would go.
std::optional<uint32_t> look_up(const lzw::ZDictionary &dict, const Key &key, size_t *slot) {
  auto ignore = [](size_t, uint8_t) {};
  uint32_t current = key.parent;
  const size_t stop = dict.far() ? dict.extend<true>(&key.byte, 0, 1, current, *slot, ignore)
                                 : dict.extend<false>(&key.byte, 0, 1, current, *slot, ignore);
  if (stop == 0) return std::nullopt;
  return current;
}

TEST(ZDictionary, KeysFarFromTheirHomeAndKeysSharingTheirTagsStayApart) {
  lzw::ZDictionary dict(size_t{1} << 16);
  const size_t home = 5000;
  const std::vector<Key> crowd = keys_homed_at(dict, home, 4, 400);
  const std::vector<Key> beyond = keys_homed_at(dict, home + 256, 4, 64);
  ASSERT_EQ(crowd.size(), 400u);
  ASSERT_EQ(beyond.size(), 64u);
  uint32_t code = 257;
  std::vector<uint32_t> codes;
  bool near_only_at_100 = false;
  auto insert_all = [&](const std::vector<Key> &keys) {
    for (const Key &key : keys) {
      size_t slot = 0;
      ASSERT_FALSE(look_up(dict, key, &slot)) << "before its insert: " << codes.size();
      dict.insert(slot, key.parent, key.byte, code);
      // Found again wherever it landed, up to 255 from its home.
      EXPECT_EQ(look_up(dict, key, &slot), std::optional<uint32_t>(dict.entry(code)))
          << codes.size();
      codes.push_back(code++);
      if (codes.size() == 100) near_only_at_100 = !dict.far();
    }
  };
  insert_all(crowd);
  EXPECT_TRUE(near_only_at_100);
  EXPECT_TRUE(dict.far());
  // Not in the table yet, though their tags are those of entries 256 or
  // more past their home, within 256 of these keys' own.
  auto ignore = [](size_t, uint8_t) {};
  size_t taken_by_tag = 0;
  for (const Key &key : beyond) {
    size_t slot = 0;
    EXPECT_FALSE(look_up(dict, key, &slot));
    uint32_t current = key.parent;
    taken_by_tag += dict.extend<false>(&key.byte, 0, 1, current, slot, ignore) == 1;
  }
  // ...which the check of tags alone would take for them.
  EXPECT_GT(taken_by_tag, 0u);
  insert_all(beyond);
  std::vector<Key> all = crowd;
  all.insert(all.end(), beyond.begin(), beyond.end());
  for (size_t k = 0; k < all.size(); ++k) {
    size_t slot = 0;
    EXPECT_EQ(look_up(dict, all[k], &slot), std::optional<uint32_t>(dict.entry(codes[k]))) << k;
  }
  // A clear forgets them all, the far entries with them.
  dict.clear();
  EXPECT_FALSE(dict.far());
  size_t slot = 0;
  EXPECT_FALSE(look_up(dict, crowd.back(), &slot));
}

// ---------------------------------------------------------------------------
// The scanner's cuts

struct Tasks {
  Decoded all;
  size_t cuts = 0, inside = 0;  // cuts, and those inside a full dictionary
  std::vector<uint64_t> starts;  // each cut's byte at a stretch start, else 0
};

// Cuts `file` with the scanner every `every` bytes at least (inside a full
// dictionary only if no stretch start of `starts` comes in `reach` bytes
// more) and decodes each task on its own, as the parallel unpack does.
Tasks in_tasks(const Bytes &file, int bits, bool block_mode, uint64_t every, uint64_t margin,
               uint64_t reach = 0, const std::vector<uint64_t> &starts = {}) {
  Bytes held(file.begin() + 3, file.end());
  held.resize(held.size() + 8, 0);
  lzw::Scanner scanner(bits, block_mode, 3, margin);
  lzw::Scanner::Cut last{3, 0, 3, 0}, cut;
  Tasks tasks;
  for (;;) {
    const uint64_t from = last.byte + every;
    const bool more = scanner.scan(held.data(), 3, file.size(), from, cut, from + reach) &&
                      cut.byte <= file.size();
    if (more) tasks.starts.push_back(cut.j ? 0 : cut.byte);
    if (more && cut.j && reach) {
      for (uint64_t start : starts)
        EXPECT_FALSE(start >= from && start <= from + reach)
            << "a cut at " << cut.byte << " inside a full dictionary, a stretch start at " << start;
    }
    const uint64_t stop = more ? cut.byte : file.size();
    if (more) {
      EXPECT_GT(cut.byte, last.byte);
      ++tasks.cuts;
      if (cut.j) {
        ++tasks.inside;
        EXPECT_EQ(cut.j % 8, (block_mode ? 256u : 257u) % 8);  // a group boundary at 10 bits
        if (bits == 9) {
          // Never before code 512, which needs the code before it.
          const uint64_t at = (cut.byte - 3) * 8;
          uint32_t code = 0;
          std::memcpy(&code, &held[at / 8], 4);
          EXPECT_NE(code & 1023, 512u) << "a cut at byte " << cut.byte;
        }
      } else {
        EXPECT_EQ(cut.stretch, cut.byte);
      }
    }
    lzw::Decoder decoder(bits, block_mode, last.j ? last.stretch : last.byte);
    if (last.j) {
      EXPECT_TRUE(decoder.resume_full(&file[last.stretch], last.fill_end - last.stretch,
                                      scanner.fill_codes(), last.byte, last.j));
    }
    decoder.feed(file.data() + last.byte, stop - last.byte);
    Bytes buffer(1 << 16);
    for (size_t got; (got = decoder.read(buffer.data(), buffer.size())) > 0;)
      tasks.all.out.insert(tasks.all.out.end(), buffer.begin(), buffer.begin() + got);
    if (decoder.failed()) {
      tasks.all.fault = decoder.fault();
      return tasks;
    }
    if (!more) return tasks;
    last = cut;
  }
}

TEST(Scanner, CutsAtStretchStartsAndInsideFullDictionaries) {
  // Text in blocks: stretches cleared as dictionaries fill, or kept full.
  const Bytes data = made("text", 400000);
  for (int bits : {9, 12, 16}) {
    const Bytes file = packed(data, bits, 150000);
    const Decoded whole = decode(file);
    ASSERT_TRUE(whole.out == data);
    for (uint64_t every : {97, 777, 20000}) {
      const Tasks tasks = in_tasks(file, bits, true, every, every == 97 ? 0 : 4096);
      EXPECT_EQ(tasks.all.fault, std::nullopt);
      EXPECT_TRUE(tasks.all.out == data) << bits << " bits, cut every " << every;
      // The blocks' CLEARs at least; at 12 bits the text fills the
      // dictionary, which is kept, at 16 bits it never fills.
      EXPECT_GE(tasks.cuts, 2u);
      if (bits == 12) {
        EXPECT_GT(tasks.inside, 0u);
      }
    }
    // Reaching for stretch starts (at 12 bits, where the dictionaries are
    // full before their CLEARs): the same output, cuts inside a full
    // dictionary only where none is in reach, and fewer of them.
    if (bits != 12) continue;
    const Tasks every_cut = in_tasks(file, bits, true, 1, 0);
    std::vector<uint64_t> starts;
    for (uint64_t start : every_cut.starts)
      if (start) starts.push_back(start);
    ASSERT_GE(starts.size(), 2u);
    for (uint64_t every : {777, 20000}) {
      const Tasks plain = in_tasks(file, bits, true, every, 4096);
      for (uint64_t reach : {uint64_t{1}, every / 2, every}) {
        const Tasks tasks = in_tasks(file, bits, true, every, 4096, reach, starts);
        EXPECT_EQ(tasks.all.fault, std::nullopt);
        EXPECT_TRUE(tasks.all.out == data) << bits << " bits, reach " << reach;
        EXPECT_LE(tasks.inside, plain.inside);
        if (reach == every) {
          EXPECT_LT(tasks.inside, plain.inside);
        }
      }
    }
  }
}

TEST(Scanner, NeverCutsBeforeCode512) {
  // A full 9-bit dictionary for 40000 codes, two groups of 8 in three
  // starting with 512; then a damaged code. The tasks give the whole
  // output and the same fault.
  for (bool block_mode : {true, false}) {
    Bytes ignored;
    std::vector<uint32_t> codes = nine_bit_fill(block_mode, ignored);
    const size_t fill = codes.size();
    uint64_t state = 12345;
    for (uint32_t k = 0; k < 40000; ++k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      uint32_t code = uint32_t(state >> 40) % 512;
      if (code == 256) code = 97;
      codes.push_back(k % 8 == 0 && (k / 8) % 3 ? 512 : code);
    }
    for (bool damaged : {false, true}) {
      if (damaged) codes.insert(codes.end(), {65, 512, 512});
      const Bytes file = code_stream({codes}, 9, block_mode);
      const Decoded whole = decode(file);
      EXPECT_EQ(whole.fault.has_value(), damaged);
      // (With a reach, each cut is held while the codes after it are read
      // for a CLEAR that never comes, then taken.)
      for (uint64_t every : {1, 333, 5000}) {
        for (uint64_t reach : {uint64_t{0}, every}) {
          const Tasks tasks = in_tasks(file, 9, block_mode, every, every % 40, reach);
          EXPECT_EQ(tasks.all.fault, whole.fault);
          EXPECT_TRUE(tasks.all.out == whole.out) << "cut every " << every << ", reach " << reach;
          EXPECT_GT(tasks.inside, every == 5000 ? 5u : 100u);
        }
      }
    }
    EXPECT_GT(codes.size(), fill);
  }
}

}  // namespace
