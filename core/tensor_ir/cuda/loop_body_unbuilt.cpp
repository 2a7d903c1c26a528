// The fori body renderer is not built yet: it refuses with a message.
#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda {

std::string cuda_fori_body_expression(const TensorForiExecutionPlan&, NodeId,
                                      const CudaCapturePositions&, std::span<const uint64_t>) {
  throw Error("CUDA device loops are not available");
}

}  // namespace karvel::tensor_ir::cuda
