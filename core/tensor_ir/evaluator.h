#pragma once
// The CPU plan interpreter: evaluates a node list on host values from named
// inputs, node by node in id order, running fused regions through their
// register programs and every other node through the host kernels.
//
// With an output list it releases every value after its last use and reuses
// a value consumed exactly once in place; without one it keeps every value.
// A fused region that raises its NaN flag makes the whole list run again
// without fusion.
//
// Every failing call throws karvel::Error with its message.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tensor_ir/plan.h"

namespace karvel::tensor_ir {

// One entry per visited node; absent for a fused member, a released value or
// a value taken over in place.
using TensorValueTable = std::vector<std::optional<DynamicTensor>>;

// Every node's operand ids (tensor_op_inputs, repeats included), gathered
// once per walk (an evaluation, a buffer plan) into one flat list, so that
// the release steps allocate nothing per node.
struct TensorNodeOperands {
  std::vector<uint64_t> offsets;  // node i reads ids[offsets[i] .. offsets[i + 1])
  std::vector<NodeId> ids;

  explicit TensorNodeOperands(std::span<const TensorNode> nodes);
  std::span<const NodeId> of(NodeId node) const {
    return std::span<const NodeId>(ids).subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
};

// The release state of one evaluation.
struct TensorForwardLastUses {
  std::vector<uint64_t> remaining;  // operand occurrences still to be read, per node
  std::vector<uint8_t> kept;        // outputs are never released
  std::unordered_map<uint64_t, NodeId> group_last;  // region group to its last node

  TensorForwardLastUses(std::span<const TensorNode> nodes, const TensorNodeOperands& operands,
                        std::span<const NodeId> outputs);
};

// Release mode when `outputs` is given (ids beyond the list are ignored),
// keep-all mode otherwise. `fusion` is the partition of exactly these nodes.
TensorValueTable evaluate_tensor_nodes_fused(std::span<const TensorNode> nodes,
                                             const TensorValueMap& inputs,
                                             std::optional<std::span<const NodeId>> outputs,
                                             const fusion::CpuFusionPlan* fusion);

// Every node's value, keep-all mode without fusion; "node {} has no evaluated
// value" for the first node that has none.
std::vector<DynamicTensor> evaluate_tensor_nodes(std::span<const TensorNode> nodes,
                                                 const TensorValueMap& inputs);

// Debits one use of every operand (repeats included) and drops each value
// whose uses are exhausted, then drops the node's own value when nobody
// reads it; outputs are never dropped.
void release_consumed_values(TensorForwardLastUses& state, TensorValueTable& values, NodeId node,
                             std::span<const NodeId> operands);

}  // namespace karvel::tensor_ir
