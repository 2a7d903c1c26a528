// The CUDA backend of this build until the CUDA runtime is built: it checks
// what it can (the driver, then NVRTC, each probed through the loader seam)
// and stops there. The plan validators belong to the CUDA source generator;
// until it is built they refuse nothing, so a compile reaches the library
// checks. The runtime issue replaces this file.

#include "compiler/cuda_seam.h"
#include "support/error.h"
#include "tensor_ir/cuda_real/library.h"

namespace karvel::compiler {
namespace {

class PendingCudaBackend final : public CudaBackendSeam {
 public:
  std::optional<CudaRefusal> validate_plan(const TensorExecutionPlan&) override {
    return std::nullopt;
  }
  std::optional<CudaRefusal> validate_float64_plan(const TensorExecutionPlan&) override {
    return std::nullopt;
  }
  SharedCudaPlan compile_float32(TensorExecutionPlan, uint64_t) override { unavailable(); }
  SharedCudaPlan compile_float64(TensorExecutionPlan, uint64_t) override { unavailable(); }
  std::shared_ptr<CudaDataParallelPlan> compile_data_parallel(
      TensorExecutionPlan, const std::vector<uint64_t>&) override {
    tensor_ir::cuda::ensure_cuda_driver_available();
    throw Error("CUDA data-parallel compilation is not available");
  }

 private:
  [[noreturn]] static void unavailable() {
    tensor_ir::cuda::ensure_cuda_driver_available();
    tensor_ir::cuda::ensure_nvrtc_runtime_available();
    throw Error("CUDA plan compilation is not available");
  }
};

}  // namespace

CudaBackendSeam& built_in_cuda_backend() {
  static PendingCudaBackend backend;
  return backend;
}

}  // namespace karvel::compiler
