// Python binding of the encoder: pack_block(), cwlz_pack() and BLOCK_SIZE.
// Every call packs with state of its own, with the GIL released, so calls
// from many threads run side by side; the output goes straight into the
// bytes object returned, allocated at its bound and then cut to size (the
// pages never written are never touched).
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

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
