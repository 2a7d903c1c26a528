// Binary steps: one step type per member (operation), rounding kind and
// operand-kind variant, so the lane loop holds neither a dispatch nor a call
// for the arithmetic and comparison members.

#include <bit>
#include <cstring>
#include <memory>

#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/fusion/step_kernels.h"

namespace karvel::tensor_ir::fusion::detail {
namespace {

// Comparisons are 1.0 or 0.0, exact in every dtype, so they always use the
// float64 family. IEEE semantics: only NotEqual holds with a NaN operand.
struct GreaterOp {
  double operator()(double a, double b) const { return a > b ? 1.0 : 0.0; }
};
struct GreaterEqualOp {
  double operator()(double a, double b) const { return a >= b ? 1.0 : 0.0; }
};
struct LessOp {
  double operator()(double a, double b) const { return a < b ? 1.0 : 0.0; }
};
struct LessEqualOp {
  double operator()(double a, double b) const { return a <= b ? 1.0 : 0.0; }
};
struct EqualOp {
  double operator()(double a, double b) const { return a == b ? 1.0 : 0.0; }
};
struct NotEqualOp {
  double operator()(double a, double b) const { return a != b ? 1.0 : 0.0; }
};
// The binary math kinds share one step type that holds the host's function.
struct FunctionOp {
  // The host's function for the chosen binary math kind; it is called once per lane, even when
  // both operands are uniform, because the single-value fill below excludes FunctionOp.
  BinaryValueFn fn;
  double operator()(double a, double b) const { return fn(a, b); }
};

// kNanCheck makes the step raise the run's NaN flag for lanes where both operands are NaN. The two
// uniform flags fix at compile time whether each operand is one broadcast value or a tile of
// lanes, so the loops need no per-lane test.
template <class Op, class Round, bool kNanCheck, bool kLeftUniform, bool kRightUniform>
class BinaryStep final : public Step::Impl {
 public:
  BinaryStep(Operand lhs, Operand rhs, uint64_t destination, Op op)
      : lhs_(lhs), rhs_(rhs), destination_(destination), op_(op) {}

  void run(Run& run) const override {
    const auto a = read_lanes<kLeftUniform>(run, lhs_);
    const auto b = read_lanes<kRightUniform>(run, rhs_);
    double* out = destination_lanes(run, destination_);
    const uint64_t len = run.len;
    // An empty tile stores nothing and raises no flag.
    if (len == 0) return;
    // A sum or product is NaN wherever both operands are; only such lanes
    // raise the flag. Float64 and float32 results spare the operand scan
    // unless a NaN was stored, noted while storing; bool results never
    // store one.
    constexpr bool kNoteStored = kNanCheck && !std::is_same_v<Round, RoundBool>;
    // Collects the NaN tests of the stored values in bit 63, the bit every later test reads, with
    // nan_sign setting it for a NaN.
    uint64_t stored_nan = 0;
    // Two uniform operands give the same value in every lane, so it is computed and rounded once
    // and copied into all len lanes.
    if constexpr (kLeftUniform && kRightUniform && !std::is_same_v<Op, FunctionOp>) {
      const double v = Round::apply(op_(a[0], b[0]));
      for (uint64_t i = 0; i < len; ++i) out[i] = v;
      stored_nan = nan_sign(v);
    } else if constexpr (kNoteStored && std::is_same_v<Round, RoundF64> &&
                         (std::is_same_v<Op, AddOp> || std::is_same_v<Op, MulOp>)) {
      // Four lanes at a time as explicit vectors, so that the NaN note is one
      // unordered comparison; each iteration reads its operand lanes before
      // it stores.
      stored_nan = run_lanes(
          [](auto a, auto b, double* out, uint64_t len) KARVEL_LANE_LOOP {
            typedef double Vec __attribute__((vector_size(32)));
            typedef int64_t Mask __attribute__((vector_size(32)));
            // Each lane of this mask becomes all ones once the lane ever stored a NaN.
            Mask nan = {};
            uint64_t i = 0;
            // Whole groups of four go through the vectors. The remaining len % 4 lanes go through
            // the scalar loop below: for len 6, lanes 0 to 3 are vectorised and lanes 4 and 5 are
            // scalar.
            for (; i + 4 <= len; i += 4) {
              Vec va;
              Vec vb;
              if constexpr (std::is_same_v<decltype(a), UniformLanes>) {
                for (int l = 0; l < 4; ++l) va[l] = a.value;
              } else {
                std::memcpy(&va, a.lanes + i, sizeof(Vec));
              }
              if constexpr (std::is_same_v<decltype(b), UniformLanes>) {
                for (int l = 0; l < 4; ++l) vb[l] = b.value;
              } else {
                std::memcpy(&vb, b.lanes + i, sizeof(Vec));
              }
              const Vec v = std::is_same_v<Op, AddOp> ? va + vb : va * vb;
              std::memcpy(out + i, &v, sizeof(Vec));
              nan |= v != v;
            }
            uint64_t stored = 0;
            for (; i < len; ++i) {
              // Op{} rather than the op_ member: this branch is only taken for AddOp and MulOp.
              const double v = Op{}(a[i], b[i]);
              out[i] = v;
              stored |= nan_sign(v);
            }
            // Folds the vector mask into the scalar result: any nonzero lane sets bit 63, the same
            // bit nan_sign sets.
            for (int l = 0; l < 4; ++l) stored |= nan[l] != 0 ? uint64_t{1} << 63 : 0;
            return stored;
          },
          a, b, out, len);
    } else {
      // The general path, covering every other operation, rounding kind and operand layout. It
      // notes stored NaNs only when the flag check can use them.
      stored_nan = run_lanes(
          [](Op op, auto a, auto b, double* out, uint64_t len) KARVEL_LANE_LOOP {
            uint64_t stored = 0;
            for (uint64_t i = 0; i < len; ++i) {
              const double v = Round::apply(op(a[i], b[i]));
              out[i] = v;
              if constexpr (kNoteStored) stored |= nan_sign(v);
            }
            return stored;
          },
          op_, a, b, out, len);
    }
    // The operand scan is the exact test. It sets the flag only where both lanes are NaN, so one
    // NaN operand alone never raises it.
    if constexpr (kNanCheck) {
      if constexpr (kNoteStored) {
        // No stored NaN means no lane had two NaN operands, since such a sum or product is NaN, so
        // the operand scan is skipped. Bool results never take this shortcut and are always
        // scanned.
        if (stored_nan >> 63 == 0) return;
      }
      const uint64_t both_nan = run_lanes(
          [](auto a, auto b, uint64_t len) KARVEL_LANE_LOOP {
            uint64_t both = 0;
            for (uint64_t i = 0; i < len; ++i) both |= nan_sign(a[i]) & nan_sign(b[i]);
            return both;
          },
          a, b, len);
      // The flag is only ever set, never cleared, so it stays raised for the rest of the run once
      // any step raises it.
      if (both_nan >> 63 != 0) *run.nan_flag = true;
    }
  }

 private:
  Operand lhs_;
  Operand rhs_;
  uint64_t destination_;
  Op op_;
};

// Picks one of the four instantiations from the run-time operand kinds, so the uniform-or-tile
// choice is made once when the step is built rather than per lane.
template <class Op, class Round, bool kNanCheck>
Step binary_step(Operand lhs, Operand rhs, uint64_t destination, Op op = Op{}) {
  const bool lu = lhs.kind == Operand::Kind::Uniform;
  const bool ru = rhs.kind == Operand::Kind::Uniform;
  if (lu && ru)
    return Step(
        std::make_shared<BinaryStep<Op, Round, kNanCheck, true, true>>(lhs, rhs, destination, op));
  if (lu)
    return Step(
        std::make_shared<BinaryStep<Op, Round, kNanCheck, true, false>>(lhs, rhs, destination, op));
  if (ru)
    return Step(
        std::make_shared<BinaryStep<Op, Round, kNanCheck, false, true>>(lhs, rhs, destination, op));
  return Step(
      std::make_shared<BinaryStep<Op, Round, kNanCheck, false, false>>(lhs, rhs, destination, op));
}

// Only Add and Mul instantiate the NaN check; Sub, Div and the binary math kinds never raise the
// flag.
template <class Round>
Step arithmetic_step(BinaryOp code, const Instruction::Binary& binary, Operand lhs, Operand rhs,
                     uint64_t destination) {
  switch (code) {
    case BinaryOp::Add:
      return binary_step<AddOp, Round, true>(lhs, rhs, destination);
    case BinaryOp::Sub:
      return binary_step<SubOp, Round, false>(lhs, rhs, destination);
    case BinaryOp::Mul:
      return binary_step<MulOp, Round, true>(lhs, rhs, destination);
    case BinaryOp::Div:
      return binary_step<DivOp, Round, false>(lhs, rhs, destination);
    case BinaryOp::BinaryMath: {
      // Any kind beyond Fmod has no host function, so it faults before value_function is reached.
      if (binary.kind > static_cast<uint8_t>(BinaryMathKind::Fmod))
        fault("internal error: entered unreachable code: compiled above");
      const BinaryValueFn fn =
          binary_math::value_function(static_cast<BinaryMathKind>(binary.kind));
      return binary_step<FunctionOp, Round, false>(lhs, rhs, destination, FunctionOp{fn});
    }
    default:
      fault("internal error: entered unreachable code: compiled above");
  }
}

// Every comparison uses RoundF64 and no NaN check, whatever the instruction's dtype.
Step comparison_step(TensorComparison kind, Operand lhs, Operand rhs, uint64_t destination) {
  switch (kind) {
    case TensorComparison::Greater:
      return binary_step<GreaterOp, RoundF64, false>(lhs, rhs, destination);
    case TensorComparison::GreaterEqual:
      return binary_step<GreaterEqualOp, RoundF64, false>(lhs, rhs, destination);
    case TensorComparison::Less:
      return binary_step<LessOp, RoundF64, false>(lhs, rhs, destination);
    case TensorComparison::LessEqual:
      return binary_step<LessEqualOp, RoundF64, false>(lhs, rhs, destination);
    case TensorComparison::Equal:
      return binary_step<EqualOp, RoundF64, false>(lhs, rhs, destination);
    case TensorComparison::NotEqual:
      return binary_step<NotEqualOp, RoundF64, false>(lhs, rhs, destination);
  }
  // Reached only for a value outside the six enumerators.
  fault("internal error: entered unreachable code: compiled above");
}

}  // namespace

// Operand references are resolved against uniform_count, which decides which ones are uniforms.
Step make_binary_step(const Instruction::Binary& binary, uint64_t uniform_count) {
  const Operand lhs = resolve_operand(binary.lhs, uniform_count);
  const Operand rhs = resolve_operand(binary.rhs, uniform_count);
  const Operand destination = resolve_operand(binary.destination, uniform_count);
  // A step must write to a frame register; an input slot is read-only here.
  if (destination.kind == Operand::Kind::Input)
    fault("internal error: entered unreachable code: compiled above");
  const uint64_t dest = destination.index;
  switch (binary.op) {
    case BinaryOp::Greater:
      return comparison_step(TensorComparison::Greater, lhs, rhs, dest);
    // binary.kind carries the comparison for Compare; it is checked against the last enumerator
    // before the cast.
    case BinaryOp::Compare:
      if (binary.kind > static_cast<uint8_t>(TensorComparison::NotEqual))
        fault("internal error: entered unreachable code: compiled above");
      return comparison_step(static_cast<TensorComparison>(binary.kind), lhs, rhs, dest);
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::BinaryMath:
      // Arithmetic and binary math choose the rounding family from the instruction's dtype: F64,
      // F32 or Bool.
      switch (binary.dtype) {
        case TensorDType::F64:
          return arithmetic_step<RoundF64>(binary.op, binary, lhs, rhs, dest);
        case TensorDType::F32:
          return arithmetic_step<RoundF32>(binary.op, binary, lhs, rhs, dest);
        case TensorDType::Bool:
          return arithmetic_step<RoundBool>(binary.op, binary, lhs, rhs, dest);
      }
  }
  // Reached for any other operation code, or for a dtype outside the three handled.
  fault("internal error: entered unreachable code: compiled above");
}

}  // namespace karvel::tensor_ir::fusion::detail
