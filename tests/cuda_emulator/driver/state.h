#pragma once
// The emulated driver's state: devices, contexts, streams, the allocation
// table, graphs, counters, the operation log and fault injection. Private to
// the driver library; the other emulated libraries see emu_internal.h only.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_exports.h"
#include "emu_internal.h"
#include "ptx_assembler.h"

namespace karvel::cuda_emulator {
class EmulatedModule;
}

namespace karvel::emu {

// The driver's CUresult values that the emulation returns.
enum Result : int {
  kSuccess = 0,
  kInvalidValue = 1,
  kOutOfMemory = 2,
  kNotInitialized = 3,
  kDeinitialized = 4,
  kNoDevice = 100,
  kInvalidDevice = 101,
  kInvalidImage = 200,
  kInvalidContext = 201,
  kNoBinaryForGpu = 209,
  kInvalidPtx = 218,
  kUnsupportedPtxVersion = 222,
  kInvalidHandle = 400,
  kIllegalState = 401,
  kNotFound = 500,
  kNotReady = 600,
  kIllegalAddress = 700,
  kLaunchOutOfResources = 701,
  kContextIsDestroyed = 709,
  kLaunchFailed = 719,
  kNotPermitted = 800,
  kNotSupported = 801,
  kCaptureUnsupported = 900,
  kCaptureInvalidated = 901,
  kCaptureImplicit = 906,
  kCaptureWrongThread = 908,
};

// What each emulated device reports as its memory, and the default cap.
constexpr uint64_t kDeviceTotalMemory = uint64_t{8} << 30;

// The copy descriptor of a memcpy graph node, laid out as the driver's.
enum MemoryType : int { kHostMemory = 1, kDeviceMemory = 2, kArrayMemory = 3, kUnified = 4 };
using Memcpy3D = abi::CUDA_MEMCPY3D;

enum NodeType : int { kKernelNode = 0, kMemcpyNode = 1, kMemsetNode = 2, kGraphNode = 4 };

struct Context;
struct Graph;

struct Task {
  OpInfo op;
  Work work;
};

struct Capture {
  Graph* graph = nullptr;
  int mode = 0;  // global, thread-local or relaxed
  std::thread::id thread;
  bool invalidated = false;
  uint64_t id = 0;
};

struct Stream {
  Context* context = nullptr;
  unsigned flags = 0;  // CU_STREAM_NON_BLOCKING = 1
  bool legacy = false;
  uint64_t handle = 0;  // the handle value callers use
  std::deque<Task> queue;
  uint64_t enqueued = 0, completed = 0;
  int pending_error = 0;  // the first asynchronous failure, reported at synchronisation
  bool running = false;   // a queued item is running: a nested flush must not pass it
  std::optional<Capture> capture;
};

struct Context {
  int device = 0;
  bool primary = false;
  bool active = true;     // a released primary context is inactive until retained again
  unsigned retained = 0;  // primary contexts: the retain count
  std::unique_ptr<Stream> legacy_stream;
  std::map<std::thread::id, std::unique_ptr<Stream>> per_thread_streams;
  std::set<Stream*> streams;  // created streams
};

struct Allocation {
  char* block = nullptr;  // the host block: guard, user bytes, guard
  uint64_t base = 0;      // the device address handed out
  size_t size = 0;
  int device = 0;
  Context* context = nullptr;
  bool live = true;
  bool stream_ordered = false;
};

struct Module;
struct Function {
  Module* module = nullptr;
  std::string name;
  std::vector<size_t> parameter_sizes;
  std::vector<bool> parameter_is_pointer;
  size_t static_shared_bytes = 0;
  // The assembler's report; absent without the register model.
  std::optional<KernelResources> resources;
};
struct Module {
  Context* context = nullptr;
  std::shared_ptr<const karvel::cuda_emulator::EmulatedModule> kernels;
  std::map<std::string, std::unique_ptr<Function>> functions;
  int ptx_version = 0;  // major * 10 + minor of the PTX's .version
  // The kernels the assembler found, with their resources (register model only).
  std::optional<std::map<std::string, KernelResources>> assembled;
};

// The device a copy node's addresses are checked on: the graph's, or, for a
// copy between devices, the device of each allocation.
constexpr int kGraphDevice = -2;
constexpr int kAnyDevice = -3;

struct GraphNode {
  int type = kKernelNode;
  OpInfo op;
  Work work;        // kernel, memset and library nodes
  Memcpy3D copy{};  // memcpy nodes
  int copy_device = kGraphDevice;
};

struct Graph {
  Context* context = nullptr;
  std::vector<std::unique_ptr<GraphNode>> nodes;
};

struct GraphExec {
  Context* context = nullptr;
  // The nodes of the graph at instantiation, by value; the source node is the
  // key that parameter updates name.
  std::vector<std::pair<const GraphNode*, GraphNode>> nodes;
};

struct Event {
  Context* context = nullptr;
  Stream* stream = nullptr;
  uint64_t target = 0;
};

struct OpRecord {
  OpInfo op;
  uint64_t stream = 0;
  int device = -1;
  int origin = 0;  // 0 direct, 1 captured, 2 replayed by a graph launch
};

struct State {
  std::recursive_mutex mutex;
  bool initialized = false;
  int device_count = 2;
  bool deferred = false;
  bool poison = true;
  bool memory_pools = true;
  uint64_t memory_cap = 0;                        // 0: the device's total memory
  bool exact_arithmetic = false;                  // never contract a*b+c, whatever the options
  int driver_version = kDefaultDriverVersion;     // what cuDriverGetVersion reports
  std::vector<std::unique_ptr<Context>> primary;  // one per ordinal, created on demand
  std::set<Context*> contexts;                    // every live context, primaries included
  std::map<uint64_t, Allocation> live;            // by device address
  std::map<uint64_t, Allocation> freed;           // quarantined, still poisoned
  std::deque<uint64_t> freed_order;
  size_t freed_bytes = 0;
  std::map<int, uint64_t> live_bytes;  // per device
  std::set<Module*> modules;
  std::set<Function*> functions;
  std::set<Graph*> graphs;
  std::set<GraphExec*> execs;
  std::map<const GraphNode*, Graph*> nodes;
  std::set<Event*> events;
  std::map<uint64_t, Stream*> stream_handles;
  uint64_t next_capture_id = 1;
  std::map<std::string, int64_t> counters;
  std::vector<OpRecord> log;
  // Fault injection: entry point -> (calls left before the failing one, status).
  std::map<std::string, std::pair<int64_t, int>> injections;
  std::map<std::string, int> dev_info_injections;
  std::string last_fault;
};

State& state();
// Immediate mode (deferred when KARVEL_EMU_DEFERRED is set and not 0),
// poisoning on, memory pools on, no cap, exact arithmetic off, the default
// driver version.
void restore_default_modes(State& s);
std::unique_lock<std::recursive_mutex> lock();

// The thread's context stack; its top is the current context.
std::vector<Context*>& context_stack();
Context* current();
Context* primary_context(int ordinal);

// Notes a fault the emulation detected, for karvel_emu_last_fault and stderr
// when KARVEL_EMU_VERBOSE is set.
void note_fault(std::string text);

// The status of an entry point that needs a current, active context.
int require_context();
// Resolves a stream handle of the current context (0 and the special
// handles by the default-stream rules).
int resolve(void* handle, Stream*& stream);

// Pointer checks on the table; `bytes` may be 0; `device` kAnyDevice accepts
// a live allocation of any device. Returns kSuccess or kInvalidValue, noting
// the fault with `what`.
int check_range(uint64_t address, size_t bytes, int device, const char* what);

// Unsafe calls during a capture: if a capture on this thread (thread-local
// mode) or any thread (global mode) forbids them, invalidates it and returns
// kCaptureUnsupported.
int check_capture_unsafe();
void invalidate_capture(Stream& stream);
// The captures in progress on the context's blocking streams that work on its
// legacy stream would join (CUDA_ERROR_STREAM_CAPTURE_IMPLICIT).
std::vector<Stream*> captures_joined_by_legacy(Context& context);

// Enqueues on a resolved stream, honouring capture and deferred mode. A
// memcpy in capture becomes a memcpy node with `copy` as its descriptor.
// A graph launch replays its nodes with `replay` set: logged and counted as
// "replayed:<kind>" rather than as direct work.
int submit(Stream& stream, OpInfo op, Work work, int node_type = kKernelNode,
           const Memcpy3D* copy = nullptr, bool replay = false, int copy_device = kGraphDevice);
// Runs a stream's queue (and, by the default-stream rules, the queues it
// waits for); returns the first asynchronous failure and clears it.
int flush(Stream& stream);
int flush_context(Context& context);
// Guard bands of every live allocation; kIllegalAddress when one is broken.
int check_guards(int device);

// Destroys a graph with its nodes (the executable graphs made from it keep
// their own copies).
void destroy_graph(Graph* graph);
// Destroys what a context owns besides its streams' queues: its graphs,
// executable graphs and events.
void destroy_context_graphs_and_events(Context& context);

// While one lives, the host may touch device memory (device work runs, or
// the driver fills or checks it); otherwise that memory faults on access.
struct DeviceAccess {
  DeviceAccess();
  ~DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;
};

// Allocation and release.
int allocate(uint64_t& address, size_t bytes, Context& context, bool stream_ordered);
int release(uint64_t address, bool stream_ordered);
// Frees every live allocation of a context (its destruction or reset).
void release_all(Context& context);

// Checks a memcpy descriptor's device ranges (kInvalidValue when one is bad).
int check_copy(const Memcpy3D& copy, int device);
// Executes a memcpy descriptor now; kIllegalAddress when a range went bad.
int run_copy(const Memcpy3D& copy, int device);
// A 1-D copy descriptor; device addresses inside an allocation are written
// as the allocation's base plus a byte offset.
Memcpy3D linear_copy(unsigned src_type, const void* src_host, uint64_t src_device,
                     unsigned dst_type, void* dst_host, uint64_t dst_device, size_t bytes);

void record_op(const OpInfo& op, uint64_t stream, int device, int origin);
bool pointer_is_device(uint64_t address);

}  // namespace karvel::emu

// Every exported entry point, declared with its type from driver_exports.h:
// a definition of another type draws a warning, which this library's build
// turns into an error.
KARVEL_EMU_DECLARE_DRIVER_EXPORTS()

// The definitions: exported with C linkage; each takes the emulator's lock,
// counts its call and honours an injected failure before anything else.
#define KARVEL_CU_API extern "C" __attribute__((visibility("default")))
#define KARVEL_CU_ENTRY(name)       \
  auto guard = karvel::emu::lock(); \
  if (auto injected = karvel::emu::injected_failure(#name)) return *injected
