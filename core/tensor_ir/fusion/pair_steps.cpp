// Pair steps: two arithmetic instructions in one pass over the tile, where
// the second is the only reader of the first. The first value is formed lane
// by lane and fed straight into the second operation; it never reaches its
// register, which nothing else reads. Every lane sees the same IEEE
// operations in the same order as the two steps one after the other, and the
// NaN flag is raised exactly when one of the two would raise it.

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/fusion/step_kernels.h"

namespace karvel::tensor_ir::fusion::detail {
namespace {

template <class T>
using BitsOf = std::conditional_t<std::is_same_v<T, double>, uint64_t, uint32_t>;
template <class T>
constexpr int kTopBit = sizeof(T) * 8 - 1;

// The second operation's operands, with x the first value and c the tile
// read by the second instruction.
template <PairPosition kPos, class Op, class T>
inline T second(Op op, T x, const T* c, uint64_t i) {
  if constexpr (kPos == PairPosition::Left) {
    return op(x, c[i]);
  } else if constexpr (kPos == PairPosition::Right) {
    return op(c[i], x);
  } else {
    return op(x, x);
  }
}

template <class T, class Op1, class Op2, PairPosition kPos>
class PairStep final : public Step::Impl {
 public:
  PairStep(Operand a, Operand b, Operand c, uint64_t destination)
      : a_(a), b_(b), c_(c), destination_(destination) {}

  void run(Run& run) const override {
    const T* a = lanes(run, a_);
    const T* b = lanes(run, b_);
    const T* c = kPos == PairPosition::Both ? nullptr : lanes(run, c_);
    T* out = destination(run);
    const uint64_t len = run.len;
    if (len == 0) return;
    constexpr bool kNanCheck = Op1::kNanCheck || Op2::kNanCheck;
    if (kNanCheck && (out == a || out == b)) {
      // The destination is one of the first operation's operands (a register
      // free again once the first instruction has run), so the operand
      // lanes are gone after the pass: the lanes with two NaN operands are
      // looked for during it.
      const bool both_nan =
          run_lanes([](const T* a, const T* b, const T* c, T* out, uint64_t len)
                        KARVEL_LANE_LOOP { return pass<true>(a, b, c, out, len); },
                    a, b, c, out, len);
      if (both_nan) *run.nan_flag = true;
      return;
    }
    // Otherwise the pass notes only whether a NaN was stored. A NaN first
    // value makes the second one NaN (NaN goes through all four operations),
    // so that tells for both operations whether the operand scan is needed;
    // the operands still hold their lanes (the destination is not c either,
    // as for any step) and the first values are formed again.
    const bool stored = run_lanes([](const T* a, const T* b, const T* c, T* out, uint64_t len)
                                      KARVEL_LANE_LOOP { return pass<false>(a, b, c, out, len); },
                                  a, b, c, out, len);
    if (!kNanCheck || !stored) return;
    BitsOf<T> both = 0;
    for (uint64_t i = 0; i < len; ++i) {
      const T x = Op1{}(a[i], b[i]);
      if constexpr (Op1::kNanCheck) both |= nan_sign(a[i]) & nan_sign(b[i]);
      if constexpr (Op2::kNanCheck) {
        if constexpr (kPos == PairPosition::Left) {
          both |= nan_sign(x) & nan_sign(c[i]);
        } else if constexpr (kPos == PairPosition::Right) {
          both |= nan_sign(c[i]) & nan_sign(x);
        } else {
          both |= nan_sign(x);
        }
      }
    }
    if (both >> kTopBit<T> != 0) *run.nan_flag = true;
  }

 private:
  // The pass over the tile, 32 bytes of lanes at a time as explicit vectors
  // (the NaN tests are then unordered comparisons, which the compiler does
  // not vectorise on its own). Each iteration reads all its operand lanes
  // before it stores. kFlags: returns whether some lane had two NaN operands
  // at an Add or Mul; otherwise whether a NaN was stored (with a NaN check).
  template <bool kFlags>
  KARVEL_LANE_LOOP static bool pass(const T* a, const T* b, const T* c, T* out, uint64_t len) {
    typedef T Vec __attribute__((vector_size(32)));
    typedef std::conditional_t<std::is_same_v<T, double>, int64_t, int32_t> Lane;
    typedef Lane Mask __attribute__((vector_size(32)));
    constexpr uint64_t kWidth = 32 / sizeof(T);
    constexpr bool kNanCheck = Op1::kNanCheck || Op2::kNanCheck;
    Mask seen = {};
    uint64_t i = 0;
    for (; i + kWidth <= len; i += kWidth) {
      Vec va;
      Vec vb;
      Vec vc;
      std::memcpy(&va, a + i, sizeof(Vec));
      std::memcpy(&vb, b + i, sizeof(Vec));
      if constexpr (kPos != PairPosition::Both) std::memcpy(&vc, c + i, sizeof(Vec));
      Vec x;
      Op1{}(x, va, vb);
      Vec y;
      if constexpr (kPos == PairPosition::Left) {
        Op2{}(y, x, vc);
      } else if constexpr (kPos == PairPosition::Right) {
        Op2{}(y, vc, x);
      } else {
        Op2{}(y, x, x);
      }
      std::memcpy(out + i, &y, sizeof(Vec));
      if constexpr (kFlags) {
        if constexpr (Op1::kNanCheck) seen |= (va != va) & (vb != vb);
        if constexpr (Op2::kNanCheck) {
          if constexpr (kPos == PairPosition::Both) {
            seen |= x != x;
          } else {
            seen |= (x != x) & (vc != vc);
          }
        }
      } else if constexpr (kNanCheck) {
        seen |= y != y;
      }
    }
    BitsOf<T> bits = 0;
    for (; i < len; ++i) {
      const T x = Op1{}(a[i], b[i]);
      T other = x;
      if constexpr (kPos != PairPosition::Both) other = c[i];
      out[i] = kPos == PairPosition::Right ? Op2{}(other, x) : Op2{}(x, other);
      if constexpr (kFlags) {
        if constexpr (Op1::kNanCheck) bits |= nan_sign(a[i]) & nan_sign(b[i]);
        if constexpr (Op2::kNanCheck) bits |= nan_sign(x) & nan_sign(other);
      } else if constexpr (kNanCheck) {
        bits |= nan_sign(out[i]);
      }
    }
    bool any = bits >> kTopBit<T> != 0;
    for (uint64_t l = 0; l < kWidth; ++l) any |= seen[l] != 0;
    return any;
  }

  static const T* lanes(const Run& run, const Operand& operand) {
    return typed_lanes<T>(run, operand);
  }
  T* destination(const Run& run) const { return typed_destination<T>(run, destination_); }

  Operand a_;
  Operand b_;
  Operand c_;
  uint64_t destination_;
};

template <class T, class Op1, class Op2>
Step pair_with(PairPosition position, Operand a, Operand b, Operand c, uint64_t destination) {
  switch (position) {
    case PairPosition::Left:
      return Step(
          std::make_shared<PairStep<T, Op1, Op2, PairPosition::Left>>(a, b, c, destination));
    case PairPosition::Right:
      return Step(
          std::make_shared<PairStep<T, Op1, Op2, PairPosition::Right>>(a, b, c, destination));
    case PairPosition::Both:
      return Step(
          std::make_shared<PairStep<T, Op1, Op2, PairPosition::Both>>(a, b, c, destination));
  }
  fault("internal error: entered unreachable code: a pair position");
}

template <class T, class Op1>
Step pair_second(BinaryOp second, PairPosition position, Operand a, Operand b, Operand c,
                 uint64_t destination) {
  switch (second) {
    case BinaryOp::Add:
      return pair_with<T, Op1, AddOp>(position, a, b, c, destination);
    case BinaryOp::Sub:
      return pair_with<T, Op1, SubOp>(position, a, b, c, destination);
    case BinaryOp::Mul:
      return pair_with<T, Op1, MulOp>(position, a, b, c, destination);
    case BinaryOp::Div:
      return pair_with<T, Op1, DivOp>(position, a, b, c, destination);
    default:
      fault("internal error: entered unreachable code: not a pair operation");
  }
}

template <class T>
Step pair_first(const PairStepShape& shape) {
  const auto go = [&]<class Op1>(Op1) {
    return pair_second<T, Op1>(shape.second, shape.position, shape.a, shape.b, shape.c,
                               shape.destination);
  };
  switch (shape.first) {
    case BinaryOp::Add:
      return go(AddOp{});
    case BinaryOp::Sub:
      return go(SubOp{});
    case BinaryOp::Mul:
      return go(MulOp{});
    case BinaryOp::Div:
      return go(DivOp{});
    default:
      fault("internal error: entered unreachable code: not a pair operation");
  }
}

// The comparisons on lanes, as the comparison steps define them: IEEE, so
// only NotEqual holds with a NaN operand. T is a double (the result a bool)
// or a vector of them (the result a mask vector), taken by reference.
struct GreaterCmp {
  template <class R, class T>
  __attribute__((always_inline)) void operator()(R& holds, const T& a, const T& b) const {
    holds = a > b;
  }
};
struct GreaterEqualCmp {
  template <class R, class T>
  __attribute__((always_inline)) void operator()(R& holds, const T& a, const T& b) const {
    holds = a >= b;
  }
};
struct LessCmp {
  template <class R, class T>
  __attribute__((always_inline)) void operator()(R& holds, const T& a, const T& b) const {
    holds = a < b;
  }
};
struct LessEqualCmp {
  template <class R, class T>
  __attribute__((always_inline)) void operator()(R& holds, const T& a, const T& b) const {
    holds = a <= b;
  }
};
struct EqualCmp {
  template <class R, class T>
  __attribute__((always_inline)) void operator()(R& holds, const T& a, const T& b) const {
    holds = a == b;
  }
};
struct NotEqualCmp {
  template <class R, class T>
  __attribute__((always_inline)) void operator()(R& holds, const T& a, const T& b) const {
    holds = a != b;
  }
};

// The comparison yields 1.0 or 0.0 and the select takes on_true exactly
// where its condition is not zero, so the pair stores on_true's lane where
// the comparison holds and on_false's elsewhere, bit for bit. Neither step
// touches the NaN flag. Each iteration reads its operand lanes before it
// stores, so a destination that is also an operand is fine.
template <class Cmp>
class CompareSelectStep final : public Step::Impl {
 public:
  CompareSelectStep(Operand a, Operand b, Operand on_true, Operand on_false, uint64_t destination)
      : a_(a), b_(b), on_true_(on_true), on_false_(on_false), destination_(destination) {}

  void run(Run& run) const override {
    const double* a = tile_lanes(run, a_);
    const double* b = tile_lanes(run, b_);
    const double* t = tile_lanes(run, on_true_);
    const double* f = tile_lanes(run, on_false_);
    double* out = destination_lanes(run, destination_);
    run_lanes(
        [](const double* a, const double* b, const double* t, const double* f, double* out,
           uint64_t len) KARVEL_LANE_LOOP {
          typedef double Vec __attribute__((vector_size(32)));
          typedef int64_t Mask __attribute__((vector_size(32)));
          uint64_t i = 0;
          for (; i + 4 <= len; i += 4) {
            Vec va;
            Vec vb;
            Mask vt;
            Mask vf;
            std::memcpy(&va, a + i, sizeof(Vec));
            std::memcpy(&vb, b + i, sizeof(Vec));
            std::memcpy(&vt, t + i, sizeof(Mask));
            std::memcpy(&vf, f + i, sizeof(Mask));
            Mask take;
            Cmp{}(take, va, vb);
            const Mask chosen = (take & vt) | (~take & vf);
            std::memcpy(out + i, &chosen, sizeof(Mask));
          }
          for (; i < len; ++i) {
            bool holds;
            Cmp{}(holds, a[i], b[i]);
            out[i] = holds ? t[i] : f[i];
          }
        },
        a, b, t, f, out, run.len);
  }

 private:
  Operand a_;
  Operand b_;
  Operand on_true_;
  Operand on_false_;
  uint64_t destination_;
};

std::atomic<bool> unpaired_forced{false};

}  // namespace

void force_unpaired_steps(bool forced) noexcept {
  unpaired_forced.store(forced, std::memory_order_relaxed);
}

bool unpaired_steps_forced() noexcept {
  return unpaired_forced.load(std::memory_order_relaxed);
}

bool is_pair_operation(BinaryOp op) noexcept {
  return op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul || op == BinaryOp::Div;
}

Step make_compare_select_step(TensorComparison kind, Operand a, Operand b, Operand on_true,
                              Operand on_false, uint64_t destination) {
  const auto make = [&]<class Cmp>(Cmp) {
    return Step(std::make_shared<CompareSelectStep<Cmp>>(a, b, on_true, on_false, destination));
  };
  switch (kind) {
    case TensorComparison::Greater:
      return make(GreaterCmp{});
    case TensorComparison::GreaterEqual:
      return make(GreaterEqualCmp{});
    case TensorComparison::Less:
      return make(LessCmp{});
    case TensorComparison::LessEqual:
      return make(LessEqualCmp{});
    case TensorComparison::Equal:
      return make(EqualCmp{});
    case TensorComparison::NotEqual:
      return make(NotEqualCmp{});
  }
  fault("internal error: entered unreachable code: a comparison");
}

Step make_pair_step(const PairStepShape& shape) {
  return shape.narrow ? pair_first<float>(shape) : pair_first<double>(shape);
}

}  // namespace karvel::tensor_ir::fusion::detail
