// Region bodies, their plans and the region nodes of the traced control flow.

#include "transforms/regions.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/error.h"
#include "support/text.h"
#include "transforms/transforms.h"

namespace karvel::transforms {

using tensor_ir::TensorCaptureList;
using tensor_ir::TensorCaptureShapes;
using tensor_ir::TensorDType;
using tensor_ir::TensorIr;
using tensor_trace::TensorInputSpec;

// These are the body graph's input names that add_bounded_loop_inputs creates and that the loop
// plan is told to treat as carry and index. Capture names are the prefix followed by the operand's
// position, for example "__karvel_scan_capture_2" for the third operand.
const BoundedLoop kScanRegion = {"tensor_scan_region", "__karvel_scan_carry", "__karvel_scan_index",
                                 "__karvel_scan_capture_"};
const BoundedLoop kForiRegion = {"tensor_fori_loop_region", "__karvel_fori_carry",
                                 "__karvel_fori_index", "__karvel_fori_capture_"};

namespace {

// While bodies use the same naming scheme but have no index input, so they use two plain names
// instead of a BoundedLoop.
constexpr const char* kWhileCarry = "__karvel_while_carry";
constexpr const char* kWhileCapture = "__karvel_while_capture_";

// This rebuilds the full input-name list on every call and searches it linearly.
bool reads(const TensorExecutionPlan& plan, std::string_view name) {
  std::vector<std::string> names = region_input_names(plan);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Every operand must share the anchor's graph. An empty operand span passes.
void require_one_graph(const TraceTensor& anchor, std::span<const TraceTensor> operands) {
  for (const TraceTensor& operand : operands) {
    if (!operand.same_graph(anchor)) {
      throw Error("cannot combine TraceTensor values from different graphs");
    }
  }
}

// The bindings of the operands a body reads, in operand order.
TensorCaptureList capture_bindings(std::string_view prefix, std::span<const TraceTensor> operands,
                                   const TensorCaptureShapes& externals) {
  // Only operands whose capture name the plan lists as external get a binding. For example, with
  // three operands and a body that reads captures 0 and 2, there are two bindings, each pointing
  // at that operand's node in the parent graph.
  TensorCaptureList bindings;
  for (size_t i = 0; i < operands.size(); ++i) {
    std::string name = fmt::format("{}{}", prefix, i);
    if (externals.contains(name)) bindings.emplace_back(std::move(name), operands[i].node_id);
  }
  return bindings;
}

// The names one plan reads and the other does not.
std::vector<std::string> inputs_missing_from(const TensorExecutionPlan& reader,
                                             const TensorExecutionPlan& other) {
  std::vector<std::string> missing;
  // A name counts as missing when other.input_shape throws Error for it. The result keeps the
  // reader's name order.
  for (std::string& name : region_input_names(reader)) {
    try {
      other.input_shape(name);
    } catch (const Error&) {
      missing.push_back(std::move(name));
    }
  }
  return missing;
}

}  // namespace

std::vector<std::string> region_input_names(const TensorExecutionPlan& plan) {
  // The names are taken from the captures of a TensorRegion built from the plan.
  tensor_ir::TensorRegion region = tensor_ir::TensorRegion::create(plan);
  std::vector<std::string> names;
  names.reserve(region.captures.size());
  for (const auto& [name, shape] : region.captures) names.push_back(name);
  return names;
}

RegionBranch compile_cpu_region(TensorTraceResult traced) {
  // Only the output's dependencies are compiled, so any input the output ignores is pruned from
  // the plan. retain_region_inputs and compile_loop_body exist to undo that pruning where a caller
  // needs the input kept.
  TensorExecutionPlan plan =
      TensorTraceGraph(traced.graph).compile_region_plan(traced.output.node_id);
  return RegionBranch{std::move(traced), std::move(plan)};
}

void retain_region_inputs(RegionBranch& branch, std::span<const std::string> names) {
  // Returning early avoids a needless recompile and leaves the branch unchanged.
  if (names.empty()) return;
  // This adds a node to the branch's graph. The plan is recompiled from that node, while
  // traced.output still names the original output.
  NodeId retained = branch.traced.graph->with(
      [&](TensorIr& ir) { return ir.retain_inputs(names, branch.traced.output.node_id); });
  branch.plan = TensorTraceGraph(branch.traced.graph).compile_region_plan(retained);
}

TensorExecutionPlan compile_loop_body(const GraphHandle& graph, NodeId output,
                                      std::string_view carry_name) {
  TensorTraceGraph handle(graph);
  TensorExecutionPlan plan = handle.compile_region_plan(output);
  // If the body already reads the carry, no node is added to the graph.
  if (reads(plan, carry_name)) return plan;
  // A where whose condition is the constant zero has the output's value but
  // reads the carry.
  NodeId retained = graph->with([&](TensorIr& ir) {
    // This relies on the body graph already having an input with this name, as add_while_inputs
    // creates for the while carry.
    NodeId carry = ir.input_node_id(carry_name);
    NodeId zero = ir.scalar_constant(0.0);
    return ir.where_select(zero, carry, output);
  });
  // The recompiled plan starts from the select node, so the carry is kept as an input.
  return handle.compile_region_plan(retained);
}

// ---- conditional ----

std::vector<TensorInputSpec> cond_branch_specs(std::span<const TraceTensor> operands) {
  // Captures are named by operand position and take its shape and dtype. This lets both branches
  // be traced over the same names and lets append_cond map each capture back to an operand.
  std::vector<TensorInputSpec> specs;
  specs.reserve(operands.size());
  for (size_t i = 0; i < operands.size(); ++i) {
    specs.push_back(TensorInputSpec{fmt::format("__karvel_cond_capture_{}", i), operands[i].shape,
                                    operands[i].dtype()});
  }
  return specs;
}

void admit_cond(const TraceTensor& predicate, std::span<const TraceTensor> operands) {
  // Only rank 0 passes. A shape of [1] is rejected too.
  if (!predicate.shape.empty()) {
    throw Error(fmt::format("tensor_cond predicate must be scalar, got shape {}",
                            text::shape(predicate.shape)));
  }
  // Any batch axis, on the predicate or on an operand, is rejected before anything is traced.
  bool batched = predicate.batch_axis.has_value() ||
                 std::any_of(operands.begin(), operands.end(),
                             [](const TraceTensor& t) { return t.batch_axis.has_value(); });
  if (batched) throw Error("tensor_cond does not yet support vmapped predicates or operands");
  require_one_graph(predicate, operands);
}

TraceTensor append_cond(const TraceTensor& predicate, std::span<const TraceTensor> operands,
                        TensorTraceResult on_true, TensorTraceResult on_false) {
  // Each branch is compiled alone first, so each plan reads only what its own output uses.
  RegionBranch true_region = compile_cpu_region(std::move(on_true));
  RegionBranch false_region = compile_cpu_region(std::move(on_false));
  // Both branch plans take the union of the inputs the two branches read.
  std::vector<std::string> only_false = inputs_missing_from(false_region.plan, true_region.plan);
  std::vector<std::string> only_true = inputs_missing_from(true_region.plan, false_region.plan);
  // For example, if the true branch reads capture 0 and the false branch reads capture 1, capture
  // 1 is retained in the true branch and capture 0 in the false one. Both plans then read both
  // captures.
  retain_region_inputs(true_region, only_false);
  retain_region_inputs(false_region, only_true);
  tensor_ir::TensorCondExecutionPlan plan = tensor_ir::TensorCondExecutionPlan::create(
      std::move(true_region.plan), std::move(false_region.plan));
  TensorCaptureList bindings;
  // After retention both branches have the same inputs, so the true plan's captures cover every
  // operand either branch needs.
  for (const auto& [name, shape] : plan.on_true.captures) {
    bindings.emplace_back(name, operands[cond_capture_operand(name, operands.size())].node_id);
  }
  // The node and its shape are read inside one graph access.
  auto [id, shape] = predicate.graph->with([&](TensorIr& ir) {
    NodeId node = ir.cond_with_captures(predicate.node_id, std::move(plan), std::move(bindings));
    return std::make_pair(node, ir.node_shape(node));
  });
  // The result is unbatched, which is consistent because admit_cond rejected every batched input.
  return TraceTensor{std::nullopt, std::move(shape), predicate.graph, id};
}

// ---- scan and fori regions ----

void admit_bounded_loop(const BoundedLoop& loop, const TraceTensor& init,
                        std::span<const TraceTensor> operands) {
  // The checks run in this order: a vmapped operand needs a vmapped carry, every batch axis must
  // be 0, and each vmapped operand's leading extent must equal the carry's. For example, a carry
  // of [4, 3] with an operand of [5] throws.
  auto batched = [](const TraceTensor& t) { return t.batch_axis.has_value(); };
  if (!batched(init) && std::any_of(operands.begin(), operands.end(), batched)) {
    throw Error(
        fmt::format("{} requires a vmapped carry when an operand is vmapped", loop.function));
  }
  auto off_axis = [](const TraceTensor& t) { return t.batch_axis && *t.batch_axis != 0; };
  if (off_axis(init) || std::any_of(operands.begin(), operands.end(), off_axis)) {
    throw Error(fmt::format("{} only supports canonical batch axis zero", loop.function));
  }
  if (batched(init)) {
    for (const TraceTensor& operand : operands) {
      if (!batched(operand)) continue;
      // A batched operand with an empty shape has no leading extent to compare, so it is rejected.
      if (operand.shape.empty() || operand.shape[0] != init.shape[0]) {
        throw Error(
            fmt::format("{} vmapped operands must share the carry batch size", loop.function));
      }
    }
  }
  // The graph test runs last, after all batch rules.
  require_one_graph(init, operands);
}

std::vector<TraceTensor> add_bounded_loop_inputs(const BoundedLoop& loop,
                                                 const TensorTraceGraph& body,
                                                 const TraceTensor& init,
                                                 std::span<const TraceTensor> operands) {
  // The index input always uses the carry's dtype, has scalar shape and is never batched.
  TensorDType dtype = init.dtype();
  // An input is batched exactly when the value it stands for has a batch axis. The shape is passed
  // through unchanged.
  auto add = [&](std::string name, const TraceTensor& like, TensorDType type) {
    return like.batch_axis ? body.add_batched_input(std::move(name), like.shape, type)
                           : body.add_input(std::move(name), like.shape, type);
  };
  TraceTensor carry = add(loop.carry, init, dtype);
  TraceTensor index = body.add_input(loop.index, {}, dtype);
  // The carry is added to the graph first, but the index comes first in the returned order the
  // body receives.
  std::vector<TraceTensor> tracers = {std::move(index), std::move(carry)};
  for (size_t i = 0; i < operands.size(); ++i) {
    tracers.push_back(add(fmt::format("{}{}", loop.capture, i), operands[i], operands[i].dtype()));
  }
  return tracers;
}

// The comparison is exact, including any batch dimension, so a body cannot grow, shrink or reorder
// the carry.
void require_carry_shape(std::string_view function, const Shape& init, const Shape& next) {
  if (init != next) {
    throw Error(fmt::format("{} body changed carry shape from {} to {}", function,
                            text::shape(init), text::shape(next)));
  }
}

TensorExecutionPlan compile_scan_body(const GraphHandle& body, NodeId next_carry, NodeId output) {
  // Both outputs are compiled into one plan in the order next carry, then output, within a single
  // graph access.
  return body->with([&](TensorIr& ir) {
    NodeId outputs[] = {next_carry, output};
    TensorExecutionPlan plan = tensor_ir::compile_region_many(ir, outputs).plan;
    // This is the same carry-keeping step as compile_loop_body. Only the next carry is wrapped,
    // which keeps output second.
    if (reads(plan, kScanRegion.carry)) return plan;
    NodeId carry = ir.input_node_id(kScanRegion.carry);
    NodeId zero = ir.scalar_constant(0.0);
    NodeId retained[] = {ir.where_select(zero, carry, next_carry), output};
    return tensor_ir::compile_region_many(ir, retained).plan;
  });
}

std::pair<TraceTensor, TraceTensor> append_scan(uint64_t lower, uint64_t upper,
                                                const TraceTensor& init,
                                                std::span<const TraceTensor> operands,
                                                TensorExecutionPlan body) {
  // The names tell the plan which body inputs receive the carry and the step index.
  tensor_ir::TensorScanExecutionPlan plan = tensor_ir::TensorScanExecutionPlan::create(
      lower, upper, std::move(body), kScanRegion.carry, kScanRegion.index);
  // Bindings are built after create because they depend on the plan's external_captures.
  TensorCaptureList bindings =
      capture_bindings(kScanRegion.capture, operands, plan.external_captures);
  return init.graph->with([&](TensorIr& ir) {
    // scan yields two nodes: the final carry and the per-step outputs stacked along a leading step
    // axis.
    auto [carry, outputs] = ir.scan(init.node_id, std::move(plan), std::move(bindings));
    Shape carry_shape = ir.node_shape(carry);
    if (init.batch_axis) {
      // Keep the batch in front: [batch, steps, ...] rather than [steps, batch, ...].
      int64_t rank = static_cast<int64_t>(ir.node_shape(outputs).size());
      // The order is {1, 0, 2, …}. For example, at rank 3 it is {1, 0, 2}, which turns [steps, 4,
      // 3] into [4, steps, 3].
      std::vector<int64_t> order = {1, 0};
      for (int64_t axis = 2; axis < rank; ++axis) order.push_back(axis);
      outputs = ir.transpose(outputs, order);
    }
    // Both results take init's batch axis, which admit_bounded_loop has fixed at zero or absent.
    return std::make_pair(
        TraceTensor{init.batch_axis, std::move(carry_shape), init.graph, carry},
        TraceTensor{init.batch_axis, ir.node_shape(outputs), init.graph, outputs});
  });
}

TraceTensor append_fori(uint64_t lower, uint64_t upper, const TraceTensor& init,
                        std::span<const TraceTensor> operands, TensorExecutionPlan body) {
  // Fori builds its plan and bindings the same way as scan, but yields a single node, the final
  // carry.
  tensor_ir::TensorForiExecutionPlan plan = tensor_ir::TensorForiExecutionPlan::create(
      lower, upper, std::move(body), kForiRegion.carry, kForiRegion.index);
  TensorCaptureList bindings =
      capture_bindings(kForiRegion.capture, operands, plan.external_captures);
  return init.graph->with([&](TensorIr& ir) {
    NodeId node = ir.fori(init.node_id, std::move(plan), std::move(bindings));
    return TraceTensor{init.batch_axis, ir.node_shape(node), init.graph, node};
  });
}

// ---- while region ----

void admit_while(const TraceTensor& init, std::span<const TraceTensor> operands) {
  // Any batch axis, on the carry or on an operand, is rejected.
  bool batched = init.batch_axis.has_value() ||
                 std::any_of(operands.begin(), operands.end(),
                             [](const TraceTensor& t) { return t.batch_axis.has_value(); });
  if (batched) {
    throw Error(
        "the tensor_vmap_* helpers cannot batch a while_loop; karvel.vmap batches it, stopping "
        "each batch element at its own trip count");
  }
  require_one_graph(init, operands);
}

std::vector<TraceTensor> add_while_inputs(const TensorTraceGraph& body, const TraceTensor& init,
                                          std::span<const TraceTensor> operands) {
  std::vector<TraceTensor> inputs;
  inputs.reserve(operands.size() + 1);
  // The carry comes first, then the captures by position. There is no index input.
  inputs.push_back(body.add_input(kWhileCarry, init.shape, init.dtype()));
  for (size_t i = 0; i < operands.size(); ++i) {
    inputs.push_back(body.add_input(fmt::format("{}{}", kWhileCapture, i), operands[i].shape,
                                    operands[i].dtype()));
  }
  return inputs;
}

TraceTensor append_while(const TraceTensor& init, std::span<const TraceTensor> operands,
                         const TensorTraceResult& predicate, const TensorTraceResult& body) {
  // The predicate may ignore the carry; only the body must read it.
  TensorExecutionPlan predicate_plan =
      TensorTraceGraph(predicate.graph).compile_region_plan(predicate.output.node_id);
  // Only the body is forced to read the carry. The predicate plan is compiled as traced.
  TensorExecutionPlan body_plan = compile_loop_body(body.graph, body.output.node_id, kWhileCarry);
  tensor_ir::TensorWhileExecutionPlan plan = tensor_ir::TensorWhileExecutionPlan::create(
      std::move(predicate_plan), std::move(body_plan), kWhileCarry);
  // As for the bounded loops, unread operands get no binding.
  TensorCaptureList bindings = capture_bindings(kWhileCapture, operands, plan.external_captures);
  return init.graph->with([&](TensorIr& ir) {
    NodeId node = ir.while_loop(init.node_id, std::move(plan), std::move(bindings));
    // The result is unbatched, since admit_while rejects every batched input.
    return TraceTensor{std::nullopt, ir.node_shape(node), init.graph, node};
  });
}

}  // namespace karvel::transforms
