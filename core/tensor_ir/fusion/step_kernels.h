#pragma once
// Operand resolution shared by the step kernels. A step resolves its operands
// and destination once per tile, checking the frame and storage bounds that
// the builder guarantees, and then runs a plain lane loop over raw pointers.

#include <cstdint>
#include <type_traits>

#include "tensor_ir/fusion/program_builder.h"

namespace karvel::tensor_ir::fusion::detail {

[[noreturn]] void index_fault(uint64_t index, uint64_t len);

inline double uniform_value(const Run& run, uint64_t offset) {
  if (offset >= run.frame_len) fault("assertion failed: offset < self.frame_len");
  return run.frame[offset];
}

inline double* destination_lanes(const Run& run, uint64_t offset) {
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
    return run.frame + operand.index;
  }
  const ResolvedInput& input = resolved_input(run, operand.index);
  if (input.dtype != TensorDType::F64)
    fault("internal error: entered unreachable code: only float64 inputs are read in place");
  if (run.offset > input.length || run.len > input.length - run.offset)
    index_fault(run.offset + run.len, input.length);
  return static_cast<const double*>(input.data) + run.offset;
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

}  // namespace karvel::tensor_ir::fusion::detail
