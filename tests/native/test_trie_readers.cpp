// The trie readers on tables the parser left and on tables built by hand.
//
// The parser's tables are internal to the module, so this file compiles the
// module's source into the test (Python.h has to come first).
#include "cobaltwren.cpp"

#include <cstdio>

#include "support.hpp"

namespace {

using cwtest::HandTable;

// A copy of the table that the parser leaves for `text`.
std::vector<int32_t> parser_table(const std::string &text) {
    std::vector<uint8_t> input = cwtest::bytes_of(text);
    table_allocate();
    compress(input.data(), int64_t(input.size()));
    std::vector<int32_t> copy(buffer, buffer + int64_t(buflen) * kBlockEntries);
    table_release();
    return copy;
}

class ParserTables : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ababab_ = parser_table("ababab");
        abcabc_ = parser_table("abcabc");
    }
    int32_t *ababab() { return ababab_.data(); }
    int32_t *abcabc() { return abcabc_.data(); }

private:
    static std::vector<int32_t> ababab_, abcabc_;
};
std::vector<int32_t> ParserTables::ababab_, ParserTables::abcabc_;

// Out of line: inlined with a literal string, the lookup's loop draws false
// "may be used uninitialized" warnings from gcc.
[[gnu::noinline]] int32_t code_of(std::string text, int32_t *tree, int32_t idx = 0,
                                  int32_t depth = 0) {
    return get_code_string(text, tree, idx, depth);
}

TEST_F(ParserTables, CodesAreTheSlotsThatReferToThePhrasesNodes) {
    const std::pair<const char *, int32_t> ababab_codes[] = {
        {"a", 97}, {"b", 98}, {"ab", 354}, {"ba", 609}, {"aba", 865},
        {"abc", -1},   // ab has no child for c
        {"abab", -1},  // the last step, aba to abab, is missing
        {"c", -1},  {"bb", -1},
    };
    for (const auto &[text, code] : ababab_codes) EXPECT_EQ(code_of(text, ababab()), code) << text;

    const std::pair<const char *, int32_t> abcabc_codes[] = {
        {"c", 99}, {"ab", 354}, {"bc", 611}, {"ca", 865}, {"abc", 1123}, {"aba", -1},
    };
    for (const auto &[text, code] : abcabc_codes) EXPECT_EQ(code_of(text, abcabc()), code) << text;
}

TEST_F(ParserTables, LookupStartsAtTheGivenNodeAndPosition) {
    EXPECT_EQ(code_of("b", ababab(), 256), 354);        // from node a: ab
    EXPECT_EQ(code_of("ba", ababab(), 256), 865);       // from node a: aba
    EXPECT_EQ(code_of("aba", ababab(), 0, 1), 609);     // ba
    EXPECT_EQ(code_of("aba", ababab(), 0, 2), 97);      // a
    EXPECT_EQ(code_of("xxab", ababab(), 0, 2), 354);    // the skipped prefix is not read
}

// A start position at or past the end must give -1 without reading past
// the string (which the sanitizer build catches). The root has a child for
// NUL, so a lookup that went on from the terminator would step past it; the
// long string lives on the heap, allocated to its exact size.
TEST(HandBuiltTables, StartPositionNotInsideTheStringGivesMinusOne) {
    HandTable table = cwtest::ababab_by_hand();
    table.add(0, 0);
    const std::string long_text(40, 'a');
    const std::pair<std::string, int32_t> outside[] = {
        {"", 0},  {"a", 1},  {"ab", 2},  {"ab", 3},  {long_text, 40},
        {long_text, 41},  {long_text, 1000},  {"ab", -1},  {long_text, -40},
    };
    for (const auto &[text, depth] : outside) {
        EXPECT_EQ(code_of(text, table.data(), 0, depth), -1)
            << text.size() << " characters from " << depth;
    }
    EXPECT_EQ(code_of(long_text, table.data(), 0, 39), 97);  // the last one is inside
}

TEST_F(ParserTables, StringIsReadUpToItsFirstNul) {
    EXPECT_EQ(code_of(std::string("ab\0b", 4), ababab()), 354);  // not abab
    EXPECT_EQ(code_of(std::string("a\0c", 3), ababab()), 97);
    EXPECT_EQ(code_of(std::string("\0a", 2), ababab()), -1);     // empty as a C string
}

TEST_F(ParserTables, ListingOfAbababIsDepthFirstInByteOrder) {
    EXPECT_EQ(cwtest::stdout_of([&] { print_tree(ababab(), 0, 0); }),
              "a (97) \n"
              " b (354) \n"
              "  a (865) \n"
              "b (98) \n"
              " a (609) \n");
    EXPECT_EQ(cwtest::stdout_of([&] { print_tree(abcabc(), 0, 0); }),
              "a (97) \n"
              " b (354) \n"
              "  c (1123) \n"
              "b (98) \n"
              " c (611) \n"
              "c (99) \n"
              " a (865) \n");
}

TEST_F(ParserTables, ListingIndentationFollowsDepthAndNeverGoesBelowNone) {
    const std::pair<int32_t, const char *> listings[] = {
        {-1, "a (97) \nb (354) \n a (865) \nb (98) \na (609) \n"},
        {-2, "a (97) \nb (354) \na (865) \nb (98) \na (609) \n"},
        {-1000, "a (97) \nb (354) \na (865) \nb (98) \na (609) \n"},
        {3, "   a (97) \n    b (354) \n     a (865) \n   b (98) \n    a (609) \n"},
    };
    for (const auto &[depth, listing] : listings)
        EXPECT_EQ(cwtest::stdout_of([&] { print_tree(ababab(), 0, depth); }), listing) << depth;
    // Below one node: its subtree only.
    EXPECT_EQ(cwtest::stdout_of([&] { print_tree(ababab(), 256, 1); }),
              " b (354) \n  a (865) \n");
}

TEST_F(ParserTables, ChildlessNodeListsNothingAndSharesNothing) {
    const int32_t aba = 5 * 256;  // a leaf
    EXPECT_EQ(cwtest::stdout_of([&] { print_tree(ababab(), aba, 0); }), "");
    EXPECT_EQ(get_common_code_len(ababab(), ababab(), aba, aba, 1), 0);
    EXPECT_EQ(get_common_code_len(ababab(), ababab(), 0, aba, 1), 0);
    EXPECT_EQ(code_of("a", ababab(), aba), -1);
}

TEST_F(ParserTables, CommonWeightCountsSharedPathsWhateverTheirNodeNumbers) {
    // a, b and ab are shared; ab is node 3 in one and node 4 in the other,
    // and code 865 is aba in one and ca in the other.
    EXPECT_EQ(get_common_code_len(ababab(), abcabc(), 0, 0, 1), 4);
    EXPECT_EQ(get_common_code_len(abcabc(), ababab(), 0, 0, 1), 4);
    EXPECT_EQ(get_common_code_len(ababab(), abcabc(), 0, 0, 0), 1);
    EXPECT_EQ(get_common_code_len(ababab(), ababab(), 0, 0, 1), 9);   // 1+1+2+2+3
    EXPECT_EQ(get_common_code_len(abcabc(), abcabc(), 0, 0, 1), 12);  // 1+1+1+2+2+2+3
    EXPECT_EQ(get_common_code_len(ababab(), abcabc(), 256, 256, 2), 2);  // below a: ab
}

// Each phrase the parser emitted, bar the last, is in its dictionary, and
// so is that phrase with the next input byte; no two phrases share a code.
TEST(ParsedTables, EveryPhraseAndItsExtensionCanBeLookedUp) {
    std::vector<uint8_t> input = cwtest::random_bytes(20000, 255, 9, 1);  // no NUL
    table_release();
    const cwtest::Phrases phrases = compress(input.data(), int64_t(input.size()));
    std::set<int32_t> codes;
    size_t position = 0;
    for (size_t k = 0; k + 1 < phrases.size(); ++k) {
        std::string phrase(phrases[k].begin(), phrases[k].end());
        position += phrase.size();
        std::string extended = phrase + char(input[position]);
        const int32_t code = get_code_string(phrase, buffer, 0, 0);
        ASSERT_NE(code, -1) << "phrase " << k;
        ASSERT_NE(get_code_string(extended, buffer, 0, 0), -1) << "phrase " << k;
        codes.insert(code);
    }
    EXPECT_EQ(codes.size(), std::set<cwtest::Phrase>(phrases.begin(), phrases.end() - 1).size());
    table_release();
}

// Bytes 0x80-0xFF index a block by their unsigned value and are listed as
// the raw byte, after the low ones.
TEST(HandBuiltTables, HighBytesAreUnsigned) {
    HandTable table;
    table.add(0, 0x00);
    table.add(0, 'A');
    table.add(0, 0x80);
    const int32_t ff = table.add(0, 0xFF);
    table.add(ff, 0xFE);

    EXPECT_EQ(code_of("\x80", table.data()), 128);
    EXPECT_EQ(code_of("\xFF", table.data()), 255);
    EXPECT_EQ(code_of("\xFF\xFE", table.data()), ff + 254);
    EXPECT_EQ(code_of("\xFF\xFF", table.data()), -1);
    EXPECT_EQ(cwtest::stdout_of([&] { print_tree(table.data(), 0, 0); }),
              std::string("\0 (0) \n", 7) + "A (65) \n" + "\x80 (128) \n" + "\xFF (255) \n" +
                  " \xFE (" + std::to_string(ff + 254) + ") \n");
}

TEST(HandBuiltTables, EmptyTrieHoldsNothing) {
    HandTable empty;
    HandTable other = cwtest::ababab_by_hand();
    EXPECT_EQ(cwtest::stdout_of([&] { print_tree(empty.data(), 0, 0); }), "");
    EXPECT_EQ(get_common_code_len(empty.data(), other.data(), 0, 0, 1), 0);
    EXPECT_EQ(code_of("a", empty.data()), -1);
}

// Weights by path: a shared deep path counts each level's depth, a path in
// only one trie counts nothing, and depth 0 counts each node's length - 1.
TEST(HandBuiltTables, CommonWeightSumsTheDepthOfEverySharedNode) {
    HandTable one, two;
    for (const char *path : {"abcd", "b", "xy"}) one.add_path(path);
    for (const char *path : {"b", "abcz", "x", "\xF0\x80"}) two.add_path(path);
    // Shared: a 1, ab 2, abc 3, b 1, x 1.
    EXPECT_EQ(get_common_code_len(one.data(), two.data(), 0, 0, 1), 8);
    EXPECT_EQ(get_common_code_len(one.data(), two.data(), 0, 0, 0), 3);
    EXPECT_EQ(get_common_code_len(one.data(), two.data(), 0, 0, 10), 53);
}

// What `run` writes to standard output, one entry per line: the spaces it
// starts with, counted, and the rest of it. For listings far too large to
// keep, like those of depths near INT32_MAX (that many spaces a line).
struct IndentedLine {
    int64_t indent;
    std::string text;
    bool operator==(const IndentedLine &other) const {
        return indent == other.indent && text == other.text;
    }
};

class LineCounter {
public:
    std::vector<IndentedLine> lines;

    static ssize_t write(void *cookie, const char *data, size_t size) {
        static_cast<LineCounter *>(cookie)->take(data, data + size);
        return ssize_t(size);
    }

private:
    void take(const char *at, const char *end) {
        static const std::string spaces(4096, ' ');
        while (at < end) {
            if (!in_text_) {
                while (end - at >= 4096 && std::memcmp(at, spaces.data(), 4096) == 0) {
                    indent_ += 4096;
                    at += 4096;
                }
                for (; at < end && *at == ' '; ++at) ++indent_;
                if (at < end) in_text_ = true;
                continue;
            }
            const char *newline = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
            const char *stop = newline != nullptr ? newline : end;
            text_.append(at, stop);
            at = stop;
            if (newline != nullptr) {
                lines.push_back(IndentedLine{indent_, text_});
                indent_ = 0;
                text_.clear();
                in_text_ = false;
                ++at;
            }
        }
    }

    int64_t indent_ = 0;
    std::string text_;
    bool in_text_ = false;
};

template <typename Run>
std::vector<IndentedLine> indented_lines_of(Run run) {
    LineCounter counter;
    cookie_io_functions_t io{nullptr, &LineCounter::write, nullptr, nullptr};
    FILE *sink = fopencookie(&counter, "w", io);
    EXPECT_NE(sink, nullptr);
    setvbuf(sink, nullptr, _IOFBF, 1 << 20);
    std::fflush(stdout);
    FILE *const saved = stdout;
    stdout = sink;
    run();
    stdout = saved;
    std::fclose(sink);
    return counter.lines;
}

// At the largest depth a caller can pass, the children of a node listed
// INT32_MAX spaces in come one space further in, as at any other depth
// (some 4 GiB of spaces, counted as they are written).
TEST(HandBuiltTables, ListingFromTheLargestDepthIndentsEachLevelOneFurther) {
    HandTable table;
    table.add_path("ab");
    EXPECT_EQ(indented_lines_of([&] { print_tree(table.data(), 0, 1); }),
              (std::vector<IndentedLine>{{1, "a (97) "}, {2, "b (354) "}}));
    EXPECT_EQ(indented_lines_of([&] { print_tree(table.data(), 0, INT32_MAX); }),
              (std::vector<IndentedLine>{{INT32_MAX, "a (97) "},
                                         {int64_t(INT32_MAX) + 1, "b (354) "}}));
}

// Each level's depth wraps as the sum does, so the weight is the exact sum
// of the depths modulo 2**32, at INT32_MAX as below it.
TEST(HandBuiltTables, CommonWeightFromTheLargestDepthsIsTheSumModulo2To32) {
    HandTable abc;
    abc.add_path("abc");
    for (const int32_t depth : {1, INT32_MAX - 2, INT32_MAX - 1, INT32_MAX}) {
        const int64_t sum = 3 * int64_t(depth) + 0 + 1 + 2;  // a, ab, abc
        EXPECT_EQ(get_common_code_len(abc.data(), abc.data(), 0, 0, depth),
                  int32_t(uint32_t(uint64_t(sum))))
            << depth;
    }
    EXPECT_EQ(get_common_code_len(abc.data(), abc.data(), 0, 0, INT32_MAX), INT32_MIN);
}

// A string longer than INT32_MAX characters, looked up from near its end:
// the walk's position passes INT32_MAX on the way.
TEST(HandBuiltTables, LookupWalksAStringLongerThanInt32MaxToItsEnd) {
    HandTable table;
    const int32_t aa = table.add_path("aa");
    std::string text(size_t(INT32_MAX) + 1, 'a');
    EXPECT_EQ(get_code_string(text, table.data(), 0, INT32_MAX - 1), aa);
    EXPECT_EQ(get_code_string(text, table.data(), 0, INT32_MAX), 97);
    text.back() = 'b';
    EXPECT_EQ(get_code_string(text, table.data(), 0, INT32_MAX - 1), -1);
}

}  // namespace
