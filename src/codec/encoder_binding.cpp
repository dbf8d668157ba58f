// Python binding of the encoder: pack_block(), cwlz_pack(), pack_stream()
// and BLOCK_SIZE.
// Every call packs with state of its own, with the GIL released, so calls
// from many threads run side by side; the output goes straight into the
// bytes object returned, allocated at its bound and then cut to size (the
// pages never written are never touched).
#include "pipeline_binding.hpp"  // Python.h first

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "encoder.hpp"
#include "parallel_pack.hpp"

namespace lzw {

namespace {

// Runs `pack(out, &codes)` without the GIL into a bytes object of `bound`
// bytes; returns (bytes, codes) or null with an exception set.
template <typename Pack>
PyObject *packed(size_t bound, Pack pack) {
  if (bound > static_cast<size_t>(std::numeric_limits<Py_ssize_t>::max())) {
    return PyErr_NoMemory();
  }
  Owned out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound)));
  if (out.get() == nullptr) return nullptr;
  uint8_t *buffer = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get()));
  uint64_t codes = 0;
  const size_t size = without_gil([&] { return pack(buffer, &codes); });
  if (resize_bytes(out, static_cast<Py_ssize_t>(size)) < 0) return nullptr;
  Owned count(PyLong_FromUnsignedLongLong(codes));
  if (count.get() == nullptr) return nullptr;
  return PyTuple_Pack(2, out.get(), count.get());
}

PyObject *pack_block(PyObject *, PyObject *args, PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    static const char *keywords[] = {"data", "bits", "last", nullptr};
    PyObject *data = nullptr, *bits_object = nullptr;
    int last = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOp:pack_block",
                                     const_cast<char **>(keywords), &data, &bits_object, &last))
      return nullptr;
    int bits = 0;
    if (check_bits(bits_object, &bits) < 0) return nullptr;
    BufferView view;
    if (view.get(data) < 0) return nullptr;
    return packed(z_bound(view.size(), bits), [&](uint8_t *out, uint64_t *codes) {
      return z_pack_block(view.data(), view.size(), bits, last != 0, out, codes);
    });
  });
}

PyObject *pack_cwlz(PyObject *, PyObject *data) {
  return translated([&]() -> PyObject * {
    BufferView view;
    if (view.get(data) < 0) return nullptr;
    return packed(cwlz_bound(view.size()), [&](uint8_t *out, uint64_t *codes) {
      return cwlz_pack(view.data(), view.size(), out, codes);
    });
  });
}

// ---------------------------------------------------------------------------
// pack_stream: the whole .Z body of an input, its blocks packed on native
// threads (ParallelPack, on the pipeline of pipeline.hpp) and handed to
// `write` in order.

// Calls write(view of `data`) and progress(done); 0, or -1 with the exception.
int hand_out(PyObject *write, PyObject *progress, const uint8_t *data, size_t size,
             uint64_t done) {
  if (size) {
    Owned view(PyMemoryView_FromMemory(reinterpret_cast<char *>(const_cast<uint8_t *>(data)),
                                       static_cast<Py_ssize_t>(size), PyBUF_READ));
    if (view.get() == nullptr) return -1;
    Owned result(PyObject_CallFunctionObjArgs(write, view.get(), nullptr));
    // The view's memory is reused: whatever kept it sees it released.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Owned released(PyObject_CallMethod(view.get(), "release", nullptr));
    if (released.get() == nullptr) PyErr_Clear();  // still exported: left as it is
    PyErr_Restore(type, value, traceback);
    if (result.get() == nullptr) return -1;
  }
  return report_progress(progress, done);
}

// Fills `into` with up to `size` bytes from read(); the bytes it got, or
// -1 with the exception. Reads until full or read() gives b"", so that
// blocks are whole however the input arrives.
Py_ssize_t read_block(PyObject *read, uint8_t *into, size_t size) {
  size_t done = 0;
  while (done < size) {
    Owned want(PyLong_FromSize_t(size - done));
    if (want.get() == nullptr) return -1;
    Owned got(PyObject_CallFunctionObjArgs(read, want.get(), nullptr));
    if (got.get() == nullptr) return -1;
    BufferView view;
    if (view.get(got.get()) < 0) return -1;
    if (view.size() == 0) break;
    if (view.size() > size - done) {
      PyErr_SetString(PyExc_ValueError, "read() returned more bytes than asked for");
      return -1;
    }
    std::memcpy(into + done, view.data(), view.size());
    done += view.size();
  }
  return static_cast<Py_ssize_t>(done);
}

// What a pack writes to and reports with, from a thread that let go of
// the GIL.
struct PackOutput {
  const Stream &out;
  PyObject *progress;
  Released &released;
  uint64_t written = 0;

  // The bytes of a block, then progress(done).
  void put(const uint8_t *data, size_t size, uint64_t done) {
    written += size;
    if (out.native()) {
      write_all(out.fd, data, size, released.on_interrupt());
      released.now_and_then(progress, [done] { return done; });
    } else {
      released.call([&] { return hand_out(out.callable, progress, data, size, done); });
    }
  }
  void end(uint64_t done) {
    if (out.native()) released.call([&] { return report_progress(progress, done); });
  }
};

// Up to a block of the input that is read to its end (read() or a
// descriptor): fewer bytes only at its end.
size_t read_stream(const PackSource &source, PyObject *read, Released &released,
                   uint8_t *into) {
  if (source.stream >= 0) {
    bool ended = false;
    return read_full(source.stream, into, kBlockSize, -1, ended, released.on_interrupt());
  }
  Py_ssize_t got = 0;
  released.call([&] {
    got = read_block(read, into, kBlockSize);
    return got < 0 ? -1 : 0;
  });
  return static_cast<size_t>(got);
}

// One thread: the calling one. The block of a read is packed before the
// next is read, and ended once it is known whether that one is empty.
void pack_serial(const PackSource &source, PyObject *read, int bits, PackOutput &output,
                 uint64_t *total_in, uint64_t *total_codes) {
  const size_t block = kBlockSize;
  ZPacker packer(bits, block);
  Memory out = allocate(z_bound(block, bits));
  Memory in = source.data == nullptr ? allocate(block) : nullptr;
  uint64_t codes = 0;
  if (source.stream >= 0 || read != nullptr) {
    size_t got = read_stream(source, read, output.released, in.get());
    while (got > 0) {
      const size_t size = got;
      packer.pack(in.get(), size, out.get());
      // A short block is the last; a whole one is, if nothing follows.
      got = size < block ? 0 : read_stream(source, read, output.released, in.get());
      const size_t packed = packer.finish(got == 0, &codes);
      *total_in += size;
      *total_codes += codes;
      output.put(out.get(), packed, *total_in);
    }
    return;
  }
  for (uint64_t at = 0; at < source.size; at += block) {
    const uint64_t left = source.size - at;
    const size_t size = left < block ? static_cast<size_t>(left) : block;
    const uint8_t *data = source.data + at;
    if (source.data == nullptr) {
      read_at(source.fd, in.get(), size, source.offset + at);
      data = in.get();
    }
    packer.pack(data, size, out.get());
    const size_t packed = packer.finish(left <= block, &codes);
    *total_in += size;
    *total_codes += codes;
    output.put(out.get(), packed, *total_in);
  }
}

// `jobs` threads pack; the calling one reads (for a read callable) and
// writes, in order.
void pack_threaded(PackSource source, PyObject *read, int bits, int jobs, PackOutput &output,
                   uint64_t *total_in, uint64_t *total_codes) {
  source.fed = read != nullptr;
  ParallelPack pack(jobs, bits, source);
  Pipeline &pipeline = pack.pipeline();
  Pipeline::Taken taken;
  std::vector<Piece> pending;
  // A read callable: a block is pushed once it is known whether it is the
  // last, that is once the next one has been read (or it is short).
  Piece held;
  size_t held_size = 0;
  bool ended = source.stream >= 0;
  for (;;) {
    switch (pipeline.next(kPoll, taken, !ended)) {
      case Pipeline::Event::timed_out:
        if (output.out.native())
          output.released.now_and_then(output.progress, [&] { return *total_in; });
        output.released.check_signals();
        break;
      case Pipeline::Event::room: {
        if (!source.fed) {
          ended = !pack.push_next();
          break;
        }
        Piece next = pack.input_buffer();
        const size_t got = read_stream(source, read, output.released, next.data());
        if (held_size) pack.push_block(std::move(held), held_size, got == 0);
        held = std::move(next);
        held_size = got;
        if (got < kBlockSize) {
          if (held_size) pack.push_block(std::move(held), held_size, true);
          held_size = 0;
          ended = true;
          pipeline.close();
        }
        break;
      }
      case Pipeline::Event::output:
        // A block's piece may come before its end, which counts its bytes.
        for (Piece &piece : taken.pieces) pending.push_back(std::move(piece));
        if (!taken.ended) break;
        if (taken.failure) std::rethrow_exception(taken.failure);
        *total_in += taken.bytes;
        *total_codes += taken.codes;
        if (pending.empty()) output.put(nullptr, 0, *total_in);
        for (Piece &piece : pending) {
          output.put(piece.data(), piece.size, *total_in);
          pipeline.pieces()->give(std::move(piece));
        }
        pending.clear();
        break;
      case Pipeline::Event::failed:
        std::rethrow_exception(taken.failure);
      case Pipeline::Event::finished:
        return;
      case Pipeline::Event::hungry:
        break;
      case Pipeline::Event::cancelled:
        throw std::logic_error("pack_stream's pipeline was cancelled");
    }
  }
}

PyObject *pack_stream(PyObject *, PyObject *args, PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    static const char *keywords[] = {"write", "bits", "jobs", "data", "fd", "offset", "size",
                                     "read", "progress", nullptr};
    PyObject *write = nullptr, *bits_object = nullptr, *jobs_object = nullptr;
    PyObject *data = Py_None, *read = Py_None, *progress = Py_None;
    int fd = -1;
    Py_ssize_t offset = 0, size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OinnOO:pack_stream",
                                     const_cast<char **>(keywords), &write, &bits_object,
                                     &jobs_object, &data, &fd, &offset, &size, &read, &progress))
      return nullptr;
    int bits = 0, jobs = 0;
    if (check_bits(bits_object, &bits) < 0 || check_jobs(jobs_object, &jobs) < 0) return nullptr;
    const int sources = (data != Py_None) + (fd >= 0) + (read != Py_None);
    if (sources != 1) {
      PyErr_SetString(PyExc_TypeError, "pack_stream takes one of data, fd and read");
      return nullptr;
    }
    Stream out, in;
    if (out.set(write, "write") < 0) return nullptr;
    PackSource source;
    BufferView view;
    if (data != Py_None) {
      if (view.get(data) < 0) return nullptr;
      source.data = view.data();
      source.size = view.size();
    } else if (fd >= 0) {
      if (offset < 0 || size < 0) {
        PyErr_SetString(PyExc_ValueError, "offset and size must not be negative");
        return nullptr;
      }
      source.fd = fd;
      source.offset = static_cast<uint64_t>(offset);
      source.size = static_cast<uint64_t>(size);
    } else {
      if (in.set(read, "read") < 0) return nullptr;
      source.stream = in.fd;
    }
    uint64_t total_in = 0, total_codes = 0, written = 0;
    PyObject *result = stream_errors(source.fd >= 0 ? source.fd : in.fd, out.fd, [&] {
      Released released;
      PackOutput output{out, progress, released};
      if (jobs == 1)
        pack_serial(source, in.callable, bits, output, &total_in, &total_codes);
      else
        pack_threaded(source, in.callable, bits, jobs, output, &total_in, &total_codes);
      output.end(total_in);
      written = output.written;
      return Py_None;
    });
    if (result == nullptr) return nullptr;
    return stream_counts(out, total_in, total_codes, written);
  });
}

PyMethodDef encoder_methods[] = {
    {"pack_block", as_method(pack_block), METH_VARARGS | METH_KEYWORDS,
     "pack_block(data, bits, last) -> (bytes, codes)\n--\n\n"
     "One block of data (any contiguous buffer) as .Z codes without the header:\n"
     "a fresh dictionary at its start and, unless it is the last, CLEAR and its\n"
     "group's padding at its end, so that packed blocks concatenate. codes counts\n"
     "the CLEARs too."},
    {"cwlz_pack", pack_cwlz, METH_O,
     "cwlz_pack(data) -> (bytes, codes)\n--\n\n"
     "The whole .lzw file of data, header included. OverflowError when the\n"
     "input needs codes wider than 23 bits."},
    {"pack_stream", as_method(pack_stream), METH_VARARGS | METH_KEYWORDS,
     "pack_stream(write, bits, jobs, *, data=None, fd=-1, offset=0, size=0, read=None,\n"
     "            progress=None) -> (bytes in, codes)\n--\n\n"
     "The .Z codes (no header) of one input, given as a buffer (data), as `size`\n"
     "bytes of a file from `offset` (fd, read with pread by the packing threads:\n"
     "EOFError when the file turns out shorter) or as a read(n) callable read to\n"
     "its end. Its blocks (BLOCK_SIZE) are packed on `jobs` threads and the\n"
     "output handed to write(view) in order; the view is valid during the call\n"
     "only. progress(bytes in) follows each write. read and write may be file\n"
     "descriptors instead (ints), read to the end and written natively with the\n"
     "GIL let go, progress then called now and then; their errors are OSError\n"
     "with the descriptor as filename, and with write a descriptor the bytes\n"
     "written come third in the result. Memory: with one job, one\n"
     "block (its input, none for data, and its packed bytes) and a dictionary\n"
     "of " LZW_QUOTE(LZW_PACK_DICTIONARY_MIB) " MiB; with N, at most 2N blocks in flight: at most "
     LZW_QUOTE(LZW_PACK_THREAD_MIB) " MiB a\n"
     "thread. Every thread is joined before it returns, however it ends."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_encoder(PyObject *module) {
  if (PyModule_AddFunctions(module, encoder_methods) < 0) return -1;
  // The memory budgets, for the command's help to quote.
  if (add_new_object(module, "PACK_DICTIONARY_MIB", PyFloat_FromDouble(LZW_PACK_DICTIONARY_MIB)) < 0 ||
      PyModule_AddIntConstant(module, "PACK_THREAD_MIB", LZW_PACK_THREAD_MIB) < 0)
    return -1;
  return add_new_object(module, "BLOCK_SIZE", PyLong_FromSize_t(kBlockSize));
}

}  // namespace lzw
