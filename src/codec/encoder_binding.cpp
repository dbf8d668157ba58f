// Python binding of the encoder: pack_block(), cwlz_pack(), pack_stream()
// and BLOCK_SIZE.
// Every call packs with state of its own, with the GIL released, so calls
// from many threads run side by side; the output goes straight into the
// bytes object returned, allocated at its bound and then cut to size (the
// pages never written are never touched).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "encoder.hpp"
#include "module.hpp"
#include "z_layout.hpp"

namespace lzw {

namespace {

// A buffer view, released however the call ends.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  int get(PyObject *object) {
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) return -1;
    held_ = true;
    return 0;
  }
  const uint8_t *data() const { return static_cast<const uint8_t *>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// A new reference, dropped unless released.
class Owned {
 public:
  explicit Owned(PyObject *object) : object_(object) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() { Py_XDECREF(object_); }
  PyObject *get() const { return object_; }
  PyObject **address() { return &object_; }
  PyObject *release() {
    PyObject *object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  PyObject *object_;
};

// The messages of lzwpack's Python API for a bad `bits`.
int check_bits(PyObject *bits, int *value) {
  if (!PyLong_Check(bits) || PyBool_Check(bits)) {
    PyErr_Format(PyExc_TypeError, "bits must be an int, not %s", Py_TYPE(bits)->tp_name);
    return -1;
  }
  int overflow = 0;
  const long number = PyLong_AsLongAndOverflow(bits, &overflow);
  if (number == -1 && PyErr_Occurred()) return -1;
  if (overflow || number < z::kMinBits || number > z::kMaxBits) {
    PyErr_Format(PyExc_ValueError, "bits must be from %d to %d, not %S", z::kMinBits,
                 z::kMaxBits, bits);
    return -1;
  }
  *value = static_cast<int>(number);
  return 0;
}

enum class Failure { kNone, kMemory, kOverflow };

// Runs `pack(out)` without the GIL into a bytes object of `bound` bytes;
// returns (bytes, codes) or null with an exception set.
template <typename Pack>
PyObject *packed(size_t bound, Pack pack) {
  if (bound > static_cast<size_t>(std::numeric_limits<Py_ssize_t>::max())) {
    return PyErr_NoMemory();
  }
  Owned out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound)));
  if (out.get() == nullptr) return nullptr;
  uint8_t *buffer = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get()));
  size_t size = 0;
  uint64_t codes = 0;
  Failure failure = Failure::kNone;
  std::string message;
  Py_BEGIN_ALLOW_THREADS
  try {
    size = pack(buffer, &codes);
  } catch (const std::bad_alloc &) {
    failure = Failure::kMemory;
  } catch (const std::overflow_error &error) {
    failure = Failure::kOverflow;
    message = error.what();  // copied: the exception's storage ends with it
  }
  Py_END_ALLOW_THREADS
  if (failure == Failure::kMemory) return PyErr_NoMemory();
  if (failure == Failure::kOverflow) {
    PyErr_SetString(PyExc_OverflowError, message.c_str());
    return nullptr;
  }
  if (_PyBytes_Resize(out.address(), static_cast<Py_ssize_t>(size)) < 0) {
    out.release();  // freed by _PyBytes_Resize
    return nullptr;
  }
  Owned count(PyLong_FromUnsignedLongLong(codes));
  if (count.get() == nullptr) return nullptr;
  return PyTuple_Pack(2, out.get(), count.get());
}

PyObject *pack_block(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"data", "bits", "last", nullptr};
  PyObject *data = nullptr, *bits_object = nullptr;
  int last = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOp:pack_block", const_cast<char **>(keywords),
                                   &data, &bits_object, &last)) {
    return nullptr;
  }
  int bits = 0;
  if (check_bits(bits_object, &bits) < 0) return nullptr;
  BufferView view;
  if (view.get(data) < 0) return nullptr;
  size_t bound = 0;
  try {
    bound = z_bound(view.size(), bits);
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  return packed(bound, [&](uint8_t *out, uint64_t *codes) {
    return z_pack_block(view.data(), view.size(), bits, last != 0, out, codes);
  });
}

PyObject *pack_cwlz(PyObject *, PyObject *data) {
  BufferView view;
  if (view.get(data) < 0) return nullptr;
  size_t bound = 0;
  try {
    bound = cwlz_bound(view.size());
  } catch (const std::length_error &) {
    return PyErr_NoMemory();
  }
  return packed(bound, [&](uint8_t *out, uint64_t *codes) {
    return cwlz_pack(view.data(), view.size(), out, codes);
  });
}


// ---------------------------------------------------------------------------
// pack_stream: the whole .Z body of an input, its blocks packed on native
// threads and handed to `write` in order.
//
// Memory: a block in flight holds BLOCK_SIZE bytes of input (none when the
// input is a buffer) and an output buffer of z_bound(BLOCK_SIZE) bytes
// (8.4 MiB at 16 bits, of which only what a block packs to is ever
// touched: 1-2 MiB for text, 4.5 for random bytes); a thread holds a
// dictionary of 1.2 MiB. All of it is made once and reused block after
// block. With one job there are no threads and one block; with N jobs at
// most 2N blocks are in flight: 2 x 12.4 + 1.2 = 26 MiB a thread at worst.

// Memory left unwritten until used: its pages cost nothing before.
struct FreeDeleter {
  void operator()(uint8_t *p) const { std::free(p); }
};
using Memory = std::unique_ptr<uint8_t, FreeDeleter>;

Memory allocate(size_t size) {
  Memory memory(static_cast<uint8_t *>(std::malloc(size ? size : 1)));
  if (!memory) throw std::bad_alloc();
  return memory;
}

enum class ReadError { kNone, kErrno, kShrank, kMemory };

// A block's buffers and what became of it.
struct Slot {
  Memory input, output;
  const uint8_t *data = nullptr;
  size_t size = 0;
  uint64_t offset = 0;  // in the file, for pread
  bool last = false;
  bool done = false;
  size_t packed = 0;
  uint64_t codes = 0;
  ReadError error = ReadError::kNone;
  int error_number = 0;
};

// pread `size` bytes at `offset`, whatever the file gives at a time.
ReadError read_at(int fd, uint8_t *into, size_t size, uint64_t offset, int *error_number) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error_number = errno;
      return ReadError::kErrno;
    }
    if (got == 0) return ReadError::kShrank;
    done += static_cast<size_t>(got);
  }
  return ReadError::kNone;
}

// Fills slot.data/size from the file (when it reads one) and packs it.
// Runs without the GIL: nothing may escape it.
void pack_slot(Slot &slot, ZPacker &packer, int fd) noexcept {
  try {
    if (fd >= 0) {
      slot.error = read_at(fd, slot.input.get(), slot.size, slot.offset, &slot.error_number);
      if (slot.error != ReadError::kNone) return;
      slot.data = slot.input.get();
    }
    packer.pack(slot.data, slot.size, slot.output.get());
    slot.packed = packer.finish(slot.last, &slot.codes);
  } catch (...) {
    slot.error = ReadError::kMemory;  // allocation is all that can fail
  }
}

// The packing threads: each takes the next queued slot, packs it with its
// own dictionary and marks it done. Joined by the destructor, after the
// stop, on every way out.
class Workers {
 public:
  Workers(int bits, int fd) : bits_(bits), fd_(fd) {}
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;
  ~Workers() { stop(); }

  // At least `count` threads running.
  void grow(int count) {
    while (static_cast<int>(threads_.size()) < count) threads_.emplace_back([this] { run(); });
  }

  void queue(Slot *slot) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      slot->done = false;
      queued_.push_back(slot);
    }
    wake_.notify_one();
  }

  // Waits up to `timeout` for the slot; true once it is done.
  bool wait(Slot *slot, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return done_.wait_for(hold, timeout, [slot] { return slot->done; });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
      queued_.clear();
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void run() {
    std::unique_ptr<ZPacker> packer;
    for (;;) {
      Slot *slot = nullptr;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [this] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        slot = queued_.front();
        queued_.pop_front();
      }
      try {
        if (!packer) packer = std::make_unique<ZPacker>(bits_, kBlockSize);
        pack_slot(*slot, *packer, fd_);
      } catch (...) {
        slot->error = ReadError::kMemory;
      }
      {
        std::lock_guard<std::mutex> hold(mutex_);
        slot->done = true;
      }
      done_.notify_all();
    }
  }

  int bits_, fd_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Slot *> queued_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Sets the exception of a failed slot; returns -1.
int slot_failure(const Slot &slot) {
  if (slot.error == ReadError::kErrno) {
    errno = slot.error_number;
    PyErr_SetFromErrno(PyExc_OSError);
  } else if (slot.error == ReadError::kShrank) {
    PyErr_SetString(PyExc_EOFError, "file shrank while it was being packed");
  } else {
    PyErr_NoMemory();
  }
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
  if (progress != Py_None) {
    Owned count(PyLong_FromUnsignedLongLong(done));
    if (count.get() == nullptr) return -1;
    Owned result(PyObject_CallFunctionObjArgs(progress, count.get(), nullptr));
    if (result.get() == nullptr) return -1;
  }
  return 0;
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
  bool failed = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    packer = std::make_unique<ZPacker>(bits, block);
    slot.output = allocate(z_bound(block, bits));
    if (source.data == nullptr) slot.input = allocate(block);
  } catch (...) {
    failed = true;
  }
  Py_END_ALLOW_THREADS
  if (failed) {
    PyErr_NoMemory();
    return -1;
  }
  if (source.read != nullptr) {
    Py_ssize_t got = read_block(source.read, slot.input.get(), block);
    while (got > 0) {
      const size_t size = static_cast<size_t>(got);
      bool packed_ok = true;
      Py_BEGIN_ALLOW_THREADS
      try {
        packer->pack(slot.input.get(), size, slot.output.get());
      } catch (...) {
        packed_ok = false;
      }
      Py_END_ALLOW_THREADS
      if (!packed_ok) {
        PyErr_NoMemory();
        return -1;
      }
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
    Py_BEGIN_ALLOW_THREADS
    pack_slot(slot, *packer, source.fd);
    Py_END_ALLOW_THREADS
    if (slot.error != ReadError::kNone) return slot_failure(slot);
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
    bool done = false;
    Py_BEGIN_ALLOW_THREADS
    done = workers.wait(slot, kPoll);
    Py_END_ALLOW_THREADS
    if (done) return 0;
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
      Py_BEGIN_ALLOW_THREADS
      workers.stop();
      Py_END_ALLOW_THREADS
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
        slot.error = ReadError::kNone;
        queue(slot, queued + 1 - written);
      }
      Slot &slot = slot_at(written);
      if (wait_slot(workers, &slot) < 0) return -1;
      if (slot.error != ReadError::kNone) return slot_failure(slot);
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
      slot.error = ReadError::kNone;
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
    if (slot.error != ReadError::kNone) return slot_failure(slot);
    *total_in += slot.size;
    *total_codes += slot.codes;
    if (hand_out(write, progress, slot.output.get(), slot.packed, *total_in) < 0) return -1;
    ++written;
  }
}

PyObject *pack_stream(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"write", "bits", "jobs", "data", "fd", "offset", "size",
                                   "read", "progress", nullptr};
  PyObject *write = nullptr, *bits_object = nullptr, *data = Py_None, *read = Py_None,
           *progress = Py_None;
  int jobs = 1, fd = -1;
  Py_ssize_t offset = 0, size = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOi|$OinnOO:pack_stream",
                                   const_cast<char **>(keywords), &write, &bits_object, &jobs,
                                   &data, &fd, &offset, &size, &read, &progress)) {
    return nullptr;
  }
  int bits = 0;
  if (check_bits(bits_object, &bits) < 0) return nullptr;
  if (check_jobs(jobs) < 0) return nullptr;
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
    source.offset = offset;
    source.size = size;
  } else {
    source.read = read;
  }
  uint64_t total_in = 0, total_codes = 0;
  int status = 0;
  try {
    status = jobs == 1 ? pack_serial(source, bits, write, progress, &total_in, &total_codes)
                       : pack_threaded(source, bits, jobs, write, progress, &total_in,
                                       &total_codes);
  } catch (const std::bad_alloc &) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    status = -1;
  } catch (const std::system_error &error) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "cannot start a thread: %s",
                                        error.what());
    status = -1;
  } catch (const std::exception &error) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.what());
    status = -1;
  }
  if (status < 0) return nullptr;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(total_in),
                       static_cast<unsigned long long>(total_codes));
}

PyMethodDef encoder_methods[] = {
    {"pack_block", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_block)),
     METH_VARARGS | METH_KEYWORDS,
     "pack_block(data, bits, last) -> (bytes, codes)\n--\n\n"
     "One block of data (any contiguous buffer) as .Z codes without the header:\n"
     "a fresh dictionary at its start and, unless it is the last, CLEAR and its\n"
     "group's padding at its end, so that packed blocks concatenate. codes counts\n"
     "the CLEARs too."},
    {"cwlz_pack", pack_cwlz, METH_O,
     "cwlz_pack(data) -> (bytes, codes)\n--\n\n"
     "The whole .lzw file of data, header included. OverflowError when the\n"
     "input needs codes wider than 23 bits."},
    {"pack_stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "pack_stream(write, bits, jobs, *, data=None, fd=-1, offset=0, size=0, read=None,\n"
     "            progress=None) -> (bytes in, codes)\n--\n\n"
     "The .Z codes (no header) of one input, given as a buffer (data), as `size`\n"
     "bytes of a file from `offset` (fd, read with pread by the packing threads:\n"
     "EOFError when the file turns out shorter) or as a read(n) callable read to\n"
     "its end. Its blocks (BLOCK_SIZE) are packed on `jobs` threads and the\n"
     "output handed to write(view) in order; the view is valid during the call\n"
     "only. progress(bytes in) follows each write. Memory: with one job, one\n"
     "block (4 MiB in, its packed bytes out) and a 1.2 MiB dictionary; with N,\n"
     "at most 2N blocks in flight, about 26 MiB a thread at worst (12 on text).\n"
     "Every thread is joined before it returns, however it ends."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_encoder(PyObject *module) {
  if (PyModule_AddFunctions(module, encoder_methods) < 0) return -1;
  PyObject *size = PyLong_FromSize_t(kBlockSize);
  if (size == nullptr) return -1;
  if (PyModule_AddObject(module, "BLOCK_SIZE", size) < 0) {
    Py_DECREF(size);
    return -1;
  }
  return 0;
}

}  // namespace lzw
