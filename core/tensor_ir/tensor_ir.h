#pragma once
// The Tensor IR: an append-only graph of tensor operations. Every tracer,
// transform, compiler and backend builds and reads this one representation.
//
// A graph (`TensorIr`) holds a shared node list and a shared map from input
// name to node id. Both are copy-on-write: copying a graph is two reference
// count increments, and a graph that appends to a shared list first takes its
// own copy, so no other holder ever sees the change.
//
// Every failing call throws karvel::Error with its message.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_ir/dtype.h"
#include "tensor_ir/region/region_types.h"
#include "tensor_ir/shape.h"

namespace karvel::tensor_ir {

class DynamicTensor;          // host_storage/dynamic_tensor.h
struct RegionNode;            // region/region_node.h
struct TensorCustomRule;      // custom/custom_rule.h
struct TensorCustomGroup;     // custom/custom_rule.h
struct TensorInlineBindings;  // remap.h
struct TensorBatched;         // vmap.h
struct TensorBatchBindings;   // vmap.h
struct BatchingContext;       // vmap.h
struct MixedTangent;          // elementwise/math_kinds.h
struct TensorHvpGraph;        // numeric.h
namespace fusion {
struct FusedKernel;  // fusion/fusion.h
}
struct SymbolicCotangent;        // vjp.h
struct SymbolicVjp;              // vjp.h
struct SymbolicVjpMany;          // vjp.h
struct SymbolicJvp;              // jvp.h
struct UnaryChain;               // derivative_builders.h
struct ExtremumIndicators;       // derivative_builders.h
class BinaryMathSink;            // derivative_builders.h
struct TensorCholeskyExpansion;  // cholesky/cholesky_expansion.h

// A constant host tensor held by a `Constant` node; the graph reads only its
// shape and dtype.
using TensorConstant = std::shared_ptr<const DynamicTensor>;
// Gather and scatter positions: element positions along an axis, never node ids.
using TensorIndexList = std::shared_ptr<const std::vector<uint64_t>>;
// Named host values ordered by name (also declared in plan.h); every numeric
// walk over it is deterministic.
using TensorValueMap = std::map<std::string, DynamicTensor, std::less<>>;

// The reduction of data-parallel gradients; declared here beside the other
// small kinds that appear in messages.
enum class TensorReplicaReduction : uint8_t { Sum = 0, Mean = 1 };
std::string_view replica_reduction_debug(TensorReplicaReduction reduction);  // "Sum", "Mean"

// One struct per operation, fields in declaration order. Every operand is a
// node id of the same graph.
namespace ops {
struct Input {
  std::string name;
};
struct ScalarConstant {
  double value;  // stored as float64 whatever the node's dtype
};
struct Constant {
  TensorConstant value;
};
struct Cast {
  NodeId input;
};
struct Add {
  NodeId lhs, rhs;
};
struct Sub {
  NodeId lhs, rhs;
};
struct Div {
  NodeId lhs, rhs;
};
struct Mul {
  NodeId lhs, rhs;
};
struct Greater {
  NodeId lhs, rhs;
};
struct Compare {
  NodeId lhs, rhs;
  TensorComparison kind;
};
struct Where {
  NodeId condition, on_true, on_false;
};
// The region node is immutable once built and shared between copies of the
// op; renumbering clones it first (see region/region_node.h).
struct Region {
  std::shared_ptr<const RegionNode> region;
};
struct Sum {
  NodeId input;
};
struct SumAxis {
  NodeId input;
  uint64_t axis;
};
struct ExtremumAxis {
  NodeId input;
  uint64_t axis;
  TensorExtremum kind;
};
struct Matmul {
  NodeId lhs, rhs;
};
struct Solve {
  NodeId matrix, rhs;
};
struct Cholesky {
  NodeId input;
};
struct CholeskyAd {
  std::vector<NodeId> inputs;
  CholeskyAdKind kind;
};
struct Triangular {
  NodeId input;
  bool lower;
};
struct Linalg {
  NodeId input;
  LinalgKind kind;
};
struct Sqrt {
  NodeId input;
};
struct SqrtDerivative {
  NodeId input;
  uint32_t order;
};
struct Reshape {
  NodeId input;  // the target shape is the node's shape
};
struct Mean {
  NodeId input;
};
struct MeanAxis {
  NodeId input;
  uint64_t axis;
};
struct Powi {
  NodeId input;
  uint32_t exponent;
};
struct Transpose {
  NodeId input;
  std::vector<uint64_t> axes;
};
struct UnaryMath {
  NodeId input;
  UnaryMathKind kind;
};
struct BinaryMath {
  NodeId lhs, rhs;
  BinaryMathKind kind;
};
struct StopGradient {
  NodeId input;
};
struct CumSum {
  NodeId input;
  uint64_t axis;
  bool reverse;
};
struct Concat {
  std::vector<NodeId> inputs;
  uint64_t axis;
};
struct Slice {
  NodeId input;
  uint64_t axis, start, length;
};
struct PadSlice {
  NodeId input;
  uint64_t axis, start;
};
struct Gather {
  NodeId input;
  TensorIndexList indices;
  uint64_t axis;
};
struct ScatterAdd {
  NodeId base, updates;
  TensorIndexList indices;
  uint64_t axis;
};
struct Broadcast {
  NodeId input;  // the target shape is the node's shape
};
struct Custom {
  NodeId value;
  std::vector<NodeId> operands;
  std::shared_ptr<const TensorCustomRule> rule;
  uint64_t output;
  uint64_t group;
};
}  // namespace ops

// The 39 operations; the variant index is the operation code.
using TensorOp =
    std::variant<ops::Input, ops::ScalarConstant, ops::Constant, ops::Cast, ops::Add, ops::Sub,
                 ops::Div, ops::Mul, ops::Greater, ops::Compare, ops::Where, ops::Region, ops::Sum,
                 ops::SumAxis, ops::ExtremumAxis, ops::Matmul, ops::Solve, ops::Cholesky,
                 ops::CholeskyAd, ops::Triangular, ops::Linalg, ops::Sqrt, ops::SqrtDerivative,
                 ops::Reshape, ops::Mean, ops::MeanAxis, ops::Powi, ops::Transpose, ops::UnaryMath,
                 ops::BinaryMath, ops::StopGradient, ops::CumSum, ops::Concat, ops::Slice,
                 ops::PadSlice, ops::Gather, ops::ScatterAdd, ops::Broadcast, ops::Custom>;
inline constexpr size_t kTensorOpCount = 39;
static_assert(std::variant_size_v<TensorOp> == kTensorOpCount);

struct TensorNode {
  TensorOp op;
  Shape shape;
  TensorDType dtype;
  bool weak;
};

// Input names hash as text; lookups accept a string_view without a copy.
struct InputNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};
using TensorNodeList = std::vector<TensorNode>;
using TensorInputMap = std::unordered_map<std::string, NodeId, InputNameHash, std::equal_to<>>;

class TensorIr {
 public:
  // Shared and never written while shared; see the file comment.
  std::shared_ptr<const TensorNodeList> nodes;
  std::shared_ptr<const TensorInputMap> input_nodes;

  // An empty graph.
  TensorIr();
  // A graph view over existing lists (a frozen plan prints itself this way).
  TensorIr(std::shared_ptr<const TensorNodeList> nodes,
           std::shared_ptr<const TensorInputMap> input_nodes);

  // ---- Graph model ----
  size_t node_count() const noexcept { return nodes->size(); }
  // The one primitive append: checks nothing and never fails. An `Input` op
  // also (re)binds its name in `input_nodes` to the new id.
  NodeId push_node(TensorOp op, Shape shape, TensorDType dtype, bool weak);
  // "node {} does not exist"
  const TensorNode& node(NodeId id) const;
  TensorDType node_dtype(NodeId id) const;
  bool node_weak(NodeId id) const;
  Shape node_shape(NodeId id) const;
  // Declares a graph input (not weak).
  NodeId input_typed(std::string name, Shape shape, TensorDType dtype);
  // The first `Input` node of that name in id order; "input {} does not exist".
  NodeId input_node_id(std::string_view name) const;

  // ---- Dtype promotion and elementwise builders ----
  // Converts operands in place so that the list can feed one operation.
  void coerce_operand_slice(std::string_view op_name, std::vector<NodeId>& operands);
  // Appends `op` with its dtype and weak flag derived from its value operands.
  NodeId push_derived(TensorOp op, Shape shape);
  // The value of a scalar constant, read through casts in the reading dtype.
  std::optional<double> scalar_constant_value(NodeId id) const;

  NodeId scalar_constant(double value);
  NodeId constant(TensorConstant value, bool weak);
  NodeId cast(NodeId x, TensorDType dtype);
  NodeId add(NodeId lhs, NodeId rhs);
  NodeId sub(NodeId lhs, NodeId rhs);
  NodeId mul(NodeId lhs, NodeId rhs);
  NodeId div(NodeId lhs, NodeId rhs);
  NodeId greater(NodeId lhs, NodeId rhs);
  NodeId compare(NodeId lhs, NodeId rhs, TensorComparison kind);
  NodeId where_select(NodeId condition, NodeId on_true, NodeId on_false);
  NodeId logical_and(NodeId a, NodeId b);
  NodeId logical_or(NodeId a, NodeId b);
  NodeId logical_not(NodeId a);
  NodeId isnan(NodeId x);
  NodeId isfinite(NodeId x);
  NodeId unary_math(NodeId x, UnaryMathKind kind);
  NodeId exp(NodeId x) { return unary_math(x, UnaryMathKind::Exp); }
  NodeId log(NodeId x) { return unary_math(x, UnaryMathKind::Log); }
  NodeId log1p(NodeId x) { return unary_math(x, UnaryMathKind::Log1p); }
  NodeId expm1(NodeId x) { return unary_math(x, UnaryMathKind::Expm1); }
  NodeId erf(NodeId x) { return unary_math(x, UnaryMathKind::Erf); }
  NodeId erfc(NodeId x) { return unary_math(x, UnaryMathKind::Erfc); }
  NodeId sin(NodeId x) { return unary_math(x, UnaryMathKind::Sin); }
  NodeId cos(NodeId x) { return unary_math(x, UnaryMathKind::Cos); }
  NodeId tanh(NodeId x) { return unary_math(x, UnaryMathKind::Tanh); }
  NodeId binary_math(NodeId lhs, NodeId rhs, BinaryMathKind kind);
  NodeId pow(NodeId lhs, NodeId rhs) { return binary_math(lhs, rhs, BinaryMathKind::Pow); }
  NodeId atan2(NodeId lhs, NodeId rhs) { return binary_math(lhs, rhs, BinaryMathKind::Atan2); }
  NodeId fmod(NodeId lhs, NodeId rhs) { return binary_math(lhs, rhs, BinaryMathKind::Fmod); }
  NodeId sqrt(NodeId x);
  NodeId powi(NodeId x, uint32_t exponent);
  NodeId stop_gradient(NodeId x);

  // ---- Shape and reduction builders ----
  NodeId sum(NodeId input);
  NodeId mean(NodeId input);
  NodeId sum_axis(NodeId input, int64_t axis);
  NodeId mean_axis(NodeId input, int64_t axis);
  NodeId prod_axis(NodeId input, int64_t axis);
  NodeId extremum_axis(NodeId input, int64_t axis, TensorExtremum kind);
  NodeId cumsum(NodeId input, int64_t axis, bool reverse);
  NodeId reshape(NodeId input, Shape target);
  NodeId broadcast_to(NodeId input, Shape target);
  NodeId transpose(NodeId input, const std::optional<std::vector<int64_t>>& axes);
  NodeId slice(NodeId input, uint64_t axis, uint64_t start, uint64_t length);
  NodeId slice_axis(NodeId input, int64_t axis, uint64_t start, uint64_t stop);
  NodeId pad_slice(NodeId input, Shape target, uint64_t axis, uint64_t start);
  NodeId concat(std::vector<NodeId> inputs, int64_t axis);
  NodeId gather(NodeId input, TensorIndexList indices, uint64_t axis);
  NodeId scatter_add(NodeId base, NodeId updates, TensorIndexList indices, uint64_t axis);

  // ---- Linear-algebra builders ----
  NodeId matmul(NodeId lhs, NodeId rhs);
  NodeId solve(NodeId matrix, NodeId rhs);
  NodeId cholesky(NodeId input);
  NodeId triangular(NodeId input, bool lower);
  NodeId linalg(NodeId input, LinalgKind kind);

  // ---- Text ----
  // One line per node in id order, joined by "\n".
  std::string lower_text() const;
  // A StableHLO module whose `main` returns `output`.
  std::string stablehlo_text(NodeId output) const;

  // ---- Regions (region/) ----
  // Every check passes before the one node (two for `scan`) is appended; a
  // failure leaves the graph unchanged.
  NodeId cond_with_captures(NodeId predicate, TensorCondExecutionPlan plan,
                            TensorCaptureList captures);
  NodeId while_loop(NodeId carry, TensorWhileExecutionPlan plan, TensorCaptureList captures);
  // "{role} binds {name} of dtype {} to a region input of dtype {}; ..."
  void check_region_binding_dtype(std::string_view role, std::string_view name, NodeId node,
                                  const TensorExecutionPlan& plan) const;
  // Refuses a bool `Input` of that name.
  void ensure_differentiable_input(std::string_view name) const;
  NodeId fori(NodeId carry, TensorForiExecutionPlan plan, TensorCaptureList captures);
  NodeId fori_jvp(NodeId carry, NodeId carry_tangent, TensorForiExecutionPlan plan,
                  TensorCaptureList captures, TensorCaptureList tangent_captures);
  NodeId fori_vjp(NodeId carry, NodeId output_cotangent, TensorForiExecutionPlan plan,
                  TensorCaptureList captures, TensorForiVjpTarget target, uint64_t group);
  NodeId fori_vjp_jvp(TensorForiVjpJvpExecutionPlan plan, TensorForiVjpJvpBindings bindings,
                      TensorForiVjpTarget target, uint64_t group);
  // (final carry node, stacked outputs node), consecutive ids sharing one group.
  std::pair<NodeId, NodeId> scan(NodeId carry, TensorScanExecutionPlan plan,
                                 TensorCaptureList captures);
  NodeId scan_vjp(TensorScanExecutionPlan plan, TensorScanVjpBindings bindings,
                  TensorScanVjpTarget target, uint64_t group);
  NodeId scan_vjp_jvp(TensorScanVjpJvpExecutionPlan plan, TensorScanVjpJvpBindings bindings,
                      TensorScanVjpTarget target, uint64_t group);
  // A node equal to `anchor` that depends on every named input, so pruning
  // keeps those inputs alive.
  NodeId retain_inputs(std::span<const std::string> names, NodeId anchor);

  // ---- Custom-rule calls (custom/custom_nodes.cpp) ----
  // One `Custom` node per rule output, all in one group.
  std::vector<NodeId> custom(std::shared_ptr<const TensorCustomRule> rule,
                             std::vector<NodeId> values, std::vector<NodeId> operands);
  // Members are (rule output, value node); no check of rule or operands.
  std::vector<NodeId> push_custom_group(std::shared_ptr<const TensorCustomRule> rule,
                                        std::vector<std::pair<uint64_t, NodeId>> members,
                                        std::vector<NodeId> operands);
  // Groups in ascending number, members in node order.
  static std::vector<TensorCustomGroup> custom_groups(const TensorNodeList& nodes);
  bool prefers_reverse_mode() const;
  bool has_reverse_only_custom_rule() const;

  // ---- Inlining (inline.cpp) ----
  // Splices the part of `callee` that `outputs` need into this graph, binding
  // callee inputs by name; returns the new ids of the outputs. (`inline` is a
  // keyword, hence the name.)
  std::vector<NodeId> inline_graph(const TensorIr& callee, const TensorInlineBindings& bindings,
                                   std::span<const NodeId> outputs);
  // Appends a copy of another graph's node with its operands (and group)
  // renumbered through the remaps.
  NodeId push_spliced(const TensorNode& node, const std::unordered_map<NodeId, NodeId>& node_remap,
                      std::unordered_map<uint64_t, uint64_t>& group_remap);
  // One flag per node: the roots and everything they reach through operands.
  std::vector<bool> reachable_from(std::span<const NodeId> roots) const;

  // ---- Batched inline (vmap.cpp, vmap_rules.cpp, region_batching/) ----
  // Every failure throws BatchingError (vmap.h).
  // Splices the part of `callee` that `outputs` need, re-emitting every node
  // that depends on a mapped binding with a leading batch axis of
  // `batch_size`; one (node, mapped) per output.
  std::vector<TensorBatched> inline_batched(const TensorIr& callee,
                                            const TensorBatchBindings& bindings,
                                            uint64_t batch_size, std::span<const NodeId> outputs);
  // A mapped value with unit axes inserted after the batch axis so that it
  // has `rank` + 1 axes; the node itself when it has at least that many.
  NodeId pad_batched(NodeId node, uint64_t rank);
  // Whether any element (all elements with `invert`) of a bool node is true,
  // over one axis or the whole tensor.
  NodeId bool_count_reduction(std::string_view op_name, NodeId node, std::optional<uint64_t> axis,
                              bool invert);
  // The batched form of one callee node with a mapped operand.
  TensorBatched push_batched(const TensorNode& node, const TensorIr& callee,
                             BatchingContext& context);
  TensorBatched push_batched_cond(const TensorNode& node, const BatchingContext& context);
  TensorBatched push_batched_loop(const TensorNode& node, BatchingContext& context);
  // Binds one caller node to one region input: an unmapped node is broadcast
  // for a mapped input; a mapped node cannot feed an unmapped one.
  NodeId bind_batched(NodeId node, bool node_mapped, bool input_mapped, uint64_t batch_size);
  // Each capture's caller node, bound as its name's membership in
  // `mapped_names` asks.
  TensorCaptureList bind_batched_captures(const TensorCaptureList& captures,
                                          const std::function<TensorBatched(NodeId)>& lookup,
                                          const std::set<std::string, std::less<>>& mapped_names,
                                          uint64_t batch_size);
  // The node with its first two axes exchanged.
  NodeId swap_leading_axes(NodeId node);
  // A stacked cotangent [B, steps, ...] or [steps, ...] as [steps, B, ...].
  NodeId bind_stacked_cotangent(NodeId node, bool mapped, uint64_t batch_size);

  // ---- Derivative builders shared by both modes (derivative_builders.h) ----
  std::pair<NodeId, std::optional<NodeId>> unary_math_jvp(UnaryMathKind kind, NodeId x,
                                                          NodeId tangent);
  UnaryChain unary_math_chain(UnaryMathKind kind, NodeId x, std::optional<NodeId> value);
  std::optional<NodeId> apply_unary_chain(const UnaryChain& chain, NodeId t);
  NodeId erf_derivative(NodeId x, double sign);
  std::pair<NodeId, NodeId> binary_math_jvp(BinaryMathKind kind, NodeId a, NodeId a_tangent,
                                            NodeId b, NodeId b_tangent);
  void binary_math_vjp(BinaryMathKind kind, NodeId a, NodeId b, NodeId value, NodeId cotangent,
                       bool left_wanted, bool right_wanted, BinaryMathSink& sink);
  NodeId pow_base_derivative(NodeId x, NodeId y);
  NodeId pow_exponent_derivative(NodeId x, NodeId y);
  std::pair<NodeId, NodeId> atan2_partials(NodeId y, NodeId x);
  NodeId fmod_y_partial(NodeId x, NodeId y, NodeId r);
  ExtremumIndicators extremum_axis_indicators(NodeId x, NodeId v, uint64_t axis);
  NodeId extremum_axis_jvp(NodeId x, NodeId v, NodeId tangent, uint64_t axis);
  NodeId extremum_axis_vjp(NodeId x, NodeId v, NodeId cotangent, uint64_t axis);
  NodeId sqrt_derivative(NodeId x, uint32_t order);
  NodeId gather_cotangent(NodeId base, NodeId cotangent, TensorIndexList indices, uint64_t axis);
  NodeId zeros_like_dtype(Shape shape, NodeId like);

  // ---- Linear-algebra derivative rules (vjp_linalg.cpp) ----
  NodeId linalg_jvp(NodeId a, NodeId value, NodeId tangent, LinalgKind kind);
  std::optional<NodeId> linalg_vjp(NodeId a, NodeId value, NodeId cotangent, LinalgKind kind);
  std::pair<NodeId, NodeId> qr_tall_jvp(NodeId q, NodeId r, NodeId tangent);
  NodeId qr_tall_vjp(NodeId q, NodeId r, std::optional<NodeId> q_cotangent,
                     std::optional<NodeId> r_cotangent);
  NodeId svd_gap_reciprocals(NodeId s);
  NodeId eigh_gap_reciprocals(NodeId w);
  NodeId identity_like(uint64_t n, NodeId like);
  NodeId matrix_transpose(NodeId x);
  NodeId matrix_columns(NodeId x, uint64_t start, uint64_t length);
  std::pair<NodeId, NodeId> row_and_column(NodeId v);
  NodeId strictly_lower(NodeId x);
  NodeId symmetric_part(NodeId x);
  NodeId matrix_diagonal(NodeId x);
  NodeId solve_right_upper_transposed(NodeId a, NodeId r);

  // ---- Cholesky derivative nodes and their expansion (cholesky/) ----
  NodeId cholesky_ad(std::vector<NodeId> operands, CholeskyAdKind kind);
  NodeId expanded_cholesky(NodeId x);
  NodeId expanded_cholesky_ad(std::span<const NodeId> operands, CholeskyAdKind kind);
  TensorCholeskyExpansion expand_all_cholesky() const;

  // ---- Symbolic reverse mode (vjp.h) ----
  SymbolicVjp symbolic_vjp(NodeId output, std::string_view cotangent_name) const;
  SymbolicVjpMany symbolic_vjp_many(
      std::vector<std::pair<NodeId, SymbolicCotangent>> requests) const;
  SymbolicVjpMany symbolic_vjp_many_impl(std::vector<std::pair<NodeId, SymbolicCotangent>> requests,
                                         bool prune) const;

  // ---- Symbolic forward mode (jvp.h) ----
  // The seed answers, for a non-bool source input, its tangent node in the
  // graph under construction, or nothing for a zero tangent.
  using SymbolicJvpSeed =
      std::function<std::optional<NodeId>(TensorIr& graph, const TensorNode& input, NodeId value)>;
  SymbolicJvp symbolic_jvp_many_with_seed(std::span<const NodeId> outputs,
                                          const SymbolicJvpSeed& seed) const;
  // (graph, value, tangent)
  std::tuple<TensorIr, NodeId, NodeId> symbolic_jvp(NodeId output,
                                                    std::string_view input_name) const;
  std::tuple<TensorIr, NodeId, NodeId> symbolic_jvp_with_tangent_inputs(
      NodeId output, const std::map<std::string, std::string, std::less<>>& tangent_inputs) const;
  SymbolicJvp symbolic_jvp_many_with_tangent_inputs(
      std::span<const NodeId> outputs,
      const std::map<std::string, std::string, std::less<>>& tangent_inputs) const;

  // ---- Numeric evaluation and differentiation on host values (numeric*.cpp) ----
  // Evaluates every node and returns the output's value; "node {} does not
  // exist" and the evaluator's messages.
  DynamicTensor evaluate(NodeId output, const TensorValueMap& inputs) const;
  // The gradients of value_and_vjp; the value is dropped.
  TensorValueMap vjp(NodeId output, const TensorValueMap& inputs, DynamicTensor cotangent) const;
  // Reverse mode on host values: the output's value and a gradient per input.
  std::pair<DynamicTensor, TensorValueMap> value_and_vjp(NodeId output,
                                                         const TensorValueMap& inputs,
                                                         DynamicTensor cotangent) const;
  // The values of several (output, cotangent) pairs, in order, and the summed
  // gradient of every non-bool input.
  std::pair<std::vector<DynamicTensor>, TensorValueMap> value_and_vjp_many(
      std::vector<std::pair<NodeId, DynamicTensor>> outputs, const TensorValueMap& inputs) const;
  // Forward mode on host values: (value, tangent) per requested output.
  std::vector<std::pair<DynamicTensor, DynamicTensor>> jvp_many(
      std::span<const NodeId> outputs, const TensorValueMap& inputs,
      const TensorValueMap& tangents) const;
  std::pair<DynamicTensor, DynamicTensor> jvp(NodeId output, const TensorValueMap& inputs,
                                              const TensorValueMap& tangents) const;
  // Forward mode of a graph that is inputs and one trailing `Solve`, with one
  // factorisation; none when the shortcut does not apply.
  std::optional<std::pair<DynamicTensor, DynamicTensor>> direct_solve_jvp(
      std::span<const NodeId> outputs, const TensorValueMap& inputs,
      const TensorValueMap& tangents) const;
  // Hyper-dual evaluation: value, tangents along u and v, and the mixed term
  // (second derivative along u and v plus first derivative along the mixed seeds).
  MixedTangent evaluate_mixed(NodeId output, const TensorValueMap& inputs,
                              const TensorValueMap& u_seeds, const TensorValueMap& v_seeds) const;
  MixedTangent evaluate_mixed_with_input_mixed(NodeId output, const TensorValueMap& inputs,
                                               const TensorValueMap& u_seeds,
                                               const TensorValueMap& v_seeds,
                                               const TensorValueMap& mixed_seeds) const;
  // Second derivatives of a scalar output with respect to one input.
  DynamicTensor hvp_scalar(NodeId output, std::string_view input_name, const TensorValueMap& inputs,
                           DynamicTensor tangent) const;
  // K rows of K values, in the input's flat element order.
  std::vector<std::vector<double>> hessian_scalar(NodeId output, std::string_view input_name,
                                                  const TensorValueMap& inputs) const;
  // The symbolic Hessian-vector-product graph of a scalar output.
  TensorHvpGraph scalar_hvp_graph(NodeId output, std::string_view input_name) const;
  // Whether the symbolic second-order graph stays finite for these inputs and
  // directions of this size.
  static bool supports_finite_symbolic_second_order(std::span<const TensorNode> nodes,
                                                    const TensorValueMap& inputs, double scale);
  DynamicTensor symbolic_hvp_scalar_through_regions(NodeId output, std::string_view input_name,
                                                    const TensorValueMap& inputs,
                                                    DynamicTensor tangent) const;
  std::vector<std::vector<double>> symbolic_hessian_scalar_through_regions(
      NodeId output, std::string_view input_name, const TensorValueMap& inputs,
      std::span<const uint64_t> input_shape) const;

  // ---- Fusion (fusion/fusion.h) ----
  // The fused kernel of one region rooted at `output` over the given operand
  // nodes, or none; see fusion::fused_kernel.
  std::optional<fusion::FusedKernel> fused_kernel(NodeId output,
                                                  std::span<const NodeId> operands) const;
};

// ---- Operation queries ----

// The lower-case name of an operation, as messages write it.
std::string_view tensor_op_name(const TensorOp& op);
// The node ids an operation reads, in operand order.
std::vector<NodeId> tensor_op_inputs(const TensorOp& op);
// One flag per node: true for every output and every node an output reaches
// through operands. The output ids must exist.
std::vector<bool> tensor_output_reachability(const TensorNodeList& nodes,
                                             std::span<const NodeId> outputs);

// ---- Text forms ----

// "tensor<2x3xf32>", "tensor<f64>", "tensor<5xi1>".
std::string format_tensor_type(std::span<const uint64_t> shape, TensorDType dtype);
// "[0, 2]"; past 8 entries "[0, 1, 2, 3, 4, 5, 6, 7, ...] (10 total)".
std::string format_index_list(std::span<const uint64_t> indices);

// The payload of a Constant or Region node. Only the unchecked push_node can
// leave it out; such a node is a broken graph, reported as a Panic ("constant
// node without a tensor", "region operation without a region node") instead
// of a read through a null pointer.
const DynamicTensor& constant_tensor(const ops::Constant& op);
const RegionNode& region_payload(const ops::Region& op);

// Debug forms, written into messages of other subsystems.
std::string constant_debug(const TensorConstant& constant);  // "TensorConstant(tensor<2xf32>)"
std::string op_debug(const TensorOp& op);                    // "Add { lhs: 3, rhs: 4 }"
std::string node_debug(const TensorNode& node);
std::string ir_debug(const TensorIr& ir);

}  // namespace karvel::tensor_ir
