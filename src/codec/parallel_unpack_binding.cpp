// lzwpack._lzw.unpack_parallel: a .Z stream decoded on several threads
// (ParallelUnpack, on the pipeline of pipeline.hpp). The input is read with
// read() on the calling thread, or from a descriptor by the cutter's
// thread; the output goes to write() on the calling thread, or to a
// descriptor written there without the GIL. Other formats, a .Z header
// that is no good, and jobs=1 are decoded by one decoder on the calling
// thread, without the GIL while it decodes.
#include "pipeline_binding.hpp"  // Python.h first

#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "decoder.hpp"
#include "fault.hpp"
#include "parallel_unpack.hpp"
#include "z_layout.hpp"

namespace lzw {
namespace {

// Appends the input's next chunk (read(kReadSize)'s, or the descriptor's)
// to `into`: false at its end. Throws Stopped with the exception set.
bool read_into(const Stream &in, Released &released, Input &into, uint64_t &total) {
  size_t got = 0;
  if (in.native()) {
    got = read_some(in.fd, into.room(kReadSize), kReadSize, -1, released.on_interrupt());
  } else {
    released.call([&] {
      Owned chunk(PyObject_CallFunction(in.callable, "n", static_cast<Py_ssize_t>(kReadSize)));
      if (chunk.get() == nullptr) return -1;
      BufferView view;
      if (view.get(chunk.get()) < 0) return -1;
      std::memcpy(into.room(view.size()), view.data(), view.size());
      got = view.size();
      return 0;
    });
  }
  into.grew(got);
  total += got;
  return got != 0;
}

// Hands `piece` to the output: written to the descriptor here, or to
// write() with the GIL.
void put_out(const Stream &out, Released &released, Piece &&piece,
             const std::shared_ptr<PieceSpares> &spares, uint64_t &written) {
  written += piece.size;
  if (out.native()) {
    write_all(out.fd, piece.data(), piece.size, released.on_interrupt());
    spares->give(std::move(piece));
  } else {
    released.call([&] { return write_piece(out.callable, std::move(piece), spares); });
  }
}

// One decoder on the calling thread.
PyObject *unpack_serial(const Stream &in, const Stream &out, PyObject *progress, Input &input,
                        uint64_t total) {
  Decoder decoder;
  uint64_t codes = 0, written = 0;
  {
    Released released;
    const auto spares = std::make_shared<PieceSpares>(2);
    auto report = [&] {
      if (out.native())
        released.now_and_then(progress, [&] { return total; });
      else
        released.call([&] { return report_progress(progress, total); });
    };
    // Decodes what is held (and the end, with `end`), writing as it goes.
    auto pump = [&](bool end) {
      if (input.size) decoder.feed(input.data(), input.size);
      input.drop(input.size);
      if (end) decoder.finish();
      if (out.native()) {
        // Written from the decoder's own buffer, without a copy.
        for (;;) {
          size_t size = 0;
          const uint8_t *data = decoder.pending(kPiece, size);
          if (size == 0) break;
          write_all(out.fd, data, size, released.on_interrupt());
          decoder.give_out(size);
          written += size;
        }
      } else {
        for (;;) {
          Piece piece = spares->take();
          piece.reserve(kPiece);
          piece.size = decoder.read(piece.data(), kPiece);
          const size_t got = piece.size;
          if (got) put_out(out, released, std::move(piece), spares, written);
          if (got < kPiece) break;
        }
      }
      if (decoder.failed()) throw Fault(decoder.fault());
    };
    for (;;) {
      pump(false);
      report();
      if (!read_into(in, released, input, total)) break;
    }
    pump(true);
    codes = decoder.codes_read();
    if (out.native()) released.call([&] { return report_progress(progress, total); });
  }
  return stream_counts(out, total, codes, written);
}

// The cutter and the workers; the calling thread feeds a cutter that does
// not read a descriptor and writes what the workers made, in order.
PyObject *unpack_pooled(const Stream &in, const Stream &out, PyObject *progress, Input &input,
                        uint64_t total, int jobs, int bits, bool block_mode,
                        uint64_t task_bytes) {
  uint64_t codes = 0, written = 0;
  {
    Released released;
    ParallelUnpack unpack(jobs, bits, block_mode, task_bytes, std::move(input), in.fd);
    Pipeline &pipeline = unpack.pipeline();
    auto count = [&] { return total + unpack.bytes_read(); };
    Pipeline::Taken taken;
    for (bool finished = false; !finished;) {
      switch (pipeline.next(kPoll, taken)) {
        case Pipeline::Event::timed_out:
          released.now_and_then(progress, count);
          released.check_signals();
          break;
        case Pipeline::Event::hungry: {
          std::vector<uint8_t> bytes = pipeline.chunk_buffer();
          bool last = false;
          released.call([&] {
            Owned chunk(
                PyObject_CallFunction(in.callable, "n", static_cast<Py_ssize_t>(kReadSize)));
            if (chunk.get() == nullptr) return -1;
            BufferView view;
            if (view.get(chunk.get()) < 0) return -1;
            bytes.assign(view.data(), view.data() + view.size());
            last = view.size() == 0;
            total += view.size();
            return 0;
          });
          pipeline.feed(std::move(bytes), last);
          break;
        }
        case Pipeline::Event::failed:
          std::rethrow_exception(taken.failure);
        case Pipeline::Event::finished:
          finished = true;
          break;
        case Pipeline::Event::output:
          for (Piece &piece : taken.pieces)
            put_out(out, released, std::move(piece), pipeline.pieces(), written);
          if (out.native())
            released.now_and_then(progress, count);
          else if (!taken.pieces.empty())
            released.call([&] { return report_progress(progress, count()); });
          if (taken.ended) {
            if (taken.failure) std::rethrow_exception(taken.failure);
            codes += taken.codes;
          }
          break;
        case Pipeline::Event::room:
          break;
        case Pipeline::Event::cancelled:
          throw std::logic_error("unpack_parallel's pipeline was cancelled");
      }
    }
    total = count();
    released.call([&] { return report_progress(progress, total); });
  }
  return stream_counts(out, total, codes, written);
}

PyObject *unpack_parallel(PyObject *, PyObject *args, PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    static const char *keywords[] = {"read",       "write", "jobs", "progress",
                                     "task_bytes", "start", nullptr};
    PyObject *read, *write, *jobs_object, *progress = Py_None, *start = nullptr;
    Py_ssize_t task_size = static_cast<Py_ssize_t>(kTaskBytes);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O$nO:unpack_parallel",
                                     const_cast<char **>(keywords), &read, &write, &jobs_object,
                                     &progress, &task_size, &start))
      return nullptr;
    int jobs = 0;
    if (check_jobs(jobs_object, &jobs) < 0) return nullptr;
    if (task_size < 1) {
      PyErr_SetString(PyExc_ValueError, "task_bytes must be at least 1");
      return nullptr;
    }
    Stream in, out;
    if (in.set(read, "read") < 0 || out.set(write, "write") < 0) return nullptr;
    Input input;
    uint64_t total = 0;
    if (start != nullptr) {
      BufferView view;
      if (view.get(start) < 0) return nullptr;
      std::memcpy(input.room(view.size()), view.data(), view.size());
      input.grew(view.size());
      total += view.size();
    }
    return stream_errors(in.fd, out.fd, [&]() -> PyObject * {
      {
        Released released;
        while (input.size < static_cast<size_t>(z::kHeaderSize))
          if (!read_into(in, released, input, total)) break;
      }
      // Only a .Z stream the decoder takes is cut into tasks; the one
      // decoder reads anything else, and words its faults.
      const std::optional<ZHeader> header = read_z_header(input.data(), input.size);
      if (!header || header->fault || jobs == 1)
        return unpack_serial(in, out, progress, input, total);
      input.drop(z::kHeaderSize);
      return unpack_pooled(in, out, progress, input, total, jobs, header->bits,
                           header->block_mode, static_cast<uint64_t>(task_size));
    });
  });
}

PyMethodDef functions[] = {
    {"unpack_parallel", as_method(unpack_parallel), METH_VARARGS | METH_KEYWORDS,
     "unpack_parallel(read, write, jobs, progress=None, *, task_bytes=524288, start=b\"\")\n--\n\n"
     "Decodes the .Z or .lzw file that read(size) gives (b\"\" at its end), passing\n"
     "the output to write(piece) in order, each piece a read-only bytes-like\n"
     "object, and the input's bytes read so far to progress(count); a .Z stream\n"
     "is decoded on `jobs` threads, at most " LZW_QUOTE(LZW_UNPACK_THREAD_MIB) " MiB a thread. Output\n"
     "and faults are those of one decoder fed the whole file. Returns (bytes\n"
     "read, codes read). read and write may be file descriptors instead (ints),\n"
     "read to the end and written by native threads with the GIL let go;\n"
     "their errors are OSError with the descriptor as filename; with write a\n"
     "descriptor, the bytes written come third in the result. start: bytes of\n"
     "the file taken from it already, before what read gives. task_bytes (input\n"
     "given to a thread at a time) is for tests."},
    {nullptr, nullptr, 0, nullptr},
};

static_assert(kTaskBytes == 524288, "the docstring above quotes kTaskBytes");

}  // namespace

int add_parallel_unpack(PyObject *module) {
  // Not in the module's namespace: made only here.
  if (ready_piece_type() < 0) return -1;
  if (PyModule_AddIntConstant(module, "UNPACK_THREAD_MIB", LZW_UNPACK_THREAD_MIB) < 0) return -1;
  return PyModule_AddFunctions(module, functions);
}

}  // namespace lzw
