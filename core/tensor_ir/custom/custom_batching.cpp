// Batching a custom rule: the same rule over a leading batch axis, its
// forward, backward and tangent graphs each vectorised by a batched inline
// into a fresh graph, and the result validated like any rule.

#include <fmt/format.h>

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace custom {
namespace {

// Prepends the batch axis to a shape: batch 4 and [2, 3] give [4, 2, 3], and a scalar [] gives
// [4].
Shape batched_shape(uint64_t batch_size, const Shape& shape) {
  Shape out;
  out.reserve(shape.size() + 1);
  out.push_back(batch_size);
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

}  // namespace

// Turns the binding list into a name map for `inline_batched`, which does the vectorising and
// returns one batched node per requested output. A name bound twice keeps its last binding,
// because `insert_or_assign` replaces the earlier one.
std::vector<TensorBatched> splice_batched(TensorIr& graph, const TensorIr& rule_graph,
                                          const std::vector<TensorBatchedBinding>& bindings,
                                          uint64_t batch_size, std::span<const NodeId> outputs) {
  TensorBatchBindings map;
  for (const TensorBatchedBinding& binding : bindings) {
    // Bindings the rule graph never reads are dropped here, so callers can pass every name without
    // knowing which ones the graph uses.
    if (rule_graph.input_nodes->count(binding.name) == 0) continue;
    map.insert_or_assign(binding.name, TensorBatched{binding.node, binding.mapped});
  }
  return graph.inline_batched(rule_graph, map, batch_size, outputs);
}

// With batch 4, an unmapped node of shape [3] is broadcast to [4, 3]; a mapped node already has
// its batch axis and is returned unchanged.
NodeId conform_batch(TensorIr& graph, NodeId node, bool mapped, uint64_t batch_size) {
  if (mapped) return node;
  return graph.broadcast_to(node, batched_shape(batch_size, graph.node(node).shape));
}

}  // namespace custom

// Rebuilds the forward, backward and tangent graphs as fresh batched graphs. Each later graph
// takes its input shapes from the one built before it, so the order matters. All of it runs inside
// `as_batching_error`.
TensorCustomRule TensorCustomRule::batched(const std::vector<bool>& mapped,
                                           uint64_t batch_size) const {
  return as_batching_error([&] {
    // These calls throw when an operand has no forward input or when `forward_outputs` is too
    // short, before any graph is built.
    const std::vector<custom::TensorAval> operands = operand_avals();
    const std::vector<custom::TensorAval> outputs = output_avals();
    auto shape_for = [&](const Shape& shape, bool is_mapped) {
      return is_mapped ? custom::batched_shape(batch_size, shape) : shape;
    };

    // Forward: outputs, then residuals.
    TensorIr new_forward;
    std::vector<custom::TensorBatchedBinding> bindings;
    // Entries beyond the shortest of the three lists get no input at all.
    const size_t operand_count = std::min({operands.size(), operand_names.size(), mapped.size()});
    for (size_t j = 0; j < operand_count; ++j) {
      // Operand f32[3], mapped with batch 4, becomes the input f32[4, 3]; an unmapped operand
      // keeps f32[3].
      const NodeId input = new_forward.input_typed(
          operand_names[j], shape_for(operands[j].shape, mapped[j]), operands[j].dtype);
      bindings.push_back({operand_names[j], input, mapped[j]});
    }
    // The first `output_count` entries are rule outputs and the rest are residuals, following the
    // order of `forward_outputs`.
    const std::vector<TensorBatched> spliced_forward =
        custom::splice_batched(new_forward, forward, bindings, batch_size, forward_outputs);
    std::vector<NodeId> new_forward_outputs;
    new_forward_outputs.reserve(spliced_forward.size());
    for (size_t k = 0; k < spliced_forward.size(); ++k) {
      NodeId id = spliced_forward[k].node;
      // Rule outputs always carry the batch axis; residuals keep their own mapping.
      if (k < output_count && !spliced_forward[k].mapped) {
        id = custom::conform_batch(new_forward, id, false, batch_size);
      }
      new_forward_outputs.push_back(id);
    }

    // Backward: residuals as the new forward graph has them, cotangents mapped.
    TensorIr new_backward;
    bindings.clear();
    for (size_t r = 0; r < residual_names.size(); ++r) {
      // `.at` throws if there are fewer results than outputs plus residuals; a rule built by
      // `create` has exactly that many.
      const TensorBatched& residual = spliced_forward.at(output_count + r);
      const TensorNode& node = new_forward.node(residual.node);
      // Each input copies its shape from the batched forward node, so it is batched exactly when
      // that residual came out batched.
      const NodeId input = new_backward.input_typed(residual_names[r], node.shape, node.dtype);
      bindings.push_back({residual_names[r], input, residual.mapped});
    }
    // Cotangents are always batched, because every forward output was given the batch axis above.
    for (size_t k = 0; k < output_count && k < cotangent_names.size(); ++k) {
      const NodeId input = new_backward.input_typed(
          cotangent_names[k], custom::batched_shape(batch_size, outputs[k].shape),
          outputs[k].dtype);
      bindings.push_back({cotangent_names[k], input, true});
    }
    // Only the present backward outputs are requested, so `spliced_backward` lists them in that
    // same order with the absent ones left out.
    std::vector<NodeId> requested;
    for (const std::optional<NodeId>& output : backward_outputs) {
      if (output) requested.push_back(*output);
    }
    const std::vector<TensorBatched> spliced_backward =
        custom::splice_batched(new_backward, backward, bindings, batch_size, requested);
    std::vector<std::optional<NodeId>> new_backward_outputs;
    size_t next = 0;
    // `next` advances only for present entries: [Some(a), None, Some(b)] maps the results [a', b']
    // to [a', None, b'].
    for (size_t j = 0; j < backward_outputs.size() && j < mapped.size(); ++j) {
      if (!backward_outputs[j]) {
        new_backward_outputs.emplace_back(std::nullopt);
        continue;
      }
      if (next >= spliced_backward.size()) throw Error("custom rule backward output is missing");
      const TensorBatched cotangent = spliced_backward[next++];
      NodeId id = cotangent.node;
      // Each cotangent must take its operand's own layout: a batch axis for a mapped operand, none
      // for an unmapped one.
      if (cotangent.mapped && !mapped[j]) {
        // An unmapped operand receives the sum of its per-example cotangents.
        id = new_backward.sum_axis(id, 0);
      } else if (!cotangent.mapped && mapped[j]) {
        // Every example of a mapped operand receives the same unbatched cotangent.
        id = custom::conform_batch(new_backward, id, false, batch_size);
      }
      new_backward_outputs.emplace_back(id);
    }

    // Tangent, when the rule has one.
    std::optional<TensorCustomTangent> new_tangent;
    // The tangent graph receives primals, then operand tangents, then primal outputs, each bound
    // under the name the original tangent graph uses.
    if (tangent) {
      TensorIr graph;
      bindings.clear();
      for (size_t j = 0; j < operand_count; ++j) {
        const NodeId input = graph.input_typed(
            operand_names[j], shape_for(operands[j].shape, mapped[j]), operands[j].dtype);
        bindings.push_back({operand_names[j], input, mapped[j]});
      }
      // A tangent shares its operand's shape and mapping. Operands that have no tangent name get
      // no input.
      for (size_t j = 0; j < operand_count && j < tangent->tangent_names.size(); ++j) {
        if (!tangent->tangent_names[j]) continue;
        const std::string& name = *tangent->tangent_names[j];
        const NodeId input =
            graph.input_typed(name, shape_for(operands[j].shape, mapped[j]), operands[j].dtype);
        bindings.push_back({name, input, mapped[j]});
      }
      // Primal outputs are bound as batched, to match the conformed forward outputs.
      for (size_t k = 0; k < tangent->output_names.size() && k < outputs.size(); ++k) {
        const NodeId input = graph.input_typed(tangent->output_names[k],
                                               custom::batched_shape(batch_size, outputs[k].shape),
                                               outputs[k].dtype);
        bindings.push_back({tangent->output_names[k], input, true});
      }
      const std::vector<TensorBatched> spliced =
          custom::splice_batched(graph, tangent->graph, bindings, batch_size, tangent->outputs);
      std::vector<NodeId> tangent_outputs;
      tangent_outputs.reserve(spliced.size());
      // Every tangent output is given the batch axis, so it lines up with the always-batched rule
      // outputs.
      for (const TensorBatched& out : spliced) {
        tangent_outputs.push_back(custom::conform_batch(graph, out.node, out.mapped, batch_size));
      }
      // The names are kept unchanged, because the new inputs were created under those same names.
      new_tangent = TensorCustomTangent{std::move(graph), tangent->tangent_names,
                                        std::move(tangent_outputs), tangent->output_names};
    }

    // `create` validates the batched graphs just as it does any rule. It also derives
    // `prefer_reverse` from the tangent, which the next line overrides with the original rule's
    // flag.
    TensorCustomRule rule = create(name, std::move(new_forward), operand_names, output_count,
                                   std::move(new_forward_outputs), std::move(new_backward),
                                   residual_names, cotangent_names, std::move(new_backward_outputs),
                                   std::move(new_tangent), rematerialize);
    rule.prefer_reverse = prefer_reverse;
    return rule;
  });
}

}  // namespace karvel::tensor_ir
