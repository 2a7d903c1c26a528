// The CPU vmap transforms: a function traced once over a fixed batch (mapped
// inputs on a leading axis), frozen into one plan, and called with values in
// the public layout that `in_axes` and `out_axis` choose; and the
// per-example Hessian-vector products of a vmapped scalar loss.

#include "transforms_vmap.h"

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor_trace.h"
#include "transforms.h"

namespace karvel::python {

using binding::Object;
using tensor_ir::TensorIr;
using tensor_trace::TensorTraceGraph;
using transforms::VmapSignature;

VmapTrace trace_tensor_vmap_python_function(PyObject* function, std::vector<TensorInputSpec> specs,
                                            uint64_t batch_size, const InAxes& in_axes,
                                            int64_t out_axis) {
  // Checked before the graph is built, so with a zero batch the Python function is never called.
  if (batch_size == 0) throw Error("tensor_vmap_fn requires batch_size > 0");
  // The loop below reads `(*in_axes)[i]` for each spec, so the list length is checked against the
  // spec count first.
  transforms::check_in_axes_length(in_axes, specs.size());
  TensorTraceGraph graph;
  std::vector<TraceTensor> inputs;
  inputs.reserve(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const TensorInputSpec& spec = specs[i];
    // With `in_axes` absent every input is mapped. With a list, input i is mapped only when entry
    // i holds an axis. The axis itself is not used while tracing, because mapped inputs always get
    // the batch on axis 0. For example, batch 8 and spec shape [3, 4] give a traced input of shape
    // [8, 3, 4].
    bool mapped = !in_axes || (*in_axes)[i].has_value();
    if (mapped) {
      tensor_ir::Shape shape = {batch_size};
      shape.insert(shape.end(), spec.shape.begin(), spec.shape.end());
      inputs.push_back(graph.add_batched_input(spec.name, std::move(shape), spec.dtype));
    } else {
      inputs.push_back(graph.add_input(spec.name, spec.shape, spec.dtype));
    }
  }
  // PyTuple_SET_ITEM steals the reference it is given, so each tracer is released into the tuple
  // rather than copied.
  Object arguments = binding::check(PyTuple_New(static_cast<Py_ssize_t>(inputs.size())));
  for (size_t i = 0; i < inputs.size(); ++i) {
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i),
                     make_tracer(std::move(inputs[i])).release());
  }
  // The function is called once, with one positional tracer per spec in spec order and no keyword
  // arguments.
  Object returned = binding::check(PyObject_Call(function, arguments.get(), nullptr));
  const TraceTensor* output = as_tracer(returned.get());
  if (!output) throw TypeError("tensor_vmap_fn function must return a TraceTensor");
  // A tensor from another graph cannot be compiled together with this graph's inputs, so it is
  // rejected.
  if (output->graph != graph.graph) {
    throw Error("tensor_vmap_fn function returned a tensor from a different graph");
  }
  // Copied out of the returned Python object so that the result can be replaced below without
  // touching that object.
  TraceTensor result = *output;
  if (result.batch_axis) {
    transforms::check_batched_result(result, batch_size);
  } else {
    // A result of unmapped values only: every example gets the same value.
    tensor_ir::Shape shape = {batch_size};
    shape.insert(shape.end(), result.shape.begin(), result.shape.end());
    NodeId node =
        graph.graph->with([&](TensorIr& ir) { return ir.broadcast_to(result.node_id, shape); });
    result = TraceTensor{0, std::move(shape), graph.graph, node};
  }
  // Built only after the function has run, from the result's rank with the batch axis counted, so
  // axis errors surface after user code.
  VmapSignature signature =
      transforms::make_vmap_signature(specs, in_axes, out_axis, result.shape.size());
  return VmapTrace{TensorTraceResult{std::move(result), graph.graph}, std::move(signature)};
}

// The dict is first turned into a name-to-value map. Each mapped input is then moved in place into
// the canonical leading-batch layout.
TensorValueMap vmap_inputs(const VmapSignature& signature, const TensorDict& values) {
  TensorValueMap map = extract_tensor_map(values);
  transforms::vmap_canonical_inputs(signature, map);
  return map;
}

// The inverse of the input conversion. Example: a plan result of shape [8, 5] with out_axis 1
// becomes [5, 8].
Object vmap_output(uint64_t out_axis, DynamicTensor value) {
  return tensor_result(transforms::move_axis(std::move(value), 0, out_axis));
}

Object vmap_gradient_dict(const VmapSignature& signature, TensorValueMap gradients) {
  return tensor_dict_result(transforms::vmap_gradient_outputs(signature, std::move(gradients)));
}

namespace {

// Shared by the three factories below. Only the result node is compiled, so each callable owns a
// plan and a signature but no graph.
VmapCpu trace_vmap_cpu(PyObject* function, InputSpecs input_specs, uint64_t batch_size,
                       InAxes in_axes, int64_t out_axis) {
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  TensorExecutionPlan plan =
      TensorTraceGraph(traced.result.graph).compile_cpu_plan(traced.result.output.node_id);
  return VmapCpu{std::move(plan), std::move(traced.signature)};
}

// These three factories differ only in the wrapper type they return, and so in which call routine
// Python reaches.
TensorVmapFunction tensor_vmap_fn(PyObject* function, InputSpecs input_specs, uint64_t batch_size,
                                  InAxes in_axes, int64_t out_axis) {
  return {trace_vmap_cpu(function, std::move(input_specs), batch_size, in_axes, out_axis)};
}
TensorVmapJvpFunction tensor_vmap_jvp_fn(PyObject* function, InputSpecs input_specs,
                                         uint64_t batch_size, InAxes in_axes, int64_t out_axis) {
  return {trace_vmap_cpu(function, std::move(input_specs), batch_size, in_axes, out_axis)};
}
TensorVmapVjpFunction tensor_vmap_vjp_fn(PyObject* function, InputSpecs input_specs,
                                         uint64_t batch_size, InAxes in_axes, int64_t out_axis) {
  return {trace_vmap_cpu(function, std::move(input_specs), batch_size, in_axes, out_axis)};
}

Object vmap_call(const TensorVmapFunction& self, TensorDict inputs) {
  // Public-layout values are converted to canonical layout before evaluation, and the plan's
  // axis-0 batch is moved back to out_axis afterwards.
  TensorValueMap values = vmap_inputs(self.vmap.signature, inputs);
  return vmap_output(self.vmap.signature.out_axis, self.vmap.plan.evaluate(values));
}

Object vmap_jvp_call(const TensorVmapJvpFunction& self, TensorDict values,
                     TensorDict input_tangents) {
  TensorValueMap inputs = vmap_inputs(self.vmap.signature, values);
  // Tangents go through the same signature as values, so they must be given in the same public
  // layout.
  TensorValueMap tangents = vmap_inputs(self.vmap.signature, input_tangents);
  auto [value, tangent] = self.vmap.plan.jvp(inputs, tangents);
  Object first = vmap_output(self.vmap.signature.out_axis, std::move(value));
  return pair_result(std::move(first),
                     vmap_output(self.vmap.signature.out_axis, std::move(tangent)));
}

Object vmap_vjp_call(const TensorVmapVjpFunction& self, TensorDict values,
                     const tensor::PyTensor& output_cotangent) {
  TensorValueMap inputs = vmap_inputs(self.vmap.signature, values);
  // The cotangent arrives laid out like the output, so out_axis is moved to 0 to match the plan.
  // This is the reverse of vmap_output.
  DynamicTensor cotangent =
      transforms::move_axis(output_cotangent.to_dynamic_tensor(), self.vmap.signature.out_axis, 0);
  auto [value, gradients] = self.vmap.plan.value_and_vjp(inputs, std::move(cotangent));
  // Gradients come back in canonical layout and are converted to each input's public layout.
  Object gradient_dict = vmap_gradient_dict(self.vmap.signature, std::move(gradients));
  Object first = vmap_output(self.vmap.signature.out_axis, std::move(value));
  return pair_result(std::move(first), std::move(gradient_dict));
}

// ---- per-example HVP ----

TensorVmapHvpScalarFunction tensor_vmap_hvp_scalar_fn(PyObject* function, InputSpecs input_specs,
                                                      uint64_t batch_size, std::string input_name,
                                                      InAxes in_axes, int64_t out_axis) {
  // The same batched trace as the other callables, but it is compiled from the HVP graph built on
  // top of it, not from the traced output.
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  transforms::VmapHvpGraph hvp = transforms::build_vmap_hvp_scalar_graph(
      traced.result, traced.signature, batch_size, input_name);
  TensorExecutionPlan plan = TensorTraceGraph(hvp.graph).compile_cpu_plan(hvp.output);
  // The plan is compiled by this point, so the graph handle is dropped. The stored VmapHvpGraph
  // then keeps only its names and input axis.
  hvp.graph.reset();
  return TensorVmapHvpScalarFunction{std::move(plan), std::move(traced.signature),
                                     std::move(input_name), std::move(hvp)};
}

Object vmap_hvp_call(const TensorVmapHvpScalarFunction& self, TensorDict values,
                     const tensor::PyTensor& input_tangent) {
  TensorValueMap inputs = vmap_inputs(self.signature, values);
  // The tangent is added to the inputs under the reserved names held in `names`.
  transforms::vmap_hvp_inputs(inputs, self.names, input_tangent.to_dynamic_tensor());
  DynamicTensor products = self.plan.evaluate(inputs);
  // The products are moved from axis 0 to the named input's axis, not to out_axis, so they are
  // laid out like that input.
  return tensor_result(transforms::move_axis(std::move(products), 0, self.names.input_axis));
}

// ---- classes ----

template <typename T>
uint64_t vmap_node_count(const T& self) {
  return self.vmap.plan.node_count();
}
template <typename T>
std::string vmap_repr(const T& self) {
  // The class name is read from the type's own ClassDef, so each vmap class reports its own name.
  return fmt::format("{}(node_count={})", T::python_class().name, self.vmap.plan.node_count());
}
uint64_t hvp_node_count(const TensorVmapHvpScalarFunction& self) {
  return self.plan.node_count();
}
std::string hvp_repr(const TensorVmapHvpScalarFunction& self) {
  return fmt::format("TensorVmapHvpScalarFunction(input_name={}, node_count={})",
                     text::quoted(self.input_name), self.plan.node_count());
}

// `Call` is the routine bound as `__call__`. The node_count getter and the repr are the same for
// every type that has a `vmap` member.
template <typename T, auto Call>
binding::ClassDef vmap_class(const char* name, const char* call_doc) {
  binding::ClassDef d;
  d.name = name;
  d.call = binding::call<Call>(call_doc);
  d.getters = {binding::getter<&vmap_node_count<T>>("node_count")};
  d.slots = {binding::slot(Py_tp_repr, &binding::unary<&vmap_repr<T>>)};
  return d;
}

}  // namespace

const binding::ClassDef& TensorVmapFunction::python_class() {
  // A function-local static, built on the first call. Every later call returns the same
  // definition.
  static const binding::ClassDef definition = vmap_class<TensorVmapFunction, &vmap_call>(
      "TensorVmapFunction", "__call__($self, inputs)\n--\n\n");
  return definition;
}
const binding::ClassDef& TensorVmapJvpFunction::python_class() {
  static const binding::ClassDef definition = vmap_class<TensorVmapJvpFunction, &vmap_jvp_call>(
      "TensorVmapJvpFunction", "__call__($self, values, input_tangents)\n--\n\n");
  return definition;
}
const binding::ClassDef& TensorVmapVjpFunction::python_class() {
  static const binding::ClassDef definition = vmap_class<TensorVmapVjpFunction, &vmap_vjp_call>(
      "TensorVmapVjpFunction", "__call__($self, values, output_cotangent)\n--\n\n");
  return definition;
}
const binding::ClassDef& TensorVmapHvpScalarFunction::python_class() {
  // Built by hand, since this type keeps its plan directly rather than under `vmap`, so the
  // vmap_class helpers cannot read it.
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorVmapHvpScalarFunction";
    d.call = binding::call<&vmap_hvp_call>("__call__($self, values, input_tangent)\n--\n\n");
    d.getters = {binding::getter<&hvp_node_count>("node_count")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&hvp_repr>)};
    return d;
  }();
  return definition;
}

const PyMethodDef& tensor_vmap_fn_definition() {
  // Each docstring starts with a CPython text-signature line ("name(args)" followed by "--" and a
  // blank line), which gives the Python-visible parameters and defaults.
  return binding::function<&tensor_vmap_fn>(
      "tensor_vmap_fn(function, input_specs, batch_size, in_axes=None, out_axis=0)\n--\n\n"
      "Trace a fixed-size vectorized function into one reusable CPU plan.\n\n"
      "`input_specs` describes one example. Mapped inputs are canonicalized to a\n"
      "leading batch axis during tracing; `in_axes` and `out_axis` only select the\n"
      "public layout at invocation boundaries.");
}
const PyMethodDef& tensor_vmap_vjp_fn_definition() {
  return binding::function<&tensor_vmap_vjp_fn>(
      "tensor_vmap_vjp_fn(function, input_specs, batch_size, in_axes=None, out_axis=0)\n--\n\n");
}
const PyMethodDef& tensor_vmap_jvp_fn_definition() {
  return binding::function<&tensor_vmap_jvp_fn>(
      "tensor_vmap_jvp_fn(function, input_specs, batch_size, in_axes=None, out_axis=0)\n--\n\n");
}
const PyMethodDef& tensor_vmap_hvp_scalar_fn_definition() {
  return binding::function<&tensor_vmap_hvp_scalar_fn>(
      "tensor_vmap_hvp_scalar_fn(function, input_specs, batch_size, input_name, in_axes=None, "
      "out_axis=0)\n--\n\n"
      "Trace a vectorized per-example scalar loss and compile its HVP with respect\n"
      "to one mapped input. The returned callable accepts the public-layout values\n"
      "and a same-shaped tangent for `input_name`.");
}

}  // namespace karvel::python
