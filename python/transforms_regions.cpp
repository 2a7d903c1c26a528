// Control flow traced into the graph of a trace in progress: scan, fori and
// while regions, whose bodies are traced once each into a fresh graph and
// compiled into region plans, and the statically unrolled scan and fori.

#include "transforms_regions.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_trace.h"
#include "transforms.h"
#include "transforms_callables.h"

namespace karvel::python {

using binding::Object;
using tensor_ir::NodeId;
using tensor_ir::Shape;
using tensor_ir::TensorDType;
using tensor_ir::TensorIr;
using tensor_trace::GraphHandle;
using tensor_trace::TensorTraceGraph;

std::vector<std::string> region_input_names(const TensorExecutionPlan& plan) {
  tensor_ir::TensorRegion region = tensor_ir::TensorRegion::create(plan);
  std::vector<std::string> names;
  names.reserve(region.captures.size());
  for (const auto& [name, shape] : region.captures) names.push_back(name);
  return names;
}

RegionBranch compile_cpu_region(TensorTraceResult traced) {
  TensorExecutionPlan plan =
      TensorTraceGraph(traced.graph).compile_region_plan(traced.output.node_id);
  return RegionBranch{std::move(traced), std::move(plan)};
}

void retain_region_inputs(RegionBranch& branch, std::span<const std::string> names) {
  if (names.empty()) return;
  NodeId retained = branch.traced.graph->with(
      [&](TensorIr& ir) { return ir.retain_inputs(names, branch.traced.output.node_id); });
  branch.plan = TensorTraceGraph(branch.traced.graph).compile_region_plan(retained);
}

TensorExecutionPlan compile_loop_body(const GraphHandle& graph, NodeId output,
                                      std::string_view carry_name) {
  TensorTraceGraph handle(graph);
  TensorExecutionPlan plan = handle.compile_region_plan(output);
  std::vector<std::string> names = region_input_names(plan);
  if (std::find(names.begin(), names.end(), carry_name) != names.end()) return plan;
  // A where whose condition is the constant zero has the output's value but
  // reads the carry.
  NodeId retained = graph->with([&](TensorIr& ir) {
    NodeId carry = ir.input_node_id(carry_name);
    NodeId zero = ir.scalar_constant(0.0);
    return ir.where_select(zero, carry, output);
  });
  return handle.compile_region_plan(retained);
}

namespace {

// ---- shared steps of the scan and fori regions ----

struct BoundedLoopNames {
  const char* function;  // "tensor_scan_region" or "tensor_fori_loop_region"
  const char* carry;
  const char* index;
  const char* capture;  // the prefix of "..._capture_{}"
};
constexpr BoundedLoopNames kScanNames = {"tensor_scan_region", "__karvel_scan_carry",
                                         "__karvel_scan_index", "__karvel_scan_capture_"};
constexpr BoundedLoopNames kForiNames = {"tensor_fori_loop_region", "__karvel_fori_carry",
                                         "__karvel_fori_index", "__karvel_fori_capture_"};

void admit_batch_axes(const BoundedLoopNames& names, const TraceTensor& init,
                      const std::vector<TraceTensor>& operands) {
  auto batched = [](const TraceTensor& t) { return t.batch_axis.has_value(); };
  if (!batched(init) && std::any_of(operands.begin(), operands.end(), batched)) {
    throw Error(
        fmt::format("{} requires a vmapped carry when an operand is vmapped", names.function));
  }
  auto off_axis = [](const TraceTensor& t) { return t.batch_axis && *t.batch_axis != 0; };
  if (off_axis(init) || std::any_of(operands.begin(), operands.end(), off_axis)) {
    throw Error(fmt::format("{} only supports canonical batch axis zero", names.function));
  }
  if (batched(init)) {
    for (const TraceTensor& operand : operands) {
      if (!batched(operand)) continue;
      if (operand.shape.empty() || operand.shape[0] != init.shape[0]) {
        throw Error(
            fmt::format("{} vmapped operands must share the carry batch size", names.function));
      }
    }
  }
  for (const TraceTensor& operand : operands) {
    if (!operand.same_graph(init)) {
      throw Error("cannot combine TraceTensor values from different graphs");
    }
  }
}

// The body graph's inputs: carry, index, then one per operand.
std::vector<TraceTensor> add_bounded_inputs(const BoundedLoopNames& names,
                                            const TensorTraceGraph& body, const TraceTensor& init,
                                            TensorDType dtype,
                                            const std::vector<TraceTensor>& operands) {
  std::vector<TraceTensor> tracers;
  tracers.reserve(operands.size() + 2);
  tracers.push_back(init.batch_axis ? body.add_batched_input(names.carry, init.shape, dtype)
                                    : body.add_input(names.carry, init.shape, dtype));
  tracers.push_back(body.add_input(names.index, {}, dtype));
  for (size_t i = 0; i < operands.size(); ++i) {
    TensorDType operand_dtype = operands[i].dtype();
    std::string name = fmt::format("{}{}", names.capture, i);
    tracers.push_back(
        operands[i].batch_axis
            ? body.add_batched_input(std::move(name), operands[i].shape, operand_dtype)
            : body.add_input(std::move(name), operands[i].shape, operand_dtype));
  }
  return tracers;
}

// Calls `function` with the tracers as positional arguments.
Object call_with_tracers(PyObject* function, const std::vector<TraceTensor>& tracers) {
  Object arguments = binding::check(PyTuple_New(static_cast<Py_ssize_t>(tracers.size())));
  for (size_t i = 0; i < tracers.size(); ++i) {
    PyTuple_SET_ITEM(arguments.get(), static_cast<Py_ssize_t>(i),
                     make_tracer(tracers[i]).release());
  }
  return binding::check(PyObject_Call(function, arguments.get(), nullptr));
}

// The bindings of the operands a body reads, in operand order.
tensor_ir::TensorCaptureList capture_bindings(const char* prefix,
                                              const std::vector<TraceTensor>& operands,
                                              const tensor_ir::TensorCaptureShapes& externals) {
  tensor_ir::TensorCaptureList bindings;
  for (size_t i = 0; i < operands.size(); ++i) {
    std::string name = fmt::format("{}{}", prefix, i);
    if (externals.contains(name)) bindings.emplace_back(std::move(name), operands[i].node_id);
  }
  return bindings;
}

void require_carry_shape(const char* function, const Shape& init, const Shape& next) {
  if (init != next) {
    throw Error(fmt::format("{} body changed carry shape from {} to {}", function,
                            text::shape(init), text::shape(next)));
  }
}

// ---- tensor_scan_region ----

Object tensor_scan_region(uint64_t lower, uint64_t upper, PyObject* body, const TraceTensor& init,
                          std::vector<TraceTensor> operands) {
  const BoundedLoopNames& names = kScanNames;
  if (lower >= upper) {
    throw Error(
        fmt::format("tensor_scan_region requires upper > lower, got {} <= {}", upper, lower));
  }
  admit_batch_axes(names, init, operands);
  TensorTraceGraph graph;
  TensorDType dtype = init.dtype();
  std::vector<TraceTensor> inputs = add_bounded_inputs(names, graph, init, dtype, operands);
  // The body receives (index, carry, *operands).
  std::swap(inputs[0], inputs[1]);
  Object returned = call_with_tracers(body, inputs);
  if (!PyTuple_Check(returned.get())) {
    throw TypeError("tensor_scan_region body must return a (carry, output) tuple");
  }
  if (PyTuple_GET_SIZE(returned.get()) != 2) {
    throw TypeError("tensor_scan_region body must return exactly two values");
  }
  const TraceTensor* next = as_tracer(PyTuple_GET_ITEM(returned.get(), 0));
  if (!next) throw TypeError("tensor_scan_region carry must be a TraceTensor");
  const TraceTensor* output = as_tracer(PyTuple_GET_ITEM(returned.get(), 1));
  if (!output) throw TypeError("tensor_scan_region output must be a TraceTensor");
  if (next->graph != graph.graph || output->graph != graph.graph) {
    throw Error("tensor_scan_region body returned a TraceTensor from a different graph");
  }
  if (next->batch_axis != init.batch_axis || output->batch_axis != init.batch_axis) {
    throw Error("tensor_scan_region body results must preserve the carry batch axis");
  }
  require_carry_shape(names.function, init.shape, next->shape);
  NodeId next_id = next->node_id;
  NodeId output_id = output->node_id;
  TensorExecutionPlan body_plan = graph.graph->with([&](TensorIr& ir) {
    NodeId outputs[] = {next_id, output_id};
    TensorExecutionPlan plan = tensor_ir::compile_region_many(ir, outputs).plan;
    std::vector<std::string> inputs_read = region_input_names(plan);
    if (std::find(inputs_read.begin(), inputs_read.end(), names.carry) != inputs_read.end()) {
      return plan;
    }
    NodeId carry = ir.input_node_id(names.carry);
    NodeId zero = ir.scalar_constant(0.0);
    NodeId retained[] = {ir.where_select(zero, carry, next_id), output_id};
    return tensor_ir::compile_region_many(ir, retained).plan;
  });
  tensor_ir::TensorScanExecutionPlan plan = tensor_ir::TensorScanExecutionPlan::create(
      lower, upper, std::move(body_plan), names.carry, names.index);
  tensor_ir::TensorCaptureList bindings =
      capture_bindings(names.capture, operands, plan.external_captures);
  struct Appended {
    NodeId carry;
    Shape carry_shape;
    NodeId outputs;
    Shape outputs_shape;
  };
  Appended appended = init.graph->with([&](TensorIr& ir) {
    auto [carry, outputs] = ir.scan(init.node_id, std::move(plan), std::move(bindings));
    Shape carry_shape = ir.node_shape(carry);
    if (init.batch_axis) {
      // Keep the batch in front: [batch, steps, ...] rather than [steps, batch, ...].
      int64_t rank = static_cast<int64_t>(ir.node_shape(outputs).size());
      std::vector<int64_t> order = {1, 0};
      for (int64_t axis = 2; axis < rank; ++axis) order.push_back(axis);
      outputs = ir.transpose(outputs, order);
    }
    return Appended{carry, std::move(carry_shape), outputs, ir.node_shape(outputs)};
  });
  Object carry = make_tracer(
      TraceTensor{init.batch_axis, std::move(appended.carry_shape), init.graph, appended.carry});
  Object stacked = make_tracer(TraceTensor{init.batch_axis, std::move(appended.outputs_shape),
                                           init.graph, appended.outputs});
  return pair_result(std::move(carry), std::move(stacked));
}

// ---- tensor_fori_loop_region ----

Object tensor_fori_loop_region(uint64_t lower, uint64_t upper, PyObject* body,
                               const TraceTensor& init, std::vector<TraceTensor> operands) {
  const BoundedLoopNames& names = kForiNames;
  if (upper < lower) {
    throw Error(
        fmt::format("tensor_fori_loop_region requires upper >= lower, got {} < {}", upper, lower));
  }
  admit_batch_axes(names, init, operands);
  TensorTraceGraph graph;
  TensorDType dtype = init.dtype();
  std::vector<TraceTensor> inputs = add_bounded_inputs(names, graph, init, dtype, operands);
  std::swap(inputs[0], inputs[1]);
  Object returned = call_with_tracers(body, inputs);
  const TraceTensor* next = as_tracer(returned.get());
  if (!next) throw TypeError("tensor_fori_loop_region body must return a TraceTensor");
  if (next->graph != graph.graph) {
    throw Error("tensor_fori_loop_region body returned a TraceTensor from a different graph");
  }
  if (next->batch_axis != init.batch_axis) {
    throw Error("tensor_fori_loop_region body output must preserve the carry batch axis");
  }
  require_carry_shape(names.function, init.shape, next->shape);
  TensorExecutionPlan body_plan = compile_loop_body(graph.graph, next->node_id, names.carry);
  tensor_ir::TensorForiExecutionPlan plan = tensor_ir::TensorForiExecutionPlan::create(
      lower, upper, std::move(body_plan), names.carry, names.index);
  tensor_ir::TensorCaptureList bindings =
      capture_bindings(names.capture, operands, plan.external_captures);
  auto [id, shape] = init.graph->with([&](TensorIr& ir) {
    NodeId node = ir.fori(init.node_id, std::move(plan), std::move(bindings));
    return std::make_pair(node, ir.node_shape(node));
  });
  return make_tracer(TraceTensor{init.batch_axis, std::move(shape), init.graph, id});
}

// ---- tensor_while_loop_region ----

struct TracedWhileRegion {
  TensorTraceGraph graph;
  TraceTensor result;
};

TracedWhileRegion trace_while_region(PyObject* function, const TraceTensor& init,
                                     const std::vector<TraceTensor>& operands,
                                     std::string_view role) {
  TensorTraceGraph graph;
  std::vector<TraceTensor> inputs;
  inputs.reserve(operands.size() + 1);
  inputs.push_back(graph.add_input("__karvel_while_carry", init.shape, init.dtype()));
  for (size_t i = 0; i < operands.size(); ++i) {
    inputs.push_back(graph.add_input(fmt::format("__karvel_while_capture_{}", i), operands[i].shape,
                                     operands[i].dtype()));
  }
  Object returned = call_with_tracers(function, inputs);
  const TraceTensor* result = as_tracer(returned.get());
  if (!result) {
    throw TypeError(fmt::format("tensor_while_loop_region {} must return a TraceTensor", role));
  }
  if (result->graph != graph.graph) {
    throw Error(fmt::format(
        "tensor_while_loop_region {} returned a TraceTensor from a different graph", role));
  }
  return TracedWhileRegion{std::move(graph), *result};
}

Object tensor_while_loop_region(PyObject* cond, PyObject* body, const TraceTensor& init,
                                std::vector<TraceTensor> operands) {
  bool batched = init.batch_axis.has_value();
  for (const TraceTensor& operand : operands) batched = batched || operand.batch_axis.has_value();
  if (batched) {
    throw Error(
        "the tensor_vmap_* helpers cannot batch a while_loop; karvel.vmap batches it, stopping "
        "each batch element at its own trip count");
  }
  for (const TraceTensor& operand : operands) {
    if (!operand.same_graph(init)) {
      throw Error("cannot combine TraceTensor values from different graphs");
    }
  }
  TracedWhileRegion predicate = trace_while_region(cond, init, operands, "cond_fun");
  TensorDType predicate_dtype = predicate.result.dtype();
  if (!predicate.result.shape.empty() || predicate_dtype != TensorDType::Bool) {
    throw TypeError(
        fmt::format("while_loop cond_fun must return a scalar bool, got shape {} and dtype {}",
                    text::shape(predicate.result.shape), tensor_ir::dtype_text(predicate_dtype)));
  }
  TracedWhileRegion step = trace_while_region(body, init, operands, "body_fun");
  require_carry_shape("tensor_while_loop_region", init.shape, step.result.shape);
  TensorExecutionPlan predicate_plan =
      predicate.graph.compile_region_plan(predicate.result.node_id);
  TensorExecutionPlan body_plan =
      compile_loop_body(step.graph.graph, step.result.node_id, "__karvel_while_carry");
  tensor_ir::TensorWhileExecutionPlan plan = tensor_ir::TensorWhileExecutionPlan::create(
      std::move(predicate_plan), std::move(body_plan), "__karvel_while_carry");
  tensor_ir::TensorCaptureList bindings =
      capture_bindings("__karvel_while_capture_", operands, plan.external_captures);
  auto [id, shape] = init.graph->with([&](TensorIr& ir) {
    NodeId node = ir.while_loop(init.node_id, std::move(plan), std::move(bindings));
    return std::make_pair(node, ir.node_shape(node));
  });
  return make_tracer(TraceTensor{std::nullopt, std::move(shape), init.graph, id});
}

// ---- statically unrolled loops ----

Object call_step(PyObject* body, uint64_t step, const TraceTensor& carry) {
  Object index = binding::check(PyLong_FromUnsignedLongLong(step));
  Object tracer = make_tracer(carry);
  return binding::check(PyObject_CallFunctionObjArgs(body, index.get(), tracer.get(), nullptr));
}

Object tensor_scan(uint64_t length, PyObject* body, const TraceTensor& init) {
  if (length == 0) throw Error("tensor_scan length must be positive");
  TraceTensor carry = init;
  std::vector<TraceTensor> outputs;
  outputs.reserve(length);
  for (uint64_t step = 0; step < length; ++step) {
    Object returned = call_step(body, step, carry);
    if (!PyTuple_Check(returned.get())) {
      throw TypeError("tensor_scan body must return a (carry, output) tuple");
    }
    if (PyTuple_GET_SIZE(returned.get()) != 2) {
      throw TypeError("tensor_scan body must return exactly two values");
    }
    const TraceTensor* next = as_tracer(PyTuple_GET_ITEM(returned.get(), 0));
    if (!next) throw TypeError("tensor_scan carry must be a TraceTensor");
    const TraceTensor* output = as_tracer(PyTuple_GET_ITEM(returned.get(), 1));
    if (!output) throw TypeError("tensor_scan output must be a TraceTensor");
    if (!next->same_graph(init) || !output->same_graph(init)) {
      throw Error("tensor_scan body returned a TraceTensor from a different graph");
    }
    require_carry_shape("tensor_scan", init.shape, next->shape);
    if (!outputs.empty() && outputs.front().shape != output->shape) {
      throw Error(fmt::format("tensor_scan body changed output shape from {} to {}",
                              text::shape(outputs.front().shape), text::shape(output->shape)));
    }
    carry = *next;
    outputs.push_back(*output);
  }
  TraceTensor stacked = TraceTensor::try_stack(outputs, 0);
  Object first = make_tracer(std::move(carry));
  return pair_result(std::move(first), make_tracer(std::move(stacked)));
}

Object tensor_fori_loop(uint64_t lower, uint64_t upper, PyObject* body, const TraceTensor& init) {
  if (upper < lower) {
    throw Error(fmt::format("tensor_fori_loop requires upper >= lower, got {} < {}", upper, lower));
  }
  TraceTensor carry = init;
  for (uint64_t step = lower; step < upper; ++step) {
    Object returned = call_step(body, step, carry);
    const TraceTensor* next = as_tracer(returned.get());
    if (!next) throw TypeError("tensor_fori_loop body must return a TraceTensor");
    if (!next->same_graph(init)) {
      throw Error("tensor_fori_loop body returned a TraceTensor from a different graph");
    }
    require_carry_shape("tensor_fori_loop", init.shape, next->shape);
    carry = *next;
  }
  return make_tracer(std::move(carry));
}

}  // namespace

void append_region_functions(std::vector<const PyMethodDef*>& definitions) {
  definitions.push_back(&binding::function<&tensor_fori_loop>(
      "tensor_fori_loop(lower, upper, body, init)\n--\n\n"
      "Statically unrolls a differentiable loop into the current Tensor IR.\n\n"
      "The bounds are host integers, so this does not model data-dependent loop\n"
      "control flow. The carry must retain its graph and shape on every iteration."));
  definitions.push_back(&binding::function<&tensor_fori_loop_region>(
      "tensor_fori_loop_region(lower, upper, body, init, operands)\n--\n\n"
      "Traces a fixed-bounds loop body once into a runtime Tensor IR region.\n\n"
      "`body` receives `(index, carry, *operands)`, where `index` is a scalar\n"
      "TraceTensor. All external values must be provided as explicit operands."));
  definitions.push_back(&binding::function<&tensor_while_loop_region>(
      "tensor_while_loop_region(cond, body, init, operands)\n--\n\n"
      "Traces a data-dependent loop into one runtime Tensor IR region.\n\n"
      "`cond` and `body` both receive `(carry, *operands)`; `cond` returns a\n"
      "scalar bool and `body` the next carry. All external values must be\n"
      "provided as explicit operands; either region may ignore some of them."));
  definitions.push_back(&binding::function<&tensor_scan_region>(
      "tensor_scan_region(lower, upper, body, init, operands)\n--\n\n"
      "Traces a fixed-bounds carry/output scan body once into a runtime Tensor IR\n"
      "region. `body` receives `(index, carry, *operands)` and returns\n"
      "`(next_carry, output)`."));
  definitions.push_back(&binding::function<&tensor_scan>(
      "tensor_scan(length, body, init)\n--\n\n"
      "Statically unrolls a carry/output scan into the current Tensor IR."));
}

}  // namespace karvel::python
