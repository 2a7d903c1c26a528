#pragma once
// What a driver checks of PTX when a module is loaded: its header (the PTX
// ISA version against the driver's, the target against the device's compute
// capability) and the assembly for the device, done here by the toolkit's
// `ptxas`, whose resource report gives each kernel's registers, shared,
// constant and local memory. Results are cached on disk by a hash of the PTX
// and the assembler's arguments, so a module is assembled once per build
// tree, not per load or per run.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace karvel::emu {

// The device the emulation stands for: compute capability 8.0, whose
// occupancy table gives each block at most 64 Ki registers, allocated per
// warp in units of 256, and a thread at most 255.
constexpr int kComputeCapability = 80;  // major * 10 + minor
constexpr int kRegistersPerBlock = 65536;
constexpr int kRegisterAllocationUnit = 256;
constexpr int kWarpSize = 32;
constexpr int kDefaultDriverVersion = 13000;

// The newest PTX ISA version (major * 10 + minor) that a driver of CUDA
// `driver_version` (1000 * major + 10 * minor) loads.
int newest_ptx_version(int driver_version);

// The `.version` and `.target` directives of a PTX text (comments skipped);
// nullopt for each one missing or unreadable.
struct PtxHeader {
  std::optional<int> version;  // major * 10 + minor
  std::optional<int> target;   // the compute capability of sm_XY / compute_XY, as XY
  std::string version_text, target_text;
};
PtxHeader read_ptx_header(const std::string& ptx);

// One kernel's resources as the assembler reports them.
struct KernelResources {
  int registers = 0;
  size_t shared_bytes = 0;    // static shared memory
  size_t constant_bytes = 0;  // user __constant__ memory of the module
  size_t local_bytes = 0;     // the stack frame
  size_t spill_store_bytes = 0, spill_load_bytes = 0;
};

// The most threads a block of a kernel using `registers` per thread can
// have on the device (whole warps), capped at the device's 1024.
int max_threads_for_registers(int registers);
// The registers a block of `threads` threads takes.
long long block_registers(int registers, unsigned long long threads);

// The JIT options that reach the assembler (0: not given).
struct AssemblyOptions {
  unsigned max_registers = 0;      // --maxrregcount
  unsigned threads_per_block = 0;  // --maxntid
};

struct Assembly {
  bool ok = false;
  std::string log;  // the assembler's messages, as it printed them
  std::map<std::string, KernelResources> kernels;
};

// Null when the register model is on; otherwise why not (no ptxas).
const char* register_model_missing();

// Assembles `ptx` for the device, from the cache when it was done before;
// counts "ptxas" for each run of the assembler. Call only when
// register_model_missing() is null, without the emulator's lock held.
Assembly assemble(const std::string& ptx, const AssemblyOptions& options);

}  // namespace karvel::emu
