#pragma once
// A user-defined differentiation rule, held by reference from `Custom` nodes,
// and the graph-side view of custom calls: the `Custom` nodes of one call
// form a group (numbered by the id of its first node when built), which the
// transforms rewrite as a whole.
//
// Every failing call throws karvel::Error with its message.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  std::vector<std::string> output_names = {};

  // The same record reading the primal outputs through `names`.
  TensorCustomTangent with_output_inputs(std::vector<std::string> names) const;
};

namespace custom {
struct TensorAval;
}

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

  // The validating constructor: every count, every named input a graph
  // actually has, and every output and cotangent against what it stands for.
  // `prefer_reverse` is set exactly when there is no tangent record.
  static TensorCustomRule create(std::string name, TensorIr forward,
                                 std::vector<std::string> operand_names, uint64_t output_count,
                                 std::vector<NodeId> forward_outputs, TensorIr backward,
                                 std::vector<std::string> residual_names,
                                 std::vector<std::string> cotangent_names,
                                 std::vector<std::optional<NodeId>> backward_outputs,
                                 std::optional<TensorCustomTangent> tangent, bool rematerialize);

  // The forward inputs named by `operand_names`, in operand order.
  std::vector<custom::TensorAval> operand_avals() const;
  // The first `output_count` forward outputs.
  std::vector<custom::TensorAval> output_avals() const;

  // Checks one call against the rule: operand and output counts, then the
  // dtype and shape of each operand and each value. Never changes the graph.
  void check_call(const TensorIr& graph, std::span<const NodeId> values,
                  std::span<const NodeId> operands) const;

  // ---- Splicing the rule's graphs into a caller graph (custom_splice.cpp) ----
  // The caller ids of every forward output: outputs, then residuals.
  std::vector<NodeId> splice_forward(TensorIr& graph, std::span<const NodeId> operands) const;
  // One output tangent per rule output.
  std::vector<NodeId> splice_tangent(TensorIr& graph, std::span<const NodeId> operands,
                                     std::span<const NodeId> operand_tangents,
                                     std::span<const NodeId> outputs) const;
  // One cotangent per operand, absent where the rule gives none.
  std::vector<std::optional<NodeId>> splice_backward(TensorIr& graph,
                                                     std::span<const NodeId> residuals,
                                                     std::span<const NodeId> cotangents) const;

  // ---- Batching (custom_batching.cpp) ----
  // The rule over a leading batch axis of `batch_size`: operand j arrives
  // with that axis when `mapped[j]` is set. Throws BatchingError.
  TensorCustomRule batched(const std::vector<bool>& mapped, uint64_t batch_size) const;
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
// "f32[2, 3]"
std::string aval_text(const TensorAval& aval);

// Succeeds when `graph` has no input of that name (it does not read the
// value); otherwise the input must carry `expected`. `role` names the value
// in the message: "backward residual", "backward cotangent", "tangent
// primal", "tangent" or "tangent output".
void check_input(const TensorIr& graph, std::string_view name, const TensorAval& expected,
                 std::string_view role);

// A binding of a batched splice: rule-graph input name, caller node, mapped flag.
struct TensorBatchedBinding {
  std::string name;
  NodeId node = 0;
  bool mapped = false;
};

// Batched inline of a rule graph; bindings whose name the graph does not read
// are dropped. Throws BatchingError.
std::vector<TensorBatched> splice_batched(TensorIr& graph, const TensorIr& rule_graph,
                                          const std::vector<TensorBatchedBinding>& bindings,
                                          uint64_t batch_size, std::span<const NodeId> outputs);
// A node carrying the batch axis: the node itself when mapped, its broadcast
// to [B, shape...] otherwise.
NodeId conform_batch(TensorIr& graph, NodeId node, bool mapped, uint64_t batch_size);

// True when a `Custom` node's rule prefers reverse mode, here or inside the
// plans of any region node at any depth.
bool nodes_prefer_reverse(const TensorNodeList& nodes);

}  // namespace custom
}  // namespace karvel::tensor_ir
