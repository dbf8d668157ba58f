// The phrase parser and the table states it leaves behind.
//
// The table is internal to the module, so this file compiles the module's
// source into the test (Python.h has to come first, so it is included first).
#include "cobaltwren.cpp"

#include <atomic>
#include <numeric>
#include <thread>

#include "support.hpp"

namespace {

using cwtest::bytes_of;
using cwtest::Phrases;
using cwtest::phrases_of;

class Parser : public testing::Test {
protected:
    void SetUp() override { table_release(); }
    void TearDown() override { table_release(); }

    static Phrases parse(std::vector<uint8_t> input) {
        return compress(input.data(), int64_t(input.size()));
    }
};

// Child references anywhere in the table.
int64_t references() {
    int64_t count = 0;
    for (int64_t i = 0; i < int64_t(buflen) * kBlockEntries; ++i) count += buffer[i] != -1;
    return count;
}

// Invariants between parses: bufidx inside the table, every block from
// bufidx up all -1, and every node but the root referred to exactly once,
// by a multiple of 256 below bufidx * 256.
void expect_consistent_table() {
    ASSERT_NE(buffer, nullptr);
    EXPECT_LT(bufidx, buflen);
    std::vector<int> parents(size_t(bufidx), 0);
    int64_t stray = 0;
    for (int64_t i = 0; i < int64_t(buflen) * kBlockEntries; ++i) {
        const int32_t entry = buffer[i];
        if (entry == -1) continue;
        if (i >= int64_t(bufidx) * kBlockEntries || entry % kBlockEntries != 0 ||
            entry < kBlockEntries || entry >= bufidx * kBlockEntries) {
            ++stray;
            continue;
        }
        ++parents[size_t(entry / kBlockEntries)];
    }
    EXPECT_EQ(stray, 0);
    EXPECT_EQ(std::count(parents.begin() + 1, parents.end(), 1), bufidx - 1);
}

TEST_F(Parser, AbababNumbersItsNodesInTheOrderTheyAreAdded) {
    table_allocate();
    EXPECT_EQ(parse(bytes_of("ababab")), phrases_of({"a", "b", "ab", "ab"}));
    EXPECT_EQ(bufidx, 6);
    EXPECT_EQ(buffer['a'], 1 * 256);              // a, seeded
    EXPECT_EQ(buffer['b'], 2 * 256);              // b, seeded
    EXPECT_EQ(buffer[1 * 256 + 'b'], 3 * 256);    // ab
    EXPECT_EQ(buffer[2 * 256 + 'a'], 4 * 256);    // ba
    EXPECT_EQ(buffer[3 * 256 + 'a'], 5 * 256);    // aba
    EXPECT_EQ(references(), 5);
    expect_consistent_table();
}

TEST_F(Parser, AscendingByteValuesSeedAllRootChildrenAndGrowTheTableTo800Blocks) {
    std::vector<uint8_t> input(256);
    std::iota(input.begin(), input.end(), 0);
    table_allocate();
    const Phrases phrases = parse(input);

    ASSERT_EQ(phrases.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(phrases[size_t(b)], cwtest::Phrase{uint8_t(b)});
    EXPECT_EQ(bufidx, 512);
    EXPECT_EQ(buflen, 800);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(buffer[b], (b + 1) * 256) << "root child " << b;  // order of first occurrence
    }
    for (int b = 0; b < 255; ++b) {  // then b, b+1 as node 257 + b
        EXPECT_EQ(buffer[(b + 1) * 256 + b + 1], (257 + b) * 256) << "pair " << b;
    }
    expect_consistent_table();
}

// The seeding pass alone hands out node numbers 1 to 256, past the fresh
// table's 100 blocks and past 200: each hand-out must grow the table before
// the parse reads the blocks. "aaa" first, so that the parse starts by
// reading and writing the block of a node seeded early, then adds nodes.
TEST_F(Parser, SeedingPastTheFreshCapacityGrowsTheTableFirst) {
    std::vector<uint8_t> input = bytes_of("aaa");
    for (int b = 0; b < 256; ++b) {
        if (b != 'a') input.push_back(uint8_t(b));
    }
    table_allocate();
    const Phrases phrases = parse(input);
    EXPECT_EQ(phrases, cwtest::reference_phrases(input));
    ASSERT_EQ(phrases.size(), 257u);
    EXPECT_EQ(phrases[1], bytes_of("aa"));
    EXPECT_EQ(bufidx, 1 + 256 + 256);
    EXPECT_EQ(buflen, 800);
    expect_consistent_table();
}

TEST_F(Parser, EmptyInputStillResetsTheFreshTable) {
    table_allocate();
    uint8_t unused = 0;
    EXPECT_TRUE(compress(&unused, 0).empty());
    EXPECT_EQ(bufidx, 1);
    EXPECT_EQ(buflen, 100);
    EXPECT_EQ(references(), 0);
}

TEST_F(Parser, NativeCallWithNoTableAllocatesOne) {
    ASSERT_EQ(buffer, nullptr);
    EXPECT_EQ(parse(bytes_of("ababab")), phrases_of({"a", "b", "ab", "ab"}));
    EXPECT_EQ(buflen, 100);
    EXPECT_EQ(bufidx, 6);
    expect_consistent_table();

    table_release();
    uint8_t unused = 0;
    EXPECT_TRUE(compress(&unused, 0).empty());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bufidx, 1);
}

// The second parse finds a grown table full of the first one's nodes; its
// reset must clear them all, or stale children would turn up as matches.
TEST_F(Parser, SecondParseOnOneTableStartsFromAnEmptyDictionary) {
    const std::vector<uint8_t> first = cwtest::random_bytes(3000, 256, 11);
    table_allocate();
    EXPECT_EQ(parse(first), cwtest::reference_phrases(first));
    const int32_t grown = buflen;
    ASSERT_GT(grown, 100);

    EXPECT_EQ(parse(bytes_of("ababab")), phrases_of({"a", "b", "ab", "ab"}));
    EXPECT_EQ(buflen, grown);  // kept, not shrunk
    EXPECT_EQ(bufidx, 6);
    EXPECT_EQ(references(), 5);
    expect_consistent_table();

    EXPECT_EQ(parse(first), cwtest::reference_phrases(first));
}

// Against a textbook LZW, on inputs from a single byte value to all 256
// (high bytes included) and long enough to grow the table several times;
// each one parsed on the table the previous one left.
TEST_F(Parser, MatchesAPlainLzwAndCountsItsNodes) {
    struct Case {
        size_t length;
        unsigned alphabet;
        uint32_t seed;
        unsigned first;
    };
    const Case cases[] = {
        {1, 1, 1, 0},       {2, 1, 1, 200},  {1000, 1, 1, 'a'}, {500, 2, 2, 'a'},
        {5000, 3, 3, 0},    {20000, 4, 4, 252}, {4000, 16, 5, 120}, {30000, 256, 6, 0},
        {257, 256, 7, 0},   {100000, 7, 8, 'A'},
    };
    table_allocate();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << ", alphabet " << c.alphabet
                                        << " from " << c.first);
        const std::vector<uint8_t> input = cwtest::random_bytes(c.length, c.alphabet, c.seed, c.first);
        const Phrases phrases = parse(input);
        ASSERT_EQ(phrases, cwtest::reference_phrases(input));
        const std::set<uint8_t> distinct(input.begin(), input.end());
        // The root, one node per byte value, one per phrase but the last.
        EXPECT_EQ(bufidx, int64_t(1 + distinct.size() + phrases.size() - 1));
        expect_consistent_table();
    }
}

// The parse reads each byte once, and a byte value that the seeding pass
// did not read has no root child. Here the input changes under the parse,
// as memory that another thread writes would: when the first phrase is
// emitted, two byte values found nowhere else in it are written ahead of
// the parse, at each position in turn of a long input, and as the last two
// bytes of inputs of every length (so at every stage of the table's growth,
// and with the last node handed out a root child, at every node number).
// Following the missing child's -1, the lookup of the next byte, 0, would
// read the entry before the table. The parse must stay inside the table and
// give the LZW phrases of the bytes it read.
TEST_F(Parser, ByteValuesThatAppearAfterTheSeedingGetARootChildWhenMet) {
    const std::vector<uint8_t> original = cwtest::random_bytes(600, 4, 21, 'a');
    for (size_t at = 2; at + 1 < original.size(); ++at) {  // bytes 0 and 1 are read by then
        for (const size_t length : {original.size(), at + 2}) {
            SCOPED_TRACE(testing::Message() << "written at " << at << " of " << length);
            table_allocate();  // each from the fresh capacity
            std::vector<uint8_t> input(original.begin(), original.begin() + length);
            Phrases phrases;
            parse_phrases(input.data(), int64_t(input.size()),
                          [&](int64_t start, int64_t size, int32_t node) {
                              if (phrases.empty()) {
                                  input[at] = 0xF0;
                                  input[at + 1] = 0x00;
                              }
                              EXPECT_LT(node, bufidx);
                              phrases.emplace_back(input.begin() + start,
                                                   input.begin() + start + size);
                          });
            ASSERT_EQ(phrases, cwtest::reference_phrases(input));
            // Root children: what the seeding read, and the two values.
            std::set<uint8_t> roots(original.begin(), original.begin() + length);
            roots.insert({0xF0, 0x00});
            EXPECT_EQ(bufidx, int64_t(1 + roots.size() + phrases.size() - 1));
            expect_consistent_table();
        }
    }
}

// Another thread rewrites the whole input over and over, between two
// contents that share no byte value, for as long as it lives.
class Flipper {
public:
    explicit Flipper(std::vector<uint8_t> &shared)
        : shared_(shared),
          contents_{cwtest::random_bytes(shared.size(), 4, 31, 'a'),
                    cwtest::random_bytes(shared.size(), 16, 32, 0xF0)},
          thread_([this] { run(); }) {}
    ~Flipper() {
        stop_ = true;
        thread_.join();
    }
    int64_t flips() const { return flips_; }

private:
    void run() {
        // Byte by byte through a volatile pointer, so that the parse meets
        // every mix of the two.
        volatile uint8_t *target = shared_.data();
        for (size_t turn = 0; !stop_; ++turn, ++flips_) {
            const std::vector<uint8_t> &content = contents_[turn % 2];
            for (size_t i = 0; i < content.size(); ++i) target[i] = content[i];
        }
    }

    std::vector<uint8_t> &shared_;
    const std::vector<uint8_t> contents_[2];
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> flips_{0};
    std::thread thread_;
};

// The parser itself on memory that changes under it: every phrase is a
// non-empty run that follows the last (so the first byte, too, had a root
// child to start from), every node is one the table holds, and the table
// stays consistent.
TEST_F(Parser, InputRewrittenByAnotherThreadNeverTakesTheParseOutOfItsTable) {
    std::vector<uint8_t> shared(16384, 'a');
    table_allocate();
    Flipper flipper(shared);
    for (int round = 0; round < 200; ++round) {
        int64_t covered = 0;
        bool runs = true;
        parse_phrases(shared.data(), int64_t(shared.size()),
                      [&](int64_t start, int64_t length, int32_t node) {
                          runs = runs && start == covered && length > 0 && node > 0 &&
                                 node < bufidx;
                          covered = start + length;
                      });
        ASSERT_TRUE(runs) << "round " << round;
        ASSERT_EQ(covered, int64_t(shared.size()));
        expect_consistent_table();
    }
    EXPECT_GT(flipper.flips(), 200);
}

// The exported parser on such memory: each result is the LZW parse of its
// own join, one state of the bytes.
TEST_F(Parser, ExportedParserGivesThePhrasesOfOneStateOfChangingMemory) {
    std::vector<uint8_t> shared(16384, 'a');
    Flipper flipper(shared);
    for (int round = 0; round < 40; ++round) {
        const Phrases phrases = compress(shared.data(), int64_t(shared.size()));
        std::vector<uint8_t> joined;
        for (const cwtest::Phrase &phrase : phrases)
            joined.insert(joined.end(), phrase.begin(), phrase.end());
        ASSERT_EQ(joined.size(), shared.size());
        ASSERT_EQ(phrases, cwtest::reference_phrases(joined)) << "round " << round;
    }
    EXPECT_GT(flipper.flips(), 40);
}

TEST(Concat, JoinsTheFirstVectorAndThenTheSecond) {
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(concat(Bytes{1, 2}, Bytes{3}), (Bytes{1, 2, 3}));
    EXPECT_EQ(concat(Bytes{}, Bytes{255}), Bytes{255});
    EXPECT_EQ(concat(Bytes{0, 128}, Bytes{}), (Bytes{0, 128}));
    EXPECT_EQ(concat(Bytes{}, Bytes{}), Bytes{});
    const Bytes w{'a', 'b'};
    const Bytes joined = concat(w, w);
    EXPECT_EQ(joined, bytes_of("abab"));
    EXPECT_EQ(w, bytes_of("ab"));  // arguments untouched
    EXPECT_EQ(concat(Phrases{{'a'}}, Phrases{{'b', 'c'}}), phrases_of({"a", "bc"}));
}

}  // namespace
