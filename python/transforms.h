#pragma once
// What every function transform shares at the Python boundary: the tracing
// entry that calls the user's function, the conversion of a dict of named
// tensors into host values and of results back into tensors, and the
// argument kinds of the callables (dicts, host predicates).

#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "tensor/py_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_trace.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {

using tensor_ir::DynamicTensor;
using tensor_ir::TensorValueMap;
using tensor_trace::TensorInputSpec;
using tensor_trace::TensorTraceResult;

// A dict argument: only its type is checked when the arguments are
// converted; its items are read afterwards, in parameter order.
struct TensorDict {
  PyObject* dict;
};

// The declared inputs of a traced function; a malformed spec is the binding
// layer's TypeError, so it carries the note naming the parameter.
struct InputSpecs {
  std::vector<TensorInputSpec> specs;
};

// A conditional's host predicate: a Python bool or a numpy boolean scalar.
struct HostPredicate {
  bool value;
};

// Traces `function` once into a fresh graph with one input per spec, in spec
// order. Its own failures: "trace_tensor function must return a TraceTensor"
// (TypeError), "trace_tensor function returned a tensor from a different
// graph" and the add-input messages.
TensorTraceResult trace_tensor_python_function(PyObject* function,
                                               std::vector<TensorInputSpec> specs);

// The items of the dict as host values sharing the tensors' storage, in name
// order; a key that is no str or a value that is no Tensor is a TypeError.
TensorValueMap extract_tensor_map(const TensorDict& dict);

// "cannot differentiate with respect to bool input {}; bool values have no tangent"
void ensure_differentiable_trace_input(const tensor_trace::GraphHandle& graph,
                                       std::string_view name);

// A host result as a new, strong Tensor sharing its storage.
binding::Object tensor_result(DynamicTensor value);
// A gradient map as a dict filled in ascending name order.
binding::Object tensor_dict_result(TensorValueMap values);
binding::Object pair_result(binding::Object first, binding::Object second);

// ---- registration, in the module's order (module.cpp) ----

// TensorGradScalarFunction ... TensorJacobianFunction.
void register_transform_classes(binding::ModuleBuilder& module);
// trace_tensor ... tensor_scan.
void register_transform_functions(binding::ModuleBuilder& module);
// TensorVmapFunction ... TensorVmapCudaVjpFunction.
void register_vmap_classes(binding::ModuleBuilder& module);
// tensor_vmap_fn.
void register_vmap_function(binding::ModuleBuilder& module);
// tensor_value_and_grad_cuda_fn.
void register_cuda_value_and_grad_function(binding::ModuleBuilder& module);
// tensor_value_and_grad_mlx_fn.
void register_mlx_value_and_grad_function(binding::ModuleBuilder& module);
// tensor_vmap_cuda_fn ... tensor_vmap_hvp_scalar_cuda_fn, then tensor_vjp_fn,
// tensor_jvp_fn, tensor_jacobian_fn.
void register_transform_tail_functions(binding::ModuleBuilder& module);

}  // namespace karvel::python

namespace karvel::binding {
template <>
struct Converter<python::TensorDict> {
  static python::TensorDict convert(PyObject* object) {
    if (!PyDict_Check(object)) throw_conversion_error(object, "dict");
    return python::TensorDict{object};
  }
};
template <>
struct Converter<python::InputSpecs> {
  static python::InputSpecs convert(PyObject* object);
};
template <>
struct Converter<python::HostPredicate> {
  static python::HostPredicate convert(PyObject* object);
};
}  // namespace karvel::binding
