// Conversions of `Tensor` to Python values: flat lists, the float and truth
// conversions, and (through the interop routines) nested lists, single items,
// NumPy arrays, the buffer export and the repr.

#include <fmt/format.h>

#include <vector>

#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor_methods.h"

namespace karvel::python {
namespace {

std::vector<double> to_flat_list(const PyTensor& self) {
  return self.storage.to_vec();
}

double to_float(const PyTensor& self) {
  if (self.element_count() != 1) {
    throw TypeError(
        fmt::format("only single-element tensors can be converted to a Python float, got shape {}",
                    text::shape(self.shape)));
  }
  return self.storage.get(0);
}

PyObject* float_slot(PyObject* self) noexcept {
  return binding::unary<&to_float>(self);
}

bool truth(const PyTensor& self) {
  // A float tensor's truth is that of a plain object.
  if (self.dtype != tensor_ir::TensorDType::Bool) return true;
  if (self.element_count() != 1) {
    throw Error(fmt::format(
        "the truth value of a bool tensor with shape {} is ambiguous; use .any() or .all()",
        text::shape(self.shape)));
  }
  return self.storage.get(0) != 0.0;
}

int bool_slot(PyObject* self) noexcept {
  return binding::guard(-1, [&] {
    const PyTensor& tensor = binding::unwrap<PyTensor>(self);
    return truth(tensor) ? 1 : 0;
  });
}

}  // namespace

namespace tensor_methods {

void add_conversions(Tables& tables) {
  tables.methods.push_back(binding::method<&to_flat_list>("to_flat_list($self)\n--\n\n"));
  tables.slots.push_back(binding::slot(Py_nb_float, &float_slot));
  tables.slots.push_back(binding::slot(Py_nb_bool, &bool_slot));
}

}  // namespace tensor_methods
}  // namespace karvel::python
