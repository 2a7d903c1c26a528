// The CPU jit, VJP, JVP, scalar-gradient, Jacobian, Hessian and HVP
// transforms: each builder traces the function once, freezes its output into
// one CPU plan and wraps it; each call asks the plan for what its class
// computes.

#include <fmt/format.h>

#include "support/text.h"
#include "tensor.h"
#include "transforms.h"
#include "transforms/transforms.h"
#include "transforms_callables.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor_trace::TensorTraceGraph;

TensorExecutionPlan compile_traced(const TensorTraceResult& traced) {
  return TensorTraceGraph(traced.graph).compile_cpu_plan(traced.output.node_id);
}

TensorExecutionPlan trace_and_compile(PyObject* function, std::vector<TensorInputSpec> specs) {
  return compile_traced(trace_tensor_python_function(function, std::move(specs)));
}

// A rank-0 output is required after the trace and before compiling.
TensorExecutionPlan trace_scalar_and_compile(PyObject* function, std::vector<TensorInputSpec> specs,
                                             std::string_view builder) {
  TensorTraceResult traced = trace_tensor_python_function(function, std::move(specs));
  transforms::require_scalar_output(builder, traced.output.shape);
  return compile_traced(traced);
}

Object rows_result(const std::vector<std::vector<double>>& rows) {
  return binding::to_python(rows);
}

// ---- builders ----

TensorJitFunction tensor_jit_fn(PyObject* function, InputSpecs input_specs) {
  return {trace_and_compile(function, std::move(input_specs.specs))};
}

TensorVjpFunction tensor_vjp_fn(PyObject* function, InputSpecs input_specs) {
  return {trace_and_compile(function, std::move(input_specs.specs))};
}

TensorJvpFunction tensor_jvp_fn(PyObject* function, InputSpecs input_specs) {
  return {trace_and_compile(function, std::move(input_specs.specs))};
}

TensorGradScalarFunction tensor_grad_scalar_fn(PyObject* function, InputSpecs input_specs) {
  return {
      trace_scalar_and_compile(function, std::move(input_specs.specs), "tensor_grad_scalar_fn")};
}

TensorValueAndGradFunction tensor_value_and_grad_fn(PyObject* function, InputSpecs input_specs) {
  return {
      trace_scalar_and_compile(function, std::move(input_specs.specs), "tensor_value_and_grad_fn")};
}

TensorJacobianFunction tensor_jacobian_fn(PyObject* function, InputSpecs input_specs,
                                          std::string input_name) {
  // The name is checked against the declarations before the function runs.
  transforms::require_declared_input(input_specs.specs, input_name);
  return {trace_and_compile(function, std::move(input_specs.specs)), std::move(input_name)};
}

// The Hessian and HVP builders check the name against the compiled plan,
// which keeps only the inputs its output reads.
TensorExecutionPlan scalar_plan_reading(PyObject* function,
                                        std::vector<TensorInputSpec> input_specs,
                                        const std::string& input_name, std::string_view builder) {
  TensorExecutionPlan plan = trace_scalar_and_compile(function, std::move(input_specs), builder);
  plan.input_shape(input_name);
  return plan;
}

TensorHessianScalarFunction tensor_hessian_scalar_fn(PyObject* function, InputSpecs input_specs,
                                                     std::string input_name) {
  TensorExecutionPlan plan = scalar_plan_reading(function, std::move(input_specs.specs), input_name,
                                                 "tensor_hessian_scalar_fn");
  return {std::move(plan), std::move(input_name)};
}

TensorHvpScalarFunction tensor_hvp_scalar_fn(PyObject* function, InputSpecs input_specs,
                                             std::string input_name) {
  TensorExecutionPlan plan = scalar_plan_reading(function, std::move(input_specs.specs), input_name,
                                                 "tensor_hvp_scalar_fn");
  return {std::move(plan), std::move(input_name)};
}

// ---- calls ----

Object jit_call(const TensorJitFunction& self, TensorDict values) {
  return tensor_result(self.plan.evaluate(extract_tensor_map(values)));
}

Object vjp_call(const TensorVjpFunction& self, TensorDict values,
                const tensor::PyTensor& output_cotangent) {
  TensorValueMap inputs = extract_tensor_map(values);
  DynamicTensor cotangent = output_cotangent.to_dynamic_tensor();
  DynamicTensor value = self.plan.evaluate(inputs);
  TensorValueMap gradients = self.plan.vjp(inputs, std::move(cotangent));
  Object first = tensor_result(std::move(value));
  return pair_result(std::move(first), tensor_dict_result(std::move(gradients)));
}

Object jvp_call(const TensorJvpFunction& self, TensorDict values, TensorDict input_tangents) {
  TensorValueMap inputs = extract_tensor_map(values);
  TensorValueMap tangents = extract_tensor_map(input_tangents);
  auto [value, tangent] = self.plan.jvp(inputs, tangents);
  Object first = tensor_result(std::move(value));
  return pair_result(std::move(first), tensor_result(std::move(tangent)));
}

Object grad_scalar_call(const TensorGradScalarFunction& self, TensorDict values) {
  TensorValueMap inputs = extract_tensor_map(values);
  return tensor_dict_result(self.plan.vjp(inputs, transforms::seed_cotangent()));
}

Object value_and_grad_call(const TensorValueAndGradFunction& self, TensorDict values) {
  TensorValueMap inputs = extract_tensor_map(values);
  auto [value, gradients] = self.plan.value_and_vjp(inputs, transforms::seed_cotangent());
  Object first = tensor_result(std::move(value));
  return pair_result(std::move(first), tensor_dict_result(std::move(gradients)));
}

Object jacobian_call(const TensorJacobianFunction& self, TensorDict values) {
  TensorValueMap inputs = extract_tensor_map(values);
  return rows_result(transforms::dense_jacobian(self.plan, self.input_name, inputs));
}

Object hessian_call(const TensorHessianScalarFunction& self, TensorDict values) {
  TensorValueMap inputs = extract_tensor_map(values);
  return rows_result(self.plan.hessian_scalar(self.input_name, inputs));
}

Object hvp_call(const TensorHvpScalarFunction& self, TensorDict values,
                const tensor::PyTensor& input_tangent) {
  DynamicTensor tangent = input_tangent.to_dynamic_tensor();
  TensorValueMap inputs = extract_tensor_map(values);
  return tensor_result(self.plan.hvp_scalar(self.input_name, inputs, std::move(tangent)));
}

// ---- reprs ----

template <typename T>
std::string count_repr(const T& self, const char* name) {
  return fmt::format("{}(node_count={})", name, self.plan.node_count());
}
template <typename T>
std::string named_repr(const T& self, const char* name) {
  return fmt::format("{}(input_name={}, node_count={})", name, text::quoted(self.input_name),
                     self.plan.node_count());
}

std::string jit_repr(const TensorJitFunction& self) {
  return count_repr(self, "TensorJitFunction");
}
std::string vjp_repr(const TensorVjpFunction& self) {
  return count_repr(self, "TensorVjpFunction");
}
std::string jvp_repr(const TensorJvpFunction& self) {
  return count_repr(self, "TensorJvpFunction");
}
std::string grad_scalar_repr(const TensorGradScalarFunction& self) {
  return count_repr(self, "TensorGradScalarFunction");
}
std::string value_and_grad_repr(const TensorValueAndGradFunction& self) {
  return count_repr(self, "TensorValueAndGradFunction");
}
std::string jacobian_repr(const TensorJacobianFunction& self) {
  return named_repr(self, "TensorJacobianFunction");
}
std::string hessian_repr(const TensorHessianScalarFunction& self) {
  return named_repr(self, "TensorHessianScalarFunction");
}
std::string hvp_repr(const TensorHvpScalarFunction& self) {
  return named_repr(self, "TensorHvpScalarFunction");
}

}  // namespace

#define KARVEL_DEFINE_CLASS(Type, Call, Repr, CallDoc)         \
  const binding::ClassDef& Type::python_class() {              \
    static const binding::ClassDef definition =                \
        binding::callable_class<&Call, &Repr>(#Type, CallDoc); \
    return definition;                                         \
  }
KARVEL_DEFINE_CLASS(TensorJitFunction, jit_call, jit_repr, "__call__($self, values)\n--\n\n")
KARVEL_DEFINE_CLASS(TensorVjpFunction, vjp_call, vjp_repr,
                    "__call__($self, values, output_cotangent)\n--\n\n")
KARVEL_DEFINE_CLASS(TensorJvpFunction, jvp_call, jvp_repr,
                    "__call__($self, values, input_tangents)\n--\n\n")
KARVEL_DEFINE_CLASS(TensorGradScalarFunction, grad_scalar_call, grad_scalar_repr,
                    "__call__($self, values)\n--\n\n")
KARVEL_DEFINE_CLASS(TensorValueAndGradFunction, value_and_grad_call, value_and_grad_repr,
                    "__call__($self, values)\n--\n\n")
KARVEL_DEFINE_CLASS(TensorJacobianFunction, jacobian_call, jacobian_repr,
                    "__call__($self, values)\n--\n\n")
KARVEL_DEFINE_CLASS(TensorHessianScalarFunction, hessian_call, hessian_repr,
                    "__call__($self, values)\n--\n\n")
KARVEL_DEFINE_CLASS(TensorHvpScalarFunction, hvp_call, hvp_repr,
                    "__call__($self, values, input_tangent)\n--\n\n")
#undef KARVEL_DEFINE_CLASS

void append_gradient_functions(std::vector<const PyMethodDef*>& definitions) {
  definitions.push_back(&binding::function<&tensor_grad_scalar_fn>(
      "tensor_grad_scalar_fn(function, input_specs)\n--\n\n"));
  definitions.push_back(&binding::function<&tensor_value_and_grad_fn>(
      "tensor_value_and_grad_fn(function, input_specs)\n--\n\n"));
  definitions.push_back(&binding::function<&tensor_hessian_scalar_fn>(
      "tensor_hessian_scalar_fn(function, input_specs, input_name)\n--\n\n"));
  definitions.push_back(&binding::function<&tensor_hvp_scalar_fn>(
      "tensor_hvp_scalar_fn(function, input_specs, input_name)\n--\n\n"));
  definitions.push_back(
      &binding::function<&tensor_jit_fn>("tensor_jit_fn(function, input_specs)\n--\n\n"));
}

void append_derivative_tail_functions(std::vector<const PyMethodDef*>& definitions) {
  definitions.push_back(
      &binding::function<&tensor_vjp_fn>("tensor_vjp_fn(function, input_specs)\n--\n\n"));
  definitions.push_back(
      &binding::function<&tensor_jvp_fn>("tensor_jvp_fn(function, input_specs)\n--\n\n"));
  definitions.push_back(&binding::function<&tensor_jacobian_fn>(
      "tensor_jacobian_fn(function, input_specs, input_name)\n--\n\n"));
}

}  // namespace karvel::python
