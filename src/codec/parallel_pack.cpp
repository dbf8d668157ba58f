// The parallel pack (see parallel_pack.hpp).
#include "parallel_pack.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "fault.hpp"

namespace lzw {
namespace {

// Blocks in flight for `jobs` threads: two a thread, one of them the block
// read and held back until it is known whether it is the last, for an
// input read to its end.
size_t window(int jobs, const PackSource &source) {
  const size_t most = 2 * static_cast<size_t>(jobs);
  return source.stream >= 0 || source.fed ? most - 1 : most;
}

}  // namespace

void read_at(int fd, uint8_t *into, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw StreamError(errno, false);
    }
    if (got == 0) throw Shrank();
    done += static_cast<size_t>(got);
  }
}

ParallelPack::ParallelPack(int jobs, int bits, const PackSource &source)
    : bits_(bits),
      source_(source),
      inputs_(2 * static_cast<size_t>(jobs) + 1),
      packers_(static_cast<size_t>(jobs)),
      pipeline_(jobs, window(jobs, source), ~size_t{0}) {
  (void)z_bound(0, bits);  // std::invalid_argument here, not in a worker
  if (source_.stream < 0) return;
  pipeline_.cancel_fd();
  pipeline_.start_producer([this] { produce(); });
}

Piece ParallelPack::input_buffer() {
  Piece input = inputs_.take();
  input.reserve(kBlockSize);
  return input;
}

// The buffers of a block in flight, made (or taken from the spares) by the
// thread that pushes it, and given back however its work ends.
struct ParallelPack::Block {
  explicit Block(ParallelPack &owner) : pack(owner) {}
  ParallelPack &pack;
  Piece input, output;
  ~Block() {
    pack.inputs_.give(std::move(input));
    pack.pipeline_.pieces()->give(std::move(output));
  }
};

std::shared_ptr<ParallelPack::Block> ParallelPack::block(Piece input) {
  auto block = std::make_shared<Block>(*this);
  block->input = std::move(input);
  block->output = pipeline_.pieces()->take();
  block->output.reserve(z_bound(kBlockSize, bits_));
  return block;
}

void ParallelPack::push_block(Piece input, size_t size, bool last) {
  auto held = block(std::move(input));
  in_.fetch_add(size, std::memory_order_relaxed);
  pipeline_.push([this, held, size, last](Pipeline::Emitter &out) {
    pack(held->input.data(), size, last, std::move(held->output), out);
  });
}

bool ParallelPack::push_next() {
  const uint64_t at = next_;
  if (at >= source_.size) {
    pipeline_.close();
    return false;
  }
  const uint64_t left = source_.size - at;
  const size_t size = left < kBlockSize ? static_cast<size_t>(left) : kBlockSize;
  const bool last = left <= kBlockSize;
  auto held = block(source_.data == nullptr ? input_buffer() : Piece());
  next_ += size;
  in_.fetch_add(size, std::memory_order_relaxed);
  pipeline_.push([this, held, at, size, last](Pipeline::Emitter &out) {
    const uint8_t *data = source_.data + at;
    if (source_.data == nullptr) {
      read_at(source_.fd, held->input.data(), size, source_.offset + at);
      data = held->input.data();
    }
    pack(data, size, last, std::move(held->output), out);
  });
  if (last) pipeline_.close();
  return !last;
}

// The producer of a descriptor read to its end, on a thread of its own: a
// block is pushed once it is known whether it is the last, that is once
// the next one has been read (or it is short).
void ParallelPack::produce() {
  const int cancel = pipeline_.cancel_fd();
  Piece held;
  size_t held_size = 0;
  bool ended = false;
  while (!ended) {
    if (!pipeline_.wait_room()) return;
    Piece next = input_buffer();
    const size_t got = read_full(source_.stream, next.data(), kBlockSize, cancel, ended);
    if (pipeline_.cancelled()) return;
    if (held_size) push_block(std::move(held), held_size, got == 0);
    held = std::move(next);
    held_size = got;
  }
  if (held_size) push_block(std::move(held), held_size, true);
}

void ParallelPack::pack(const uint8_t *data, size_t size, bool last, Piece output,
                        Pipeline::Emitter &out) {
  Spares<std::unique_ptr<ZPacker>>::Lease lease(packers_);
  std::unique_ptr<ZPacker> &packer = lease.value;
  if (!packer) packer = std::make_unique<ZPacker>(bits_, kBlockSize);
  packer->pack(data, size, output.data());
  uint64_t codes = 0;
  output.size = packer->finish(last, &codes);
  out.count(codes, size);
  out.put(std::move(output));
}

}  // namespace lzw
