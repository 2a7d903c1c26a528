#pragma once
// The `Tensor` methods and slots, grouped by concern over several sources;
// tensor.cpp assembles the class from these tables.

#include <vector>

#include "binding/binding.h"

namespace karvel::python::tensor_methods {

std::vector<PyMethodDef> methods();
std::vector<PyGetSetDef> getters();
std::vector<PyType_Slot> slots();

}  // namespace karvel::python::tensor_methods
