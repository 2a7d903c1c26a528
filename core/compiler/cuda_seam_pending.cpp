// The CUDA backend of this build until the CUDA runtime is built: it makes
// the checks a compile makes before any device is touched (the plan
// validators, then the driver, then NVRTC, each library probed through the
// loader seam) and stops there. On a machine without a driver every compile
// therefore fails with the driver-missing message, after the validators have
// had their say. The runtime issue replaces this file.

#include <set>

#include "compiler/cuda_seam.h"
#include "support/error.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda_real/library.h"

namespace karvel::compiler {
namespace {

std::optional<CudaRefusal> refusal_of(std::optional<tensor_ir::cuda::CudaValidationError> error) {
  if (!error) return std::nullopt;
  return CudaRefusal{std::move(error->op), std::move(error->message)};
}

class PendingCudaBackend final : public CudaBackendSeam {
 public:
  std::optional<CudaRefusal> validate_plan(const TensorExecutionPlan& plan) override {
    return refusal_of(tensor_ir::cuda::validate_cuda_plan(plan));
  }
  std::optional<CudaRefusal> validate_float64_plan(const TensorExecutionPlan& plan) override {
    return refusal_of(tensor_ir::cuda::validate_cuda_float64_plan(plan));
  }
  // A compile validates the plan itself: a refusal arrives as its message,
  // the operation label dropped.
  SharedCudaPlan compile_float32(TensorExecutionPlan plan, uint64_t) override {
    compile_in_context(plan);
  }
  SharedCudaPlan compile_float64(TensorExecutionPlan plan, uint64_t) override {
    if (auto refusal = validate_float64_plan(plan)) throw Error(refusal->message);
    compile_in_context(plan);
  }
  std::shared_ptr<CudaDataParallelPlan> compile_data_parallel(
      TensorExecutionPlan, const std::vector<uint64_t>& device_ordinals) override {
    if (device_ordinals.size() < 2) {
      throw Error("CUDA data-parallel execution requires at least two device ordinals");
    }
    std::set<uint64_t> seen;
    for (uint64_t ordinal : device_ordinals) {
      if (!seen.insert(ordinal).second) {
        throw Error("CUDA data-parallel device ordinals must be unique");
      }
    }
    tensor_ir::cuda::ensure_cuda_driver_available();
    throw Error("CUDA data-parallel compilation is not available");
  }

 private:
  [[noreturn]] void compile_in_context(const TensorExecutionPlan& plan) {
    if (auto refusal = validate_plan(plan)) throw Error(refusal->message);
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
