#pragma once
// The CUDA bindings the backend runs on: the driver, NVRTC and cuBLAS entry
// points of cuda_api.h resolved through the loader seam (each once per
// process, on its first call), and small owners over the driver's objects:
// the primary context of a device, streams, modules, typed device buffers.
//
// Driver calls answer a `CUresult`; callers put it into their own message with
// `cuda_error_text`, which renders the result code's name and the driver's
// description of it. These bindings track no per-buffer events: every piece of
// work of a plan is ordered by the one stream it is queued on.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/cuda_real/cuda_api.h"
#include "tensor_ir/cuda_real/library.h"

namespace karvel::tensor_ir::cuda {

using cuda_api::CUresult;

// ---- entry points ----

// One accessor per entry point: the resolved function, or null when the
// library or the symbol is missing.
#define KARVEL_DECLARE_ENTRY(name) cuda_api::name##_fn name##_entry();
KARVEL_CUDA_DRIVER_ENTRY_POINTS(KARVEL_DECLARE_ENTRY)
KARVEL_NVRTC_ENTRY_POINTS(KARVEL_DECLARE_ENTRY)
#undef KARVEL_DECLARE_ENTRY

// Calls a resolved driver entry point; a missing one answers CUDA_ERROR_NOT_FOUND.
template <typename Fn, typename... Args>
CUresult driver_call(Fn fn, Args... args) {
  if (!fn) return cuda_api::CUDA_ERROR_NOT_FOUND;
  return fn(args...);
}

// "CUDA_ERROR_OUT_OF_MEMORY (out of memory)": the code's name and description.
std::string cuda_error_text(CUresult result);
// Throws Error("{what}: {driver error}").
[[noreturn]] void throw_driver_error(std::string_view what, CUresult result);

// The driver library opened once for the process (the bindings' own loader),
// or null.
void* cuda_driver_library();

// ---- contexts and streams ----

// The retained primary context of one device. Released with its last owner.
class CudaContext {
 public:
  // cuInit (once per process), then the device's primary context; the
  // failure is returned with the driver's code.
  static CUresult create(uint64_t ordinal, std::shared_ptr<const CudaContext>& out);
  ~CudaContext();
  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;

  // Makes the context current on the calling thread when it is not.
  CUresult make_current() const;
  cuda_api::CUcontext raw() const noexcept { return context_; }
  cuda_api::CUdevice device() const noexcept { return device_; }
  uint64_t ordinal() const noexcept { return ordinal_; }
  // Whether the device allocates and frees in stream order.
  bool stream_ordered_allocation() const noexcept { return stream_ordered_; }

 private:
  CudaContext() = default;
  uint64_t ordinal_ = 0;
  cuda_api::CUdevice device_ = 0;
  cuda_api::CUcontext context_ = nullptr;
  bool stream_ordered_ = false;
};
using SharedCudaContext = std::shared_ptr<const CudaContext>;

// A stream of one context: its default stream (handle 0) or one it created.
class DeviceStream final : public CudaStream {
 public:
  static std::shared_ptr<const DeviceStream> default_stream(SharedCudaContext context);
  // A new stream of the context ("failed" codes come back as results).
  static CUresult create(SharedCudaContext context, std::shared_ptr<const DeviceStream>& out);
  ~DeviceStream() override;

  void* raw() const override { return stream_; }
  void make_context_current() const override { context_->make_current(); }
  cuda_api::CUstream handle() const noexcept { return stream_; }
  const SharedCudaContext& context() const noexcept { return context_; }
  // Waits until every piece of work queued on the stream has finished.
  CUresult synchronize() const;

  DeviceStream(SharedCudaContext context, cuda_api::CUstream stream, bool owned)
      : context_(std::move(context)), stream_(stream), owned_(owned) {}

 private:
  SharedCudaContext context_;
  cuda_api::CUstream stream_ = nullptr;
  bool owned_ = false;
};
using SharedStream = std::shared_ptr<const DeviceStream>;

// ---- device buffers ----

// An allocation of `length` elements of T, bound to the stream it was
// allocated on; dropping it frees the memory in that stream's order (a
// stream-ordered free, or a synchronisation and a plain free).
template <typename T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  // Allocates without clearing.
  static CUresult allocate(const SharedStream& stream, uint64_t length, DeviceBuffer& out);
  ~DeviceBuffer() { release(); }
  DeviceBuffer(DeviceBuffer&& other) noexcept { *this = std::move(other); }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      release();
      pointer_ = other.pointer_;
      length_ = other.length_;
      stream_ = std::move(other.stream_);
      other.pointer_ = 0;
      other.length_ = 0;
    }
    return *this;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  uint64_t len() const noexcept { return length_; }
  cuda_api::CUdeviceptr device_ptr() const noexcept { return pointer_; }
  const SharedStream& stream() const noexcept { return stream_; }

 private:
  void release() noexcept;
  cuda_api::CUdeviceptr pointer_ = 0;
  uint64_t length_ = 0;
  SharedStream stream_;
};

// Every byte of the buffer set to 0, queued on the stream.
template <typename T>
CUresult memset_zero_async(const DeviceStream& stream, const DeviceBuffer<T>& buffer);
// `count` values from the host into the start of the buffer; the host values
// have been read when the call returns.
template <typename T>
CUresult copy_host_to_device(const DeviceStream& stream, const DeviceBuffer<T>& buffer,
                             const T* values, uint64_t count);
// `count` elements device to device, queued on the stream.
template <typename T>
CUresult copy_device_to_device(const DeviceStream& stream, const DeviceBuffer<T>& target,
                               const DeviceBuffer<T>& source, uint64_t count);
// The whole buffer into a new host vector; returns when the copy and all
// earlier work on the stream are done.
template <typename T>
CUresult copy_device_to_host(const DeviceStream& stream, const DeviceBuffer<T>& buffer,
                             std::vector<T>& out);

// ---- modules and launches ----

class CudaModule {
 public:
  // cuModuleLoadDataEx of the PTX in the context, JIT-compiled for blocks of
  // 1024 threads (the block size of every launch).
  static CUresult load(SharedCudaContext context, const std::string& ptx,
                       std::shared_ptr<const CudaModule>& out);
  ~CudaModule();
  CudaModule(const CudaModule&) = delete;
  CudaModule& operator=(const CudaModule&) = delete;
  // The kernel of that name, looked up anew on every call.
  CUresult function(const std::string& name, cuda_api::CUfunction& out) const;
  const SharedCudaContext& context() const noexcept { return context_; }

 private:
  CudaModule(SharedCudaContext context, cuda_api::CUmodule module)
      : context_(std::move(context)), module_(module) {}
  SharedCudaContext context_;
  cuda_api::CUmodule module_ = nullptr;
};
using SharedModule = std::shared_ptr<const CudaModule>;

// The driver's error for a failed module load, as cuda_error_text renders it;
// for PTX newer than the driver accepts, followed by the driver's and NVRTC's
// CUDA versions and what to install.
std::string module_load_error_text(CUresult result);

struct LaunchDim {
  unsigned x = 1, y = 1;
  bool operator==(const LaunchDim&) const = default;
};

// Binds the stream's context and queues the kernel: grid (x, y, 1), block
// (x, y, 1), no dynamic shared memory, `args[i]` pointing at parameter i.
CUresult launch_kernel(const DeviceStream& stream, cuda_api::CUfunction function, LaunchDim grid,
                       LaunchDim block, void** args);

// ---- NVRTC ----

// The PTX of one translation unit compiled with no options at all; throws
// "failed to compile CUDA device program with NVRTC: {}" with the failing
// step, its status and, for a failed compilation, the options and the log.
std::string nvrtc_compile_ptx(const std::string& source);

}  // namespace karvel::tensor_ir::cuda
