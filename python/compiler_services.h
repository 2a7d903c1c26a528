#pragma once
// What the compile API and the plan objects use of the transforms module:
// the tracing entry, the conversion of a dict of named tensors, the bool
// input check and the conversion of results. The transforms module defines
// them (transforms.h); until it is in this branch, compiler_services_pending.cpp
// stands in. Once it is, this header includes transforms.h instead and the
// stand-in goes.

#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {

using tensor_ir::DynamicTensor;
using tensor_ir::TensorValueMap;
using tensor_trace::TensorInputSpec;
using tensor_trace::TensorTraceResult;

struct TensorDict {
  PyObject* dict;
};

struct InputSpecs {
  std::vector<TensorInputSpec> specs;
};

TensorTraceResult trace_tensor_python_function(PyObject* function,
                                               std::vector<TensorInputSpec> specs);
TensorValueMap extract_tensor_map(const TensorDict& dict);
void ensure_differentiable_trace_input(const tensor_trace::GraphHandle& graph,
                                       std::string_view name);
binding::Object tensor_result(DynamicTensor value);
binding::Object tensor_dict_result(TensorValueMap values);
binding::Object pair_result(binding::Object first, binding::Object second);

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
}  // namespace karvel::binding
