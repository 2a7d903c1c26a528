#pragma once
// The entry points the emulated cuBLAS, cuSOLVER and NCCL export, declared by
// us: the prototypes as the vendors publish them, with enumerations passed as
// `int` and handles as pointers to structs of our own that bear the vendors'
// names. No vendor header is included here; tests/cuda_emulator/abi_check.cpp
// compares every alias below with the toolkit's own prototype, and each
// library's source declares its definitions through these aliases, so a
// definition that drifts from the alias does not compile.
//
// Each library has an X-macro list of its entry points; `<name>_fn` is the
// pointer type of entry point `<name>`.

#include <cstddef>

namespace karvel::emu {

// Opaque handles, named as the vendors name them.
struct CUstream_st;
struct cublasContext;
struct cusolverDnContext;
struct gesvdjInfo;
struct ncclComm;

using cudaStream_t = CUstream_st*;
using cublasHandle_t = cublasContext*;
using cusolverDnHandle_t = cusolverDnContext*;
using gesvdjInfo_t = gesvdjInfo*;
using ncclComm_t = ncclComm*;

// ---- status codes and enumerations ----

enum CublasStatus : int {
  CUBLAS_STATUS_SUCCESS = 0,
  CUBLAS_STATUS_NOT_INITIALIZED = 1,
  CUBLAS_STATUS_ALLOC_FAILED = 3,
  CUBLAS_STATUS_INVALID_VALUE = 7,
  CUBLAS_STATUS_ARCH_MISMATCH = 8,
  CUBLAS_STATUS_MAPPING_ERROR = 11,
  CUBLAS_STATUS_EXECUTION_FAILED = 13,
  CUBLAS_STATUS_INTERNAL_ERROR = 14,
  CUBLAS_STATUS_NOT_SUPPORTED = 15,
  CUBLAS_STATUS_LICENSE_ERROR = 16,
};

enum CublasOperation : int { CUBLAS_OP_N = 0, CUBLAS_OP_T = 1, CUBLAS_OP_C = 2 };
enum CublasPointerMode : int { CUBLAS_POINTER_MODE_HOST = 0, CUBLAS_POINTER_MODE_DEVICE = 1 };
enum CublasFillMode : int {
  CUBLAS_FILL_MODE_LOWER = 0,
  CUBLAS_FILL_MODE_UPPER = 1,
  CUBLAS_FILL_MODE_FULL = 2,
};

enum CusolverStatus : int {
  CUSOLVER_STATUS_SUCCESS = 0,
  CUSOLVER_STATUS_NOT_INITIALIZED = 1,
  CUSOLVER_STATUS_ALLOC_FAILED = 2,
  CUSOLVER_STATUS_INVALID_VALUE = 3,
  CUSOLVER_STATUS_ARCH_MISMATCH = 4,
  CUSOLVER_STATUS_MAPPING_ERROR = 5,
  CUSOLVER_STATUS_EXECUTION_FAILED = 6,
  CUSOLVER_STATUS_INTERNAL_ERROR = 7,
  CUSOLVER_STATUS_MATRIX_TYPE_NOT_SUPPORTED = 8,
  CUSOLVER_STATUS_NOT_SUPPORTED = 9,
  CUSOLVER_STATUS_ZERO_PIVOT = 10,
  CUSOLVER_STATUS_INVALID_LICENSE = 11,
  CUSOLVER_STATUS_INVALID_WORKSPACE = 31,
};

enum CusolverEigMode : int { CUSOLVER_EIG_MODE_NOVECTOR = 0, CUSOLVER_EIG_MODE_VECTOR = 1 };

enum NcclResult : int {
  ncclSuccess = 0,
  ncclUnhandledCudaError = 1,
  ncclSystemError = 2,
  ncclInternalError = 3,
  ncclInvalidArgument = 4,
  ncclInvalidUsage = 5,
  ncclRemoteError = 6,
  ncclInProgress = 7,
};

enum NcclRedOp : int { ncclSum = 0, ncclProd = 1, ncclMax = 2, ncclMin = 3, ncclAvg = 4 };
enum NcclDataType : int { ncclFloat32 = 7, ncclFloat64 = 8 };

// ---- cuBLAS ----

#define KARVEL_EMU_CUBLAS_ENTRY_POINTS(X) \
  X(cublasCreate_v2)                      \
  X(cublasDestroy_v2)                     \
  X(cublasSetStream_v2)                   \
  X(cublasGetStream_v2)                   \
  X(cublasSetPointerMode_v2)              \
  X(cublasGetPointerMode_v2)              \
  X(cublasSgemm_v2)                       \
  X(cublasDgemm_v2)                       \
  X(cublasSgemmStridedBatched)            \
  X(cublasDgemmStridedBatched)

using cublasCreate_v2_fn = int (*)(cublasHandle_t* handle);
using cublasDestroy_v2_fn = int (*)(cublasHandle_t handle);
using cublasSetStream_v2_fn = int (*)(cublasHandle_t handle, cudaStream_t stream);
using cublasGetStream_v2_fn = int (*)(cublasHandle_t handle, cudaStream_t* stream);
using cublasSetPointerMode_v2_fn = int (*)(cublasHandle_t handle, int mode);
using cublasGetPointerMode_v2_fn = int (*)(cublasHandle_t handle, int* mode);
template <typename T>
using GemmFn = int (*)(cublasHandle_t handle, int transa, int transb, int m, int n, int k,
                       const T* alpha, const T* a, int lda, const T* b, int ldb, const T* beta,
                       T* c, int ldc);
template <typename T>
using GemmStridedBatchedFn = int (*)(cublasHandle_t handle, int transa, int transb, int m, int n,
                                     int k, const T* alpha, const T* a, int lda, long long stride_a,
                                     const T* b, int ldb, long long stride_b, const T* beta, T* c,
                                     int ldc, long long stride_c, int batch_count);
using cublasSgemm_v2_fn = GemmFn<float>;
using cublasDgemm_v2_fn = GemmFn<double>;
using cublasSgemmStridedBatched_fn = GemmStridedBatchedFn<float>;
using cublasDgemmStridedBatched_fn = GemmStridedBatchedFn<double>;

// ---- cuSOLVER dense ----

#define KARVEL_EMU_CUSOLVER_ENTRY_POINTS(X) \
  X(cusolverDnCreate)                       \
  X(cusolverDnDestroy)                      \
  X(cusolverDnSetStream)                    \
  X(cusolverDnGetStream)                    \
  X(cusolverDnSgetrf_bufferSize)            \
  X(cusolverDnDgetrf_bufferSize)            \
  X(cusolverDnSgetrf)                       \
  X(cusolverDnDgetrf)                       \
  X(cusolverDnSgetrs)                       \
  X(cusolverDnDgetrs)                       \
  X(cusolverDnSgeqrf_bufferSize)            \
  X(cusolverDnDgeqrf_bufferSize)            \
  X(cusolverDnSgeqrf)                       \
  X(cusolverDnDgeqrf)                       \
  X(cusolverDnSorgqr_bufferSize)            \
  X(cusolverDnDorgqr_bufferSize)            \
  X(cusolverDnSorgqr)                       \
  X(cusolverDnDorgqr)                       \
  X(cusolverDnSsyevd_bufferSize)            \
  X(cusolverDnDsyevd_bufferSize)            \
  X(cusolverDnSsyevd)                       \
  X(cusolverDnDsyevd)                       \
  X(cusolverDnCreateGesvdjInfo)             \
  X(cusolverDnDestroyGesvdjInfo)            \
  X(cusolverDnXgesvdjSetSortEig)            \
  X(cusolverDnSgesvdj_bufferSize)           \
  X(cusolverDnDgesvdj_bufferSize)           \
  X(cusolverDnSgesvdj)                      \
  X(cusolverDnDgesvdj)

using cusolverDnCreate_fn = int (*)(cusolverDnHandle_t* handle);
using cusolverDnDestroy_fn = int (*)(cusolverDnHandle_t handle);
using cusolverDnSetStream_fn = int (*)(cusolverDnHandle_t handle, cudaStream_t stream);
using cusolverDnGetStream_fn = int (*)(cusolverDnHandle_t handle, cudaStream_t* stream);
template <typename T>
using GetrfBufferSizeFn = int (*)(cusolverDnHandle_t handle, int m, int n, T* a, int lda,
                                  int* lwork);
template <typename T>
using GetrfFn = int (*)(cusolverDnHandle_t handle, int m, int n, T* a, int lda, T* workspace,
                        int* ipiv, int* info);
template <typename T>
using GetrsFn = int (*)(cusolverDnHandle_t handle, int trans, int n, int nrhs, const T* a, int lda,
                        const int* ipiv, T* b, int ldb, int* info);
template <typename T>
using GeqrfBufferSizeFn = int (*)(cusolverDnHandle_t handle, int m, int n, T* a, int lda,
                                  int* lwork);
template <typename T>
using GeqrfFn = int (*)(cusolverDnHandle_t handle, int m, int n, T* a, int lda, T* tau,
                        T* workspace, int lwork, int* info);
template <typename T>
using OrgqrBufferSizeFn = int (*)(cusolverDnHandle_t handle, int m, int n, int k, const T* a,
                                  int lda, const T* tau, int* lwork);
template <typename T>
using OrgqrFn = int (*)(cusolverDnHandle_t handle, int m, int n, int k, T* a, int lda, const T* tau,
                        T* work, int lwork, int* info);
template <typename T>
using SyevdBufferSizeFn = int (*)(cusolverDnHandle_t handle, int jobz, int uplo, int n, const T* a,
                                  int lda, const T* w, int* lwork);
template <typename T>
using SyevdFn = int (*)(cusolverDnHandle_t handle, int jobz, int uplo, int n, T* a, int lda, T* w,
                        T* work, int lwork, int* info);
template <typename T>
using GesvdjBufferSizeFn = int (*)(cusolverDnHandle_t handle, int jobz, int econ, int m, int n,
                                   const T* a, int lda, const T* s, const T* u, int ldu, const T* v,
                                   int ldv, int* lwork, gesvdjInfo_t params);
template <typename T>
using GesvdjFn = int (*)(cusolverDnHandle_t handle, int jobz, int econ, int m, int n, T* a, int lda,
                         T* s, T* u, int ldu, T* v, int ldv, T* work, int lwork, int* info,
                         gesvdjInfo_t params);

using cusolverDnSgetrf_bufferSize_fn = GetrfBufferSizeFn<float>;
using cusolverDnDgetrf_bufferSize_fn = GetrfBufferSizeFn<double>;
using cusolverDnSgetrf_fn = GetrfFn<float>;
using cusolverDnDgetrf_fn = GetrfFn<double>;
using cusolverDnSgetrs_fn = GetrsFn<float>;
using cusolverDnDgetrs_fn = GetrsFn<double>;
using cusolverDnSgeqrf_bufferSize_fn = GeqrfBufferSizeFn<float>;
using cusolverDnDgeqrf_bufferSize_fn = GeqrfBufferSizeFn<double>;
using cusolverDnSgeqrf_fn = GeqrfFn<float>;
using cusolverDnDgeqrf_fn = GeqrfFn<double>;
using cusolverDnSorgqr_bufferSize_fn = OrgqrBufferSizeFn<float>;
using cusolverDnDorgqr_bufferSize_fn = OrgqrBufferSizeFn<double>;
using cusolverDnSorgqr_fn = OrgqrFn<float>;
using cusolverDnDorgqr_fn = OrgqrFn<double>;
using cusolverDnSsyevd_bufferSize_fn = SyevdBufferSizeFn<float>;
using cusolverDnDsyevd_bufferSize_fn = SyevdBufferSizeFn<double>;
using cusolverDnSsyevd_fn = SyevdFn<float>;
using cusolverDnDsyevd_fn = SyevdFn<double>;
using cusolverDnCreateGesvdjInfo_fn = int (*)(gesvdjInfo_t* info);
using cusolverDnDestroyGesvdjInfo_fn = int (*)(gesvdjInfo_t info);
using cusolverDnXgesvdjSetSortEig_fn = int (*)(gesvdjInfo_t info, int sort_svd);
using cusolverDnSgesvdj_bufferSize_fn = GesvdjBufferSizeFn<float>;
using cusolverDnDgesvdj_bufferSize_fn = GesvdjBufferSizeFn<double>;
using cusolverDnSgesvdj_fn = GesvdjFn<float>;
using cusolverDnDgesvdj_fn = GesvdjFn<double>;

// ---- NCCL ----

#define KARVEL_EMU_NCCL_ENTRY_POINTS(X) \
  X(ncclCommInitAll)                    \
  X(ncclCommDestroy)                    \
  X(ncclCommAbort)                      \
  X(ncclCommGetAsyncError)              \
  X(ncclGroupStart)                     \
  X(ncclGroupEnd)                       \
  X(ncclAllReduce)                      \
  X(ncclGetErrorString)

using ncclCommInitAll_fn = int (*)(ncclComm_t* comms, int ndev, const int* devices);
using ncclCommDestroy_fn = int (*)(ncclComm_t comm);
using ncclCommAbort_fn = int (*)(ncclComm_t comm);
using ncclCommGetAsyncError_fn = int (*)(ncclComm_t comm, int* error);
using ncclGroupStart_fn = int (*)();
using ncclGroupEnd_fn = int (*)();
using ncclAllReduce_fn = int (*)(const void* send, void* receive, std::size_t count, int datatype,
                                 int op, ncclComm_t comm, cudaStream_t stream);
using ncclGetErrorString_fn = const char* (*)(int result);

}  // namespace karvel::emu

// Declares every entry point of a list with C linkage and default visibility,
// through its alias, so the definition that follows must match it exactly.
#define KARVEL_EMU_DECLARE_EXPORT(name)                                                           \
  extern "C" __attribute__((visibility("default"))) std::remove_pointer_t<karvel::emu::name##_fn> \
      name;
