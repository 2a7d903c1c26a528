// The eager fast road: operands of one shape (rank-0 tensors and numbers
// standing for every lane) are read in place and combined lane by lane.
// Everything else declines to the broadcasting host kernels.

#include <array>
#include <cmath>

#include "support/error.h"
#include "support/round.h"
#include "tensor_ir/eager/eager_kernel.h"
#include "tensor_ir/eager/lane_kernels.h"
#include "tensor_ir/elementwise/math_kinds.h"

namespace karvel::tensor_ir {

using eager::Lanes;

namespace {

// Kernel tags, the positions in EagerKernel::Variant.
enum Tag : std::size_t {
  kAdd = 0,
  kSub = 1,
  kMul = 2,
  kDiv = 3,
  kGreater = 4,
  kCompare = 5,
  kWhere = 6,
  kSqrt = 7,
  kUnaryMath = 8,
  kBinaryMath = 9,
  kSum = 10,
  kSumAxis = 11,
  kMean = 12,
  kMeanAxis = 13,
  kMatmul = 14,
};
static_assert(EagerKernel::Variant(EagerKernel::Div{}).index() == kDiv);
static_assert(EagerKernel::Variant(EagerKernel::Compare{}).index() == kCompare);
static_assert(EagerKernel::Variant(EagerKernel::Sqrt{}).index() == kSqrt);
static_assert(EagerKernel::Variant(EagerKernel::Sum{}).index() == kSum);
static_assert(EagerKernel::Variant(EagerKernel::Matmul{}).index() == kMatmul);

// Shapes are short: a plain loop beats a call to a library comparison.
bool same_extents(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

Lanes lanes_of(const EagerOperand& operand) {
  if (const auto* t = std::get_if<EagerOperand::Tensor>(&operand.operand)) {
    if (!t->shape.empty()) return Lanes::of(*t->storage);
    if (t->storage->len() != 1) throw Panic("rank-0 eager operand does not hold one element");
    return Lanes{Lanes::Scalar{t->storage->get(0)}};
  }
  return Lanes{Lanes::Scalar{std::get<EagerOperand::Scalar>(operand.operand).value}};
}

HostTensorStorage compare_lanes(const Lanes& a, const Lanes& b, std::size_t n, uint8_t kind,
                                TensorDType dtype) {
  auto run = [&](auto holds) {
    return eager::binary_lanes(
        a, b, n, [holds](double x, double y) { return holds(x, y) ? 1.0 : 0.0; }, dtype);
  };
  switch (static_cast<TensorComparison>(kind)) {
    case TensorComparison::Greater:
      return run([](double x, double y) { return x > y; });
    case TensorComparison::GreaterEqual:
      return run([](double x, double y) { return x >= y; });
    case TensorComparison::Less:
      return run([](double x, double y) { return x < y; });
    case TensorComparison::LessEqual:
      return run([](double x, double y) { return x <= y; });
    case TensorComparison::Equal:
      return run([](double x, double y) { return x == y; });
    case TensorComparison::NotEqual:
      return run([](double x, double y) { return x != y; });
  }
  throw Panic("invalid comparison kind");
}

}  // namespace

std::optional<DynamicTensor> EagerKernel::evaluate_lanes(std::size_t tag, uint8_t payload,
                                                         std::span<const EagerOperand> operands,
                                                         TensorDType result) {
  if (tag == kSqrt || tag == kSumAxis || tag == kMeanAxis || tag == kMatmul) return std::nullopt;

  // Shape rule: every operand of rank one or more has the shape of the first.
  std::span<const uint64_t> reference;
  for (const EagerOperand& operand : operands) {
    const auto* t = std::get_if<EagerOperand::Tensor>(&operand.operand);
    if (t == nullptr || t->shape.empty()) continue;
    if (reference.empty()) {
      reference = t->shape;
    } else if (!same_extents(reference, t->shape)) {
      return std::nullopt;
    }
  }
  // A zero or overflowing extent product is no valid tensor; the host road
  // reports it.
  std::size_t count = 1;
  for (uint64_t extent : reference) {
    if (extent == 0 || __builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }

  const Lanes lhs = lanes_of(operands[0]);

  auto with_shape = [&](HostTensorStorage storage) {
    return DynamicTensor::from_storage(Shape(reference.begin(), reference.end()),
                                       std::move(storage));
  };
  // The arithmetic kernels decline when both operands hold a NaN (at any
  // lanes).
  auto arithmetic = [&](auto f) -> std::optional<DynamicTensor> {
    const Lanes rhs = lanes_of(operands[1]);
    std::optional<HostTensorStorage> lanes = eager::arithmetic_lanes(lhs, rhs, count, f, result);
    if (!lanes) return std::nullopt;
    return with_shape(std::move(*lanes));
  };
  auto rank0 = [&](double value) {
    const std::array<double, 1> one{value};
    return DynamicTensor::from_storage(Shape{}, eager::store(one, result));
  };

  switch (tag) {
    case kAdd:
      return arithmetic([](auto a, auto b) { return a + b; });
    case kSub:
      return arithmetic([](auto a, auto b) { return a - b; });
    case kMul:
      return arithmetic([](auto a, auto b) { return a * b; });
    case kDiv:
      return arithmetic([](auto a, auto b) { return a / b; });
    case kGreater:
      return with_shape(eager::binary_lanes(
          lhs, lanes_of(operands[1]), count, [](double a, double b) { return a > b ? 1.0 : 0.0; },
          result));
    case kCompare:
      return with_shape(compare_lanes(lhs, lanes_of(operands[1]), count, payload, result));
    case kWhere:
      return with_shape(
          eager::select_lanes(lhs, lanes_of(operands[1]), lanes_of(operands[2]), count, result));
    case kUnaryMath: {
      // The rounding kinds written inline, so that their lanes vectorise:
      // the same exact operations as their value functions.
      switch (static_cast<UnaryMathKind>(payload)) {
        case UnaryMathKind::Floor:
          return with_shape(eager::unary_lanes(
              lhs, count, [](double x) { return std::floor(x); }, result));
        case UnaryMathKind::Ceil:
          return with_shape(eager::unary_lanes(
              lhs, count, [](double x) { return std::ceil(x); }, result));
        case UnaryMathKind::Round:
          // Ties to even; NaN, infinities and values from 2^52 on as they are.
          return with_shape(eager::unary_lanes(
              lhs, count,
              [](double x) {
                return std::fabs(x) < 4503599627370496.0 ? support::round_ties_even(x) : x;
              },
              result));
        default:
          break;
      }
      const UnaryValueFn f = unary_math::value_function(static_cast<UnaryMathKind>(payload));
      return with_shape(eager::unary_lanes(lhs, count, f, result));
    }
    case kBinaryMath: {
      const BinaryValueFn f = binary_math::value_function(static_cast<BinaryMathKind>(payload));
      return with_shape(eager::binary_lanes(lhs, lanes_of(operands[1]), count, f, result));
    }
    case kSum:
      return rank0(eager::sum_lanes(lhs, count));
    case kMean:
      return rank0(eager::sum_lanes(lhs, count) * (1.0 / static_cast<double>(count)));
    default:
      throw Panic("invalid eager kernel tag");
  }
}

}  // namespace karvel::tensor_ir
