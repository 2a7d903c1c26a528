#pragma once
// Operand resolution shared by the step kernels. A step resolves its operands
// and destination once per tile, checking the frame and storage bounds that
// the builder guarantees, and then runs a plain lane loop over raw pointers.

#include <bit>
#include <cstdint>
#include <type_traits>

#include "tensor_ir/fusion/program_builder.h"

// The lane loops are compiled twice on x86-64: for the baseline instruction
// set and for AVX2, picked at run time. Both forms do the same IEEE operations
// lane by lane (no FMA, no reassociation), so they give the same bits; the
// wide form converts and computes four float64 lanes at a time, which is what
// makes the float32 rounding of every step cheap.
//
// A vector of 32 or 64 bytes never passes by value into or out of a
// function, alone or inside a struct or a lambda's captures: a helper is
// compiled for the baseline unless it is inlined, and the baseline passes
// such a vector in memory where AVX passes it in registers, so a call that
// is not inlined (as in an unoptimised build) would garble it. Vectors pass
// by reference, to helpers that are always inlined besides, so that the
// optimised forms keep them in registers. g++ reports a wide vector in a
// signature built without AVX (-Werror=psabi), though not one in a struct.
#if defined(__GNUC__) && defined(__x86_64__)
#define KARVEL_FUSION_WIDE_LANES 1
#else
#define KARVEL_FUSION_WIDE_LANES 0
#endif

// Marks a lane-loop lambda for inlining into both compiled forms.
#define KARVEL_LANE_LOOP __attribute__((always_inline))

namespace karvel::tensor_ir::fusion::detail {

[[noreturn]] void index_fault(uint64_t index, uint64_t len);

// Whether lane loops take their AVX2 form: the processor has it and the
// baseline form is not forced.
bool wide_lanes() noexcept;
// Forces the baseline form on every thread (or lifts that), so both forms of
// the same program can be compared.
void force_baseline_lanes(bool forced) noexcept;
// Whether the steps that have an AVX-512 form take it: the processor has it
// and neither the baseline nor the AVX2 form is forced.
bool wide512_lanes() noexcept;
// Keeps those steps at their AVX2 form on every thread (or lifts that).
void force_avx2_lanes(bool forced) noexcept;
// Test control: makes the AVX-512 form of chain steps flip the lowest bit of
// the first lane it stores, so that a test can show that the comparison of
// the forms catches a wrong result. Off unless a test turns it on.
void spoil_wide512_chains(bool spoiled) noexcept;
bool wide512_chains_spoiled() noexcept;

// A lane loop is a captureless lambda marked KARVEL_LANE_LOOP that receives
// everything it reads as arguments by value: inside the loop they are then
// locals, which the stores to the output lanes cannot alias.
#if KARVEL_FUSION_WIDE_LANES
template <class Loop, class... Args>
__attribute__((target("avx2"), noinline)) auto run_wide(Loop loop, Args... args) {
  return loop(args...);
}
#endif

// Runs a lane loop in the selected form and returns what it returns.
template <class Loop, class... Args>
inline auto run_lanes(Loop loop, Args... args) {
  static_assert(std::is_empty_v<Loop>, "a lane loop captures nothing");
#if KARVEL_FUSION_WIDE_LANES
  if (wide_lanes()) return run_wide(loop, args...);
#endif
  return loop(args...);
}

inline double uniform_value(const Run& run, uint64_t offset) {
  if (offset >= run.frame_len) fault("assertion failed: offset < self.frame_len");
  return run.frame[offset];
}

// The output register's lanes are the output's own, as many as the run has
// (past one tile when a step spans tiles); every other register is a frame
// tile.
inline double* destination_lanes(const Run& run, uint64_t offset) {
  if (offset == run.output_register) return run.output_lanes;
  if (offset > run.frame_len || run.len > run.frame_len - offset)
    fault("assertion failed: offset + self.len <= self.frame_len");
  return run.frame + offset;
}

inline const ResolvedInput& resolved_input(const Run& run, uint64_t slot) {
  if (run.inputs.empty()) fault("inputs are resolved before a run");
  if (slot >= run.inputs.size()) index_fault(slot, run.inputs.size());
  return run.inputs[slot];
}

// The lanes of a tile operand: a register's frame lanes, or a float64 input's
// elements from the tile offset on, read in place.
inline const double* tile_lanes(const Run& run, const Operand& operand) {
  if (operand.kind == Operand::Kind::Uniform)
    fault("internal error: entered unreachable code: a uniform is not a tile");
  if (operand.kind == Operand::Kind::Register) {
    if (operand.index > run.frame_len || run.len > run.frame_len - operand.index)
      fault("assertion failed: offset + self.len <= self.frame_len");
    if (operand.index == run.output_register) return run.output_lanes;
    return run.frame + operand.index;
  }
  const ResolvedInput& input = resolved_input(run, operand.index);
  if (input.dtype != TensorDType::F64)
    fault("internal error: entered unreachable code: only float64 inputs are read in place");
  if (run.offset > input.length || run.len > input.length - run.offset)
    index_fault(run.offset + run.len, input.length);
  return static_cast<const double*>(input.data) + run.offset;
}

// The float32 lanes of a narrow destination register.
inline float* narrow_destination(const Run& run, uint64_t offset) {
  if (offset == run.narrow_output_register) return run.narrow_output_lanes;
  if (offset > run.narrow_len || run.len > run.narrow_len - offset)
    fault("assertion failed: offset + self.len <= self.narrow_len");
  return run.narrow_frame + offset;
}

// The float32 lanes of a narrow operand: a register of the float32 frame, or a
// float32 input's elements from the tile offset on, read in place.
inline const float* narrow_lanes(const Run& run, const Operand& operand) {
  if (operand.kind == Operand::Kind::NarrowRegister) {
    if (operand.index > run.narrow_len || run.len > run.narrow_len - operand.index)
      fault("assertion failed: offset + self.len <= self.narrow_len");
    if (operand.index == run.narrow_output_register) return run.narrow_output_lanes;
    return run.narrow_frame + operand.index;
  }
  if (operand.kind != Operand::Kind::NarrowInput)
    fault("internal error: entered unreachable code: not a narrow operand");
  const ResolvedInput& input = resolved_input(run, operand.index);
  if (input.dtype != TensorDType::F32)
    fault("internal error: entered unreachable code: only float32 inputs are read as floats");
  if (run.offset > input.length || run.len > input.length - run.offset)
    index_fault(run.offset + run.len, input.length);
  return static_cast<const float*>(input.data) + run.offset;
}

// Lane readers: a uniform gives its one value at every lane, a tile its lanes.
struct UniformLanes {
  double value;
  double operator[](uint64_t) const { return value; }
};
struct TileLanes {
  const double* lanes;
  double operator[](uint64_t i) const { return lanes[i]; }
};

template <bool kUniform>
using LanesOf = std::conditional_t<kUniform, UniformLanes, TileLanes>;

template <bool kUniform>
inline LanesOf<kUniform> read_lanes(const Run& run, const Operand& operand) {
  if constexpr (kUniform) {
    return UniformLanes{uniform_value(run, operand.index)};
  } else {
    return TileLanes{tile_lanes(run, operand)};
  }
}

// The lanes of a tile operand of a float64 step (T = double) or of a step on
// floats (T = float), and the lanes of its destination.
template <class T>
inline const T* typed_lanes(const Run& run, const Operand& operand) {
  if constexpr (std::is_same_v<T, double>) {
    return tile_lanes(run, operand);
  } else {
    return narrow_lanes(run, operand);
  }
}
template <class T>
inline T* typed_destination(const Run& run, uint64_t offset) {
  if constexpr (std::is_same_v<T, double>) {
    return destination_lanes(run, offset);
  } else {
    return narrow_destination(run, offset);
  }
}

// The NaN test of the flag check on bit patterns: with the sign cleared, a
// value is NaN exactly when its bits exceed those of +infinity, so the
// difference wraps and sets the top bit. Floating comparisons are kept
// scalar by the compiler (they may trap); these integer lanes vectorise.
inline uint64_t nan_sign(double v) {
  return uint64_t{0x7ff0'0000'0000'0000} -
         (std::bit_cast<uint64_t>(v) & uint64_t{0x7fff'ffff'ffff'ffff});
}
inline uint32_t nan_sign(float v) {
  return uint32_t{0x7f80'0000} - (std::bit_cast<uint32_t>(v) & uint32_t{0x7fff'ffff});
}

// The four arithmetic operations: op(a, b) on one lane, and op(out, a, b)
// on a vector of lanes by reference (see the note at the top), which writes
// `out` (it may be a or b). Add and Mul give NaN wherever both operands are
// NaN and carry the NaN check; Sub and Div do not.
struct AddOp {
  static constexpr bool kNanCheck = true;
  template <class T>
  __attribute__((always_inline)) T operator()(T a, T b) const {
    return a + b;
  }
  template <class V>
  __attribute__((always_inline)) void operator()(V& out, const V& a, const V& b) const {
    out = a + b;
  }
};
struct SubOp {
  static constexpr bool kNanCheck = false;
  template <class T>
  __attribute__((always_inline)) T operator()(T a, T b) const {
    return a - b;
  }
  template <class V>
  __attribute__((always_inline)) void operator()(V& out, const V& a, const V& b) const {
    out = a - b;
  }
};
struct MulOp {
  static constexpr bool kNanCheck = true;
  template <class T>
  __attribute__((always_inline)) T operator()(T a, T b) const {
    return a * b;
  }
  template <class V>
  __attribute__((always_inline)) void operator()(V& out, const V& a, const V& b) const {
    out = a * b;
  }
};
struct DivOp {
  static constexpr bool kNanCheck = false;
  template <class T>
  __attribute__((always_inline)) T operator()(T a, T b) const {
    return a / b;
  }
  template <class V>
  __attribute__((always_inline)) void operator()(V& out, const V& a, const V& b) const {
    out = a / b;
  }
};

}  // namespace karvel::tensor_ir::fusion::detail
