// libFuzzer target for the native parser exported by the module.
//
// For each input it replays the parse against a dictionary of its own (every
// byte value, then one entry per emitted phrase but the last) and checks:
//   - the phrases are non-empty and join back to the input;
//   - every phrase is in the dictionary, and every phrase but the last,
//     followed by the next byte, is not: that extension is the entry added;
//   - a second parse on the same table gives the same phrases.
// The module's table is never released between inputs, so every parse also
// starts on a table that the previous input filled.
//
// From the same replay it builds a node table in the documented layout and
// checks the two exported readers on it: get_code_string finds every entry
// at the slot it was handed out in (up to its first NUL), and
// get_common_code_len of the table with itself weighs every entry (short
// inputs only).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "cobaltwren.hpp"

namespace {

[[noreturn]] void fail(const char *what, size_t size) {
    std::fprintf(stderr, "parser_fuzzer: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

constexpr int32_t kBlock = 256;

// The dictionary of one parse as a node table, numbered the way the parser
// numbers it: root children in order of first occurrence, then one node per
// miss.
struct ReferenceTrie {
    std::vector<int32_t> table = std::vector<int32_t>(kBlock, -1);  // the root
    std::unordered_map<std::string, int32_t> codes;                 // entry -> slot
    uint64_t total_length = 0;

    void add(const std::string &entry) {
        const int32_t parent =
            entry.size() == 1 ? 0 : table[size_t(codes.at(entry.substr(0, entry.size() - 1)))];
        const int32_t slot = parent + static_cast<unsigned char>(entry.back());
        table[size_t(slot)] = int32_t(table.size());
        table.resize(table.size() + kBlock, -1);
        codes.emplace(entry, slot);
        total_length += entry.size();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser's pointer is not const; libFuzzer reports a target that
    // writes to its input.
    uint8_t *input = const_cast<uint8_t *>(data);
    const std::vector<std::vector<uint8_t>> phrases = compress(input, int64_t(size));

    std::string joined;
    for (const auto &phrase : phrases) {
        if (phrase.empty()) fail("empty phrase", size);
        joined.append(phrase.begin(), phrase.end());
    }
    if (joined != std::string(data, data + size)) {
        fail("phrases do not join back to the input", size);
    }

    ReferenceTrie trie;
    // The root, at most one node per distinct byte and one per miss.
    trie.table.reserve(size_t(kBlock) * (2 * size + 1));
    for (size_t i = 0; i < size; ++i) {
        const std::string byte(1, char(data[i]));
        if (trie.codes.count(byte) == 0) trie.add(byte);
    }
    for (size_t k = 0; k < phrases.size(); ++k) {
        const std::string phrase(phrases[k].begin(), phrases[k].end());
        if (trie.codes.count(phrase) == 0) fail("phrase not in the dictionary", size);
        if (k + 1 == phrases.size()) break;
        const std::string entry = phrase + char(phrases[k + 1].front());
        if (trie.codes.count(entry) != 0) {
            fail("phrase plus next byte already in the dictionary", size);
        }
        trie.add(entry);
    }

    if (compress(input, int64_t(size)) != phrases) {
        fail("second parse on the same table differs", size);
    }

    for (const auto &item : trie.codes) {
        const std::string &entry = item.first;
        std::string key = entry;  // taken by non-const reference
        const std::string prefix = entry.substr(0, entry.find('\0'));
        const int32_t expected = prefix.empty() ? -1 : trie.codes.at(prefix);
        if (get_code_string(key, trie.table.data(), 0, 0) != expected) {
            fail("get_code_string", size);
        }
        if (key != entry) fail("get_code_string changed its string", size);
    }
    // The weighing scans all 256 entries of every node; on long inputs it
    // would take most of the run from the parser.
    if (size <= 32) {
        const int32_t weight = get_common_code_len(trie.table.data(), trie.table.data(), 0, 0, 1);
        if (uint32_t(weight) != uint32_t(trie.total_length)) fail("get_common_code_len", size);
    }
    return 0;
}
