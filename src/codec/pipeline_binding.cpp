// The parallel bindings' shared parts (see pipeline_binding.hpp).
#include "pipeline_binding.hpp"

#include <cerrno>
#include <new>

#include "fault.hpp"
#include "parallel_pack.hpp"

namespace lzw {
namespace {

// A piece of output handed to write() as it is, without a copy: a
// read-only bytes-like object that owns the worker's buffer.
struct OutputObject {
  PyObject_HEAD
  Piece piece;
  std::shared_ptr<PieceSpares> spares;  // where the buffer goes back to
};

int Output_getbuffer(PyObject *self, Py_buffer *view, int flags) {
  auto *out = reinterpret_cast<OutputObject *>(self);
  // The view takes a reference to the object, so the buffer cannot go back to the spares while a
  // view is in use. The 1 makes it read-only: a request for a writable view fails.
  return PyBuffer_FillInfo(view, self, out->piece.data(),
                           static_cast<Py_ssize_t>(out->piece.size), 1, flags);
}

Py_ssize_t Output_length(PyObject *self) {
  return static_cast<Py_ssize_t>(reinterpret_cast<OutputObject *>(self)->piece.size);
}

void Output_dealloc(PyObject *self) {
  auto *out = reinterpret_cast<OutputObject *>(self);
  // The spares are shared, so this works after the pipeline has gone. Both members were built by
  // placement new, so their destructors are run by hand before the object's memory is freed.
  if (out->spares) out->spares->give(std::move(out->piece));
  out->spares.~shared_ptr();
  out->piece.~Piece();
  Py_TYPE(self)->tp_free(self);
}

PyBufferProcs output_buffer = {Output_getbuffer, nullptr};
PySequenceMethods output_sequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = Output_length;
  return methods;
}();

PyTypeObject output_type = [] {
  PyTypeObject type = static_type("lzwpack._lzw.Output", sizeof(OutputObject), Output_dealloc);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "A piece of unpacked output: a read-only bytes-like object.";
  type.tp_as_buffer = &output_buffer;
  type.tp_as_sequence = &output_sequence;
  return type;
}();

}  // namespace

void Released::now_and_then(PyObject *progress, const std::function<uint64_t()> &count) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < kPoll) return;
  // Set before the calls, so the time they take counts towards the next interval. With calls 10,
  // 30 and 60 ms after the last report, only the third gets past the test.
  last_ = now;
  call([&] {
    if (PyErr_CheckSignals() < 0) return -1;
    return report_progress(progress, count());
  });
}

int Stream::set(PyObject *object, const char *name) {
  // bool is a subclass of int, so True would otherwise pass as descriptor 1; it falls through to
  // the TypeError.
  if (PyLong_Check(object) && !PyBool_Check(object)) {
    const long number = PyLong_AsLong(object);
    // -1 is both a value and the error mark: without an exception set it is a real -1, which the
    // range check refuses.
    if (number == -1 && PyErr_Occurred()) return -1;
    if (number < 0 || number > 0x7fffffff) {
      PyErr_Format(PyExc_ValueError, "%s must be a callable or a file descriptor, not %ld",
                   name, number);
      return -1;
    }
    fd = static_cast<int>(number);
    return 0;
  }
  if (!PyCallable_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be a callable or a file descriptor, not %.200s",
                 name, Py_TYPE(object)->tp_name);
    return -1;
  }
  // Kept without a new reference: the caller must hold the object for as long as the Stream is
  // used.
  callable = object;
  return 0;
}

PyObject *stream_counts(const Stream &out, uint64_t read, uint64_t codes, uint64_t written) {
  if (!out.native()) return pair_of_counts(read, codes);
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(read),
                       static_cast<unsigned long long>(codes),
                       static_cast<unsigned long long>(written));
}

int write_piece(PyObject *write, Piece &&piece, const std::shared_ptr<PieceSpares> &spares) {
  auto *out = PyObject_New(OutputObject, &output_type);
  if (out == nullptr) return -1;
  // PyObject_New leaves these members raw; they must be built before `held` exists, since dropping
  // it can run Output_dealloc.
  new (&out->piece) Piece(std::move(piece));
  new (&out->spares) std::shared_ptr<PieceSpares>(spares);
  Owned held(reinterpret_cast<PyObject *>(out));
  Owned result(PyObject_CallFunctionObjArgs(write, held.get(), nullptr));
  return result.get() == nullptr ? -1 : 0;
}

PyObject *stream_errors(int in_fd, int out_fd, const std::function<PyObject *()> &call) {
  try {
    return call();
  } catch (const StreamError &error) {
    if (PyErr_Occurred()) return nullptr;
    Owned number(PyLong_FromLong(error.output() ? out_fd : in_fd));
    if (number.get() == nullptr) return nullptr;
    // Set last, because making the number may change errno, which the next call reads.
    errno = error.code().value();
    return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, number.get());
  } catch (const Shrank &error) {
    if (PyErr_Occurred()) return nullptr;
    PyErr_SetString(PyExc_EOFError, error.what());
    return nullptr;
  } catch (const Stopped &) {
    return nullptr;  // the exception is set
  }
}

// Must succeed before write_piece() makes the first object of this type.
int ready_piece_type() { return PyType_Ready(&output_type); }

}  // namespace lzw
