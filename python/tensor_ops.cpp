#include "tensor_methods.h"

namespace karvel::python::tensor_methods {
void add_operators(Tables&) {}
void add_math(Tables&) {}
}  // namespace karvel::python::tensor_methods
