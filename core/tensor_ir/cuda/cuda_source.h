#pragma once
// CUDA C source generation: a frozen plan becomes one single-precision
// translation unit (a fixed header of helper kernels, then one kernel per
// computed node), plus the fused elementwise kernels and the float64 rewrite.
// Every generator is a pure function of its arguments; a failure throws
// karvel::Error with its message and no partial text escapes.
//
// Shape-derived numbers are compiled into the text, so a program is valid
// only for the shapes of the plan it was made from.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

// ---- Elementwise formulas (formulas.cpp) ----

// Hands out the CUDA text of an operand's value, or throws.
using CudaOperandRenderer = std::function<std::string(NodeId)>;

// The float32 expression of one elementwise operation over rendered operands;
// none for an operation that is not an elementwise formula.
std::optional<std::string> cuda_elementwise_formula(const TensorOp& op,
                                                    const CudaOperandRenderer& render);
// "{}f" when the value is exact in float32, else "((float){})".
std::string cuda_scalar_literal(double value);
// The n-th derivative of the square root of `operand`; 0 at 0, NaN below.
std::string cuda_sqrt_derivative_expression(std::string_view operand, uint32_t order);
// The formula with every operand read as "karvel_value_{}".
std::optional<std::string> cuda_scalar_expression(const TensorOp& op);

// ---- Fused elementwise kernels (fused_source.cpp) ----

// One line per computed node and the closing output store.
std::string cuda_dag_statements(const TensorNodeList& nodes, NodeId output,
                                const std::optional<std::set<NodeId>>& region_inputs);
std::string cuda_broadcast_offset_function_named(std::string_view name,
                                                 std::span<const uint64_t> output_shape,
                                                 std::span<const uint64_t> input_shape);
// The region kernels and the single fused unit are members of the plan:
// TensorExecutionPlan::cuda_fusion_region_source and ::cuda_source.

}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir::cuda {

// ---- Names ----

// "karvel_node_{}"
std::string cuda_node_function_name(NodeId id);
// The lower-case operation name of CUDA messages.
std::string cuda_op_name(const TensorOp& op);

// ---- Formulas of the per-node and loop settings (formulas.cpp) ----

// The formula over operand texts handed out in call order; "CUDA node {}
// reads a missing operand {}" past the end of the list.
std::optional<std::string> cuda_node_formula(const TensorOp& op, NodeId node,
                                             const std::vector<std::string>& operands);
// As cuda_elementwise_formula, without erfc (never inside a device loop).
std::optional<std::string> cuda_loop_formula(const TensorOp& op,
                                             const tensor_ir::CudaOperandRenderer& render);

// ---- Node kernel templates (node_kernels.cpp, reduction_kernels.cpp, movement_kernels.cpp) ----

// The operand element that an element of `indexed` at `index` reads under broadcasting.
std::string cuda_offset_expression_with_index(std::span<const uint64_t> indexed,
                                              std::span<const uint64_t> operand,
                                              std::string_view index);
std::string cuda_elementwise_node_kernel(const TensorExecutionPlan& plan, NodeId id,
                                         std::string_view name, uint64_t count);
// "CUDA device program does not support non-finite constants"
std::string cuda_fill_kernel(std::string_view name, double value);

std::string cuda_matmul_batch_offset_source(std::string_view operand,
                                            std::span<const uint64_t> output_batch,
                                            std::span<const uint64_t> operand_shape);
std::string cuda_matmul_kernel(const TensorExecutionPlan& plan, NodeId id, std::string_view name,
                               uint64_t count);
// Whether the rank-2 product is large enough for the tiled kernel.
bool cuda_matmul_uses_tiles(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs,
                            std::span<const uint64_t> out);
struct CudaMatmulBiasTanh {
  NodeId lhs, rhs, bias;
  uint64_t rows, inner, cols;
  bool operator==(const CudaMatmulBiasTanh&) const = default;
};
std::optional<CudaMatmulBiasTanh> cuda_matmul_bias_tanh_epilogue(const TensorExecutionPlan& plan);

std::string cuda_axis_reduction_base(NodeId id, std::span<const uint64_t> input_shape,
                                     std::span<const uint64_t> output_shape, uint64_t axis);
std::string cuda_extremum_fold(TensorExtremum kind, std::string_view accumulator,
                               std::string_view lane);
std::string cuda_reduction_kernel(const TensorExecutionPlan& plan, NodeId id,
                                  std::string_view name);

// "CUDA index table entry {} exceeds u32"
std::string cuda_index_table(std::span<const uint64_t> entries);
std::string cuda_movement_kernel(const TensorExecutionPlan& plan, NodeId id, std::string_view name);

// ---- Header kernels (header_kernels.cpp) ----

const std::string& cuda_powi_helper_source();
const std::string& cuda_transpose_copy_source();
const std::string& cuda_linalg_helpers_first_block();
const std::string& cuda_linalg_helpers_second_block();

// ---- Cholesky kernels (cholesky_kernels.cpp) ----

std::string cuda_cholesky_kernel(std::string_view name, uint64_t n);
namespace cholesky_backend {
std::string ad_source(std::string_view name, uint64_t n, CholeskyAdKind kind);
}

// ---- The program (program_source.cpp) ----

std::string cuda_program_source(const TensorExecutionPlan& plan,
                                const std::set<NodeId>& host_driven);

}  // namespace karvel::tensor_ir::cuda
