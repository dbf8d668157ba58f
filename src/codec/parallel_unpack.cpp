// The parallel unpack's pool (see parallel_unpack.hpp).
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

// The most a .Z stretch of 16-bit codes takes, in input (its codes) and
// as one string of output: a task runs past kTaskBytes to its next cut,
// and its dictionary's codes are kept with it.
constexpr size_t kStretchBytes =
    size_t{z::stretch_codes(z::kMaxBits)} * z::kMaxBits / 8 + z::kMaxBits;
// The decoder's dictionary at 16 bits: 21 bytes an entry (decoder.hpp).
constexpr size_t kDictionaryBytes = (size_t{1} << z::kMaxBits) * 21;
static_assert(Decoder::kBuffer + kStretchBytes + kDictionaryBytes   // the decoder
                      + 2 * (kTaskBytes + 2 * kStretchBytes)        // its task and the next
                      + 2 * (kTaskOutput + kPiece)                  // their output
                  <= kUnpackThreadBytes,
              "LZW_UNPACK_THREAD_MIB, which the docs quote, no longer holds");

}  // namespace

std::vector<uint8_t> Recycler::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void Recycler::give(std::vector<uint8_t> &&buffer) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.size() < most_ && buffer.capacity()) {
    try {
      spare_.push_back(std::move(buffer));
    } catch (const std::bad_alloc &) {
    }
  }
  std::vector<uint8_t>().swap(buffer);
}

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

Pool::Pool(int jobs, int bits, bool block_mode, uint64_t task_bytes)
    : bits_(bits),
      block_mode_(block_mode),
      task_bytes_(task_bytes),
      window_(2 * static_cast<size_t>(jobs)),
      inputs_(std::make_shared<Recycler>(2 * static_cast<size_t>(jobs) + 2)),
      pieces_(std::make_shared<Recycler>(4 * static_cast<size_t>(jobs) + 4)) {
  Scanner scanner(bits, block_mode, z::kHeaderSize);
  fill_codes_ = scanner.fill_codes();
  threads_.reserve(static_cast<size_t>(jobs) + 1);
  try {
    for (int k = 0; k < jobs; ++k) threads_.push_back(start_thread([this] { work(); }));
    threads_.push_back(start_thread([this] { cutter(); }));
  } catch (...) {
    stop();
    throw;
  }
}

void Pool::put(std::vector<uint8_t> chunk, bool last) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!chunk.empty()) chunks_.push_back(std::move(chunk));
  if (last) ended_ = true;
  cut_.notify_all();
}

bool Pool::next(std::chrono::milliseconds timeout, Next &what, std::deque<Piece> &out,
                bool &done, std::shared_ptr<Task> &head) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool came = ready_.wait_for(lock, timeout, [&] {
    if (cut_failed_) return what = Next::failed, true;
    // The cutter waits for input: that before output.
    if (!ended_ && chunks_.empty() && cutter_hungry_) return what = Next::read, true;
    if (!order_.empty() && (!order_.front()->out.empty() || order_.front()->done))
      return what = Next::write, true;
    if (!ended_ && chunks_.size() < kChunksAhead) return what = Next::read, true;
    if (cut_all_ && order_.empty()) return what = Next::finished, true;
    return false;
  });
  if (!came || what != Next::write) return came;
  head = order_.front();
  out.swap(head->out);
  head->held = 0;
  done = head->done;
  room_.notify_all();
  return true;
}

void Pool::pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  order_.pop_front();
  cut_.notify_all();
}

void Pool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_.notify_all();
  room_.notify_all();
  cut_.notify_all();
  for (auto &thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

// The cutter thread: scans the input without decoding it (Scanner), cuts
// it into tasks and hands them to the workers in order, at most window_
// tasks ahead of the caller's taking.
void Pool::cutter() {
  try {
    cut();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_failed_ = true;
    cut_failure_ = std::current_exception();
    ready_.notify_all();
  }
}

void Pool::cut() {
  Scanner scanner(bits_, block_mode_, z::kHeaderSize);
  Input input;
  input.base = z::kHeaderSize;
  Scanner::Cut last{z::kHeaderSize, 0, z::kHeaderSize, 0}, found;
  bool have_found = false, ended = false;
  std::shared_ptr<const std::vector<uint8_t>> last_fill, fill;
  uint64_t fill_stretch = 0;

  auto give = [&](uint64_t end) {
    auto task = std::make_shared<Task>();
    task->start = last.byte;
    task->data = inputs_->take();
    task->data.assign(input.data() + (last.byte - input.base), input.data() + (end - input.base));
    task->j = last.j;
    task->stretch = last.stretch;
    task->fill = last_fill;
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(task);
    order_.push_back(std::move(task));
    work_.notify_one();
    ready_.notify_all();
    // At most window_ tasks ahead of the taking.
    cut_.wait(lock, [&] { return stopping_ || order_.size() < window_; });
    return !stopping_;
  };

  for (;;) {
    if (!have_found) {
      if (scanner.scan(input.data(), input.base, input.end(), last.byte + task_bytes_, found)) {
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
      last = found;
      last_fill = last.j ? fill : nullptr;
      have_found = false;
      input.drop(static_cast<size_t>(last.byte - input.base));
      continue;
    }
    if (ended) {
      if (!give(input.end())) return;
      std::lock_guard<std::mutex> lock(mutex_);
      cut_all_ = true;
      ready_.notify_all();
      return;
    }
    std::vector<uint8_t> chunk;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cutter_hungry_ = true;
      ready_.notify_all();
      cut_.wait(lock, [&] { return stopping_ || !chunks_.empty() || ended_; });
      cutter_hungry_ = false;
      if (stopping_) return;
      if (!chunks_.empty()) {
        chunk = std::move(chunks_.front());
        chunks_.pop_front();
      } else {
        ended = true;
      }
      ready_.notify_all();  // room for the next chunk
    }
    if (!chunk.empty()) {
      std::memcpy(input.room(chunk.size()), chunk.data(), chunk.size());
      input.grew(chunk.size());
      // The caller makes its next chunk in this one's buffer.
      chunk_spares_.give(std::move(chunk));
    }
  }
}

void Pool::work() {
  // One decoder a thread, started over for each task.
  std::unique_ptr<Decoder> decoder;
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      run(*task, decoder);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      task->failure = std::current_exception();
      task->done = true;
      ready_.notify_all();
    }
  }
}

void Pool::run(Task &task, std::unique_ptr<Decoder> &decoder) {
  uint64_t from = task.j == 0 ? task.start : task.stretch;
  if (decoder)
    decoder->restart(bits_, block_mode_, from);
  else
    decoder = std::make_unique<Decoder>(bits_, block_mode_, from, kNever);
  if (task.j != 0 &&
      !decoder->resume_full(task.fill->data(), task.fill->size(), fill_codes_, task.start,
                            task.j)) {
    // The codes of the stretch's start are at fault: the task that holds
    // them reports it, before this one's turn.
    std::lock_guard<std::mutex> lock(mutex_);
    task.faulty = task.done = true;
    task.error = "a dictionary that is full could not be made again";
    ready_.notify_all();
    return;
  }
  decoder->feed(task.data.data(), task.data.size());
  inputs_->give(std::move(task.data));
  for (;;) {
    Piece piece;
    piece.bytes = pieces_->take();
    if (piece.bytes.size() < kPiece) piece.bytes.resize(kPiece);
    size_t got = decoder->read(piece.bytes.data(), kPiece);
    piece.size = got;
    std::unique_lock<std::mutex> lock(mutex_);
    if (got) {
      task.out.push_back(std::move(piece));
      task.held += got;
      ready_.notify_all();
    }
    room_.wait(lock, [&] { return stopping_ || task.held < kTaskOutput; });
    if (stopping_) return;
    if (got < kPiece) break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  task.codes = decoder->codes_read();
  task.faulty = decoder->failed();
  if (task.faulty) task.error = decoder->error();
  task.done = true;
  ready_.notify_all();
}

}  // namespace lzw
