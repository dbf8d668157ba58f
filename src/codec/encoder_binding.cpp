// Python binding of the encoder.
#include "module.hpp"

namespace lzw {
int add_encoder(PyObject *) { return 0; }
}  // namespace lzw
