#pragma once
// The Python `dtype` objects: the user-visible element type of tensors.

#include <cstdint>
#include <string>

#include "binding/binding.h"
#include "tensor_ir/dtype.h"

namespace karvel::python {

// One element type, stored as its code (0 f32, 1 f64, 2 bool). Immutable,
// compared and hashed by the code; made only by the system.
struct PyDType {
  uint8_t code;

  tensor_ir::TensorDType dtype() const { return static_cast<tensor_ir::TensorDType>(code); }
  static const binding::ClassDef& python_class();
};

// A new `dtype` object for an element type.
binding::Object make_dtype(tensor_ir::TensorDType dtype);
// "karvel.float32", "karvel.float64", "karvel.bool_": the repr of a dtype.
std::string dtype_repr(tensor_ir::TensorDType dtype);

}  // namespace karvel::python
