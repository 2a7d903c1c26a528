// Checked at compile time, never run: the CUDA toolkit's own headers,
// included here and nowhere else, against our own declarations of the same
// entry points, constants and structures. Without a GPU this is what says
// that code declared this way would load and call the real libraries.

#include <cublas_v2.h>
#include <cuda.h>
#include <cusolverDn.h>
#include <nccl.h>
#include <nvrtc.h>

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "abi_type_match.h"
#include "driver_exports.h"
#include "library_api.h"
#include "nvrtc/nvrtc_exports.h"
#include "tensor_ir/cuda_real/cuda_api.h"

// ---- karvel's own declarations (the CUDA runtime's bindings) ----

#define KARVEL_ABI_CHECK_RUNTIME(name) \
  KARVEL_ABI_CHECK_ENTRY_POINT(#name, karvel::cuda_api::name##_fn, name)
KARVEL_CUDA_DRIVER_ENTRY_POINTS(KARVEL_ABI_CHECK_RUNTIME)
KARVEL_NVRTC_ENTRY_POINTS(KARVEL_ABI_CHECK_RUNTIME)
KARVEL_CUBLAS_ENTRY_POINTS(KARVEL_ABI_CHECK_RUNTIME)
KARVEL_CUSOLVER_ENTRY_POINTS(KARVEL_ABI_CHECK_RUNTIME)
KARVEL_NCCL_ENTRY_POINTS(KARVEL_ABI_CHECK_RUNTIME)
#undef KARVEL_ABI_CHECK_RUNTIME

// The constants: the driver's and NVRTC's, which only karvel declares, and
// the libraries', which karvel and the emulated libraries both declare.
#define KARVEL_ABI_CHECK_CONSTANT(ns, name) \
  static_assert(static_cast<long long>(ns::name) == static_cast<long long>(::name), #name);
#define KARVEL_ABI_CHECK_RUNTIME_CONSTANT(name) KARVEL_ABI_CHECK_CONSTANT(karvel::cuda_api, name)
#define KARVEL_ABI_CHECK_EMULATED_CONSTANT(name) KARVEL_ABI_CHECK_CONSTANT(karvel::emu, name)
#define KARVEL_ABI_DRIVER_CONSTANTS(X)          \
  X(CUDA_SUCCESS)                               \
  X(CUDA_ERROR_INVALID_VALUE)                   \
  X(CUDA_ERROR_OUT_OF_MEMORY)                   \
  X(CUDA_ERROR_NOT_INITIALIZED)                 \
  X(CUDA_ERROR_DEINITIALIZED)                   \
  X(CUDA_ERROR_STUB_LIBRARY)                    \
  X(CUDA_ERROR_NO_DEVICE)                       \
  X(CUDA_ERROR_INVALID_DEVICE)                  \
  X(CUDA_ERROR_INVALID_IMAGE)                   \
  X(CUDA_ERROR_INVALID_CONTEXT)                 \
  X(CUDA_ERROR_NO_BINARY_FOR_GPU)               \
  X(CUDA_ERROR_INVALID_PTX)                     \
  X(CUDA_ERROR_UNSUPPORTED_PTX_VERSION)         \
  X(CUDA_ERROR_INVALID_SOURCE)                  \
  X(CUDA_ERROR_FILE_NOT_FOUND)                  \
  X(CUDA_ERROR_INVALID_HANDLE)                  \
  X(CUDA_ERROR_NOT_FOUND)                       \
  X(CUDA_ERROR_NOT_READY)                       \
  X(CUDA_ERROR_ILLEGAL_ADDRESS)                 \
  X(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES)         \
  X(CUDA_ERROR_LAUNCH_FAILED)                   \
  X(CUDA_ERROR_NOT_PERMITTED)                   \
  X(CUDA_ERROR_NOT_SUPPORTED)                   \
  X(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED)      \
  X(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED)      \
  X(CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE)       \
  X(CUDA_ERROR_UNKNOWN)                         \
  X(CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING)     \
  X(CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED) \
  X(CU_STREAM_DEFAULT)                          \
  X(CU_STREAM_NON_BLOCKING)                     \
  X(CU_EVENT_DEFAULT)                           \
  X(CU_EVENT_DISABLE_TIMING)                    \
  X(CU_STREAM_CAPTURE_MODE_GLOBAL)              \
  X(CU_STREAM_CAPTURE_MODE_THREAD_LOCAL)        \
  X(CU_STREAM_CAPTURE_MODE_RELAXED)             \
  X(CU_MEMORYTYPE_HOST)                         \
  X(CU_MEMORYTYPE_DEVICE)                       \
  X(CU_MEMORYTYPE_ARRAY)                        \
  X(CU_MEMORYTYPE_UNIFIED)                      \
  X(CU_GRAPH_NODE_TYPE_KERNEL)                  \
  X(CU_GRAPH_NODE_TYPE_MEMCPY)                  \
  X(CU_GRAPH_NODE_TYPE_MEMSET)                  \
  X(CU_GRAPH_NODE_TYPE_HOST)                    \
  X(CU_GRAPH_NODE_TYPE_GRAPH)                   \
  X(CU_GRAPH_NODE_TYPE_EMPTY)                   \
  X(CU_JIT_MAX_REGISTERS)                       \
  X(CU_JIT_THREADS_PER_BLOCK)                   \
  X(NVRTC_SUCCESS)                              \
  X(NVRTC_ERROR_OUT_OF_MEMORY)                  \
  X(NVRTC_ERROR_PROGRAM_CREATION_FAILURE)       \
  X(NVRTC_ERROR_INVALID_INPUT)                  \
  X(NVRTC_ERROR_INVALID_PROGRAM)                \
  X(NVRTC_ERROR_INVALID_OPTION)                 \
  X(NVRTC_ERROR_COMPILATION)                    \
  X(NVRTC_ERROR_BUILTIN_OPERATION_FAILURE)      \
  X(NVRTC_ERROR_INTERNAL_ERROR)
#define KARVEL_ABI_LIBRARY_CONSTANTS(X)        \
  X(CUBLAS_STATUS_SUCCESS)                     \
  X(CUBLAS_STATUS_NOT_INITIALIZED)             \
  X(CUBLAS_STATUS_ALLOC_FAILED)                \
  X(CUBLAS_STATUS_INVALID_VALUE)               \
  X(CUBLAS_STATUS_ARCH_MISMATCH)               \
  X(CUBLAS_STATUS_MAPPING_ERROR)               \
  X(CUBLAS_STATUS_EXECUTION_FAILED)            \
  X(CUBLAS_STATUS_INTERNAL_ERROR)              \
  X(CUBLAS_STATUS_NOT_SUPPORTED)               \
  X(CUBLAS_STATUS_LICENSE_ERROR)               \
  X(CUBLAS_OP_N)                               \
  X(CUBLAS_OP_T)                               \
  X(CUBLAS_OP_C)                               \
  X(CUBLAS_FILL_MODE_LOWER)                    \
  X(CUBLAS_FILL_MODE_UPPER)                    \
  X(CUBLAS_FILL_MODE_FULL)                     \
  X(CUSOLVER_STATUS_SUCCESS)                   \
  X(CUSOLVER_STATUS_NOT_INITIALIZED)           \
  X(CUSOLVER_STATUS_ALLOC_FAILED)              \
  X(CUSOLVER_STATUS_INVALID_VALUE)             \
  X(CUSOLVER_STATUS_ARCH_MISMATCH)             \
  X(CUSOLVER_STATUS_MAPPING_ERROR)             \
  X(CUSOLVER_STATUS_EXECUTION_FAILED)          \
  X(CUSOLVER_STATUS_INTERNAL_ERROR)            \
  X(CUSOLVER_STATUS_MATRIX_TYPE_NOT_SUPPORTED) \
  X(CUSOLVER_STATUS_NOT_SUPPORTED)             \
  X(CUSOLVER_STATUS_ZERO_PIVOT)                \
  X(CUSOLVER_STATUS_INVALID_LICENSE)           \
  X(CUSOLVER_STATUS_INVALID_WORKSPACE)         \
  X(CUSOLVER_EIG_MODE_NOVECTOR)                \
  X(CUSOLVER_EIG_MODE_VECTOR)                  \
  X(ncclSuccess)                               \
  X(ncclUnhandledCudaError)                    \
  X(ncclSystemError)                           \
  X(ncclInternalError)                         \
  X(ncclInvalidArgument)                       \
  X(ncclInvalidUsage)                          \
  X(ncclRemoteError)                           \
  X(ncclInProgress)                            \
  X(ncclSum)                                   \
  X(ncclProd)                                  \
  X(ncclMax)                                   \
  X(ncclMin)                                   \
  X(ncclAvg)                                   \
  X(ncclFloat32)                               \
  X(ncclFloat64)
KARVEL_ABI_DRIVER_CONSTANTS(KARVEL_ABI_CHECK_RUNTIME_CONSTANT)
KARVEL_ABI_LIBRARY_CONSTANTS(KARVEL_ABI_CHECK_RUNTIME_CONSTANT)
KARVEL_ABI_LIBRARY_CONSTANTS(KARVEL_ABI_CHECK_EMULATED_CONSTANT)

// The constants only the emulated libraries declare: the driver's JIT
// options and function attributes, and cuBLAS's pointer modes.
#define KARVEL_ABI_CHECK_EMULATED_DRIVER_CONSTANT(name) \
  KARVEL_ABI_CHECK_CONSTANT(karvel::emu::abi, name)
#define KARVEL_ABI_EMULATED_DRIVER_CONSTANTS(X) \
  X(CU_JIT_MAX_REGISTERS)                       \
  X(CU_JIT_THREADS_PER_BLOCK)                   \
  X(CU_JIT_INFO_LOG_BUFFER)                     \
  X(CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES)          \
  X(CU_JIT_ERROR_LOG_BUFFER)                    \
  X(CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES)         \
  X(CU_JIT_LOG_VERBOSE)                         \
  X(CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK)    \
  X(CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES)        \
  X(CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES)         \
  X(CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES)         \
  X(CU_FUNC_ATTRIBUTE_NUM_REGS)                 \
  X(CU_FUNC_ATTRIBUTE_PTX_VERSION)              \
  X(CU_FUNC_ATTRIBUTE_BINARY_VERSION)
KARVEL_ABI_EMULATED_DRIVER_CONSTANTS(KARVEL_ABI_CHECK_EMULATED_DRIVER_CONSTANT)
KARVEL_ABI_CHECK_EMULATED_CONSTANT(CUBLAS_POINTER_MODE_HOST)
KARVEL_ABI_CHECK_EMULATED_CONSTANT(CUBLAS_POINTER_MODE_DEVICE)

// The memcpy-node descriptor: the same size, and every field at the same
// offset with a type that agrees.
#define KARVEL_ABI_MEMCPY3D_FIELDS(X) \
  X(srcXInBytes)                      \
  X(srcY)                             \
  X(srcZ)                             \
  X(srcLOD)                           \
  X(srcMemoryType)                    \
  X(srcHost)                          \
  X(srcDevice)                        \
  X(srcArray)                         \
  X(reserved0)                        \
  X(srcPitch)                         \
  X(srcHeight)                        \
  X(dstXInBytes)                      \
  X(dstY)                             \
  X(dstZ)                             \
  X(dstLOD)                           \
  X(dstMemoryType)                    \
  X(dstHost)                          \
  X(dstDevice)                        \
  X(dstArray)                         \
  X(reserved1)                        \
  X(dstPitch)                         \
  X(dstHeight)                        \
  X(WidthInBytes)                     \
  X(Height)                           \
  X(Depth)
#define KARVEL_ABI_CHECK_MEMCPY3D_FIELD(ours, field)                                           \
  static_assert(offsetof(ours, field) == offsetof(::CUDA_MEMCPY3D, field),                     \
                #ours "::" #field " offset");                                                  \
  static_assert(karvel::abi::agree<decltype(ours::field), decltype(::CUDA_MEMCPY3D::field)>(), \
                #ours "::" #field " type");
#define KARVEL_ABI_CHECK_MEMCPY3D(ours)                            \
  static_assert(sizeof(ours) == sizeof(::CUDA_MEMCPY3D), #ours);   \
  static_assert(alignof(ours) == alignof(::CUDA_MEMCPY3D), #ours); \
  static_assert(karvel::abi::agree<ours, ::CUDA_MEMCPY3D>(), #ours);
#define KARVEL_ABI_CHECK_RUNTIME_MEMCPY3D_FIELD(field) \
  KARVEL_ABI_CHECK_MEMCPY3D_FIELD(karvel::cuda_api::CUDA_MEMCPY3D, field)
// The emulated driver only reads and writes the descriptor: its layout is
// checked (offsets and sizes), not the names of the handle types it holds.
#define KARVEL_ABI_CHECK_EMULATED_MEMCPY3D_FIELD(field)                                       \
  static_assert(                                                                              \
      offsetof(karvel::emu::abi::CUDA_MEMCPY3D, field) == offsetof(::CUDA_MEMCPY3D, field) && \
          sizeof(karvel::emu::abi::CUDA_MEMCPY3D::field) == sizeof(::CUDA_MEMCPY3D::field),   \
      "emulated CUDA_MEMCPY3D::" #field);
KARVEL_ABI_CHECK_MEMCPY3D(karvel::cuda_api::CUDA_MEMCPY3D)
KARVEL_ABI_MEMCPY3D_FIELDS(KARVEL_ABI_CHECK_RUNTIME_MEMCPY3D_FIELD)

// ---- the emulated libraries' exports ----

#define KARVEL_ABI_CHECK_EMULATED_EXPORT(name, parameters) \
  KARVEL_ABI_CHECK_EXPORT(#name, karvel::emu::abi::name##_fn, name)
KARVEL_EMU_DRIVER_EXPORTS(KARVEL_ABI_CHECK_EMULATED_EXPORT)
KARVEL_EMU_NVRTC_EXPORTS(KARVEL_ABI_CHECK_EMULATED_EXPORT)
KARVEL_ABI_CHECK_EMULATED_EXPORT(nvrtcGetErrorString, (nvrtcResult))
#undef KARVEL_ABI_CHECK_EMULATED_EXPORT
static_assert(sizeof(karvel::emu::abi::CUDA_MEMCPY3D) == sizeof(::CUDA_MEMCPY3D));
KARVEL_ABI_MEMCPY3D_FIELDS(KARVEL_ABI_CHECK_EMULATED_MEMCPY3D_FIELD)

#define KARVEL_ABI_CHECK_EMULATED(name) \
  KARVEL_ABI_CHECK_ENTRY_POINT(#name, karvel::emu::name##_fn, name)
KARVEL_EMU_CUBLAS_ENTRY_POINTS(KARVEL_ABI_CHECK_EMULATED)
KARVEL_EMU_CUSOLVER_ENTRY_POINTS(KARVEL_ABI_CHECK_EMULATED)
KARVEL_EMU_NCCL_ENTRY_POINTS(KARVEL_ABI_CHECK_EMULATED)
#undef KARVEL_ABI_CHECK_EMULATED

// ---- the checker itself: it must reject what is wrong ----
// A checker that accepts everything would make every line above worthless,
// so each rule is shown refusing a near miss.

namespace karvel::abi::self_test {

struct cublasContext;  // our opaque handle, as the vendor names it
struct OtherContext;

static_assert(agree<cublasContext*, ::cublasContext*>());
static_assert(!agree<OtherContext*, ::cublasContext*>());
static_assert(!agree<void*, ::cublasContext*>());
static_assert(!agree<const int*, int*>());
static_assert(!agree<int, unsigned>());
static_assert(!agree<int, long long>());
static_assert(agree<long long, long>());
static_assert(agree<unsigned long long, std::size_t>());
static_assert(agree<int, ::cublasStatus_t>());
static_assert(!agree<long long, ::cublasStatus_t>());
static_assert(!agree<float, double>());
static_assert(!agree<int*, int**>());
static_assert(agree<int*, ::ncclResult_t*>());

static_assert(function_mismatch<int(int, float*), ::cublasStatus_t(int, float*)>() == kAgree);
static_assert(function_mismatch<int(int), int(int, int)>() == kArity);
static_assert(function_mismatch<long long(int), int(int)>() == kResult);
static_assert(function_mismatch<int(int, const float*), int(int, float*)>() == 1);
static_assert(function_mismatch<int(int, ...), int(int)>() == kArity);

// A name the header maps to a newer symbol is told apart from its spelling,
// also when it comes through an X-macro list.
#define KARVEL_ABI_SELF_TEST_LIST(X) X(cuStreamDestroy) X(cuStreamDestroy_v2)
#define KARVEL_ABI_SELF_TEST_SPELLING(name) \
  {std::string_view(#name), std::string_view(KARVEL_ABI_EXPANDED(name))},
constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
    KARVEL_ABI_SELF_TEST_LIST(KARVEL_ABI_SELF_TEST_SPELLING)};
static_assert(kSpellings[0].first == "cuStreamDestroy" &&
              kSpellings[0].second != kSpellings[0].first);
static_assert(kSpellings[1].first == kSpellings[1].second);

}  // namespace karvel::abi::self_test
