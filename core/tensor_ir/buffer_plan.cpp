// A static assignment of a plan's node values to reusable buffer slots: a
// description of the plan's memory layout, computed without evaluating it.

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "support/error.h"
#include "tensor_ir/evaluator.h"
#include "tensor_ir/plan.h"

namespace karvel::tensor_ir {

namespace {

// Follows reshapes to the node that owns the storage.
NodeId backing_node(const TensorNodeList& nodes, NodeId id) {
  while (true) {
    if (id >= nodes.size()) throw Error(fmt::format("tensor buffer node {} is missing", id));
    auto* reshape = std::get_if<ops::Reshape>(&nodes[id].op);
    if (!reshape) return id;
    id = reshape->input;
  }
}

}  // namespace

TensorBufferPlan TensorExecutionPlan::buffer_plan() const {
  if (output_node_ids.empty()) throw Error("tensor buffer plan has no output");
  static const TensorNodeList kEmpty;
  const TensorNodeList& list = nodes ? *nodes : kEmpty;
  const size_t count = list.size();

  TensorBufferPlan result;
  result.node_slots.assign(count, std::nullopt);
  result.node_aliases.assign(count, std::nullopt);
  result.output_backing_node_id = backing_node(list, output_node_ids.front());

  std::unordered_set<NodeId> kept;
  for (NodeId output : output_node_ids) kept.insert(backing_node(list, output));

  const TensorNodeOperands operands(list);
  std::vector<uint64_t> uses(count, 0);
  for (NodeId id = 0; id < count; ++id) {
    for (NodeId operand : operands.of(id)) {
      const NodeId backing = backing_node(list, operand);
      if (uses[backing] == UINT64_MAX) throw Error("tensor buffer use count overflows usize");
      ++uses[backing];
    }
  }

  // Free slots by exact element count; the most recently freed is reused first.
  std::map<uint64_t, std::vector<uint64_t>> free_slots;
  for (NodeId id = 0; id < count; ++id) {
    const TensorNode& node = list[id];
    if (std::holds_alternative<ops::Input>(node.op) ||
        std::holds_alternative<ops::Constant>(node.op)) {
      // Values from outside or held by the plan own no slot.
    } else if (auto* reshape = std::get_if<ops::Reshape>(&node.op)) {
      result.node_slots[id] = result.node_slots[backing_node(list, reshape->input)];
      result.node_aliases[id] = reshape->input;
    } else {
      const uint64_t elements = element_count(node.shape);
      auto it = free_slots.find(elements);
      if (it != free_slots.end() && !it->second.empty()) {
        result.node_slots[id] = it->second.back();
        it->second.pop_back();
      } else {
        const uint64_t slot = result.slots.size();
        result.slots.push_back(TensorBufferSlot{slot, elements});
        result.node_slots[id] = slot;
      }
    }
    // Operands are released only after this node's slot is chosen, so a node
    // never shares a buffer with one of its own operands.
    for (NodeId operand : operands.of(id)) {
      const NodeId backing = backing_node(list, operand);
      if (backing >= count)
        throw Error(fmt::format("tensor buffer input node {} is missing", backing));
      if (uses[backing] == 0) {
        throw Error(fmt::format("tensor buffer input node {} has invalid use count", backing));
      }
      if (--uses[backing] != 0 || kept.count(backing)) continue;
      const std::optional<uint64_t> slot = result.node_slots[backing];
      if (!slot) continue;
      if (*slot >= result.slots.size()) {
        throw Error(fmt::format("tensor buffer slot {} is missing", *slot));
      }
      free_slots[result.slots[*slot].element_count].push_back(*slot);
    }
  }
  return result;
}

}  // namespace karvel::tensor_ir
