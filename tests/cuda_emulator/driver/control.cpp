// The control interface of emu_control.h.

#include <cstring>

#include "emu_control.h"
#include "state.h"

#define KARVEL_EMU_CONTROL extern "C" __attribute__((visibility("default")))

using namespace karvel::emu;

KARVEL_EMU_CONTROL int karvel_emu_device_count(void) {
  return device_count();
}

KARVEL_EMU_CONTROL void karvel_emu_set_device_count(int count) {
  auto guard = lock();
  if (count >= 0) state().device_count = count;
}

KARVEL_EMU_CONTROL long long karvel_emu_counter(const char* name) {
  return name ? counter(name) : 0;
}

KARVEL_EMU_CONTROL const char* karvel_emu_counter_name(size_t index) {
  auto guard = lock();
  auto& counters = state().counters;
  if (index >= counters.size()) return nullptr;
  auto it = counters.begin();
  std::advance(it, index);
  return it->first.c_str();
}

KARVEL_EMU_CONTROL unsigned long long karvel_emu_live_bytes(int device) {
  auto guard = lock();
  unsigned long long total = 0;
  for (auto& [address, a] : state().live) {
    if (device < 0 || a.device == device) total += a.size;
  }
  return total;
}

KARVEL_EMU_CONTROL long long karvel_emu_live_allocations(int device) {
  auto guard = lock();
  long long total = 0;
  for (auto& [address, a] : state().live) {
    if (device < 0 || a.device == device) ++total;
  }
  return total;
}

KARVEL_EMU_CONTROL int karvel_emu_synchronize(void) {
  auto guard = lock();
  int first = 0;
  for (Context* context : state().contexts) {
    if (int status = flush_context(*context); status && !first) first = status;
  }
  return first;
}

KARVEL_EMU_CONTROL size_t karvel_emu_op_count(void) {
  auto guard = lock();
  return state().log.size();
}

KARVEL_EMU_CONTROL int karvel_emu_op_at(size_t index, karvel_emu_op* out) {
  auto guard = lock();
  auto& log = state().log;
  if (!out || index >= log.size()) return 1;
  const OpRecord& record = log[index];
  std::memset(out, 0, sizeof *out);
  std::strncpy(out->kind, record.op.kind.c_str(), sizeof out->kind - 1);
  std::strncpy(out->name, record.op.name.c_str(), sizeof out->name - 1);
  out->stream = record.stream;
  out->device = record.device;
  out->origin = record.origin;
  for (int i = 0; i < 3; ++i) {
    out->grid[i] = record.op.grid[i];
    out->block[i] = record.op.block[i];
  }
  out->bytes = record.op.bytes;
  out->ndims = static_cast<int>(std::min<size_t>(record.op.dims.size(), 16));
  for (int i = 0; i < out->ndims; ++i) out->dims[i] = record.op.dims[i];
  return 0;
}

KARVEL_EMU_CONTROL void karvel_emu_inject_failure(const char* entry_point, long long call,
                                                  int status) {
  auto guard = lock();
  if (entry_point && call >= 1) state().injections[entry_point] = {call, status};
}

KARVEL_EMU_CONTROL void karvel_emu_inject_dev_info(const char* kind, int dev_info) {
  auto guard = lock();
  if (kind) state().dev_info_injections[kind] = dev_info;
}

KARVEL_EMU_CONTROL void karvel_emu_set_deferred(int on) {
  auto guard = lock();
  state().deferred = on != 0;
}

KARVEL_EMU_CONTROL void karvel_emu_set_poison(int on) {
  auto guard = lock();
  state().poison = on != 0;
}

KARVEL_EMU_CONTROL void karvel_emu_set_memory_pools(int on) {
  auto guard = lock();
  state().memory_pools = on != 0;
}

KARVEL_EMU_CONTROL void karvel_emu_set_memory_cap(unsigned long long bytes) {
  auto guard = lock();
  state().memory_cap = bytes;
}

KARVEL_EMU_CONTROL void karvel_emu_set_exact_arithmetic(int on) {
  auto guard = lock();
  state().exact_arithmetic = on != 0;
}

KARVEL_EMU_CONTROL void karvel_emu_set_driver_version(int version) {
  auto guard = lock();
  state().driver_version = version > 0 ? version : kDefaultDriverVersion;
}

KARVEL_EMU_CONTROL int karvel_emu_driver_version(void) {
  auto guard = lock();
  return state().driver_version;
}

KARVEL_EMU_CONTROL const char* karvel_emu_register_model_missing(void) {
  return register_model_missing();
}

KARVEL_EMU_CONTROL const char* karvel_emu_last_fault(void) {
  auto guard = lock();
  return state().last_fault.c_str();
}

KARVEL_EMU_CONTROL void karvel_emu_reset(void) {
  auto guard = lock();
  State& s = state();
  // Work queued before the reset runs now, and what it or earlier work got
  // wrong is dropped: the next test starts with empty queues and no failure.
  for (Context* context : s.contexts) {
    flush_context(*context);
    context->legacy_stream->pending_error = 0;
    for (Stream* stream : context->streams) stream->pending_error = 0;
    for (auto& [thread, stream] : context->per_thread_streams) stream->pending_error = 0;
  }
  s.counters.clear();
  s.log.clear();
  s.injections.clear();
  s.dev_info_injections.clear();
  s.last_fault.clear();
  restore_default_modes(s);
}
