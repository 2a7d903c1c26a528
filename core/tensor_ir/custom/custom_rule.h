#pragma once
// A user-defined differentiation rule, held by reference from `Custom` nodes,
// and the graph-side view of custom calls: the `Custom` nodes of one call
// form a group (numbered by the id of its first node when built), which the
// transforms rewrite as a whole.
//
// Every failing call throws karvel::Error with its message.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

// The forward-mode half of a rule.
struct TensorCustomTangent {
  TensorIr graph;
  // One per operand: the input of `graph` receiving the operand's tangent.
  std::vector<std::optional<std::string>> tangent_names;
  // One per rule output: the node computing that output's tangent.
  std::vector<NodeId> outputs;
  // The inputs of `graph` receiving the primal outputs; empty when unread.
  std::vector<std::string> output_names;
};

struct TensorCustomRule {
  std::string name;
  // One per operand: the input of `forward` that receives it.
  std::vector<std::string> operand_names = {};
  uint64_t output_count = 0;
  TensorIr forward = {};
  // The `output_count` outputs, then one residual per residual name.
  std::vector<NodeId> forward_outputs = {};
  std::vector<std::string> residual_names = {};
  std::vector<std::string> cotangent_names = {};
  TensorIr backward = {};
  // One per operand; absent when the operand receives no cotangent.
  std::vector<std::optional<NodeId>> backward_outputs = {};
  // Absent for a rule that defines only a reverse-mode rule.
  std::optional<TensorCustomTangent> tangent = {};
  bool rematerialize = false;
  bool prefer_reverse = false;

  // Checks one call against the rule: operand and output counts, then the
  // dtype and shape of each operand and each value. Never changes the graph.
  void check_call(const TensorIr& graph, std::span<const NodeId> values,
                  std::span<const NodeId> operands) const;

  // Splices into a caller graph (custom/custom_splice*.cpp). The forward
  // graph: the ids of all forward outputs (outputs, then residuals).
  std::vector<NodeId> splice_forward(TensorIr& graph, std::span<const NodeId> operands) const;
  // The tangent graph: one tangent id per rule output.
  std::vector<NodeId> splice_tangent(TensorIr& graph, std::span<const NodeId> operands,
                                     std::span<const NodeId> operand_tangents,
                                     std::span<const NodeId> outputs) const;
  // The backward graph: one optional cotangent id per operand.
  std::vector<std::optional<NodeId>> splice_backward(TensorIr& graph,
                                                     std::span<const NodeId> residuals,
                                                     std::span<const NodeId> cotangents) const;
};

// "TensorCustomRule { name: \"rule\", operand_names: [...], ... }", the graphs
// in their `TensorIr` debug form.
std::string custom_rule_debug(const TensorCustomRule& rule);

// The `Custom` nodes of one call: (rule output, node id) in node order.
struct TensorCustomGroup {
  uint64_t group = 0;
  std::vector<std::pair<uint64_t, NodeId>> members;

  bool operator==(const TensorCustomGroup&) const = default;
};

namespace custom {

// The dtype and shape of a node.
struct TensorAval {
  Shape shape;
  TensorDType dtype = TensorDType::F64;

  bool operator==(const TensorAval&) const = default;
};

// "node {} does not exist"
TensorAval aval(const TensorIr& graph, NodeId node);

// True when a `Custom` node's rule prefers reverse mode, here or inside the
// plans of any region node at any depth.
bool nodes_prefer_reverse(const TensorNodeList& nodes);

}  // namespace custom
}  // namespace karvel::tensor_ir
