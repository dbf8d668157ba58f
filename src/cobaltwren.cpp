// cobaltwren: LZW phrase segmentation of byte buffers, as a CPython
// extension module.
//
// Read top to bottom: the node table (the dictionary as a dense 256-way
// trie), the phrase parser, the trie inspection functions for native callers,
// and the Python binding.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cobaltwren.hpp"

// ---------------------------------------------------------------------------
// Node table
//
// One flat array of int32_t in blocks of 256 entries; node k owns block k.
// Entry k*256 + b is -1 when node k has no child for byte b, otherwise the
// child's block base. Positions are kept as offsets, never addresses, so
// growth may move the region. Blocks numbered bufidx or higher are always
// all -1, which is what lets a reset clear only the blocks a parse used.
// ---------------------------------------------------------------------------

static int32_t *buffer = nullptr;  // null while no table is held
static int32_t buflen = 0;         // capacity in blocks
static int32_t bufidx = 0;         // node numbers handed out = next node number

static constexpr int32_t kBlockEntries = 256;
static constexpr size_t kBlockBytes = kBlockEntries * sizeof(int32_t);
static constexpr int32_t kInitialBlocks = 100;
// A child reference is node number * 256 in a signed 32-bit entry, so node
// numbers stop at 2**23 - 1 and the table at 2**23 blocks (8 GiB).
static constexpr int32_t kMaxBlocks = INT32_MAX / kBlockEntries + 1;

static constexpr char kDictionaryFull[] =
    "the LZW dictionary would need more than 8388607 nodes, the most a "
    "32-bit node table can address";

static void table_release() {
    std::free(buffer);
    buffer = nullptr;
    buflen = 0;
    bufidx = 0;
}

// Leaves a fresh region whose contents are undefined; bufidx covers all of
// it so that the parser's reset clears it.
static void table_allocate() {
    table_release();  // a table left by an earlier native parse would leak
    void *region = std::malloc(size_t(kInitialBlocks) * kBlockBytes);
    if (region == nullptr) throw std::bad_alloc();
    buffer = static_cast<int32_t *>(region);
    buflen = kInitialBlocks;
    bufidx = kInitialBlocks;
}

static void table_reset() {
    std::memset(buffer, 0xFF, size_t(bufidx) * kBlockBytes);
    bufidx = 1;
}

static void table_grow() {
    const int64_t grown_blocks = std::min<int64_t>(int64_t(buflen) * 2, kMaxBlocks);
    void *region = std::realloc(buffer, size_t(grown_blocks) * kBlockBytes);
    if (region == nullptr) throw std::bad_alloc();  // the old region is still held
    buffer = static_cast<int32_t *>(region);
    std::memset(buffer + int64_t(buflen) * kBlockEntries, 0xFF,
                size_t(grown_blocks - buflen) * kBlockBytes);
    buflen = int32_t(grown_blocks);
}

// Stores the next node number's block base in `slot`.
static void table_hand_out(int64_t slot) {
    if (bufidx >= kMaxBlocks) throw std::length_error(kDictionaryFull);
    buffer[slot] = bufidx * kBlockEntries;
    ++bufidx;
}

// Keeps the block of the next node number inside the table. At the 32-bit
// bound the table stops growing and the next hand-out refuses instead.
static void table_check_capacity() {
    if (bufidx >= buflen && buflen < kMaxBlocks) table_grow();
}

// ---------------------------------------------------------------------------
// Phrase parser
// ---------------------------------------------------------------------------

template <typename T>
[[maybe_unused]] static std::vector<T> concat(const std::vector<T> &first,
                                              const std::vector<T> &second) {
    std::vector<T> joined;
    joined.reserve(first.size() + second.size());
    joined.insert(joined.end(), first.begin(), first.end());
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

std::vector<std::vector<uint8_t>> compress(uint8_t *str, int64_t _strlen) {
    std::vector<std::vector<uint8_t>> res;
    if (buffer == nullptr) table_allocate();
    table_reset();
    if (_strlen <= 0) return res;

    // Seed the root with every byte value of the input, numbered in order of
    // first occurrence, so that every one-byte phrase is known up front.
    int distinct = 0;
    for (int64_t seq_len = 0; seq_len < _strlen && distinct < 256; ++seq_len) {
        const uint8_t b = str[seq_len];
        if (buffer[b] == -1) {
            table_hand_out(b);
            table_check_capacity();
            ++distinct;
        }
    }

    // w is always a run of the input, so it is held as its start and length
    // and copied out only when it is emitted; wc is w plus str[i].
    int64_t w_start = 0;
    int64_t w_len = 0;
    int32_t pointer = 0;  // block base of w's node
    for (int64_t i = 0; i < _strlen; ++i) {
        const uint8_t c = str[i];
        const int64_t slot = int64_t(pointer) + c;
        const int32_t child = buffer[slot];
        if (child == -1) {
            table_hand_out(slot);
            res.emplace_back(str + w_start, str + w_start + w_len);
            w_start = i;
            w_len = 1;
            pointer = buffer[c];
            table_check_capacity();
        } else {
            ++w_len;
            pointer = child;
        }
    }
    if (w_len > 0) res.emplace_back(str + w_start, str + w_start + w_len);
    return res;
}

// ---------------------------------------------------------------------------
// Trie inspection (native callers only; they read the table handed to them)
// ---------------------------------------------------------------------------

int32_t get_code_string(std::string &str, int32_t *tree, int32_t idx, int32_t depth) {
    // The string ends at its first NUL, as a C string would.
    const size_t length = std::strlen(str.c_str());
    if (depth < 0 || size_t(depth) >= length) return -1;
    for (;;) {
        const int32_t slot = idx + static_cast<unsigned char>(str[size_t(depth)]);
        if (tree[slot] == -1) return -1;
        ++depth;
        if (size_t(depth) == length) return slot;
        idx = tree[slot];
    }
}

void print_tree(int32_t *tree, int32_t idx, int32_t depth) {
    for (int32_t b = 0; b < kBlockEntries; ++b) {
        const int32_t child = tree[idx + b];
        if (child == -1) continue;
        for (int32_t space = 0; space < depth; ++space) std::putchar(' ');
        std::printf("%c (%d) \n", b, idx + b);
        print_tree(tree, child, depth + 1);
    }
}

int32_t get_common_code_len(int32_t *tree1, int32_t *tree2, int32_t idx1, int32_t idx2,
                            int32_t depth) {
    // Unsigned so that an oversized sum wraps instead of being undefined.
    uint32_t sum = 0;
    for (int32_t b = 0; b < kBlockEntries; ++b) {
        const int32_t child1 = tree1[idx1 + b];
        const int32_t child2 = tree2[idx2 + b];
        if (child1 == -1 || child2 == -1) continue;
        sum += uint32_t(depth) +
               uint32_t(get_common_code_len(tree1, tree2, child1, child2, depth + 1));
    }
    return int32_t(sum);
}

// ---------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------

static constexpr char kInputTooLong[] =
    "compress() takes at most 2147483647 bytes, got %zd";
static constexpr char kOutOfMemory[] = "out of memory while building the LZW dictionary";
static constexpr char kUnexpectedError[] = "unexpected failure in the LZW parser";

namespace {

// Holds a buffer view for the length of a call.
class BufferView {
public:
    Py_buffer view{};
    bool acquire(PyObject *exporter) {
        held_ = PyObject_GetBuffer(exporter, &view, PyBUF_SIMPLE) == 0;
        return held_;
    }
    ~BufferView() {
        if (held_) PyBuffer_Release(&view);
    }

private:
    bool held_ = false;
};

// Releases the module's node table when the parse is over, on every path.
struct TableLease {
    TableLease() = default;
    TableLease(const TableLease &) = delete;
    TableLease &operator=(const TableLease &) = delete;
    ~TableLease() { table_release(); }
};

// Runs one parse on a table of its own. Returns false with a Python
// exception set when it fails; the table is released either way, before the
// caller builds Python objects, so code that the interpreter runs during the
// conversion (finalizers) may call compress() again.
bool parse_into(uint8_t *bytes, int64_t length, std::vector<std::vector<uint8_t>> &phrases) {
    try {
        TableLease lease;
        table_allocate();
        phrases = compress(bytes, length);
        return true;
    } catch (const std::bad_alloc &) {
        PyErr_SetString(PyExc_MemoryError, kOutOfMemory);
    } catch (const std::length_error &error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, kUnexpectedError);
    }
    return false;
}

PyObject *phrases_to_list(const std::vector<std::vector<uint8_t>> &phrases) {
    PyObject *listObj = PyList_New(Py_ssize_t(phrases.size()));
    if (listObj == nullptr) return nullptr;
    for (size_t i = 0; i < phrases.size(); ++i) {
        const std::vector<uint8_t> &word = phrases[i];
        PyObject *tuplaObj = PyTuple_New(Py_ssize_t(word.size()));
        if (tuplaObj == nullptr) {
            Py_DECREF(listObj);
            return nullptr;
        }
        // Ints only: the tuple can never be part of a cycle, so the cyclic
        // collector need not scan it again and again while the list grows.
        PyObject_GC_UnTrack(tuplaObj);
        for (size_t j = 0; j < word.size(); ++j) {
            PyObject *value = PyLong_FromLong(word[j]);
            if (value == nullptr) {
                Py_DECREF(tuplaObj);
                Py_DECREF(listObj);
                return nullptr;
            }
            PyTuple_SET_ITEM(tuplaObj, Py_ssize_t(j), value);
        }
        PyList_SET_ITEM(listObj, Py_ssize_t(i), tuplaObj);
    }
    return listObj;
}

}  // namespace

static PyObject *compress(PyObject * /*self*/, PyObject *args) {
    PyObject *arg = nullptr;
    if (!PyArg_ParseTuple(args, "O:compress", &arg)) return nullptr;

    BufferView pybuffer;
    if (!pybuffer.acquire(arg)) return nullptr;
    // Lengths stay Py_ssize_t until this check; positions and node numbers
    // in the table are 32-bit.
    if (pybuffer.view.len > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, kInputTooLong, pybuffer.view.len);
        return nullptr;
    }

    std::vector<std::vector<uint8_t>> comprom;
    if (!parse_into(static_cast<uint8_t *>(pybuffer.view.buf), int64_t(pybuffer.view.len),
                    comprom)) {
        return nullptr;
    }
    return phrases_to_list(comprom);
}

static PyMethodDef cobaltwren_methods[] = {
    {"compress", compress, METH_VARARGS,
     "compress($module, data, /)\n--\n\n"
     "Print 'compress xxx' from a method defined in a C extension."},
    {nullptr, nullptr, 0, nullptr},
};

static struct PyModuleDef cobaltwren_definition = {
    PyModuleDef_HEAD_INIT,
    "cobaltwren",
    "Compresses binary files: compress(data) splits the bytes of any\n"
    "contiguous buffer into their LZW phrases and returns them as a list of\n"
    "tuples of ints 0-255, one per phrase, which joined give back the input.",
    -1,  // process-wide state: the node table
    cobaltwren_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

extern "C" COBALTWREN_API PyObject *PyInit_cobaltwren(void) {
    Py_Initialize();  // a no-op inside a running interpreter
    return PyModule_Create2(&cobaltwren_definition, PYTHON_API_VERSION);
}
