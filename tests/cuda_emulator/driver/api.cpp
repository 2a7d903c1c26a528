// The driver entry points: initialisation, devices, contexts, memory, copies,
// modules, launches, streams and events. Graphs are in graphs.cpp.

#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "emulator.h"
#include "state.h"

using namespace karvel::emu::abi;

using namespace karvel::emu;

namespace {

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 2147483647u;
constexpr unsigned kMaxGridDimYZ = 65535u;
constexpr unsigned kMaxSharedMemoryPerBlock = 48 * 1024;
constexpr int kAttributeMax = 148;

int require_initialized() {
  return state().initialized ? kSuccess : kNotInitialized;
}

int require_device(int ordinal) {
  if (int status = require_initialized()) return status;
  return ordinal >= 0 && ordinal < state().device_count ? kSuccess : kInvalidDevice;
}

// A stream by handle in any context (synchronisation and destruction do not
// need the stream's context to be current); 0 and the special handles name
// the current context's default streams.
int lookup_stream(void* handle, Stream*& stream) {
  uint64_t value = reinterpret_cast<uint64_t>(handle);
  if (value <= 2) return resolve(handle, stream);
  if (int status = require_initialized()) return status;
  auto it = state().stream_handles.find(value);
  if (it == state().stream_handles.end()) return kInvalidHandle;
  stream = it->second;
  return kSuccess;
}

Stream* make_stream(Context& context, unsigned flags) {
  auto* stream = new Stream;
  stream->context = &context;
  stream->flags = flags;
  stream->handle = reinterpret_cast<uint64_t>(stream);
  state().stream_handles[stream->handle] = stream;
  context.streams.insert(stream);
  return stream;
}

void destroy_stream(Stream* stream) {
  State& s = state();
  flush(*stream);
  if (stream->capture) {
    destroy_graph(stream->capture->graph);
    stream->capture.reset();
  }
  for (Event* event : s.events) {
    if (event->stream == stream) event->stream = nullptr;
  }
  stream->context->streams.erase(stream);
  s.stream_handles.erase(stream->handle);
  delete stream;
}

void destroy_context_resources(Context& context) {
  State& s = state();
  flush_context(context);
  std::vector<Stream*> streams(context.streams.begin(), context.streams.end());
  for (Stream* stream : streams) destroy_stream(stream);
  context.per_thread_streams.clear();
  destroy_context_graphs_and_events(context);
  release_all(context);
  for (auto it = s.modules.begin(); it != s.modules.end();) {
    Module* module = *it;
    if (module->context != &context) {
      ++it;
      continue;
    }
    for (auto& [name, function] : module->functions) s.functions.erase(function.get());
    it = s.modules.erase(it);
    delete module;
  }
}

// Queued work runs first; what it got wrong is dropped with the context.
void reset_primary(Context& primary) {
  destroy_context_resources(primary);
  primary.legacy_stream->pending_error = kSuccess;
  primary.active = false;
}

bool is_pointer_type(const std::string& type) {
  return !type.empty() && type.back() == '*';
}

}  // namespace

// ---- initialisation and devices ----

KARVEL_CU_API CUresult cuInit(unsigned int flags) {
  KARVEL_CU_ENTRY(cuInit);
  if (flags != 0) return kInvalidValue;
  if (state().device_count == 0) return kNoDevice;
  state().initialized = true;
  return kSuccess;
}

KARVEL_CU_API CUresult cuDriverGetVersion(int* version) {
  KARVEL_CU_ENTRY(cuDriverGetVersion);
  if (!version) return kInvalidValue;
  *version = state().driver_version;
  return kSuccess;
}

KARVEL_CU_API CUresult cuDeviceGetCount(int* count) {
  KARVEL_CU_ENTRY(cuDeviceGetCount);
  if (int status = require_initialized()) return status;
  if (!count) return kInvalidValue;
  *count = state().device_count;
  return kSuccess;
}

KARVEL_CU_API CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  KARVEL_CU_ENTRY(cuDeviceGet);
  if (int status = require_initialized()) return status;
  if (!device) return kInvalidValue;
  if (int status = require_device(ordinal)) return status;
  *device = ordinal;
  return kSuccess;
}

KARVEL_CU_API CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute,
                                            CUdevice device) {
  KARVEL_CU_ENTRY(cuDeviceGetAttribute);
  if (int status = require_initialized()) return status;
  if (!value) return kInvalidValue;
  if (int status = require_device(device)) return status;
  if (attribute < 1 || attribute >= kAttributeMax) return kInvalidValue;
  switch (attribute) {
    case 1:  // max threads per block
    case 2:  // max block dim x
    case 3:  // max block dim y
      *value = kMaxThreadsPerBlock;
      break;
    case 4:
      *value = kMaxBlockDimZ;
      break;
    case 5:
      *value = static_cast<int>(kMaxGridDimX);
      break;
    case 6:
    case 7:
      *value = kMaxGridDimYZ;
      break;
    case 8:
      *value = kMaxSharedMemoryPerBlock;
      break;
    case 9:  // total constant memory
      *value = 65536;
      break;
    case 10:  // warp size
      *value = 32;
      break;
    case 12:  // registers per block
      *value = kRegistersPerBlock;
      break;
    case 13:  // clock rate, kHz
      *value = 1500000;
      break;
    case 16:  // multiprocessors
      *value = 8;
      break;
    case 31:  // concurrent kernels
    case 41:  // unified addressing
      *value = 1;
      break;
    case 33:  // PCI bus id: one per device
      *value = device + 1;
      break;
    case 39:  // threads per multiprocessor
      *value = 2048;
      break;
    case 75:  // compute capability major
      *value = kComputeCapability / 10;
      break;
    case 76:  // compute capability minor
      *value = kComputeCapability % 10;
      break;
    case 97:  // shared memory per block, opt-in
      *value = 163 * 1024;
      break;
    case 106:  // blocks per multiprocessor
      *value = 32;
      break;
    case 115:  // memory pools supported
      *value = state().memory_pools ? 1 : 0;
      break;
    default:
      *value = 0;
  }
  return kSuccess;
}

KARVEL_CU_API CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  KARVEL_CU_ENTRY(cuDeviceGetName);
  if (int status = require_initialized()) return status;
  if (!name || length <= 0) return kInvalidValue;
  if (int status = require_device(device)) return status;
  std::string text = fmt::format("Karvel Emulated CUDA Device {}", device);
  size_t n = std::min<size_t>(text.size(), static_cast<size_t>(length) - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return kSuccess;
}

KARVEL_CU_API CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice device) {
  KARVEL_CU_ENTRY(cuDeviceTotalMem_v2);
  if (int status = require_initialized()) return status;
  if (!bytes) return kInvalidValue;
  if (int status = require_device(device)) return status;
  *bytes = kDeviceTotalMemory;
  return kSuccess;
}

// ---- contexts ----

KARVEL_CU_API CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice device) {
  KARVEL_CU_ENTRY(cuDevicePrimaryCtxRetain);
  if (int status = require_initialized()) return status;
  if (!context) return kInvalidValue;
  if (int status = require_device(device)) return status;
  Context* primary = primary_context(device);
  ++primary->retained;
  primary->active = true;
  *context = reinterpret_cast<CUcontext>(primary);
  return kSuccess;
}

// Releasing the last reference destroys the primary context, as a reset
// does: its memory, modules, streams, events and graphs go, and their handles
// are refused from then on. The context's handle stays the same, but work in
// it fails until it is retained again, which gives a fresh context.
KARVEL_CU_API CUresult cuDevicePrimaryCtxRelease_v2(CUdevice device) {
  KARVEL_CU_ENTRY(cuDevicePrimaryCtxRelease_v2);
  if (int status = require_device(device)) return status;
  Context* primary = primary_context(device);
  if (primary->retained == 0) return kInvalidContext;
  if (--primary->retained == 0) reset_primary(*primary);
  return kSuccess;
}

KARVEL_CU_API CUresult cuDevicePrimaryCtxReset_v2(CUdevice device) {
  KARVEL_CU_ENTRY(cuDevicePrimaryCtxReset_v2);
  if (int status = require_device(device)) return status;
  Context* primary = primary_context(device);
  reset_primary(*primary);
  primary->retained = 0;
  return kSuccess;
}

namespace {

int create_context(CUcontext* out, int device) {
  if (int status = require_initialized()) return status;
  if (!out) return kInvalidValue;
  if (int status = require_device(device)) return status;
  auto* context = new Context;
  context->device = device;
  context->legacy_stream = std::make_unique<Stream>();
  context->legacy_stream->context = context;
  context->legacy_stream->legacy = true;
  state().contexts.insert(context);
  context_stack().push_back(context);
  *out = reinterpret_cast<CUcontext>(context);
  return kSuccess;
}

}  // namespace

KARVEL_CU_API CUresult cuCtxCreate_v4(CUcontext* context, CUctxCreateParams* params,
                                      unsigned int flags, CUdevice device) {
  KARVEL_CU_ENTRY(cuCtxCreate_v4);
  return create_context(context, device);
}

KARVEL_CU_API CUresult cuCtxDestroy_v2(CUcontext handle) {
  KARVEL_CU_ENTRY(cuCtxDestroy_v2);
  if (int status = require_initialized()) return status;
  auto* context = reinterpret_cast<Context*>(handle);
  State& s = state();
  if (!context || !s.contexts.count(context) || context->primary) return kInvalidContext;
  destroy_context_resources(*context);
  s.contexts.erase(context);
  auto& stack = context_stack();
  std::erase(stack, context);
  delete context;
  return kSuccess;
}

KARVEL_CU_API CUresult cuCtxPushCurrent_v2(CUcontext handle) {
  KARVEL_CU_ENTRY(cuCtxPushCurrent_v2);
  if (int status = require_initialized()) return status;
  auto* context = reinterpret_cast<Context*>(handle);
  if (!context) return kInvalidValue;
  if (!state().contexts.count(context)) return kInvalidContext;
  context_stack().push_back(context);
  return kSuccess;
}

KARVEL_CU_API CUresult cuCtxPopCurrent_v2(CUcontext* out) {
  KARVEL_CU_ENTRY(cuCtxPopCurrent_v2);
  if (int status = require_initialized()) return status;
  auto& stack = context_stack();
  if (stack.empty()) return kInvalidContext;
  if (out) *out = reinterpret_cast<CUcontext>(stack.back());
  stack.pop_back();
  return kSuccess;
}

KARVEL_CU_API CUresult cuCtxGetCurrent(CUcontext* out) {
  KARVEL_CU_ENTRY(cuCtxGetCurrent);
  if (int status = require_initialized()) return status;
  if (!out) return kInvalidValue;
  *out = reinterpret_cast<CUcontext>(current());
  return kSuccess;
}

KARVEL_CU_API CUresult cuCtxSetCurrent(CUcontext handle) {
  KARVEL_CU_ENTRY(cuCtxSetCurrent);
  if (int status = require_initialized()) return status;
  auto* context = reinterpret_cast<Context*>(handle);
  auto& stack = context_stack();
  if (!context) {
    if (!stack.empty()) stack.pop_back();
    return kSuccess;
  }
  if (!state().contexts.count(context)) return kInvalidContext;
  if (stack.empty()) {
    stack.push_back(context);
  } else {
    stack.back() = context;
  }
  return kSuccess;
}

KARVEL_CU_API CUresult cuCtxGetDevice(CUdevice* device) {
  KARVEL_CU_ENTRY(cuCtxGetDevice);
  if (int status = require_context()) return status;
  if (!device) return kInvalidValue;
  *device = current()->device;
  return kSuccess;
}

KARVEL_CU_API CUresult cuCtxSynchronize() {
  KARVEL_CU_ENTRY(cuCtxSynchronize);
  if (int status = require_context()) return status;
  if (int status = check_capture_unsafe()) return status;
  int status = flush_context(*current());
  int guards = check_guards(current()->device);
  return status ? status : guards;
}

// ---- memory ----

KARVEL_CU_API CUresult cuMemAlloc_v2(CUdeviceptr* address, size_t bytes) {
  KARVEL_CU_ENTRY(cuMemAlloc_v2);
  if (int status = require_context()) return status;
  if (!address) return kInvalidValue;
  if (int status = check_capture_unsafe()) return status;
  uint64_t result = 0;
  if (int status = allocate(result, bytes, *current(), false)) return status;
  *address = result;
  return kSuccess;
}

KARVEL_CU_API CUresult cuMemFree_v2(CUdeviceptr address) {
  KARVEL_CU_ENTRY(cuMemFree_v2);
  if (int status = require_context()) return status;
  if (int status = check_capture_unsafe()) return status;
  return release(address, false);
}

// Stream-ordered allocation is available only while the memory-pools
// attribute says so, so that callers take both allocation paths in tests.
// The memory is usable at once; freeing is ordered behind the stream's work.
KARVEL_CU_API CUresult cuMemAllocAsync(CUdeviceptr* address, size_t bytes, CUstream handle) {
  KARVEL_CU_ENTRY(cuMemAllocAsync);
  if (int status = require_context()) return status;
  if (!address) return kInvalidValue;
  if (!state().memory_pools) return kNotSupported;
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  if (stream->capture) {
    // Allocation nodes are not emulated: a capture that allocates fails loudly.
    note_fault("cuMemAllocAsync during a stream capture");
    invalidate_capture(*stream);
    return kCaptureUnsupported;
  }
  uint64_t result = 0;
  if (int status = allocate(result, bytes, *stream->context, true)) return status;
  OpInfo op;
  op.kind = "alloc_async";
  op.bytes = bytes;
  record_op(op, stream->handle, stream->context->device, 0);
  *address = result;
  return kSuccess;
}

KARVEL_CU_API CUresult cuMemFreeAsync(CUdeviceptr address, CUstream handle) {
  KARVEL_CU_ENTRY(cuMemFreeAsync);
  if (int status = require_context()) return status;
  if (!state().memory_pools) return kNotSupported;
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  if (!state().live.count(address)) {
    note_fault(fmt::format("cuMemFreeAsync of {:#x}, which is not the start of a live allocation",
                           address));
    return kInvalidValue;
  }
  OpInfo op;
  op.kind = "free_async";
  op.bytes = state().live[address].size;
  return submit(*stream, op, [address] { return release(address, true); });
}

KARVEL_CU_API CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  KARVEL_CU_ENTRY(cuMemGetInfo_v2);
  if (int status = require_context()) return status;
  if (!free || !total) return kInvalidValue;
  State& s = state();
  uint64_t cap = s.memory_cap ? s.memory_cap : kDeviceTotalMemory;
  uint64_t used = s.live_bytes[current()->device];
  *free = used < cap ? cap - used : 0;
  *total = kDeviceTotalMemory;
  return kSuccess;
}

namespace {

int memset_on(Stream& stream, CUdeviceptr address, unsigned char value, size_t bytes) {
  int device = stream.context->device;
  if (int status = check_range(address, bytes, device, "memset")) return status;
  OpInfo op;
  op.kind = "memset";
  op.bytes = bytes;
  return submit(
      stream, op,
      [address, value, bytes, device] {
        if (check_range(address, bytes, device, "memset")) return int{kIllegalAddress};
        std::memset(reinterpret_cast<void*>(address), value, bytes);
        return int{kSuccess};
      },
      kMemsetNode);
}

}  // namespace

KARVEL_CU_API CUresult cuMemsetD8Async(CUdeviceptr address, unsigned char value, size_t bytes,
                                       CUstream handle) {
  KARVEL_CU_ENTRY(cuMemsetD8Async);
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  return memset_on(*stream, address, value, bytes);
}

KARVEL_CU_API CUresult cuMemsetD8_v2(CUdeviceptr address, unsigned char value, size_t bytes) {
  KARVEL_CU_ENTRY(cuMemsetD8_v2);
  Stream* stream = nullptr;
  if (int status = resolve(nullptr, stream)) return status;
  if (int status = check_capture_unsafe()) return status;
  return memset_on(*stream, address, value, bytes);
}

// ---- copies ----

namespace {

enum class Copy { htod, dtoh, dtod };

int copy_on(Stream& stream, Copy kind, uint64_t dst, const void* src_host, uint64_t src,
            void* dst_host, size_t bytes) {
  int device = stream.context->device;
  if (bytes == 0) return kSuccess;
  OpInfo op;
  op.bytes = bytes;
  Memcpy3D copy{};
  std::shared_ptr<std::vector<char>> snapshot;
  switch (kind) {
    case Copy::htod:
      op.kind = "memcpy_htod";
      if (!src_host) return kInvalidValue;
      if (int status = check_range(dst, bytes, device, "copy destination")) return status;
      if (stream.capture) {
        // A graph reads host memory when it runs, as the driver's does.
        copy = linear_copy(kHostMemory, src_host, 0, kDeviceMemory, nullptr, dst, bytes);
      } else {
        // The host data is read now: the caller may reuse its buffer at once.
        snapshot = std::make_shared<std::vector<char>>(static_cast<const char*>(src_host),
                                                       static_cast<const char*>(src_host) + bytes);
        copy = linear_copy(kHostMemory, snapshot->data(), 0, kDeviceMemory, nullptr, dst, bytes);
      }
      break;
    case Copy::dtoh:
      op.kind = "memcpy_dtoh";
      if (!dst_host) return kInvalidValue;
      if (int status = check_range(src, bytes, device, "copy source")) return status;
      copy = linear_copy(kDeviceMemory, nullptr, src, kHostMemory, dst_host, 0, bytes);
      break;
    case Copy::dtod:
      op.kind = "memcpy_dtod";
      if (int status = check_range(src, bytes, device, "copy source")) return status;
      if (int status = check_range(dst, bytes, device, "copy destination")) return status;
      copy = linear_copy(kDeviceMemory, nullptr, src, kDeviceMemory, nullptr, dst, bytes);
      break;
  }
  return submit(
      stream, op, [copy, snapshot, device] { return run_copy(copy, device); }, kMemcpyNode, &copy);
}

}  // namespace

KARVEL_CU_API CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t bytes,
                                            CUstream handle) {
  KARVEL_CU_ENTRY(cuMemcpyHtoDAsync_v2);
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  return copy_on(*stream, Copy::htod, dst, src, 0, nullptr, bytes);
}

KARVEL_CU_API CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t bytes,
                                            CUstream handle) {
  KARVEL_CU_ENTRY(cuMemcpyDtoHAsync_v2);
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  return copy_on(*stream, Copy::dtoh, 0, nullptr, src, dst, bytes);
}

KARVEL_CU_API CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes,
                                            CUstream handle) {
  KARVEL_CU_ENTRY(cuMemcpyDtoDAsync_v2);
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  return copy_on(*stream, Copy::dtod, dst, nullptr, src, nullptr, bytes);
}

// A copy between the memory of two contexts (on two devices, or one), on a
// stream of the current context.
KARVEL_CU_API CUresult cuMemcpyPeerAsync(CUdeviceptr dst, CUcontext dst_context, CUdeviceptr src,
                                         CUcontext src_context, size_t bytes, CUstream handle) {
  KARVEL_CU_ENTRY(cuMemcpyPeerAsync);
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  auto* to = reinterpret_cast<Context*>(dst_context);
  auto* from = reinterpret_cast<Context*>(src_context);
  if (!to || !from || !state().contexts.count(to) || !state().contexts.count(from)) {
    return kInvalidContext;
  }
  if (bytes == 0) return kSuccess;
  int to_device = to->device, from_device = from->device;
  if (int status = check_range(src, bytes, from_device, "peer copy source")) return status;
  if (int status = check_range(dst, bytes, to_device, "peer copy destination")) return status;
  OpInfo op;
  op.kind = "memcpy_peer";
  op.bytes = bytes;
  Memcpy3D copy = linear_copy(kDeviceMemory, nullptr, src, kDeviceMemory, nullptr, dst, bytes);
  return submit(
      *stream, op,
      [copy, src, dst, bytes, to_device, from_device] {
        if (check_range(src, bytes, from_device, "peer copy source") ||
            check_range(dst, bytes, to_device, "peer copy destination")) {
          return int{kIllegalAddress};
        }
        return run_copy(copy, kAnyDevice);
      },
      kMemcpyNode, &copy, false, kAnyDevice);
}

// The synchronous copies go through the legacy stream. A copy to the host
// blocks until it and everything before it has run; the others return once
// the host data is read, as the driver's do for pageable memory.
KARVEL_CU_API CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t bytes) {
  KARVEL_CU_ENTRY(cuMemcpyHtoD_v2);
  Stream* stream = nullptr;
  if (int status = resolve(nullptr, stream)) return status;
  if (int status = check_capture_unsafe()) return status;
  return copy_on(*stream, Copy::htod, dst, src, 0, nullptr, bytes);
}

KARVEL_CU_API CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t bytes) {
  KARVEL_CU_ENTRY(cuMemcpyDtoH_v2);
  Stream* stream = nullptr;
  if (int status = resolve(nullptr, stream)) return status;
  if (int status = check_capture_unsafe()) return status;
  if (int status = copy_on(*stream, Copy::dtoh, 0, nullptr, src, dst, bytes)) return status;
  return flush(*stream);
}

KARVEL_CU_API CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
  KARVEL_CU_ENTRY(cuMemcpyDtoD_v2);
  Stream* stream = nullptr;
  if (int status = resolve(nullptr, stream)) return status;
  if (int status = check_capture_unsafe()) return status;
  return copy_on(*stream, Copy::dtod, dst, nullptr, src, nullptr, bytes);
}

// ---- modules and launches ----

namespace {

const char* const kSourceBegin = "// karvel-emulator-source-begin";
const char* const kSourceEnd = "// karvel-emulator-source-end";

// The CUDA C source that the NVRTC wrapper appended to the PTX, one "// "
// comment line per source line; empty when there is none.
std::string handed_on_source(const char* image) {
  std::string text(image);
  size_t begin = text.find(kSourceBegin);
  if (begin == std::string::npos) return {};
  size_t end = text.find(kSourceEnd, begin);
  if (end == std::string::npos) return {};
  std::string source;
  size_t line = text.find('\n', begin) + 1;
  while (line < end) {
    size_t next = text.find('\n', line);
    std::string_view content(text.data() + line, next - line);
    if (content.substr(0, 3) == "// ")
      content.remove_prefix(3);
    else if (content.substr(0, 2) == "//")
      content.remove_prefix(2);
    source.append(content);
    source.push_back('\n');
    line = next + 1;
  }
  return source;
}

// Whether the device compiler fuses multiplies and adds for the options the
// NVRTC wrapper handed on: it does unless --fmad=false is the last word (fast
// math implies it). An image without the options line is taken as compiled
// with the defaults.
bool contracts(const char* image) {
  const char* const marker = "// karvel-emulator-options:";
  const char* found = std::strstr(image, marker);
  if (!found) return true;
  std::string line(found + std::strlen(marker), std::strcspn(found + std::strlen(marker), "\n"));
  std::istringstream words(line);
  bool fused = true;
  for (std::string word; words >> word;) {
    if (word.rfind("--", 0) == 0) word.erase(0, 1);
    if (word == "-fmad=false") fused = false;
    if (word == "-fmad=true" || word == "-use_fast_math") fused = true;
  }
  return fused;
}

// One compiled module per source and floating-point mode for the life of
// the process: loading the same source again costs neither a compile nor a
// dlopen.
std::shared_ptr<const karvel::cuda_emulator::EmulatedModule> compiled(const std::string& source,
                                                                      bool contract) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, bool>,
                  std::shared_ptr<const karvel::cuda_emulator::EmulatedModule>>
      cache;
  std::lock_guard<std::mutex> guard(mutex);
  auto& entry = cache[{source, contract}];
  if (!entry) {
    entry = std::make_shared<const karvel::cuda_emulator::EmulatedModule>(source, contract);
  }
  return entry;
}

// The JIT options of cuModuleLoadDataEx that the emulation honours: the two
// register bounds, which reach the assembler, and the log buffers.
struct JitOptions {
  AssemblyOptions assembly;
  void** threads_out = nullptr;  // THREADS_PER_BLOCK is written back
  char* info_log = nullptr;
  void** info_size = nullptr;
  char* error_log = nullptr;
  void** error_size = nullptr;
  bool verbose = false;
};

unsigned option_value(void* value) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(value));
}

int read_jit_options(unsigned count, CUjit_option* keys, void** values, JitOptions& jit) {
  if (count == 0) return kSuccess;
  if (!keys || !values) return kInvalidValue;
  for (unsigned i = 0; i < count; ++i) {
    switch (keys[i]) {
      case CU_JIT_MAX_REGISTERS:
        jit.assembly.max_registers = option_value(values[i]);
        break;
      case CU_JIT_THREADS_PER_BLOCK:
        // A block never has more threads than the device allows.
        jit.assembly.threads_per_block = std::min(option_value(values[i]), kMaxThreadsPerBlock);
        jit.threads_out = &values[i];
        break;
      case CU_JIT_INFO_LOG_BUFFER:
        jit.info_log = static_cast<char*>(values[i]);
        break;
      case CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES:
        jit.info_size = &values[i];
        break;
      case CU_JIT_ERROR_LOG_BUFFER:
        jit.error_log = static_cast<char*>(values[i]);
        break;
      case CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES:
        jit.error_size = &values[i];
        break;
      case CU_JIT_LOG_VERBOSE:
        jit.verbose = option_value(values[i]) != 0;
        break;
      default:
        note_fault(fmt::format("JIT option {} is not one the emulated driver knows", keys[i]));
        return kInvalidValue;
    }
  }
  return kSuccess;
}

// A log buffer takes what fits of `text` with its terminator; its size
// option comes back as the bytes of text written.
void write_log(char* buffer, void** size, const std::string& text) {
  if (!buffer || !size) return;
  size_t capacity = option_value(*size);
  size_t written = capacity ? std::min(text.size(), capacity - 1) : 0;
  if (capacity) {
    std::memcpy(buffer, text.data(), written);
    buffer[written] = '\0';
  }
  *size = reinterpret_cast<void*>(uintptr_t{written});
}

// A refusal noted as a fault and written to the error log.
int refuse(const JitOptions& jit, int status, const std::string& why) {
  note_fault(why);
  write_log(jit.error_log, jit.error_size, why);
  return status;
}

// Loading checks the PTX as a driver does (its ISA version against the
// driver's, its target against the device, then the assembly for the
// device), then compiles the CUDA C source the NVRTC wrapper handed on.
int load_module(CUmodule* out, const void* image, JitOptions jit) {
  std::string ptx, source;
  Context* context = nullptr;
  bool contract = true;
  int ptx_version = 0;
  {
    auto guard = lock();
    if (int status = require_context()) return status;
    if (!out || !image) return kInvalidValue;
    const char* text = static_cast<const char*>(image);
    if (std::memcmp(text,
                    "\x7f"
                    "ELF",
                    4) == 0) {
      note_fault("module image is a binary; the emulation loads PTX from the NVRTC wrapper");
      return kNoBinaryForGpu;
    }
    ptx = text;
    PtxHeader header = read_ptx_header(ptx);
    int driver = state().driver_version, newest = newest_ptx_version(driver);
    if (header.version && *header.version > newest) {
      return refuse(jit, kUnsupportedPtxVersion,
                    fmt::format("PTX ISA version {} is newer than {}.{}, the newest that a "
                                "CUDA {}.{} driver loads",
                                header.version_text, newest / 10, newest % 10, driver / 1000,
                                driver % 1000 / 10));
    }
    if (header.target && *header.target > kComputeCapability) {
      return refuse(
          jit, kNoBinaryForGpu,
          fmt::format("PTX target {} is beyond the device's compute capability {}.{}",
                      header.target_text, kComputeCapability / 10, kComputeCapability % 10));
    }
    ptx_version = header.version.value_or(0);
    source = handed_on_source(text);
    // Exact arithmetic overrides the options; `contract` is part of the
    // compiled-module cache key, so the two builds of a source never mix.
    contract = contracts(text) && !state().exact_arithmetic;
    context = current();
  }
  // Assembling and compiling take seconds the first time: not under the
  // emulator's lock.
  std::optional<std::map<std::string, KernelResources>> assembled;
  if (!register_model_missing()) {
    Assembly assembly = assemble(ptx, jit.assembly);
    auto guard = lock();
    if (!assembly.ok) {
      return refuse(jit, kInvalidPtx, "ptxas refused the module's PTX:\n" + assembly.log);
    }
    write_log(jit.info_log, jit.info_size, jit.verbose ? assembly.log : std::string());
    assembled = std::move(assembly.kernels);
  }
  if (source.empty()) {
    auto guard = lock();
    return refuse(jit, kInvalidImage,
                  "module image carries no CUDA C source (PTX not made by the emulated NVRTC)");
  }
  std::shared_ptr<const karvel::cuda_emulator::EmulatedModule> kernels;
  try {
    kernels = compiled(source, contract);
  } catch (const std::exception& error) {
    auto guard = lock();
    return refuse(jit, kInvalidPtx, error.what());
  }
  auto guard = lock();
  if (!state().contexts.count(context) || !context->active) return kInvalidContext;
  // The device's compiler refuses a kernel whose static shared memory is
  // beyond the block's limit when the module is loaded (the assembler has
  // said so already when it ran).
  for (const auto& [name, types] : karvel::cuda_emulator::kernel_signatures(source)) {
    if (kernels->static_shared_bytes(name) > kMaxSharedMemoryPerBlock) {
      return refuse(
          jit, kInvalidPtx,
          fmt::format("kernel {} declares {} bytes of static shared memory, more than {}", name,
                      kernels->static_shared_bytes(name), kMaxSharedMemoryPerBlock));
    }
  }
  if (jit.threads_out) {
    *jit.threads_out = reinterpret_cast<void*>(uintptr_t{jit.assembly.threads_per_block});
  }
  auto* module = new Module;
  module->context = context;
  module->kernels = std::move(kernels);
  module->ptx_version = ptx_version;
  module->assembled = std::move(assembled);
  state().modules.insert(module);
  count("module_load");
  *out = reinterpret_cast<CUmodule>(module);
  return kSuccess;
}

}  // namespace

KARVEL_CU_API CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  {
    auto guard = lock();
    if (auto injected = injected_failure("cuModuleLoadData")) return *injected;
  }
  return load_module(module, image, JitOptions{});
}

KARVEL_CU_API CUresult cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int options,
                                          CUjit_option* keys, void** values) {
  JitOptions jit;
  {
    auto guard = lock();
    if (auto injected = injected_failure("cuModuleLoadDataEx")) return *injected;
    if (int status = read_jit_options(options, keys, values, jit)) return status;
  }
  return load_module(module, image, jit);
}

KARVEL_CU_API CUresult cuModuleUnload(CUmodule handle) {
  KARVEL_CU_ENTRY(cuModuleUnload);
  if (int status = require_initialized()) return status;
  auto* module = reinterpret_cast<Module*>(handle);
  State& s = state();
  if (!module || !s.modules.count(module)) return kInvalidHandle;
  for (auto& [name, function] : module->functions) s.functions.erase(function.get());
  s.modules.erase(module);
  delete module;  // queued launches keep the compiled kernels alive
  return kSuccess;
}

KARVEL_CU_API CUresult cuModuleGetFunction(CUfunction* function, CUmodule handle,
                                           const char* name) {
  KARVEL_CU_ENTRY(cuModuleGetFunction);
  if (int status = require_context()) return status;
  auto* module = reinterpret_cast<Module*>(handle);
  if (!function || !name) return kInvalidValue;
  if (!module || !state().modules.count(module)) return kInvalidHandle;
  count("function_lookup");
  if (!module->kernels->has_kernel(name)) return kNotFound;
  std::optional<KernelResources> resources;
  if (module->assembled) {
    auto it = module->assembled->find(name);
    if (it == module->assembled->end()) {
      note_fault(fmt::format("kernel {} is in the handed-on source but not in the PTX", name));
      return kNotFound;
    }
    resources = it->second;
  }
  auto& slot = module->functions[name];
  if (!slot) {
    slot = std::make_unique<Function>();
    slot->module = module;
    slot->name = name;
    slot->parameter_sizes = module->kernels->parameter_sizes(name);
    // The assembler's count is the device's; the emulation's own stands in
    // without it.
    slot->static_shared_bytes =
        resources ? resources->shared_bytes : module->kernels->static_shared_bytes(name);
    slot->resources = resources;
    for (const std::string& type : module->kernels->parameter_types(name)) {
      slot->parameter_is_pointer.push_back(is_pointer_type(type));
    }
    state().functions.insert(slot.get());
  }
  *function = reinterpret_cast<CUfunction>(slot.get());
  return kSuccess;
}

KARVEL_CU_API CUresult cuFuncGetAttribute(int* value, CUfunction_attribute attribute,
                                          CUfunction handle) {
  KARVEL_CU_ENTRY(cuFuncGetAttribute);
  if (int status = require_initialized()) return status;
  if (!value) return kInvalidValue;
  auto* function = reinterpret_cast<Function*>(handle);
  if (!function || !state().functions.count(function)) return kInvalidHandle;
  // Without the register model a kernel counts as using no registers and
  // no local or constant memory.
  const KernelResources r = function->resources.value_or(KernelResources{});
  switch (attribute) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK:
      *value = max_threads_for_registers(r.registers);
      break;
    case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES:
      *value = static_cast<int>(function->static_shared_bytes);
      break;
    case CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES:
      *value = static_cast<int>(r.constant_bytes);
      break;
    case CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES:
      *value = static_cast<int>(r.local_bytes);
      break;
    case CU_FUNC_ATTRIBUTE_NUM_REGS:
      *value = r.registers;
      break;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION:
      *value = function->module->ptx_version;
      break;
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION:
      *value = kComputeCapability;
      break;
    default:
      return kInvalidValue;
  }
  return kSuccess;
}

namespace {

constexpr uintptr_t kLaunchParamEnd = 0;
constexpr uintptr_t kLaunchParamBufferPointer = 1;
constexpr uintptr_t kLaunchParamBufferSize = 2;

size_t alignment_of(size_t size) {
  return size == 1 || size == 2 || size == 4 ? size : 8;
}

// The argument values, copied now: from the pointer array, or from the
// packed buffer of the `extra` options.
int copy_arguments(const Function& f, void** params, void** extra,
                   std::vector<std::vector<char>>& values) {
  const auto& sizes = f.parameter_sizes;
  values.resize(sizes.size());
  if (params && extra) return kInvalidValue;
  if (params) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!params[i]) {
        note_fault(fmt::format("launch of {}: argument {} is a null pointer", f.name, i));
        return kInvalidValue;
      }
      const char* bytes = static_cast<const char*>(params[i]);
      values[i].assign(bytes, bytes + sizes[i]);
    }
    return kSuccess;
  }
  if (extra) {
    const char* buffer = nullptr;
    size_t buffer_size = 0;
    bool have_size = false;
    for (size_t i = 0; reinterpret_cast<uintptr_t>(extra[i]) != kLaunchParamEnd; i += 2) {
      uintptr_t key = reinterpret_cast<uintptr_t>(extra[i]);
      if (key == kLaunchParamBufferPointer) {
        buffer = static_cast<const char*>(extra[i + 1]);
      } else if (key == kLaunchParamBufferSize) {
        buffer_size = *static_cast<const size_t*>(extra[i + 1]);
        have_size = true;
      } else {
        return kInvalidValue;
      }
    }
    if (!buffer || !have_size) return kInvalidValue;
    size_t offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      size_t align = alignment_of(sizes[i]);
      offset = (offset + align - 1) / align * align;
      if (offset + sizes[i] > buffer_size) {
        note_fault(
            fmt::format("launch of {}: the argument buffer holds {} bytes, too few for "
                        "its {} parameters",
                        f.name, buffer_size, sizes.size()));
        return kInvalidValue;
      }
      values[i].assign(buffer + offset, buffer + offset + sizes[i]);
      offset += sizes[i];
    }
    if ((offset + 7) / 8 * 8 < buffer_size) {
      note_fault(fmt::format("launch of {}: the argument buffer holds {} bytes, its parameters {}",
                             f.name, buffer_size, offset));
      return kInvalidValue;
    }
    return kSuccess;
  }
  if (!sizes.empty()) {
    note_fault(fmt::format("launch of {} without arguments; it takes {}", f.name, sizes.size()));
    return kInvalidValue;
  }
  return kSuccess;
}

// Pointer parameters must point into a live allocation on the device (a
// null pointer is let through: a kernel may leave it unused).
int check_pointer_arguments(const Function& f, const std::vector<std::vector<char>>& values,
                            int device) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!f.parameter_is_pointer[i] || values[i].size() != sizeof(uint64_t)) continue;
    uint64_t address;
    std::memcpy(&address, values[i].data(), sizeof address);
    if (address == 0) continue;
    std::string what = fmt::format("launch of {}, argument {}", f.name, i);
    if (check_range(address, 0, device, what.c_str())) return kInvalidValue;
  }
  return kSuccess;
}

}  // namespace

KARVEL_CU_API CUresult cuLaunchKernel(CUfunction handle, unsigned int gx, unsigned int gy,
                                      unsigned int gz, unsigned int bx, unsigned int by,
                                      unsigned int bz, unsigned int shared_bytes, CUstream hstream,
                                      void** params, void** extra) {
  KARVEL_CU_ENTRY(cuLaunchKernel);
  if (int status = require_context()) return status;
  auto* function = reinterpret_cast<Function*>(handle);
  if (!function || !state().functions.count(function)) return kInvalidHandle;
  if (function->module->context != current()) return kInvalidContext;
  Stream* stream = nullptr;
  if (int status = resolve(hstream, stream)) return status;
  uint64_t threads = uint64_t{bx} * by * bz;
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0 || gx > kMaxGridDimX ||
      gy > kMaxGridDimYZ || gz > kMaxGridDimYZ || bx > kMaxThreadsPerBlock ||
      by > kMaxThreadsPerBlock || bz > kMaxBlockDimZ || threads > kMaxThreadsPerBlock ||
      shared_bytes + function->static_shared_bytes > kMaxSharedMemoryPerBlock) {
    note_fault(fmt::format(
        "launch of {} with grid ({}, {}, {}) and block ({}, {}, {}) is beyond "
        "the device's limits (shared memory {} static + {} dynamic)",
        function->name, gx, gy, gz, bx, by, bz, function->static_shared_bytes, shared_bytes));
    return kInvalidValue;
  }
  // Registers are allocated per warp, and a block's must fit in the
  // device's register file for a block.
  if (function->resources &&
      block_registers(function->resources->registers, threads) > kRegistersPerBlock) {
    note_fault(fmt::format(
        "launch of {} with {} threads per block needs {} registers ({} per thread), more than "
        "the {} of a block; at most {} threads fit",
        function->name, threads, block_registers(function->resources->registers, threads),
        function->resources->registers, kRegistersPerBlock,
        max_threads_for_registers(function->resources->registers)));
    return kLaunchOutOfResources;
  }
  auto values = std::make_shared<std::vector<std::vector<char>>>();
  if (int status = copy_arguments(*function, params, extra, *values)) return status;
  int device = stream->context->device;
  if (int status = check_pointer_arguments(*function, *values, device)) return status;
  OpInfo op;
  op.kind = "launch";
  op.name = function->name;
  op.grid[0] = gx, op.grid[1] = gy, op.grid[2] = gz;
  op.block[0] = bx, op.block[1] = by, op.block[2] = bz;
  auto kernels = function->module->kernels;
  Function checked = *function;  // the module may be unloaded before deferred work runs
  return submit(*stream, op, [kernels, checked, values, device, gx, gy, gz, bx, by, bz] {
    if (check_pointer_arguments(checked, *values, device)) return int{kIllegalAddress};
    std::vector<void*> pointers;
    for (auto& value : *values) pointers.push_back(value.data());
    try {
      kernels->launch(checked.name, {gx, gy, gz}, {bx, by, bz}, pointers);
    } catch (const std::exception& error) {
      note_fault(error.what());
      return int{kLaunchFailed};
    }
    return int{kSuccess};
  });
}

// ---- streams ----

KARVEL_CU_API CUresult cuStreamCreate(CUstream* out, unsigned int flags) {
  KARVEL_CU_ENTRY(cuStreamCreate);
  if (int status = require_context()) return status;
  if (!out || (flags & ~1u)) return kInvalidValue;
  *out = reinterpret_cast<CUstream>(make_stream(*current(), flags));
  return kSuccess;
}

// Work still queued runs before the stream goes, as the driver finishes it.
KARVEL_CU_API CUresult cuStreamDestroy_v2(CUstream handle) {
  KARVEL_CU_ENTRY(cuStreamDestroy_v2);
  if (int status = require_initialized()) return status;
  auto it = state().stream_handles.find(reinterpret_cast<uint64_t>(handle));
  if (it == state().stream_handles.end()) return kInvalidHandle;
  destroy_stream(it->second);
  return kSuccess;
}

KARVEL_CU_API CUresult cuStreamSynchronize(CUstream handle) {
  KARVEL_CU_ENTRY(cuStreamSynchronize);
  Stream* stream = nullptr;
  if (int status = lookup_stream(handle, stream)) return status;
  return synchronize_stream(stream);
}

// Deferred work is reported as not ready once and then runs, so that a
// caller that polls makes progress.
KARVEL_CU_API CUresult cuStreamQuery(CUstream handle) {
  KARVEL_CU_ENTRY(cuStreamQuery);
  Stream* stream = nullptr;
  if (int status = lookup_stream(handle, stream)) return status;
  if (stream->capture) {
    invalidate_capture(*stream);
    return kCaptureUnsupported;
  }
  if (!stream->queue.empty()) {
    stream->pending_error = flush(*stream);  // reported by the next query or synchronisation
    return kNotReady;
  }
  int status = stream->pending_error;
  stream->pending_error = kSuccess;
  return status;
}

KARVEL_CU_API CUresult cuStreamWaitEvent(CUstream handle, CUevent event_handle,
                                         unsigned int flags) {
  KARVEL_CU_ENTRY(cuStreamWaitEvent);
  count("event_wait");
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  auto* event = reinterpret_cast<Event*>(event_handle);
  if (!event || !state().events.count(event)) return kInvalidHandle;
  if (flags & ~1u) return kInvalidValue;
  // The recorded work must run before the waiting stream's later work, and
  // no sooner: in deferred mode the wait is an item of the waiting stream,
  // so the host does not see the recorded work done before it synchronises.
  Stream* source = event->stream;
  if (source && source != stream && !source->capture) {
    auto wait = [source, context = source->context, handle = source->handle] {
      State& s = state();
      bool alive = s.contexts.count(context) &&
                   (source == context->legacy_stream.get() ||
                    (s.stream_handles.count(handle) && s.stream_handles[handle] == source));
      if (!alive) return int{kSuccess};  // destroyed streams finished their work
      int status = flush(*source);
      if (status && !source->pending_error) source->pending_error = status;
      return int{kSuccess};
    };
    if (state().deferred && !stream->capture && source->handle != 2) {
      OpInfo item;
      item.kind = "event_wait";
      stream->queue.push_back(Task{item, wait});
      ++stream->enqueued;
    } else {
      wait();
    }
  }
  OpInfo op;
  op.kind = "event_wait";
  record_op(op, stream->handle, stream->context->device, stream->capture ? 1 : 0);
  return kSuccess;
}

KARVEL_CU_API CUresult cuStreamIsCapturing(CUstream handle, CUstreamCaptureStatus* status_out) {
  KARVEL_CU_ENTRY(cuStreamIsCapturing);
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  if (!status_out) return kInvalidValue;
  if (stream->legacy && !captures_joined_by_legacy(*stream->context).empty()) {
    return kCaptureImplicit;
  }
  *status_out = !stream->capture ? 0 : stream->capture->invalidated ? 2 : 1;
  return kSuccess;
}

KARVEL_CU_API CUresult cuStreamGetCaptureInfo_v3(CUstream handle, CUstreamCaptureStatus* status_out,
                                                 cuuint64_t* id_out, CUgraph* graph_out,
                                                 const CUgraphNode** dependencies_out,
                                                 const CUgraphEdgeData** edges_out,
                                                 size_t* count_out) {
  KARVEL_CU_ENTRY(cuStreamGetCaptureInfo_v3);
  Stream* stream = nullptr;
  if (int status = resolve(handle, stream)) return status;
  if (!status_out) return kInvalidValue;
  bool active = stream->capture.has_value();
  *status_out = !active ? 0 : stream->capture->invalidated ? 2 : 1;
  if (id_out && active) *id_out = stream->capture->id;
  if (graph_out) *graph_out = reinterpret_cast<CUgraph>(active ? stream->capture->graph : nullptr);
  if (dependencies_out) *dependencies_out = nullptr;
  if (edges_out) *edges_out = nullptr;
  if (count_out) *count_out = 0;
  return kSuccess;
}

// ---- events: counted, so that tests can show that none is used ----

KARVEL_CU_API CUresult cuEventCreate(CUevent* out, unsigned int flags) {
  KARVEL_CU_ENTRY(cuEventCreate);
  count("event_create");
  if (int status = require_context()) return status;
  if (!out || (flags & ~0xFu)) return kInvalidValue;
  auto* event = new Event;
  event->context = current();
  state().events.insert(event);
  *out = reinterpret_cast<CUevent>(event);
  return kSuccess;
}

KARVEL_CU_API CUresult cuEventRecord(CUevent handle, CUstream stream_handle) {
  KARVEL_CU_ENTRY(cuEventRecord);
  count("event_record");
  auto* event = reinterpret_cast<Event*>(handle);
  if (!event || !state().events.count(event)) return kInvalidHandle;
  Stream* stream = nullptr;
  if (int status = resolve(stream_handle, stream)) return status;
  event->stream = stream;
  event->target = stream->enqueued;
  OpInfo op;
  op.kind = "event_record";
  record_op(op, stream->handle, stream->context->device, stream->capture ? 1 : 0);
  return kSuccess;
}

KARVEL_CU_API CUresult cuEventQuery(CUevent handle) {
  KARVEL_CU_ENTRY(cuEventQuery);
  count("event_query");
  auto* event = reinterpret_cast<Event*>(handle);
  if (!event || !state().events.count(event)) return kInvalidHandle;
  if (!event->stream || event->stream->completed >= event->target) return kSuccess;
  flush(*event->stream);  // progress for a caller that polls
  return kNotReady;
}

KARVEL_CU_API CUresult cuEventSynchronize(CUevent handle) {
  KARVEL_CU_ENTRY(cuEventSynchronize);
  count("event_synchronize");
  auto* event = reinterpret_cast<Event*>(handle);
  if (!event || !state().events.count(event)) return kInvalidHandle;
  return event->stream ? flush(*event->stream) : kSuccess;
}

KARVEL_CU_API CUresult cuEventDestroy_v2(CUevent handle) {
  KARVEL_CU_ENTRY(cuEventDestroy_v2);
  count("event_destroy");
  auto* event = reinterpret_cast<Event*>(handle);
  if (!event || !state().events.count(event)) return kInvalidHandle;
  state().events.erase(event);
  delete event;
  return kSuccess;
}

// ---- private tables ----

// Libraries of the toolkit (NVRTC among them) open the driver and ask it for
// private tables; the emulation has none to give.
KARVEL_CU_API CUresult cuGetExportTable(const void** table, const CUuuid* id) {
  auto guard = lock();
  if (!table || !id) return kInvalidValue;
  *table = nullptr;
  return kNotSupported;
}
