// The incremental decoder of .Z and .lzw streams, free of Python so that
// fuzz targets and native tests link it alone.
//
// Input is fed in pieces of any size and held until its codes are read;
// output is handed out in pieces of any size. Whatever the pieces, the
// output, the errors and their messages are those of decoding the whole
// input at once.
//
// Each dictionary entry is the previous code's string plus one byte, which
// the output already holds at the previous code's place: an entry is copied
// from a place its string was written, moved up to a later one as the old
// one ages, inside a window of recent output, and only spelled from its
// prefix chain when that place has left the window (a dictionary that stays
// full for long); strings of up to 7 bytes come from their entries alone.
// Memory: the dictionary (2**bits entries of 12 bytes for .Z, at most
// 768 KiB, of which the 8 bytes every code reads; one per code for .lzw,
// at most 96 MiB for its 2**23 codes, allocated as they come), the input
// held, and the output buffer of kBuffer bytes (at least kWindow of
// history kept when it is compacted), grown only to hold one string longer
// than what is left of it (.lzw) or a pending string of output past what
// was asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fault.hpp"
#include "z_layout.hpp"

namespace lzw {

// What the header of a .Z file says, read as the decoder reads it.
struct ZHeader {
  int bits = 0;
  bool block_mode = false;
  std::optional<FaultValue> fault;  // the header's fault, when the decoder refuses it
};

// The header of the .Z file whose first `size` bytes are at `head`; nullopt
// when they are not a .Z file's or fewer than its header.
std::optional<ZHeader> read_z_header(const uint8_t *head, size_t size);

class Decoder {
 public:
  // Recent output kept to copy strings from, and the buffer it lives in.
  // (The fuzz target builds it with a window of a few hundred bytes, so that
  // strings spelled from their prefixes come often.)
#ifdef LZW_DECODER_WINDOW
  static constexpr size_t kWindow = LZW_DECODER_WINDOW;
#else
  static constexpr size_t kWindow = size_t{1} << 20;
#endif
  static constexpr size_t kBuffer = 4 * kWindow;

  enum class Format { unknown, z, cwlz };

  // A file from its byte 0: the magic decides the format.
  explicit Decoder(uint64_t checkpoint_every = 65536);
  // A headerless .Z stream whose first byte is file byte `offset`, at the
  // start of a stretch (a fresh dictionary).
  Decoder(int bits, bool block_mode, uint64_t offset, uint64_t checkpoint_every = 65536);

  // Starts over as the second constructor does, keeping the buffers
  // (their sizes are bounded as above), so that a thread decoding one
  // stretch after another allocates and touches fresh memory only once.
  void restart(int bits, bool block_mode, uint64_t offset);

  // Makes the output buffer its whole kBuffer now, for a decoder that will
  // fill it (task after task): its pages are faulted in once, without the
  // copies and frees of growing it.
  void reserve_output() {
    if (out_.size() < kBuffer) out_.resize(kBuffer);
  }

  // Takes more input (held until read; after the end of a .lzw stream's
  // codes, kept as unused data).
  void feed(const uint8_t *data, size_t size);
  // Decodes and copies up to `room` bytes of output to `out`; returns how
  // many. Stops early at the end of the input held or at an error: the
  // output of every code before the fault is handed out first, then
  // error() is set and stays set.
  size_t read(uint8_t *out, size_t room);
  // The same output in place, for a caller that writes it out at once:
  // up to `most` bytes of the output decoded and not yet handed out
  // (decoding more first when none is pending), valid until the decoder is
  // next called; give_out(n) then hands out their first n. As with read(),
  // codes that make no output are read when `most` is taken up, so that
  // needs_input() tells whether more input is needed.
  const uint8_t *pending(size_t most, size_t &size);
  void give_out(size_t count) { given_ += count; }
  // The input has ended: sets error() for faults only the end shows.
  // `beyond`: bytes of the file after those fed, which the caller read but
  // did not feed; what follows a stream is counted whole.
  void finish(uint64_t beyond = 0);

  // Set once every byte of output before the fault has been handed out.
  bool failed() const { return failed_ && given_ == pos_; }
  // The fault's message, and the fault as a value (set with failed_).
  const std::string &error() const { return error_; }
  const FaultValue &fault() const { return fault_; }
  // Output can only come with more input (false when output, an error or
  // the end of a .lzw stream is pending).
  bool needs_input() const;
  // A .lzw stream has ended, all output handed out and checked.
  bool eof() const { return eof_ && given_ == pos_; }
  const std::vector<uint8_t> &unused_data() const { return unused_; }

  // A resumed .Z decoder (second constructor, at a stretch start) whose
  // stretch's dictionary fills and stays full: reads the `codes` codes of
  // `fill` (the stretch's bytes from its start) that fill the dictionary,
  // for their entries only, then goes on at file byte `byte`, a group
  // boundary where code number `j` of the stretch starts. False when the
  // codes cannot fill it (a fault the decoder of the stretch's start finds).
  bool resume_full(const uint8_t *fill, size_t size, uint64_t codes, uint64_t byte, uint64_t j);

  Format format() const { return format_; }
  int bits() const { return bits_; }
  bool block_mode() const { return block_mode_; }
  uint64_t codes_read() const { return codes_read_; }
  // Bytes of output made so far (handed out or pending).
  uint64_t produced() const { return base_ + pos_; }
  // (output offset, file offset) at stretch starts, at least
  // checkpoint_every output bytes apart; taken by whoever reports them.
  std::vector<std::pair<uint64_t, uint64_t>> &checkpoints() { return checkpoints_; }

  // Places inside a dictionary that is full, where a decoder started at
  // `stretch` resumes with resume_full(the file's bytes [stretch,
  // fill_end), full_codes(), byte, j): on every 4096th code of the run of
  // the widest codes (a group boundary), the first at least
  // max(checkpoint_every, kFullEvery) output bytes after any checkpoint;
  // the same places however the input and output are cut. Resuming there
  // replays the codes that filled the dictionary, the cost of decoding some
  // tens of KiB, so that they are of use only sparser. One for each
  // kFullEvery bytes of output at most, taken as checkpoints() are.
  struct FullPoint {
    uint64_t output, byte, j, stretch, fill_end;
  };
  static constexpr uint64_t kFullEvery = kWindow / 4;
  std::vector<FullPoint> &full_checkpoints() { return full_points_; }
  // Codes that fill the dictionary of a stretch.
  uint64_t full_codes() const { return size_ - first_free_ + 1; }

 private:
  enum class Stop { done, input, room, clear, error };

  void parse_header();
  void start_z(int bits, bool block_mode, uint64_t offset, bool first_seen);
  void start_cwlz(uint64_t size, uint64_t count, uint32_t checksum);
  void fail(const FaultValue &fault);
  void fail_code(uint32_t code, uint64_t bit);
  void decode(size_t limit);
  void decode_z(size_t limit);
  void note_full_point(uint64_t bit);
  bool needs_previous(uint64_t bit, int width) const;
  void decode_cwlz(size_t limit);
  template <bool kCwlz>
  Stop codes(uint64_t &bit, uint64_t count, int width, size_t limit, uint64_t &taken);
  void overshoot_codes();
  void end_of_codes();
  void make_room(size_t need);
  void sweep();
  void set_bytes();
  void grow_entries();
  void spell(uint32_t code, size_t at);
  void checksum_to(size_t end);
  void drop_input();
  uint64_t input_end_bit() const { return (in_base_ + in_len_) * 8; }

  Format format_ = Format::unknown;
  std::vector<uint8_t> head_;   // bytes of a header not yet complete
  uint64_t every_;

  // The dictionary.
  int bits_ = 0;
  bool block_mode_ = true;
  uint32_t first_free_ = 257;
  uint32_t size_ = 0;            // codes 0 .. size_ - 1
  // An entry's string in one word, so that what every code reads stays in
  // a core's L2 cache (512 KiB at 16 bits): a string of up to 7 bytes is
  // those bytes and its length, written with one store and never read
  // back from the window; a longer one is its length, its first byte and
  // the low 32 bits of an output offset where it was written (see
  // grown_word() in decoder.cpp). Offsets more than 2**30 bytes back are
  // moved to 2**31 back by a sweep every 2**30 bytes, so that the distance
  // back computed modulo 2**32 is exact for every entry the window may
  // hold. link_, kept for long strings only, to spell them by when they
  // have left the window: the prefix's code << 8 | the last byte (codes
  // fit in 24 bits).
  std::vector<uint64_t> hot_;
  std::vector<uint32_t> link_;
  uint64_t swept_ = 0;

  // Where the codes are.
  uint64_t j_ = 0;               // codes since the start or a CLEAR
  uint32_t free_ = 0;            // the next entry a code makes
  uint32_t previous_ = 0;        // the last code, its output offset and length
  uint64_t previous_at_ = 0;
  uint32_t previous_length_ = 0;
  uint64_t previous_head_ = 0;   // ...and its first 7 bytes (its first if longer)
  bool first_seen_ = false;
  uint64_t resumed_at_ = ~uint64_t{0};  // j where resume_full went on
  z::Clock clock_{z::kMinBits, true};  // .Z: where the next code is (its j is j_)
  uint64_t bit_ = 0;             // .lzw: file bit of the next code

  // .lzw: the header's record.
  uint64_t cw_size_ = 0, cw_count_ = 0;
  uint32_t cw_checksum_ = 0, crc_ = 0;
  size_t crc_at_ = 0;            // output checked up to here (index in out_)
  bool over_ = false;            // more output than recorded: codes still checked...
  uint64_t over_end_ = 0;        // ...up to this code

  // Input held: file bytes from in_base_, and zero bytes after in_len_ so
  // that a code is read with one load.
  std::vector<uint8_t> in_;
  uint64_t in_base_ = 0;
  size_t in_len_ = 0;

  // Output: file output offset base_ is out_[0]; pos_ is the end, given_
  // the first byte not handed out.
  std::vector<uint8_t> out_;
  uint64_t base_ = 0;
  size_t pos_ = 0, given_ = 0;

  bool stopped_for_room_ = false;
  bool failed_ = false;
  bool codes_done_ = false;       // .lzw: every code read
  bool eof_ = false;
  std::string error_;
  FaultValue fault_;
  std::vector<uint8_t> unused_;
  uint64_t codes_read_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> checkpoints_;
  bool any_checkpoint_ = false;
  uint64_t last_checkpoint_ = 0;
  // Full points: how far apart, the file offsets of this stretch's start
  // and of the end of the codes that filled it (0: not full yet).
  uint64_t full_every_ = 0;
  uint64_t stretch_ = 0, fill_end_ = 0;
  std::vector<FullPoint> full_points_;
};

// Reads the codes of a .Z stream without decoding them, as the decoder
// reads them, to find where it can be cut: at stretch starts (after a
// CLEAR's padding: a fresh dictionary) and, in a dictionary that is full
// and stays so, at group boundaries (decoding from there needs only the
// codes that filled it).
class Scanner {
 public:
  struct Cut {
    uint64_t byte = 0;     // file offset
    uint64_t j = 0;        // code number there in its stretch (0: a stretch start)
    uint64_t stretch = 0;  // file offset of its stretch's start
    uint64_t fill_end = 0; // j > 0: file offset after the codes that filled the dictionary
  };

  // A full dictionary is cut only `margin` codes after it filled: a CLEAR
  // may follow (lzwpack's stretches end so), and a stretch start costs no
  // dictionary to make.
  Scanner(int bits, bool block_mode, uint64_t offset, uint64_t margin = 4096);
  // Reads the codes of file bytes [base, end) (held at `data`, which may be
  // read 8 bytes past `end`) up to the first cut at or after file offset
  // `from`; true with `cut` set (the scan then stands there), false once
  // the bytes held run out. With `until` past `from`, a cut inside a full
  // dictionary is taken only if no stretch start comes by file offset
  // `until` (that one is taken then): a task that starts at a stretch start
  // needs no dictionary made again. The same arguments are given again
  // after a false, with more bytes.
  bool scan(const uint8_t *data, uint64_t base, uint64_t end, uint64_t from, Cut &cut,
            uint64_t until = 0);
  // Codes each full dictionary is filled by.
  uint64_t fill_codes() const { return entries_ + 1; }

 private:
  bool block_mode_;
  uint64_t entries_;
  z::Clock clock_;
  uint64_t stretch_, fill_end_ = 0;
  uint64_t margin_;
  // A cut inside a full dictionary held while the codes up to `until` are
  // read for a stretch start (none without CLEARs), and the scan's place
  // there; once taken, the place the codes were read to (the stretch is
  // the same).
  struct Held {
    bool on = false;
    z::Clock clock{z::kMinBits, true};
    uint64_t until = 0;
    Cut cut;
  } held_;
  struct Ahead {
    bool on = false;
    z::Clock clock{z::kMinBits, true};
  } ahead_;
};

}  // namespace lzw
