// The scalar-layer transforms: module functions that trace a Python function
// once, compile its output into a CPU plan and either evaluate a derivative
// at once (`grad`) or return a callable holding the plan, and the two
// decorator factories `jit` and `grad_scalar`. Callables never trace; each
// call evaluates the frozen plan on a dictionary of matrices.

#include <fmt/format.h>

#include "module.h"
#include "support/error.h"
#include "trace.h"

namespace karvel::python {
namespace {

using binding::Object;
using trace::CpuExecutionPlan;
using trace::InputSpec;
using trace::MatrixMap;

using Specs = std::vector<InputSpec>;

// Traces once and compiles from the output node. Only the compiled plan is returned; the trace
// result goes out of scope here.
CpuExecutionPlan trace_and_compile(PyObject* function, Specs specs) {
  trace::TraceResult result = trace_python_function(function, std::move(specs));
  return result.graph.compile_cpu(result.output.node_id);
}

const trace::TraceNode& output_of(const CpuExecutionPlan& plan) {
  return plan.output_node();
}

// "Name(output_node_id=..., output_shape=(r, c))"
std::string plain_repr(std::string_view name, const CpuExecutionPlan& plan) {
  // Output rows and columns are read from the plan's output node on each call.
  return fmt::format("{}(output_node_id={}, output_shape=({}, {}))", name, plan.output_node_id,
                     output_of(plan).rows, output_of(plan).cols);
}
std::string counted_repr(std::string_view name, const CpuExecutionPlan& plan, size_t count) {
  return fmt::format("{}(output_node_id={}, input_count={}, output_shape=({}, {}))", name,
                     plan.output_node_id, count, output_of(plan).rows, output_of(plan).cols);
}

// The named methods and `__call__` of each class are defined after the
// classes; each class holds only immutable values.

}  // namespace

// The cotangent is fixed when the callable is built and seeds every call's reverse pass.
struct GradFunction {
  CpuExecutionPlan plan;
  PyMatrix output_cotangent;
  static const binding::ClassDef& python_class();
};
// No stored cotangent: each call seeds with a 1×1 matrix holding 1.0.
struct GradScalarFunction {
  CpuExecutionPlan plan;
  static const binding::ClassDef& python_class();
};
struct ValueAndGradFunction {
  CpuExecutionPlan plan;
  PyMatrix output_cotangent;
  static const binding::ClassDef& python_class();
};
// The cotangent is supplied per call instead of being stored.
struct VjpFunction {
  CpuExecutionPlan plan;
  static const binding::ClassDef& python_class();
};
// In the shown code, `specs` is used only for the input count printed by `repr`.
struct JvpFunction {
  CpuExecutionPlan plan;
  Specs specs;
  static const binding::ClassDef& python_class();
};
// Holds the single spec; the call returns the Jacobian stored under its name.
struct JacobianFunction {
  CpuExecutionPlan plan;
  InputSpec spec;
  static const binding::ClassDef& python_class();
};
// Every spec listed here gets a dense Jacobian in each call's result.
struct JacobiansFunction {
  CpuExecutionPlan plan;
  Specs specs;
  static const binding::ClassDef& python_class();
};
struct JitFunction {
  CpuExecutionPlan plan;
  static const binding::ClassDef& python_class();
};
// Holds only the specs. Tracing happens when the transform is applied to a function, which is what
// makes `grad_scalar(specs)` usable as a decorator.
struct GradScalarTransform {
  Specs specs;
  static const binding::ClassDef& python_class();
};
struct JitTransform {
  Specs specs;
  static const binding::ClassDef& python_class();
};

namespace {

// ---- calls ----

Object grad_call(const GradFunction& self, MatrixDict values) {
  return matrix_dict(
      self.plan.evaluate_vjp_cpu(extract_matrix_map(values.object), self.output_cotangent));
}
std::string grad_repr(const GradFunction& self) {
  return plain_repr("GradFunction", self.plan);
}

Object grad_scalar_call(const GradScalarFunction& self, MatrixDict values) {
  // A 1×1 seed of 1.0 is the derivative of a scalar output with respect to itself, so this call
  // expects a 1×1 output.
  const PyMatrix seed = PyMatrix::filled(1, 1, 1.0);
  return matrix_dict(self.plan.evaluate_vjp_cpu(extract_matrix_map(values.object), seed));
}
std::string grad_scalar_repr(const GradScalarFunction& self) {
  return plain_repr("GradScalarFunction", self.plan);
}

Object value_and_grad_call(const ValueAndGradFunction& self, MatrixDict values) {
  // Value and gradients come from one evaluation and are returned as a `(Matrix, dict)` tuple.
  auto [value, gradients] = self.plan.evaluate_value_and_vjp_cpu(extract_matrix_map(values.object),
                                                                 self.output_cotangent);
  return value_and_gradients(std::move(value), gradients);
}
std::string value_and_grad_repr(const ValueAndGradFunction& self) {
  return plain_repr("ValueAndGradFunction", self.plan);
}

Object vjp_call(const VjpFunction& self, MatrixDict values, const PyMatrix& output_cotangent) {
  auto [value, cotangents] =
      self.plan.evaluate_value_and_vjp_cpu(extract_matrix_map(values.object), output_cotangent);
  return value_and_gradients(std::move(value), cotangents);
}
std::string vjp_repr(const VjpFunction& self) {
  return plain_repr("VjpFunction", self.plan);
}

// Both dictionaries are converted before evaluation, so a bad key or value in either raises
// TypeError before any computation.
Object jvp_call(const JvpFunction& self, MatrixDict values, MatrixDict tangents) {
  MatrixMap inputs = extract_matrix_map(values.object);
  MatrixMap input_tangents = extract_matrix_map(tangents.object);
  auto [value, tangent] = self.plan.evaluate_jvp_cpu(inputs, input_tangents);
  return value_and_tangent(std::move(value), std::move(tangent));
}
std::string jvp_repr(const JvpFunction& self) {
  return counted_repr("JvpFunction", self.plan, self.specs.size());
}

Object jacobian_call(const JacobianFunction& self, MatrixDict values) {
  // A one-element span over the stored spec. The returned map is keyed by input name, and only
  // that entry is taken.
  MatrixMap jacobians = trace::dense_jacobians_for_inputs(
      self.plan, extract_matrix_map(values.object), std::span<const InputSpec>(&self.spec, 1));
  return make_matrix(std::move(jacobians.at(self.spec.name)));
}
std::string jacobian_repr(const JacobianFunction& self) {
  return fmt::format(
      "JacobianFunction(output_node_id={}, input_shape=({}, {}), output_shape=({}, {}))",
      self.plan.output_node_id, self.spec.rows, self.spec.cols, output_of(self.plan).rows,
      output_of(self.plan).cols);
}

Object jacobians_call(const JacobiansFunction& self, MatrixDict values) {
  return matrix_dict(
      trace::dense_jacobians_for_inputs(self.plan, extract_matrix_map(values.object), self.specs));
}
std::string jacobians_repr(const JacobiansFunction& self) {
  return counted_repr("JacobiansFunction", self.plan, self.specs.size());
}

Object jit_call(const JitFunction& self, MatrixDict values) {
  return make_matrix(self.plan.evaluate(extract_matrix_map(values.object)));
}
std::string jit_repr(const JitFunction& self) {
  return plain_repr("JitFunction", self.plan);
}

GradScalarFunction grad_scalar_transform_call(const GradScalarTransform& self, PyObject* function) {
  // Specs are copied, not moved, because one transform may decorate any number of functions, each
  // traced and compiled once here.
  return GradScalarFunction{trace_and_compile(function, self.specs)};
}
std::string grad_scalar_transform_repr(const GradScalarTransform& self) {
  return fmt::format("GradScalarTransform(input_count={})", self.specs.size());
}

JitFunction jit_transform_call(const JitTransform& self, PyObject* function) {
  return JitFunction{trace_and_compile(function, self.specs)};
}
std::string jit_transform_repr(const JitTransform& self) {
  return fmt::format("JitTransform(input_count={})", self.specs.size());
}

// ---- module functions ----

Object trace_function(PyObject* function, Specs input_specs) {
  // Returns the traced graph and output without compiling anything.
  return binding::make_instance<trace::TraceResult>(
      trace_python_function(function, std::move(input_specs)));
}

Object grad(PyObject* function, Specs input_specs, MatrixDict values,
            const PyMatrix& output_cotangent) {
  // Traces and compiles on every call, unlike `grad_fn`. Errors from the user's function surface
  // before the values dictionary is read.
  trace::TraceResult result = trace_python_function(function, std::move(input_specs));
  MatrixMap inputs = extract_matrix_map(values.object);
  CpuExecutionPlan plan = result.graph.compile_cpu(result.output.node_id);
  return matrix_dict(plan.evaluate_vjp_cpu(inputs, output_cotangent));
}

GradFunction grad_fn(PyObject* function, Specs input_specs, const PyMatrix& output_cotangent) {
  return GradFunction{trace_and_compile(function, std::move(input_specs)), output_cotangent};
}

GradScalarFunction grad_scalar_fn(PyObject* function, Specs input_specs) {
  return GradScalarFunction{trace_and_compile(function, std::move(input_specs))};
}

ValueAndGradFunction value_and_grad_fn(PyObject* function, Specs input_specs,
                                       const PyMatrix& output_cotangent) {
  return ValueAndGradFunction{trace_and_compile(function, std::move(input_specs)),
                              output_cotangent};
}

VjpFunction vjp_fn(PyObject* function, Specs input_specs) {
  return VjpFunction{trace_and_compile(function, std::move(input_specs))};
}

JacobianFunction jacobian_fn(PyObject* function, Specs input_specs) {
  // Exactly one spec is required; an empty list or two specs raise `Error`.
  if (input_specs.size() != 1) {
    throw Error("jacobian_fn currently supports exactly one input spec");
  }
  // The spec is copied before the vector is moved into tracing, since the moved-from vector cannot
  // be read afterwards.
  InputSpec spec = input_specs.front();
  return JacobianFunction{trace_and_compile(function, std::move(input_specs)), std::move(spec)};
}

JacobiansFunction jacobians_fn(PyObject* function, Specs input_specs) {
  // The specs are passed as a copy so they are still intact when moved into the callable on the
  // next line.
  CpuExecutionPlan plan = trace_and_compile(function, input_specs);
  return JacobiansFunction{std::move(plan), std::move(input_specs)};
}

JvpFunction jvp_fn(PyObject* function, Specs input_specs) {
  CpuExecutionPlan plan = trace_and_compile(function, input_specs);
  return JvpFunction{std::move(plan), std::move(input_specs)};
}

// Nothing is traced yet; the returned transform traces each function it is applied to.
GradScalarTransform grad_scalar(Specs input_specs) {
  return GradScalarTransform{std::move(input_specs)};
}

JitTransform jit(Specs input_specs) {
  return JitTransform{std::move(input_specs)};
}

}  // namespace

// Each expansion defines `python_class` with a static definition built once, binding the call and
// repr functions under the type's own name.
#define KARVEL_CALLABLE_CLASS(Type, call, repr, doc)                                               \
  const binding::ClassDef& Type::python_class() {                                                  \
    static const binding::ClassDef definition = binding::callable_class<&call, &repr>(#Type, doc); \
    return definition;                                                                             \
  }

KARVEL_CALLABLE_CLASS(GradFunction, grad_call, grad_repr, "__call__($self, values)\n--\n\n")
KARVEL_CALLABLE_CLASS(GradScalarFunction, grad_scalar_call, grad_scalar_repr,
                      "__call__($self, values)\n--\n\n")
KARVEL_CALLABLE_CLASS(ValueAndGradFunction, value_and_grad_call, value_and_grad_repr,
                      "__call__($self, values)\n--\n\n")
KARVEL_CALLABLE_CLASS(VjpFunction, vjp_call, vjp_repr,
                      "__call__($self, values, output_cotangent)\n--\n\n")
KARVEL_CALLABLE_CLASS(JvpFunction, jvp_call, jvp_repr, "__call__($self, values, tangents)\n--\n\n")
KARVEL_CALLABLE_CLASS(JacobianFunction, jacobian_call, jacobian_repr,
                      "__call__($self, values)\n--\n\n")
KARVEL_CALLABLE_CLASS(JacobiansFunction, jacobians_call, jacobians_repr,
                      "__call__($self, values)\n--\n\n")
KARVEL_CALLABLE_CLASS(JitFunction, jit_call, jit_repr, "__call__($self, values)\n--\n\n")
KARVEL_CALLABLE_CLASS(GradScalarTransform, grad_scalar_transform_call, grad_scalar_transform_repr,
                      "__call__($self, function)\n--\n\n")
KARVEL_CALLABLE_CLASS(JitTransform, jit_transform_call, jit_transform_repr,
                      "__call__($self, function)\n--\n\n")

#undef KARVEL_CALLABLE_CLASS

void register_trace_classes(binding::ModuleBuilder& module) {
  // Registers the core trace types alongside the callables and transforms defined in this file.
  module.add_class<trace::TraceGraph>();
  module.add_class<TraceMatrix>();
  module.add_class<trace::TraceResult>();
  module.add_class<CpuExecutionPlan>();
  module.add_class<GradFunction>();
  module.add_class<GradScalarFunction>();
  module.add_class<GradScalarTransform>();
  module.add_class<ValueAndGradFunction>();
  module.add_class<VjpFunction>();
  module.add_class<JacobianFunction>();
  module.add_class<JacobiansFunction>();
  module.add_class<JvpFunction>();
  module.add_class<JitFunction>();
  module.add_class<JitTransform>();
}

void register_trace_functions(binding::ModuleBuilder& module) {
  // Each signature string provides the Python-visible parameter names, which fix the order of the
  // typed arguments.
  module.add_function(binding::function<&trace_function>("trace(function, input_specs)\n--\n\n"));
  module.add_function(
      binding::function<&grad>("grad(function, input_specs, values, output_cotangent)\n--\n\n"));
  module.add_function(
      binding::function<&grad_fn>("grad_fn(function, input_specs, output_cotangent)\n--\n\n"));
  module.add_function(
      binding::function<&grad_scalar_fn>("grad_scalar_fn(function, input_specs)\n--\n\n"));
  module.add_function(binding::function<&value_and_grad_fn>(
      "value_and_grad_fn(function, input_specs, output_cotangent)\n--\n\n"));
  module.add_function(binding::function<&vjp_fn>("vjp_fn(function, input_specs)\n--\n\n"));
  module.add_function(
      binding::function<&jacobian_fn>("jacobian_fn(function, input_specs)\n--\n\n"));
  module.add_function(
      binding::function<&jacobians_fn>("jacobians_fn(function, input_specs)\n--\n\n"));
  module.add_function(binding::function<&jvp_fn>("jvp_fn(function, input_specs)\n--\n\n"));
  module.add_function(binding::function<&grad_scalar>("grad_scalar(input_specs)\n--\n\n"));
  module.add_function(binding::function<&jit>("jit(input_specs)\n--\n\n"));
}

}  // namespace karvel::python
