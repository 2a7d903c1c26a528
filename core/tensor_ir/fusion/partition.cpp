// The fusion partition: grows one region per fusable root, from the last node
// down, absorbing operands whose every live consumer already belongs to the
// region, and keeps the regions the program builder can compile.

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "support/error.h"

#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/fusion/program_builder.h"

namespace karvel::tensor_ir::fusion {

namespace {

constexpr NodeId kNone = ~NodeId{0};

bool same_shape_or_single(const Shape& shape, const Shape& root_shape) {
  if (shape == root_shape) return true;
  // A wrapped product must not pass for one element.
  uint64_t n = 1;
  for (uint64_t e : shape)
    if (__builtin_mul_overflow(n, e, &n)) return false;
  return n == 1;
}

}  // namespace

bool is_fusable(const TensorOp& op) noexcept {
  return std::visit(
      [](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ops::Powi>) {
          // The exponent is a signed 32-bit value kept in 32 unsigned bits.
          return o.exponent < (uint32_t{1} << 31);
        } else {
          return std::is_same_v<T, ops::Cast> || std::is_same_v<T, ops::Add> ||
                 std::is_same_v<T, ops::Sub> || std::is_same_v<T, ops::Div> ||
                 std::is_same_v<T, ops::Mul> || std::is_same_v<T, ops::Greater> ||
                 std::is_same_v<T, ops::Compare> || std::is_same_v<T, ops::Where> ||
                 std::is_same_v<T, ops::Sqrt> || std::is_same_v<T, ops::SqrtDerivative> ||
                 std::is_same_v<T, ops::UnaryMath> || std::is_same_v<T, ops::BinaryMath> ||
                 std::is_same_v<T, ops::StopGradient> || std::is_same_v<T, ops::Broadcast>;
        }
      },
      op);
}

std::vector<bool> live_nodes(std::span<const TensorNode> nodes, std::span<const NodeId> outputs) {
  std::vector<bool> live(nodes.size(), false);
  for (NodeId id : outputs) {
    if (id >= nodes.size()) throw Panic(fmt::format("fusion output node {} does not exist", id));
    live[id] = true;
  }
  for (NodeId id = nodes.size(); id-- > 0;) {
    if (!live[id]) continue;
    for (NodeId operand : tensor_op_inputs(nodes[id].op)) {
      if (operand >= id)
        throw Panic(
            fmt::format("node {} reads node {}, which does not come before it", id, operand));
      live[operand] = true;
    }
  }
  return live;
}

CpuFusionPlan CpuFusionPlan::build(std::span<const TensorNode> nodes,
                                   std::span<const NodeId> outputs) {
  const uint64_t n = nodes.size();
  const std::vector<bool> live = live_nodes(nodes, outputs);

  // Operand lists once, and the live consumers of every node (a node that
  // reads one operand twice is listed once).
  std::vector<std::vector<NodeId>> operands(n);
  std::vector<std::vector<NodeId>> consumers(n);
  for (NodeId id = 0; id < n; ++id) {
    if (!live[id]) continue;
    operands[id] = tensor_op_inputs(nodes[id].op);
    for (NodeId u : operands[id]) {
      auto& list = consumers[u];
      if (list.empty() || list.back() != id) list.push_back(id);
    }
  }
  std::vector<bool> is_output(n, false);
  for (NodeId id : outputs) is_output[id] = true;

  CpuFusionPlan plan;
  plan.roles.assign(n, FusionRole{FusionRole::Node{}});
  std::vector<NodeId> region_mark(n, kNone);
  std::vector<NodeId> pushed_for(n, kNone);

  for (NodeId f = n; f-- > 0;) {
    if (!live[f] || !plan.roles[f].is_node() || !is_fusable(nodes[f].op)) continue;
    const Shape& root_shape = nodes[f].shape;
    std::vector<NodeId> members{f};
    region_mark[f] = f;
    // The largest pending id comes first: every consumer of a candidate that
    // can join has been absorbed before the candidate is examined.
    std::priority_queue<NodeId> queue;
    const auto push_operands = [&](NodeId id) {
      for (NodeId u : operands[id]) {
        if (pushed_for[u] == f) continue;
        pushed_for[u] = f;
        queue.push(u);
      }
    };
    push_operands(f);
    while (!queue.empty()) {
      const NodeId h = queue.top();
      queue.pop();
      if (!plan.roles[h].is_node() || is_output[h]) continue;
      const bool consumers_inside = std::all_of(consumers[h].begin(), consumers[h].end(),
                                                [&](NodeId c) { return region_mark[c] == f; });
      if (!consumers_inside) continue;
      const TensorNode& node = nodes[h];
      const bool absorbable = std::holds_alternative<ops::ScalarConstant>(node.op) ||
                              (is_fusable(node.op) && same_shape_or_single(node.shape, root_shape));
      if (!absorbable) continue;
      region_mark[h] = f;
      members.push_back(h);
      push_operands(h);
    }
    std::sort(members.begin(), members.end());
    const auto computing = std::count_if(members.begin(), members.end(), [&](NodeId id) {
      return !std::holds_alternative<ops::ScalarConstant>(nodes[id].op);
    });
    if (computing < 2) continue;
    std::optional<FusedProgram> program = build_program(nodes, members);
    if (!program) continue;
    for (NodeId id : members) plan.roles[id] = FusionRole{FusionRole::Member{}};
    plan.roles[f] = FusionRole{FusionRole::Root{plan.regions.size()}};
    FusedRegion region{std::move(*program), {}};
    for (NodeId id : members)
      region.consumed.insert(region.consumed.end(), operands[id].begin(), operands[id].end());
    plan.regions.push_back(std::move(region));
  }
  return plan;
}

std::optional<FusedKernel> fused_kernel(std::span<const TensorNode> nodes, NodeId output,
                                        std::span<const NodeId> operands) {
  if (output >= nodes.size()) return std::nullopt;
  const NodeId outputs[] = {output};
  CpuFusionPlan plan = CpuFusionPlan::build(nodes, outputs);
  const std::optional<uint64_t> region = plan.roles[output].root_region();
  if (!region) return std::nullopt;
  const std::vector<bool> live = live_nodes(nodes, outputs);
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (!live[id] || !plan.roles[id].is_node()) continue;
    if (std::find(operands.begin(), operands.end(), id) == operands.end()) return std::nullopt;
  }
  FusedKernel kernel{std::move(plan.regions[*region].program), {}};
  for (const InputSlot& slot : kernel.program.inputs) {
    const auto it = std::find(operands.begin(), operands.end(), slot.node);
    if (it == operands.end()) return std::nullopt;
    kernel.positions.push_back(static_cast<uint64_t>(it - operands.begin()));
  }
  return kernel;
}

}  // namespace karvel::tensor_ir::fusion
