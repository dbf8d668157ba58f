// The parallel unpack's cutter and tasks (see parallel_unpack.hpp).
#include "parallel_unpack.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "fault.hpp"
#include "z_layout.hpp"

namespace lzw {
namespace {

// Checkpoints are of no use here.
constexpr uint64_t kNever = ~uint64_t{0};
// Tasks before the first of the full size, each twice the one before.
constexpr size_t kRampTasks = 3;

// Tasks in flight for `jobs` decoding threads. The writing takes output
// about 8 times as fast as one thread decodes it (2 GB/s against 250 MB/s
// here). With fewer threads they are the bound, and a second task each
// keeps them busy. With more, the writing is, and a task beyond one a
// thread only waits for it, its output's fresh pages faulted in meanwhile.
// Measured in paired runs (medians): unpack -j 15 with two tasks a thread
// took 0.96 to 1.19 times as long as with one, and -j 4 with one 1.1 times
// as long as with two.
constexpr size_t kWritingOverDecoding = 8;
size_t window(int jobs) {
  const size_t threads = static_cast<size_t>(jobs);
  return std::max(threads, std::min(2 * threads, kWritingOverDecoding));
}

// The most a .Z stretch of 16-bit codes takes, in input (its codes) and
// as one string of output: a task runs past kTaskBytes to its next cut,
// and its dictionary's codes are kept with it.
constexpr size_t kStretchBytes =
    size_t{z::stretch_codes(z::kMaxBits)} * z::kMaxBits / 8 + z::kMaxBits;
// The decoder's dictionary at 16 bits: 12 bytes an entry (decoder.hpp).
constexpr size_t kDictionaryBytes = (size_t{1} << z::kMaxBits) * 12;
static_assert(Decoder::kBuffer + kStretchBytes + kDictionaryBytes   // the decoder
                      + 2 * (2 * kTaskBytes + 2 * kStretchBytes)    // its task and the next
                      + 2 * (kTaskOutput + kPiece)                  // their output
                  <= kUnpackThreadBytes,
              "LZW_UNPACK_THREAD_MIB, which the docs quote, no longer holds");

}  // namespace

uint8_t *Input::room(size_t count) {
  if (begin + size + count + 8 > bytes.size()) {
    if (begin >= size) {
      std::memmove(bytes.data(), bytes.data() + begin, size);
      begin = 0;
    }
    if (begin + size + count + 8 > bytes.size())
      bytes.resize(std::max(begin + size + count + 8, 2 * bytes.size()));
  }
  return bytes.data() + begin + size;
}

ParallelUnpack::ParallelUnpack(int jobs, int bits, bool block_mode, uint64_t task_bytes,
                               Input input, int fd, uint64_t margin)
    : bits_(bits),
      block_mode_(block_mode),
      task_bytes_(task_bytes),
      fd_(fd),
      margin_(margin),
      start_(std::move(input)),
      inputs_(window(jobs) + 2),
      decoders_(static_cast<size_t>(jobs)),
      // As many pieces kept for reuse as the tasks in flight hold: their
      // pages are made once.
      pipeline_(jobs, window(jobs), kTaskOutput, kChunksAhead,
                window(jobs) * (kTaskOutput / kPiece + 1)) {
  Scanner scanner(bits, block_mode, z::kHeaderSize);
  fill_codes_ = scanner.fill_codes();
  if (fd_ >= 0) pipeline_.cancel_fd();
  // Every thread before any buffer: a thread that cannot start fails the
  // call here, while the most memory is left (a thread's first use of the
  // C++ runtime's state, with none left, would abort the process).
  pipeline_.start_workers(jobs);
  pipeline_.start_producer([this] { cut(); });
}

// Appends the next input to `input`; false at its end.
bool ParallelUnpack::more_input(Input &input) {
  if (fd_ >= 0) {
    const size_t got = read_some(fd_, input.room(kReadSize), kReadSize, pipeline_.cancel_fd());
    input.grew(got);
    read_.fetch_add(got, std::memory_order_relaxed);
    return got != 0;
  }
  std::vector<uint8_t> chunk;
  if (!pipeline_.take_feed(chunk) || chunk.empty()) return false;
  std::memcpy(input.room(chunk.size()), chunk.data(), chunk.size());
  input.grew(chunk.size());
  // The caller makes its next chunk in this one's buffer.
  pipeline_.give_chunk(std::move(chunk));
  return true;
}

// The pipeline's producer: scans the input without decoding it (Scanner),
// cuts it into tasks and pushes them in order.
void ParallelUnpack::cut() {
  Scanner scanner(bits_, block_mode_, z::kHeaderSize, margin_);
  Input input = std::move(start_);
  input.base = z::kHeaderSize;
  Scanner::Cut last{z::kHeaderSize, 0, z::kHeaderSize, 0}, found;
  bool have_found = false, ended = false;
  std::shared_ptr<const std::vector<uint8_t>> last_fill, fill;
  uint64_t fill_stretch = 0;

  auto give = [&](uint64_t end) {
    if (!pipeline_.wait_room()) return false;
    auto task = std::make_shared<Task>();
    task->start = last.byte;
    task->data = inputs_.take();
    task->data.assign(input.data() + (last.byte - input.base), input.data() + (end - input.base));
    task->j = last.j;
    task->stretch = last.stretch;
    task->fill = last_fill;
    pipeline_.push([this, task](Pipeline::Emitter &out) { decode(*task, out); });
    return true;
  };

  // The first tasks are smaller (an eighth, a quarter, a half), so that the
  // caller starts writing after a small task's decoding rather than a whole
  // one's, while the other workers get ahead of it.
  size_t given = 0;
  auto task_size = [&] {
    const size_t halvings = given < kRampTasks ? kRampTasks - given : 0;
    return std::max<uint64_t>(task_bytes_ >> halvings, 1);
  };

  for (;;) {
    if (!have_found) {
      const uint64_t size = task_size();
      const uint64_t from = last.byte + size;
      if (scanner.scan(input.data(), input.base, input.end(), from, found, from + size)) {
        have_found = true;
        if (found.j && (found.stretch < input.base || found.fill_end > input.end()) &&
            fill_stretch != found.stretch)
          throw std::logic_error("unpack_parallel lost a dictionary's codes");
        if (found.j && (!fill || fill_stretch != found.stretch)) {
          // The codes that fill this stretch's dictionary, kept for every
          // task that starts inside it.
          fill = std::make_shared<const std::vector<uint8_t>>(
              input.data() + (found.stretch - input.base),
              input.data() + (found.fill_end - input.base));
          fill_stretch = found.stretch;
        }
      }
    }
    if (have_found && found.byte <= input.end()) {
      if (!give(found.byte)) return;
      ++given;
      last = found;
      last_fill = last.j ? fill : nullptr;
      have_found = false;
      input.drop(static_cast<size_t>(last.byte - input.base));
      continue;
    }
    if (ended) {
      give(input.end());
      return;
    }
    if (!more_input(input)) ended = true;
    if (pipeline_.cancelled()) return;
  }
}

void ParallelUnpack::decode(Task &task, Pipeline::Emitter &out) {
  // One decoder a running task, started over for each.
  Spares<std::unique_ptr<Decoder>>::Lease lease(decoders_);
  std::unique_ptr<Decoder> &decoder = lease.value;
  const uint64_t from = task.j == 0 ? task.start : task.stretch;
  if (decoder)
    decoder->restart(bits_, block_mode_, from);
  else {
    decoder = std::make_unique<Decoder>(bits_, block_mode_, from, kNever);
    decoder->reserve_output();
  }
  if (task.j != 0 &&
      !decoder->resume_full(task.fill->data(), task.fill->size(), fill_codes_, task.start,
                            task.j))
    // The codes of the stretch's start are at fault: the task that holds
    // them reports it, before this one's turn.
    throw Fault("a dictionary that is full could not be made again");
  decoder->feed(task.data.data(), task.data.size());
  inputs_.give(std::move(task.data));
  for (;;) {
    Piece piece = out.piece();
    piece.reserve(kPiece);
    piece.size = decoder->read(piece.data(), kPiece);
    const size_t got = piece.size;
    if (!out.put(std::move(piece))) return;
    if (got < kPiece) break;
  }
  out.count(decoder->codes_read());
  if (decoder->failed()) throw Fault(decoder->fault());
}

}  // namespace lzw
