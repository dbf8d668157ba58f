// Python binding of the decoder.
#include "module.hpp"

namespace lzw {
int add_decoder(PyObject *) { return 0; }
}  // namespace lzw
