#include "tensor_ir/elementwise/wide_lanes.h"

#include <atomic>

namespace karvel::tensor_ir {

namespace {
std::atomic<bool> host_baseline_forced{false};
}  // namespace

bool host_wide_lanes() noexcept {
#if KARVEL_HOST_WIDE_LANES
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported && !host_baseline_forced.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void force_host_baseline_lanes(bool forced) noexcept {
  host_baseline_forced.store(forced, std::memory_order_relaxed);
}

}  // namespace karvel::tensor_ir
