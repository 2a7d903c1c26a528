#ifndef KARVEL_EMU_CONTROL_H
#define KARVEL_EMU_CONTROL_H
/* The emulated driver's control interface for tests: plain C functions of
 * the emulated libcuda, callable from C++ tests and from Python (ctypes). */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the operation log. `kind` is the category ("launch",
 * "memcpy_htod", "memcpy_dtoh", "memcpy_dtod", "memset", "alloc_async",
 * "free_async", "event_record", "gemm", ...); `name` the kernel or library
 * function; `origin` 0 for work run or queued directly, 1 for work recorded
 * into a graph by a capture, 2 for a graph node run by a graph launch. */
typedef struct karvel_emu_op {
  char kind[32];
  char name[96];
  unsigned long long stream;
  int device;
  int origin;
  unsigned grid[3];
  unsigned block[3];
  unsigned long long bytes;
  int ndims;
  long long dims[16];
} karvel_emu_op;

/* Devices: the count cuDeviceGetCount reports (2 unless changed, or the
 * KARVEL_EMU_DEVICES environment variable at start). */
int karvel_emu_device_count(void);
void karvel_emu_set_device_count(int count);

/* Counters by name (0 for a name never counted); karvel_emu_counter_name
 * lists them in name order (null past the end). Names: "launch",
 * "launch:<kernel>", "alloc", "alloc_sync", "alloc_async", "free",
 * "free_sync", "free_async", "memset", "memcpy_htod", "memcpy_dtoh",
 * "memcpy_dtod", "memcpy_peer", "module_load", "ptxas" (runs of the assembler, not
 * answered from its cache), "function_lookup", "graph_instantiate",
 * "graph_launch", "graph_memcpy_node_update", "event_create",
 * "event_record", "event_wait", "event_query", "event_synchronize",
 * "event_destroy", "captured:<kind>", "replayed:<kind>", "call:<entry point>",
 * "guard_violation", "capture_invalidated", "injected_failure", and what the
 * stand-in libraries count ("gemm", "cusolver:<routine>", "allreduce"...). */
long long karvel_emu_counter(const char* name);
const char* karvel_emu_counter_name(size_t index);
/* Bytes and blocks currently allocated on a device (-1: all devices). */
unsigned long long karvel_emu_live_bytes(int device);
long long karvel_emu_live_allocations(int device);
/* Runs every stream's queued work (deferred mode), as a synchronisation of
   every context would: stream-ordered frees still queued are then counted as
   freed. Returns the first deferred failure, 0 when none. */
int karvel_emu_synchronize(void);

/* The operation log. */
size_t karvel_emu_op_count(void);
int karvel_emu_op_at(size_t index, karvel_emu_op* out); /* 0 on success */

/* Fault injection: the `call`-th call (1: the next one) of `entry_point`
 * counted from now returns `status` without doing anything, once. */
void karvel_emu_inject_failure(const char* entry_point, long long call, int status);
/* The next solver call of `kind` ("getrf", "getrs", "geqrf", "orgqr",
 * "syevd", "gesvdj") reports `dev_info` in its devInfo, once. */
void karvel_emu_inject_dev_info(const char* kind, int dev_info);

/* Modes. Deferred: stream work runs only at synchronisation points and
 * blocking copies. Poison: fresh and freed memory reads as NaN (0xFF bytes).
 * Memory pools: the CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED answer (and
 * whether cuMemAllocAsync is accepted). Memory cap: bytes per device (0: the
 * device's total memory). */
void karvel_emu_set_deferred(int on);
void karvel_emu_set_poison(int on);
void karvel_emu_set_memory_pools(int on);
void karvel_emu_set_memory_cap(unsigned long long bytes);
/* Exact arithmetic: modules loaded from now on never contract a*b+c into one
 * rounding, whatever the options the NVRTC wrapper handed on (by default the
 * device fuses unless --fmad=false). Modules already loaded keep how they were
 * compiled; the compiled-module cache keeps the fused and the exact build of a
 * source apart. */
void karvel_emu_set_exact_arithmetic(int on);

/* The driver version cuDriverGetVersion reports (1000 * major + 10 * minor,
 * 13000 by default; 0 or less restores the default, and so does a reset).
 * Module loading refuses PTX of an ISA version newer than that driver's
 * (CUDA_ERROR_UNSUPPORTED_PTX_VERSION). */
void karvel_emu_set_driver_version(int version);
int karvel_emu_driver_version(void);

/* Null when the toolkit's ptxas checks each module's PTX at load and gives
 * each kernel its registers (the register model); otherwise the reason it
 * does not, such as "ptxas was not found at configure time". */
const char* karvel_emu_register_model_missing(void);

/* The last fault the emulation detected and turned into a status (a bad
 * pointer, a broken guard band...), or "" when none. */
const char* karvel_emu_last_fault(void);

/* Back to the defaults: queued work run and asynchronous failures dropped;
 * counters, log, injections and the last fault cleared; immediate mode, poisoning on, memory pools
 * on, no cap, exact arithmetic off, the default driver version. Devices, contexts, allocations and
 * modules are kept. The default mode is deferred when the environment variable KARVEL_EMU_DEFERRED
 * is set (and not "0"), so that a whole suite can be run deferred to find missing synchronisations.
 */
void karvel_emu_reset(void);

#ifdef __cplusplus
}
#endif

#endif
