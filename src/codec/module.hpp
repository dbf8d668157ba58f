// The parts lzwpack._lzw is made of, each added to the module by its own
// function (0, or -1 with an exception set); module.cpp runs them in turn
// when the module is imported.
#pragma once

#include "binding.hpp"  // Python.h first

namespace lzw {

// binding.cpp: LZWError, shared by every part; MAX_JOBS.
int add_lzw_error(PyObject *module);
int add_limits(PyObject *module);
// decoder_binding.cpp: Decompressor.
int add_decoder(PyObject *module);
// encoder_binding.cpp: pack_block, cwlz_pack, pack_stream, BLOCK_SIZE.
int add_encoder(PyObject *module);
// parallel_unpack_binding.cpp: unpack_parallel.
int add_parallel_unpack(PyObject *module);

}  // namespace lzw
