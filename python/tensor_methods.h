#pragma once
// The `Tensor` methods and slots, grouped by concern over several sources;
// tensor.cpp assembles the class from these tables.

#include <vector>

#include "binding/binding.h"

namespace karvel::python::tensor_methods {

struct Tables {
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getters;
  std::vector<PyType_Slot> slots;
};

// Each adds its members to the tables.
void add_record(Tables& tables);       // tensor.cpp
void add_factories(Tables& tables);    // tensor_factories.cpp
void add_conversions(Tables& tables);  // tensor_convert.cpp
void add_operators(Tables& tables);    // tensor_ops.cpp
void add_math(Tables& tables);         // tensor_ops.cpp
void add_shape(Tables& tables);        // tensor_shape.cpp

}  // namespace karvel::python::tensor_methods
