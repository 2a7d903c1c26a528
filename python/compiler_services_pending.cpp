// Stand-ins for the transforms module's services (see compiler_services.h);
// removed when that module is in this branch.

#include "compiler_services.h"
#include "tensor.h"
#include "tensor_trace.h"

namespace karvel::python {

using binding::Object;

TensorTraceResult trace_tensor_python_function(PyObject* function,
                                               std::vector<TensorInputSpec> specs) {
  tensor_trace::TensorTraceGraph graph;
  Object arguments = binding::check(PyTuple_New(static_cast<Py_ssize_t>(specs.size())));
  for (size_t i = 0; i < specs.size(); ++i) {
    TraceTensor input =
        graph.add_input(std::move(specs[i].name), std::move(specs[i].shape), specs[i].dtype);
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i),
                     make_tracer(std::move(input)).release());
  }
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

}  // namespace karvel::python

namespace karvel::binding {
python::InputSpecs Converter<python::InputSpecs>::convert(PyObject* object) {
  try {
    return {Converter<std::vector<tensor_trace::TensorInputSpec>>::convert(object)};
  } catch (const karvel::TypeError& error) {
    throw Error::with_message(PyExc_TypeError, error.what());
  }
}
}  // namespace karvel::binding
