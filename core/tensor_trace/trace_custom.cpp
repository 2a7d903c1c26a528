// Custom differentiation rules: freezing staged graphs into a rule, and
// recording a call of the rule as a group of `Custom` nodes over the spliced
// primal outputs.

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace {

namespace {

// The staged graph's lists, once every tracer is known to belong to it.
TensorIr staged_snapshot(const TensorTraceGraph& staged,
                         std::span<const TraceTensor* const> tracers) {
  // A tracer from any other graph, including another trace, is rejected before the snapshot is
  // taken, so every node id later recorded in the rule indexes this snapshot's lists.
  for (const TraceTensor* tracer : tracers) {
    if (tracer->graph != staged.graph) throw Error(kForeignOutputMessage);
  }
  return staged.snapshot();
}

}  // namespace

// The rule is assembled from up to three snapshots: the forward graph with its output ids, the
// backward graph with optional output ids, and a tangent record when a tangent graph is given.
// Each id list is filled in the same order as its tracers, so position i of the ids matches output
// i.
std::shared_ptr<const tensor_ir::TensorCustomRule> TensorTraceGraph::custom_rule(
    const CustomRuleParts& parts) {
  std::vector<const TraceTensor*> forward_tracers;
  std::vector<NodeId> forward_ids;
  for (const TraceTensor& tracer : parts.forward_outputs) {
    forward_tracers.push_back(&tracer);
    forward_ids.push_back(tracer.node_id);
  }
  TensorIr forward = staged_snapshot(parts.forward, forward_tracers);

  std::vector<const TraceTensor*> backward_tracers;
  std::vector<std::optional<NodeId>> backward_ids;
  // A missing backward output stays as nullopt in backward_ids, which keeps positions aligned with
  // the outputs; only the present tracers are checked against the backward graph.
  for (const std::optional<TraceTensor>& tracer : parts.backward_outputs) {
    if (tracer) {
      backward_tracers.push_back(&*tracer);
      backward_ids.push_back(tracer->node_id);
    } else {
      backward_ids.push_back(std::nullopt);
    }
  }
  TensorIr backward = staged_snapshot(parts.backward, backward_tracers);

  std::optional<tensor_ir::TensorCustomTangent> tangent;
  if (parts.tangent) {
    std::vector<const TraceTensor*> tangent_tracers;
    std::vector<NodeId> tangent_ids;
    for (const TraceTensor& tracer : parts.tangent_outputs) {
      tangent_tracers.push_back(&tracer);
      tangent_ids.push_back(tracer.node_id);
    }
    TensorIr graph = staged_snapshot(*parts.tangent, tangent_tracers);
    // The record is built with its last member empty and then passed through with_output_inputs
    // with the rule's output names, and the tangent that call returns is what the rule keeps.
    tensor_ir::TensorCustomTangent record{
        std::move(graph), parts.tangent_names, std::move(tangent_ids), {}};
    tangent = record.with_output_inputs(parts.output_names);
  }
  tensor_ir::TensorCustomRule rule = tensor_ir::TensorCustomRule::create(
      parts.name, std::move(forward), parts.operand_names, parts.output_count,
      std::move(forward_ids), std::move(backward), parts.residual_names, parts.cotangent_names,
      std::move(backward_ids), std::move(tangent), parts.rematerialize);
  // prefer_reverse is overridden only when the parts set it; otherwise the value chosen by create
  // stands.
  if (parts.prefer_reverse) rule.prefer_reverse = *parts.prefer_reverse;
  return std::make_shared<const tensor_ir::TensorCustomRule>(std::move(rule));
}

std::vector<TraceTensor> TensorTraceGraph::custom_call(
    std::shared_ptr<const tensor_ir::TensorCustomRule> rule,
    std::span<const std::string> input_names, std::vector<InlineBinding> bindings,
    std::span<const TraceTensor> outputs) const {
  // Binding checks, target choice and the splice are shared with inline_into; the finish step
  // wraps the spliced primal outputs in target.custom together with the bound input nodes, and the
  // tracers returned are built from the ids that call gives back.
  return inline_into_with(
      input_names, std::move(bindings), outputs,
      [&](TensorIr& target, std::span<const NodeId> bound, std::vector<NodeId> spliced) {
        return target.custom(rule, std::move(spliced),
                             std::vector<NodeId>(bound.begin(), bound.end()));
      });
}

}  // namespace karvel::tensor_trace
