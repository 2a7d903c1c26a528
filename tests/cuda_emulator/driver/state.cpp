// The emulated driver's state and the internal interface of emu_internal.h.

#include "state.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace karvel::emu {

namespace {

// Each allocation sits between guard bands; the slack up to the next 256
// bytes belongs to the back band, so a write one element past the end shows.
constexpr size_t kGuard = 256;
// guards_intact compares every byte of both bands against this value, and allocate fills each
// whole block with it before writing the user bytes.
constexpr unsigned char kGuardByte = 0xA5;
// 0xFF bytes read as NaN in float32 and float64 alike (and -1 as integers).
constexpr unsigned char kPoisonByte = 0xFF;
// Freed blocks stay poisoned and reserved up to this many bytes, so a stale
// pointer is reported as freed rather than landing in a newer allocation.
constexpr size_t kQuarantineBytes = size_t{256} << 20;

// Device memory is one reserved range of address space that the host can
// touch only while device work runs (a launch, copy, memset or library
// call) or while the driver itself fills and checks it: a device pointer
// dereferenced by host code faults here as it does with a real device.
// Addresses are handed out once; quarantined blocks give their pages back.
constexpr size_t kArenaBytes = size_t{1} << 40;

// The one process-wide arena. base stays null when the reservation failed, and allocate then
// reports out of memory. top only grows, so an address is never handed out twice. depth counts the
// DeviceAccess objects alive, and previous keeps the SIGSEGV action that was installed before
// ours, for on_fault to restore.
struct Arena {
  char* base = nullptr;
  size_t top = 0;  // bytes handed out
  int depth = 0;   // nested device accesses in progress
  struct sigaction previous {};
};

// Read once and kept; protect and free_block round to this size on every call.
size_t page_size() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

// Declared ahead because on_fault needs the arena, while arena() installs on_fault.
Arena& arena();

// A message is written only when the faulting address lies in the arena. The handler then restores
// the earlier action and returns, so the faulting access runs again and meets that action (by
// default, termination).
void on_fault(int signal, siginfo_t* info, void* context) {
  Arena& a = arena();
  char* address = static_cast<char*>(info->si_addr);
  if (address >= a.base && address < a.base + kArenaBytes) {
    char message[160];
    int length = std::snprintf(message, sizeof message,
                               "karvel-emu: host code touched device memory at %p outside device "
                               "work (a device pointer dereferenced on the host)\n",
                               static_cast<void*>(address));
    // The write goes straight to descriptor 2, and its result is ignored, because nothing useful
    // can be done on failure inside the handler.
    if (length > 0) (void)!write(2, message, static_cast<size_t>(length));
  }
  // The previous handler (or the default action) sees the fault again.
  sigaction(SIGSEGV, &a.previous, nullptr);
  (void)signal;
  (void)context;
}

// Built on first use and never destroyed. The reservation spans 1 TiB with no access and
// MAP_NORESERVE, so it costs address space only until pages are touched. The SIGSEGV handler is
// installed here once, and the action it replaces is saved.
Arena& arena() {
  static Arena* instance = [] {
    auto* a = new Arena;
    void* base =
        mmap(nullptr, kArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    a->base = base == MAP_FAILED ? nullptr : static_cast<char*>(base);
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // SA_SIGINFO is what gives on_fault the si_addr it compares against the arena.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &a->previous);
    return a;
  }();
  return *instance;
}

// Only pages up to top change, rounded up to whole pages. With 4096-byte pages and top = 5000,
// 8192 bytes change; pages past that stay inaccessible.
void protect(const Arena& a, int access) {
  size_t bytes = (a.top + page_size() - 1) / page_size() * page_size();
  if (bytes) mprotect(a.base, bytes, access);
}

// Rounds up to a multiple of kGuard: 100 gives 256, 256 stays 256, and 0 stays 0.
size_t padded(size_t bytes) {
  return (bytes + kGuard - 1) / kGuard * kGuard;
}

// The back band starts right after the user bytes and covers the slack plus a full guard. For size
// 100, tail_bytes = 256 − 100 + 256 = 412.
bool guards_intact(const Allocation& a) {
  const unsigned char* block = reinterpret_cast<const unsigned char*>(a.block);
  for (size_t i = 0; i < kGuard; ++i) {
    if (block[i] != kGuardByte) return false;
  }
  const unsigned char* tail = block + kGuard + a.size;
  size_t tail_bytes = padded(a.size) - a.size + kGuard;
  for (size_t i = 0; i < tail_bytes; ++i) {
    if (tail[i] != kGuardByte) return false;
  }
  return true;
}

// first rounds the block start up to a page and last rounds the block end down, so a block shorter
// than a page may give nothing back. The address range stays reserved and is never reused, because
// top only grows.
void free_block(Allocation& a) {
  // Only whole pages inside the block go back: a neighbour may share the rest.
  size_t total = kGuard + padded(a.size) + kGuard;
  uintptr_t first =
      (reinterpret_cast<uintptr_t>(a.block) + page_size() - 1) / page_size() * page_size();
  uintptr_t last = (reinterpret_cast<uintptr_t>(a.block) + total) / page_size() * page_size();
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  a.block = nullptr;
}

// The allocation (live or freed) whose user bytes contain `address`.
const Allocation* find(const std::map<uint64_t, Allocation>& table, uint64_t address) {
  // upper_bound finds the first base above address, so the entry before it is the greatest base at
  // or below it. For base 0x1000 and size 100, address 0x1063 matches and 0x1064 does not.
  auto it = table.upper_bound(address);
  if (it == table.begin()) return nullptr;
  --it;
  const Allocation& a = it->second;
  return address < a.base + std::max<size_t>(a.size, 1) ? &a : nullptr;
}

// An invalidated capture restricts nothing. Mode 0 restricts every thread, mode 1 only the
// capturing thread, and any other mode returns false.
bool capture_forbids_unsafe_calls(const Capture& capture) {
  if (capture.invalidated) return false;
  if (capture.mode == 0) return true;  // global: any thread
  return capture.mode == 1 && capture.thread == std::this_thread::get_id();
}

}  // namespace

// Deferred mode is on when the variable is set, non-empty and not exactly "0".
void restore_default_modes(State& s) {
  // A whole suite can run deferred: KARVEL_EMU_DEFERRED=1.
  const char* deferred = std::getenv("KARVEL_EMU_DEFERRED");
  s.deferred = deferred && std::strcmp(deferred, "0") != 0 && *deferred;
  s.poison = true;
  s.memory_pools = true;
  s.memory_cap = 0;
  s.exact_arithmetic = false;
  s.driver_version = kDefaultDriverVersion;
}

// A count that fails to parse reads as 0 through atoi; a negative count leaves the default in
// place.
State& state() {
  static State* instance = [] {
    auto* s = new State;  // never destroyed: entry points may run during exit
    if (const char* count = std::getenv("KARVEL_EMU_DEVICES")) {
      int n = std::atoi(count);
      if (n >= 0) s->device_count = n;
    }
    restore_default_modes(*s);
    return s;
  }();
  return *instance;
}

// Recursive, because locked entry points call others that lock again. For example, check_range
// reaches check_pointer, which takes the lock a second time on the same thread.
std::unique_lock<std::recursive_mutex> lock() {
  return std::unique_lock<std::recursive_mutex>(state().mutex);
}

// One stack per thread, so each thread has its own current context.
std::vector<Context*>& context_stack() {
  thread_local std::vector<Context*> stack;
  return stack;
}

Context* current() {
  auto& stack = context_stack();
  return stack.empty() ? nullptr : stack.back();
}

// The vector grows on demand. The context is created inactive, with its own legacy stream, and
// registered in contexts so that require_context accepts it once it is active. Callers must pass
// an ordinal that is not negative; resolve_stream_on checks the range first.
Context* primary_context(int ordinal) {
  State& s = state();
  if (s.primary.size() <= static_cast<size_t>(ordinal)) s.primary.resize(ordinal + 1);
  auto& context = s.primary[ordinal];
  if (!context) {
    context = std::make_unique<Context>();
    context->device = ordinal;
    context->primary = true;
    context->active = false;
    context->legacy_stream = std::make_unique<Stream>();
    context->legacy_stream->context = context.get();
    context->legacy_stream->legacy = true;
    s.contexts.insert(context.get());
  }
  return context.get();
}

// Only the latest fault text is kept. It is printed only when KARVEL_EMU_VERBOSE is set, whatever
// its value.
void note_fault(std::string text) {
  if (std::getenv("KARVEL_EMU_VERBOSE")) std::fprintf(stderr, "karvel-emu: %s\n", text.c_str());
  state().last_fault = std::move(text);
}

// The current context must still be registered, which rules out a destroyed one, and it must be
// active.
int require_context() {
  State& s = state();
  if (!s.initialized) return kNotInitialized;
  Context* context = current();
  if (!context || !s.contexts.count(context) || !context->active) return kInvalidContext;
  return kSuccess;
}

// Handles 0 and 1 give the legacy stream, and 2 gives a per-thread stream that is made on first
// use for each thread of the context. Any other handle must be in the handle table and belong to
// the current context.
int resolve(void* handle, Stream*& stream) {
  if (int status = require_context()) return status;
  Context* context = current();
  uint64_t value = reinterpret_cast<uint64_t>(handle);
  if (value == 0 || value == 1) {  // the legacy default stream (0 or CU_STREAM_LEGACY)
    stream = context->legacy_stream.get();
    return kSuccess;
  }
  if (value == 2) {  // CU_STREAM_PER_THREAD
    auto& slot = context->per_thread_streams[std::this_thread::get_id()];
    if (!slot) {
      slot = std::make_unique<Stream>();
      slot->context = context;
      slot->handle = 2;
      // Bit 1 of flags marks a stream as non-blocking; order_before_enqueue and
      // captures_joined_by_legacy test it.
      slot->flags = 1;  // the per-thread stream does not synchronise with the legacy one
    }
    stream = slot.get();
    return kSuccess;
  }
  auto it = state().stream_handles.find(value);
  if (it == state().stream_handles.end()) return kInvalidHandle;
  if (it->second->context != context) {
    note_fault(fmt::format("stream {:#x} belongs to a context that is not current", value));
    return kInvalidHandle;
  }
  stream = it->second;
  return kSuccess;
}

bool pointer_is_device(uint64_t address) {
  State& s = state();
  return find(s.live, address) || find(s.freed, address);
}

// The bounds test compares bytes with the room left instead of adding to address, which keeps the
// sum from overflowing. For base 0x1000, size 100 and address 0x1010, 84 bytes remain, so 90 bytes
// is out of bounds. Bounds are tested before the device, and freed is reported only when no live
// allocation matches.
PointerCheck check_pointer(const void* pointer, size_t bytes, int device) {
  auto guard = lock();
  State& s = state();
  uint64_t address = reinterpret_cast<uint64_t>(pointer);
  if (device < 0) device = current_device();
  if (const Allocation* a = find(s.live, address)) {
    if (bytes > a->size - (address - a->base)) return PointerCheck::out_of_bounds;
    if (a->device != device) return PointerCheck::wrong_device;
    return PointerCheck::ok;
  }
  if (find(s.freed, address)) return PointerCheck::freed;
  return PointerCheck::unknown;
}

const char* describe(PointerCheck check) {
  switch (check) {
    case PointerCheck::ok:
      return "ok";
    case PointerCheck::unknown:
      return "unknown";
    case PointerCheck::freed:
      return "freed";
    case PointerCheck::out_of_bounds:
      return "out of bounds";
    case PointerCheck::wrong_device:
      return "wrong device";
  }
  // Reached only for a value outside the enumeration.
  return "unknown";
}

// With kAnyDevice the device comes from the allocation that holds address, so only its bounds can
// fail; an address that is not live falls back to the current device. Every failure notes the
// fault and returns kInvalidValue.
int check_range(uint64_t address, size_t bytes, int device, const char* what) {
  if (device == kAnyDevice) {
    const Allocation* a = find(state().live, address);
    device = a ? a->device : current_device();
  }
  PointerCheck check = check_pointer(reinterpret_cast<const void*>(address), bytes, device);
  if (check == PointerCheck::ok) return kSuccess;
  note_fault(fmt::format("{}: device pointer {:#x} for {} bytes on device {} is {}", what, address,
                         bytes, device, describe(check)));
  return kInvalidValue;
}

// Each capture in the handle table that forbids the call is invalidated, not just the first, and
// kCaptureUnsupported is returned if there was any.
int check_capture_unsafe() {
  int status = kSuccess;
  for (auto& [handle, stream] : state().stream_handles) {
    if (stream->capture && capture_forbids_unsafe_calls(*stream->capture)) {
      invalidate_capture(*stream);
      status = kCaptureUnsupported;
    }
  }
  return status;
}

// Only blocking streams count here (bit 1 clear), in a capture that is still valid and whose mode
// is not 2.
std::vector<Stream*> captures_joined_by_legacy(Context& context) {
  std::vector<Stream*> joined;
  for (Stream* other : context.streams) {
    if (other->capture && !other->capture->invalidated && (other->flags & 1) == 0 &&
        other->capture->mode != 2) {
      joined.push_back(other);
    }
  }
  return joined;
}

// Idempotent: the counter rises only the first time.
void invalidate_capture(Stream& stream) {
  if (stream.capture && !stream.capture->invalidated) {
    stream.capture->invalidated = true;
    count("capture_invalidated");
  }
}

// From the call sites, origin 0 means run directly, 1 means captured and 2 means replayed.
void record_op(const OpInfo& op, uint64_t stream, int device, int origin) {
  state().log.push_back(OpRecord{op, stream, device, origin});
}

namespace {

// The task is moved out before it is popped. running makes a nested drain of this same stream
// stop. Only the first error is kept as pending, and completed rises even when the work fails.
void run_front(Stream& stream) {
  Task task = std::move(stream.queue.front());
  stream.queue.pop_front();
  stream.running = true;
  DeviceAccess access;
  int status = task.work ? task.work() : kSuccess;
  stream.running = false;
  if (status != kSuccess && stream.pending_error == kSuccess) stream.pending_error = status;
  ++stream.completed;
}

// A flush reached from inside one of the stream's own items (through another
// stream's work) stops: later items must wait for the running one.
void drain(Stream& stream) {
  while (!stream.running && !stream.queue.empty()) run_front(stream);
}

// The default-stream rules: work on the legacy stream waits for all earlier
// work on the context's blocking streams, and work on a blocking stream waits
// for earlier legacy work. Running that earlier work first is one order the
// device could take.
void order_before_enqueue(Stream& stream) {
  Context& context = *stream.context;
  // Legacy work first runs all earlier work on every blocking stream of the context.
  if (stream.legacy) {
    for (Stream* other : context.streams) {
      if ((other->flags & 1) == 0) drain(*other);
    }
  } else if ((stream.flags & 1) == 0) {
    // A blocking stream first runs the earlier legacy work; non-blocking streams skip this.
    drain(*context.legacy_stream);
  }
}

}  // namespace

// There are three paths. Under capture the work becomes a graph node and does not run. Legacy work
// that would join a capture invalidates that capture and does not run. Otherwise the work is
// counted, logged and ordered, then either queued (deferred) or run now. In the last case the
// work's own status is returned, not the pending error.
int submit(Stream& stream, OpInfo op, Work work, int node_type, const Memcpy3D* copy, bool replay,
           int copy_device) {
  State& s = state();
  int device = stream.context->device;
  if (stream.capture) {
    if (stream.capture->invalidated) return kCaptureInvalidated;
    auto node = std::make_unique<GraphNode>();
    node->type = node_type;
    node->op = op;
    if (copy) node->copy = *copy;
    node->copy_device = copy_device;
    node->work = std::move(work);
    // This node-to-graph entry lets destroy_graph drop its nodes from s.nodes.
    s.nodes[node.get()] = stream.capture->graph;
    stream.capture->graph->nodes.push_back(std::move(node));
    count("captured:" + op.kind);
    record_op(op, stream.handle, device, 1);
    return kSuccess;
  }
  if (stream.legacy) {
    // Legacy work would join a capture in progress on a blocking stream.
    std::vector<Stream*> joined = captures_joined_by_legacy(*stream.context);
    for (Stream* other : joined) invalidate_capture(*other);
    if (!joined.empty()) return kCaptureImplicit;
  }
  if (replay) {
    count("replayed:" + op.kind);
  } else {
    count(op.kind);
    if (!op.name.empty()) count(op.kind + ":" + op.name);
  }
  // Logged before any earlier work is drained, so the log keeps submission order.
  record_op(op, stream.handle, device, replay ? 2 : 0);
  order_before_enqueue(stream);
  ++stream.enqueued;
  if (s.deferred) {
    stream.queue.push_back(Task{std::move(op), std::move(work)});
    return kSuccess;
  }
  // Work queued while the mode was deferred still comes first.
  drain(stream);
  DeviceAccess access;
  // Runs under its own DeviceAccess after the queue is empty, so immediate work never overtakes
  // deferred work.
  int status = work ? work() : kSuccess;
  ++stream.completed;
  return status;
}

// The pending error is returned once and then cleared. If the stream is already running an item,
// drain stops and the rest of its queue waits.
int flush(Stream& stream) {
  order_before_enqueue(stream);
  drain(stream);
  int status = stream.pending_error;
  stream.pending_error = kSuccess;
  return status;
}

// The legacy stream goes first, and its ordering drains the blocking streams. Every stream is
// flushed even after a failure; the first nonzero status wins.
int flush_context(Context& context) {
  int status = flush(*context.legacy_stream);
  for (Stream* stream : context.streams) {
    int s = flush(*stream);
    if (!status) status = s;
  }
  for (auto& [thread, stream] : context.per_thread_streams) {
    int s = flush(*stream);
    if (!status) status = s;
  }
  return status;
}

// Checks only live allocations of this device and stops at the first damaged band.
int check_guards(int device) {
  DeviceAccess access;
  for (auto& [address, a] : state().live) {
    if (a.device == device && !guards_intact(a)) {
      note_fault(fmt::format("guard band of the {}-byte allocation at {:#x} was overwritten",
                             a.size, a.base));
      count("guard_violation");
      return kIllegalAddress;
    }
  }
  return kSuccess;
}

// The graph owns its nodes, so deleting it frees them; their s.nodes entries are erased first.
void destroy_graph(Graph* graph) {
  State& s = state();
  for (auto& node : graph->nodes) s.nodes.erase(node.get());
  s.graphs.erase(graph);
  delete graph;
}

// Graphs are gathered first, because destroy_graph erases from s.graphs and would break a loop
// over it.
void destroy_context_graphs_and_events(Context& context) {
  State& s = state();
  std::vector<Graph*> graphs;
  for (Graph* graph : s.graphs) {
    if (graph->context == &context) graphs.push_back(graph);
  }
  for (Graph* graph : graphs) destroy_graph(graph);
  for (auto it = s.execs.begin(); it != s.execs.end();) {
    if ((*it)->context != &context) {
      ++it;
      continue;
    }
    delete *it;
    it = s.execs.erase(it);
  }
  for (auto it = s.events.begin(); it != s.events.end();) {
    if ((*it)->context != &context) {
      ++it;
      continue;
    }
    delete *it;
    it = s.events.erase(it);
  }
}

// Zero bytes is rejected. The bytes > cap test comes before the sum, which keeps that sum from
// wrapping, and total < bytes catches the padding wrapping. For 100 bytes, total is 256 + 256 +
// 256 = 768, and top moves by 768.
int allocate(uint64_t& address, size_t bytes, Context& context, bool stream_ordered) {
  State& s = state();
  int device = context.device;
  if (bytes == 0) return kInvalidValue;
  uint64_t cap = s.memory_cap ? s.memory_cap : kDeviceTotalMemory;
  if (bytes > cap || s.live_bytes[device] + bytes > cap) return kOutOfMemory;
  size_t total = kGuard + padded(bytes) + kGuard;
  if (total < bytes) return kOutOfMemory;
  Arena& space = arena();
  if (!space.base || total > kArenaBytes - space.top) return kOutOfMemory;
  char* block = space.base + space.top;
  space.top += total;  // a multiple of kGuard: the next block stays aligned
  DeviceAccess access;
  // The outer DeviceAccess opened pages only up to the old top, so under nesting the new pages
  // must be opened here. At depth 1 the constructor just above already used the new top.
  if (space.depth > 1)
    mprotect(space.base, (space.top + page_size() - 1) / page_size() * page_size(),
             PROT_READ | PROT_WRITE);
  // The whole block is filled with guard bytes first, then only the user bytes are poisoned or
  // zeroed, which leaves the slack and the back band as guard.
  std::memset(block, kGuardByte, total);
  std::memset(block + kGuard, s.poison ? kPoisonByte : 0, bytes);
  Allocation a;
  a.block = block;
  a.base = reinterpret_cast<uint64_t>(block + kGuard);
  a.size = bytes;
  a.device = device;
  a.context = &context;
  a.stream_ordered = stream_ordered;
  // The address may have been a quarantined block's once it was released.
  s.freed.erase(a.base);
  s.live[a.base] = a;
  // Per-device live bytes feed the cap test at the top.
  s.live_bytes[device] += bytes;
  address = a.base;
  count("alloc");
  count(stream_ordered ? "alloc_async" : "alloc_sync");
  return kSuccess;
}

// Only the exact base of a live allocation can be freed. A damaged guard still frees the block but
// returns kIllegalAddress. Freed blocks go into quarantine oldest first. Once the total passes 256
// MiB the oldest are evicted, and their pages go back to the system. After that, find no longer
// reports them, so a stale pointer reads as unknown.
int release(uint64_t address, bool stream_ordered) {
  State& s = state();
  auto it = s.live.find(address);
  if (it == s.live.end()) {
    note_fault(fmt::format("free of {:#x}, which is not the start of a live allocation", address));
    return kInvalidValue;
  }
  DeviceAccess access;
  Allocation a = it->second;
  s.live.erase(it);
  s.live_bytes[a.device] -= a.size;
  count("free");
  if (!stream_ordered) count("free_sync");
  int status = kSuccess;
  if (!guards_intact(a)) {
    note_fault(fmt::format("guard band of the {}-byte allocation at {:#x} was overwritten", a.size,
                           a.base));
    count("guard_violation");
    status = kIllegalAddress;
  }
  // Only the user bytes are poisoned; the guard bytes stay, so later checks still hold.
  if (s.poison) std::memset(a.block + kGuard, kPoisonByte, a.size);
  a.live = false;
  s.freed[a.base] = a;
  s.freed_order.push_back(a.base);
  s.freed_bytes += a.size;
  while (s.freed_bytes > kQuarantineBytes && !s.freed_order.empty()) {
    auto old = s.freed.find(s.freed_order.front());
    s.freed_order.pop_front();
    // A base in the order list may no longer be in freed; it is skipped and its size is not
    // subtracted twice.
    if (old == s.freed.end()) continue;
    s.freed_bytes -= old->second.size;
    free_block(old->second);
    s.freed.erase(old);
  }
  return status;
}

// Addresses are gathered first, because release erases from s.live.
void release_all(Context& context) {
  State& s = state();
  std::vector<uint64_t> addresses;
  for (auto& [address, a] : s.live) {
    if (a.context == &context) addresses.push_back(address);
  }
  for (uint64_t address : addresses) release(address, false);
}

// A device address is split into its allocation's base and an X offset, so check_copy measures the
// range from the true allocation. An address outside every live allocation becomes its own base
// with offset 0.
Memcpy3D linear_copy(unsigned src_type, const void* src_host, uint64_t src_device,
                     unsigned dst_type, void* dst_host, uint64_t dst_device, size_t bytes) {
  Memcpy3D copy{};
  auto split = [](uint64_t address, abi::CUdeviceptr& base, size_t& offset) {
    const Allocation* a = find(state().live, address);
    base = a ? a->base : address;
    offset = address - base;
  };
  copy.srcMemoryType = src_type;
  copy.dstMemoryType = dst_type;
  if (src_type == kHostMemory) {
    copy.srcHost = src_host;
  } else {
    split(src_device, copy.srcDevice, copy.srcXInBytes);
  }
  if (dst_type == kHostMemory) {
    copy.dstHost = dst_host;
  } else {
    split(dst_device, copy.dstDevice, copy.dstXInBytes);
  }
  copy.WidthInBytes = bytes;
  copy.srcPitch = copy.dstPitch = bytes;
  copy.Height = copy.Depth = 1;
  copy.srcHeight = copy.dstHeight = 1;
  return copy;
}

namespace {

// Where a descriptor's copy starts and how many bytes it spans on one side.
struct CopySide {
  size_t first, span, pitch, rows;
};

// Zero pitch falls back to the width, zero rows to the height, and zero Height or Depth to 1.
// Example: width 16, height 3, depth 2, pitch 64, rows 4, x 8, y 1, z 0 gives first = 8 + 64 = 72
// and span = 256 + 128 + 16 = 400.
CopySide side(const Memcpy3D& c, size_t x, size_t y, size_t z, size_t pitch, size_t rows) {
  size_t height = std::max<size_t>(c.Height, 1), depth = std::max<size_t>(c.Depth, 1);
  pitch = pitch ? pitch : c.WidthInBytes;
  rows = rows ? rows : height;
  return {x + (y + z * rows) * pitch,
          (depth - 1) * rows * pitch + (height - 1) * pitch + c.WidthInBytes, pitch, rows};
}

}  // namespace

// The source is checked first. A device side must pass check_range; a host side needs host type
// and a non-null pointer; any other memory type is invalid.
int check_copy(const Memcpy3D& c, int device) {
  CopySide src = side(c, c.srcXInBytes, c.srcY, c.srcZ, c.srcPitch, c.srcHeight);
  CopySide dst = side(c, c.dstXInBytes, c.dstY, c.dstZ, c.dstPitch, c.dstHeight);
  if (c.srcMemoryType == kDeviceMemory) {
    if (int status = check_range(c.srcDevice + src.first, src.span, device, "copy source")) {
      return status;
    }
  } else if (c.srcMemoryType != kHostMemory || !c.srcHost) {
    return kInvalidValue;
  }
  if (c.dstMemoryType == kDeviceMemory) {
    return check_range(c.dstDevice + dst.first, dst.span, device, "copy destination");
  }
  return c.dstMemoryType == kHostMemory && c.dstHost ? kSuccess : kInvalidValue;
}

// Any failed check turns into kIllegalAddress. Device addresses point into the arena in this
// process and are used directly, so the arena pages must be open, as they are inside DeviceAccess.
// Rows are copied one at a time with memmove, so a row may overlap its own destination.
int run_copy(const Memcpy3D& c, int device) {
  if (check_copy(c, device)) return kIllegalAddress;
  CopySide src = side(c, c.srcXInBytes, c.srcY, c.srcZ, c.srcPitch, c.srcHeight);
  CopySide dst = side(c, c.dstXInBytes, c.dstY, c.dstZ, c.dstPitch, c.dstHeight);
  const char* from = (c.srcMemoryType == kDeviceMemory ? reinterpret_cast<const char*>(c.srcDevice)
                                                       : static_cast<const char*>(c.srcHost)) +
                     src.first;
  char* to = (c.dstMemoryType == kDeviceMemory ? reinterpret_cast<char*>(c.dstDevice)
                                               : static_cast<char*>(c.dstHost)) +
             dst.first;
  size_t height = std::max<size_t>(c.Height, 1), depth = std::max<size_t>(c.Depth, 1);
  for (size_t z = 0; z < depth; ++z) {
    for (size_t y = 0; y < height; ++y) {
      std::memmove(to + (y + z * dst.rows) * dst.pitch, from + (y + z * src.rows) * src.pitch,
                   c.WidthInBytes);
    }
  }
  return kSuccess;
}

// Only the outermost access opens the pages, up to the current top.
DeviceAccess::DeviceAccess() {
  Arena& a = arena();
  if (a.depth++ == 0) protect(a, PROT_READ | PROT_WRITE);
}

// The last access to end closes every page again, including any that allocate opened under
// nesting.
DeviceAccess::~DeviceAccess() {
  Arena& a = arena();
  if (--a.depth == 0) protect(a, PROT_NONE);
}

// ---- the internal interface ----

int device_count() {
  auto guard = lock();
  return state().device_count;
}

// Returns -1 when the thread has no current context.
int current_device() {
  Context* context = current();
  return context ? context->device : -1;
}

void* current_context() {
  return current();
}

// stream and device are filled in only on success; status is always set.
ResolvedStream resolve_stream(void* cu_stream) {
  auto guard = lock();
  ResolvedStream resolved;
  resolved.handle = reinterpret_cast<uint64_t>(cu_stream);
  Stream* stream = nullptr;
  resolved.status = resolve(cu_stream, stream);
  if (resolved.status == kSuccess) {
    resolved.stream = stream;
    resolved.device = stream->context->device;
  }
  return resolved;
}

int enqueue(Stream* stream, OpInfo op, Work work) {
  auto guard = lock();
  if (!stream) return kInvalidHandle;
  return submit(*stream, std::move(op), std::move(work));
}

// A capturing stream gets its capture invalidated instead of a flush. Otherwise the guards are
// checked even after a flush error, which takes precedence in the result.
int synchronize_stream(Stream* stream) {
  auto guard = lock();
  if (!stream) return kInvalidHandle;
  if (stream->capture) {
    invalidate_capture(*stream);
    return kCaptureUnsupported;
  }
  int status = flush(*stream);
  int guards = check_guards(stream->context->device);
  return status ? status : guards;
}

// Runs the stream's queue but returns nothing and leaves its pending error for the next flush.
void flush_stream(Stream* stream) {
  auto guard = lock();
  if (!stream || stream->capture) return;
  order_before_enqueue(*stream);
  drain(*stream);
}

// Handles 0 to 2 resolve against the current context when it is on that device, else against the
// device's primary context. Any other handle needs only to belong to a context on that device,
// current or not.
ResolvedStream resolve_stream_on(void* cu_stream, int device) {
  auto guard = lock();
  ResolvedStream resolved;
  resolved.handle = reinterpret_cast<uint64_t>(cu_stream);
  State& s = state();
  if (!s.initialized) {
    resolved.status = kNotInitialized;
    return resolved;
  }
  if (device < 0 || device >= s.device_count) {
    resolved.status = kInvalidDevice;
    return resolved;
  }
  Stream* stream = nullptr;
  if (resolved.handle <= 2) {
    Context* context = current();
    if (!context || context->device != device) context = primary_context(device);
    if (!context->active) {
      resolved.status = kInvalidContext;
      return resolved;
    }
    // The copy saved here is assigned back after resolve, so the pushed context stays current only
    // for resolve's own checks.
    auto stack = context_stack();
    context_stack().push_back(context);
    resolved.status = resolve(cu_stream, stream);
    context_stack() = stack;
  } else {
    auto it = s.stream_handles.find(resolved.handle);
    resolved.status = it == s.stream_handles.end()            ? kInvalidHandle
                      : it->second->context->device != device ? kInvalidHandle
                                                              : kSuccess;
    if (resolved.status == kSuccess) stream = it->second;
  }
  if (resolved.status == kSuccess) {
    resolved.stream = stream;
    resolved.device = device;
  }
  return resolved;
}

bool stream_is_capturing(Stream* stream) {
  auto guard = lock();
  return stream && stream->capture.has_value();
}

void count(const std::string& name, int64_t by) {
  auto guard = lock();
  state().counters[name] += by;
}

// A name never counted reads as 0.
int64_t counter(const std::string& name) {
  auto guard = lock();
  auto it = state().counters.find(name);
  return it == state().counters.end() ? 0 : it->second;
}

void log_op(const OpInfo& op, uint64_t stream_handle, int device) {
  auto guard = lock();
  record_op(op, stream_handle, device, 0);
}

// Every call is counted. An injection holds a countdown and a status, and it fires once, when the
// countdown reaches 0, and is then removed. With a countdown of 3, the third call fails.
std::optional<int> injected_failure(const char* entry_point) {
  auto guard = lock();
  State& s = state();
  s.counters[std::string("call:") + entry_point] += 1;
  auto it = s.injections.find(entry_point);
  if (it == s.injections.end()) return std::nullopt;
  if (--it->second.first > 0) return std::nullopt;
  int status = it->second.second;
  s.injections.erase(it);
  s.counters["injected_failure"] += 1;
  return status;
}

// One-shot: the value is returned once and removed.
std::optional<int> injected_dev_info(const char* kind) {
  auto guard = lock();
  State& s = state();
  auto it = s.dev_info_injections.find(kind);
  if (it == s.dev_info_injections.end()) return std::nullopt;
  int value = it->second;
  s.dev_info_injections.erase(it);
  return value;
}

}  // namespace karvel::emu
