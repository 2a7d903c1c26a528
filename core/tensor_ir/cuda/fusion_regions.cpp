/*
 * Splits a plan into CUDA fusion regions. fusion_regions first builds each node's list of distinct
 * consumers. It then takes as a root every fusable node that no fusable node consumes, and
 * collects backwards from it through fusable operands that have a single fusable consumer.
 * Operands that are not fusable, or are shared, become region inputs. Regions with fewer than two
 * members are dropped, and so are regions with a plan output among their non-root members, because
 * the kernel writes only the root.
 */
#include "tensor_ir/cuda/fusion_regions.h"

#include <algorithm>
#include <set>

namespace karvel::tensor_ir {

// Log, Log1p, Expm1, Erf and Erfc are refused, and every other unary kind is fusable. Of the
// binary math kinds only Pow and Fmod are fusable, and of the other operations only the listed
// types. ScalarConstant and Input are not fusable, so callers handle constants separately.
bool cuda_fusable(const TensorOp& op) {
  if (const auto* unary = std::get_if<ops::UnaryMath>(&op)) {
    switch (unary->kind) {
      case UnaryMathKind::Log:
      case UnaryMathKind::Log1p:
      case UnaryMathKind::Expm1:
      case UnaryMathKind::Erf:
      case UnaryMathKind::Erfc:
        return false;
      default:
        return true;
    }
  }
  if (const auto* binary = std::get_if<ops::BinaryMath>(&op)) {
    return binary->kind == BinaryMathKind::Pow || binary->kind == BinaryMathKind::Fmod;
  }
  return std::holds_alternative<ops::Cast>(op) || std::holds_alternative<ops::Add>(op) ||
         std::holds_alternative<ops::Sub>(op) || std::holds_alternative<ops::Mul>(op) ||
         std::holds_alternative<ops::Greater>(op) || std::holds_alternative<ops::Compare>(op) ||
         std::holds_alternative<ops::Where>(op) || std::holds_alternative<ops::Sqrt>(op) ||
         std::holds_alternative<ops::SqrtDerivative>(op) || std::holds_alternative<ops::Powi>(op);
}

void collect_fusion_region_nodes(const TensorNodeList& nodes,
                                 const std::vector<std::vector<NodeId>>& consumers, NodeId root,
                                 NodeId node, std::unordered_set<NodeId>& members,
                                 std::unordered_set<NodeId>& inputs) {
  // An explicit stack in place of recursion: a long chain must not exhaust
  // the call stack. Operands are pushed in reverse so that they are visited
  // in operand order, as the recursive definition visits them.
  std::vector<NodeId> pending{node};
  while (!pending.empty()) {
    NodeId v = pending.back();
    pending.pop_back();
    // An operand id outside the list is skipped rather than reported.
    if (v >= nodes.size()) continue;
    const TensorOp& op = nodes[v].op;
    // Scalar constants are inlined by the kernel, so they join neither set.
    if (std::holds_alternative<ops::ScalarConstant>(op)) continue;
    if (!cuda_fusable(op)) {
      inputs.insert(v);
      continue;
    }
    // A non-root node joins only when it has exactly one consumer and that consumer is fusable.
    // Consumer lists hold each user once, so in x * x the value x still has a single consumer and
    // can fuse.
    if (v != root) {
      const std::vector<NodeId>& users = consumers[v];
      if (users.size() != 1 || !cuda_fusable(nodes[users.front()].op)) {
        inputs.insert(v);
        continue;
      }
    }
    // A node reached along two paths is expanded only once.
    if (!members.insert(v).second) continue;
    std::vector<NodeId> operands = tensor_op_inputs(op);
    for (auto it = operands.rbegin(); it != operands.rend(); ++it) pending.push_back(*it);
  }
}

std::vector<TensorFusionRegion> TensorExecutionPlan::fusion_regions() const {
  std::vector<TensorFusionRegion> regions;
  if (!nodes) return regions;
  const TensorNodeList& list = *nodes;
  std::vector<std::vector<NodeId>> consumers(list.size());
  for (NodeId i = 0; i < list.size(); ++i) {
    for (NodeId operand : tensor_op_inputs(list[i].op)) {
      if (operand >= list.size()) continue;
      std::vector<NodeId>& users = consumers[operand];
      // Because i only increases, checking the last entry is enough to list each user once, even
      // when it names the same operand twice.
      if (users.empty() || users.back() != i) users.push_back(i);
    }
  }
  for (NodeId root = 0; root < list.size(); ++root) {
    // A root is a fusable node with no fusable consumer, so each connected fusable chain is rooted
    // at its last fusable node.
    if (!cuda_fusable(list[root].op)) continue;
    bool fusable_consumer = std::any_of(consumers[root].begin(), consumers[root].end(),
                                        [&](NodeId user) { return cuda_fusable(list[user].op); });
    if (fusable_consumer) continue;
    std::unordered_set<NodeId> members;
    std::unordered_set<NodeId> inputs;
    collect_fusion_region_nodes(list, consumers, root, root, members, inputs);
    // A lone fusable node is not made into a region.
    if (members.size() < 2) continue;
    TensorFusionRegion region;
    region.node_ids.assign(members.begin(), members.end());
    region.input_node_ids.assign(inputs.begin(), inputs.end());
    std::sort(region.node_ids.begin(), region.node_ids.end());
    std::sort(region.input_node_ids.begin(), region.input_node_ids.end());
    region.output_node_id = root;
    regions.push_back(std::move(region));
  }
  std::set<NodeId> outputs(output_node_ids.begin(), output_node_ids.end());
  // A plan output that is a member but not the root would never be stored, so the whole region is
  // discarded.
  std::erase_if(regions, [&](const TensorFusionRegion& region) {
    return std::any_of(region.node_ids.begin(), region.node_ids.end(), [&](NodeId member) {
      return member != region.output_node_id && outputs.count(member) != 0;
    });
  });
  return regions;
}

}  // namespace karvel::tensor_ir
