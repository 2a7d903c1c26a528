#pragma once
// Our own declarations of the NVIDIA library entry points the CUDA backend
// calls. Nothing CUDA is included or linked: each library is opened by file
// name at run time (library.h) and each entry point is looked up by the name
// listed here. The types keep the toolkit's names and layouts (opaque handles
// as pointers to incomplete structs, status codes and enumerations with their
// documented values), so a test can hold them against the installed headers.
//
// For every entry point `name` there is a function-pointer type `name_fn`;
// the X-macro lists name every entry point of one library, in the order the
// bindings resolve them.

#include <cstddef>
#include <cstdint>

namespace karvel::cuda_api {

// ---- driver (libcuda) ----

struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
struct CUevent_st;
struct CUgraph_st;
struct CUgraphNode_st;
struct CUgraphExec_st;
struct CUarray_st;

using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;
using CUevent = CUevent_st*;
using CUgraph = CUgraph_st*;
using CUgraphNode = CUgraphNode_st*;
using CUgraphExec = CUgraphExec_st*;
using CUarray = CUarray_st*;
using CUdevice = int;
using CUdeviceptr = unsigned long long;

enum cudaError_enum : int {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_DEINITIALIZED = 4,
  CUDA_ERROR_STUB_LIBRARY = 34,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_IMAGE = 200,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NO_BINARY_FOR_GPU = 209,
  CUDA_ERROR_INVALID_PTX = 218,
  CUDA_ERROR_UNSUPPORTED_PTX_VERSION = 222,
  CUDA_ERROR_INVALID_SOURCE = 300,
  CUDA_ERROR_FILE_NOT_FOUND = 301,
  CUDA_ERROR_INVALID_HANDLE = 400,
  CUDA_ERROR_NOT_FOUND = 500,
  CUDA_ERROR_NOT_READY = 600,
  CUDA_ERROR_ILLEGAL_ADDRESS = 700,
  CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES = 701,
  CUDA_ERROR_LAUNCH_FAILED = 719,
  CUDA_ERROR_NOT_PERMITTED = 800,
  CUDA_ERROR_NOT_SUPPORTED = 801,
  CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED = 900,
  CUDA_ERROR_STREAM_CAPTURE_INVALIDATED = 901,
  CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE = 910,
  CUDA_ERROR_UNKNOWN = 999,
};
using CUresult = cudaError_enum;

enum CUdevice_attribute_enum : int {
  CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING = 41,
  CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED = 115,
};
using CUdevice_attribute = CUdevice_attribute_enum;

enum CUstream_flags_enum : unsigned {
  CU_STREAM_DEFAULT = 0x0,
  CU_STREAM_NON_BLOCKING = 0x1,
};

enum CUevent_flags_enum : unsigned {
  CU_EVENT_DEFAULT = 0x0,
  CU_EVENT_DISABLE_TIMING = 0x2,
};

enum CUstreamCaptureMode_enum : int {
  CU_STREAM_CAPTURE_MODE_GLOBAL = 0,
  CU_STREAM_CAPTURE_MODE_THREAD_LOCAL = 1,
  CU_STREAM_CAPTURE_MODE_RELAXED = 2,
};
using CUstreamCaptureMode = CUstreamCaptureMode_enum;

enum CUmemorytype_enum : int {
  CU_MEMORYTYPE_HOST = 0x01,
  CU_MEMORYTYPE_DEVICE = 0x02,
  CU_MEMORYTYPE_ARRAY = 0x03,
  CU_MEMORYTYPE_UNIFIED = 0x04,
};
using CUmemorytype = CUmemorytype_enum;

enum CUgraphNodeType_enum : int {
  CU_GRAPH_NODE_TYPE_KERNEL = 0,
  CU_GRAPH_NODE_TYPE_MEMCPY = 1,
  CU_GRAPH_NODE_TYPE_MEMSET = 2,
  CU_GRAPH_NODE_TYPE_HOST = 3,
  CU_GRAPH_NODE_TYPE_GRAPH = 4,
  CU_GRAPH_NODE_TYPE_EMPTY = 5,
};
using CUgraphNodeType = CUgraphNodeType_enum;

// Options of the driver's JIT compilation of PTX at module load. An integer
// option's value is passed as the integer cast to `void*`; THREADS_PER_BLOCK
// is in and out (the driver writes back the block size it compiled for).
enum CUjit_option_enum : int {
  CU_JIT_MAX_REGISTERS = 0,
  CU_JIT_THREADS_PER_BLOCK = 1,
};
using CUjit_option = CUjit_option_enum;

// The parameters of a memcpy graph node (CUDA_MEMCPY3D, version 2 layout).
struct CUDA_MEMCPY3D_st {
  size_t srcXInBytes;
  size_t srcY;
  size_t srcZ;
  size_t srcLOD;
  CUmemorytype srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  CUarray srcArray;
  void* reserved0;
  size_t srcPitch;
  size_t srcHeight;

  size_t dstXInBytes;
  size_t dstY;
  size_t dstZ;
  size_t dstLOD;
  CUmemorytype dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  CUarray dstArray;
  void* reserved1;
  size_t dstPitch;
  size_t dstHeight;

  size_t WidthInBytes;
  size_t Height;
  size_t Depth;
};
using CUDA_MEMCPY3D = CUDA_MEMCPY3D_st;

using cuInit_fn = CUresult (*)(unsigned int);
using cuDriverGetVersion_fn = CUresult (*)(int*);
using cuGetErrorName_fn = CUresult (*)(CUresult, const char**);
using cuGetErrorString_fn = CUresult (*)(CUresult, const char**);
using cuDeviceGetCount_fn = CUresult (*)(int*);
using cuDeviceGet_fn = CUresult (*)(CUdevice*, int);
using cuDeviceGetAttribute_fn = CUresult (*)(int*, CUdevice_attribute, CUdevice);
using cuDevicePrimaryCtxRetain_fn = CUresult (*)(CUcontext*, CUdevice);
using cuDevicePrimaryCtxRelease_v2_fn = CUresult (*)(CUdevice);
using cuCtxGetCurrent_fn = CUresult (*)(CUcontext*);
using cuCtxSetCurrent_fn = CUresult (*)(CUcontext);
using cuCtxGetDevice_fn = CUresult (*)(CUdevice*);
using cuCtxSynchronize_fn = CUresult (*)();
using cuStreamCreate_fn = CUresult (*)(CUstream*, unsigned int);
using cuStreamDestroy_v2_fn = CUresult (*)(CUstream);
using cuStreamSynchronize_fn = CUresult (*)(CUstream);
using cuStreamWaitEvent_fn = CUresult (*)(CUstream, CUevent, unsigned int);
using cuStreamBeginCapture_v2_fn = CUresult (*)(CUstream, CUstreamCaptureMode);
using cuStreamEndCapture_fn = CUresult (*)(CUstream, CUgraph*);
using cuEventCreate_fn = CUresult (*)(CUevent*, unsigned int);
using cuEventRecord_fn = CUresult (*)(CUevent, CUstream);
using cuEventDestroy_v2_fn = CUresult (*)(CUevent);
using cuMemAlloc_v2_fn = CUresult (*)(CUdeviceptr*, size_t);
using cuMemAllocAsync_fn = CUresult (*)(CUdeviceptr*, size_t, CUstream);
using cuMemFree_v2_fn = CUresult (*)(CUdeviceptr);
using cuMemFreeAsync_fn = CUresult (*)(CUdeviceptr, CUstream);
using cuMemsetD8Async_fn = CUresult (*)(CUdeviceptr, unsigned char, size_t, CUstream);
using cuMemcpyHtoDAsync_v2_fn = CUresult (*)(CUdeviceptr, const void*, size_t, CUstream);
using cuMemcpyDtoHAsync_v2_fn = CUresult (*)(void*, CUdeviceptr, size_t, CUstream);
using cuMemcpyDtoDAsync_v2_fn = CUresult (*)(CUdeviceptr, CUdeviceptr, size_t, CUstream);
using cuMemcpyPeerAsync_fn = CUresult (*)(CUdeviceptr, CUcontext, CUdeviceptr, CUcontext, size_t,
                                          CUstream);
using cuModuleLoadData_fn = CUresult (*)(CUmodule*, const void*);
using cuModuleLoadDataEx_fn = CUresult (*)(CUmodule*, const void*, unsigned int, CUjit_option*,
                                           void**);
using cuModuleUnload_fn = CUresult (*)(CUmodule);
using cuModuleGetFunction_fn = CUresult (*)(CUfunction*, CUmodule, const char*);
using cuLaunchKernel_fn = CUresult (*)(CUfunction, unsigned int, unsigned int, unsigned int,
                                       unsigned int, unsigned int, unsigned int, unsigned int,
                                       CUstream, void**, void**);
using cuGraphInstantiateWithFlags_fn = CUresult (*)(CUgraphExec*, CUgraph, unsigned long long);
using cuGraphLaunch_fn = CUresult (*)(CUgraphExec, CUstream);
using cuGraphDestroy_fn = CUresult (*)(CUgraph);
using cuGraphExecDestroy_fn = CUresult (*)(CUgraphExec);
using cuGraphGetNodes_fn = CUresult (*)(CUgraph, CUgraphNode*, size_t*);
using cuGraphNodeGetType_fn = CUresult (*)(CUgraphNode, CUgraphNodeType*);
using cuGraphMemcpyNodeGetParams_fn = CUresult (*)(CUgraphNode, CUDA_MEMCPY3D*);
using cuGraphExecMemcpyNodeSetParams_fn = CUresult (*)(CUgraphExec, CUgraphNode,
                                                       const CUDA_MEMCPY3D*, CUcontext);

#define KARVEL_CUDA_DRIVER_ENTRY_POINTS(X) \
  X(cuInit)                                \
  X(cuDriverGetVersion)                    \
  X(cuGetErrorName)                        \
  X(cuGetErrorString)                      \
  X(cuDeviceGetCount)                      \
  X(cuDeviceGet)                           \
  X(cuDeviceGetAttribute)                  \
  X(cuDevicePrimaryCtxRetain)              \
  X(cuDevicePrimaryCtxRelease_v2)          \
  X(cuCtxGetCurrent)                       \
  X(cuCtxSetCurrent)                       \
  X(cuCtxGetDevice)                        \
  X(cuCtxSynchronize)                      \
  X(cuStreamCreate)                        \
  X(cuStreamDestroy_v2)                    \
  X(cuStreamSynchronize)                   \
  X(cuStreamWaitEvent)                     \
  X(cuStreamBeginCapture_v2)               \
  X(cuStreamEndCapture)                    \
  X(cuEventCreate)                         \
  X(cuEventRecord)                         \
  X(cuEventDestroy_v2)                     \
  X(cuMemAlloc_v2)                         \
  X(cuMemAllocAsync)                       \
  X(cuMemFree_v2)                          \
  X(cuMemFreeAsync)                        \
  X(cuMemsetD8Async)                       \
  X(cuMemcpyHtoDAsync_v2)                  \
  X(cuMemcpyDtoHAsync_v2)                  \
  X(cuMemcpyDtoDAsync_v2)                  \
  X(cuMemcpyPeerAsync)                     \
  X(cuModuleLoadData)                      \
  X(cuModuleLoadDataEx)                    \
  X(cuModuleUnload)                        \
  X(cuModuleGetFunction)                   \
  X(cuLaunchKernel)                        \
  X(cuGraphInstantiateWithFlags)           \
  X(cuGraphLaunch)                         \
  X(cuGraphDestroy)                        \
  X(cuGraphExecDestroy)                    \
  X(cuGraphGetNodes)                       \
  X(cuGraphNodeGetType)                    \
  X(cuGraphMemcpyNodeGetParams)            \
  X(cuGraphExecMemcpyNodeSetParams)

// ---- NVRTC (libnvrtc) ----

struct _nvrtcProgram;
using nvrtcProgram = _nvrtcProgram*;

enum nvrtcResult : int {
  NVRTC_SUCCESS = 0,
  NVRTC_ERROR_OUT_OF_MEMORY = 1,
  NVRTC_ERROR_PROGRAM_CREATION_FAILURE = 2,
  NVRTC_ERROR_INVALID_INPUT = 3,
  NVRTC_ERROR_INVALID_PROGRAM = 4,
  NVRTC_ERROR_INVALID_OPTION = 5,
  NVRTC_ERROR_COMPILATION = 6,
  NVRTC_ERROR_BUILTIN_OPERATION_FAILURE = 7,
  NVRTC_ERROR_INTERNAL_ERROR = 11,
};

using nvrtcVersion_fn = nvrtcResult (*)(int*, int*);
using nvrtcGetErrorString_fn = const char* (*)(nvrtcResult);
using nvrtcCreateProgram_fn = nvrtcResult (*)(nvrtcProgram*, const char*, const char*, int,
                                              const char* const*, const char* const*);
using nvrtcDestroyProgram_fn = nvrtcResult (*)(nvrtcProgram*);
using nvrtcCompileProgram_fn = nvrtcResult (*)(nvrtcProgram, int, const char* const*);
using nvrtcGetPTXSize_fn = nvrtcResult (*)(nvrtcProgram, size_t*);
using nvrtcGetPTX_fn = nvrtcResult (*)(nvrtcProgram, char*);
using nvrtcGetProgramLogSize_fn = nvrtcResult (*)(nvrtcProgram, size_t*);
using nvrtcGetProgramLog_fn = nvrtcResult (*)(nvrtcProgram, char*);

#define KARVEL_NVRTC_ENTRY_POINTS(X) \
  X(nvrtcVersion)                    \
  X(nvrtcGetErrorString)             \
  X(nvrtcCreateProgram)              \
  X(nvrtcDestroyProgram)             \
  X(nvrtcCompileProgram)             \
  X(nvrtcGetPTXSize)                 \
  X(nvrtcGetPTX)                     \
  X(nvrtcGetProgramLogSize)          \
  X(nvrtcGetProgramLog)

// ---- cuBLAS (libcublas) ----

struct cublasContext;
using cublasHandle_t = cublasContext*;
using cudaStream_t = CUstream;

enum cublasStatus_t : int {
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

enum cublasOperation_t : int {
  CUBLAS_OP_N = 0,
  CUBLAS_OP_T = 1,
  CUBLAS_OP_C = 2,
};

enum cublasFillMode_t : int {
  CUBLAS_FILL_MODE_LOWER = 0,
  CUBLAS_FILL_MODE_UPPER = 1,
  CUBLAS_FILL_MODE_FULL = 2,
};

using cublasCreate_v2_fn = cublasStatus_t (*)(cublasHandle_t*);
using cublasDestroy_v2_fn = cublasStatus_t (*)(cublasHandle_t);
using cublasSetStream_v2_fn = cublasStatus_t (*)(cublasHandle_t, cudaStream_t);
using cublasSgemm_v2_fn = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t, cublasOperation_t,
                                             int, int, int, const float*, const float*, int,
                                             const float*, int, const float*, float*, int);
using cublasDgemm_v2_fn = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t, cublasOperation_t,
                                             int, int, int, const double*, const double*, int,
                                             const double*, int, const double*, double*, int);
using cublasSgemmStridedBatched_fn = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t,
                                                        cublasOperation_t, int, int, int,
                                                        const float*, const float*, int, long long,
                                                        const float*, int, long long, const float*,
                                                        float*, int, long long, int);
using cublasDgemmStridedBatched_fn = cublasStatus_t (*)(cublasHandle_t, cublasOperation_t,
                                                        cublasOperation_t, int, int, int,
                                                        const double*, const double*, int,
                                                        long long, const double*, int, long long,
                                                        const double*, double*, int, long long,
                                                        int);

#define KARVEL_CUBLAS_ENTRY_POINTS(X) \
  X(cublasCreate_v2)                  \
  X(cublasDestroy_v2)                 \
  X(cublasSetStream_v2)               \
  X(cublasSgemm_v2)                   \
  X(cublasDgemm_v2)                   \
  X(cublasSgemmStridedBatched)        \
  X(cublasDgemmStridedBatched)

// ---- cuSOLVER dense (libcusolver) ----

struct cusolverDnContext;
struct gesvdjInfo;
using cusolverDnHandle_t = cusolverDnContext*;
using gesvdjInfo_t = gesvdjInfo*;

enum cusolverStatus_t : int {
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

enum cusolverEigMode_t : int {
  CUSOLVER_EIG_MODE_NOVECTOR = 0,
  CUSOLVER_EIG_MODE_VECTOR = 1,
};

using cusolverDnCreate_fn = cusolverStatus_t (*)(cusolverDnHandle_t*);
using cusolverDnDestroy_fn = cusolverStatus_t (*)(cusolverDnHandle_t);
using cusolverDnSetStream_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cudaStream_t);
using cusolverDnSgetrf_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, float*,
                                                            int, int*);
using cusolverDnDgetrf_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, double*,
                                                            int, int*);
using cusolverDnSgetrf_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, float*, int, float*,
                                                 int*, int*);
using cusolverDnDgetrf_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, double*, int,
                                                 double*, int*, int*);
using cusolverDnSgetrs_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cublasOperation_t, int, int,
                                                 const float*, int, const int*, float*, int, int*);
using cusolverDnDgetrs_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cublasOperation_t, int, int,
                                                 const double*, int, const int*, double*, int,
                                                 int*);
using cusolverDnSsyevd_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t,
                                                            cublasFillMode_t, int, const float*,
                                                            int, const float*, int*);
using cusolverDnDsyevd_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t,
                                                            cublasFillMode_t, int, const double*,
                                                            int, const double*, int*);
using cusolverDnSsyevd_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t,
                                                 cublasFillMode_t, int, float*, int, float*, float*,
                                                 int, int*);
using cusolverDnDsyevd_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t,
                                                 cublasFillMode_t, int, double*, int, double*,
                                                 double*, int, int*);
using cusolverDnSgeqrf_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, float*,
                                                            int, int*);
using cusolverDnDgeqrf_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, double*,
                                                            int, int*);
using cusolverDnSgeqrf_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, float*, int, float*,
                                                 float*, int, int*);
using cusolverDnDgeqrf_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, double*, int,
                                                 double*, double*, int, int*);
using cusolverDnSorgqr_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, int,
                                                            const float*, int, const float*, int*);
using cusolverDnDorgqr_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, int,
                                                            const double*, int, const double*,
                                                            int*);
using cusolverDnSorgqr_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, int, float*, int,
                                                 const float*, float*, int, int*);
using cusolverDnDorgqr_fn = cusolverStatus_t (*)(cusolverDnHandle_t, int, int, int, double*, int,
                                                 const double*, double*, int, int*);
using cusolverDnSgesvdj_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t,
                                                             int, int, int, const float*, int,
                                                             const float*, const float*, int,
                                                             const float*, int, int*, gesvdjInfo_t);
using cusolverDnDgesvdj_bufferSize_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t,
                                                             int, int, int, const double*, int,
                                                             const double*, const double*, int,
                                                             const double*, int, int*,
                                                             gesvdjInfo_t);
using cusolverDnSgesvdj_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t, int, int,
                                                  int, float*, int, float*, float*, int, float*,
                                                  int, float*, int, int*, gesvdjInfo_t);
using cusolverDnDgesvdj_fn = cusolverStatus_t (*)(cusolverDnHandle_t, cusolverEigMode_t, int, int,
                                                  int, double*, int, double*, double*, int, double*,
                                                  int, double*, int, int*, gesvdjInfo_t);
using cusolverDnCreateGesvdjInfo_fn = cusolverStatus_t (*)(gesvdjInfo_t*);
using cusolverDnDestroyGesvdjInfo_fn = cusolverStatus_t (*)(gesvdjInfo_t);
using cusolverDnXgesvdjSetSortEig_fn = cusolverStatus_t (*)(gesvdjInfo_t, int);

#define KARVEL_CUSOLVER_ENTRY_POINTS(X) \
  X(cusolverDnCreate)                   \
  X(cusolverDnDestroy)                  \
  X(cusolverDnSetStream)                \
  X(cusolverDnSgetrf_bufferSize)        \
  X(cusolverDnDgetrf_bufferSize)        \
  X(cusolverDnSgetrf)                   \
  X(cusolverDnDgetrf)                   \
  X(cusolverDnSgetrs)                   \
  X(cusolverDnDgetrs)                   \
  X(cusolverDnSsyevd_bufferSize)        \
  X(cusolverDnDsyevd_bufferSize)        \
  X(cusolverDnSsyevd)                   \
  X(cusolverDnDsyevd)                   \
  X(cusolverDnSgeqrf_bufferSize)        \
  X(cusolverDnDgeqrf_bufferSize)        \
  X(cusolverDnSgeqrf)                   \
  X(cusolverDnDgeqrf)                   \
  X(cusolverDnSorgqr_bufferSize)        \
  X(cusolverDnDorgqr_bufferSize)        \
  X(cusolverDnSorgqr)                   \
  X(cusolverDnDorgqr)                   \
  X(cusolverDnSgesvdj_bufferSize)       \
  X(cusolverDnDgesvdj_bufferSize)       \
  X(cusolverDnSgesvdj)                  \
  X(cusolverDnDgesvdj)                  \
  X(cusolverDnCreateGesvdjInfo)         \
  X(cusolverDnDestroyGesvdjInfo)        \
  X(cusolverDnXgesvdjSetSortEig)

// ---- NCCL (libnccl) ----

struct ncclComm;
using ncclComm_t = ncclComm*;

enum ncclResult_t : int {
  ncclSuccess = 0,
  ncclUnhandledCudaError = 1,
  ncclSystemError = 2,
  ncclInternalError = 3,
  ncclInvalidArgument = 4,
  ncclInvalidUsage = 5,
  ncclRemoteError = 6,
  ncclInProgress = 7,
};

enum ncclRedOp_t : int {
  ncclSum = 0,
  ncclProd = 1,
  ncclMax = 2,
  ncclMin = 3,
  ncclAvg = 4,
};

enum ncclDataType_t : int {
  ncclFloat32 = 7,
  ncclFloat64 = 8,
};

using ncclCommInitAll_fn = ncclResult_t (*)(ncclComm_t*, int, const int*);
using ncclCommAbort_fn = ncclResult_t (*)(ncclComm_t);
using ncclGroupStart_fn = ncclResult_t (*)();
using ncclGroupEnd_fn = ncclResult_t (*)();
using ncclAllReduce_fn = ncclResult_t (*)(const void*, void*, size_t, ncclDataType_t, ncclRedOp_t,
                                          ncclComm_t, cudaStream_t);
using ncclGetErrorString_fn = const char* (*)(ncclResult_t);

#define KARVEL_NCCL_ENTRY_POINTS(X) \
  X(ncclCommInitAll)                \
  X(ncclCommAbort)                  \
  X(ncclGroupStart)                 \
  X(ncclGroupEnd)                   \
  X(ncclAllReduce)                  \
  X(ncclGetErrorString)

}  // namespace karvel::cuda_api
