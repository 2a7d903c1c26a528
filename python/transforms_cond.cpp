// Conditionals: the branch-selected callables, which freeze two whole
// functions and run the one a host predicate picks, and `tensor_cond`, which
// records a lazy conditional region into the graph of its predicate.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor_trace.h"
#include "transforms.h"
#include "transforms/regions.h"
#include "transforms/transforms.h"
#include "transforms_callables.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor_trace::TensorTraceGraph;

// ---- branch-selected callables ----

enum class CondKind { Value, Jvp, ValueAndGrad };

TensorCondExecutionPlan build_cond_plan(PyObject* on_true, PyObject* on_false,
                                        std::vector<TensorInputSpec> specs, CondKind kind,
                                        std::string_view builder) {
  TensorTraceResult true_branch = trace_tensor_python_function(on_true, specs);
  TensorTraceResult false_branch = trace_tensor_python_function(on_false, std::move(specs));
  const tensor_ir::Shape& true_shape = true_branch.output.shape;
  const tensor_ir::Shape& false_shape = false_branch.output.shape;
  if (kind == CondKind::ValueAndGrad) {
    if (!true_shape.empty() || !false_shape.empty()) {
      throw Error(fmt::format("{} requires scalar branch outputs, got {} and {}", builder,
                              text::shape(true_shape), text::shape(false_shape)));
    }
  } else if (true_shape != false_shape) {
    throw Error(fmt::format("{} branch output shapes differ: {} versus {}", builder,
                            text::shape(true_shape), text::shape(false_shape)));
  }
  TensorExecutionPlan true_plan =
      TensorTraceGraph(true_branch.graph).compile_cpu_plan(true_branch.output.node_id);
  TensorExecutionPlan false_plan =
      TensorTraceGraph(false_branch.graph).compile_cpu_plan(false_branch.output.node_id);
  return TensorCondExecutionPlan::create(std::move(true_plan), std::move(false_plan));
}

TensorCondFunction tensor_cond_fn(PyObject* on_true, PyObject* on_false, InputSpecs input_specs) {
  return {build_cond_plan(on_true, on_false, std::move(input_specs.specs), CondKind::Value,
                          "tensor_cond_fn")};
}

TensorCondJvpFunction tensor_cond_jvp_fn(PyObject* on_true, PyObject* on_false,
                                         InputSpecs input_specs) {
  return {build_cond_plan(on_true, on_false, std::move(input_specs.specs), CondKind::Jvp,
                          "tensor_cond_jvp_fn")};
}

TensorCondValueAndGradFunction tensor_cond_value_and_grad_fn(PyObject* on_true, PyObject* on_false,
                                                             InputSpecs input_specs) {
  return {build_cond_plan(on_true, on_false, std::move(input_specs.specs), CondKind::ValueAndGrad,
                          "tensor_cond_value_and_grad_fn")};
}

Object cond_call(const TensorCondFunction& self, HostPredicate predicate, TensorDict values) {
  TensorValueMap inputs = extract_tensor_map(values);
  return tensor_result(self.plan.evaluate(predicate.value, inputs));
}

Object cond_jvp_call(const TensorCondJvpFunction& self, HostPredicate predicate, TensorDict values,
                     TensorDict input_tangents) {
  TensorValueMap inputs = extract_tensor_map(values);
  TensorValueMap tangents = extract_tensor_map(input_tangents);
  auto [value, tangent] = self.plan.jvp(predicate.value, inputs, tangents);
  Object first = tensor_result(std::move(value));
  return pair_result(std::move(first), tensor_result(std::move(tangent)));
}

Object cond_value_and_grad_call(const TensorCondValueAndGradFunction& self, HostPredicate predicate,
                                TensorDict values) {
  TensorValueMap inputs = extract_tensor_map(values);
  auto [value, gradients] =
      self.plan.value_and_vjp(predicate.value, inputs, transforms::seed_cotangent());
  Object first = tensor_result(std::move(value));
  return pair_result(std::move(first), tensor_dict_result(std::move(gradients)));
}

template <typename T>
std::string branch_repr(const T& self, const char* name) {
  return fmt::format("{}(true_node_count={}, false_node_count={})", name,
                     self.plan.on_true.plan.node_count(), self.plan.on_false.plan.node_count());
}
std::string cond_repr(const TensorCondFunction& self) {
  return branch_repr(self, "TensorCondFunction");
}
std::string cond_jvp_repr(const TensorCondJvpFunction& self) {
  return branch_repr(self, "TensorCondJvpFunction");
}
std::string cond_value_and_grad_repr(const TensorCondValueAndGradFunction& self) {
  return branch_repr(self, "TensorCondValueAndGradFunction");
}

// ---- the traced conditional region ----

Object tensor_cond(const TraceTensor& predicate, PyObject* on_true, PyObject* on_false,
                   std::vector<TraceTensor> operands) {
  transforms::admit_cond(predicate, operands);
  std::vector<TensorInputSpec> specs = transforms::cond_branch_specs(operands);
  TensorTraceResult true_branch = trace_tensor_python_function(on_true, specs);
  TensorTraceResult false_branch = trace_tensor_python_function(on_false, std::move(specs));
  return make_tracer(transforms::append_cond(predicate, operands, std::move(true_branch),
                                             std::move(false_branch)));
}

template <auto Call, auto Repr>
binding::ClassDef cond_class(const char* name, const char* doc, const char* call_doc) {
  binding::ClassDef d;
  d.name = name;
  d.doc = doc;
  d.call = binding::call<Call>(call_doc);
  d.slots = {binding::slot(Py_tp_repr, &binding::unary<Repr>)};
  return d;
}

}  // namespace

const binding::ClassDef& TensorCondFunction::python_class() {
  static const binding::ClassDef definition = cond_class<&cond_call, &cond_repr>(
      "TensorCondFunction",
      "A pair of frozen CPU branch regions selected by a host boolean predicate.\n\n"
      "This is deliberately a function-level control-flow boundary: it preserves\n"
      "lazy branch execution while the Tensor IR gains nested region nodes.",
      "__call__($self, predicate, values)\n--\n\n");
  return definition;
}

const binding::ClassDef& TensorCondJvpFunction::python_class() {
  static const binding::ClassDef definition = cond_class<&cond_jvp_call, &cond_jvp_repr>(
      "TensorCondJvpFunction", nullptr,
      "__call__($self, predicate, values, input_tangents)\n--\n\n");
  return definition;
}

const binding::ClassDef& TensorCondValueAndGradFunction::python_class() {
  static const binding::ClassDef definition =
      cond_class<&cond_value_and_grad_call, &cond_value_and_grad_repr>(
          "TensorCondValueAndGradFunction", nullptr, "__call__($self, predicate, values)\n--\n\n");
  return definition;
}

void append_cond_functions(std::vector<const PyMethodDef*>& definitions) {
  definitions.push_back(&binding::function<&tensor_cond>(
      "tensor_cond(predicate, on_true, on_false, operands)\n--\n\n"
      "Traces a lazy scalar conditional into the parent Tensor IR.\n\n"
      "Branches are separate region traces. They can only depend on the explicit\n"
      "`operands`, which become ordered capture bindings in the parent graph."));
  definitions.push_back(&binding::function<&tensor_cond_fn>(
      "tensor_cond_fn(on_true, on_false, input_specs)\n--\n\n"
      "Freezes two CPU branch regions and dispatches only the selected branch.\n\n"
      "`predicate` is supplied as a host boolean when invoking the returned\n"
      "callable. This avoids evaluating an inactive branch, unlike elementwise\n"
      "`where`; nested Tensor IR regions and device-resident predicates remain a\n"
      "later control-flow lowering step."));
  definitions.push_back(&binding::function<&tensor_cond_jvp_fn>(
      "tensor_cond_jvp_fn(on_true, on_false, input_specs)\n--\n\n"
      "Freezes two CPU branch regions with branch-selected JVP execution."));
  definitions.push_back(&binding::function<&tensor_cond_value_and_grad_fn>(
      "tensor_cond_value_and_grad_fn(on_true, on_false, input_specs)\n--\n\n"
      "Freezes two scalar-loss CPU branch regions with branch-selected VJP."));
}

}  // namespace karvel::python
