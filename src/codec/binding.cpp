// The bindings' support (binding.hpp) and the module's shared parts:
// LZWError and MAX_JOBS.
#include "binding.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "fault.hpp"
#include "module.hpp"
#include "z_layout.hpp"

namespace lzw {

PyObject *lzw_error = nullptr;

namespace {

// An int that is not a bool, in [low, high]; the messages of check_bits.
int check_int(PyObject *object, const char *name, const char *kinds, int low, int high,
              int *value) {
  if (!PyLong_Check(object) || PyBool_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", name, kinds,
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  int overflow = 0;
  const long number = PyLong_AsLongAndOverflow(object, &overflow);
  if (number == -1 && PyErr_Occurred()) return -1;
  if (overflow || number < low || number > high) {
    PyErr_Format(PyExc_ValueError, "%s must be from %d to %d, not %S", name, low, high, object);
    return -1;
  }
  *value = static_cast<int>(number);
  return 0;
}

}  // namespace

int check_bits(PyObject *bits, int *value, NoneAllowed none) {
  return check_int(bits, "bits", none == NoneAllowed::yes ? "an int or None" : "an int",
                   z::kMinBits, z::kMaxBits, value);
}

int check_jobs(PyObject *jobs, int *value) {
  return check_int(jobs, "jobs", "an int", 1, kMaxJobs, value);
}

int BufferView::get(PyObject *object) {
  release();
  if (!PyObject_CheckBuffer(object)) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s'",
                 Py_TYPE(object)->tp_name);
    return -1;
  }
  // As memoryview() asks: any layout, so that the error for one that is
  // not contiguous is always the one below, whoever exports it.
  if (PyObject_GetBuffer(object, &view_, PyBUF_FULL_RO) < 0) return -1;
  held_ = true;
  if (!PyBuffer_IsContiguous(&view_, 'C')) {
    release();
    PyErr_SetString(PyExc_BufferError, "memoryview: underlying buffer is not C-contiguous");
    return -1;
  }
  return 0;
}

void raise_current_exception() noexcept {
  if (PyErr_Occurred()) return;
  try {
    throw;
  } catch (const Fault &fault) {
    PyErr_SetString(lzw_error, fault.what());
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
  } catch (const std::length_error &) {
    PyErr_NoMemory();
  } catch (const ThreadStartError &error) {
    // The class threading.Thread.start() raises: callers that start
    // threads catch it already, and an OSError here would read as a fault
    // of the file (LZWError is one).
    PyErr_Format(PyExc_RuntimeError, "cannot start a thread: %s",
                 error.code().message().c_str());
  } catch (const std::system_error &error) {
    const std::error_category &category = error.code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      errno = error.code().value();
      PyErr_SetFromErrno(PyExc_OSError);
    } else {
      PyErr_SetString(PyExc_OSError, error.what());
    }
  } catch (const std::invalid_argument &error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const std::overflow_error &error) {
    PyErr_SetString(PyExc_OverflowError, error.what());
  } catch (const std::exception &error) {
    PyErr_Format(PyExc_SystemError, "lzwpack._lzw: %s", error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "lzwpack._lzw: an unknown C++ exception");
  }
}

int report_progress(PyObject *progress, uint64_t count) {
  if (progress == Py_None) return 0;
  Owned result(PyObject_CallFunction(progress, "K", static_cast<unsigned long long>(count)));
  return result.get() == nullptr ? -1 : 0;
}

PyObject *pair_of_counts(uint64_t a, uint64_t b) {
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(a),
                       static_cast<unsigned long long>(b));
}

int add_new_object(PyObject *module, const char *name, PyObject *object) {
  if (object == nullptr) return -1;
  if (PyModule_AddObject(module, name, object) < 0) {
    Py_DECREF(object);
    return -1;
  }
  return 0;
}

int add_type(PyObject *module, const char *name, PyTypeObject *type) {
  if (PyType_Ready(type) < 0) return -1;
  Py_INCREF(type);
  return add_new_object(module, name, reinterpret_cast<PyObject *>(type));
}

int add_lzw_error(PyObject *module) {
  // One class for every instance of the module (a re-import, a
  // subinterpreter), so that `except LZWError` catches what any raises.
  if (lzw_error == nullptr) {
    lzw_error = PyErr_NewExceptionWithDoc(
        "lzwpack.LZWError",
        "Packed data that is damaged, truncated where that shows, or not in a\n"
        "format lzwpack reads. The message says what is wrong and where.",
        PyExc_OSError, nullptr);
    if (lzw_error == nullptr) return -1;
  }
  Py_INCREF(lzw_error);
  return add_new_object(module, "LZWError", lzw_error);
}

int add_limits(PyObject *module) {
  return PyModule_AddIntConstant(module, "MAX_JOBS", kMaxJobs);
}

}  // namespace lzw
