#pragma once
// The element type of the CUDA backend: one generic backend serves float32
// and float64 plans through `CudaReal<float>` and `CudaReal<double>`. Every
// kernel text is generated in single precision; the float64 instance turns
// the finished translation unit into double precision with one rewrite.

#include <cstdint>
#include <string>
#include <vector>

#include "tensor_ir/cuda_real/library.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir::cuda {

// cuBLAS's operation codes.
enum class CublasOperation : int { N = 0, T = 1 };

// cuBLAS's column-major GEMM parameters: c = alpha * op(a) op(b) + beta * c.
template <typename T>
struct CudaGemmConfig {
  CublasOperation transa = CublasOperation::N;
  CublasOperation transb = CublasOperation::N;
  int32_t m = 0, n = 0, k = 0;
  T alpha = 1;
  int32_t lda = 0, ldb = 0;
  T beta = 0;
  int32_t ldc = 0;
};

// The same over `batch_count` matrices lying the given element strides apart.
template <typename T>
struct CudaGemmStridedBatchedConfig {
  CudaGemmConfig<T> gemm;
  int32_t batch_count = 0;
  int64_t stride_a = 0, stride_b = 0, stride_c = 0;
};

// cuBLAS status codes: 0 is success. The handle's lock is held by the caller;
// the work runs on the stream bound to the handle. An entry point the library
// lacks answers CUBLAS_STATUS_NOT_INITIALIZED.
int cublas_gemm(CublasHandle& handle, const CudaGemmConfig<float>& config, const float* a,
                const float* b, float* c);
int cublas_gemm(CublasHandle& handle, const CudaGemmConfig<double>& config, const double* a,
                const double* b, double* c);
int cublas_gemm_strided_batched(CublasHandle& handle,
                                const CudaGemmStridedBatchedConfig<float>& config, const float* a,
                                const float* b, float* c);
int cublas_gemm_strided_batched(CublasHandle& handle,
                                const CudaGemmStridedBatchedConfig<double>& config, const double* a,
                                const double* b, double* c);

// The double-precision form of a single-precision translation unit. Throws
// "CUDA float64 lowering cannot rewrite the single-precision identifier {} of
// a generated kernel" for a single-precision name it does not know how to widen.
std::string cuda_float64_source(std::string text);

template <typename T>
struct CudaReal;

template <>
struct CudaReal<float> {
  // Borrowed from a float32 storage without a signalling NaN, else converted.
  static HostElements<float> host_values(const HostTensorStorage& storage) {
    return storage.to_f32();
  }
  static int gemm(CublasHandle& handle, const CudaGemmConfig<float>& config, const float* a,
                  const float* b, float* c) {
    return cublas_gemm(handle, config, a, b, c);
  }
  static int gemm_strided_batched(CublasHandle& handle,
                                  const CudaGemmStridedBatchedConfig<float>& config, const float* a,
                                  const float* b, float* c) {
    return cublas_gemm_strided_batched(handle, config, a, b, c);
  }
  static HostTensorStorage host_storage(std::vector<float> values, TensorDType dtype) {
    return HostTensorStorage::from_f32(std::move(values), dtype);
  }
  static std::string program_source(std::string text) { return text; }
};

template <>
struct CudaReal<double> {
  static HostElements<double> host_values(const HostTensorStorage& storage) {
    return storage.to_f64();
  }
  static int gemm(CublasHandle& handle, const CudaGemmConfig<double>& config, const double* a,
                  const double* b, double* c) {
    return cublas_gemm(handle, config, a, b, c);
  }
  static int gemm_strided_batched(CublasHandle& handle,
                                  const CudaGemmStridedBatchedConfig<double>& config,
                                  const double* a, const double* b, double* c) {
    return cublas_gemm_strided_batched(handle, config, a, b, c);
  }
  static HostTensorStorage host_storage(std::vector<double> values, TensorDType dtype) {
    return HostTensorStorage::from_f64(std::move(values), dtype);
  }
  static std::string program_source(std::string text) {
    return cuda_float64_source(std::move(text));
  }
};

}  // namespace karvel::tensor_ir::cuda
