#pragma once
// Runs generated CUDA C on the host: the translation unit is compiled with
// g++ behind the shim header (cached by a hash of the source), loaded with
// dlopen, and each kernel is launched through a trampoline that unpacks the
// launch's parameter array, as the driver does.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace karvel::cuda_emulator {

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

class EmulatedModule {
 public:
  // Compiles and loads `source`; throws std::runtime_error with the compiler
  // output when g++ refuses it. `contract` fuses a multiply and a dependent
  // add into one rounding, as the device compiler does by default (--fmad);
  // the explicitly rounded intrinsics (__fmul_rn...) are never fused.
  explicit EmulatedModule(const std::string& source, bool contract = false);
  ~EmulatedModule();
  EmulatedModule(const EmulatedModule&) = delete;
  EmulatedModule& operator=(const EmulatedModule&) = delete;

  bool has_kernel(const std::string& name) const { return kernels_.count(name) != 0; }
  // `args[i]` points at the value of parameter i, as with cuLaunchKernel.
  void launch(const std::string& name, Dim3 grid, Dim3 block, std::vector<void*> args) const;
  // Runs the threads of a block last to first between barriers, to expose a
  // missing barrier.
  void set_reverse_order(bool reverse) const;
  // The kernels' parameter types, in order.
  const std::vector<std::string>& parameter_types(const std::string& name) const;
  // Their sizes in bytes, in order.
  const std::vector<size_t>& parameter_sizes(const std::string& name) const;
  // The bytes of static shared memory a kernel declares (its own __shared__
  // variables and those of the translation unit's scope).
  size_t static_shared_bytes(const std::string& name) const;

 private:
  void* library_ = nullptr;
  int (*launcher_)(void (*)(void**), void**, unsigned, unsigned, unsigned, unsigned, unsigned,
                   unsigned) = nullptr;
  void (*set_reverse_)(int) = nullptr;
  struct Kernel {
    void (*trampoline)(void**);
    std::vector<std::string> types;
    std::vector<size_t> sizes;
    size_t static_shared = 0;
  };
  std::map<std::string, Kernel> kernels_;
};

// The hash that names an entry of the on-disk caches (compiled modules,
// assembler reports) after everything the entry depends on.
uint64_t cache_key_hash(const std::string& text);

// Every `extern "C" __global__ void name(params)` of a text: name to parameter types.
std::map<std::string, std::vector<std::string>> kernel_signatures(const std::string& source);

}  // namespace karvel::cuda_emulator
