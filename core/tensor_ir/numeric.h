#pragma once
// Numeric differentiation and reference evaluation on host values: what the
// plan interpreter and the plan entry points use. Derivatives take a graph
// (a plan's graph view shares the plan's lists) and evaluate it without
// CPU fusion.
//
// Every failing call throws karvel::Error with its message.

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor_ir/dtype.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir {

// ---- reverse mode (numeric_reverse.cpp) ----

// The nodes whose forward values the reverse sweep reads: the requested
// outputs below the node count, and every value-reading node reachable from
// them with its operands; ascending.
std::vector<NodeId> tensor_reverse_retained_primals(
    const TensorNodeList& nodes, std::span<const std::pair<NodeId, DynamicTensor>> outputs);

// ---- linear-algebra derivatives (numeric_linalg.cpp) ----

// Modes of evaluate_linalg_derivative; any other code is second order.
inline constexpr uint8_t kLinalgDirection = 0;
inline constexpr uint8_t kLinalgCotangent = 1;
inline constexpr uint8_t kLinalgSecondOrder = 2;
// The derivative of one `Linalg` output on host values. Operands: direction
// (matrix, direction), cotangent (matrix, cotangent), second order (matrix,
// direction, second, mixed).
DynamicTensor evaluate_linalg_derivative(LinalgKind kind, uint8_t mode,
                                         std::span<const DynamicTensor* const> operands);

// The graph with every `Cholesky` and `CholeskyAd` node rewritten into
// primitive operations, and the old-to-new id table.
std::pair<TensorIr, std::vector<NodeId>> expand_cholesky_derivatives(const TensorIr& graph);

// ---- solve replay (numeric_solve_replay.cpp) ----

// One elimination with row pivoting of a finite, non-triangular n×n matrix
// (n ≥ 2), replayed on right-hand sides; every step declines (no result)
// rather than produce a non-finite number.
struct SolveReplayPlan {
  std::vector<double> factors;  // row-major: U on and above the diagonal, multipliers below
  std::vector<uint64_t> pivots;
  uint64_t order = 0;

  static std::optional<SolveReplayPlan> for_finite_dense(const DynamicTensor& matrix);
  // A float64 tensor of the right-hand side's shape [n, k].
  std::optional<DynamicTensor> solve_finite(const DynamicTensor& rhs) const;
};

// The four-part solve with one factorisation of the matrix's value; none when
// the replay declines. Throws the solve shape messages.
std::optional<MixedTangent> solve_reusing_finite_factor(const MixedTangent& matrix,
                                                        const MixedTangent& rhs);

// ---- second order (numeric_hessian.cpp) ----

// The Hessian-vector-product graph: evaluated with the cotangent input bound
// to a float64 scalar c and the tangent input to t, `product` is c·H·t.
struct TensorHvpGraph {
  std::string cotangent_name;
  TensorIr graph;
  NodeId product = 0;
  std::string tangent_name;
};

// The base name with "_" appended until no `Input` node of the list has it.
std::string fresh_tensor_input_name(std::span<const TensorNode> nodes, std::string_view base);

// ---- value bookkeeping shared by the numeric passes (numeric_eval.cpp) ----

// The named input (shared); "missing input {}", "input {} has shape {}, expected {}".
DynamicTensor input_value(const TensorValueMap& inputs, std::string_view name,
                          std::span<const uint64_t> shape);
// The named tangent (shared, dtype kept), or float64 zeros of the shape when
// absent; "input tangent {} has shape {}, expected {}".
DynamicTensor input_tangent_or_zero(const TensorValueMap& tangents, std::string_view name,
                                    std::span<const uint64_t> shape);
// Adds a cotangent contribution into a slot: an empty slot takes it, a filled
// one sums (in place when add_assign can). A failed sum leaves the slot as it was.
void accumulate(std::optional<DynamicTensor>& slot, DynamicTensor contribution);

// A conditional's predicate: true for a nonzero element. "conditional
// predicate must be scalar, got shape {}", "scalar conditional predicate has
// no value", "conditional predicate must be finite".
bool tensor_scalar_predicate(const DynamicTensor& predicate);
// Each capture name to a copy of its node's value; "conditional capture node
// {} has no evaluated value". The first form reads a dense value list, the
// second a list whose values may already be released.
TensorValueMap tensor_cond_capture_values(const TensorCaptureList& captures,
                                          std::span<const DynamicTensor> values);
TensorValueMap tensor_forward_capture_values(const TensorCaptureList& captures,
                                             std::span<const std::optional<DynamicTensor>> values);

// (value, tangent) of `output`; "output node {} has no value".
std::pair<DynamicTensor, DynamicTensor> numeric_jvp(const TensorIr& graph, NodeId output,
                                                    const TensorValueMap& inputs,
                                                    const TensorValueMap& input_tangents);
// (value, gradients by input name); "single-output VJP produced no value".
std::pair<DynamicTensor, TensorValueMap> numeric_value_and_vjp(const TensorIr& graph, NodeId output,
                                                               const TensorValueMap& inputs,
                                                               DynamicTensor output_cotangent);
// "multi-output VJP requires at least one output".
std::pair<std::vector<DynamicTensor>, TensorValueMap> numeric_value_and_vjp_many(
    const TensorIr& graph, std::vector<std::pair<NodeId, DynamicTensor>> cotangents,
    const TensorValueMap& inputs);
DynamicTensor numeric_hvp_scalar(const TensorIr& graph, NodeId output, std::string_view input_name,
                                 const TensorValueMap& inputs, DynamicTensor input_tangent);
std::vector<std::vector<double>> numeric_hessian_scalar(const TensorIr& graph, NodeId output,
                                                        std::string_view input_name,
                                                        const TensorValueMap& inputs);

}  // namespace karvel::tensor_ir
