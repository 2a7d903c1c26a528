// The emulated cuBLAS: handles bound to a stream of the emulated driver and
// single- and double-precision GEMM, plain and strided-batched, column-major
// as the real library. The product runs as work on the handle's stream, so
// the driver's deferred mode and stream capture apply to it like to a kernel.
// The scalars alpha and beta are host values read during the call (the
// default pointer mode) or device memory read when the product runs.

#include <type_traits>

#include "dense_routines.h"
#include "emu_internal.h"
#include "library_api.h"
#include "library_support.h"

KARVEL_EMU_CUBLAS_ENTRY_POINTS(KARVEL_EMU_DECLARE_EXPORT)

namespace karvel::emu {

struct cublasContext {
  int device = -1;
  cudaStream_t stream = nullptr;  // null: the default stream of the current context
  int pointer_mode = CUBLAS_POINTER_MODE_HOST;
};

namespace {

LiveObjects handles;

bool live(cublasHandle_t handle) {
  return handles.contains(handle);
}

template <typename T>
int gemm(const char* name, cublasHandle_t handle, int transa, int transb, int m, int n, int k,
         const T* alpha, const T* a, int lda, long long stride_a, const T* b, int ldb,
         long long stride_b, const T* beta, T* c, int ldc, long long stride_c, int batch) {
  if (auto status = injected_failure(name)) return *status;
  if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!gemm_arguments_valid(transa, transb, m, n, k, lda, ldb, ldc) || batch < 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (m == 0 || n == 0 || batch == 0) return CUBLAS_STATUS_SUCCESS;
  if (!alpha || !beta) return CUBLAS_STATUS_INVALID_VALUE;
  const bool device_scalars = handle->pointer_mode == CUBLAS_POINTER_MODE_DEVICE;
  // In host mode the scalars are read during the call, not when the product
  // runs; a scalar in device memory would crash the real library, which
  // reads it on the host. In device mode they are read in stream order, and
  // a host scalar would be an illegal address on the device.
  DeviceRanges scalars(handle->device);
  if (device_scalars) {
    scalars.add(alpha, 1, sizeof(T));
    scalars.add(beta, 1, sizeof(T));
    if (!scalars.valid()) return CUBLAS_STATUS_INVALID_VALUE;
  } else if (check_pointer(alpha, sizeof(T), -1) != PointerCheck::unknown ||
             check_pointer(beta, sizeof(T), -1) != PointerCheck::unknown) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  const T alpha_value = device_scalars ? T(0) : *alpha, beta_value = device_scalars ? T(0) : *beta;

  ResolvedStream stream = resolve_stream(handle->stream);
  if (stream.status != 0 || stream.device != handle->device) return CUBLAS_STATUS_EXECUTION_FAILED;

  const bool trans_a = transa != CUBLAS_OP_N, trans_b = transb != CUBLAS_OP_N;
  DeviceRanges ranges(handle->device);
  // Device scalars are unknown until the product runs: A and B count as read.
  if ((device_scalars || alpha_value != T(0)) && k > 0) {
    ranges.add_batch(a, column_major_extent(trans_a ? k : m, trans_a ? m : k, lda), stride_a, batch,
                     sizeof(T));
    ranges.add_batch(b, column_major_extent(trans_b ? n : k, trans_b ? k : n, ldb), stride_b, batch,
                     sizeof(T));
  }
  ranges.add_batch(c, column_major_extent(m, n, ldc), stride_c, batch, sizeof(T));
  if (!ranges.valid()) return CUBLAS_STATUS_EXECUTION_FAILED;

  OpInfo op = library_op("gemm", name);
  op.dims = {transa, transb, m, n, k, lda, ldb, ldc, stride_a, stride_b, stride_c, batch};
  auto work = [=]() -> int {
    if (!ranges.valid() || !scalars.valid()) return kIllegalAddress;
    const T alpha_now = device_scalars ? *alpha : alpha_value;
    const T beta_now = device_scalars ? *beta : beta_value;
    for (int i = 0; i < batch; ++i) {
      gemm_column_major<T>(trans_a, trans_b, m, n, k, alpha_now, a + i * stride_a, lda,
                           b + i * stride_b, ldb, beta_now, c + i * stride_c, ldc);
    }
    return 0;
  };
  return enqueue(stream.stream, op, work) == 0 ? CUBLAS_STATUS_SUCCESS
                                               : CUBLAS_STATUS_EXECUTION_FAILED;
}

}  // namespace
}  // namespace karvel::emu

using namespace karvel::emu;

int cublasCreate_v2(cublasHandle_t* handle) {
  if (auto status = injected_failure("cublasCreate_v2")) return *status;
  if (!handle) return CUBLAS_STATUS_INVALID_VALUE;
  // The real library would quietly initialise device 0; a caller that has not
  // made its context current is told instead.
  int device = current_device();
  if (device < 0) return CUBLAS_STATUS_NOT_INITIALIZED;
  auto* created = new cublasContext{device, nullptr, CUBLAS_POINTER_MODE_HOST};
  handles.insert(created);
  *handle = created;
  return CUBLAS_STATUS_SUCCESS;
}

int cublasDestroy_v2(cublasHandle_t handle) {
  if (auto status = injected_failure("cublasDestroy_v2")) return *status;
  if (!handles.erase(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // Destroying a handle waits for the device, as the real one does; during a
  // capture that wait invalidates it. An asynchronous failure stays for the
  // stream's owner to see.
  ResolvedStream stream = resolve_stream(handle->stream);
  if (stream.status == 0) {
    if (stream_is_capturing(stream.stream)) {
      synchronize_stream(stream.stream);
    } else {
      flush_stream(stream.stream);
    }
  }
  delete handle;
  return CUBLAS_STATUS_SUCCESS;
}

int cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
  if (auto status = injected_failure("cublasSetStream_v2")) return *status;
  if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  handle->stream = stream;
  return CUBLAS_STATUS_SUCCESS;
}

int cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream) {
  if (auto status = injected_failure("cublasGetStream_v2")) return *status;
  if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!stream) return CUBLAS_STATUS_INVALID_VALUE;
  *stream = handle->stream;
  return CUBLAS_STATUS_SUCCESS;
}

int cublasSetPointerMode_v2(cublasHandle_t handle, int mode) {
  if (auto status = injected_failure("cublasSetPointerMode_v2")) return *status;
  if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  handle->pointer_mode = mode;
  return CUBLAS_STATUS_SUCCESS;
}

int cublasGetPointerMode_v2(cublasHandle_t handle, int* mode) {
  if (auto status = injected_failure("cublasGetPointerMode_v2")) return *status;
  if (!live(handle)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!mode) return CUBLAS_STATUS_INVALID_VALUE;
  *mode = handle->pointer_mode;
  return CUBLAS_STATUS_SUCCESS;
}

int cublasSgemm_v2(cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                   const float* alpha, const float* a, int lda, const float* b, int ldb,
                   const float* beta, float* c, int ldc) {
  return gemm<float>("cublasSgemm_v2", handle, transa, transb, m, n, k, alpha, a, lda, 0, b, ldb, 0,
                     beta, c, ldc, 0, 1);
}

int cublasDgemm_v2(cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                   const double* alpha, const double* a, int lda, const double* b, int ldb,
                   const double* beta, double* c, int ldc) {
  return gemm<double>("cublasDgemm_v2", handle, transa, transb, m, n, k, alpha, a, lda, 0, b, ldb,
                      0, beta, c, ldc, 0, 1);
}

int cublasSgemmStridedBatched(cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                              const float* alpha, const float* a, int lda, long long stride_a,
                              const float* b, int ldb, long long stride_b, const float* beta,
                              float* c, int ldc, long long stride_c, int batch_count) {
  return gemm<float>("cublasSgemmStridedBatched", handle, transa, transb, m, n, k, alpha, a, lda,
                     stride_a, b, ldb, stride_b, beta, c, ldc, stride_c, batch_count);
}

int cublasDgemmStridedBatched(cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                              const double* alpha, const double* a, int lda, long long stride_a,
                              const double* b, int ldb, long long stride_b, const double* beta,
                              double* c, int ldc, long long stride_c, int batch_count) {
  return gemm<double>("cublasDgemmStridedBatched", handle, transa, transb, m, n, k, alpha, a, lda,
                      stride_a, b, ldb, stride_b, beta, c, ldc, stride_c, batch_count);
}
