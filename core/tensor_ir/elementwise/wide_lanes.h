#pragma once
// Run-time choice between the baseline and the AVX2 form of the host kernels
// (matrix product, eager lanes, elementwise and reduction loops). Both forms
// do the same IEEE operations on every element in the same order (no fused
// multiply-add, no reassociation), so they give the same bits; the wide form
// only holds more lanes per instruction.

#if defined(__GNUC__) && defined(__x86_64__)
#define KARVEL_HOST_WIDE_LANES 1
// Compiles a function for the AVX2 instruction set (without FMA).
#define KARVEL_WIDE_TARGET __attribute__((target("avx2"), noinline))
#else
#define KARVEL_HOST_WIDE_LANES 0
#define KARVEL_WIDE_TARGET
#endif

namespace karvel::tensor_ir {

// Whether host kernels take their AVX2 form: the processor has it and the
// baseline form is not forced.
bool host_wide_lanes() noexcept;

// Forces the baseline form of the host kernels on every thread (or lifts
// that), so both forms can be compared bit for bit.
void force_host_baseline_lanes(bool forced) noexcept;

// A host lane loop is a captureless lambda marked KARVEL_HOST_LOOP that gets
// everything it reads as arguments by value; run_host_lanes runs it compiled
// for AVX2 or for the baseline, as host_wide_lanes() says.
#define KARVEL_HOST_LOOP __attribute__((always_inline))

#if KARVEL_HOST_WIDE_LANES
template <class Loop, class... Args>
KARVEL_WIDE_TARGET auto run_host_wide(Loop loop, Args... args) {
  return loop(args...);
}
#endif

template <class Loop, class... Args>
inline auto run_host_lanes(Loop loop, Args... args) {
#if KARVEL_HOST_WIDE_LANES
  if (host_wide_lanes()) return run_host_wide(loop, args...);
#endif
  return loop(args...);
}

}  // namespace karvel::tensor_ir
