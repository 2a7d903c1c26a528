// Chain steps: a run of arithmetic instructions, each the only reader of the
// one before, in one pass over the tile. A block of lanes is loaded once, goes
// through every operation of the chain in vector registers, and is stored
// once; the intermediate values never reach the frame. Every lane sees the
// same IEEE operations in the same order as the steps one after the other.
// A uniform operand is held in a vector register for the whole pass. A chain
// that reads only inputs and uniforms runs over all the tiles of its output
// in one pass, its operands resolved once per call.

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include "tensor_ir/fusion/program_builder.h"
#include "tensor_ir/fusion/step_kernels.h"

namespace karvel::tensor_ir::fusion::detail {
namespace {

// Where a link reads its running value and its other operand: the running
// value on the left or the right of a tile operand, on both sides, or on the
// left or the right of a uniform.
enum class Side : uint8_t { Left, Right, Both, LeftUniform, RightUniform };
constexpr uint8_t kSides = 5;

// One link's operation and side as one code, op * kSides + side; the first
// operation of the chain is link 0, with the running value starting as a.
constexpr uint8_t code_of(BinaryOp op, Side side) {
  return static_cast<uint8_t>(static_cast<uint8_t>(op) * kSides + static_cast<uint8_t>(side));
}
constexpr BinaryOp op_of(uint8_t code) {
  return static_cast<BinaryOp>(code / kSides);
}
constexpr Side side_of(uint8_t code) {
  return static_cast<Side>(code % kSides);
}

// Whether the operation raises the flag on two NaN operands (Add and Mul).
constexpr bool checks_nan(BinaryOp op) {
  return op == BinaryOp::Add || op == BinaryOp::Mul;
}

template <class T>
__attribute__((always_inline)) inline T apply(BinaryOp op, T a, T b) {
  switch (op) {
    case BinaryOp::Add:
      return a + b;
    case BinaryOp::Sub:
      return a - b;
    case BinaryOp::Mul:
      return a * b;
    default:
      return a / b;
  }
}

// What a lane loop needs, by value: the operand lanes of the run and the
// uniform values. Links count the first operation.
inline constexpr uint64_t kMaxLinks = kMaxChainLinks + 1;
template <class T>
struct ChainLanes {
  const T* a;  // null when a is a uniform
  T a_value;
  std::array<const T*, kMaxLinks> c;  // a link's tile operand, or null
  std::array<T, kMaxLinks> u;         // a link's uniform operand
  std::array<uint8_t, kMaxLinks> codes;
  uint64_t links;
};

// Lane i of the chain, one lane at a time; `both` collects the NaN test of
// every Add and Mul in its top bit.
template <class T, class Bits>
__attribute__((always_inline)) inline T chain_lane(const ChainLanes<T>& l, uint64_t i, Bits& both) {
  T x = l.a != nullptr ? l.a[i] : l.a_value;
  for (uint64_t t = 0; t < l.links; ++t) {
    const BinaryOp op = op_of(l.codes[t]);
    const Side side = side_of(l.codes[t]);
    const T c = side == Side::Both                                        ? x
                : side == Side::LeftUniform || side == Side::RightUniform ? l.u[t]
                                                                          : l.c[t][i];
    if (checks_nan(op)) both |= nan_sign(x) & nan_sign(c);
    x = side == Side::Right || side == Side::RightUniform ? apply(op, c, x) : apply(op, x, c);
  }
  return x;
}

// Lane vectors of W bytes: 32 in the baseline and AVX2 forms, 64 in the
// AVX-512 form.
template <class T, unsigned W>
struct Vectors {
  typedef T Vec __attribute__((vector_size(W)));
  typedef std::conditional_t<sizeof(T) == 8, int64_t, int32_t> Int;
  typedef Int Mask __attribute__((vector_size(W)));
};

// x = a op b on every lane (x may be a or b). Vectors pass by reference
// only, into helpers that are always inlined (see step_kernels.h).
template <BinaryOp kOp, class V>
__attribute__((always_inline)) inline void apply_op(V& x, const V& a, const V& b) {
  if constexpr (kOp == BinaryOp::Add) {
    x = a + b;
  } else if constexpr (kOp == BinaryOp::Sub) {
    x = a - b;
  } else if constexpr (kOp == BinaryOp::Mul) {
    x = a * b;
  } else {
    x = a / b;
  }
}

// Sets the sign of a lane of `seen` where x holds a NaN: the NaN test of
// nan_sign on bit patterns, which stays in vector registers in every form.
template <class T, unsigned W>
__attribute__((always_inline)) inline void note_nans(typename Vectors<T, W>::Mask& seen,
                                                     const typename Vectors<T, W>::Vec& x) {
  typedef typename Vectors<T, W>::Mask Mask;
  constexpr typename Vectors<T, W>::Int kMagnitude =
      std::is_same_v<T, double> ? int64_t{0x7fff'ffff'ffff'ffff} : int32_t{0x7fff'ffff};
  constexpr typename Vectors<T, W>::Int kInfinity =
      std::is_same_v<T, double> ? int64_t{0x7ff0'0000'0000'0000} : int32_t{0x7f80'0000};
  seen |= kInfinity - (reinterpret_cast<Mask>(x) & kMagnitude);
}

// One link over four vectors of a block, held as four values (not an array)
// so that they stay in registers from link to link. `c` is the link's tile
// operand at the first of the four, `vu` its uniform in every lane.
template <class T, unsigned W, bool kFlags, uint8_t kCode>
__attribute__((always_inline)) inline void link(typename Vectors<T, W>::Vec& x0,
                                                typename Vectors<T, W>::Vec& x1,
                                                typename Vectors<T, W>::Vec& x2,
                                                typename Vectors<T, W>::Vec& x3, const T* c,
                                                const typename Vectors<T, W>::Vec& vu,
                                                typename Vectors<T, W>::Mask& seen) {
  typedef typename Vectors<T, W>::Vec Vec;
  constexpr uint64_t kWidth = W / sizeof(T);
  constexpr BinaryOp kOp = op_of(kCode);
  constexpr Side kSide = side_of(kCode);
  constexpr bool kCheck = kFlags && checks_nan(kOp);
  Vec* xs[4] = {&x0, &x1, &x2, &x3};
  for (int v = 0; v < 4; ++v) {
    Vec& x = *xs[v];
    if constexpr (kSide == Side::Both) {
      if constexpr (kCheck) seen |= x != x;
      apply_op<kOp>(x, x, x);
    } else {
      Vec vc = vu;
      if constexpr (kSide == Side::Left || kSide == Side::Right)
        std::memcpy(&vc, c + v * kWidth, sizeof(vc));
      if constexpr (kCheck) seen |= (x != x) & (vc != vc);
      if constexpr (kSide == Side::Left || kSide == Side::LeftUniform) {
        apply_op<kOp>(x, x, vc);
      } else {
        apply_op<kOp>(x, vc, x);
      }
    }
  }
}

// The pass over the lanes, eight vectors of W bytes at a time (two halves of
// four for each link): the block's running values stay in registers across
// the whole chain, and each link costs one dispatch per block rather than per
// lane. kFlags: returns whether some Add or Mul had two NaN operands;
// otherwise whether a NaN was stored (a NaN anywhere in the chain reaches the
// stored value, since NaN goes through all four operations, so no NaN stored
// means no flag). `spoil` flips the lowest bit of the first stored lane (a
// test control).
template <class T, bool kFlags, unsigned W>
KARVEL_LANE_LOOP inline bool chain_pass(const ChainLanes<T>* chain, T* out, uint64_t len,
                                        bool spoil) {
  typedef typename Vectors<T, W>::Vec Vec;
  typedef typename Vectors<T, W>::Mask Mask;
  constexpr uint64_t kWidth = W / sizeof(T);
  constexpr uint64_t kBlock = 8 * kWidth;
  const ChainLanes<T> l = *chain;
  // A value in every lane, bit for bit (adding it to a zero vector would turn
  // -0.0 into +0.0).
  std::array<Vec, kMaxLinks> vu;
  for (uint64_t t = 0; t < l.links; ++t) {
    for (uint64_t k = 0; k < kWidth; ++k) vu[t][k] = l.u[t];
  }
  Vec va;
  for (uint64_t k = 0; k < kWidth; ++k) va[k] = l.a_value;
  Mask seen = {};
  uint64_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    Vec x0 = va, x1 = va, x2 = va, x3 = va, x4 = va, x5 = va, x6 = va, x7 = va;
    if (l.a != nullptr) {
      const T* a = l.a + i;
      std::memcpy(&x0, a, sizeof(Vec));
      std::memcpy(&x1, a + kWidth, sizeof(Vec));
      std::memcpy(&x2, a + 2 * kWidth, sizeof(Vec));
      std::memcpy(&x3, a + 3 * kWidth, sizeof(Vec));
      std::memcpy(&x4, a + 4 * kWidth, sizeof(Vec));
      std::memcpy(&x5, a + 5 * kWidth, sizeof(Vec));
      std::memcpy(&x6, a + 6 * kWidth, sizeof(Vec));
      std::memcpy(&x7, a + 7 * kWidth, sizeof(Vec));
    }
    for (uint64_t t = 0; t < l.links; ++t) {
      const T* c = l.c[t] != nullptr ? l.c[t] + i : nullptr;
      const T* c4 = c != nullptr ? c + 4 * kWidth : nullptr;
      const Vec u = vu[t];
      switch (l.codes[t]) {
#define KARVEL_CHAIN_LINK(k)                            \
  case k:                                               \
    link<T, W, kFlags, k>(x0, x1, x2, x3, c, u, seen);  \
    link<T, W, kFlags, k>(x4, x5, x6, x7, c4, u, seen); \
    break;
        KARVEL_CHAIN_LINK(0)
        KARVEL_CHAIN_LINK(1)
        KARVEL_CHAIN_LINK(2)
        KARVEL_CHAIN_LINK(3)
        KARVEL_CHAIN_LINK(4)
        KARVEL_CHAIN_LINK(5)
        KARVEL_CHAIN_LINK(6)
        KARVEL_CHAIN_LINK(7)
        KARVEL_CHAIN_LINK(8)
        KARVEL_CHAIN_LINK(9)
        KARVEL_CHAIN_LINK(10)
        KARVEL_CHAIN_LINK(11)
        KARVEL_CHAIN_LINK(12)
        KARVEL_CHAIN_LINK(13)
        KARVEL_CHAIN_LINK(14)
        KARVEL_CHAIN_LINK(15)
        KARVEL_CHAIN_LINK(16)
        KARVEL_CHAIN_LINK(17)
        KARVEL_CHAIN_LINK(18)
        KARVEL_CHAIN_LINK(19)
#undef KARVEL_CHAIN_LINK
        default:
          break;
      }
    }
    std::memcpy(out + i, &x0, sizeof(Vec));
    std::memcpy(out + i + kWidth, &x1, sizeof(Vec));
    std::memcpy(out + i + 2 * kWidth, &x2, sizeof(Vec));
    std::memcpy(out + i + 3 * kWidth, &x3, sizeof(Vec));
    std::memcpy(out + i + 4 * kWidth, &x4, sizeof(Vec));
    std::memcpy(out + i + 5 * kWidth, &x5, sizeof(Vec));
    std::memcpy(out + i + 6 * kWidth, &x6, sizeof(Vec));
    std::memcpy(out + i + 7 * kWidth, &x7, sizeof(Vec));
    if constexpr (!kFlags) {
      note_nans<T, W>(seen, x0);
      note_nans<T, W>(seen, x1);
      note_nans<T, W>(seen, x2);
      note_nans<T, W>(seen, x3);
      note_nans<T, W>(seen, x4);
      note_nans<T, W>(seen, x5);
      note_nans<T, W>(seen, x6);
      note_nans<T, W>(seen, x7);
    }
  }
  std::conditional_t<std::is_same_v<T, double>, uint64_t, uint32_t> bits = 0;
  for (; i < len; ++i) {
    decltype(bits) both = 0;
    const T y = chain_lane(l, i, both);
    out[i] = y;
    bits |= kFlags ? both : nan_sign(y);
  }
  if (spoil && len > 0) {
    auto lowest = std::bit_cast<decltype(bits)>(out[0]);
    out[0] = std::bit_cast<T>(static_cast<decltype(bits)>(lowest ^ 1u));
  }
  bool any = bits >> (sizeof(T) * 8 - 1) != 0;
  // Compare lanes are all ones or zero; note_nans lanes have their sign set
  // for a NaN.
  for (uint64_t v = 0; v < kWidth; ++v) any |= seen[v] < 0;
  return any;
}

#if KARVEL_FUSION_WIDE_LANES
template <class T, bool kFlags>
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"), noinline)) bool chain_pass_wide512(
    const ChainLanes<T>* l, T* out, uint64_t len, bool spoil) {
  return chain_pass<T, kFlags, 64>(l, out, len, spoil);
}
#endif

// The pass in the widest form selected: AVX-512, AVX2 or the baseline.
template <class T, bool kFlags>
bool run_chain_pass(const ChainLanes<T>* l, T* out, uint64_t len) {
#if KARVEL_FUSION_WIDE_LANES
  if (wide512_lanes()) return chain_pass_wide512<T, kFlags>(l, out, len, wide512_chains_spoiled());
#endif
  return run_lanes([](const ChainLanes<T>* l, T* out, uint64_t len)
                       KARVEL_LANE_LOOP { return chain_pass<T, kFlags, 32>(l, out, len, false); },
                   l, out, len);
}

Side side_of(PairPosition position, const Operand& c) {
  const bool uniform = c.kind == Operand::Kind::Uniform;
  switch (position) {
    case PairPosition::Left:
      return uniform ? Side::LeftUniform : Side::Left;
    case PairPosition::Right:
      return uniform ? Side::RightUniform : Side::Right;
    case PairPosition::Both:
      break;
  }
  return Side::Both;
}

template <class T>
class ChainStep final : public Step::Impl {
 public:
  explicit ChainStep(const ChainStepShape& shape) : a_(shape.a), destination_(shape.destination) {
    if (shape.links.size() < 2 || shape.links.size() > kMaxChainLinks)
      fault("assertion failed: a chain has 2 to kMaxChainLinks links");
    if (shape.a.kind == Operand::Kind::Uniform && shape.b.kind == Operand::Kind::Uniform)
      fault("internal error: entered unreachable code: a chain starts from a tile");
    links_ = shape.links.size() + 1;
    // The first operation reads a as the running value and b beside it.
    codes_[0] = code_of(shape.first, side_of(PairPosition::Left, shape.b));
    c_[0] = shape.b;
    for (uint64_t t = 1; t < links_; ++t) {
      const ChainLink& link = shape.links[t - 1];
      codes_[t] = code_of(link.op, side_of(link.position, link.c));
      c_[t] = link.c;
    }
    spans_ = reads_no_register(a_);
    for (uint64_t t = 0; t < links_; ++t)
      spans_ &= side_of(codes_[t]) == Side::Both || reads_no_register(c_[t]);
  }

  bool spans_tiles() const override { return spans_; }

  void run(Run& run) const override {
    ChainLanes<T> l{};
    l.links = links_;
    l.codes = codes_;
    if (a_.kind == Operand::Kind::Uniform) {
      l.a_value = static_cast<T>(uniform_value(run, a_.index));
    } else {
      l.a = lanes(run, a_);
    }
    T* out = destination(run);
    bool aliased = out == l.a;
    for (uint64_t t = 0; t < links_; ++t) {
      switch (side_of(codes_[t])) {
        case Side::Both:
          break;
        case Side::LeftUniform:
        case Side::RightUniform:
          l.u[t] = static_cast<T>(uniform_value(run, c_[t].index));
          break;
        case Side::Left:
        case Side::Right:
          l.c[t] = lanes(run, c_[t]);
          aliased |= out == l.c[t];
          break;
      }
    }
    const uint64_t len = run.len;
    if (len == 0) return;
    if (aliased) {
      // The destination is one of the operands, which are gone after the
      // pass: the lanes with two NaN operands are looked for during it.
      if (run_chain_pass<T, true>(&l, out, len)) *run.nan_flag = true;
      return;
    }
    if (!run_chain_pass<T, false>(&l, out, len)) return;
    // Some NaN was stored: the operands still hold their lanes, so the chain
    // is formed again lane by lane for the exact test.
    std::conditional_t<std::is_same_v<T, double>, uint64_t, uint32_t> both = 0;
    for (uint64_t i = 0; i < len; ++i) chain_lane(l, i, both);
    if (both >> (sizeof(T) * 8 - 1) != 0) *run.nan_flag = true;
  }

 private:
  static bool reads_no_register(const Operand& operand) {
    return operand.kind == Operand::Kind::Uniform || operand.kind == Operand::Kind::Input ||
           operand.kind == Operand::Kind::NarrowInput;
  }
  static const T* lanes(const Run& run, const Operand& operand) {
    return typed_lanes<T>(run, operand);
  }
  T* destination(const Run& run) const { return typed_destination<T>(run, destination_); }

  Operand a_;
  std::array<uint8_t, kMaxLinks> codes_{};
  std::array<Operand, kMaxLinks> c_{};
  uint64_t links_ = 0;
  uint64_t destination_;
  bool spans_ = false;
};

}  // namespace

Step make_chain_step(const ChainStepShape& shape) {
  if (!is_pair_operation(shape.first))
    fault("internal error: entered unreachable code: not a chain operation");
  for (const ChainLink& link : shape.links)
    if (!is_pair_operation(link.op))
      fault("internal error: entered unreachable code: not a chain operation");
  if (shape.narrow) return Step(std::make_shared<ChainStep<float>>(shape));
  return Step(std::make_shared<ChainStep<double>>(shape));
}

}  // namespace karvel::tensor_ir::fusion::detail
