#include "compiler/cuda_seam.h"

#include <atomic>

namespace karvel::compiler {
namespace {
std::atomic<CudaBackendSeam*> installed_backend{nullptr};
}  // namespace

CudaBackendSeam& cuda_backend() {
  CudaBackendSeam* backend = installed_backend.load();
  return backend ? *backend : built_in_cuda_backend();
}

ScopedCudaBackend::ScopedCudaBackend(CudaBackendSeam& backend)
    : previous_(installed_backend.exchange(&backend)) {}

ScopedCudaBackend::~ScopedCudaBackend() {
  installed_backend.store(previous_);
}

}  // namespace karvel::compiler
