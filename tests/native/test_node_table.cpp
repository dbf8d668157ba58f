// The node table's life: allocation, reset, growth, release, and the
// hand-out at the last node number a 32-bit table can address.
//
// The table is internal to the module, so this file compiles the module's
// source into the test (Python.h has to come first, so it is included first).
#include "cobaltwren.cpp"

#include <unistd.h>

#include <fstream>

#include "support.hpp"

namespace {

// Every test starts and ends with no table held.
class NodeTable : public testing::Test {
protected:
    void SetUp() override { table_release(); }
    void TearDown() override { table_release(); }
};

// Entries of blocks first .. end-1 that do not read -1.
int64_t entries_set(int64_t first_block, int64_t end_block) {
    int64_t count = 0;
    for (int64_t i = first_block * kBlockEntries; i < end_block * kBlockEntries; ++i)
        count += buffer[i] != -1;
    return count;
}

TEST_F(NodeTable, AllocationIsAHundredBlocksThatTheFirstResetClearsWhole) {
    table_allocate();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buflen, 100);
    EXPECT_EQ(bufidx, 100);  // the fresh contents are undefined: all of it is "in use"

    table_reset();
    EXPECT_EQ(bufidx, 1);
    EXPECT_EQ(entries_set(0, 100), 0);
}

TEST_F(NodeTable, ResetClearsExactlyTheBlocksInUse) {
    table_allocate();
    table_reset();
    // A parse that used blocks 0..5; block 6 carries a marker that a reset
    // must not reach, since blocks past bufidx are all -1 already.
    for (int64_t i = 0; i < 6 * kBlockEntries; ++i) buffer[i] = int32_t(i);
    buffer[6 * kBlockEntries] = 12345;
    bufidx = 6;

    table_reset();
    EXPECT_EQ(bufidx, 1);
    EXPECT_EQ(entries_set(0, 6), 0);
    EXPECT_EQ(buffer[6 * kBlockEntries], 12345);
    EXPECT_EQ(entries_set(6, buflen), 1);
}

TEST_F(NodeTable, GrowthDoublesKeepsTheOldEntriesAndFillsTheNewHalfWithMinusOne) {
    table_allocate();
    table_reset();
    for (int64_t i = 0; i < 100 * kBlockEntries; ++i) buffer[i] = int32_t(i);

    bufidx = 99;  // one block still free: no growth
    table_check_capacity();
    EXPECT_EQ(buflen, 100);

    bufidx = 100;
    table_check_capacity();
    ASSERT_EQ(buflen, 200);
    int64_t kept = 0;
    for (int64_t i = 0; i < 100 * kBlockEntries; ++i) kept += buffer[i] == int32_t(i);
    EXPECT_EQ(kept, 100 * kBlockEntries);
    EXPECT_EQ(entries_set(100, 200), 0);

    bufidx = 200;
    table_check_capacity();
    ASSERT_EQ(buflen, 400);
    kept = 0;
    for (int64_t i = 0; i < 100 * kBlockEntries; ++i) kept += buffer[i] == int32_t(i);
    EXPECT_EQ(kept, 100 * kBlockEntries);
    EXPECT_EQ(entries_set(100, 400), 0);
}

TEST_F(NodeTable, ReleaseAfterGrowthLeavesNoTable) {
    table_allocate();
    table_reset();
    bufidx = 100;
    table_check_capacity();
    ASSERT_EQ(buflen, 200);

    table_release();
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(buflen, 0);
    EXPECT_EQ(bufidx, 0);
    table_release();  // nothing held: still harmless
    EXPECT_EQ(buffer, nullptr);
}

// Node numbers stop at 2**23 - 1, whose block base 2**31 - 256 is the last
// child reference a signed 32-bit entry holds. A real table at that bound is
// 8 GiB, so a small region stands in for it: only its first block is ever
// written, and the table must neither grow nor write once the bound is hit.
TEST_F(NodeTable, HandOutAtTheBoundRefusesInsteadOfWriting) {
    std::vector<int32_t> region(2 * kBlockEntries, -1);
    buffer = region.data();
    buflen = kMaxBlocks;
    bufidx = kMaxBlocks - 1;

    table_check_capacity();
    EXPECT_EQ(buflen, kMaxBlocks);
    table_hand_out(5);
    EXPECT_EQ(region[5], 2147483392);
    EXPECT_EQ(bufidx, kMaxBlocks);

    table_check_capacity();  // full, and at the bound: no growth
    EXPECT_EQ(buffer, region.data());
    EXPECT_EQ(buflen, kMaxBlocks);
    try {
        table_hand_out(6);
        ADD_FAILURE() << "no std::length_error past node number 8388607";
    } catch (const std::length_error &error) {
        EXPECT_NE(std::string(error.what()).find("8388607"), std::string::npos) << error.what();
    }
    EXPECT_EQ(bufidx, kMaxBlocks);
    int64_t written = 0;
    for (int32_t entry : region) written += entry != -1;
    EXPECT_EQ(written, 1);

    // The region is not the table's to release.
    buffer = nullptr;
    buflen = 0;
    bufidx = 0;
}

int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A native parse leaves its table behind; the binding's allocation then has
// to release it rather than lose it. Each round leaves a table of some
// 50 MiB, every page of it written, so a lost one shows in the resident size.
TEST_F(NodeTable, AllocationReleasesATableLeftByANativeParse) {
    std::vector<uint8_t> input = cwtest::random_bytes(1 << 16, 256, 7);
    compress(input.data(), int64_t(input.size()));
    const int32_t grown = buflen;
    const int64_t table_bytes = int64_t(grown) * kBlockEntries * int64_t(sizeof(int32_t));
    ASSERT_GE(table_bytes, int64_t(32) << 20);
    table_allocate();

    const int64_t before = resident_bytes();
    for (int round = 0; round < 4; ++round) {
        compress(input.data(), int64_t(input.size()));
        ASSERT_EQ(buflen, grown);
        table_allocate();
        EXPECT_EQ(buflen, 100);
        EXPECT_EQ(bufidx, 100);
    }
    EXPECT_LT(resident_bytes() - before, table_bytes);
}

}  // namespace
