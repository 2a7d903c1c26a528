// The plan compiler: prune what no output needs, rewrite the survivors node
// by node (simplify, fold, merge), release folded-away constants as soon as
// they are dead, prune again and attach the fusion partition.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/plan_node_pass.h"
#include "tensor_ir/remap.h"

namespace karvel::tensor_ir {

namespace {

// Whether an operation can take part in one fused element-wise device kernel.
bool elementwise_kernel_op(const TensorOp& op) {
  if (auto* unary = std::get_if<ops::UnaryMath>(&op)) {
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
  if (auto* binary = std::get_if<ops::BinaryMath>(&op)) {
    return binary->kind != BinaryMathKind::Atan2;
  }
  // Any other variant is rejected, so only casts, add, sub, mul, comparisons, where, sqrt, its
  // derivative and integer powers join the unary and binary kinds above.
  return std::holds_alternative<ops::Cast>(op) || std::holds_alternative<ops::Add>(op) ||
         std::holds_alternative<ops::Sub>(op) || std::holds_alternative<ops::Mul>(op) ||
         std::holds_alternative<ops::Greater>(op) || std::holds_alternative<ops::Compare>(op) ||
         std::holds_alternative<ops::Where>(op) || std::holds_alternative<ops::Sqrt>(op) ||
         std::holds_alternative<ops::SqrtDerivative>(op) || std::holds_alternative<ops::Powi>(op);
}

// True only for exactly one output whose whole ancestry consists of inputs, scalar constants and
// fusable operations. One forward sweep over ids 0 to output suffices because an operand must have
// a lower id than its user, and nodes after the output are never examined. For example, with node
// 0 an Input, node 1 a ScalarConstant and output node 2 an Add(0, 1), the flags become [1, 1, 1]
// and the result is true.
bool fused_elementwise_output(const TensorNodeList& nodes, std::span<const NodeId> outputs) {
  if (outputs.size() != 1) return false;
  const NodeId output = outputs[0];
  if (output >= nodes.size()) return false;
  // The flags default to 0, so any node that is neither a leaf nor fusable blocks every node built
  // on it.
  std::vector<uint8_t> elementwise(output + 1, 0);
  for (NodeId id = 0; id <= output; ++id) {
    const TensorOp& op = nodes[id].op;
    if (std::holds_alternative<ops::Input>(op) || std::holds_alternative<ops::ScalarConstant>(op)) {
      elementwise[id] = 1;
    } else if (elementwise_kernel_op(op)) {
      bool all = true;
      for (NodeId operand : tensor_op_inputs(op)) {
        // An operand that does not precede its user counts as non-fusable, which also keeps the
        // flag lookup inside the prefix filled so far.
        if (operand >= id || !elementwise[operand]) {
          all = false;
          break;
        }
      }
      elementwise[id] = all ? 1 : 0;
    }
  }
  return elementwise[output] != 0;
}

// A Constant with no remaining counted use and no reference mark has its payload swapped for a
// scalar zero. The node itself stays in the list, so later ids keep their meaning, and the second
// pruning removes it.
void release_if_dead(NodeId id, const std::vector<uint64_t>& uses,
                     const std::vector<uint8_t>& referenced, TensorNodeList& nodes) {
  if (uses[id] != 0 || referenced[id] || id >= nodes.size()) return;
  TensorNode& node = nodes[id];
  // Dropping the node's share frees a folded-away tensor at once.
  if (std::holds_alternative<ops::Constant>(node.op)) node.op = ops::ScalarConstant{0.0};
}

size_t count_kept(const std::vector<bool>& reachable) {
  size_t kept = 0;
  for (bool r : reachable) kept += r ? 1 : 0;
  return kept;
}

// Each output's new id; `unmapped` names the first output without one.
std::vector<NodeId> map_outputs(std::span<const NodeId> outputs, const TensorNodeRemap& remap,
                                const char* unmapped) {
  // The format string comes from the caller, hence fmt::runtime; the message reports the output's
  // old id.
  std::vector<NodeId> mapped;
  mapped.reserve(outputs.size());
  for (NodeId output : outputs) {
    auto id = remap.get(output);
    if (!id) throw Error(fmt::format(fmt::runtime(unmapped), output));
    mapped.push_back(*id);
  }
  return mapped;
}

}  // namespace

// Checks every output, then copies the reachable nodes in id order and renumbers their operands.
// This works because each operand precedes its user, so it is already in the remap. For example,
// with nodes 0 to 3 where output 3 uses only node 1, the survivors 1 and 3 become 0 and 1.
std::pair<TensorNodeList, std::vector<NodeId>> prune_unreachable_tensor_nodes(
    const TensorNodeList& nodes, std::span<const NodeId> outputs) {
  for (NodeId output : outputs) {
    if (output >= nodes.size()) {
      throw Error(fmt::format("execution plan output node {} is missing", output));
    }
  }
  std::vector<bool> reachable = tensor_output_reachability(nodes, outputs);
  const size_t kept = count_kept(reachable);
  TensorNodeRemap remap(nodes.size(), kept);
  TensorNodeList pruned;
  pruned.reserve(kept);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (!reachable[id]) continue;
    const TensorNode& node = nodes[id];
    remap.insert(id, pruned.size());
    pruned.push_back(
        TensorNode{remap_tensor_op(node.op, remap), node.shape, node.dtype, node.weak});
  }
  return {std::move(pruned),
          map_outputs(outputs, remap, "execution plan output node {} is unreachable")};
}

// A duplicate input name maps to its highest id, since insert_or_assign overwrites earlier
// entries.
TensorInputMap tensor_input_nodes(const TensorNodeList& nodes) {
  TensorInputMap map;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (auto* input = std::get_if<ops::Input>(&nodes[id].op)) map.insert_or_assign(input->name, id);
  }
  return map;
}

CompiledPlan compile_plan(const TensorIr& graph, std::span<const NodeId> outputs,
                          bool keep_custom_nodes) {
  // Rejecting an empty output list up front is also what makes the later call to
  // final_outputs.front() valid.
  if (outputs.empty()) throw Error("execution plan requires at least one output");
  const TensorNodeList& source = *graph.nodes;
  for (NodeId output : outputs) {
    if (output >= source.size()) throw Error(fmt::format("node {} does not exist", output));
  }

  // First pruning.
  std::vector<bool> reachable = tensor_output_reachability(source, outputs);
  const size_t kept = count_kept(reachable);

  TensorNodeRemap remap(source.size(), kept);
  StructuralKeyMap keys;
  ConstantIndex constants;
  TensorNodeList nodes;
  nodes.reserve(kept);
  std::vector<uint64_t> source_uses(source.size(), 0);
  std::vector<uint64_t> new_uses(source.size(), 0);
  std::vector<uint8_t> referenced(source.size(), 0);
  // Each appearance in the output list adds a use, so an output never drops to zero uses, and a
  // duplicated output counts twice.
  for (NodeId output : outputs) ++source_uses[output];
  std::vector<std::vector<NodeId>> operand_lists(source.size());
  for (NodeId id = 0; id < source.size(); ++id) {
    if (!reachable[id]) continue;
    operand_lists[id] = tensor_op_inputs(source[id].op);
    for (NodeId operand : operand_lists[id]) ++source_uses[operand];
  }

  NodePassContext context{remap, keep_custom_nodes, nodes, constants, keys, referenced};
  for (NodeId id = 0; id < source.size(); ++id) {
    if (!reachable[id]) continue;
    // The pass may return an already existing node, through a merge or a fold onto an equal
    // constant, so several source ids can share one new id.
    const NodeId r = run_node_pass(source[id], context);
    remap.insert(id, r);
    // The future uses of the source node pass to its replacement, accumulating when nodes merge.
    new_uses[r] += source_uses[id];
    for (NodeId operand : operand_lists[id]) {
      auto m = remap.get(operand);
      if (!m) throw Panic("operand remap was validated while compiling the node");
      // The processed node no longer needs its operands, so each loses one use; the
      // greater-than-zero test keeps the unsigned count from wrapping. For example, a constant
      // used only by an Add that folded away goes from 1 use to 0, and its tensor is released
      // right here.
      if (new_uses[*m] > 0) --new_uses[*m];
      release_if_dead(*m, new_uses, referenced, nodes);
    }
    release_if_dead(r, new_uses, referenced, nodes);
    // Swapping with an empty vector releases the list's capacity, which clear() would keep.
    std::vector<NodeId>().swap(operand_lists[id]);
  }

  std::vector<NodeId> mapped = map_outputs(outputs, remap, "output node {} is not reachable");

  // Second pruning: merged and folded nodes may have left dead ones behind.
  auto [final_nodes, final_outputs] = prune_unreachable_tensor_nodes(nodes, mapped);
  // The working list is dropped so that only the pruned copy stays alive while the plan is built.
  nodes = TensorNodeList();

  CompiledPlan result;
  TensorExecutionPlan& plan = result.plan;
  plan.fused_elementwise_output = fused_elementwise_output(final_nodes, final_outputs);
  plan.cpu_fusion =
      std::make_shared<const CpuFusionPlan>(CpuFusionPlan::build(final_nodes, final_outputs));
  plan.input_nodes = std::make_shared<const TensorInputMap>(tensor_input_nodes(final_nodes));
  plan.nodes = std::make_shared<const TensorNodeList>(std::move(final_nodes));
  // The single-output field holds the first output, and every output is kept in order in
  // output_node_ids.
  plan.output_node_id = final_outputs.front();
  plan.output_node_ids = final_outputs;
  result.output_node_ids = std::move(final_outputs);
  return result;
}

TensorExecutionPlan compile_cpu(const TensorIr& graph, NodeId output) {
  // The CPU path drops custom nodes (false), while both region entry points below keep them
  // (true).
  return compile_plan(graph, std::span<const NodeId>(&output, 1), false).plan;
}

TensorExecutionPlan compile_region(const TensorIr& graph, NodeId output) {
  return compile_plan(graph, std::span<const NodeId>(&output, 1), true).plan;
}

CompiledPlan compile_region_many(const TensorIr& graph, std::span<const NodeId> outputs) {
  return compile_plan(graph, outputs, true);
}

}  // namespace karvel::tensor_ir
