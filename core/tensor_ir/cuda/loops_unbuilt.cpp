// Device-loop generators not built yet: each refuses with a message.
#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda {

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
