// The ordered pipeline under the parallel pack and unpack, with fake works:
// the output comes in the items' order however long each takes; no more
// items in flight, nor output held, than the bounds; a cancel mid-run ends
// every wait; a work's (or the producer's) exception comes after all the
// output before it and nothing after; and no thread outlives the pipeline.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline.hpp"

namespace {

using lzw::Pipeline;
using lzw::Piece;
using namespace std::chrono_literals;

// Threads of this process now; a joined thread's entry can outlast the join
// by a moment, so a count expected to drop is waited for, briefly.
size_t threads() {
  size_t count = 0;
  DIR *tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent *entry = readdir(tasks))
    if (entry->d_name[0] != '.') ++count;
  closedir(tasks);
  return count;
}

size_t threads_once_settled(size_t expected) {
  for (int k = 0; k < 200 && threads() > expected; ++k) std::this_thread::sleep_for(10ms);
  return threads();
}

// A piece holding `value` as its bytes.
Piece piece_of(Pipeline::Emitter &out, uint32_t value) {
  Piece piece = out.piece();
  piece.reserve(sizeof value);
  std::memcpy(piece.data(), &value, sizeof value);
  piece.size = sizeof value;
  return piece;
}

uint32_t value_of(const Piece &piece) {
  uint32_t value = 0;
  std::memcpy(&value, piece.data(), sizeof value);
  return value;
}

// What the consumer saw: the values of the pieces in order, the items
// ended, and the failure that ended the run (if any).
struct Seen {
  std::vector<uint32_t> values;
  std::vector<uint64_t> ended;  // each item's codes
  std::string failure;
  bool finished = false;
};

Seen consume(Pipeline &pipeline) {
  Seen seen;
  Pipeline::Taken taken;
  for (;;) {
    const Pipeline::Event event = pipeline.next(1000ms, taken);
    if (event == Pipeline::Event::timed_out) {
      ADD_FAILURE() << "nothing came for a second";
      return seen;
    }
    if (event == Pipeline::Event::finished) {
      seen.finished = true;
      return seen;
    }
    try {
      if (event == Pipeline::Event::failed) std::rethrow_exception(taken.failure);
      for (const Piece &piece : taken.pieces) seen.values.push_back(value_of(piece));
      if (taken.ended) {
        if (taken.failure) std::rethrow_exception(taken.failure);
        seen.ended.push_back(taken.codes);
      }
    } catch (const std::exception &error) {
      seen.failure = error.what();
      return seen;
    }
  }
}

// Item k emits `pieces` pieces k * 1000 + p, each after a random delay,
// and counts k; item `failing` throws after its first piece.
void produce(Pipeline &pipeline, int items, int pieces, int failing = -1) {
  for (int k = 0; k < items; ++k) {
    if (!pipeline.wait_room()) return;
    pipeline.push([k, pieces, failing](Pipeline::Emitter &out) {
      std::mt19937 random(static_cast<unsigned>(k));
      for (int p = 0; p < pieces; ++p) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        if (!out.put(piece_of(out, static_cast<uint32_t>(k * 1000 + p)))) return;
        if (k == failing) throw std::runtime_error("item " + std::to_string(k));
      }
      out.count(static_cast<uint64_t>(k));
    });
  }
}

std::vector<uint32_t> expected_values(int items, int pieces) {
  std::vector<uint32_t> values;
  for (int k = 0; k < items; ++k)
    for (int p = 0; p < pieces; ++p) values.push_back(static_cast<uint32_t>(k * 1000 + p));
  return values;
}

TEST(Pipeline, OutputInOrderUnderRandomDelays) {
  const size_t before = threads();
  {
    const size_t window = 6;
    Pipeline pipeline(4, window, 1 << 20);
    pipeline.start_producer([&] { produce(pipeline, 120, 3); });
    Seen seen = consume(pipeline);
    EXPECT_TRUE(seen.finished);
    EXPECT_EQ(seen.values, expected_values(120, 3));
    ASSERT_EQ(seen.ended.size(), 120u);
    for (uint64_t k = 0; k < 120; ++k) EXPECT_EQ(seen.ended[k], k);
  }
  EXPECT_EQ(threads_once_settled(before), before);
}

TEST(Pipeline, InFlightAndHeldOutputStayWithinTheirBounds) {
  const size_t window = 3, held_most = 3 * sizeof(uint32_t);
  Pipeline pipeline(8, window, held_most);
  std::atomic<int> pushed{0}, put{0};
  int taken_items = 0, most_ahead = 0, taken_pieces = 0, most_held = 0;
  pipeline.start_producer([&] {
    for (int k = 0; k < 40; ++k) {
      if (!pipeline.wait_room()) return;
      ++pushed;
      pipeline.push([&, k](Pipeline::Emitter &out) {
        for (int p = 0; p < 20; ++p) {
          ++put;
          if (!out.put(piece_of(out, static_cast<uint32_t>(k * 1000 + p)))) return;
        }
      });
    }
  });
  Pipeline::Taken taken;
  std::vector<uint32_t> values;
  for (;;) {
    // A slow consumer: the works fill what they may hold and wait.
    std::this_thread::sleep_for(200us);
    const Pipeline::Event event = pipeline.next(1000ms, taken);
    if (event == Pipeline::Event::finished) break;
    ASSERT_EQ(event, Pipeline::Event::output);
    // Pieces put by all works and not yet taken: at most held_most bytes
    // an item (one piece more while its put waits), for `window` items.
    most_held = std::max(most_held, put.load() - taken_pieces);
    taken_pieces += static_cast<int>(taken.pieces.size());
    for (const Piece &piece : taken.pieces) values.push_back(value_of(piece));
    if (taken.ended) ++taken_items;
    // Only this thread takes: the items pushed and not yet taken, now.
    most_ahead = std::max(most_ahead, pushed.load() - taken_items);
  }
  EXPECT_EQ(values, expected_values(40, 20));
  EXPECT_LE(most_ahead, static_cast<int>(window));
  EXPECT_LE(most_held, static_cast<int>(window * (held_most / sizeof(uint32_t) + 1)));
  std::printf("most ahead %d of %zu, most pieces held %d\n", most_ahead, window, most_held);
}

TEST(Pipeline, AWorksExceptionComesAfterTheOutputBeforeItAndNothingAfter) {
  for (int jobs : {1, 3, 8}) {
    const size_t before = threads();
    {
      Pipeline pipeline(jobs, 2 * static_cast<size_t>(jobs), 1 << 20);
      pipeline.start_producer([&] { produce(pipeline, 60, 2, 37); });
      Seen seen = consume(pipeline);
      EXPECT_EQ(seen.failure, "item 37");
      std::vector<uint32_t> expected = expected_values(37, 2);
      expected.push_back(37000);  // its piece before it threw
      EXPECT_EQ(seen.values, expected) << jobs << " jobs";
      EXPECT_EQ(seen.ended.size(), 37u);
    }
    EXPECT_EQ(threads_once_settled(before), before);
  }
}

TEST(Pipeline, TheProducersExceptionComesAfterEveryItemItPushed) {
  Pipeline pipeline(4, 8, 1 << 20);
  pipeline.start_producer([&] {
    produce(pipeline, 25, 2);
    throw std::runtime_error("the input could not be read");
  });
  Seen seen = consume(pipeline);
  EXPECT_EQ(seen.values, expected_values(25, 2));
  EXPECT_EQ(seen.failure, "the input could not be read");
}

TEST(Pipeline, CancelMidRunEndsEveryWaitAndJoinsEveryThread) {
  const size_t before = threads();
  int read_end = -1, write_end = -1;
  {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
  std::atomic<bool> producer_ended{false};
  {
    Pipeline pipeline(4, 4, 2 * sizeof(uint32_t));
    const int cancel = pipeline.cancel_fd();
    // Works that put more than they may hold, never taken; a producer that
    // waits for room and then on a silent pipe.
    pipeline.start_producer([&] {
      produce(pipeline, 4, 1000);
      uint8_t byte = 0;
      EXPECT_EQ(lzw::read_some(read_end, &byte, 1, cancel), 0u);
      producer_ended = true;
    });
    Pipeline::Taken taken;
    // The first item's first piece, then nothing more taken.
    ASSERT_EQ(pipeline.next(1000ms, taken), Pipeline::Event::output);
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(threads(), before);
    const auto start = std::chrono::steady_clock::now();
    pipeline.cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(producer_ended);
    EXPECT_EQ(threads_once_settled(before), before);
    EXPECT_EQ(pipeline.next(0ms, taken), Pipeline::Event::cancelled);
  }
  close(read_end);
  close(write_end);
}

TEST(Pipeline, ACallerFedProducerGetsEveryChunkInOrder) {
  Pipeline pipeline(2, 4, 1 << 20, 2);
  std::vector<uint8_t> got;
  pipeline.start_producer([&] {
    std::vector<uint8_t> chunk;
    while (pipeline.take_feed(chunk) && !chunk.empty()) {
      got.insert(got.end(), chunk.begin(), chunk.end());
      pipeline.give_chunk(std::move(chunk));
    }
  });
  std::vector<uint8_t> sent;
  Pipeline::Taken taken;
  for (int k = 0;;) {
    const Pipeline::Event event = pipeline.next(1000ms, taken);
    if (event == Pipeline::Event::finished) break;
    ASSERT_EQ(event, Pipeline::Event::hungry);
    std::vector<uint8_t> chunk = pipeline.chunk_buffer();
    chunk.assign(static_cast<size_t>(k % 7), static_cast<uint8_t>(k));
    if (k == 50) chunk.clear();
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    pipeline.feed(std::move(chunk), k == 50);
    ++k;
  }
  EXPECT_EQ(got, sent);
}

TEST(Descriptors, ReadsAndWritesGoOnWhateverTheKernelTakesAtATime) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::vector<uint8_t> data(1 << 20);
  for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + k / 4096);
  // More than a pipe holds: the writes are taken a part at a time.
  std::thread writer([&] {
    lzw::write_all(ends[1], data.data(), data.size(), {});
    close(ends[1]);
  });
  std::vector<uint8_t> got(data.size() + 10);
  bool ended = false;
  const size_t size = lzw::read_full(ends[0], got.data(), got.size(), -1, ended);
  writer.join();
  close(ends[0]);
  EXPECT_TRUE(ended);
  got.resize(size);
  EXPECT_EQ(got, data);
}

TEST(Descriptors, ErrorsSayWhichSide) {
  uint8_t byte = 0;
  try {
    lzw::read_some(-1, &byte, 1, -1);
    FAIL() << "no error";
  } catch (const lzw::StreamError &error) {
    EXPECT_FALSE(error.output());
    EXPECT_EQ(error.code().value(), EBADF);
  }
  try {
    lzw::write_all(-1, &byte, 1, {});
    FAIL() << "no error";
  } catch (const lzw::StreamError &error) {
    EXPECT_TRUE(error.output());
  }
}

}  // namespace
