// The translation unit of a plan: the fixed header (power helper, optimizer
// kernels, transpose copy, linear-algebra helpers), then one kernel per node
// that computes on the device, in node-id order.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda_optimizer/optimizer_source.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir::cuda {

// Gives each node a distinct kernel symbol: node 7 becomes "karvel_node_7".
std::string cuda_node_function_name(NodeId id) {
  return fmt::format("karvel_node_{}", id);
}

// Region nodes report the name of their region's op; all other ops use `tensor_op_name`.
std::string cuda_op_name(const TensorOp& op) {
  if (auto* region = std::get_if<ops::Region>(&op)) {
    return std::string(region->region->op_name());
  }
  return std::string(tensor_op_name(op));
}

namespace {

// The kernel of a loop node, or none for a node whose group kernel another
// member carries.
std::string loop_kernel(const TensorExecutionPlan& plan, NodeId id, const RegionNode& region) {
  // Cond and While regions get no kernel text from this function.
  return std::visit(
      Overloaded{
          [&](const region_kind::Cond&) { return std::string(); },
          [&](const region_kind::While&) { return std::string(); },
          [&](const region_kind::Fori& k) {
            return cuda_fori_node_kernel_source(id, *k.loop_plan, region.captures);
          },
          [&](const region_kind::ForiJvp& k) {
            return cuda_fori_jvp_node_kernel_source(id, *k.loop_plan, region.captures);
          },
          [&](const region_kind::Scan& k) {
            return cuda_scan_node_kernel_source(id, *k.scan_plan, region.captures);
          },
          [&](const region_kind::ForiVjpJvp& k) {
            return cuda_fori_vjp_jvp_node_kernel_source(id, *k.plan, region.captures, k.target);
          },
          [&](const region_kind::ForiVjp& k) {
            // A VJP group shares one kernel. Only the first member emits it, and the other members
            // return empty so the program holds it once. A one-member group uses the single-target
            // source; larger groups pass every member's target in group order.
            auto group = cuda_fori_vjp_group(plan, k.group);
            if (group.empty() || group.front().node != id) return std::string();
            if (group.size() == 1) {
              return cuda_fori_vjp_node_kernel_source(id, *k.loop_plan, region.captures,
                                                      *group.front().target);
            }
            std::vector<TensorForiVjpTarget> targets;
            for (const auto& member : group) targets.push_back(*member.target);
            return cuda_fori_vjp_group_kernel_source(id, *k.loop_plan, region.captures, targets);
          },
          [&](const region_kind::ScanVjp& k) {
            auto group = cuda_scan_vjp_group(plan, k.group);
            // Same first-member rule as the fori VJP group.
            if (group.empty() || group.front().node != id) return std::string();
            if (group.size() == 1) {
              return cuda_scan_vjp_node_kernel_source(id, *k.scan_plan, region.captures,
                                                      *group.front().target);
            }
            std::vector<TensorScanVjpTarget> targets;
            for (const auto& member : group) targets.push_back(*member.target);
            return cuda_scan_vjp_group_kernel_source(id, *k.scan_plan, region.captures, targets);
          },
          [&](const region_kind::ScanVjpJvp& k) {
            auto group = cuda_scan_vjp_jvp_group(plan, k.group);
            // Unlike the other two groups, this one always uses the group source, even when the
            // group has a single member.
            if (group.empty() || group.front().node != id) return std::string();
            std::vector<TensorScanVjpTarget> targets;
            for (const auto& member : group) targets.push_back(*member.target);
            return cuda_scan_vjp_jvp_group_kernel_source(id, *k.plan, region.captures, targets);
          },
      },
      region.kind);
}

// Picks the kernel text for one node by op kind. Ops with no kernel of their own here yield an
// empty string and add nothing to the program. Cholesky kernels take the last dimension as the
// matrix size.
std::string node_kernel(const TensorExecutionPlan& plan, NodeId id, const std::string& name,
                        uint64_t count) {
  const TensorNode& node = (*plan.nodes)[id];
  return std::visit(
      Overloaded{
          [&](const ops::ScalarConstant& o) { return cuda_fill_kernel(name, o.value); },
          [&](const ops::Region& o) { return loop_kernel(plan, id, *o.region); },
          [&](const ops::Matmul&) { return cuda_matmul_kernel(plan, id, name, count); },
          [&](const ops::Cholesky&) { return cuda_cholesky_kernel(name, node.shape.back()); },
          [&](const ops::CholeskyAd& o) {
            return cholesky_backend::ad_source(name, node.shape.back(), o.kind);
          },
          [&](const auto& o) -> std::string {
            using Op = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<Op, ops::Input> || std::is_same_v<Op, ops::Constant> ||
                          std::is_same_v<Op, ops::Cast> || std::is_same_v<Op, ops::Reshape> ||
                          std::is_same_v<Op, ops::StopGradient> ||
                          std::is_same_v<Op, ops::Custom> || std::is_same_v<Op, ops::Solve> ||
                          std::is_same_v<Op, ops::Linalg>) {
              return std::string();
            } else if constexpr (std::is_same_v<Op, ops::Sum> || std::is_same_v<Op, ops::Mean> ||
                                 std::is_same_v<Op, ops::SumAxis> ||
                                 std::is_same_v<Op, ops::MeanAxis> ||
                                 std::is_same_v<Op, ops::ExtremumAxis>) {
              return cuda_reduction_kernel(plan, id, name);
            } else if constexpr (std::is_same_v<Op, ops::Broadcast> ||
                                 std::is_same_v<Op, ops::Transpose> ||
                                 std::is_same_v<Op, ops::Triangular> ||
                                 std::is_same_v<Op, ops::Slice> ||
                                 std::is_same_v<Op, ops::PadSlice> ||
                                 std::is_same_v<Op, ops::Concat> ||
                                 std::is_same_v<Op, ops::Gather> ||
                                 std::is_same_v<Op, ops::ScatterAdd> ||
                                 std::is_same_v<Op, ops::CumSum>) {
              return cuda_movement_kernel(plan, id, name);
            } else {
              // Any op not listed above falls through to the elementwise builder, which throws
              // unless `cuda_node_formula` has a formula for it.
              return cuda_elementwise_node_kernel(plan, id, name, count);
            }
          },
      },
      node.op);
}

}  // namespace

// Returns the kernel for the group that a region node belongs to. Grouped kinds redirect to the
// group's first member, because `loop_kernel` emits text only for that member. Other kinds use the
// node itself. The node must be a Region, and grouped kinds need a nonempty group.
std::string cuda_loop_group_kernel_source(const TensorExecutionPlan& plan, NodeId id) {
  auto region_of = [&](NodeId node) -> const RegionNode& {
    return *std::get<ops::Region>((*plan.nodes)[node].op).region;
  };
  NodeId first = std::visit(Overloaded{
                                [&](const region_kind::ForiVjp& k) {
                                  return cuda_fori_vjp_group(plan, k.group).front().node;
                                },
                                [&](const region_kind::ScanVjp& k) {
                                  return cuda_scan_vjp_group(plan, k.group).front().node;
                                },
                                [&](const region_kind::ScanVjpJvp& k) {
                                  return cuda_scan_vjp_jvp_group(plan, k.group).front().node;
                                },
                                [&](const auto&) { return id; },
                            },
                            region_of(id).kind);
  return loop_kernel(plan, first, region_of(first));
}

// Builds the whole translation unit: the fixed helper blocks first, then each node's kernel in
// ascending id. Nodes in `host_driven` are skipped. Each node's element count is passed on as its
// `count`.
std::string cuda_program_source(const TensorExecutionPlan& plan,
                                const std::set<NodeId>& host_driven) {
  std::string text = cuda_powi_helper_source();
  text += optimizer::cuda_optimizer_source();
  text += cuda_transpose_copy_source();
  text += cuda_linalg_helpers_first_block();
  text += cuda_linalg_helpers_second_block();
  const TensorNodeList& nodes = *plan.nodes;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    if (host_driven.count(id)) continue;
    std::string name = cuda_node_function_name(id);
    uint64_t count = element_count(nodes[id].shape);
    text += node_kernel(plan, id, name, count);
  }
  return text;
}

}  // namespace karvel::tensor_ir::cuda
