// The native codec behind lzwpack: one extension module, lzwpack._lzw, made
// of the decoder's and the encoder's bindings. Each binding adds its types
// and functions to the module; LZWError is created once, here, and shared.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace lzw {

// lzwpack.LZWError (an OSError), owned by the module.
extern PyObject *lzw_error;

// The most threads a call may ask for: pack and unpack alike, and the
// Python layer and the command through MAX_JOBS.
inline constexpr int kMaxJobs = 1024;

// Checks `jobs` against 1..kMaxJobs; 0, or -1 with ValueError set.
int check_jobs(long long jobs);

// Each returns 0, or -1 with an exception set.
int add_decoder(PyObject *module);
int add_encoder(PyObject *module);

}  // namespace lzw
