#pragma once
// The small graph-building steps that the symbolic transforms share, and the
// rules by which they differentiate and copy region nodes. A region node is
// never unrolled: its derivative is again a region node over new or shared
// plans.
//
// Every failing call throws karvel::Error with its message; nodes appended
// before a failure stay in the graph, which the calling transform drops.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

struct TensorRegion;  // region/region_plans.h

// The "none" entry of the transforms' id maps.
inline constexpr NodeId kNoSymbolicNode = ~NodeId{0};

// Reverse mode: source node id to its rebuilt id (kNoSymbolicNode when
// pruned), and one optional accumulated cotangent per source node.
using SymbolicValueMap = std::vector<NodeId>;
using SymbolicCotangentTable = std::vector<std::optional<NodeId>>;
// Source group number to the group number of its copy.
using SymbolicGroupMap = std::unordered_map<uint64_t, uint64_t>;
// Forward mode: source node id to (value id, tangent id).
using SymbolicPairTable = std::vector<std::pair<NodeId, NodeId>>;

// ---- Building blocks ----

// The capture list mapped through the value map; `what` names the region
// kind in "{what} capture node {} has no symbolic value" for an id beyond
// the map.
TensorCaptureList symbolic_map_captures(const TensorCaptureList& captures,
                                        const SymbolicValueMap& values, std::string_view what);
// A weak float64 zero broadcast to `shape`.
NodeId symbolic_zero_tangent(TensorIr& ir, const Shape& shape);
// An empty slot takes `contribution`; a filled one the Add of its old node
// and the contribution, in that order.
void symbolic_accumulate(TensorIr& ir, SymbolicCotangentTable& table, NodeId slot,
                         NodeId contribution);
// Sums away the axes that broadcasting from `to` to `from` added, then
// reshapes to `to`.
NodeId symbolic_reduce_to_shape(TensorIr& ir, NodeId node, const Shape& from, const Shape& to);
// The cotangent times ones like `node`.
NodeId symbolic_broadcast_like(TensorIr& ir, NodeId cotangent, NodeId node);
NodeId symbolic_transpose_last_two(TensorIr& ir, NodeId node, const Shape& shape);
// The cotangent of a reduction over `axis` spread back over the input's shape.
NodeId symbolic_expand_reduced_axis(TensorIr& ir, NodeId cotangent, NodeId input, uint64_t axis);

// Packed pairs: two tensors of shape S held as one of shape [2, S...], the
// first at index 0; stacked packed pairs [n, 2, ...] hold the pair on axis 1.
NodeId symbolic_pack_tensor_pair(TensorIr& ir, NodeId first, NodeId second, const Shape& shape);
std::pair<NodeId, NodeId> symbolic_unpack_tensor_pair(TensorIr& ir, NodeId packed,
                                                      const Shape& shape);
std::pair<NodeId, NodeId> symbolic_unpack_tensor_pair_axis(TensorIr& ir, NodeId packed,
                                                           const Shape& shape);

// Copies every node of `nodes` into `target`, each `Input` replaced by the
// node `replacements` names for it (every input must have one); returns the
// copy of `output`. Groups are renumbered so that two copies in one graph
// never share one.
NodeId symbolic_clone_with_input_replacements(
    TensorIr& target, const TensorNodeList& nodes, NodeId output,
    const std::map<std::string, NodeId, std::less<>>& replacements);

// ---- Region body differentiation ----

using SymbolicTangentNames = std::map<std::string, std::string, std::less<>>;
using SymbolicPlanMap = std::map<std::string, TensorExecutionPlan, std::less<>>;

// The names of a node list's `Input` nodes, in id order.
std::vector<std::string> symbolic_region_input_names(const TensorNodeList& nodes);
// "{prefix}_tangent_{k}" for the k-th floating capture of a branch, in name order.
SymbolicTangentNames symbolic_cond_tangent_names(const TensorRegion& region,
                                                 std::string_view prefix);
// (value plan, tangent plan) of a body; both take every input of the
// derivative graph.
std::pair<TensorExecutionPlan, TensorExecutionPlan> symbolic_jvp_region(
    const TensorExecutionPlan& plan, const SymbolicTangentNames& tangent_names);
// One gradient plan per floating input, each taking the body's inputs and the
// cotangent input.
SymbolicPlanMap symbolic_vjp_region(const TensorExecutionPlan& plan,
                                    std::string_view cotangent_name);

// ---- Region rules of the reverse transform ----

NodeId symbolic_clone_cond(TensorIr& ir, NodeId predicate, const TensorCondExecutionPlan& plan,
                           const TensorCaptureList& captures, const SymbolicValueMap& values);
NodeId symbolic_clone_fori(TensorIr& ir, NodeId carry, const TensorForiExecutionPlan& plan,
                           const TensorCaptureList& captures, const SymbolicValueMap& values);
NodeId symbolic_clone_while(TensorIr& ir, NodeId carry, const TensorWhileExecutionPlan& plan,
                            const TensorCaptureList& captures, const SymbolicValueMap& values);
NodeId symbolic_clone_region(TensorIr& ir, const TensorNode& node, const RegionNode& region,
                             const SymbolicValueMap& values, SymbolicGroupMap& groups);

void symbolic_vjp_cond(TensorIr& ir, NodeId predicate, const TensorCondExecutionPlan& plan,
                       const TensorCaptureList& captures, const SymbolicValueMap& values,
                       NodeId cotangent, SymbolicCotangentTable& table, NodeId node);
void symbolic_vjp_fori(TensorIr& ir, const TensorForiExecutionPlan& plan,
                       const TensorCaptureList& captures, const SymbolicValueMap& values,
                       NodeId carry, NodeId rebuilt_carry, NodeId cotangent,
                       SymbolicCotangentTable& table, uint64_t group);
void symbolic_vjp_scan(TensorIr& ir, const TensorScanExecutionPlan& plan,
                       const TensorCaptureList& captures, const SymbolicValueMap& values,
                       NodeId carry, NodeId rebuilt_carry, NodeId carry_cotangent,
                       NodeId output_cotangent, SymbolicCotangentTable& table, uint64_t group);
void symbolic_vjp_fori_jvp(TensorIr& ir, std::string_view name_space,
                           const TensorCaptureList& captures,
                           const TensorCaptureList& tangent_captures,
                           const SymbolicValueMap& values, NodeId carry, NodeId carry_tangent,
                           NodeId cotangent, const TensorForiExecutionPlan& plan,
                           SymbolicCotangentTable& table);
void symbolic_vjp_fori_vjp(TensorIr& ir, std::string_view name_space, const TensorIr& source,
                           const SymbolicValueMap& values, uint64_t group, NodeId carry,
                           NodeId output_cotangent, const TensorForiExecutionPlan& plan,
                           const TensorCaptureList& captures, SymbolicCotangentTable& table);
void symbolic_vjp_scan_vjp(TensorIr& ir, std::string_view name_space, const TensorIr& source,
                           const SymbolicValueMap& values, uint64_t group, NodeId carry,
                           NodeId final_carry_cotangent, NodeId output_cotangent,
                           const TensorScanExecutionPlan& plan, const TensorCaptureList& captures,
                           SymbolicCotangentTable& table);

// The direction of a loop reverse-pass group for reverse-over-reverse: the
// capture values, the carry direction and the capture directions.
struct SymbolicLoopDirection {
  TensorCaptureList capture_values;
  NodeId carry_direction = 0;
  TensorCaptureList capture_directions;
};
SymbolicLoopDirection symbolic_loop_vjp_direction(TensorIr& ir, const TensorIr& source,
                                                  const SymbolicValueMap& values, uint64_t group,
                                                  NodeId carry, const TensorCaptureList& captures,
                                                  const SymbolicCotangentTable& table);
// "reverse mode over a loop's reverse pass (a Hessian through the loop)
// differentiates the loop body in forward mode: {}"
Error symbolic_loop_vjp_reverse_error(std::string_view message);

// ---- Region rules of the forward transform ----

// Per-call memos that let every node of one loop-derivative group share one
// second-order plan: group number to (two node ids, the plan).
using SymbolicForiVjpMemo = std::unordered_map<
    uint64_t, std::tuple<NodeId, NodeId, std::shared_ptr<const TensorForiVjpJvpExecutionPlan>>>;
using SymbolicScanVjpMemo = std::unordered_map<
    uint64_t, std::tuple<NodeId, NodeId, std::shared_ptr<const TensorScanVjpJvpExecutionPlan>>>;

std::pair<NodeId, NodeId> symbolic_jvp_cond(TensorIr& ir, NodeId predicate,
                                            const region_kind::Cond& kind,
                                            const TensorCaptureList& captures,
                                            const SymbolicPairTable& pairs, std::string_view name);
std::pair<NodeId, NodeId> symbolic_jvp_while(TensorIr& ir, const TensorWhileExecutionPlan& plan,
                                             NodeId carry, const TensorCaptureList& captures,
                                             const SymbolicPairTable& pairs, std::string_view name);
std::pair<NodeId, NodeId> symbolic_jvp_fori(TensorIr& ir, const TensorForiExecutionPlan& plan,
                                            NodeId carry, const TensorCaptureList& captures,
                                            const SymbolicPairTable& pairs);
// ((carry value, carry tangent), (outputs value, outputs tangent))
std::pair<std::pair<NodeId, NodeId>, std::pair<NodeId, NodeId>> symbolic_jvp_scan(
    TensorIr& ir, const TensorScanExecutionPlan& plan, NodeId carry,
    const TensorCaptureList& captures, const SymbolicPairTable& pairs, std::string_view name);
std::pair<NodeId, NodeId> symbolic_jvp_fori_vjp(TensorIr& ir, const region_kind::ForiVjp& kind,
                                                const TensorCaptureList& captures,
                                                const SymbolicPairTable& pairs,
                                                SymbolicForiVjpMemo& memo, std::string_view name);
std::pair<NodeId, NodeId> symbolic_jvp_scan_vjp(TensorIr& ir, const region_kind::ScanVjp& kind,
                                                const TensorCaptureList& captures,
                                                const SymbolicPairTable& pairs,
                                                SymbolicScanVjpMemo& memo, std::string_view name);

}  // namespace karvel::tensor_ir
