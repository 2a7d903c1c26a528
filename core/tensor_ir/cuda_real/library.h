#pragma once
// Finding the NVIDIA libraries at run time. Nothing CUDA is linked: every
// library is opened by file name through the dynamic loader, so a machine
// without them still imports the module and runs everything else, and only
// the operations that need a missing library fail.
//
// All opening goes through one loader seam, `DynamicLoader`. The process uses
// the system loader; a test installs its own (`ScopedDynamicLoader`) to make
// each library present or absent and to watch the names that are tried.
//
// Also here: the owner of a cuBLAS or cuSOLVER handle, whose destruction is
// ordered against CUDA graph recording by the process-wide recording gate.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "support/poison_lock.h"

namespace karvel::tensor_ir::cuda {

class DynamicLoader {
 public:
  virtual ~DynamicLoader() = default;
  // The library opened with lazy binding, or null; on failure `error` holds
  // the system's description of the cause, or stays empty when it gave none.
  virtual void* open(const char* file, std::string& error) = 0;
  virtual void close(void* library) = 0;
  // The address of an entry point of an opened library, or null.
  virtual void* symbol(void* library, const char* name) = 0;
};

// The loader every probe and binding uses.
DynamicLoader& dynamic_loader();

// Puts `loader` in place of the current one until the guard ends.
class ScopedDynamicLoader {
 public:
  explicit ScopedDynamicLoader(DynamicLoader& loader);
  ~ScopedDynamicLoader();
  ScopedDynamicLoader(const ScopedDynamicLoader&) = delete;
  ScopedDynamicLoader& operator=(const ScopedDynamicLoader&) = delete;

 private:
  DynamicLoader* previous_;
};

// "CUDA driver library is unavailable. Install an NVIDIA driver that provides
// libcuda.so to use device=\"cuda\""
extern const char* const kCudaDriverMissingMessage;

// Whether lib{stem}.so, .so.13, .so.12 or .so.11 opens (the first that does
// is closed again at once).
bool cuda_library_available(std::string_view stem);
// Throws Error(kCudaDriverMissingMessage) when the driver cannot be opened.
void ensure_cuda_driver_available();
// Throws Error "CUDA NVRTC runtime is unavailable. ... Attempted: {}" when
// none of libnvrtc.so, .so.13 ... .so.9 opens.
void ensure_nvrtc_runtime_available();

// ---- the recording gate ----

// The process-wide gate: CUDA graph recordings hold its shared side, the
// destruction of a library handle its exclusive side, so no handle dies while
// a stream it may be bound to is being captured. Exceptions release it on the
// way out, so it never stays poisoned.
std::shared_mutex& cuda_graph_recording_gate();
// Holds the shared side until dropped; many may be held at once.
std::shared_lock<std::shared_mutex> cuda_graph_recording_guard();

// Owner of one library handle H (H::destroy releases it): destroyed under the
// exclusive side of the recording gate.
template <typename H>
class CudaLibraryHandle {
 public:
  explicit CudaLibraryHandle(H handle) : handle_(std::move(handle)) {}
  CudaLibraryHandle(const CudaLibraryHandle&) = delete;
  CudaLibraryHandle& operator=(const CudaLibraryHandle&) = delete;
  ~CudaLibraryHandle() {
    std::unique_lock<std::shared_mutex> exclusive(cuda_graph_recording_gate());
    handle_.destroy();
  }
  H& get() noexcept { return handle_; }
  const H& get() const noexcept { return handle_; }

 private:
  H handle_;
};

// ---- cuBLAS ----

// What the cuBLAS handle needs of a CUDA stream; the CUDA bindings implement it.
class CudaStream {
 public:
  virtual ~CudaStream() = default;
  // The driver's stream handle.
  virtual void* raw() const = 0;
  // Makes the stream's context current on the calling thread if it is not.
  virtual void make_context_current() const = 0;
};
using CudaStreamRef = std::shared_ptr<const CudaStream>;

// A cuBLAS handle bound to a stream; keeps the stream alive.
struct CublasHandle {
  void* handle = nullptr;
  CudaStreamRef stream;
  void* destroy_entry = nullptr;  // cublasDestroy_v2
  // The library the handle came from, and its GEMM entry points once looked up.
  void* library = nullptr;
  void* gemm_entries[4] = {};

  void destroy();
  // The entry point `name` of the handle's library (slot caches it), or null.
  void* gemm_entry(int slot, const char* name);
};
using SharedCublas = std::shared_ptr<PoisonLock<CudaLibraryHandle<CublasHandle>>>;

// The plan's cuBLAS handle on `stream`: none when libcublas cannot be opened
// (the stream reference is released), else a new handle bound to the stream;
// "failed to initialize cuBLAS: {}" with the cuBLAS status name.
std::optional<SharedCublas> cuda_blas(CudaStreamRef stream);

// "CUBLAS_STATUS_NOT_INITIALIZED" ... for the cuBLAS status codes.
std::string cublas_status_name(int status);

}  // namespace karvel::tensor_ir::cuda
