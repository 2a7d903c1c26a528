#pragma once
// The Python classes `Tensor` and `TensorView` over the core records
// (core/tensor/): argument conversion and dispatch only.

#include "binding/binding.h"
#include "tensor/py_tensor.h"
#include "tensor/tensor_view.h"

namespace karvel::python {

using tensor::PyTensor;
using tensor::PyTensorView;

// A new Python `Tensor` holding the value.
inline binding::Object make_tensor(PyTensor value) {
  return binding::make_instance<PyTensor>(std::move(value));
}

// The tensor held by `object`, or null when it is not a `Tensor`.
inline const PyTensor* as_tensor(PyObject* object) noexcept {
  return binding::instance_of<PyTensor>(object);
}

}  // namespace karvel::python
