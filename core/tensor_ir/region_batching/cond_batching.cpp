// Batching of conditionals. A predicate shared by every example keeps the
// conditional, over batched branches; a predicate that differs per example
// runs both branches and selects per example.

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region_batching/region_batching.h"

namespace karvel::tensor_ir {
namespace {

struct LookedUpCapture {
  std::string name;
  TensorBatched value;
};

// One branch inlined batched. A mapped floating capture reaches it through a
// per-example selection between itself and its stopped copy: every lane
// equals the capture, but derivatives flow only through the examples that
// take this branch.
NodeId batch_branch(TensorIr& graph, const TensorExecutionPlan& branch,
                    const std::vector<LookedUpCapture>& captures, NodeId predicate, bool on_true,
                    uint64_t batch_size) {
  TensorBatchBindings bindings;
  for (const LookedUpCapture& capture : captures) {
    const TensorNode& x = graph.node(capture.value.node);
    if (!capture.value.mapped || x.dtype == TensorDType::Bool) {
      bindings.insert_or_assign(capture.name, capture.value);
      continue;
    }
    const NodeId id = capture.value.node;
    const Shape shape = x.shape;
    const TensorDType dtype = x.dtype;
    const bool weak = x.weak;
    const NodeId mask = graph.pad_batched(predicate, shape.size() - 1);
    const NodeId stopped = graph.push_node(ops::StopGradient{id}, shape, dtype, weak);
    const NodeId selected =
        graph.push_node(on_true ? ops::Where{mask, id, stopped} : ops::Where{mask, stopped, id},
                        shape, dtype, weak);
    bindings.insert_or_assign(capture.name, TensorBatched{selected, true});
  }
  const NodeId output = branch.output_node_id;
  const TensorBatched result =
      graph.inline_batched(branch.graph_view(), bindings, batch_size, std::span(&output, 1))
          .front();
  if (result.mapped) return result.node;
  return graph.broadcast_to(result.node, with_batch(batch_size, graph.node_shape(result.node)));
}

}  // namespace

TensorBatched TensorIr::push_batched_cond(const TensorNode& node, const BatchingContext& context) {
  return as_batching_error([&] {
    const auto* region = std::get_if<ops::Region>(&node.op);
    const region_kind::Cond* cond = nullptr;
    if (region && region->region) cond = std::get_if<region_kind::Cond>(&region->region->kind);
    if (!cond) throw Error(fmt::format("{} is not a cond region node", tensor_op_name(node.op)));
    const uint64_t batch_size = context.batch_size;

    std::vector<LookedUpCapture> captures;
    captures.reserve(region->region->captures.size());
    for (const auto& [name, callee] : region->region->captures) {
      captures.push_back({name, context.lookup(callee)});
    }
    const TensorBatched predicate = context.lookup(cond->predicate);

    if (!predicate.mapped) {
      // One branch is taken for every example: the conditional stays, over
      // branches batched with the mapped captures.
      TensorNameSet names;
      TensorCaptureList bound;
      bound.reserve(captures.size());
      for (const LookedUpCapture& capture : captures) {
        if (capture.value.mapped) names.insert(capture.name);
        bound.emplace_back(capture.name, capture.value.node);
      }
      const TensorExecutionPlan& true_plan = cond->branches->on_true.plan;
      const TensorExecutionPlan& false_plan = cond->branches->on_false.plan;
      TensorBatchedPlan t = batch_region_plan(true_plan, names, batch_size, {false});
      TensorBatchedPlan f = batch_region_plan(false_plan, names, batch_size, {false});
      const bool t0 = t.mapped.front(), f0 = f.mapped.front();
      // Both branches must agree on the result's batch axis.
      if (!t0 && f0) t = batch_region_plan(true_plan, names, batch_size, {true});
      if (t0 && !f0) f = batch_region_plan(false_plan, names, batch_size, {true});
      TensorCondExecutionPlan plan =
          TensorCondExecutionPlan::create(std::move(t.plan), std::move(f.plan));
      return TensorBatched{cond_with_captures(predicate.node, std::move(plan), std::move(bound)),
                           t0 || f0};
    }

    const NodeId p = predicate.node;
    const NodeId on_true =
        batch_branch(*this, cond->branches->on_true.plan, captures, p, true, batch_size);
    const NodeId on_false =
        batch_branch(*this, cond->branches->on_false.plan, captures, p, false, batch_size);
    const uint64_t rank = node.shape.size();
    const NodeId mask = pad_batched(p, rank);
    const NodeId merged = push_node(ops::Where{mask, on_true, on_false},
                                    with_batch(batch_size, node.shape), node.dtype, node.weak);
    if (node_dtype(p) == TensorDType::Bool) return TensorBatched{merged, true};

    // A floating predicate takes `on_true` wherever it is nonzero, NaN
    // included; examples whose predicate is not finite become NaN.
    const NodeId zero = scalar_constant(0.0);
    const NodeId finite = compare(mul(p, zero), zero, TensorComparison::Equal);
    const NodeId finite_mask = pad_batched(finite, rank);
    const NodeId nan = scalar_constant(std::numeric_limits<double>::quiet_NaN());
    return TensorBatched{where_select(finite_mask, merged, nan), true};
  });
}

}  // namespace karvel::tensor_ir
