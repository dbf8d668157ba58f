// Helpers shared by the native tests: hand-built node tables, a plain LZW
// to check the parser against, deterministic inputs and stdout capture.
#ifndef COBALTWREN_TESTS_SUPPORT_HPP
#define COBALTWREN_TESTS_SUPPORT_HPP

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cwtest {

using Phrase = std::vector<uint8_t>;
using Phrases = std::vector<Phrase>;

// A node table in the module's layout, built one node at a time. Nodes are
// kept as block bases, so the storage may move as it grows.
class HandTable {
public:
    HandTable() : entries_(256, -1) {}  // the root alone

    // Adds a child for byte b below the node at block base `parent`;
    // returns the child's block base.
    int32_t add(int32_t parent, uint8_t b) {
        const int32_t base = int32_t(entries_.size());
        entries_.resize(entries_.size() + 256, -1);
        entries_[size_t(parent) + b] = base;
        return base;
    }

    // Adds the nodes of every prefix of `path` that the trie lacks; returns
    // the code (slot index) of the whole path.
    int32_t add_path(const std::string &path) {
        int32_t node = 0;
        int32_t slot = -1;
        for (unsigned char b : path) {
            slot = node + b;
            if (entries_[size_t(slot)] == -1) add(node, b);
            node = entries_[size_t(slot)];
        }
        return slot;
    }

    int32_t *data() { return entries_.data(); }

private:
    std::vector<int32_t> entries_;
};

// The table the parser leaves for ababab, node for node: a 1, b 2, ab 3,
// ba 4, aba 5.
inline HandTable ababab_by_hand() {
    HandTable table;
    const int32_t a = table.add(0, 'a');
    const int32_t b = table.add(0, 'b');
    const int32_t ab = table.add(a, 'b');
    table.add(b, 'a');
    table.add(ab, 'a');
    return table;
}

// Textbook LZW over a set of phrases, seeded with the input's byte values.
inline Phrases reference_phrases(const std::vector<uint8_t> &input) {
    std::set<Phrase> dictionary;
    for (uint8_t b : input) dictionary.insert(Phrase{b});
    Phrases phrases;
    Phrase w;
    for (uint8_t c : input) {
        Phrase wc = w;
        wc.push_back(c);
        if (dictionary.count(wc) != 0) {
            w = wc;
        } else {
            dictionary.insert(wc);
            phrases.push_back(w);
            w = Phrase{c};
        }
    }
    if (!w.empty()) phrases.push_back(w);
    return phrases;
}

// `length` bytes drawn from `first` .. `first` + `alphabet` - 1.
inline std::vector<uint8_t> random_bytes(size_t length, unsigned alphabet, uint32_t seed,
                                         unsigned first = 0) {
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(length);
    for (uint8_t &b : bytes) b = uint8_t(first + generator() % alphabet);
    return bytes;
}

inline std::vector<uint8_t> bytes_of(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline Phrases phrases_of(std::initializer_list<const char *> texts) {
    Phrases phrases;
    for (const char *text : texts) phrases.push_back(bytes_of(text));
    return phrases;
}

// Everything `run` writes to standard output, byte for byte.
template <typename Run>
std::string stdout_of(Run run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

}  // namespace cwtest

#endif  // COBALTWREN_TESTS_SUPPORT_HPP
