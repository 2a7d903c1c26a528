// Freezing the part of a scalar graph that one output depends on into a CPU
// plan: unreachable nodes are dropped, the rest renumbered densely in their
// recorded order, and repeated single-operand operations merged. The plan is
// then evaluated and differentiated without the graph.

#include <bit>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "tensor_ir/overloaded.h"
#include "trace/trace.h"

namespace karvel::trace {
namespace {

// Looks up a node's plan id. Every operand must already have one when its consumer is renumbered.
// compile_cpu walks ids upward, so this holds for operands recorded before their consumer.
NodeId remapped(NodeId id, const std::map<NodeId, NodeId>& ids) {
  auto found = ids.find(id);
  if (found == ids.end()) {
    throw Error(fmt::format("trace node {} was not remapped before its consumer", id));
  }
  return found->second;
}

// What makes two single-operand nodes the same computation: kind, recorded
// shape, renumbered operand and, for powf, the exponent's bits (so 0.0 and
// -0.0 differ and equal NaN patterns agree).
using MergeKey = std::tuple<size_t, uint64_t, uint64_t, NodeId, uint64_t>;

// Only the payload-free single-operand kinds and powf get a key; every other kind yields nullopt
// and is never merged. The shape fields are left at 0 here, and compile_cpu fills them from the
// recorded node. Powf's 14 is its variant index, and Unary<K> uses its own index as K, so no two
// kinds share a key.
std::optional<MergeKey> merge_key(const TraceNode& node) {
  return std::visit(tensor_ir::Overloaded{
                        []<int K>(const op::Unary<K>& o) -> std::optional<MergeKey> {
                          return MergeKey{K, 0, 0, o.input, 0};
                        },
                        [](const op::Powf& o) -> std::optional<MergeKey> {
                          return MergeKey{14, 0, 0, o.input, std::bit_cast<uint64_t>(o.exponent)};
                        },
                        [](const auto&) -> std::optional<MergeKey> { return std::nullopt; },
                    },
                    node.op);
}

}  // namespace

// Copies the operation with each operand id replaced by its plan id. Input and ScalarConstant have
// no operands and pass through unchanged. Concat keeps its operand order and axis, and Reduce and
// Powf keep their payload.
TraceOp remap_trace_op(const TraceOp& op, const std::map<NodeId, NodeId>& ids) {
  return std::visit(tensor_ir::Overloaded{
                        [](const op::Input& o) -> TraceOp { return o; },
                        [](const op::ScalarConstant& o) -> TraceOp { return o; },
                        [&]<int K>(const op::Binary<K>& o) -> TraceOp {
                          // Binding lhs first makes it the one reported when both operands lack a
                          // plan id.
                          const NodeId lhs = remapped(o.lhs, ids);
                          return op::Binary<K>{lhs, remapped(o.rhs, ids)};
                        },
                        [&](const op::Where& o) -> TraceOp {
                          const NodeId mask = remapped(o.mask, ids);
                          const NodeId on_true = remapped(o.on_true, ids);
                          return op::Where{mask, on_true, remapped(o.on_false, ids)};
                        },
                        [&](const op::Concat& o) -> TraceOp {
                          std::vector<NodeId> inputs;
                          inputs.reserve(o.inputs.size());
                          for (NodeId input : o.inputs) inputs.push_back(remapped(input, ids));
                          return op::Concat{std::move(inputs), o.axis};
                        },
                        [&]<int K>(const op::Reduce<K>& o) -> TraceOp {
                          return op::Reduce<K>{o.axis, remapped(o.input, ids)};
                        },
                        [&]<int K>(const op::Unary<K>& o) -> TraceOp {
                          return op::Unary<K>{remapped(o.input, ids)};
                        },
                        [&](const op::Powf& o) -> TraceOp {
                          return op::Powf{remapped(o.input, ids), o.exponent};
                        },
                    },
                    op);
}

CpuExecutionPlan TraceGraph::compile_cpu(NodeId output_node_id) const {
  // The whole walk runs under the graph lock, so appends from other threads cannot change the list
  // mid-compile. The plan holds its own nodes and needs no graph afterwards.
  return lock_state([&](TraceGraphState& state) {
    const std::vector<TraceNode>& nodes = state.nodes;
    if (output_node_id >= nodes.size()) {
      throw Error(fmt::format("output node {} does not exist", output_node_id));
    }
    // A depth-first walk from the output over operand ids collects every node the output depends
    // on. The insert check stops revisits of shared operands. Popped ids are bounds-checked here
    // because only the output was checked above.
    std::unordered_set<NodeId> reached;
    std::vector<NodeId> stack{output_node_id};
    while (!stack.empty()) {
      const NodeId id = stack.back();
      stack.pop_back();
      if (!reached.insert(id).second) continue;
      if (id >= nodes.size()) throw Error(fmt::format("trace node {} does not exist", id));
      for (NodeId operand : trace_op_inputs(nodes[id].op)) stack.push_back(operand);
    }

    CpuExecutionPlan plan;
    plan.output_node_id = output_node_id;
    plan.nodes.reserve(reached.size());
    std::map<NodeId, NodeId> ids;
    std::map<MergeKey, NodeId> merged;
    // Reached ids are walked in ascending recorded order, so plan ids are dense and keep that
    // order. Example: with nodes 0 input, 1 exp(0), 2 exp(0), 3 add(1,2) and output 3, node 0 gets
    // plan id 0 and node 1 gets 1. Node 2's key matches node 1's, so it maps to 1 without a plan
    // node, and node 3 becomes add(1,1) at plan id 2.
    for (NodeId id = 0; id <= output_node_id; ++id) {
      if (!reached.contains(id)) continue;
      const TraceNode& node = nodes[id];
      // Operands are renumbered before the key is built. A single-operand node over an already
      // merged operand then matches its twin too, so merges follow whole chains.
      TraceOp renumbered = remap_trace_op(node.op, ids);
      // The candidate's id is the next free plan index, and it is only used if the candidate is
      // pushed, so a merged node leaves no gap.
      TraceNode candidate{std::move(renumbered), plan.nodes.size(), node.rows, node.cols};
      std::optional<MergeKey> key = merge_key(candidate);
      if (key) {
        // The key takes the recorded shape, so two reshapes of one operand to different shapes
        // stay apart.
        std::get<1>(*key) = node.rows;
        std::get<2>(*key) = node.cols;
        if (auto found = merged.find(*key); found != merged.end()) {
          ids[id] = found->second;
          continue;
        }
        merged.emplace(*key, candidate.id);
      }
      ids[id] = candidate.id;
      plan.nodes.push_back(std::move(candidate));
    }
    auto output = ids.find(output_node_id);
    if (output == ids.end()) {
      throw Error(fmt::format("output node {} is not reachable", output_node_id));
    }
    // output_index is the output's position in the plan; it differs from output_node_id whenever
    // earlier nodes were dropped or merged.
    plan.output_index = output->second;
    return plan;
  });
}

PyMatrix CpuExecutionPlan::evaluate(const MatrixMap& inputs) const {
  return evaluate_forward_nodes(nodes, output_index, inputs);
}

namespace {

// Returns a copy of the output's value, failing if the value list is too short to hold it.
PyMatrix output_value(const std::vector<PyMatrix>& values, NodeId output) {
  if (output >= values.size()) throw Error(fmt::format("node {} has not been evaluated", output));
  return values[output];
}

// The node values of a reverse pass, after the checks made before any of them.
std::vector<PyMatrix> reverse_values(std::span<const TraceNode> nodes, NodeId output,
                                     const MatrixMap& inputs, const PyMatrix& cotangent) {
  // Both checks run before evaluate_nodes, so a bad output id or cotangent shape fails without
  // paying for the value pass.
  if (output >= nodes.size()) throw Error(fmt::format("output node {} does not exist", output));
  const TraceNode& node = nodes[output];
  if (cotangent.rows != node.rows || cotangent.cols != node.cols) {
    throw Error(fmt::format("output cotangent shape {} does not match output shape {}",
                            matrix::shape_text(cotangent.rows, cotangent.cols),
                            matrix::shape_text(node.rows, node.cols)));
  }
  return evaluate_nodes(nodes, output, inputs);
}

}  // namespace

std::pair<PyMatrix, PyMatrix> evaluate_value_and_jvp(std::span<const TraceNode> nodes,
                                                     NodeId output, const MatrixMap& inputs,
                                                     const MatrixMap& tangents) {
  // One value pass feeds both the tangent pass and the returned value.
  std::vector<PyMatrix> values = evaluate_nodes(nodes, output, inputs);
  PyMatrix tangent = evaluate_jvp_from_values(nodes, output, values, tangents);
  return {output_value(values, output), std::move(tangent)};
}

MatrixMap evaluate_vjp(std::span<const TraceNode> nodes, NodeId output, const MatrixMap& inputs,
                       const PyMatrix& output_cotangent) {
  std::vector<PyMatrix> values = reverse_values(nodes, output, inputs, output_cotangent);
  return evaluate_vjp_from_values(nodes, output, values, output_cotangent);
}

std::pair<PyMatrix, MatrixMap> evaluate_value_and_vjp(std::span<const TraceNode> nodes,
                                                      NodeId output, const MatrixMap& inputs,
                                                      const PyMatrix& output_cotangent) {
  std::vector<PyMatrix> values = reverse_values(nodes, output, inputs, output_cotangent);
  // The value and the gradients come from one value pass, so the function is evaluated once.
  PyMatrix value = output_value(values, output);
  return {std::move(value), evaluate_vjp_from_values(nodes, output, values, output_cotangent)};
}

std::pair<PyMatrix, PyMatrix> CpuExecutionPlan::evaluate_jvp_cpu(
    const MatrixMap& inputs, const MatrixMap& input_tangents) const {
  // The plan entry points pass the plan's own nodes and output_index, so every pass runs over the
  // pruned, renumbered list.
  return evaluate_value_and_jvp(nodes, output_index, inputs, input_tangents);
}

MatrixMap CpuExecutionPlan::evaluate_vjp_cpu(const MatrixMap& inputs,
                                             const PyMatrix& output_cotangent) const {
  return evaluate_vjp(nodes, output_index, inputs, output_cotangent);
}

std::pair<PyMatrix, MatrixMap> CpuExecutionPlan::evaluate_value_and_vjp_cpu(
    const MatrixMap& inputs, const PyMatrix& output_cotangent) const {
  return evaluate_value_and_vjp(nodes, output_index, inputs, output_cotangent);
}

}  // namespace karvel::trace
