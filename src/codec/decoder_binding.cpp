// Python binding of the decoder: lzwpack._lzw.Decompressor, shaped as
// bz2.BZ2Decompressor is (one lock per object, the GIL released while
// decoding), and unpack_parallel.

#include "module.hpp"  // Python.h first

#include <pythread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "decoder.hpp"
#include "fault.hpp"

namespace lzw {

namespace {

// The object's memory comes from tp_alloc, which runs no C++ constructors, so Decompressor_new
// builds `decoder` in place and Decompressor_dealloc destroys it by hand; a new member with a
// constructor needs the same two steps. The decoder is used under `lock`, while the fields below
// it are read and written under the GIL.
struct DecompressorObject {
  PyObject_HEAD
  std::unique_ptr<Decoder> decoder;
  // Held by a method for as long as it uses the decoder, including the stretches where the GIL is
  // released.
  PyThread_type_lock lock;
  // What the attributes show, updated with the GIL held after each call,
  // so that reading them never races a call decoding without the GIL.
  PyObject *unused_data;
  // One list for the object's whole life: publish() appends to it and the getter hands out this
  // very list, so a caller that keeps it sees later points arrive.
  PyObject *checkpoints;
  PyObject *full_checkpoints;
  bool eof;
  bool needs_input;
  uint64_t codes_read;
  // Length of the bytes last copied into unused_data; publish() copies again only when the
  // decoder's count differs from it.
  size_t unused_size;
};

// Holds an object's lock; waits for it without the GIL, as _bz2module.c does.
class Locked {
 public:
  explicit Locked(DecompressorObject *self) : lock_(self->lock) {
    // A free lock is taken at once, keeping the GIL. Blocking with the GIL held would deadlock:
    // the thread that owns the lock may be decoding without the GIL and needs it back before it
    // can release the lock.
    if (!PyThread_acquire_lock(lock_, 0)) without_gil([&] { PyThread_acquire_lock(lock_, 1); });
  }
  // A copy would release the same lock twice.
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
  ~Locked() { PyThread_release_lock(lock_); }

 private:
  PyThread_type_lock lock_;
};

// Throws a C++ exception rather than setting a Python one, so it must be called inside a
// translated() body, as its callers are, and not from code running without the GIL.
[[noreturn]] void raise_error(const Decoder &decoder) { throw Fault(decoder.fault()); }

// Appends a new reference (nullptr: its maker failed) to `list` and lets
// go of it. 0, or -1 with an exception set.
int append_new(PyObject *list, PyObject *item) {
  if (item == nullptr) return -1;
  // PyList_Append takes a reference of its own, so the caller's is dropped below whether or not
  // the append worked.
  int failed = PyList_Append(list, item);
  Py_DECREF(item);
  return failed;
}

// Copies the decoder's state to what the attributes show. 0, or -1 with an
// exception set.
int publish(DecompressorObject *self) {
  // Callers hold the object's lock, so the decoder stands still while it is read; Decompressor_new
  // needs none, as no other thread can see the object yet.
  Decoder &d = *self->decoder;
  self->eof = d.eof();
  self->needs_input = d.needs_input();
  self->codes_read = d.codes_read();
  const std::vector<uint8_t> &unused = d.unused_data();
  // Comparing sizes avoids building a new bytes object on every call; a .Z stream or an unfinished
  // .lzw one stays at 0 and keeps the empty object made at construction.
  if (unused.size() != self->unused_size) {
    PyObject *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(unused.data()),
                                                static_cast<Py_ssize_t>(unused.size()));
    if (bytes == nullptr) return -1;
    // Stores the new object before dropping the old one, so the field never points to a freed
    // object.
    Py_SETREF(self->unused_data, bytes);
    self->unused_size = unused.size();
  }
  auto &points = d.checkpoints();
  for (const auto &point : points) {
    // The casts matter: Py_BuildValue reads its arguments as varargs, and K expects exactly an
    // unsigned long long.
    if (append_new(self->checkpoints,
                   Py_BuildValue("(KK)", static_cast<unsigned long long>(point.first),
                                 static_cast<unsigned long long>(point.second))) < 0)
      return -1;
  }
  // The points now belong to the Python list; left here, the next publish() would append them a
  // second time.
  points.clear();
  auto &full = d.full_checkpoints();
  for (const auto &point : full) {
    if (append_new(self->full_checkpoints,
                   Py_BuildValue("(KKKKK)", static_cast<unsigned long long>(point.output),
                                 static_cast<unsigned long long>(point.byte),
                                 static_cast<unsigned long long>(point.j),
                                 static_cast<unsigned long long>(point.stretch),
                                 static_cast<unsigned long long>(point.fill_end))) < 0)
      return -1;
  }
  full.clear();
  return 0;
}

PyObject *Decompressor_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    static const char *keywords[] = {"bits", "block_mode", "offset", "checkpoint_every",
                                     nullptr};
    PyObject *bits = Py_None;
    int block_mode = 1;
    long long offset = 0;
    Py_ssize_t every = 65536;
    // The `$` makes all four arguments keyword-only. `p` stores its truth value in an int, which
    // is why block_mode is not a bool, and `bits` stays an object so that None can be told from a
    // number.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OpLn:Decompressor",
                                     const_cast<char **>(keywords), &bits, &block_mode, &offset,
                                     &every))
      return nullptr;
    int width = 0;
    if (bits != Py_None) {
      // Tested before the sign of the offset, so offset=-1 without bits gets the message about
      // bits, not the one about negative offsets.
      if (check_bits(bits, &width, NoneAllowed::yes) < 0) return nullptr;
    } else if (offset != 0) {
      PyErr_SetString(PyExc_ValueError, "offset needs bits: a file read from its start has none");
      return nullptr;
    }
    if (offset < 0) {
      PyErr_SetString(PyExc_ValueError, "offset must not be negative");
      return nullptr;
    }
    if (every < 0) {
      PyErr_SetString(PyExc_ValueError, "checkpoint_every must not be negative");
      return nullptr;
    }
    // From here an early return or an exception drops the only reference and so runs
    // Decompressor_dealloc on an object that may be half made.
    Owned object(type->tp_alloc(type, 0));
    if (object.get() == nullptr) return nullptr;
    // Every field set before anything can fail, so that dealloc finds them.
    auto *self = reinterpret_cast<DecompressorObject *>(object.get());
    // Assigning to the member before it is constructed would be undefined, so an empty pointer is
    // built in the raw memory first; make_unique below may then throw and still leave something
    // dealloc can destroy.
    new (&self->decoder) std::unique_ptr<Decoder>();
    self->lock = nullptr;
    self->unused_data = nullptr;
    self->checkpoints = nullptr;
    self->full_checkpoints = nullptr;
    self->eof = false;
    self->needs_input = true;
    self->codes_read = 0;
    self->unused_size = 0;
    // Without bits the decoder reads a header and finds the format itself; with them it starts on
    // codes at `offset`, and `width` has been set by check_bits.
    if (bits == Py_None)
      self->decoder = std::make_unique<Decoder>(static_cast<uint64_t>(every));
    else
      self->decoder = std::make_unique<Decoder>(width, block_mode != 0,
                                                static_cast<uint64_t>(offset),
                                                static_cast<uint64_t>(every));
    self->lock = PyThread_allocate_lock();
    if (self->lock == nullptr) return PyErr_NoMemory();
    self->unused_data = PyBytes_FromStringAndSize(nullptr, 0);
    self->checkpoints = PyList_New(0);
    self->full_checkpoints = PyList_New(0);
    // The order of the tests counts: publish() replaces unused_data and appends to both lists, so
    // it may run only once all three exist.
    if (self->unused_data == nullptr || self->checkpoints == nullptr ||
        self->full_checkpoints == nullptr || publish(self) < 0)
      return nullptr;
    return object.release();
  });
}

// Also runs for objects whose construction stopped midway, hence the null checks. tp_free releases
// memory without running destructors, so the unique_ptr is destroyed explicitly, and the decoder
// with it.
void Decompressor_dealloc(DecompressorObject *self) {
  self->decoder.~unique_ptr();
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  Py_XDECREF(self->unused_data);
  Py_XDECREF(self->checkpoints);
  Py_XDECREF(self->full_checkpoints);
  // Taken from the object, not from decompressor_type, because an instance of a Python subclass
  // must be freed by its own type's tp_free.
  PyTypeObject *type = Py_TYPE(self);
  type->tp_free(reinterpret_cast<PyObject *>(self));
}

// Output grows from this size, doubling, up to what was asked for.
constexpr Py_ssize_t kFirstOutput = Py_ssize_t{1} << 15;

// The next size of a result that has filled `capacity`: twice as large,
// but no more than max_length (when it is not negative).
Py_ssize_t doubled(Py_ssize_t capacity, Py_ssize_t max_length) {
  // The test against half the maximum keeps the doubling from overflowing. From 32768, a
  // max_length of 50000 gives 50000, and -1 gives 65536. Callers stop once max_length is reached,
  // so the result is always larger than a capacity they pass.
  Py_ssize_t grown = capacity > PY_SSIZE_T_MAX / 2 ? PY_SSIZE_T_MAX : capacity * 2;
  return max_length >= 0 && grown > max_length ? max_length : grown;
}

// Hands all of `data` to the decoder once, then reads until a read falls short of the buffer or
// max_length is reached. Input that is not needed yet stays in the decoder for the next call. The
// caller holds the lock.
PyObject *decompress_locked(DecompressorObject *self, const BufferView &data,
                            Py_ssize_t max_length) {
  Decoder &d = *self->decoder;
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    return nullptr;
  }
  // Raises the fault an earlier call left behind when it returned the output before it; the
  // decoder's error stays set, so later calls raise it again.
  if (d.failed()) raise_error(d);
  // With max_length=0 the capacity is 0: the data is still fed, the read has no room, and the loop
  // ends at once because total equals max_length.
  Py_ssize_t capacity = max_length >= 0 ? std::min(max_length, kFirstOutput) : kFirstOutput;
  Owned out(PyBytes_FromStringAndSize(nullptr, capacity));
  if (out.get() == nullptr) return nullptr;
  Py_ssize_t total = 0;
  bool fed = false;
  for (;;) {
    // Fetched again in each round, since resize_bytes may move the object.
    uint8_t *target = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get()));
    const size_t got = without_gil([&] {
      // The loop may run this several times for one call, and feeding again would repeat the
      // input; later rounds only read.
      if (!fed) d.feed(data.data(), data.size());
      fed = true;
      return d.read(target + total, static_cast<size_t>(capacity - total));
    });
    total += static_cast<Py_ssize_t>(got);
    // A short read means the decoder has run out of input or met a fault or the end. Unlimited
    // output of 100000 bytes goes through capacities 32768, 65536 and 131072; the third read falls
    // short and the result is cut to 100000. A negative max_length never equals total.
    if (total < capacity || total == max_length) break;
    const Py_ssize_t grown = doubled(capacity, max_length);
    if (resize_bytes(out, grown) < 0) return nullptr;
    capacity = grown;
  }
  if (total != capacity && resize_bytes(out, total) < 0) return nullptr;
  // Comes before the raise below, so that the attributes are up to date even when the call fails.
  if (publish(self) < 0) return nullptr;
  // A fault right after output of this call is raised by the next one.
  if (total == 0 && d.failed()) raise_error(d);
  return out.release();
}

// Input fed to the decoder at a time by decompress_all(): what it holds
// stays small whatever the size of the data.
constexpr size_t kFeedSize = size_t{1} << 20;

// The result of decompress_all(), grown in place (by doubling; realloc
// moves pages rather than copying them) and cut to its size at the end.
PyObject *decompress_all_locked(DecompressorObject *self, const BufferView &data,
                                Py_ssize_t max_length, size_t &used) {
  // Unlike decompress_locked(), this feeds a piece only when the decoder asks for one, so `used`
  // can end below the size of the data: when max_length is reached, or when a .lzw stream ends and
  // later pieces are not fed. The caller holds the lock.
  Decoder &d = *self->decoder;
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "End of stream already reached");
    return nullptr;
  }
  if (d.failed()) raise_error(d);
  // A first guess of the result's size: packed data is seldom more than
  // halved; beyond that the buffer doubles.
  const size_t guess = data.size() / 2 < static_cast<size_t>(PY_SSIZE_T_MAX / 4)
                           ? data.size() * 2 + static_cast<size_t>(kFirstOutput)
                           : static_cast<size_t>(PY_SSIZE_T_MAX / 2);
  Py_ssize_t capacity = static_cast<Py_ssize_t>(guess);
  // With max_length=0 the capacity becomes 0, so the decoding loop is not entered: nothing is fed
  // and `used` stays 0.
  if (max_length >= 0 && capacity > max_length) capacity = max_length;
  Owned out(PyBytes_FromStringAndSize(nullptr, capacity));
  if (out.get() == nullptr) return nullptr;
  Py_ssize_t total = 0;
  used = 0;
  for (;;) {
    uint8_t *target = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(out.get()));
    // Decodes until the buffer is full, the output asked for has come, or
    // the data has run out.
    without_gil([&] {
      // Leaving this loop with room to spare also ends the outer one; only a full buffer leads to
      // growth and another round.
      while (total < capacity && !d.failed() && !d.eof()) {
        if (d.needs_input()) {
          if (used == data.size()) break;
          // The last piece is whatever remains: 2.5 MiB of data is fed as 1 MiB, 1 MiB and 0.5
          // MiB.
          size_t piece = std::min(kFeedSize, data.size() - used);
          d.feed(data.data() + used, piece);
          used += piece;
        }
        size_t got = d.read(target + total, static_cast<size_t>(capacity - total));
        total += static_cast<Py_ssize_t>(got);
        if (got == 0 && !d.needs_input() && used == data.size()) break;
      }
    });
    if (total < capacity || total == max_length) break;
    const Py_ssize_t grown = doubled(capacity, max_length);
    if (resize_bytes(out, grown) < 0) return nullptr;
    capacity = grown;
  }
  // Published before the fault is raised, so that codes_read and the checkpoints tell how far the
  // decoder came although the output is dropped.
  if (publish(self) < 0) return nullptr;
  // All the output asked for came: a fault after it is not looked for.
  if (total != max_length && d.failed()) raise_error(d);
  if (total != capacity && resize_bytes(out, total) < 0) return nullptr;
  return out.release();
}

// The (data, max_length=-1) arguments of decompress() and decompress_all(),
// `format` naming the method: 0, or -1 with the exception set.
int data_and_limit(PyObject *args, PyObject *kwargs, const char *format, BufferView &data,
                   Py_ssize_t &max_length) {
  static const char *keywords[] = {"", "max_length", nullptr};
  PyObject *data_object = nullptr;
  // Set before parsing because PyArg_ParseTupleAndKeywords leaves the variable of an omitted
  // optional argument untouched.
  max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char **>(keywords),
                                   &data_object, &max_length))
    return -1;
  return data.get(data_object);
}

PyObject *Decompressor_decompress_all(DecompressorObject *self, PyObject *args,
                                      PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    BufferView data;
    Py_ssize_t max_length;
    if (data_and_limit(args, kwargs, "O|n:decompress_all", data, max_length) < 0) return nullptr;
    // Taken after the arguments are parsed, so a bad argument fails without waiting for another
    // thread's decoding. Being declared after `data`, it is destroyed first: the lock is released
    // before the view of the buffer goes.
    Locked locked(self);
    size_t used = 0;
    Owned result(decompress_all_locked(self, data, max_length, used));
    if (result.get() == nullptr) return nullptr;
    // `O` adds a reference of its own, so `result` can still drop its one on return.
    return Py_BuildValue("(On)", result.get(), static_cast<Py_ssize_t>(used));
  });
}

PyObject *Decompressor_decompress(DecompressorObject *self, PyObject *args, PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    BufferView data;
    Py_ssize_t max_length;
    if (data_and_limit(args, kwargs, "O|n:decompress", data, max_length) < 0) return nullptr;
    Locked locked(self);
    return decompress_locked(self, data, max_length);
  });
}

PyObject *Decompressor_finish(DecompressorObject *self, PyObject *args) {
  return translated([&]() -> PyObject * {
    unsigned long long beyond = 0;
    if (!PyArg_ParseTuple(args, "|K:finish", &beyond)) return nullptr;
    Locked locked(self);
    Decoder &d = *self->decoder;
    // A fault already found goes first, since asking for the end of a failed stream would
    // otherwise meet the pending-output test below.
    if (d.failed()) raise_error(d);
    // A finished .lzw stream needs no input either, so eof is tested as well; otherwise a stream
    // that ended properly would be refused here.
    if (!d.eof() && !d.needs_input()) {
      PyErr_SetString(PyExc_ValueError,
                      "finish() with output not yet read: call decompress() until needs_input");
      return nullptr;
    }
    // May set a fault of its own, which is why failed() is asked a second time after publishing.
    d.finish(static_cast<uint64_t>(beyond));
    if (publish(self) < 0) return nullptr;
    if (d.failed()) raise_error(d);
    Py_RETURN_NONE;
  });
}

PyObject *Decompressor_resume_full(DecompressorObject *self, PyObject *args) {
  return translated([&]() -> PyObject * {
    PyObject *fill_object = nullptr;
    unsigned long long byte, j;
    if (!PyArg_ParseTuple(args, "OKK:resume_full", &fill_object, &byte, &j)) return nullptr;
    BufferView fill;
    if (fill.get(fill_object) < 0) return nullptr;
    Locked locked(self);
    Decoder &d = *self->decoder;
    // The number of codes comes from the decoder, not the caller. For a dictionary of 65536 codes
    // whose first free one is 257 it is 65536 - 257 + 1 = 65280: one code for each of the 65279
    // entries, and the first code, which makes none.
    if (!d.resume_full(fill.data(), fill.size(), d.full_codes(), byte, j)) {
      PyErr_SetString(PyExc_ValueError,
                      "resume_full: not a fresh .Z decoder at a stretch start, or codes that do "
                      "not fill its dictionary");
      return nullptr;
    }
    if (publish(self) < 0) return nullptr;
    Py_RETURN_NONE;
  });
}

// Both pickle and the copy module go through __reduce__, so this refuses copying as well; a
// decoder's state and its lock have no form to be rebuilt from.
PyObject *Decompressor_reduce(PyObject *self, PyObject *) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%.100s' object", Py_TYPE(self)->tp_name);
  return nullptr;
}

// This getter and those down to get_full_checkpoints read published fields under the GIL alone.
// While another thread is decoding they do not wait, but show the state as of the last publish().
PyObject *get_eof(DecompressorObject *self, void *) { return PyBool_FromLong(self->eof); }
PyObject *get_needs_input(DecompressorObject *self, void *) {
  return PyBool_FromLong(self->needs_input);
}
PyObject *get_unused_data(DecompressorObject *self, void *) {
  // A getter must return a new reference; without this the caller's release would free the object
  // the field still points to.
  Py_INCREF(self->unused_data);
  return self->unused_data;
}
PyObject *get_codes_read(DecompressorObject *self, void *) {
  return PyLong_FromUnsignedLongLong(self->codes_read);
}
PyObject *get_checkpoints(DecompressorObject *self, void *) {
  // The list itself, not a copy: a caller may empty it after reading, and later points are
  // appended to the same list.
  Py_INCREF(self->checkpoints);
  return self->checkpoints;
}
PyObject *get_full_checkpoints(DecompressorObject *self, void *) {
  Py_INCREF(self->full_checkpoints);
  return self->full_checkpoints;
}
// The format's fields are set once the header has been read, under the
// lock; reading them takes it too.
PyObject *get_bits(DecompressorObject *self, void *) {
  // Waits for a decoding call in progress, because these values are read from the decoder itself,
  // which may be parsing its header without the GIL.
  Locked locked(self);
  if (self->decoder->format() != Decoder::Format::z) Py_RETURN_NONE;
  return PyLong_FromLong(self->decoder->bits());
}
PyObject *get_block_mode(DecompressorObject *self, void *) {
  Locked locked(self);
  if (self->decoder->format() != Decoder::Format::z) Py_RETURN_NONE;
  return PyBool_FromLong(self->decoder->block_mode());
}
PyObject *get_format(DecompressorObject *self, void *) {
  Locked locked(self);
  switch (self->decoder->format()) {
    case Decoder::Format::z: return PyUnicode_FromString("Z");
    case Decoder::Format::cwlz: return PyUnicode_FromString("lzw");
    // Reached while the format is still unknown, before enough of the header has been fed.
    default: Py_RETURN_NONE;
  }
}

// The part of each docstring before the `--` line is what CPython takes as the signature for
// help() and inspect, so it must be kept in step with the format string of the method's parser.
PyMethodDef decompressor_methods[] = {
    {"decompress", as_method(Decompressor_decompress),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1)\n--\n\n"
     "Decodes data (any contiguous buffer) and returns at most max_length bytes\n"
     "(all there are for a negative one); input that gives more is kept for\n"
     "the next call. A fault is raised as LZWError once the output before it\n"
     "has been returned."},
    {"decompress_all", as_method(Decompressor_decompress_all),
     METH_VARARGS | METH_KEYWORDS,
     "decompress_all(data, max_length=-1)\n--\n\n"
     "Decodes data (any contiguous buffer), fed to the decoder a piece at a\n"
     "time, into one bytes object: all the output there is, or the first\n"
     "max_length bytes of it. Returns (output, bytes of data fed). A fault\n"
     "before the end of the output asked for is raised as LZWError, and the\n"
     "output is dropped. What only the end shows is for finish()."},
    {"finish", as_method(Decompressor_finish),
     METH_VARARGS,
     "finish(beyond=0)\n--\n\n"
     "The input has ended: raises LZWError for what only the end shows (a short\n"
     "header, a truncated .lzw stream, bytes after its codes, counted with the\n"
     "`beyond` bytes of the file read after those fed). The output must have\n"
     "been read (needs_input), else ValueError."},
    {"resume_full",
     as_method(Decompressor_resume_full),
     METH_VARARGS,
     "resume_full(fill, byte, j)\n--\n\n"
     "A fresh Decompressor(bits=..., offset=stretch) goes on at a full checkpoint:\n"
     "fill is the file's bytes [stretch, fill_end); the input fed next is the\n"
     "file from byte on. ValueError if that cannot be."},
    {"__reduce__", as_method(Decompressor_reduce),
     METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Builds both the Python name and the C++ function from one word: LZW_GETTER(eof, ...) gives the
// attribute "eof" read by get_eof, so the two must be named alike. The null setter makes the
// attribute read-only.
#define LZW_GETTER(name, doc) \
  {const_cast<char *>(#name), reinterpret_cast<getter>(reinterpret_cast<void (*)()>(get_##name)), \
   nullptr, const_cast<char *>(doc), nullptr}

PyGetSetDef decompressor_getset[] = {
    LZW_GETTER(eof, "True once a .lzw stream has ended and checked (never for .Z)."),
    LZW_GETTER(needs_input, "False while output (or a fault) is pending without more input."),
    LZW_GETTER(unused_data, "Bytes after the end of a .lzw stream."),
    LZW_GETTER(codes_read, "Codes read so far, CLEARs included."),
    LZW_GETTER(checkpoints,
               "(output offset, file offset) of stretch starts, at least checkpoint_every\n"
               "output bytes apart: a Decompressor(bits=..., offset=file offset) fed the\n"
               "file from there gives the output from there."),
    LZW_GETTER(full_checkpoints,
               "(output offset, file offset, j, stretch, fill_end) of places inside a\n"
               "dictionary that is full, sparser than checkpoints: see resume_full()."),
    LZW_GETTER(bits, "The largest code width of a .Z stream (None before the header, or .lzw)."),
    LZW_GETTER(block_mode, "Whether the .Z stream has CLEAR codes (None as for bits)."),
    LZW_GETTER(format, "\"Z\" or \"lzw\" once the header is read, else None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject decompressor_type = [] {
  PyTypeObject type = static_type("lzwpack._lzw.Decompressor", sizeof(DecompressorObject), reinterpret_cast<destructor>(Decompressor_dealloc));
  // BASETYPE lets Python code subclass this type, so methods and dealloc must not assume that
  // Py_TYPE(self) is decompressor_type.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type.tp_doc =
      "Decompressor(*, bits=None, block_mode=True, offset=0, checkpoint_every=65536)\n--\n\n"
      "Decodes a .Z or .lzw stream given in pieces, as bz2.BZ2Decompressor does.\n"
      "With bits=None the input is a file from its start and its magic decides the\n"
      "format; with bits=9..16 it is the headerless .Z stream of that width from\n"
      "file byte offset, at a stretch start (see checkpoints).";
  type.tp_methods = decompressor_methods;
  type.tp_getset = decompressor_getset;
  type.tp_new = Decompressor_new;
  return type;
}();

// write() for unpack_parallel that copies each piece into one growing
// bytes object, so that decompress(jobs=N) holds its result once rather
// than as pieces and their join.
struct GatherObject {
  PyObject_HEAD
  PyObject *bytes;  // never seen by Python until taken: resized in place
  // Bytes filled so far. The capacity is the length of the bytes object itself, and what lies
  // between the two is uninitialised, so the object must be cut to this size before it is handed
  // out.
  Py_ssize_t size;
};

PyObject *Gather_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
  // A failed parse has set its own exception; keyword arguments set none, hence the PyErr_Occurred
  // test before raising one.
  if (!PyArg_ParseTuple(args, ":Gather") || (kwargs && PyDict_Size(kwargs))) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "Gather() takes no arguments");
    return nullptr;
  }
  Owned object(type->tp_alloc(type, 0));
  if (object.get() == nullptr) return nullptr;
  auto *self = reinterpret_cast<GatherObject *>(object.get());
  self->bytes = nullptr;
  self->size = 0;
  return object.release();
}

void Gather_dealloc(GatherObject *self) {
  Py_XDECREF(self->bytes);
  Py_TYPE(self)->tp_free(reinterpret_cast<PyObject *>(self));
}

// There is no lock here: the GIL is kept from reading the size to advancing it, so pieces written
// by several threads are appended whole, in the order of the calls.
PyObject *Gather_call(GatherObject *self, PyObject *args, PyObject *kwargs) {
  return translated([&]() -> PyObject * {
    PyObject *piece_object = nullptr;
    if (kwargs && PyDict_Size(kwargs)) {
      PyErr_SetString(PyExc_TypeError, "Gather() takes no keyword arguments");
      return nullptr;
    }
    if (!PyArg_ParseTuple(args, "O:Gather", &piece_object)) return nullptr;
    BufferView piece;
    if (piece.get(piece_object) < 0) return nullptr;
    const auto size = static_cast<Py_ssize_t>(piece.size());
    // Checked by subtraction, since the sum used below could overflow.
    if (size > PY_SSIZE_T_MAX - self->size) return PyErr_NoMemory();
    Py_ssize_t capacity = self->bytes ? PyBytes_GET_SIZE(self->bytes) : 0;
    if (self->size + size > capacity) {
      // Doubling keeps the total copying proportional to the output, and the maximum covers a
      // piece larger than that. A first piece of 30000 bytes allocates 32768; 10000 more need
      // 40000, and the buffer grows to 65536.
      Py_ssize_t grown = std::max(self->size + size,
                                  capacity > PY_SSIZE_T_MAX / 2 ? PY_SSIZE_T_MAX : capacity * 2);
      grown = std::max(grown, kFirstOutput);
      // _PyBytes_Resize requires the only reference to the object, which holds because take()
      // removes it from here before handing it out.
      if (self->bytes == nullptr) {
        self->bytes = PyBytes_FromStringAndSize(nullptr, grown);
        if (self->bytes == nullptr) return nullptr;
      } else if (_PyBytes_Resize(&self->bytes, grown) < 0) {
        self->bytes = nullptr;  // freed by _PyBytes_Resize
        // Kept in step with the null pointer: the pieces gathered before are lost, and the next
        // call starts from an empty buffer.
        self->size = 0;
        return nullptr;
      }
    }
    std::memcpy(PyBytes_AS_STRING(self->bytes) + self->size, piece.data(), piece.size());
    self->size += size;
    Py_RETURN_NONE;
  });
}

PyObject *Gather_take(GatherObject *self, PyObject *) {
  return translated([&]() -> PyObject * {
    // Nothing has been gathered since construction or the last take(), so the result is an empty
    // bytes object.
    if (self->bytes == nullptr) return PyBytes_FromStringAndSize(nullptr, 0);
    // The fields are reset before the resize that may fail, so the object starts over empty in
    // either case; `bytes` then holds the only reference, as resizing in place needs.
    Owned bytes(std::exchange(self->bytes, nullptr));
    Py_ssize_t size = std::exchange(self->size, 0);
    if (size != PyBytes_GET_SIZE(bytes.get()) && resize_bytes(bytes, size) < 0) return nullptr;
    return bytes.release();
  });
}

PyMethodDef gather_methods[] = {
    {"take", as_method(Gather_take), METH_NOARGS,
     "take()\n--\n\nThe bytes gathered so far, as one bytes object; it starts over empty."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject gather_type = [] {
  PyTypeObject type = static_type("lzwpack._lzw.Gather", sizeof(GatherObject), reinterpret_cast<destructor>(Gather_dealloc));
  // Makes an instance callable like a write function. Without BASETYPE in the flags below, the
  // type cannot be subclassed from Python.
  type.tp_call = reinterpret_cast<ternaryfunc>(Gather_call);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc =
      "Gather()\n--\n\n"
      "A write(piece) callable that copies each bytes-like piece into one growing\n"
      "buffer; take() returns it as bytes.";
  type.tp_methods = gather_methods;
  type.tp_new = Gather_new;
  return type;
}();

}  // namespace

// Adds both types to the module; returns -1 at the first that fails, so Decompressor is not tried
// after Gather has failed.
int add_decoder(PyObject *module) {
  if (add_type(module, "Gather", &gather_type) < 0) return -1;
  return add_type(module, "Decompressor", &decompressor_type);
}

}  // namespace lzw
