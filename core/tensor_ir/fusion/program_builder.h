#pragma once
// The fused program builder's intermediate form and the step constructors the
// step compiler shares between its files. Internal to the fusion module (and
// its tests): callers outside it use fusion.h.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tensor_ir/fusion/fusion.h"

namespace karvel::tensor_ir::fusion {

// A built program before its instructions are compiled into steps: register
// numbers are already the physical registers.
struct ProgramDraft {
  Shape shape;
  uint64_t count = 0;
  TensorDType dtype = TensorDType::F64;
  std::vector<InputSlot> inputs;
  std::vector<double> uniforms;
  uint64_t registers = 0;
  Source output;
  std::vector<Instruction> prologue;
  std::vector<Instruction> body;
};

// The builder proper: the draft of a region, or none when it declines.
std::optional<ProgramDraft> draft_program(std::span<const TensorNode> nodes,
                                          std::span<const NodeId> members);
// Compiles every instruction of a draft into its step.
FusedProgram compile_draft(ProgramDraft draft);

namespace detail {

// An operand as a step finds it: a frame offset (uniform or register tile) or
// an input slot (a float64 input read in place).
struct Operand {
  enum class Kind : uint8_t { Uniform, Register, Input };
  Kind kind;
  uint64_t index;
};

// Resolves a source against the frame layout of `uniform_count` uniform slots.
Operand resolve_operand(const Source& source, uint64_t uniform_count);

// The binary step of an instruction (the float64, float32 and bool families).
Step make_binary_step(const Instruction::Binary& binary, uint64_t uniform_count);

// Broken invariants inside a step: never an error result.
[[noreturn]] void fault(std::string_view message);

}  // namespace detail

}  // namespace karvel::tensor_ir::fusion
