// The tracing entry of the function transforms, the conversions their
// callables share, `trace_tensor`, and the registration of the transform
// classes and functions in the module's order.

#include "transforms.h"

#include <cstring>

#include "support/error.h"
#include "tensor.h"
#include "tensor_trace.h"
#include "transforms_batch.h"
#include "transforms_callables.h"
#include "transforms_device.h"
#include "transforms_vmap.h"

namespace karvel::python {

using binding::Object;
using tensor_trace::TensorTraceGraph;

TensorTraceResult trace_tensor_python_function(PyObject* function,
                                               std::vector<TensorInputSpec> specs) {
  TensorTraceGraph graph;
  std::vector<TraceTensor> inputs;
  inputs.reserve(specs.size());
  for (TensorInputSpec& spec : specs) {
    inputs.push_back(graph.add_input(std::move(spec.name), std::move(spec.shape), spec.dtype));
  }
  Object arguments = binding::check(PyTuple_New(static_cast<Py_ssize_t>(inputs.size())));
  for (size_t i = 0; i < inputs.size(); ++i) {
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i),
                     make_tracer(std::move(inputs[i])).release());
  }
  // No graph lock is held while the function runs.
  Object returned = binding::check(PyObject_Call(function, arguments.get(), nullptr));
  const TraceTensor* output = as_tracer(returned.get());
  if (!output) throw TypeError("trace_tensor function must return a TraceTensor");
  if (output->graph != graph.graph) {
    throw Error("trace_tensor function returned a tensor from a different graph");
  }
  return TensorTraceResult{*output, graph.graph};
}

TensorValueMap extract_tensor_map(const TensorDict& argument) {
  TensorValueMap values;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(argument.dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) binding::throw_conversion_error(key, "str");
    const tensor::PyTensor* eager = as_tensor(value);
    if (!eager) binding::throw_conversion_error(value, "Tensor");
    values.insert_or_assign(std::string(binding::utf8(key)), eager->to_dynamic_tensor());
  }
  return values;
}

void ensure_differentiable_trace_input(const tensor_trace::GraphHandle& graph,
                                       std::string_view name) {
  graph->with([&](tensor_ir::TensorIr& ir) { ir.ensure_differentiable_input(name); });
}

Object tensor_result(DynamicTensor value) {
  return make_tensor(tensor::PyTensor::from_dynamic_tensor(std::move(value)));
}

Object tensor_dict_result(TensorValueMap values) {
  Object dict = binding::check(PyDict_New());
  for (auto& [name, value] : values) {
    Object tensor = tensor_result(std::move(value));
    binding::check_status(PyDict_SetItem(dict.get(), binding::str(name).get(), tensor.get()));
  }
  return dict;
}

Object pair_result(Object first, Object second) {
  return binding::check(PyTuple_Pack(2, first.get(), second.get()));
}

namespace {

Object trace_tensor(PyObject* function, InputSpecs input_specs) {
  return binding::make_instance<TensorTraceResult>(
      trace_tensor_python_function(function, std::move(input_specs.specs)));
}

}  // namespace

void register_transform_classes(binding::ModuleBuilder& module) {
  module.add_class<TensorGradScalarFunction>();
  module.add_class<TensorValueAndGradFunction>();
  module.add_class<TensorHessianScalarFunction>();
  module.add_class<TensorHvpScalarFunction>();
  module.add_class<TensorJitFunction>();
  module.add_class<TensorCondFunction>();
  module.add_class<TensorCondJvpFunction>();
  module.add_class<TensorCondValueAndGradFunction>();
  register_cpu_batch_classes(module);
  register_device_transform_classes(module);
  module.add_class<TensorVjpFunction>();
  module.add_class<TensorJvpFunction>();
  module.add_class<TensorJacobianFunction>();
}

void register_transform_functions(binding::ModuleBuilder& module) {
  std::vector<const PyMethodDef*> definitions = {
      &binding::function<&trace_tensor>("trace_tensor(function, input_specs)\n--\n\n")};
  append_gradient_functions(definitions);
  append_cond_functions(definitions);
  definitions.push_back(&tensor_jit_batch_fn_definition());
  definitions.push_back(&tensor_jit_batch_cuda_fn_definition());
  definitions.push_back(&tensor_value_and_grad_batch_fn_definition());
  definitions.push_back(&tensor_value_and_grad_batch_cuda_fn_definition());
  definitions.push_back(&tensor_value_and_grad_batch_mlx_fn_definition());
  append_region_functions(definitions);
  for (const PyMethodDef* definition : definitions) module.add_function(*definition);
}

void register_vmap_classes(binding::ModuleBuilder& module) {
  module.add_class<TensorVmapFunction>();
  module.add_class<TensorVmapHvpScalarFunction>();
  register_device_vmap_classes_head(module);
  module.add_class<TensorVmapVjpFunction>();
  module.add_class<TensorVmapJvpFunction>();
  register_device_vmap_classes_tail(module);
}

void register_vmap_function(binding::ModuleBuilder& module) {
  module.add_function(tensor_vmap_fn_definition());
}

void register_cuda_value_and_grad_function(binding::ModuleBuilder& module) {
  module.add_function(tensor_value_and_grad_cuda_fn_definition());
}

void register_mlx_value_and_grad_function(binding::ModuleBuilder& module) {
  module.add_function(tensor_value_and_grad_mlx_fn_definition());
}

void register_transform_tail_functions(binding::ModuleBuilder& module) {
  std::vector<const PyMethodDef*> definitions = {
      &tensor_vmap_cuda_fn_definition(),       &tensor_vmap_mlx_fn_definition(),
      &tensor_vmap_vjp_fn_definition(),        &tensor_vmap_vjp_mlx_fn_definition(),
      &tensor_vmap_vjp_cuda_fn_definition(),   &tensor_vmap_jvp_fn_definition(),
      &tensor_vmap_jvp_mlx_fn_definition(),    &tensor_vmap_jvp_cuda_fn_definition(),
      &tensor_vmap_hvp_scalar_fn_definition(), &tensor_vmap_hvp_scalar_cuda_fn_definition(),
  };
  append_derivative_tail_functions(definitions);
  for (const PyMethodDef* definition : definitions) module.add_function(*definition);
}

}  // namespace karvel::python

namespace karvel::binding {

python::InputSpecs Converter<python::InputSpecs>::convert(PyObject* object) {
  try {
    return {Converter<std::vector<tensor_trace::TensorInputSpec>>::convert(object)};
  } catch (const karvel::TypeError& error) {
    throw Error::with_message(PyExc_TypeError, error.what());
  }
}

python::HostPredicate Converter<python::HostPredicate>::convert(PyObject* object) {
  if (object == Py_True) return {true};
  if (object == Py_False) return {false};
  // numpy's boolean scalar, recognised by its type name so that numpy need
  // not be imported.
  const char* name = Py_TYPE(object)->tp_name;
  if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) throw Error::fetch();
    return {truth != 0};
  }
  throw_conversion_error(object, "bool");
}

}  // namespace karvel::binding
