// The CUDA bindings: entry points resolved through the loader seam, and the
// owners of contexts, streams, buffers and modules.

#include "tensor_ir/cuda_real/driver.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "support/error.h"

namespace karvel::tensor_ir::cuda {

using namespace cuda_api;

namespace {

// The first of `files` that opens, kept open for the life of the process.
void* open_first(std::initializer_list<const char*> files) {
  DynamicLoader& loader = dynamic_loader();
  for (const char* file : files) {
    std::string error;
    if (void* library = loader.open(file, error)) return library;
  }
  return nullptr;
}

void* nvrtc_library() {
  static void* library = open_first({"libnvrtc.so", "libnvrtc.so.13", "libnvrtc.so.12",
                                     "libnvrtc.so.11", "libnvrtc.so.10", "libnvrtc.so.9"});
  return library;
}

void* symbol_of(void* library, const char* name) {
  return library ? dynamic_loader().symbol(library, name) : nullptr;
}

}  // namespace

void* cuda_driver_library() {
  static void* library = open_first({"libcuda.so.1", "libcuda.so"});
  return library;
}

// Each entry point is looked up once, on its first call.
#define KARVEL_DEFINE_ENTRY(library, name)                                                        \
  cuda_api::name##_fn name##_entry() {                                                            \
    static const auto entry = reinterpret_cast<cuda_api::name##_fn>(symbol_of(library(), #name)); \
    return entry;                                                                                 \
  }
#define KARVEL_DEFINE_DRIVER_ENTRY(name) KARVEL_DEFINE_ENTRY(cuda_driver_library, name)
#define KARVEL_DEFINE_NVRTC_ENTRY(name) KARVEL_DEFINE_ENTRY(nvrtc_library, name)
KARVEL_CUDA_DRIVER_ENTRY_POINTS(KARVEL_DEFINE_DRIVER_ENTRY)
KARVEL_NVRTC_ENTRY_POINTS(KARVEL_DEFINE_NVRTC_ENTRY)
#undef KARVEL_DEFINE_NVRTC_ENTRY
#undef KARVEL_DEFINE_DRIVER_ENTRY
#undef KARVEL_DEFINE_ENTRY

std::string cuda_error_text(CUresult result) {
  const char* name = nullptr;
  const char* description = nullptr;
  if (driver_call(cuGetErrorName_entry(), result, &name) != CUDA_SUCCESS || !name) {
    return fmt::format("CUDA error {}", static_cast<int>(result));
  }
  if (driver_call(cuGetErrorString_entry(), result, &description) != CUDA_SUCCESS || !description) {
    return name;
  }
  return fmt::format("{} ({})", name, description);
}

void throw_driver_error(std::string_view what, CUresult result) {
  throw Error(fmt::format("{}: {}", what, cuda_error_text(result)));
}

// ---- contexts and streams ----

CUresult CudaContext::create(uint64_t ordinal, std::shared_ptr<const CudaContext>& out) {
  static CUresult initialized = [] { return driver_call(cuInit_entry(), 0u); }();
  if (initialized != CUDA_SUCCESS) return initialized;
  if (ordinal > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return CUDA_ERROR_INVALID_DEVICE;
  }
  CUdevice device = 0;
  if (CUresult r = driver_call(cuDeviceGet_entry(), &device, static_cast<int>(ordinal));
      r != CUDA_SUCCESS) {
    return r;
  }
  CUcontext context = nullptr;
  if (CUresult r = driver_call(cuDevicePrimaryCtxRetain_entry(), &context, device);
      r != CUDA_SUCCESS) {
    return r;
  }
  int pools = 0;
  if (driver_call(cuDeviceGetAttribute_entry(), &pools, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED,
                  device) != CUDA_SUCCESS) {
    pools = 0;
  }
  std::shared_ptr<CudaContext> made(new CudaContext());
  made->ordinal_ = ordinal;
  made->device_ = device;
  made->context_ = context;
  made->stream_ordered_ = pools != 0;
  out = std::move(made);
  return CUDA_SUCCESS;
}

CudaContext::~CudaContext() {
  if (context_) driver_call(cuDevicePrimaryCtxRelease_v2_entry(), device_);
}

CUresult CudaContext::make_current() const {
  CUcontext current = nullptr;
  if (driver_call(cuCtxGetCurrent_entry(), &current) == CUDA_SUCCESS && current == context_) {
    return CUDA_SUCCESS;
  }
  return driver_call(cuCtxSetCurrent_entry(), context_);
}

std::shared_ptr<const DeviceStream> DeviceStream::default_stream(SharedCudaContext context) {
  return std::make_shared<const DeviceStream>(std::move(context), nullptr, false);
}

CUresult DeviceStream::create(SharedCudaContext context, std::shared_ptr<const DeviceStream>& out) {
  if (CUresult r = context->make_current(); r != CUDA_SUCCESS) return r;
  CUstream stream = nullptr;
  if (CUresult r = driver_call(cuStreamCreate_entry(), &stream, unsigned{CU_STREAM_NON_BLOCKING});
      r != CUDA_SUCCESS) {
    return r;
  }
  out = std::make_shared<const DeviceStream>(std::move(context), stream, true);
  return CUDA_SUCCESS;
}

DeviceStream::~DeviceStream() {
  if (owned_ && stream_) {
    context_->make_current();
    driver_call(cuStreamDestroy_v2_entry(), stream_);
  }
}

CUresult DeviceStream::synchronize() const {
  if (CUresult r = context_->make_current(); r != CUDA_SUCCESS) return r;
  return driver_call(cuStreamSynchronize_entry(), stream_);
}

// ---- device buffers ----

namespace {

// Element counts become byte counts; a count whose bytes overflow cannot be
// allocated or copied.
template <typename T>
bool byte_count(uint64_t length, size_t& bytes) {
  if (length > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
  bytes = static_cast<size_t>(length) * sizeof(T);
  return true;
}

}  // namespace

template <typename T>
CUresult DeviceBuffer<T>::allocate(const SharedStream& stream, uint64_t length, DeviceBuffer& out) {
  size_t bytes = 0;
  if (!byte_count<T>(length, bytes)) return CUDA_ERROR_OUT_OF_MEMORY;
  const CudaContext& context = *stream->context();
  if (CUresult r = context.make_current(); r != CUDA_SUCCESS) return r;
  CUdeviceptr pointer = 0;
  CUresult r = context.stream_ordered_allocation()
                   ? driver_call(cuMemAllocAsync_entry(), &pointer, bytes, stream->handle())
                   : driver_call(cuMemAlloc_v2_entry(), &pointer, bytes);
  if (r != CUDA_SUCCESS) return r;
  DeviceBuffer made;
  made.pointer_ = pointer;
  made.length_ = length;
  made.stream_ = stream;
  out = std::move(made);
  return CUDA_SUCCESS;
}

template <typename T>
void DeviceBuffer<T>::release() noexcept {
  if (!stream_) return;
  SharedStream stream = std::move(stream_);
  const CudaContext& context = *stream->context();
  context.make_current();
  if (context.stream_ordered_allocation()) {
    driver_call(cuMemFreeAsync_entry(), pointer_, stream->handle());
  } else {
    driver_call(cuStreamSynchronize_entry(), stream->handle());
    driver_call(cuMemFree_v2_entry(), pointer_);
  }
  pointer_ = 0;
  length_ = 0;
}

template <typename T>
CUresult memset_zero_async(const DeviceStream& stream, const DeviceBuffer<T>& buffer) {
  size_t bytes = 0;
  if (!byte_count<T>(buffer.len(), bytes)) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = stream.context()->make_current(); r != CUDA_SUCCESS) return r;
  return driver_call(cuMemsetD8Async_entry(), buffer.device_ptr(), static_cast<unsigned char>(0),
                     bytes, stream.handle());
}

template <typename T>
CUresult copy_host_to_device(const DeviceStream& stream, const DeviceBuffer<T>& buffer,
                             const T* values, uint64_t count) {
  size_t bytes = 0;
  if (count > buffer.len() || !byte_count<T>(count, bytes)) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = stream.context()->make_current(); r != CUDA_SUCCESS) return r;
  // From pageable host memory the driver has read the values when the call
  // returns, so the caller may free them at once without waiting for the stream.
  return driver_call(cuMemcpyHtoDAsync_v2_entry(), buffer.device_ptr(),
                     static_cast<const void*>(values), bytes, stream.handle());
}

template <typename T>
CUresult copy_device_to_device(const DeviceStream& stream, const DeviceBuffer<T>& target,
                               const DeviceBuffer<T>& source, uint64_t count) {
  size_t bytes = 0;
  if (count > target.len() || count > source.len() || !byte_count<T>(count, bytes)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  if (CUresult r = stream.context()->make_current(); r != CUDA_SUCCESS) return r;
  return driver_call(cuMemcpyDtoDAsync_v2_entry(), target.device_ptr(), source.device_ptr(), bytes,
                     stream.handle());
}

template <typename T>
CUresult copy_device_to_host(const DeviceStream& stream, const DeviceBuffer<T>& buffer,
                             std::vector<T>& out) {
  size_t bytes = 0;
  if (!byte_count<T>(buffer.len(), bytes)) return CUDA_ERROR_INVALID_VALUE;
  std::vector<T> values(static_cast<size_t>(buffer.len()));
  if (CUresult r = stream.context()->make_current(); r != CUDA_SUCCESS) return r;
  if (CUresult r = driver_call(cuMemcpyDtoHAsync_v2_entry(), static_cast<void*>(values.data()),
                               buffer.device_ptr(), bytes, stream.handle());
      r != CUDA_SUCCESS) {
    // Work already queued may still write into `values`: wait before it goes.
    driver_call(cuStreamSynchronize_entry(), stream.handle());
    return r;
  }
  if (CUresult r = driver_call(cuStreamSynchronize_entry(), stream.handle()); r != CUDA_SUCCESS) {
    return r;
  }
  out = std::move(values);
  return CUDA_SUCCESS;
}

#define KARVEL_INSTANTIATE(T)                                                                     \
  template class DeviceBuffer<T>;                                                                 \
  template CUresult memset_zero_async<T>(const DeviceStream&, const DeviceBuffer<T>&);            \
  template CUresult copy_host_to_device<T>(const DeviceStream&, const DeviceBuffer<T>&, const T*, \
                                           uint64_t);                                             \
  template CUresult copy_device_to_device<T>(const DeviceStream&, const DeviceBuffer<T>&,         \
                                             const DeviceBuffer<T>&, uint64_t);                   \
  template CUresult copy_device_to_host<T>(const DeviceStream&, const DeviceBuffer<T>&,           \
                                           std::vector<T>&);
KARVEL_INSTANTIATE(float)
KARVEL_INSTANTIATE(double)
KARVEL_INSTANTIATE(int)
#undef KARVEL_INSTANTIATE

// ---- modules and launches ----

CUresult CudaModule::load(SharedCudaContext context, const std::string& ptx,
                          std::shared_ptr<const CudaModule>& out) {
  if (CUresult r = context->make_current(); r != CUDA_SUCCESS) return r;
  CUmodule module = nullptr;
  // Launches use 1024-thread blocks: the JIT bounds registers to fit them on any GPU.
  CUjit_option options[] = {CU_JIT_THREADS_PER_BLOCK};
  void* values[] = {reinterpret_cast<void*>(uintptr_t{1024})};
  if (CUresult r = driver_call(cuModuleLoadDataEx_entry(), &module,
                               static_cast<const void*>(ptx.c_str()), 1u, options, values);
      r != CUDA_SUCCESS) {
    return r;
  }
  out.reset(new CudaModule(std::move(context), module));
  return CUDA_SUCCESS;
}

namespace {

// "12.4" from the driver's 12040; NVRTC reports its major and minor apart.
std::string driver_cuda_version() {
  int version = 0;
  if (driver_call(cuDriverGetVersion_entry(), &version) != CUDA_SUCCESS || version <= 0) {
    return "(version unknown)";
  }
  return fmt::format("{}.{}", version / 1000, version % 1000 / 10);
}

std::string nvrtc_cuda_version() {
  int major = 0, minor = 0;
  auto version = nvrtcVersion_entry();
  if (!version || version(&major, &minor) != NVRTC_SUCCESS) return "(version unknown)";
  return fmt::format("{}.{}", major, minor);
}

}  // namespace

std::string module_load_error_text(CUresult result) {
  std::string text = cuda_error_text(result);
  if (result == CUDA_ERROR_UNSUPPORTED_PTX_VERSION) {
    text += fmt::format(
        "; the driver supports CUDA {} but NVRTC comes from CUDA {}: install a driver at least as "
        "new as that toolkit, or an NVRTC as old as the driver",
        driver_cuda_version(), nvrtc_cuda_version());
  }
  return text;
}

CudaModule::~CudaModule() {
  if (module_) {
    context_->make_current();
    driver_call(cuModuleUnload_entry(), module_);
  }
}

CUresult CudaModule::function(const std::string& name, CUfunction& out) const {
  if (CUresult r = context_->make_current(); r != CUDA_SUCCESS) return r;
  return driver_call(cuModuleGetFunction_entry(), &out, module_, name.c_str());
}

CUresult launch_kernel(const DeviceStream& stream, CUfunction function, LaunchDim grid,
                       LaunchDim block, void** args) {
  if (CUresult r = stream.context()->make_current(); r != CUDA_SUCCESS) return r;
  return driver_call(cuLaunchKernel_entry(), function, grid.x, grid.y, 1u, block.x, block.y, 1u, 0u,
                     stream.handle(), args, static_cast<void**>(nullptr));
}

// ---- NVRTC ----

namespace {

std::string nvrtc_status(nvrtcResult result) {
  const char* text = nvrtcGetErrorString_entry() ? nvrtcGetErrorString_entry()(result) : nullptr;
  return text ? text : fmt::format("NVRTC status {}", static_cast<int>(result));
}

[[noreturn]] void nvrtc_failure(std::string_view step, nvrtcResult result,
                                std::string_view detail = {}) {
  throw Error(fmt::format("failed to compile CUDA device program with NVRTC: {} failed with {}{}",
                          step, nvrtc_status(result), detail));
}

template <typename Fn, typename... Args>
nvrtcResult nvrtc_call(Fn fn, Args... args) {
  if (!fn) return NVRTC_ERROR_INTERNAL_ERROR;
  return fn(args...);
}

}  // namespace

std::string nvrtc_compile_ptx(const std::string& source) {
  nvrtcProgram program = nullptr;
  if (nvrtcResult r = nvrtc_call(nvrtcCreateProgram_entry(), &program, source.c_str(),
                                 "karvel_program.cu", 0, static_cast<const char* const*>(nullptr),
                                 static_cast<const char* const*>(nullptr));
      r != NVRTC_SUCCESS) {
    nvrtc_failure("nvrtcCreateProgram", r);
  }
  struct Destroy {
    nvrtcProgram* program;
    ~Destroy() { nvrtc_call(nvrtcDestroyProgram_entry(), program); }
  } destroy{&program};
  if (nvrtcResult r = nvrtc_call(nvrtcCompileProgram_entry(), program, 0,
                                 static_cast<const char* const*>(nullptr));
      r != NVRTC_SUCCESS) {
    std::string log;
    size_t size = 0;
    if (nvrtc_call(nvrtcGetProgramLogSize_entry(), program, &size) == NVRTC_SUCCESS && size > 0) {
      log.resize(size);
      if (nvrtc_call(nvrtcGetProgramLog_entry(), program, log.data()) != NVRTC_SUCCESS) log.clear();
      while (!log.empty() && log.back() == '\0') log.pop_back();
    }
    nvrtc_failure("nvrtcCompileProgram", r, fmt::format("; options: []; log:\n{}", log));
  }
  size_t size = 0;
  if (nvrtcResult r = nvrtc_call(nvrtcGetPTXSize_entry(), program, &size); r != NVRTC_SUCCESS) {
    nvrtc_failure("nvrtcGetPTXSize", r);
  }
  std::string ptx(size, '\0');
  if (nvrtcResult r = nvrtc_call(nvrtcGetPTX_entry(), program, ptx.data()); r != NVRTC_SUCCESS) {
    nvrtc_failure("nvrtcGetPTX", r);
  }
  while (!ptx.empty() && ptx.back() == '\0') ptx.pop_back();
  return ptx;
}

}  // namespace karvel::tensor_ir::cuda
