// Batching of while plans. A predicate that does not depend on a mapped value
// is the same for every example and the loop stays as it is over a batched
// body; a per-example predicate turns into masking: the loop runs while any
// example's predicate holds and freezes the carry of the examples that are
// done.

#include <fmt/format.h>

#include "support/text.h"
#include "tensor_ir/region_batching/region_batching.h"
#include "tensor_ir/remap.h"

namespace karvel::tensor_ir {

std::pair<TensorWhileExecutionPlan, BatchedBody> batch_while_plan(
    const TensorWhileExecutionPlan& plan, TensorNameSet mapped_names, uint64_t batch_size) {
  return as_batching_error([&] {
    while (true) {
      BatchedBody body =
          batch_loop_body(plan.body.plan, plan.carry_name, mapped_names, batch_size, false);
      TensorBatchedPlan predicate =
          batch_region_plan(plan.predicate.plan, body.mapped_names, batch_size, {false});
      if (predicate.mapped.empty() || !predicate.mapped[0]) {
        TensorWhileExecutionPlan batched =
            TensorWhileExecutionPlan::create(std::move(predicate.plan), body.plan, plan.carry_name);
        return std::pair{std::move(batched), std::move(body)};
      }
      if (body.mapped_names.contains(plan.carry_name)) {
        TensorWhileExecutionPlan batched =
            masked_while_plan(predicate.plan, body.plan, plan.carry_name, batch_size);
        return std::pair{std::move(batched), std::move(body)};
      }
      // A per-example predicate needs a per-example carry.
      mapped_names = std::move(body.mapped_names);
      mapped_names.insert(plan.carry_name);
    }
  });
}

TensorWhileExecutionPlan masked_while_plan(const TensorExecutionPlan& predicate,
                                           const TensorExecutionPlan& body,
                                           const std::string& carry_name, uint64_t batch_size) {
  TensorIr graph;
  TensorInlineBindings inputs;
  for (const TensorExecutionPlan* plan : {&predicate, &body}) {
    for (const TensorNode& node : *plan->nodes) {
      const auto* input = std::get_if<ops::Input>(&node.op);
      if (!input || inputs.contains(input->name)) continue;
      inputs.emplace(input->name, graph.input_typed(input->name, node.shape, node.dtype));
    }
  }
  auto inline_plan = [&](const TensorExecutionPlan& plan) {
    TensorInlineBindings bindings;
    for (const auto& [name, id] : *plan.input_nodes) bindings.emplace(name, inputs.at(name));
    const NodeId output = plan.output_node_id;
    return graph.inline_graph(plan.graph_view(), bindings, std::span(&output, 1)).front();
  };
  // Per example: the predicate [B] (bool) and the next carry.
  const NodeId per_example = inline_plan(predicate);
  const NodeId next = inline_plan(body);
  auto carry = inputs.find(carry_name);
  if (carry == inputs.end()) {
    throw Error(fmt::format("batched while body lost its carry {}", text::quoted(carry_name)));
  }
  const size_t rank = graph.node_shape(carry->second).size();
  Shape mask_shape(rank, 1);
  if (rank > 0) mask_shape[0] = batch_size;
  const NodeId mask = graph.reshape(per_example, std::move(mask_shape));
  const NodeId advanced = graph.where_select(mask, next, carry->second);
  const NodeId any = graph.bool_count_reduction("any", per_example, std::nullopt, false);
  TensorExecutionPlan predicate_plan = compile_region(graph, any);
  TensorExecutionPlan body_plan = compile_region(graph, advanced);
  return TensorWhileExecutionPlan::create(std::move(predicate_plan), std::move(body_plan),
                                          carry_name);
}

}  // namespace karvel::tensor_ir
