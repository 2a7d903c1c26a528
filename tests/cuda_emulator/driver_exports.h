/*
 * Gives every exported driver entry point a function-pointer type and, on request, a C-linkage
 * declaration, both generated from the single KARVEL_EMU_DRIVER_EXPORTS list, so an entry point's
 * name and parameters are written in one place. The list is expanded here once with an alias
 * generator to make the name##_fn types; KARVEL_EMU_DECLARE_DRIVER_EXPORTS expands it again only
 * in units that ask for declarations. Handle types are pointers to distinct incomplete structures,
 * so one kind of handle cannot be passed where another is expected. CUDA_MEMCPY3D_st copies the
 * driver's field order so a caller's descriptor can be read without translation.
 */
#pragma once
// The function types of every driver entry point the emulated libcuda
// exports, written with the driver's ABI: handles are pointers to opaque
// structures, enumerations are int, CUdeviceptr is unsigned long long. The
// driver's sources assert that each definition has exactly its type here, and
// the ABI check compares these types with the toolkit's prototypes.

#include <cstddef>
#include <cstdint>

namespace karvel::emu::abi {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using cuuint64_t = std::uint64_t;
using CUdevice_attribute = int;
using CUstreamCaptureMode = int;
using CUstreamCaptureStatus = int;
using CUgraphNodeType = int;
using CUjit_option = int;
using CUfunction_attribute = int;

// The JIT options the emulated driver accepts at module load, and the
// function attributes it answers, with the driver's values.
enum JitOption : int {
  // Callers pass these as raw ints in the CUjit_option array of cuModuleLoadDataEx, so each
  // enumerator must keep the driver's number; the gaps in the numbering, such as 2 and 7 through
  // 11, are driver options this enum does not name.
  CU_JIT_MAX_REGISTERS = 0,
  CU_JIT_THREADS_PER_BLOCK = 1,
  CU_JIT_INFO_LOG_BUFFER = 3,
  CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES = 4,
  CU_JIT_ERROR_LOG_BUFFER = 5,
  CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES = 6,
  CU_JIT_LOG_VERBOSE = 12,
};
// These are compared with the int that reaches cuFuncGetAttribute as CUfunction_attribute, so
// renumbering any of them would make a caller's toolkit constant select a different attribute; for
// example, a caller asking for the register count passes 4.
enum FunctionAttribute : int {
  CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK = 0,
  CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES = 1,
  CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES = 2,
  CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES = 3,
  CU_FUNC_ATTRIBUTE_NUM_REGS = 4,
  CU_FUNC_ATTRIBUTE_PTX_VERSION = 5,
  CU_FUNC_ATTRIBUTE_BINARY_VERSION = 6,
};

// Each handle structure is only declared, never given a body here, so its handles can be held and
// passed but not dereferenced, and two handle kinds, such as CUstream and CUcontext, are different
// pointer types that do not convert into each other implicitly.
struct CUctx_st;
struct CUstream_st;
struct CUmod_st;
struct CUfunc_st;
struct CUgraph_st;
struct CUgraphExec_st;
struct CUgraphNode_st;
struct CUevent_st;
// Unlike the handles above, these three aliases name the structures themselves rather than
// pointers; the export list only uses them behind a pointer (CUctxCreateParams*, const
// CUgraphEdgeData**, const CUuuid*), which is why an incomplete type is enough.
struct CUctxCreateParams_st;
struct CUgraphEdgeData_st;
struct CUuuid_st;
using CUcontext = CUctx_st*;
using CUstream = CUstream_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUgraph = CUgraph_st*;
using CUgraphExec = CUgraphExec_st*;
using CUgraphNode = CUgraphNode_st*;
using CUevent = CUevent_st*;
using CUctxCreateParams = CUctxCreateParams_st;
using CUgraphEdgeData = CUgraphEdgeData_st;
using CUuuid = CUuuid_st;

// CUDA_MEMCPY3D, field for field.
struct CUDA_MEMCPY3D_st {
  // The source block comes first, then the destination block, then the extent; every member's
  // position must match the driver's structure, because the descriptor arrives by pointer in
  // cuGraphMemcpyNodeGetParams and cuGraphExecMemcpyNodeSetParams. By the driver's rules, a start
  // of srcY 1 and srcZ 2 with srcPitch 256 and srcHeight 4 begins 256*1 + 256*4*2 = 2304 bytes
  // past the source base, plus srcXInBytes.
  size_t srcXInBytes, srcY, srcZ, srcLOD;
  // Held as int rather than an enumeration type so its size is fixed at four bytes, as the
  // driver's enum is; the pointer after it is then aligned by the usual padding, exactly as in the
  // driver's layout.
  int srcMemoryType;
  const void* srcHost;
  CUdeviceptr srcDevice;
  void* srcArray;
  // Carries nothing the emulation reads, but it holds its slot so that every later member sits at
  // the driver's offset; dropping it would shift srcPitch and the whole destination block.
  void* reserved0;
  size_t srcPitch, srcHeight;
  size_t dstXInBytes, dstY, dstZ, dstLOD;
  int dstMemoryType;
  void* dstHost;
  CUdeviceptr dstDevice;
  void* dstArray;
  // The destination counterpart of reserved0, kept for the same offsets of dstPitch, dstHeight and
  // the extent.
  void* reserved1;
  size_t dstPitch, dstHeight;
  // The extent shared by both sides: the width is in bytes, while Height and Depth count rows and
  // slices.
  size_t WidthInBytes, Height, Depth;
};
using CUDA_MEMCPY3D = CUDA_MEMCPY3D_st;

// X(name, parameter list): every exported entry point; each has the type
// `name##_fn` below (result CUresult). cuGraphInstantiate is the driver's
// older symbol of that name (cuda.h maps the name to
// cuGraphInstantiateWithFlags), with its error-node and log arguments.
#define KARVEL_EMU_DRIVER_EXPORTS(X)                                                             \
  X(cuInit, (unsigned int))                                                                      \
  X(cuDriverGetVersion, (int*))                                                                  \
  X(cuDeviceGetCount, (int*))                                                                    \
  X(cuDeviceGet, (CUdevice*, int))                                                               \
  X(cuDeviceGetAttribute, (int*, CUdevice_attribute, CUdevice))                                  \
  X(cuDeviceGetName, (char*, int, CUdevice))                                                     \
  X(cuDeviceTotalMem_v2, (size_t*, CUdevice))                                                    \
  X(cuDevicePrimaryCtxRetain, (CUcontext*, CUdevice))                                            \
  X(cuDevicePrimaryCtxRelease_v2, (CUdevice))                                                    \
  X(cuDevicePrimaryCtxReset_v2, (CUdevice))                                                      \
  X(cuCtxCreate_v4, (CUcontext*, CUctxCreateParams*, unsigned int, CUdevice))                    \
  X(cuCtxDestroy_v2, (CUcontext))                                                                \
  X(cuCtxPushCurrent_v2, (CUcontext))                                                            \
  X(cuCtxPopCurrent_v2, (CUcontext*))                                                            \
  X(cuCtxGetCurrent, (CUcontext*))                                                               \
  X(cuCtxSetCurrent, (CUcontext))                                                                \
  X(cuCtxGetDevice, (CUdevice*))                                                                 \
  X(cuCtxSynchronize, ())                                                                        \
  X(cuMemAlloc_v2, (CUdeviceptr*, size_t))                                                       \
  X(cuMemFree_v2, (CUdeviceptr))                                                                 \
  X(cuMemAllocAsync, (CUdeviceptr*, size_t, CUstream))                                           \
  X(cuMemFreeAsync, (CUdeviceptr, CUstream))                                                     \
  X(cuMemGetInfo_v2, (size_t*, size_t*))                                                         \
  X(cuMemsetD8Async, (CUdeviceptr, unsigned char, size_t, CUstream))                             \
  X(cuMemsetD8_v2, (CUdeviceptr, unsigned char, size_t))                                         \
  X(cuMemcpyHtoDAsync_v2, (CUdeviceptr, const void*, size_t, CUstream))                          \
  X(cuMemcpyDtoHAsync_v2, (void*, CUdeviceptr, size_t, CUstream))                                \
  X(cuMemcpyDtoDAsync_v2, (CUdeviceptr, CUdeviceptr, size_t, CUstream))                          \
  X(cuMemcpyPeerAsync, (CUdeviceptr, CUcontext, CUdeviceptr, CUcontext, size_t, CUstream))       \
  X(cuMemcpyHtoD_v2, (CUdeviceptr, const void*, size_t))                                         \
  X(cuMemcpyDtoH_v2, (void*, CUdeviceptr, size_t))                                               \
  X(cuMemcpyDtoD_v2, (CUdeviceptr, CUdeviceptr, size_t))                                         \
  X(cuModuleLoadData, (CUmodule*, const void*))                                                  \
  X(cuModuleLoadDataEx, (CUmodule*, const void*, unsigned int, CUjit_option*, void**))           \
  X(cuModuleUnload, (CUmodule))                                                                  \
  X(cuModuleGetFunction, (CUfunction*, CUmodule, const char*))                                   \
  X(cuFuncGetAttribute, (int*, CUfunction_attribute, CUfunction))                                \
  X(cuLaunchKernel, (CUfunction, unsigned int, unsigned int, unsigned int, unsigned int,         \
                     unsigned int, unsigned int, unsigned int, CUstream, void**, void**))        \
  X(cuStreamCreate, (CUstream*, unsigned int))                                                   \
  X(cuStreamDestroy_v2, (CUstream))                                                              \
  X(cuStreamSynchronize, (CUstream))                                                             \
  X(cuStreamQuery, (CUstream))                                                                   \
  X(cuStreamWaitEvent, (CUstream, CUevent, unsigned int))                                        \
  X(cuStreamIsCapturing, (CUstream, CUstreamCaptureStatus*))                                     \
  X(cuStreamGetCaptureInfo_v3, (CUstream, CUstreamCaptureStatus*, cuuint64_t*, CUgraph*,         \
                                const CUgraphNode**, const CUgraphEdgeData**, size_t*))          \
  X(cuStreamBeginCapture_v2, (CUstream, CUstreamCaptureMode))                                    \
  X(cuStreamEndCapture, (CUstream, CUgraph*))                                                    \
  X(cuEventCreate, (CUevent*, unsigned int))                                                     \
  X(cuEventRecord, (CUevent, CUstream))                                                          \
  X(cuEventQuery, (CUevent))                                                                     \
  X(cuEventSynchronize, (CUevent))                                                               \
  X(cuEventDestroy_v2, (CUevent))                                                                \
  X(cuGraphDestroy, (CUgraph))                                                                   \
  X(cuGraphGetNodes, (CUgraph, CUgraphNode*, size_t*))                                           \
  X(cuGraphNodeGetType, (CUgraphNode, CUgraphNodeType*))                                         \
  X(cuGraphMemcpyNodeGetParams, (CUgraphNode, CUDA_MEMCPY3D*))                                   \
  X(cuGraphInstantiateWithFlags, (CUgraphExec*, CUgraph, unsigned long long))                    \
  X(cuGraphInstantiate, (CUgraphExec*, CUgraph, CUgraphNode*, char*, size_t))                    \
  X(cuGraphExecDestroy, (CUgraphExec))                                                           \
  X(cuGraphExecMemcpyNodeSetParams, (CUgraphExec, CUgraphNode, const CUDA_MEMCPY3D*, CUcontext)) \
  X(cuGraphLaunch, (CUgraphExec, CUstream))                                                      \
  X(cuGetErrorName, (CUresult, const char**))                                                    \
  X(cuGetErrorString, (CUresult, const char**))                                                  \
  X(cuGetExportTable, (const void**, const CUuuid*))

// Pastes each parameter list, parentheses included, into a pointer type; X(cuMemFree_v2,
// (CUdeviceptr)) becomes using cuMemFree_v2_fn = CUresult(*)(CUdeviceptr), and the empty list of
// cuCtxSynchronize gives CUresult(*)(). This is why every list entry carries its own parentheses.
#define KARVEL_EMU_DRIVER_ALIAS(name, params) using name##_fn = CUresult(*) params;
// Expanded inside karvel::emu::abi, so the types are reached as abi::name_fn; the generator is
// undefined right after, so no other unit sees or collides with its name.
KARVEL_EMU_DRIVER_EXPORTS(KARVEL_EMU_DRIVER_ALIAS)
#undef KARVEL_EMU_DRIVER_ALIAS

// Declares the entry points with these types, for the driver's own sources
// and for tests that link the emulated driver. Not expanded here: a unit that
// also includes the toolkit's cuda.h must not see two declarations.
#define KARVEL_EMU_DRIVER_DECLARATION(name, params) CUresult name params;
#define KARVEL_EMU_DECLARE_DRIVER_EXPORTS()                \
  namespace karvel::emu::abi {                             \
  extern "C" {                                             \
  KARVEL_EMU_DRIVER_EXPORTS(KARVEL_EMU_DRIVER_DECLARATION) \
  }                                                        \
  }

}  // namespace karvel::emu::abi
