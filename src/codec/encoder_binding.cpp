// Python binding of the encoder: pack_block(), cwlz_pack(), pack_stream()
// and BLOCK_SIZE.
// Every call packs with state of its own, with the GIL released, so calls
// from many threads run side by side; the output goes straight into the
// bytes object returned, allocated at its bound and then cut to size (the
// pages never written are never touched).
#include "module.hpp"  // Python.h first

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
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
// threads (parallel_pack.hpp) and handed to `write` in order.

// Raises what stopped a failed slot; returns -1 (or throws it on, for
// translated()).
int slot_failure(const Slot &slot) {
  if (slot.failure) std::rethrow_exception(slot.failure);
  if (slot.error == ReadError::kErrno)
    throw std::system_error(slot.error_number, std::generic_category());
  PyErr_SetString(PyExc_EOFError, "file shrank while it was being packed");
  return -1;
}

// The input: a buffer, a file read with pread, or a read callable.
struct Source {
  const uint8_t *data = nullptr;  // a buffer's bytes
  int fd = -1;
  uint64_t offset = 0;
  uint64_t size = 0;  // for a buffer or a file
  PyObject *read = nullptr;
};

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

// Checks for signals every so often while the main thread waits.
constexpr std::chrono::milliseconds kPoll{50};

// One thread: the calling one, with the GIL let go while it reads a file
// and packs. The block of a read() is packed before the next is read, and
// ended once it is known whether that one is empty.
int pack_serial(const Source &source, int bits, PyObject *write, PyObject *progress,
                uint64_t *total_in, uint64_t *total_codes) {
  const size_t block = kBlockSize;
  Slot slot;
  std::unique_ptr<ZPacker> packer;
  without_gil([&] {
    packer = std::make_unique<ZPacker>(bits, block);
    slot.output = allocate(z_bound(block, bits));
    if (source.data == nullptr) slot.input = allocate(block);
  });
  if (source.read != nullptr) {
    Py_ssize_t got = read_block(source.read, slot.input.get(), block);
    while (got > 0) {
      const size_t size = static_cast<size_t>(got);
      without_gil([&] { packer->pack(slot.input.get(), size, slot.output.get()); });
      // A short block is the last; a whole one is, if nothing follows.
      got = size < block ? 0 : read_block(source.read, slot.input.get(), block);
      if (got < 0) return -1;
      uint64_t codes = 0;
      const size_t packed = packer->finish(got == 0, &codes);
      *total_in += size;
      *total_codes += codes;
      if (hand_out(write, progress, slot.output.get(), packed, *total_in) < 0) return -1;
    }
    return got < 0 ? -1 : 0;
  }
  for (uint64_t at = 0; at < source.size; at += block) {
    const uint64_t left = source.size - at;
    slot.size = left < block ? static_cast<size_t>(left) : block;
    slot.last = left <= block;
    slot.offset = source.offset + at;
    if (source.data != nullptr) slot.data = source.data + at;
    without_gil([&] { pack_slot(slot, *packer, source.fd); });
    if (slot.failed()) return slot_failure(slot);
    *total_in += slot.size;
    *total_codes += slot.codes;
    if (hand_out(write, progress, slot.output.get(), slot.packed, *total_in) < 0) return -1;
  }
  return 0;
}

// Waits for a slot with the GIL let go, checking for signals meanwhile;
// 0, or -1 with the exception a signal handler raised.
int wait_slot(Workers &workers, Slot *slot) {
  for (;;) {
    if (without_gil([&] { return workers.wait(slot, kPoll); })) return 0;
    if (PyErr_CheckSignals() < 0) return -1;
  }
}

// `jobs` threads pack; the calling one reads (for a read callable) and
// writes, in order, with at most 2 * jobs blocks in flight.
int pack_threaded(const Source &source, int bits, int jobs, PyObject *write,
                  PyObject *progress, uint64_t *total_in, uint64_t *total_codes) {
  const size_t block = kBlockSize;
  const bool known = source.read == nullptr;
  const uint64_t blocks = known ? (source.size + block - 1) / block : 0;
  size_t count = 2 * static_cast<size_t>(jobs);
  if (known && blocks < count) count = static_cast<size_t>(blocks);
  // Slots, their buffers and the threads are made as blocks come, so that
  // a small input (or a large `jobs`) costs only what it uses.
  std::vector<std::unique_ptr<Slot>> slots(count);
  Workers workers(bits, source.fd);
  // Every way out stops the threads (and joins them) before the buffers
  // they use go.
  struct Joiner {
    Workers &workers;
    ~Joiner() {
      without_gil([&] { workers.stop(); });
    }
  } joiner{workers};
  auto slot_at = [&](uint64_t k) -> Slot & {
    std::unique_ptr<Slot> &slot = slots[k % count];
    if (!slot) {
      slot = std::make_unique<Slot>();
      slot->output = allocate(z_bound(block, bits));
      if (source.data == nullptr) slot->input = allocate(block);
    }
    return *slot;
  };
  auto queue = [&](Slot &slot, uint64_t in_flight) {
    workers.grow(in_flight < static_cast<uint64_t>(jobs) ? static_cast<int>(in_flight) : jobs);
    workers.queue(&slot);
  };

  uint64_t queued = 0, written = 0;
  if (known) {
    for (; written < blocks; ++written) {
      for (; queued < blocks && queued - written < count; ++queued) {
        Slot &slot = slot_at(queued);
        const uint64_t at = queued * block;
        const uint64_t left = source.size - at;
        slot.size = left < block ? static_cast<size_t>(left) : block;
        slot.last = left <= block;
        slot.offset = source.offset + at;
        slot.data = source.data != nullptr ? source.data + at : nullptr;
        slot.reset();
        queue(slot, queued + 1 - written);
      }
      Slot &slot = slot_at(written);
      if (wait_slot(workers, &slot) < 0) return -1;
      if (slot.failed()) return slot_failure(slot);
      *total_in += slot.size;
      *total_codes += slot.codes;
      if (hand_out(write, progress, slot.output.get(), slot.packed, *total_in) < 0) return -1;
    }
    return 0;
  }
  // A read callable: a block is queued once it is known whether it is the
  // last, that is once the next one has been read (or it is short).
  Slot *held = nullptr;  // read, not yet queued
  bool ended = false;
  for (;;) {
    while (!ended && queued + (held != nullptr) - written < count) {
      Slot &slot = slot_at(queued + (held != nullptr));
      const Py_ssize_t got = read_block(source.read, slot.input.get(), block);
      if (got < 0) return -1;
      if (held != nullptr) {
        held->last = got == 0;
        queue(*held, queued + 1 - written);
        ++queued;
        held = nullptr;
      }
      if (got == 0) {
        ended = true;
        break;
      }
      slot.data = slot.input.get();
      slot.size = static_cast<size_t>(got);
      slot.reset();
      if (slot.size < block) {
        slot.last = true;
        queue(slot, queued + 1 - written);
        ++queued;
        ended = true;
      } else {
        held = &slot;
      }
    }
    if (written == queued) {
      if (ended) return 0;
      continue;  // only a held block: read on
    }
    Slot &slot = slot_at(written);
    if (wait_slot(workers, &slot) < 0) return -1;
    if (slot.failed()) return slot_failure(slot);
    *total_in += slot.size;
    *total_codes += slot.codes;
    if (hand_out(write, progress, slot.output.get(), slot.packed, *total_in) < 0) return -1;
    ++written;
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
    Source source;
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
      source.read = read;
    }
    uint64_t total_in = 0, total_codes = 0;
    const int status =
        jobs == 1
            ? pack_serial(source, bits, write, progress, &total_in, &total_codes)
            : pack_threaded(source, bits, jobs, write, progress, &total_in, &total_codes);
    if (status < 0) return nullptr;
    return pair_of_counts(total_in, total_codes);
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
     "only. progress(bytes in) follows each write. Memory: with one job, one\n"
     "block (its input, none for data, and its packed bytes) and a dictionary\n"
     "of " LZW_QUOTE(LZW_PACK_DICTIONARY_MIB) " MiB; with N, at most 2N blocks in flight: at most "
     LZW_QUOTE(LZW_PACK_THREAD_MIB) " MiB a\n"
     "thread. Every thread is joined before it returns, however it ends."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_encoder(PyObject *module) {
  if (PyModule_AddFunctions(module, encoder_methods) < 0) return -1;
  return add_new_object(module, "BLOCK_SIZE", PyLong_FromSize_t(kBlockSize));
}

}  // namespace lzw
