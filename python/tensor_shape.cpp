#include "tensor_methods.h"

namespace karvel::python::tensor_methods {
void add_shape(Tables&) {}
}  // namespace karvel::python::tensor_methods
