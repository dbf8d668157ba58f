// lzwpack._lzw, initialized in phases (PEP 489): the definition below
// lists every part of the module, which the import adds in this order.
#include "module.hpp"

namespace {

PyModuleDef_Slot lzw_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(lzw::add_lzw_error)},
    {Py_mod_exec, reinterpret_cast<void *>(lzw::add_limits)},
    {Py_mod_exec, reinterpret_cast<void *>(lzw::add_decoder)},
    {Py_mod_exec, reinterpret_cast<void *>(lzw::add_parallel_unpack)},
    {Py_mod_exec, reinterpret_cast<void *>(lzw::add_encoder)},
#if PY_VERSION_HEX >= 0x030C0000
    // Its types are static and LZWError is one for the process: fine for
    // subinterpreters that share the GIL, not for those with one of their own.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef lzw_module = {
    PyModuleDef_HEAD_INIT,
    "lzwpack._lzw",
    "The native .Z and .lzw codec under lzwpack.",
    0,  // no state of its own: what it keeps is the process's
    nullptr,
    lzw_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Visible by hand: before 3.9, PyMODINIT_FUNC does not mark it so, and the
// target hides every symbol by default.
extern "C" __attribute__((visibility("default"))) PyObject *PyInit__lzw() {
  return PyModuleDef_Init(&lzw_module);
}
