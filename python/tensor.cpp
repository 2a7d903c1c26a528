// The `Tensor` class table and the record's own members: constructor,
// attributes, astype, identity hash; and the `TensorView` class.

#include "tensor.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dtype.h"
#include "module.h"
#include "support/text.h"
#include "tensor_methods.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor_ir::TensorDType;

// ---- Tensor: record and attributes ----

PyTensor construct(std::vector<uint64_t> shape, std::vector<double> data, const PyDType* dtype) {
  PyTensor value = PyTensor::from_shape_data(std::move(shape), std::move(data));
  if (dtype && dtype->dtype() != TensorDType::F64) return value.astype(dtype->dtype());
  return value;
}

std::vector<uint64_t> get_shape(const PyTensor& self) {
  return self.shape;
}

uint64_t get_ndim(const PyTensor& self) {
  return self.shape.size();
}

Object get_dtype(const PyTensor& self) {
  return make_dtype(self.dtype);
}

PyTensor astype(const PyTensor& self, const PyDType& dtype) {
  return self.astype(dtype.dtype());
}

PyTensorView slice(const PyTensor& self, uint64_t axis, uint64_t start, uint64_t length,
                   uint64_t step) {
  return tensor::slice(self, axis, start, length, step);
}

int64_t identity_hash(PyObject* self) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(self));
}

// ---- TensorView ----

std::vector<uint64_t> view_shape(const PyTensorView& self) {
  return self.shape;
}
std::vector<uint64_t> view_strides(const PyTensorView& self) {
  return self.strides;
}
uint64_t view_offset(const PyTensorView& self) {
  return self.offset;
}
uint64_t view_ndim(const PyTensorView& self) {
  return self.shape.size();
}
PyTensorView view_slice(const PyTensorView& self, uint64_t axis, uint64_t start, uint64_t length,
                        uint64_t step) {
  return self.slice(axis, start, length, step);
}
PyTensor view_to_tensor(const PyTensorView& self) {
  return self.materialize();
}
std::vector<double> view_to_flat_list(const PyTensorView& self) {
  return self.to_flat_vec();
}
std::string view_repr(const PyTensorView& self) {
  return fmt::format("TensorView(shape={}, strides={})", text::shape(self.shape),
                     text::list(std::span<const uint64_t>(self.strides)));
}

}  // namespace

namespace tensor_methods {

void add_record(Tables& tables) {
  tables.methods.push_back(binding::method<&astype>(
      "astype($self, dtype)\n--\n\n"
      "Converts to `dtype` with round-to-nearest-even (exact for widening)."));
  tables.methods.push_back(
      binding::method<&slice>("slice($self, axis, start, length, step=1)\n--\n\n"));
  tables.getters.push_back(binding::getter<&get_shape>("shape"));
  tables.getters.push_back(binding::getter<&get_ndim>("ndim"));
  tables.getters.push_back(binding::getter<&get_dtype>("dtype"));
  tables.slots.push_back(binding::slot(Py_tp_hash, &binding::hash<&identity_hash>));
}

}  // namespace tensor_methods

void register_tensor(binding::ModuleBuilder& module) {
  module.add_class<PyTensor>();
  module.add_class<PyTensorView>();
}

}  // namespace karvel::python

namespace karvel::tensor {

using namespace karvel::python;  // NOLINT(google-build-using-namespace)

const binding::ClassDef& PyTensor::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "Tensor";
    d.doc =
        "Tensor(shape, data, dtype=None)\n--\n\n"
        "Eager host tensor with physical storage matching its logical dtype.\n"
        "Every op evaluates the Tensor IR nodes that a trace of it records with the\n"
        "core's CPU evaluator, so eager results, dtypes, weak types, and errors are\n"
        "those of CPU `jit`. Python scalars are weak operands, and a `bool` tensor\n"
        "holds `0.0`/`1.0` and follows the Tensor IR promotion rule.";
    d.constructor = binding::constructor<&construct>(d.doc);
    tensor_methods::Tables tables;
    tensor_methods::add_record(tables);
    tensor_methods::add_operators(tables);
    tensor_methods::add_math(tables);
    tensor_methods::add_shape(tables);
    tensor_methods::add_factories(tables);
    tensor_methods::add_conversions(tables);
    d.methods = std::move(tables.methods);
    d.getters = std::move(tables.getters);
    d.slots = std::move(tables.slots);
    return d;
  }();
  return definition;
}

const binding::ClassDef& PyTensorView::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorView";
    d.doc = "";
    d.methods = {
        binding::method<&view_slice>("slice($self, axis, start, length, step=1)\n--\n\n"),
        binding::method<&view_to_tensor>("to_tensor($self)\n--\n\n"),
        binding::method<&view_to_flat_list>("to_flat_list($self)\n--\n\n"),
    };
    d.getters = {
        binding::getter<&view_shape>("shape"),
        binding::getter<&view_strides>("strides"),
        binding::getter<&view_offset>("offset"),
        binding::getter<&view_ndim>("ndim"),
    };
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&view_repr>)};
    return d;
  }();
  return definition;
}

}  // namespace karvel::tensor
