// Device-loop generators not built yet: each refuses with a message.
#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda {

TensorExecutionPlan cuda_fori_vjp_plan(const TensorForiExecutionPlan& plan,
                                       const TensorForiVjpTarget& target) {
  throw Error("CUDA device loops are not available");
}

TensorExecutionPlan cuda_scan_vjp_plan(const TensorScanExecutionPlan& plan,
                                       const TensorScanVjpTarget& target, uint64_t output,
                                       std::string_view cotangent_name) {
  throw Error("CUDA device loops are not available");
}

std::pair<TensorExecutionPlan, TensorExecutionPlan> cuda_scan_vjp_plans(
    const TensorScanExecutionPlan& plan, const TensorScanVjpTarget& target) {
  throw Error("CUDA device loops are not available");
}

std::optional<NodeId> cuda_scan_direct_broadcast_output_input(const TensorScanExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

NodeId cuda_vjp_elementwise_output_node(const TensorNodeList& nodes, NodeId output,
                                        std::span<const uint64_t> target_shape,
                                        std::span<const uint64_t> lane_shape) {
  throw Error("CUDA device loops are not available");
}

std::vector<CudaLoopGroupMember<TensorForiVjpTarget>> cuda_fori_vjp_group(
    const TensorExecutionPlan& plan, uint64_t group) {
  throw Error("CUDA device loops are not available");
}

std::vector<CudaLoopGroupMember<TensorScanVjpTarget>> cuda_scan_vjp_group(
    const TensorExecutionPlan& plan, uint64_t group) {
  throw Error("CUDA device loops are not available");
}

std::vector<CudaLoopGroupMember<TensorScanVjpTarget>> cuda_scan_vjp_jvp_group(
    const TensorExecutionPlan& plan, uint64_t group) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_fori_vjp_node_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                             const TensorCaptureList& captures,
                                             const TensorForiVjpTarget& target) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_scan_vjp_node_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                             const TensorCaptureList& captures,
                                             const TensorScanVjpTarget& target) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_fori_vjp_group_kernel_source(NodeId id, const TensorForiExecutionPlan& plan,
                                              const TensorCaptureList& captures,
                                              std::span<const TensorForiVjpTarget> targets) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_scan_vjp_group_kernel_source(NodeId id, const TensorScanExecutionPlan& plan,
                                              const TensorCaptureList& captures,
                                              std::span<const TensorScanVjpTarget> targets) {
  throw Error("CUDA device loops are not available");
}

void cuda_fori_vjp_jvp_is_lowerable(const TensorForiVjpJvpExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

void cuda_scan_vjp_jvp_is_lowerable(const TensorScanVjpJvpExecutionPlan& plan) {
  throw Error("CUDA device loops are not available");
}

TensorExecutionPlan cuda_scan_vjp_jvp_direct_broadcast_output_directional_plan(
    const TensorScanVjpJvpExecutionPlan& plan, const TensorScanVjpTarget& target) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_fori_vjp_jvp_node_kernel_source(NodeId id,
                                                 const TensorForiVjpJvpExecutionPlan& plan,
                                                 const TensorCaptureList& captures,
                                                 const TensorForiVjpTarget& target) {
  throw Error("CUDA device loops are not available");
}

std::string cuda_scan_vjp_jvp_group_kernel_source(NodeId id,
                                                  const TensorScanVjpJvpExecutionPlan& plan,
                                                  const TensorCaptureList& captures,
                                                  std::span<const TensorScanVjpTarget> targets) {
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
