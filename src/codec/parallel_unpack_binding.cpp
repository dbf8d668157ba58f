// lzwpack._lzw.unpack_parallel: a .Z stream decoded on several threads
// (the pool of parallel_unpack.hpp), the input read with read() and the
// output handed to write() on the calling thread, with the GIL. Other
// formats, a .Z header that is no good, and jobs=1 are decoded by one
// decoder on the calling thread, without the GIL while it decodes.
#include "module.hpp"  // Python.h first

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "decoder.hpp"
#include "fault.hpp"
#include "parallel_unpack.hpp"
#include "z_layout.hpp"

namespace lzw {
namespace {

constexpr Py_ssize_t kReadSize = Py_ssize_t{1} << 20;
// How often the calling thread, waiting for the pool, checks for signals.
constexpr std::chrono::milliseconds kPoll{100};

// Calls read(kReadSize) and views what it gives: 0, or -1 with the
// exception.
int read_chunk(PyObject *read, BufferView &view) {
  Owned chunk(PyObject_CallFunction(read, "n", kReadSize));
  if (chunk.get() == nullptr) return -1;
  // The view holds the object.
  return view.get(chunk.get());
}

// Appends read()'s next chunk to `into`: 1, 0 at the end, -1 with the
// exception.
int read_into(PyObject *read, Input &into, uint64_t &total) {
  BufferView view;
  if (read_chunk(read, view) < 0) return -1;
  std::memcpy(into.room(view.size()), view.data(), view.size());
  into.grew(view.size());
  total += view.size();
  return view.size() ? 1 : 0;
}

// A piece of output handed to write() as it is, without a copy: a
// read-only bytes-like object that owns the worker's buffer.
struct OutputObject {
  PyObject_HEAD
  std::vector<uint8_t> bytes;
  std::shared_ptr<Recycler> recycler;  // where the buffer goes back to, if anywhere
  Py_ssize_t size;
};

int Output_getbuffer(PyObject *self, Py_buffer *view, int flags) {
  auto *out = reinterpret_cast<OutputObject *>(self);
  return PyBuffer_FillInfo(view, self, out->bytes.data(), out->size, 1, flags);
}

Py_ssize_t Output_length(PyObject *self) { return reinterpret_cast<OutputObject *>(self)->size; }

void Output_dealloc(PyObject *self) {
  auto *out = reinterpret_cast<OutputObject *>(self);
  if (out->recycler) out->recycler->give(std::move(out->bytes));
  out->recycler.~shared_ptr();
  out->bytes.~vector();
  Py_TYPE(self)->tp_free(self);
}

PyBufferProcs output_buffer = {Output_getbuffer, nullptr};
PySequenceMethods output_sequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = Output_length;
  return methods;
}();

PyTypeObject output_type = [] {
  PyTypeObject type{};
  // A static type: one reference that is never given back.
  reinterpret_cast<PyObject *>(&type)->ob_refcnt = 1;
  type.tp_name = "lzwpack._lzw.Output";
  type.tp_basicsize = sizeof(OutputObject);
  type.tp_dealloc = Output_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "A piece of unpacked output: a read-only bytes-like object.";
  type.tp_as_buffer = &output_buffer;
  type.tp_as_sequence = &output_sequence;
  return type;
}();

int write_output(PyObject *write, Piece &piece,
                 const std::shared_ptr<Recycler> &recycler = nullptr) {
  auto *out = PyObject_New(OutputObject, &output_type);
  if (out == nullptr) return -1;
  new (&out->bytes) std::vector<uint8_t>(std::move(piece.bytes));
  new (&out->recycler) std::shared_ptr<Recycler>(recycler);
  out->size = static_cast<Py_ssize_t>(piece.size);
  Owned held(reinterpret_cast<PyObject *>(out));
  Owned result(PyObject_CallFunctionObjArgs(write, held.get(), nullptr));
  return result.get() == nullptr ? -1 : 0;
}

// One decoder on the calling thread.
PyObject *unpack_serial(PyObject *read, PyObject *write, PyObject *progress, Input &input,
                        uint64_t total) {
  Decoder decoder;
  // Decodes what is held (and the end, with `end`), writing as it goes.
  auto pump = [&](bool end) -> int {
    for (bool first = true;; first = false) {
      Piece piece;
      without_gil([&] {
        if (first && input.size) decoder.feed(input.data(), input.size);
        if (first && end) decoder.finish();
        piece.bytes.resize(kPiece);
        piece.size = decoder.read(piece.bytes.data(), kPiece);
      });
      if (first) input.drop(input.size);
      const size_t got = piece.size;
      if (got && write_output(write, piece) < 0) return -1;
      if (got < kPiece) break;
    }
    if (decoder.failed()) throw Fault(decoder.error());
    return 0;
  };
  for (;;) {
    if (pump(false) < 0 || report_progress(progress, total) < 0) return nullptr;
    const int got = read_into(read, input, total);
    if (got < 0) return nullptr;
    if (got == 0) break;
  }
  if (pump(true) < 0) return nullptr;
  return pair_of_counts(total, decoder.codes_read());
}

// The pool, the calling thread reading for the cutter and writing what the
// workers made, in order.
PyObject *unpack_pooled(PyObject *read, PyObject *write, PyObject *progress, Input &input,
                        uint64_t total, int jobs, int bits, bool block_mode,
                        uint64_t task_bytes) {
  Pool pool(jobs, bits, block_mode, task_bytes);
  pool.put(std::vector<uint8_t>(input.data(), input.data() + input.size), false);
  uint64_t codes = 0;
  for (;;) {
    Pool::Next what = Pool::Next::finished;
    std::deque<Piece> out;
    std::shared_ptr<Task> head;
    bool done = false;
    const bool came =
        without_gil([&] { return pool.next(kPoll, what, out, done, head); });
    if (!came) {
      if (PyErr_CheckSignals() < 0) return nullptr;
      continue;
    }
    if (what == Pool::Next::failed) std::rethrow_exception(pool.cut_failure());
    if (what == Pool::Next::finished) break;
    if (what == Pool::Next::read) {
      BufferView view;
      if (read_chunk(read, view) < 0) return nullptr;
      std::vector<uint8_t> bytes = pool.chunk_buffer();
      bytes.assign(view.data(), view.data() + view.size());
      pool.put(std::move(bytes), view.size() == 0);
      total += view.size();
      continue;
    }
    for (auto &piece : out)
      if (write_output(write, piece, pool.pieces()) < 0) return nullptr;
    if (!out.empty() && report_progress(progress, total) < 0) return nullptr;
    if (!done) continue;
    if (head->failure) std::rethrow_exception(head->failure);
    if (head->faulty) throw Fault(head->error);
    codes += head->codes;
    pool.pop();
  }
  if (report_progress(progress, total) < 0) return nullptr;
  return pair_of_counts(total, codes);
}

PyObject *unpack_parallel(PyObject *, PyObject *args, PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    static const char *keywords[] = {"read", "write", "jobs", "progress", "task_bytes", nullptr};
    PyObject *read, *write, *jobs_object, *progress = Py_None;
    Py_ssize_t task_size = static_cast<Py_ssize_t>(kTaskBytes);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O$n:unpack_parallel",
                                     const_cast<char **>(keywords), &read, &write, &jobs_object,
                                     &progress, &task_size))
      return nullptr;
    int jobs = 0;
    if (check_jobs(jobs_object, &jobs) < 0) return nullptr;
    if (task_size < 1) {
      PyErr_SetString(PyExc_ValueError, "task_bytes must be at least 1");
      return nullptr;
    }
    Input input;
    uint64_t total = 0;
    while (input.size < static_cast<size_t>(z::kHeaderSize)) {
      const int got = read_into(read, input, total);
      if (got < 0) return nullptr;
      if (got == 0) break;
    }
    const uint8_t *head = input.data();
    const bool z_file = input.size >= static_cast<size_t>(z::kHeaderSize) &&
                        head[0] == z::kMagic0 && head[1] == z::kMagic1 &&
                        !(head[2] & z::kReserved) && (head[2] & z::kBitsMask) >= z::kMinBits &&
                        (head[2] & z::kBitsMask) <= z::kMaxBits;
    if (!z_file || jobs == 1) return unpack_serial(read, write, progress, input, total);
    const int bits = head[2] & z::kBitsMask;
    const bool block_mode = head[2] & z::kBlockMode;
    input.drop(z::kHeaderSize);
    return unpack_pooled(read, write, progress, input, total, jobs, bits, block_mode,
                         static_cast<uint64_t>(task_size));
  });
}

PyMethodDef functions[] = {
    {"unpack_parallel", as_method(unpack_parallel), METH_VARARGS | METH_KEYWORDS,
     "unpack_parallel(read, write, jobs, progress=None, *, task_bytes=524288)\n--\n\n"
     "Decodes the .Z or .lzw file that read(size) gives (b\"\" at its end), passing\n"
     "the output to write(piece) in order, each piece a read-only bytes-like\n"
     "object, and the input's bytes read so far to progress(count); a .Z stream\n"
     "is decoded on `jobs` threads, at most " LZW_QUOTE(LZW_UNPACK_THREAD_MIB) " MiB a thread. Output\n"
     "and faults are those of one decoder fed the whole file. Returns (bytes\n"
     "read, codes read). task_bytes (input given to a thread at a time) is for\n"
     "tests."},
    {nullptr, nullptr, 0, nullptr},
};

static_assert(kTaskBytes == 524288, "the docstring above quotes kTaskBytes");

}  // namespace

int add_parallel_unpack(PyObject *module) {
  // Not in the module's namespace: made only here.
  if (PyType_Ready(&output_type) < 0) return -1;
  return PyModule_AddFunctions(module, functions);
}

}  // namespace lzw
