// Recording custom-rule calls as `Custom` nodes, and the graph-wide queries
// about them.

#include <map>

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"

namespace karvel::tensor_ir {

// The call is checked before any node is added, so a failed check leaves the graph untouched.
// Member i pairs rule output i with `values[i]`.
std::vector<NodeId> TensorIr::custom(std::shared_ptr<const TensorCustomRule> rule,
                                     std::vector<NodeId> values, std::vector<NodeId> operands) {
  if (!rule) throw Panic("custom call without a rule");
  rule->check_call(*this, values, operands);
  std::vector<std::pair<uint64_t, NodeId>> members;
  members.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) members.emplace_back(i, values[i]);
  return push_custom_group(std::move(rule), std::move(members), std::move(operands));
}

// Pushes one `Custom` node per member, each copying its value's shape, dtype and weak flag. Every
// node shares the same operands, rule and group number. An empty member list pushes nothing.
std::vector<NodeId> TensorIr::push_custom_group(std::shared_ptr<const TensorCustomRule> rule,
                                                std::vector<std::pair<uint64_t, NodeId>> members,
                                                std::vector<NodeId> operands) {
  std::vector<NodeId> ids;
  if (members.empty()) return ids;
  ids.reserve(members.size());
  // The group is numbered by the id its first node receives.
  const uint64_t group = node_count();
  for (const auto& [output, value] : members) {
    const TensorNode& source = node(value);
    Shape shape = source.shape;
    TensorDType dtype = source.dtype;
    bool weak = source.weak;
    ids.push_back(push_node(ops::Custom{value, operands, rule, output, group}, std::move(shape),
                            dtype, weak));
  }
  return ids;
}

// `std::map` returns groups in ascending group number, and the ascending id scan keeps each
// group's members in node order.
std::vector<TensorCustomGroup> TensorIr::custom_groups(const TensorNodeList& nodes) {
  std::map<uint64_t, std::vector<std::pair<uint64_t, NodeId>>> groups;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (const auto* call = std::get_if<ops::Custom>(&nodes[id].op)) {
      groups[call->group].emplace_back(call->output, id);
    }
  }
  std::vector<TensorCustomGroup> out;
  out.reserve(groups.size());
  for (auto& [group, members] : groups) out.push_back({group, std::move(members)});
  return out;
}

// Unlike the check below, this one also searches region bodies at every depth.
bool TensorIr::prefers_reverse_mode() const {
  return custom::nodes_prefer_reverse(*nodes);
}

bool TensorIr::has_reverse_only_custom_rule() const {
  // Only this graph's own nodes: region bodies are not searched.
  for (const TensorNode& node : *nodes) {
    if (const auto* call = std::get_if<ops::Custom>(&node.op)) {
      // A node whose rule pointer is null is skipped rather than counted.
      if (call->rule && !call->rule->tangent) return true;
    }
  }
  return false;
}

}  // namespace karvel::tensor_ir
