// The carry tape of the reverse device loops: the forward sweep records the
// carry entering every step (or only every b-th step, when square-root
// checkpoints save slots), and the backward sweep restores the carry of each
// step, replaying a block from its checkpoint when it enters that block.
//
// The executor sizes the buffer with the same block and slot rules, so the
// text and the buffer always agree.

#include <fmt/format.h>

#include <algorithm>

#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/region/checkpoints.h"

namespace karvel::tensor_ir::cuda {

namespace {

// A block of zero steps cannot be replayed; it is read as "no checkpoints"
// by both the slot count and the text, so they stay in step.
std::optional<uint64_t> usable_block(std::optional<uint64_t> block) {
  if (block && *block == 0) return std::nullopt;
  return block;
}

uint64_t block_count(uint64_t steps, uint64_t block) {
  return steps / block + (steps % block != 0 ? 1 : 0);
}

}  // namespace

std::optional<uint64_t> cuda_loop_checkpoint_block(
    uint64_t lower, uint64_t upper, std::span<const uint64_t> carry_shape,
    const TensorCaptureShapes& external_captures,
    std::optional<std::span<const uint64_t>> step_output_shape, bool enabled) {
  if (!enabled) return std::nullopt;
  auto same_as_carry = [&](std::span<const uint64_t> shape) {
    return std::equal(shape.begin(), shape.end(), carry_shape.begin(), carry_shape.end());
  };
  for (const auto& [name, shape] : external_captures) {
    if (!same_as_carry(shape)) return std::nullopt;
  }
  if (step_output_shape && !same_as_carry(*step_output_shape)) return std::nullopt;
  if (upper < lower) return std::nullopt;
  return carry_checkpoint_block_size(upper - lower);
}

std::optional<uint64_t> cuda_loop_tape_states(uint64_t lower, uint64_t upper,
                                              std::optional<uint64_t> block) {
  if (upper < lower) return std::nullopt;
  uint64_t steps = upper - lower;
  block = usable_block(block);
  uint64_t slots = 0;
  if (!block) {
    if (__builtin_add_overflow(steps, uint64_t{1}, &slots)) return std::nullopt;
    return slots;
  }
  if (__builtin_add_overflow(block_count(steps, *block), *block, &slots)) return std::nullopt;
  return slots;
}

std::pair<std::string, std::string> cuda_loop_tape_source(
    uint64_t lower, uint64_t upper, std::string_view count_name, std::string_view step,
    std::optional<std::string_view> tangent_step, std::optional<uint64_t> block) {
  const bool tangent = tangent_step.has_value();
  auto record = [&](std::string_view slot) {
    std::string text = fmt::format("carry_tape[({}) * {} + index] = carry;", slot, count_name);
    if (tangent) {
      text = fmt::format("{} carry_tangent_tape[({}) * {} + index] = carry_tangent;", text, slot,
                         count_name);
    }
    return text;
  };
  auto load = [&](std::string_view slot) {
    std::string text = fmt::format("carry = carry_tape[({}) * {} + index];", slot, count_name);
    if (tangent) {
      text = fmt::format("{} carry_tangent = carry_tangent_tape[({}) * {} + index];", text, slot,
                         count_name);
    }
    return text;
  };
  // Both new values come from the old pair before either is assigned.
  std::string advance =
      tangent ? fmt::format(
                    "float checkpoint_next = {}; float checkpoint_next_tangent = {}; carry = "
                    "checkpoint_next; carry_tangent = checkpoint_next_tangent;",
                    step, *tangent_step)
              : fmt::format("carry = {};", step);

  block = usable_block(block);
  if (!block) {
    std::string forward = fmt::format(
        "{}\nfor (unsigned long long step = {}ULL; step < {}ULL; ++step) {{ float loop_index = "
        "(float)step; {} {} }}\n",
        record("0ULL"), lower, upper, advance, record(fmt::format("step - {}ULL + 1ULL", lower)));
    return {forward, load(fmt::format("step - {}ULL", lower))};
  }

  const uint64_t b = *block;
  const uint64_t blocks = block_count(upper >= lower ? upper - lower : 0, b);
  std::string forward = fmt::format(
      "{}\nfor (unsigned long long step = {}ULL; step < {}ULL; ++step) {{ float loop_index = "
      "(float)step; {} unsigned long long offset = step - {}ULL + 1ULL; if (offset % {}ULL == "
      "0ULL && step + 1ULL < {}ULL) {{ {} }} }}\n",
      record("0ULL"), lower, upper, advance, lower, b, upper,
      record(fmt::format("offset / {}ULL", b)));
  std::string restore = fmt::format(
      "unsigned long long block_start = (step - {}ULL) / {}ULL * {}ULL + {}ULL; "
      "unsigned long long block_end = {}ULL; "
      "if ({}ULL - block_start > {}ULL) block_end = block_start + {}ULL; "
      "if (step + 1ULL == block_end) {{ {} {} for (unsigned long long replay = block_start; "
      "replay + 1ULL < block_end; ++replay) {{ float loop_index = (float)replay; {} {} }} }} {}",
      lower, b, b, lower, upper, upper, b, b,
      load(fmt::format("(block_start - {}ULL) / {}ULL", lower, b)),
      record(fmt::format("{}ULL", blocks)), advance,
      record(fmt::format("{}ULL + replay - block_start + 1ULL", blocks)),
      load(fmt::format("{}ULL + step - block_start", blocks)));
  return {forward, restore};
}

}  // namespace karvel::tensor_ir::cuda
