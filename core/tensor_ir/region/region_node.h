#pragma once
// The payload of a `Region` node: the kind of control-flow construct with the
// compiled plans it runs, the node ids it binds to the plans' carry, tangents
// and cotangents, and the node ids bound to the plans' external captures.
//
// A region node is built complete by its constructor and never changed in
// place; graph copiers clone it and rewrite the clone through `operands_mut`.
// Plans are immutable and shared, so cloning a region node never copies a
// plan's node list (and derivative plans built later through one copy serve
// every copy).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_ir/region/region_types.h"
#include "tensor_ir/shape.h"

namespace karvel::tensor_ir {

class TensorIr;

// Printed forms: "Carry", "Outputs", "External(\"w\")".
std::string target_text(TensorScanTarget target);
std::string target_text(const TensorForiVjpTarget& target);
std::string target_text(const TensorScanVjpTarget& target);

// The region kinds, fields in declaration order. `group` names the set of
// region nodes that one run of a loop serves; it is never an operand.
namespace region_kind {
struct Cond {
  NodeId predicate;
  std::shared_ptr<const TensorCondExecutionPlan> branches;
};
struct While {
  NodeId carry;
  std::shared_ptr<const TensorWhileExecutionPlan> loop_plan;
};
struct Fori {
  NodeId carry;
  std::shared_ptr<const TensorForiExecutionPlan> loop_plan;
};
struct ForiJvp {
  NodeId carry;
  NodeId carry_tangent;
  std::shared_ptr<const TensorForiExecutionPlan> loop_plan;
};
struct ForiVjp {
  NodeId carry;
  NodeId output_cotangent;
  std::shared_ptr<const TensorForiExecutionPlan> loop_plan;
  TensorForiVjpTarget target;
  uint64_t group;
};
struct ForiVjpJvp {
  NodeId carry;
  NodeId carry_tangent;
  NodeId output_cotangent;
  NodeId output_cotangent_tangent;
  std::shared_ptr<const TensorForiVjpJvpExecutionPlan> plan;
  TensorForiVjpTarget target;
  uint64_t group;
};
struct Scan {
  NodeId carry;
  std::shared_ptr<const TensorScanExecutionPlan> scan_plan;
  TensorScanTarget target;
  uint64_t group;
};
struct ScanVjp {
  NodeId carry;
  NodeId final_carry_cotangent;
  NodeId output_cotangent;
  std::shared_ptr<const TensorScanExecutionPlan> scan_plan;
  TensorScanVjpTarget target;
  uint64_t group;
};
struct ScanVjpJvp {
  NodeId carry;
  NodeId carry_tangent;
  NodeId final_carry_cotangent;
  NodeId final_carry_cotangent_tangent;
  NodeId output_cotangent;
  NodeId output_cotangent_tangent;
  std::shared_ptr<const TensorScanVjpJvpExecutionPlan> plan;
  TensorScanVjpTarget target;
  uint64_t group;
};
}  // namespace region_kind

using RegionKind = std::variant<region_kind::Cond, region_kind::While, region_kind::Fori,
                                region_kind::ForiJvp, region_kind::ForiVjp, region_kind::ForiVjpJvp,
                                region_kind::Scan, region_kind::ScanVjp, region_kind::ScanVjpJvp>;

struct RegionNode {
  RegionKind kind;
  TensorCaptureList captures;
  // Tangents of the captures; only ForiJvp, ForiVjpJvp and ScanVjpJvp carry them.
  TensorCaptureList tangent_captures;

  // "Cond", "While", "Fori", "Fori JVP", "Fori VJP", "Fori VJP JVP", "Scan",
  // "Scan VJP", "Scan VJP JVP".
  std::string_view label() const noexcept;
  // The operation name: "cond", "while", "fori", ..., "scan_vjp_jvp".
  std::string_view op_name() const noexcept;
  // The kind's node-id fields in declaration order, then the capture ids, then
  // the tangent-capture ids.
  std::vector<NodeId> operands() const;
  // Writable slots in the same order as `operands`.
  std::vector<NodeId*> operands_mut();
  // The group number of the loop kinds that share one loop in a group; null
  // for the kinds without one.
  uint64_t* group_mut();
  // The plans the node runs.
  std::vector<const TensorExecutionPlan*> regions() const;
  // The precompiled gradient-tangent plans of the second-order kinds.
  std::vector<const TensorExecutionPlan*> derived_regions() const;
  // The IR text line of this node.
  std::string lower_text(NodeId id, std::string_view type_text) const;
};

// "RegionNode { kind: ..., captures: [...], tangent_captures: [...] }"
std::string region_node_debug(const RegionNode& node);
// "[(\"w\", 2), (\"b\", 3)]"
std::string capture_list_text(const TensorCaptureList& captures);

// ---- Services of the region plans ----
// Defined beside the plan types; the region node reads its plans only
// through these.
uint64_t plan_node_count(const TensorExecutionPlan& plan);
const TensorExecutionPlan& cond_branch_plan(const TensorCondExecutionPlan& plan, bool on_true);
const TensorExecutionPlan& while_predicate_plan(const TensorWhileExecutionPlan& plan);
const TensorExecutionPlan& while_body_plan(const TensorWhileExecutionPlan& plan);
const TensorExecutionPlan& fori_body_plan(const TensorForiExecutionPlan& plan);
// (lower, upper)
std::pair<uint64_t, uint64_t> fori_bounds(const TensorForiExecutionPlan& plan);
const TensorExecutionPlan& scan_body_plan(const TensorScanExecutionPlan& plan);
std::pair<uint64_t, uint64_t> scan_bounds(const TensorScanExecutionPlan& plan);
const TensorForiExecutionPlan& fori_vjp_jvp_loop_plan(const TensorForiVjpJvpExecutionPlan& plan);
const TensorScanExecutionPlan& scan_vjp_jvp_scan_plan(const TensorScanVjpJvpExecutionPlan& plan);
// The `gradient_tangent_plans` in ascending key order.
std::vector<const TensorExecutionPlan*> fori_vjp_jvp_gradient_tangent_plans(
    const TensorForiVjpJvpExecutionPlan& plan);
// `carry_gradient_tangent_plans`, then `output_gradient_tangent_plans`, each in
// ascending key order.
std::vector<const TensorExecutionPlan*> scan_vjp_jvp_gradient_tangent_plans(
    const TensorScanVjpJvpExecutionPlan& plan);
// Structure forms of the plans.
std::string plan_debug(const TensorCondExecutionPlan& plan);
std::string plan_debug(const TensorWhileExecutionPlan& plan);
std::string plan_debug(const TensorForiExecutionPlan& plan);
std::string plan_debug(const TensorScanExecutionPlan& plan);
std::string plan_debug(const TensorForiVjpJvpExecutionPlan& plan);
std::string plan_debug(const TensorScanVjpJvpExecutionPlan& plan);
// Keeps named inputs alive: a node equal to `anchor` that depends on every
// named input.
NodeId symbolic_retain_region_inputs(TensorIr& ir, std::span<const std::string> names,
                                     NodeId anchor);

}  // namespace karvel::tensor_ir
