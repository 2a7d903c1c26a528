// Device-loop generators not built yet: each refuses with a message.
#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda {

std::string cuda_scan_body_expression_in_half(const TensorScanExecutionPlan& plan, NodeId node,
                                              const CudaCapturePositions& positions,
                                              std::span<const uint64_t> lane_shape,
                                              std::string_view carry_variable,
                                              std::optional<CudaHalf> half) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_elementwise_plan_expression_with_index(const TensorExecutionPlan& plan,
                                                        NodeId node,
                                                        const CudaElementwiseBindings& bindings,
                                                        std::span<const uint64_t> lane_shape,
                                                        std::string_view index) {
  throw Error("CUDA device loops are not available");
}

uint64_t cuda_scan_packed_stride(std::span<const uint64_t> reference,
                                 std::span<const uint64_t> packed) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_scan_packed_half_lane(uint64_t half, uint64_t lanes) {
  throw Error("CUDA device loops are not available");
}

bool cuda_scan_uses_packed_halves(const TensorExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

bool cuda_shapes_match_without_leading_units(std::span<const uint64_t> a,
                                             std::span<const uint64_t> b) {
  throw Error("CUDA device loops are not available");
}

void cuda_fori_body_is_lowerable(const TensorForiExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

void cuda_scan_body_is_lowerable(const TensorScanExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

CudaCapturePositions cuda_capture_positions(const TensorCaptureList& captures) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_fori_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                         const TensorCaptureList& captures) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_scan_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                         const TensorCaptureList& captures) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_fori_jvp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                             const TensorCaptureList& captures) {
  throw Error("CUDA device loops are not available");
}

std::pair<std::string, std::string> cuda_fori_jvp_expressions(const TensorForiExecutionPlan& plan,
                                                              const TensorCaptureList& captures) {
  throw Error("CUDA device loops are not available");
}

std::map<std::string, std::string, std::less<>> cuda_fori_jvp_tangent_names(
    const TensorForiExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

void cuda_fori_jvp_is_lowerable(const TensorForiExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

std::optional<uint64_t> cuda_loop_checkpoint_block(
    uint64_t lower, uint64_t upper, std::span<const uint64_t> carry_shape,
    const TensorCaptureShapes& external_captures,
    std::optional<std::span<const uint64_t>> step_output_shape, bool enabled) {
  throw Error("CUDA device loops are not available");
}

std::optional<uint64_t> cuda_loop_tape_states(uint64_t lower, uint64_t upper,
                                              std::optional<uint64_t> block) {
  throw Error("CUDA device loops are not available");
}

std::pair<std::string, std::string> cuda_loop_tape_source(
    uint64_t lower, uint64_t upper, std::string_view count_name, std::string_view step,
    std::optional<std::string_view> tangent_step, std::optional<uint64_t> block) {
  throw Error("CUDA device loops are not available");
}

std::optional<CudaValidationError> validate_cuda_plan(const TensorExecutionPlan&) {
  return std::nullopt;
}

std::optional<CudaValidationError> validate_cuda_float64_plan(const TensorExecutionPlan&) {
  return std::nullopt;
}

CudaLoopLowering cuda_fused_loop_lowering(const TensorOp&) {
  return {CudaLoopLowering::Outcome::NotCandidate, {}};
}

}  // namespace karvel::tensor_ir::cuda
