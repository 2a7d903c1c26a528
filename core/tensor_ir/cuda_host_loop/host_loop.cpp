#include "tensor_ir/cuda_host_loop/host_loop.h"

namespace karvel::tensor_ir::host_loop {

const char* const kCudaHostLoopsUnavailable = "CUDA host-driven region loops are not available";

std::set<NodeId> cuda_host_driven_nodes(const TensorExecutionPlan&) {
  return {};
}

std::optional<cuda::CudaValidationError> validate_cuda_host_loop(const TensorOp&) {
  return cuda::CudaValidationError{"loop", kCudaHostLoopsUnavailable};
}

}  // namespace karvel::tensor_ir::host_loop
