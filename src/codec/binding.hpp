// What every binding of lzwpack._lzw is made with: buffer views, owned
// references and the GIL held or let go by guards; C++ exceptions turned
// into Python ones in one place; one check, with one wording, for each
// argument several functions take (bits, jobs). The bindings themselves
// parse arguments, hold views, let go of the GIL and leave the rest here
// and to the Python-free codec.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "fault.hpp"

namespace lzw {

// lzwpack.LZWError (an OSError), made by the module's first import and
// kept for the life of the process.
extern PyObject *lzw_error;

// The most threads a call may ask for, pack and unpack alike; exported
// as MAX_JOBS for the Python layer and the command.
inline constexpr int kMaxJobs = 1024;

// Each check sets `*value`, or raises with lzwpack's wording (that of its
// Python API) and returns -1:
//   TypeError  "bits must be an int, not float" ("an int or None" where
//              None is allowed: the caller handles None before the check)
//   ValueError "bits must be from 9 to 16, not 17"
// and the same for jobs, from 1 to kMaxJobs. bool is not an int here.
enum class NoneAllowed { no, yes };
int check_bits(PyObject *bits, int *value, NoneAllowed none = NoneAllowed::no);
int check_jobs(PyObject *jobs, int *value);

// A contiguous view of an object's bytes, released however the call ends.
// The errors are the standard library's (as memoryview() and
// lzwpack's _byte_view word them): TypeError "a bytes-like object is
// required, not 'str'", BufferError "memoryview: underlying buffer is not
// C-contiguous". Any item size and shape: the view is of its bytes.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView &) = delete;
  BufferView &operator=(const BufferView &) = delete;
  ~BufferView() { release(); }
  // 0, or -1 with the exception set (and nothing held).
  int get(PyObject *object);
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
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
  explicit Owned(PyObject *object = nullptr) : object_(object) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() { Py_XDECREF(object_); }
  PyObject *get() const { return object_; }
  PyObject **address() { return &object_; }
  PyObject *release() { return std::exchange(object_, nullptr); }

 private:
  PyObject *object_;
};

// _PyBytes_Resize of an owned bytes object: 0, or -1 with the exception
// and the object gone.
inline int resize_bytes(Owned &bytes, Py_ssize_t size) {
  if (_PyBytes_Resize(bytes.address(), size) == 0) return 0;
  bytes.release();  // freed by _PyBytes_Resize
  return -1;
}

// A static type's start, its other fields to be filled in before
// PyType_Ready: one reference that is never given back.
inline PyTypeObject static_type(const char *name, Py_ssize_t size, destructor dealloc) {
  PyTypeObject type{};
  reinterpret_cast<PyObject *>(&type)->ob_refcnt = 1;
  type.tp_name = name;
  type.tp_basicsize = size;
  type.tp_dealloc = dealloc;
  return type;
}

// The GIL let go for the guard's life and taken back however it ends, a
// C++ exception included: nothing of Python may be touched inside but in
// with_gil(), which takes it back for body() and lets it go again however
// body() ends.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  GilReleased(const GilReleased &) = delete;
  GilReleased &operator=(const GilReleased &) = delete;
  ~GilReleased() { PyEval_RestoreThread(state_); }

  template <typename Body>
  decltype(auto) with_gil(Body &&body) {
    PyEval_RestoreThread(state_);
    struct Again {
      PyThreadState *&state;
      ~Again() { state = PyEval_SaveThread(); }
    } again{state_};
    return body();
  }

 private:
  PyThreadState *state_;
};

// body() without the GIL; what it returns or throws, with the GIL back.
template <typename Body>
decltype(auto) without_gil(Body &&body) {
  GilReleased released;
  return body();
}

// Sets the Python exception for the C++ exception being handled (call it
// only in a catch block, with the GIL): Fault -> LZWError; std::bad_alloc,
// and std::length_error (a size no allocation can serve) -> MemoryError;
// ThreadStartError -> RuntimeError ("cannot start a thread: ..."); another
// std::system_error -> OSError of its errno; std::invalid_argument ->
// ValueError; std::overflow_error -> OverflowError; anything else ->
// SystemError, being a fault of this module. An exception the call had
// set already stands: it says more.
void raise_current_exception() noexcept;

// call() with no C++ exception let out: one that escapes it is raised as
// above and the call fails as a Python C function fails, with nullptr or
// -1. Every entry point from Python runs its body in it.
template <typename Call>
auto translated(Call &&call) noexcept -> decltype(call()) {
  using Result = decltype(call());
  static_assert(std::is_pointer_v<Result> || std::is_same_v<Result, int>,
                "a Python entry point returns an object or a status");
  try {
    // Before anything is allocated (see make_exception_state).
    make_exception_state();
    return call();
  } catch (...) {
    raise_current_exception();
    if constexpr (std::is_pointer_v<Result>)
      return nullptr;
    else
      return -1;
  }
}

// A PyMethodDef's function of any of CPython's calling conventions.
template <typename Function>
PyCFunction as_method(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// PyModule_AddObject that takes `object` (a new reference, or nullptr
// from a failed maker) whatever it returns: 0, or -1 with an exception.
int add_new_object(PyObject *module, const char *name, PyObject *object);

// progress(count) unless progress is None: 0, or -1 with its exception.
int report_progress(PyObject *progress, uint64_t count);

// (a, b), as the streaming calls return their counts.
PyObject *pair_of_counts(uint64_t a, uint64_t b);

// Adds a static type, made ready, under its short name.
int add_type(PyObject *module, const char *name, PyTypeObject *type);

// Quotes a number defined by the preprocessor in a docstring.
#define LZW_QUOTE_(x) #x
#define LZW_QUOTE(x) LZW_QUOTE_(x)

}  // namespace lzw
