// cobaltwren: native interface of the LZW phrase parser and the trie readers.
//
// The shared object built from src/cobaltwren.cpp is a CPython extension
// module, but these four functions are exported with C++ linkage for native
// callers as well.
//
// Node table layout (what the three readers take as `tree`): one flat array
// of int32_t made of blocks of 256 entries, one block per trie node. Node k
// owns entries k*256 .. k*256+255; node 0 is the root (the empty phrase).
// Entry k*256 + b is node k's child for byte value b (0..255, unsigned): -1
// when absent, otherwise the child's block base (child node number * 256).
// A phrase's code is the index of the entry that refers to its node, so a
// one-byte phrase's code is the byte value itself. Start at the root with a
// block base of 0.
#ifndef COBALTWREN_HPP
#define COBALTWREN_HPP

#include <cstdint>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define COBALTWREN_API __attribute__((visibility("default")))
#else
#define COBALTWREN_API
#endif

// Splits str[0.._strlen) into its LZW phrases, in input order; joined they
// give back the input. The bytes are read once, into a copy that the parse
// and the phrases are taken from, so memory that other threads write while
// it runs gives the parse of one state of it. Works on the module's own
// node table (allocating it when none is held) and leaves it filled for the
// next parse. Not reentrant.
// Throws std::bad_alloc when memory runs out and std::length_error when the
// dictionary would need more nodes than a 32-bit table can address.
COBALTWREN_API std::vector<std::vector<uint8_t>> compress(uint8_t *str, int64_t _strlen);

// The three readers below read only the table handed to them, never the
// module's own, and change nothing.

// Code of the string str[depth..] (up to its first NUL) looked up from the
// node whose block base is idx, or -1 when the trie does not hold it or
// depth is not a position inside the string.
COBALTWREN_API int32_t get_code_string(std::string &str, int32_t *tree, int32_t idx,
                                       int32_t depth);

// Writes the subtree below the node at block base idx to standard output,
// depth first in ascending byte order: one line "<byte> (<code>) " per node,
// the byte written raw, indented by `depth` spaces for the first level and
// one more per level (no spaces where that count is 0 or less).
COBALTWREN_API void print_tree(int32_t *tree, int32_t idx, int32_t depth);

// Weight of what the subtrees below tree1's node idx1 and tree2's node idx2
// share: every node reached by the same byte path in both adds the depth it
// is found at, starting with `depth` for their children. From both roots
// with depth 1 this is the total length of the phrases both tries hold. The
// sum is taken modulo 2**32, and so is each level's depth.
COBALTWREN_API int32_t get_common_code_len(int32_t *tree1, int32_t *tree2, int32_t idx1,
                                           int32_t idx2, int32_t depth);

#endif  // COBALTWREN_HPP
