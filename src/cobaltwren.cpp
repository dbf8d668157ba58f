// cobaltwren: LZW phrase segmentation of byte buffers, as a CPython
// extension module.
//
// Read top to bottom: the node table (the dictionary as a dense 256-way
// trie), the phrase parser, the trie inspection functions for native callers,
// and the Python binding.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "cobaltwren.hpp"

// ---------------------------------------------------------------------------
// Node table
//
// One flat array of int32_t in blocks of 256 entries; node k owns block k.
// Entry k*256 + b is -1 when node k has no child for byte b, otherwise the
// child's block base. Positions are kept as offsets, never addresses, so
// growth may move the region. Blocks numbered bufidx or higher (up to the
// capacity) are always all -1, which is what lets a reset clear only the
// blocks a parse used.
// ---------------------------------------------------------------------------

static int32_t *buffer = nullptr;  // null while no table is held
static int32_t buflen = 0;         // capacity in blocks
static int32_t bufidx = 0;         // node numbers handed out = next node number
// Bytes of the mapping that holds the table, or 0 while it comes from malloc.
static size_t bufmapped = 0;

static constexpr int32_t kBlockEntries = 256;
static constexpr size_t kBlockBytes = kBlockEntries * sizeof(int32_t);
static constexpr int32_t kInitialBlocks = 100;
// A child reference is node number * 256 in a signed 32-bit entry, so node
// numbers stop at 2**23 - 1 and the table at 2**23 blocks (8 GiB).
static constexpr int32_t kMaxBlocks = INT32_MAX / kBlockEntries + 1;

// Tables of long inputs live in one mapping reserved up front for the
// largest table and backed by transparent huge pages: growth never moves or
// copies it, extends it one huge page at a time (so it holds at most 2 MiB
// it has not used yet), and the trie walk takes far fewer faults and TLB
// misses. Short inputs keep the malloc'd region, which the allocator can
// hand out again without faults, and grow it by realloc doubling; so does
// any table when the reservation is refused (an address-space limit).
static constexpr int64_t kMapInputBytes = 16384;
static constexpr int32_t kStepBlocks = 2048;
static constexpr size_t kHugePage = size_t(kStepBlocks) * kBlockBytes;
static constexpr size_t kReservedBytes = size_t(kMaxBlocks) * kBlockBytes;

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

static constexpr char kDictionaryFull[] =
    "the LZW dictionary would need more than 8388607 nodes, the most a "
    "32-bit node table can address";

static void table_release() {
    if (bufmapped != 0) {
        munmap(buffer, bufmapped);
    } else {
        std::free(buffer);
    }
    buffer = nullptr;
    buflen = 0;
    bufidx = 0;
    bufmapped = 0;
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

// Makes the huge pages that hold [begin, end) of the reservation writable.
// Only what is opened is charged against the system's commit limit, so the
// reservation costs nothing even where MAP_NORESERVE is not honoured.
static bool table_open(char *begin, char *end) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t(kHugePage - 1);
    const uintptr_t last =
        (reinterpret_cast<uintptr_t>(end) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    return mprotect(reinterpret_cast<void *>(first), last - first, PROT_READ | PROT_WRITE) == 0;
}

// Moves the table into a reservation aligned to a huge page. Keeps it where
// it is when the system refuses the reservation.
static void table_map() {
    void *raw = mmap(nullptr, kReservedBytes + kHugePage, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return;
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (base + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned != base) munmap(raw, aligned - base);
    munmap(reinterpret_cast<void *>(aligned + kReservedBytes), kHugePage - (aligned - base));
    auto *region = reinterpret_cast<int32_t *>(aligned);
    const size_t used = size_t(buflen) * kBlockBytes;
    if (!table_open(reinterpret_cast<char *>(region), reinterpret_cast<char *>(region) + used)) {
        munmap(region, kReservedBytes);
        return;
    }
#ifdef MADV_HUGEPAGE
    madvise(region, kReservedBytes, MADV_HUGEPAGE);
#endif
    std::memcpy(region, buffer, used);
    std::free(buffer);
    buffer = region;
    bufmapped = kReservedBytes;
}

// Fills blocks [from, to) with -1, one huge page at a time: each piece is
// opened and faulted in with one call each, and filled while it is still in
// the cache.
static void table_fill(int32_t from, int32_t to) {
    char *begin = reinterpret_cast<char *>(buffer + int64_t(from) * kBlockEntries);
    char *const end = begin + size_t(to - from) * kBlockBytes;
    while (begin < end) {
        char *const piece_end =
            std::min(end, reinterpret_cast<char *>(
                              (reinterpret_cast<uintptr_t>(begin) + kHugePage) & ~(kHugePage - 1)));
        if (bufmapped != 0) {
            if (!table_open(begin, piece_end)) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
            // Only a refusal for want of memory matters; an older kernel
            // that does not know the advice faults the pages in below.
            const uintptr_t first = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t(kHugePage - 1);
            if (madvise(reinterpret_cast<void *>(first), kHugePage, MADV_POPULATE_WRITE) != 0 &&
                errno == ENOMEM) {
                throw std::bad_alloc();
            }
#endif
        }
        std::memset(begin, 0xFF, size_t(piece_end - begin));
        begin = piece_end;
    }
}

static void table_grow() {
    int64_t grown_blocks = int64_t(buflen) * 2;
    if (bufmapped != 0) {
        // In place, up to the next huge page boundary.
        grown_blocks = (int64_t(buflen) + kStepBlocks) / kStepBlocks * kStepBlocks;
    }
    grown_blocks = std::min<int64_t>(grown_blocks, kMaxBlocks);
    if (bufmapped == 0) {
        void *region = std::realloc(buffer, size_t(grown_blocks) * kBlockBytes);
        if (region == nullptr) throw std::bad_alloc();  // the old region is still held
        buffer = static_cast<int32_t *>(region);
    }
    table_fill(buflen, int32_t(grown_blocks));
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

// The root child of byte b, the node a phrase starting with b continues
// from. The seeding pass made one for every byte value it read. Should the
// bytes change under the parse (both callers parse bytes that cannot, but
// the parser itself takes any memory), a value the seeding did not read
// gets its child here, so that the walk never follows -1 out of the table.
// Inputs that stay put never take that branch.
static int32_t table_root_child(uint8_t b) {
    if (buffer[b] == -1) {
        table_hand_out(b);
        table_check_capacity();
    }
    return buffer[b];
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

// The parse itself, shared by the exported parser and the binding: calls
// emit(start, length, node) for each phrase, in input order: the run of the
// input it covers and the number of its trie node, which equal phrases share.
template <typename Emit>
static void parse_phrases(const uint8_t *str, int64_t _strlen, Emit &&emit) {
    if (buffer == nullptr) table_allocate();
    // Moved while it is small, so that no growth has to copy it.
    if (_strlen >= kMapInputBytes && bufmapped == 0) table_map();
    table_reset();
    if (_strlen <= 0) return;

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

    // w is always a run of the input, so it is held as its start and length;
    // wc is w plus str[i]. Each byte is read once. The first one is always a
    // match, so w is never empty from there on. The table's address is kept
    // in a local (growth may move it, and only a miss can grow it).
    int64_t w_start = 0;
    int32_t pointer = table_root_child(str[0]);  // block base of w's node
    const int32_t *table = buffer;
    for (int64_t i = 1; i < _strlen; ++i) {
        const uint8_t c = str[i];
        const int64_t slot = int64_t(pointer) + c;
        const int32_t child = table[slot];
        if (child != -1) {
            pointer = child;
            continue;
        }
        table_hand_out(slot);
        table_check_capacity();
        emit(w_start, i - w_start, pointer / kBlockEntries);
        w_start = i;
        pointer = table_root_child(c);
        table = buffer;
    }
    emit(w_start, _strlen - w_start, pointer / kBlockEntries);
}

std::vector<std::vector<uint8_t>> compress(uint8_t *str, int64_t _strlen) {
    // Each phrase is copied out of the input when it is found. A native
    // caller may share that memory with threads that write it, so the parse
    // and the phrases read one private copy of it: the result is then the
    // parse of one state of the bytes, never a mix. The copy is small next
    // to the phrases themselves.
    const std::vector<uint8_t> input(str, str + std::max<int64_t>(_strlen, 0));
    const uint8_t *bytes = input.data();
    std::vector<std::vector<uint8_t>> res;
    parse_phrases(bytes, _strlen, [&res, bytes](int64_t start, int64_t length, int32_t) {
        res.emplace_back(bytes + start, bytes + start + length);
    });
    return res;
}

// ---------------------------------------------------------------------------
// Trie inspection (native callers only; they read the table handed to them)
// ---------------------------------------------------------------------------

int32_t get_code_string(std::string &str, int32_t *tree, int32_t idx, int32_t depth) {
    // The string ends at its first NUL, as a C string would. The position
    // is a size_t, so that a string longer than INT32_MAX can be walked to
    // its end.
    const size_t length = std::strlen(str.c_str());
    if (depth < 0 || size_t(depth) >= length) return -1;
    for (size_t position = size_t(depth);;) {
        const int32_t slot = idx + static_cast<unsigned char>(str[position]);
        if (tree[slot] == -1) return -1;
        if (++position == length) return slot;
        idx = tree[slot];
    }
}

// An indent, written a block at a time: at the largest depths it is
// gigabytes of spaces.
static void print_spaces(int64_t count) {
    static const std::string block(4096, ' ');
    for (; count > 0; count -= int64_t(block.size()))
        std::fwrite(block.data(), 1, size_t(std::min(count, int64_t(block.size()))), stdout);
}

// The listing proper. The depth is 64-bit, so that the children of a node
// listed at INT32_MAX spaces come one space further in, like any others.
static void print_subtree(const int32_t *tree, int32_t idx, int64_t depth) {
    for (int32_t b = 0; b < kBlockEntries; ++b) {
        const int32_t child = tree[idx + b];
        if (child == -1) continue;
        print_spaces(depth);
        std::printf("%c (%d) \n", b, idx + b);
        print_subtree(tree, child, depth + 1);
    }
}

void print_tree(int32_t *tree, int32_t idx, int32_t depth) { print_subtree(tree, idx, depth); }

// Unsigned, depth included, so that an oversized sum or depth wraps instead
// of being undefined: the result is the exact sum modulo 2**32.
static uint32_t common_weight(const int32_t *tree1, const int32_t *tree2, int32_t idx1,
                              int32_t idx2, uint32_t depth) {
    uint32_t sum = 0;
    for (int32_t b = 0; b < kBlockEntries; ++b) {
        const int32_t child1 = tree1[idx1 + b];
        const int32_t child2 = tree2[idx2 + b];
        if (child1 == -1 || child2 == -1) continue;
        sum += depth + common_weight(tree1, tree2, child1, child2, depth + 1);
    }
    return sum;
}

int32_t get_common_code_len(int32_t *tree1, int32_t *tree2, int32_t idx1, int32_t idx2,
                            int32_t depth) {
    return int32_t(common_weight(tree1, tree2, idx1, idx2, uint32_t(depth)));
}

// ---------------------------------------------------------------------------
// Python binding
// ---------------------------------------------------------------------------

static constexpr char kInputTooLong[] =
    "compress() takes at most 2147483647 bytes, got %zd";
static constexpr char kOutOfMemory[] = "out of memory while building the LZW dictionary";
static constexpr char kNoRoomForCopy[] = "out of memory while copying the input";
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

// A phrase as the run of the input it covers; the input view outlives it.
struct Span {
    int32_t start;
    int32_t length;
    int32_t node;  // equal phrases, equal nodes
};

// Runs one parse on a table of its own. Returns false with a Python
// exception set when it fails; the table is released either way, before the
// caller builds Python objects, so code that the interpreter runs during the
// conversion (finalizers) may call compress() again.
bool parse_into(const uint8_t *bytes, int64_t length, std::vector<Span> &phrases,
                int32_t &nodes) {
    try {
        // Room for the most phrases the input can have, so that the list is
        // never copied as it grows; pages it does not fill are never
        // touched. Without that room it just grows.
        try {
            phrases.reserve(size_t(std::min<int64_t>(length, kMaxBlocks)));
        } catch (const std::bad_alloc &) {
        }
        TableLease lease;
        table_allocate();
        // Positions fit: the caller has checked that the length does.
        parse_phrases(bytes, length, [&phrases](int64_t start, int64_t size, int32_t node) {
            phrases.push_back(Span{int32_t(start), int32_t(size), node});
        });
        nodes = bufidx;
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

// The ints 0-255, each fetched once per call and only when first needed:
// the interpreter keeps them cached, so storing one in a tuple takes no more
// than a new reference.
class ByteInts {
public:
    ByteInts() = default;
    ByteInts(const ByteInts &) = delete;
    ByteInts &operator=(const ByteInts &) = delete;
    ~ByteInts() {
        for (PyObject *value : values_) Py_XDECREF(value);
    }
    // A new reference, or null with the exception set.
    PyObject *get(uint8_t b) {
        PyObject *value = values_[b];
        if (value == nullptr) {
            value = PyLong_FromLong(b);
            if (value == nullptr) return nullptr;
            values_[b] = value;
        }
        Py_INCREF(value);
        return value;
    }

private:
    PyObject *values_[256] = {};
};

// Builds the result list. A phrase that recurs is the same trie node each
// time, and its tuple is immutable, so one tuple serves every occurrence:
// on most inputs that is a fraction of the tuples, in time and in memory.
PyObject *phrases_to_list(const uint8_t *bytes, const std::vector<Span> &phrases,
                          int32_t nodes) {
    ByteInts ints;
    std::vector<PyObject *> made;  // by node number; borrowed from the list
    try {
        made.assign(size_t(nodes), nullptr);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    PyObject *listObj = PyList_New(Py_ssize_t(phrases.size()));
    if (listObj == nullptr) return nullptr;
    // Out of the collector's sight while it holds empty slots: finalizers
    // that run during the build cannot reach it through gc.get_objects(),
    // and collections do not walk it.
    PyObject_GC_UnTrack(listObj);
    for (size_t i = 0; i < phrases.size(); ++i) {
        const Span &phrase = phrases[i];
        PyObject *tuplaObj = made[size_t(phrase.node)];
        if (tuplaObj != nullptr) {
            Py_INCREF(tuplaObj);
        } else {
            tuplaObj = PyTuple_New(phrase.length);
            if (tuplaObj == nullptr) {
                Py_DECREF(listObj);
                return nullptr;
            }
            // Ints only: the tuple can never be part of a cycle, so the
            // cyclic collector need not scan it again and again.
            PyObject_GC_UnTrack(tuplaObj);
            const uint8_t *word = bytes + phrase.start;
            for (Py_ssize_t j = 0; j < phrase.length; ++j) {
                PyObject *value = ints.get(word[j]);
                if (value == nullptr) {
                    Py_DECREF(tuplaObj);
                    Py_DECREF(listObj);
                    return nullptr;
                }
                PyTuple_SET_ITEM(tuplaObj, j, value);
            }
            made[size_t(phrase.node)] = tuplaObj;
        }
        PyList_SET_ITEM(listObj, Py_ssize_t(i), tuplaObj);
    }
    PyObject_GC_Track(listObj);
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

    const auto *rom = static_cast<const uint8_t *>(pybuffer.view.buf);
    // The parse and then the tuples read the input, and its bytes may change
    // meanwhile: Python code that the conversion's allocations run
    // (finalizers, gc callbacks) may write them, and so may threads that do
    // not need the GIL and processes that share a mapping. A read-only view
    // promises nothing about that, and from 3.12 any class can lend a buffer.
    // Only an exact bytes object holds bytes that cannot change; any other
    // input is copied once, here, and the whole call reads the copy, so the
    // result is the parse of the bytes as the call found them.
    std::vector<uint8_t> snapshot;
    if (!PyBytes_CheckExact(arg)) {
        try {
            snapshot.assign(rom, rom + pybuffer.view.len);
        } catch (const std::bad_alloc &) {
            PyErr_SetString(PyExc_MemoryError, kNoRoomForCopy);
            return nullptr;
        }
        rom = snapshot.data();
    }
    std::vector<Span> comprom;
    int32_t nodes = 0;
    if (!parse_into(rom, int64_t(pybuffer.view.len), comprom, nodes)) return nullptr;
    return phrases_to_list(rom, comprom, nodes);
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
