// The native codec behind lzwpack: one extension module, lzwpack._lzw, made
// of the decoder's and the encoder's bindings. Each binding adds its types
// and functions to the module; LZWError is created once, here, and shared.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lzw {

// lzwpack.LZWError (an OSError), owned by the module.
extern PyObject *lzw_error;

// Each returns 0, or -1 with an exception set.
int add_decoder(PyObject *module);
int add_encoder(PyObject *module);

}  // namespace lzw
