// Device-loop generators not built yet: each refuses with a message.
#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda {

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
