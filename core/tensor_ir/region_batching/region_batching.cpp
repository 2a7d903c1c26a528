// The operations every region batcher shares: binding caller nodes to the
// inputs of a batched region, rebuilding a compiled plan over a batch axis,
// and batching a loop body until its carry's mapping is stable.

#include "tensor_ir/region_batching/region_batching.h"

#include <fmt/format.h>

#include "support/text.h"

namespace karvel::tensor_ir {

// Prepends the batch axis: with batch 4, shape [3,5] becomes [4,3,5], and a scalar shape []
// becomes [4].
Shape with_batch(uint64_t batch_size, const Shape& shape) {
  Shape out{batch_size};
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

// Carry and Outputs print as their bare tag, while External puts its name through text::quoted, so
// an external target reads, for example, External("w").
std::string loop_target_text(const LoopTarget& target) {
  if (std::holds_alternative<LoopTarget::Carry>(target.value)) return "Carry";
  if (std::holds_alternative<LoopTarget::Outputs>(target.value)) return "Outputs";
  return fmt::format("External({})",
                     text::quoted(std::get<LoopTarget::External>(target.value).name));
}

// The variant index tells the alternatives apart: Carry hashes to 0 and Outputs to 1. An External
// mixes its name's hash with its index 2, so two externals differ by name. Equal targets always
// hash alike, because equality compares both the alternative and the name.
size_t LoopTargetHash::operator()(const LoopTarget& target) const noexcept {
  const size_t tag = target.value.index();
  if (const auto* external = std::get_if<LoopTarget::External>(&target.value)) {
    return std::hash<std::string>{}(external->name) * 31 + tag;
  }
  return tag;
}

// There are three cases. A mapped node bound to an unmapped input throws, because the region was
// batched without a batch axis there. An unmapped node bound to a mapped input is broadcast to
// [batch_size, shape...], so every example sees the same value. A node whose mapping matches its
// input is returned as is.
NodeId TensorIr::bind_batched(NodeId id, bool node_mapped, bool input_mapped, uint64_t batch_size) {
  return as_batching_error([&] {
    if (node_mapped && !input_mapped) {
      throw Error("vmap bound a mapped operand to an unmapped region input");
    }
    if (!node_mapped && input_mapped)
      return broadcast_to(id, with_batch(batch_size, node(id).shape));
    return id;
  });
}

// Keeps list order and names. An input counts as mapped exactly when its capture name is in
// mapped_names, and each caller value comes from lookup.
TensorCaptureList TensorIr::bind_batched_captures(
    const TensorCaptureList& captures, const std::function<TensorBatched(NodeId)>& lookup,
    const std::set<std::string, std::less<>>& mapped_names, uint64_t batch_size) {
  TensorCaptureList bound;
  bound.reserve(captures.size());
  for (const auto& [name, callee] : captures) {
    const TensorBatched value = lookup(callee);
    bound.emplace_back(
        name, bind_batched(value.node, value.mapped, mapped_names.contains(name), batch_size));
  }
  return bound;
}

// For rank 3 the permutation is [0,1,2] with its first two entries swapped, which gives [1,0,2].
// Shape [4,3,5] becomes [3,4,5]. The dtype and weak flag are copied before push_node appends to
// the graph.
NodeId TensorIr::swap_leading_axes(NodeId id) {
  const TensorNode& value = node(id);
  const size_t rank = value.shape.size();
  if (rank < 2) {
    throw Error(fmt::format("cannot exchange the leading axes of a rank-{} tensor", rank));
  }
  std::vector<uint64_t> axes(rank);
  for (size_t i = 0; i < rank; ++i) axes[i] = i;
  std::swap(axes[0], axes[1]);
  Shape shape = value.shape;
  std::swap(shape[0], shape[1]);
  const TensorDType dtype = value.dtype;
  const bool weak = value.weak;
  return push_node(ops::Transpose{id, std::move(axes)}, std::move(shape), dtype, weak);
}

// The result always has the batch axis second. A mapped [B,n,S] becomes [n,B,S]. An unmapped [n,S]
// is first broadcast to [B,n,S] and then swapped the same way.
NodeId TensorIr::bind_stacked_cotangent(NodeId id, bool mapped, uint64_t batch_size) {
  return as_batching_error([&] {
    NodeId stacked = id;
    if (!mapped) stacked = broadcast_to(id, with_batch(batch_size, node(id).shape));
    return swap_leading_axes(stacked);
  });
}

TensorBatchedPlan batch_region_plan(const TensorExecutionPlan& plan,
                                    const TensorNameSet& mapped_names, uint64_t batch_size,
                                    const std::vector<bool>& required) {
  return as_batching_error([&] {
    TensorIr graph;
    TensorBatchBindings bindings;
    // Only Input nodes are rebuilt, each as a typed input of the fresh graph. If an input name
    // appears twice, insert_or_assign keeps the binding of the later node.
    for (const TensorNode& node : *plan.nodes) {
      const auto* input = std::get_if<ops::Input>(&node.op);
      if (!input) continue;
      const bool mapped = mapped_names.contains(input->name);
      const NodeId id = graph.input_typed(
          input->name, mapped ? with_batch(batch_size, node.shape) : node.shape, node.dtype);
      bindings.insert_or_assign(input->name, TensorBatched{id, mapped});
    }
    const std::vector<TensorBatched> results =
        graph.inline_batched(plan.graph_view(), bindings, batch_size, plan.output_node_ids);

    std::vector<NodeId> outputs;
    std::vector<bool> flags;
    outputs.reserve(results.size());
    flags.reserve(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      TensorBatched result = results[i];
      // Forcing applies only where required has an entry, so a short required vector leaves later
      // outputs as they come. For example, with required {true} and an unmapped output 0 of shape
      // [3], that output is broadcast to [B,3] and flagged mapped.
      if (!result.mapped && i < required.size() && required[i]) {
        result = {
            graph.broadcast_to(result.node, with_batch(batch_size, graph.node_shape(result.node))),
            true};
      }
      outputs.push_back(result.node);
      flags.push_back(result.mapped);
    }

    CompiledPlan compiled = compile_region_many(graph, outputs);
    const TensorInputMap& before = *plan.input_nodes;
    const TensorInputMap& after = *compiled.plan.input_nodes;
    // The compiled plan must keep the original input set: the same count, and every original name
    // present. Otherwise batching throws.
    bool same = before.size() == after.size();
    for (const auto& [name, id] : before) same = same && after.contains(name);
    if (!same) throw Error("vmap changed the inputs of a region body while batching it");
    return TensorBatchedPlan{std::move(compiled.plan), std::move(flags)};
  });
}

// The loop batches at most twice. After carry_name is inserted, carry_in is true on the next pass,
// so that pass returns.
BatchedBody batch_loop_body(const TensorExecutionPlan& body, const std::string& carry_name,
                            TensorNameSet mapped_names, uint64_t batch_size,
                            bool all_outputs_mapped) {
  while (true) {
    const bool carry_in = mapped_names.contains(carry_name);
    // When the carry came in mapped, output 0 (the next carry) must come out mapped too, so that
    // input and output agree across iterations.
    std::vector<bool> required(body.output_node_ids.size(), all_outputs_mapped);
    if (!required.empty()) required[0] = carry_in;
    TensorBatchedPlan batched = batch_region_plan(body, mapped_names, batch_size, required);
    // A body with no outputs counts as having an unmapped carry, so it returns on the first pass.
    const bool carry_out = !batched.mapped.empty() && batched.mapped[0];
    if (!carry_out || carry_in) {
      return BatchedBody{std::move(batched.plan), std::move(batched.mapped),
                         std::move(mapped_names)};
    }
    // The body maps a carry that came in unmapped: batch it again with the
    // carry mapped from the start.
    mapped_names.insert(carry_name);
  }
}

// The result is sorted by name, since TensorNameSet is an ordered set. If `name` is not an input,
// every input is returned.
TensorNameSet body_inputs_except(const TensorExecutionPlan& plan, std::string_view name) {
  TensorNameSet names;
  for (const auto& [input, id] : *plan.input_nodes) {
    if (input != name) names.insert(input);
  }
  return names;
}

std::vector<LoopTarget> fori_targets(const TensorCaptureList& captures) {
  std::vector<LoopTarget> targets{LoopTarget{LoopTarget::Carry{}}};
  for (const auto& [name, id] : captures) targets.push_back(LoopTarget{LoopTarget::External{name}});
  return targets;
}

}  // namespace karvel::tensor_ir
