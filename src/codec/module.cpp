// lzwpack._lzw: the module object, LZWError, and the bindings' entry points.
#include "module.hpp"

namespace lzw {
PyObject *lzw_error = nullptr;

int check_jobs(long long jobs) {
  if (jobs >= 1 && jobs <= kMaxJobs) return 0;
  PyErr_Format(PyExc_ValueError, "jobs must be from 1 to %d, not %lld", kMaxJobs, jobs);
  return -1;
}
}

namespace {

PyModuleDef lzw_module = {
    PyModuleDef_HEAD_INIT,
    "lzwpack._lzw",
    "The native .Z and .lzw codec under lzwpack.",
    -1,
    nullptr,
};

}  // namespace

// Visible by hand: before 3.9, PyMODINIT_FUNC does not mark it so, and the
// target hides every symbol by default.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__lzw() {
  PyObject *module = PyModule_Create(&lzw_module);
  if (module == nullptr) return nullptr;
  if (lzw::lzw_error == nullptr) {
    lzw::lzw_error = PyErr_NewExceptionWithDoc(
        "lzwpack.LZWError",
        "Packed data that is damaged, truncated where that shows, or not in a\n"
        "format lzwpack reads. The message says what is wrong and where.",
        PyExc_OSError, nullptr);
    if (lzw::lzw_error == nullptr) {
      Py_DECREF(module);
      return nullptr;
    }
  }
  Py_INCREF(lzw::lzw_error);
  if (PyModule_AddObject(module, "LZWError", lzw::lzw_error) < 0) {
    Py_DECREF(lzw::lzw_error);
    Py_DECREF(module);
    return nullptr;
  }
  if (PyModule_AddIntConstant(module, "MAX_JOBS", lzw::kMaxJobs) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  if (lzw::add_decoder(module) < 0 || lzw::add_encoder(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
