// The per-node pass of the plan compiler. Nodes arrive in id order, so every
// decision sees the final form of the node's operands: renumber, drop custom
// wrappers, simplify casts, reshapes and broadcasts, fold constants, merge
// equal constants and structurally equal operations, or append.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/plan_node_pass.h"
#include "tensor_ir/remap.h"

namespace karvel::tensor_ir {

namespace {

NodeId append_node(const TensorNode& source, TensorOp op, NodePassContext& context) {
  for (NodeId operand : tensor_op_inputs(op)) {
    if (operand < context.referenced.size()) context.referenced[operand] = 1;
  }
  const NodeId id = context.nodes.size();
  context.nodes.push_back(TensorNode{std::move(op), source.shape, source.dtype, source.weak});
  return id;
}

// Step 3: a cast, reshape or broadcast that changes nothing settles as its
// source. Returns the settled id, or none with `op` possibly rewritten.
std::optional<NodeId> simplify_local(const TensorNode& source, TensorOp& op,
                                     const TensorNodeList& nodes) {
  if (auto* cast = std::get_if<ops::Cast>(&op)) {
    if (cast->input >= nodes.size()) {
      throw Error(fmt::format("cast source node {} is missing", cast->input));
    }
    const TensorNode& s = nodes[cast->input];
    // A cast of a weak value to its own dtype still makes it strong.
    if (s.dtype == source.dtype && !s.weak) return cast->input;
    return std::nullopt;
  }
  if (auto* reshape = std::get_if<ops::Reshape>(&op)) {
    while (true) {
      if (reshape->input >= nodes.size()) {
        throw Error(fmt::format("reshape source node {} is missing", reshape->input));
      }
      const TensorNode& s = nodes[reshape->input];
      if (s.shape == source.shape) return reshape->input;
      auto* inner = std::get_if<ops::Reshape>(&s.op);
      if (!inner) return std::nullopt;
      reshape->input = inner->input;
    }
  }
  if (auto* broadcast = std::get_if<ops::Broadcast>(&op)) {
    if (broadcast->input >= nodes.size()) {
      throw Error(fmt::format("broadcast source node {} is missing", broadcast->input));
    }
    if (nodes[broadcast->input].shape == source.shape) return broadcast->input;
  }
  return std::nullopt;
}

// Step 6: the first live constant of equal content and weak flag, or append.
NodeId deduplicate_constant(const TensorNode& source, TensorOp op, NodePassContext& context) {
  const TensorConstant& tensor = std::get<ops::Constant>(op).value;
  if (!tensor) throw Panic("constant node without a tensor");
  std::vector<NodeId>& candidates = context.constants[tensor_content_hash(*tensor)];
  // A constant released after its last use never comes back: it leaves the
  // list here, so a graph that folds one value again and again keeps a short
  // list instead of scanning every released copy each time.
  std::erase_if(candidates, [&](NodeId candidate) {
    return !std::holds_alternative<ops::Constant>(context.nodes[candidate].op);
  });
  for (NodeId candidate : candidates) {
    const TensorNode& node = context.nodes[candidate];
    if (node.weak != source.weak) continue;
    const auto& existing = std::get<ops::Constant>(node.op);
    if (existing.value == tensor || tensor_contents_equal(*existing.value, *tensor)) {
      return candidate;
    }
  }
  candidates.push_back(context.nodes.size());
  return append_node(source, std::move(op), context);
}

}  // namespace

NodeId run_node_pass(const TensorNode& source, NodePassContext& context) {
  // Step 1: renumber the operands into the new list.
  TensorOp op = remap_tensor_op(source.op, context.remap);

  // Step 2: custom nodes survive only in region bodies.
  if (auto* custom = std::get_if<ops::Custom>(&op)) {
    if (context.keep_custom_nodes) return append_node(source, std::move(op), context);
    return custom->value;
  }

  // Step 3: local simplification.
  if (auto settled = simplify_local(source, op, context.nodes)) return *settled;

  // Step 4: scalar folding.
  if (auto value = fold_scalar_constant_op(op, source.dtype, context.nodes)) {
    op = ops::ScalarConstant{*value};
  } else if (auto folded = fold_tensor_constant_op(op, source.dtype, context.nodes)) {
    // Step 5: tensor folding.
    op = ops::Constant{std::move(*folded)};
  }

  // Step 6: constants merge by content.
  if (std::holds_alternative<ops::Constant>(op)) {
    return deduplicate_constant(source, std::move(op), context);
  }

  // Step 7: structurally equal operations merge into the first.
  if (auto key = pure_tensor_op_key(op, source.shape)) {
    FullNodeKey full{std::move(*key), source.dtype, source.weak};
    auto [it, inserted] = context.keys.try_emplace(std::move(full), context.nodes.size());
    if (!inserted) return it->second;
  }

  // Step 8: append.
  return append_node(source, std::move(op), context);
}

}  // namespace karvel::tensor_ir
