#pragma once
// Run-time choice between the baseline and the AVX2 form of the host kernels
// (matrix product, eager lanes, elementwise and reduction loops), and for the
// kernels that gain from it an AVX-512 form. Every form does the same IEEE
// operations on every element in the same order (no fused multiply-add, no
// reassociation), so they give the same bits; the wider forms only hold more
// lanes per instruction.

#include <cstdint>
#include <type_traits>

#if defined(__GNUC__) && defined(__x86_64__)
#define KARVEL_HOST_WIDE_LANES 1
// Compiles a function for the AVX2 instruction set (without FMA).
#define KARVEL_WIDE_TARGET __attribute__((target("avx2"), noinline))
// Compiles a function for AVX-512 (contraction stays off, so no FMA either).
#define KARVEL_WIDE512_TARGET __attribute__((target("avx512f"), noinline))
#else
#define KARVEL_HOST_WIDE_LANES 0
#define KARVEL_WIDE_TARGET
#define KARVEL_WIDE512_TARGET
#endif

namespace karvel::tensor_ir {

// Whether host kernels take their AVX2 form: the processor has it and the
// baseline form is not forced.
bool host_wide_lanes() noexcept;

// Forces the baseline form of the host kernels on every thread (or lifts
// that), so both forms can be compared bit for bit.
void force_host_baseline_lanes(bool forced) noexcept;

// The widest form the processor has, within the cap that tests may set.
enum class HostLaneForm : uint8_t { Baseline, Avx2, Avx512 };
HostLaneForm host_lane_form() noexcept;

// Caps the form of the host kernels on every thread (Avx512 lifts the cap),
// so each form can be compared bit for bit with the narrower ones.
void cap_host_lane_form(HostLaneForm cap) noexcept;

// A host lane loop is a captureless lambda marked KARVEL_HOST_LOOP that gets
// everything it reads as arguments by value; run_host_lanes runs it compiled
// for AVX2 or for the baseline, as host_wide_lanes() says.
//
// No vector wider than 16 bytes crosses between the forms by value, neither
// as an argument or result nor inside a struct or a capture: the baseline
// passes such a vector in memory and the AVX forms in registers, so where
// the call is not inlined (an unoptimised build) it would arrive garbled.
// g++ reports such a vector in a signature built without AVX
// (-Werror=psabi); one held in a struct it does not report.
#define KARVEL_HOST_LOOP __attribute__((always_inline))

#if KARVEL_HOST_WIDE_LANES
template <class Loop, class... Args>
KARVEL_WIDE_TARGET auto run_host_wide(Loop loop, Args... args) {
  return loop(args...);
}
#endif

template <class Loop, class... Args>
inline auto run_host_lanes(Loop loop, Args... args) {
  static_assert(std::is_empty_v<Loop>, "a lane loop captures nothing");
#if KARVEL_HOST_WIDE_LANES
  if (host_wide_lanes()) return run_host_wide(loop, args...);
#endif
  return loop(args...);
}

}  // namespace karvel::tensor_ir
