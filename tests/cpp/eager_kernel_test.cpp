// Eager kernels: printed forms, operands, the lane evaluator's accept and
// decline rules, the operand check with its messages, the direct matrix
// product, and the agreement of the lane road with the host kernels.

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/eager/eager_kernel.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/tensor_ir.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

// Plain quiet NaN for cases where only NaN-ness matters; as a Bool scalar it converts to true, and
// `has_nan` counts it the same as `kPayloadNaN`.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A negative quiet NaN with a payload that survives float32: the roads must
// carry a single NaN operand's sign and payload through unchanged.
constexpr double kPayloadNaN = std::bit_cast<double>(0xfff9234560000000ull);
// Infinities let the tables build inf + -inf, which gives a NaN inside a running sum, and -inf
// times a finite value inside a matrix product.
constexpr double kInf = std::numeric_limits<double>::infinity();
using K = EagerKernel;
using DT = TensorDType;

using karvel::testing::error_message;

// Every test tensor starts as a float64 list and is stored in `dtype`, so float32 and Bool tensors
// are built from the same literal values as float64 ones.
DynamicTensor tensor(Shape shape, std::vector<double> values, DT dtype = DT::F64) {
  return DynamicTensor::from_storage(std::move(shape),
                                     HostTensorStorage::from_f64(std::move(values), dtype));
}

// Wraps a tensor operand; `to_tensor` on it shares the storage list rather than copying it, as the
// ToTensor test shows.
EagerOperand op(const DynamicTensor& t) {
  return EagerOperand::tensor(t);
}
// A scalar operand carries its own dtype and is not a tensor; `to_tensor` turns it into a rank-0
// tensor of that dtype.
EagerOperand num(double v, DT dtype = DT::F64) {
  return EagerOperand::scalar(v, dtype);
}

// Compares raw bytes element by element, so -0.0 and 0.0 differ and NaNs match only with equal
// bits. The caller must first check that both lists have the same length, because only `a.size()`
// bounds the loop.
template <class T>
bool same_bits(const HostList<T>& a, const HostList<T>& e) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &e[i], sizeof(T)) != 0) return false;
  }
  return true;
}

// Equal shape, dtype and element bits: -0.0 differs from 0.0 and a NaN
// matches only a NaN of the same sign and payload.
void expect_same(const DynamicTensor& actual, const DynamicTensor& expected) {
  // ASSERT stops here on a dtype mismatch, so the storage accessors below only run when both sides
  // hold the same kind of list.
  ASSERT_EQ(actual.dtype(), expected.dtype());
  ASSERT_EQ(actual.shape(), expected.shape());
  ASSERT_EQ(actual.storage().len(), expected.storage().len());
  const auto& a = actual.storage();
  const auto& e = expected.storage();
  // Once the dtypes match, exactly one of the three branches applies. A storage kind none of them
  // covers leaves `same` false and is reported as a mismatch.
  bool same = false;
  if (a.f64()) same = same_bits(*a.f64(), *e.f64());
  if (a.f32()) same = same_bits(*a.f32(), *e.f32());
  // Bool lists are bytes, so plain vector equality is already exact.
  if (a.bools()) same = *a.bools() == *e.bools();
  if (!same) {
    std::string text;
    // The message prints every element pair through `get`, not just the first that differs, so a
    // failure shows the whole tensor.
    for (uint64_t i = 0; i < a.len(); ++i) {
      text += std::to_string(a.get(i)) + " vs " + std::to_string(e.get(i)) + "; ";
    }
    ADD_FAILURE() << "elements differ: " << text;
  }
}

// The result compares with `==`, which treats -0.0 as equal to 0.0 and a NaN as unequal to itself.
// That is why sign and NaN checks elsewhere use `signbit`, `isnan` or `bit_cast`.
std::vector<double> values_of(const DynamicTensor& t) {
  return t.storage().to_vec();
}

TEST(EagerKernelText, PrintedForms) {
  // Kernel kinds that carry a parameter print it in parentheses after the kind name; kinds without
  // one print the bare name.
  const std::vector<std::pair<EagerKernel, std::string>> cases{
      {K::Add{}, "Add"},
      {K::Sub{}, "Sub"},
      {K::Mul{}, "Mul"},
      {K::Div{}, "Div"},
      {K::Greater{}, "Greater"},
      {K::Compare{TensorComparison::NotEqual}, "Compare(NotEqual)"},
      {K::Compare{TensorComparison::Equal}, "Compare(Equal)"},
      {K::Where{}, "Where"},
      {K::Sqrt{}, "Sqrt"},
      {K::UnaryMath{UnaryMathKind::Exp}, "UnaryMath(Exp)"},
      {K::UnaryMath{UnaryMathKind::Arccosh}, "UnaryMath(Arccosh)"},
      {K::BinaryMath{BinaryMathKind::Atan2}, "BinaryMath(Atan2)"},
      {K::Sum{}, "Sum"},
      {K::SumAxis{1}, "SumAxis(1)"},
      {K::Mean{}, "Mean"},
      {K::MeanAxis{0}, "MeanAxis(0)"},
      {K::Matmul{}, "Matmul"},
  };
  for (const auto& [kernel, text] : cases) EXPECT_EQ(kernel.debug(), text);
  // The numeric tags are pinned because `lanes` and `check_roads` hand `tag()` straight to
  // `evaluate_lanes`, and `check_roads` treats tags up to 3 as the four arithmetic kernels.
  EXPECT_EQ(EagerKernel(K::Compare{}).tag(), 5u);
  EXPECT_EQ(EagerKernel(K::Matmul{}).tag(), 14u);
}

TEST(EagerOperandTest, ToTensor) {
  // The float32 scalar is rounded to float when stored, so it compares equal to the literal 0.1f
  // and not to the double 0.1.
  const DynamicTensor f32 = num(0.1, DT::F32).to_tensor();
  EXPECT_EQ(f32.dtype(), DT::F32);
  EXPECT_TRUE(f32.shape().empty());
  EXPECT_EQ((*f32.storage().f32())[0], 0.1f);
  // A NaN scalar stored as Bool becomes the byte 1.
  const DynamicTensor b = num(kNaN, DT::Bool).to_tensor();
  EXPECT_EQ(b.dtype(), DT::Bool);
  EXPECT_EQ(*b.storage().bools(), std::vector<uint8_t>{1});

  const DynamicTensor t = tensor({2}, {1.0, 2.0}, DT::F32);
  // The use count rises by exactly one because `shared` holds a second reference to t's list; no
  // copy is made.
  const long before = t.storage().use_count();
  const DynamicTensor shared = op(t).to_tensor();
  EXPECT_TRUE(shared.storage().shares_list_with(t.storage()));
  EXPECT_EQ(t.storage().use_count(), before + 1);
  EXPECT_EQ(shared.dtype(), DT::F32);
  EXPECT_EQ(shared.shape(), (Shape{2}));
}

// Calls the static lane evaluator directly. An empty optional means the lane road declined.
// Kernels that carry a parameter need it passed again as `payload`, because only the tag is taken
// from `k`.
std::optional<DynamicTensor> lanes(const EagerKernel& k, std::vector<EagerOperand> ops, DT result,
                                   uint8_t payload = 0) {
  return EagerKernel::evaluate_lanes(k.tag(), payload, ops, result);
}

TEST(EagerLaneEvaluator, ShapeRule) {
  // The shapes cover equal shapes, a trailing-axis row of rank 1 and rank 2, and a rank-0 tensor.
  const DynamicTensor a = tensor({2, 3}, {1, 2, 3, 4, 5, 6});
  const DynamicTensor b = tensor({2, 3}, {10, 20, 30, 40, 50, 60});
  const DynamicTensor row = tensor({3}, {1, 2, 3});
  const DynamicTensor row2 = tensor({1, 3}, {1, 2, 3});
  const DynamicTensor r0 = tensor({}, {0.5});

  auto same = lanes(K::Add{}, {op(a), op(b)}, DT::F64);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->shape(), (Shape{2, 3}));
  EXPECT_EQ(values_of(*same), (std::vector<double>{11, 22, 33, 44, 55, 66}));
  // The lane road declines any broadcast between shapes that differ, even one the host road
  // accepts: Add of [2, 3] and [3] succeeds through `evaluate` in AxisReductionsAndHostErrors.
  EXPECT_FALSE(lanes(K::Add{}, {op(a), op(row)}, DT::F64));
  EXPECT_FALSE(lanes(K::Add{}, {op(a), op(row2)}, DT::F64));
  EXPECT_FALSE(lanes(K::Where{}, {op(a), op(a), op(row)}, DT::F64));

  // A rank-0 tensor spreads over every lane: 0.5 - 1 = -0.5 through 0.5 - 6 = -5.5, in shape [2,
  // 3].
  auto with_rank0 = lanes(K::Sub{}, {op(r0), op(a)}, DT::F64);
  ASSERT_TRUE(with_rank0);
  EXPECT_EQ(with_rank0->shape(), (Shape{2, 3}));
  EXPECT_EQ(values_of(*with_rank0), (std::vector<double>{-0.5, -1.5, -2.5, -3.5, -4.5, -5.5}));

  auto scalars = lanes(K::Add{}, {num(2.0), num(3.5)}, DT::F64);
  ASSERT_TRUE(scalars);
  EXPECT_TRUE(scalars->shape().empty());
  EXPECT_EQ(values_of(*scalars), std::vector<double>{5.5});
  // Two scalars give a rank-0 result in storage that nothing else references.
  EXPECT_EQ(scalars->storage().use_count(), 1);
}

TEST(EagerLaneEvaluator, NanRuleOfArithmeticOnly) {
  const DynamicTensor nan_first = tensor({2}, {kNaN, 1.0});
  const DynamicTensor nan_second = tensor({2}, {2.0, kNaN});
  const DynamicTensor plain = tensor({2}, {2.0, 3.0});
  // For Add, Sub, Mul and Div, the lane road declines whenever both operands hold a NaN anywhere.
  // The evaluate call after the checks shows that the public entry still produces a NaN through
  // the host road.
  for (const EagerKernel& k : {EagerKernel(K::Add{}), EagerKernel(K::Sub{}), EagerKernel(K::Mul{}),
                               EagerKernel(K::Div{})}) {
    EXPECT_FALSE(lanes(k, {op(nan_first), op(nan_second)}, DT::F64)) << k.debug();
    // A NaN scalar counts as a NaN operand just as a tensor element does.
    EXPECT_FALSE(lanes(k, {op(nan_first), num(kNaN)}, DT::F64)) << k.debug();
    EXPECT_TRUE(lanes(k, {op(nan_first), op(plain)}, DT::F64)) << k.debug();
    // The declined operation still evaluates, on the host road.
    EXPECT_TRUE(std::isnan(values_of(k.evaluate(std::vector{op(nan_first), op(nan_second)}))[0]));
  }
  // A NaN in one operand only takes the lane road and comes out as it went
  // in, sign and payload included, on either side.
  const DynamicTensor payload_first = tensor({2}, {kPayloadNaN, 1.0});
  // Lane 0 carries the payload NaN through unchanged. Lane 1 is 1 + 3 = 4.
  auto sum = lanes(K::Add{}, {op(payload_first), op(plain)}, DT::F64);
  ASSERT_TRUE(sum);
  EXPECT_EQ(std::bit_cast<uint64_t>(values_of(*sum)[0]), std::bit_cast<uint64_t>(kPayloadNaN));
  EXPECT_EQ(values_of(*sum)[1], 4.0);
  // With the NaN on the right of Sub, the result keeps the NaN's own bits, so its sign is not
  // flipped by the subtraction.
  auto diff = lanes(K::Sub{}, {op(plain), op(payload_first)}, DT::F64);
  ASSERT_TRUE(diff);
  EXPECT_EQ(std::bit_cast<uint64_t>(values_of(*diff)[0]), std::bit_cast<uint64_t>(kPayloadNaN));

  // The rule reads whole operands: NaNs at different lanes, a rank-0 tensor,
  // float32 elements.
  const DynamicTensor rank0_nan = tensor({}, {kNaN});
  // The two NaNs sit in different lanes, or one sits in a rank-0 tensor, and the case is still
  // declined, because the rule scans whole operands rather than pairing lanes.
  EXPECT_FALSE(lanes(K::Mul{}, {op(rank0_nan), op(nan_second)}, DT::F64));
  EXPECT_FALSE(lanes(K::Div{}, {op(nan_first), op(rank0_nan)}, DT::F64));
  // Only the right operand holds a NaN here, so this is accepted.
  EXPECT_TRUE(lanes(K::Div{}, {op(plain), op(rank0_nan)}, DT::F64));
  const DynamicTensor nan32 = tensor({3}, {1.0, 2.0, kNaN}, DT::F32);
  const DynamicTensor other32 = tensor({3}, {kNaN, 2.0, 3.0}, DT::F32);
  // The scan also reads float32 storage.
  EXPECT_FALSE(lanes(K::Sub{}, {op(nan32), op(other32)}, DT::F32));
  EXPECT_FALSE(lanes(K::Add{}, {num(kNaN, DT::F32), op(other32)}, DT::F32));
  // Two scalars with a NaN in only one are accepted.
  EXPECT_TRUE(lanes(K::Add{}, {num(kNaN, DT::F32), num(1.0, DT::F32)}, DT::F32));

  const DynamicTensor g1 = tensor({2}, {kNaN, 1.0});
  const DynamicTensor g2 = tensor({2}, {kNaN, 0.0});
  // Greater is outside the NaN rule: both lane-0 values are NaN and the result is accepted. NaN >
  // NaN gives 0, and 1 > 0 gives 1.
  auto greater = lanes(K::Greater{}, {op(g1), op(g2)}, DT::F64);
  ASSERT_TRUE(greater);
  EXPECT_EQ(values_of(*greater), (std::vector<double>{0.0, 1.0}));
  // BinaryMath is also outside the NaN rule; its kind goes in both the kernel and the payload.
  auto atan2 = lanes(K::BinaryMath{BinaryMathKind::Atan2}, {op(g1), op(g2)}, DT::F64,
                     static_cast<uint8_t>(BinaryMathKind::Atan2));
  EXPECT_TRUE(atan2);
}

TEST(EagerLaneEvaluator, ComparisonsAndFolds) {
  const DynamicTensor x = tensor({4}, {kNaN, 1.0, -0.0, kNaN});
  // Comparing x with itself, NotEqual is true only for the NaN lanes 0 and 3. -0.0 equals itself.
  auto ne = lanes(K::Compare{TensorComparison::NotEqual}, {op(x), op(x)}, DT::Bool,
                  static_cast<uint8_t>(TensorComparison::NotEqual));
  ASSERT_TRUE(ne);
  EXPECT_EQ(*ne->storage().bools(), (std::vector<uint8_t>{1, 0, 0, 1}));
  // Equal against the scalar 0.0 is true at lane 2, because -0.0 == 0.0; a NaN equals nothing.
  auto eq = lanes(K::Compare{TensorComparison::Equal}, {op(x), num(0.0)}, DT::Bool,
                  static_cast<uint8_t>(TensorComparison::Equal));
  EXPECT_EQ(*eq->storage().bools(), (std::vector<uint8_t>{0, 0, 1, 0}));

  const DynamicTensor bools = DynamicTensor::from_bool({2}, {1, 0});
  const DynamicTensor others = DynamicTensor::from_bool({2}, {0, 0});
  // This passes payload 0 explicitly, and the expected {1, 0} is the Greater result for bool
  // operands read as 1 and 0.
  auto gt = lanes(K::Compare{TensorComparison::Greater}, {op(bools), op(others)}, DT::Bool, 0);
  EXPECT_EQ(*gt->storage().bools(), (std::vector<uint8_t>{1, 0}));
  auto le = lanes(K::Compare{TensorComparison::LessEqual}, {op(bools), op(others)}, DT::Bool,
                  static_cast<uint8_t>(TensorComparison::LessEqual));
  // LessEqual on bools: 1 <= 0 is false and 0 <= 0 is true.
  EXPECT_EQ(*le->storage().bools(), (std::vector<uint8_t>{0, 1}));

  // A float32 sum is not accumulated in float32. In float32, 1e8 + 1 rounds back to 1e8 (the
  // spacing there is 8), which would leave 0 after -1e8. The result 1.0 shows a wider running sum,
  // rounded once at the end.
  auto sum32 = lanes(K::Sum{}, {op(tensor({3}, {1e8, 1.0, -1e8}, DT::F32))}, DT::F32);
  ASSERT_TRUE(sum32);
  EXPECT_TRUE(sum32->shape().empty());
  EXPECT_EQ((*sum32->storage().f32())[0], 1.0f);
  // A sum of -0.0 values stays -0.0, so the fold does not start from +0.0, which would absorb the
  // sign.
  auto negative_zero = lanes(K::Sum{}, {op(tensor({3}, {-0.0, -0.0, -0.0}))}, DT::F64);
  EXPECT_TRUE(std::signbit(values_of(*negative_zero)[0]));
  auto mean = lanes(K::Mean{}, {op(tensor({3}, {1.0, 2.0, 2.0}))}, DT::F64);
  // 1.6666666666666665 is one unit below 5.0 / 3.0 = 1.6666666666666667. This fits each element
  // being scaled by 1/3 before the sum, as the MeanAxis test spells out.
  EXPECT_EQ(values_of(*mean)[0], 1.6666666666666665);
  EXPECT_EQ(values_of(*lanes(K::Mean{}, {num(3.0)}, DT::F64))[0], 3.0);

  // Round goes to even on ties: 0.5 gives 0, 1.5 gives 2, 2.5 gives 2, and -0.5 gives -0.0. The
  // signbit checks are needed because vector equality cannot tell -0.0 from 0.0.
  auto round = lanes(K::UnaryMath{UnaryMathKind::Round}, {op(tensor({4}, {0.5, 1.5, 2.5, -0.5}))},
                     DT::F64, static_cast<uint8_t>(UnaryMathKind::Round));
  const auto r = values_of(*round);
  EXPECT_EQ(r, (std::vector<double>{0.0, 2.0, 2.0, -0.0}));
  EXPECT_FALSE(std::signbit(r[0]));
  EXPECT_TRUE(std::signbit(r[3]));
}

TEST(EagerLaneEvaluator, AlwaysDeclined) {
  const DynamicTensor m = tensor({2, 2}, {1, 2, 3, 4});
  // Sqrt, the axis reductions and Matmul have no lane road at all and are declined even for a
  // scalar.
  EXPECT_FALSE(lanes(K::Sqrt{}, {op(m)}, DT::F64));
  EXPECT_FALSE(lanes(K::Sqrt{}, {num(4.0)}, DT::F64));
  EXPECT_FALSE(lanes(K::SumAxis{0}, {op(m)}, DT::F64));
  EXPECT_FALSE(lanes(K::MeanAxis{1}, {op(m)}, DT::F64));
  EXPECT_FALSE(lanes(K::Matmul{}, {op(m), op(m)}, DT::F64));
}

TEST(EagerEvaluate, OperandCheck) {
  const DynamicTensor f64 = tensor({2}, {1, 2});
  const DynamicTensor f32 = tensor({2}, {1, 2}, DT::F32);
  const DynamicTensor b = DynamicTensor::from_bool({2}, {1, 0});
  // Returns the text of the error that `evaluate` throws. Each message names the kernel by its
  // `debug()` form.
  auto refused = [](const EagerKernel& k, std::vector<EagerOperand> ops) {
    return error_message([&] { k.evaluate(ops); });
  };
  // Dtypes are never promoted: float32 with float64 is refused, as are a wrong operand count (Sum
  // with two, Compare with one, Add with none) and a Bool operand for arithmetic, Greater, Sum or
  // Sqrt.
  EXPECT_EQ(refused(K::Add{}, {op(f32), op(f64)}),
            "eager kernel Add does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Greater{}, {op(b), op(b)}),
            "eager kernel Greater does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Where{}, {op(b), op(f64), op(f32)}),
            "eager kernel Where does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Sum{}, {op(b)}), "eager kernel Sum does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Sum{}, {op(f64), op(f64)}),
            "eager kernel Sum does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Sqrt{}, {num(1.0, DT::Bool)}),
            "eager kernel Sqrt does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Compare{TensorComparison::Less}, {op(f64)}),
            "eager kernel Compare(Less) does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Matmul{}, {op(f64), num(1.0, DT::F32)}),
            "eager kernel Matmul does not accept these operand dtypes");
  EXPECT_EQ(refused(K::Add{}, {}), "eager kernel Add does not accept these operand dtypes");

  // Compare accepts bool operands even though Greater refuses them.
  const DynamicTensor eq =
      K(K::Compare{TensorComparison::Equal}).evaluate(std::vector{op(b), op(b)});
  EXPECT_EQ(eq.dtype(), DT::Bool);
  EXPECT_EQ(*eq.storage().bools(), (std::vector<uint8_t>{1, 1}));
  // Greater returns its operands' dtype with 0 and 1, not Bool: 1 > 1 gives 0 and 2 > 1 gives 1.
  const DynamicTensor gt = K(K::Greater{}).evaluate(std::vector{op(f32), num(1.0, DT::F32)});
  EXPECT_EQ(gt.dtype(), DT::F32);
  EXPECT_EQ(*gt.storage().f32(), (std::vector<float>{0.0f, 1.0f}));
  // The condition may be float64 with nonzero meaning true. Both lanes pick the bool branch {1,
  // 0}, and the result takes the branches' dtype.
  const DynamicTensor where =
      K(K::Where{}).evaluate(std::vector{op(f64), op(b), num(0.0, DT::Bool)});
  EXPECT_EQ(where.dtype(), DT::Bool);
  EXPECT_EQ(*where.storage().bools(), (std::vector<uint8_t>{1, 0}));
  const DynamicTensor exp = K(K::UnaryMath{UnaryMathKind::Exp}).evaluate(std::vector{num(0.0)});
  EXPECT_EQ(exp.dtype(), DT::F64);
  EXPECT_TRUE(exp.shape().empty());
  EXPECT_EQ(values_of(exp), std::vector<double>{1.0});
}

TEST(EagerEvaluate, AxisReductionsAndHostErrors) {
  const DynamicTensor m = tensor({2, 3}, {1, 2, 4, 8, 16, 32});
  // MeanAxis checks the axis itself and words the message with "shape". SumAxis, further below,
  // leaves the check to the host and says "tensor shape".
  EXPECT_EQ(error_message([&] { K(K::MeanAxis{2}).evaluate(std::vector{op(m)}); }),
            "axis 2 is out of bounds for shape [2, 3]");
  const DynamicTensor mean = K(K::MeanAxis{1}).evaluate(std::vector{op(m)});
  EXPECT_EQ(mean.shape(), (Shape{2}));
  // Each element is scaled by 1/3 before the sum, not divided after it.
  const double third = 1.0 / 3.0;
  // Each row sums the elements times 1/3 from 0.0 in order, for rows [1, 2, 4] and [8, 16, 32].
  EXPECT_EQ(values_of(mean), (std::vector<double>{((0.0 + 1 * third) + 2 * third) + 4 * third,
                                                  ((0.0 + 8 * third) + 16 * third) + 32 * third}));
  // Summing float32 over axis 0 keeps float32: 1 + 8 = 9, 2 + 16 = 18, 4 + 32 = 36.
  const DynamicTensor sum = K(K::SumAxis{0}).evaluate(std::vector{op(m.astype(DT::F32))});
  EXPECT_EQ(sum.dtype(), DT::F32);
  EXPECT_EQ(*sum.storage().f32(), (std::vector<float>{9, 18, 36}));
  // SumAxis has no check of its own: the host reduction words the failure.
  EXPECT_EQ(error_message([&] { K(K::SumAxis{5}).evaluate(std::vector{op(m)}); }),
            "axis 5 is out of bounds for tensor shape [2, 3]");

  const DynamicTensor row = tensor({2}, {1, 2});
  // Host broadcasting aligns trailing axes, so [2] against the 3 of [2, 3] fails while [3] is
  // accepted.
  EXPECT_EQ(error_message([&] {
              K(K::Add{}).evaluate(std::vector{op(m), op(row)});
            }),
            "cannot broadcast tensor shapes [2, 3] and [2]");
  const DynamicTensor broadcast =
      K(K::Add{}).evaluate(std::vector{op(m), op(tensor({3}, {1, 1, 1}))});
  EXPECT_EQ(broadcast.shape(), (Shape{2, 3}));
  // Adding the [3] row of ones to every row gives 2, 3, 5 and 9, 17, 33.
  EXPECT_EQ(values_of(broadcast), (std::vector<double>{2, 3, 5, 9, 17, 33}));
}

TEST(EagerEvaluate, Sqrt) {
  const DynamicTensor x = tensor({3}, {4.0, -0.0, -1.0}, DT::F32);
  const DynamicTensor r = K(K::Sqrt{}).evaluate(std::vector{op(x)});
  EXPECT_EQ(r.dtype(), DT::F32);
  const auto& v = *r.storage().f32();
  EXPECT_EQ(v[0], 2.0f);
  // sqrt(-0.0) comes out +0.0 here, where IEEE square root gives -0.0. The signbit check pins
  // this.
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_FALSE(std::signbit(v[1]));
  EXPECT_TRUE(std::isnan(v[2]));
}

TEST(EagerEvaluate, Matmul) {
  // A float32 product accumulates in float64 and is rounded once.
  const float big = 16777216.0f;
  const DynamicTensor a = tensor({2, 3}, {big, 1, 1, 1, 2, 3}, DT::F32);
  const DynamicTensor b = tensor({3, 4}, {1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0}, DT::F32);
  const DynamicTensor p = K(K::Matmul{}).evaluate(std::vector{op(a), op(b)});
  EXPECT_EQ(p.dtype(), DT::F32);
  EXPECT_EQ(p.shape(), (Shape{2, 4}));
  // Row [big, 1, 1] against column [1, 1, 1] is 16777216 + 1 + 1. In float32 each +1 rounds back
  // to 2^24, but the float64 accumulation reaches 16777218, which float32 holds exactly. The other
  // entries pick single elements or sum row [1, 2, 3] to 6.
  EXPECT_EQ(*p.storage().f32(),
            (std::vector<float>{static_cast<float>(16777218.0), 1, 1, big, 6, 2, 3, 1}));
  EXPECT_EQ(p.storage().use_count(), 1);

  // The block starts at +0.0, so a product of -0.0 alone sums to +0.0.
  const DynamicTensor negative_zero =
      K(K::Matmul{}).evaluate(std::vector{op(tensor({1, 1}, {-0.0})), op(tensor({1, 1}, {1.0}))});
  // -0.0 × 1 = -0.0, added to a +0.0 start, gives +0.0, whose bit pattern is all zeros.
  EXPECT_EQ(std::bit_cast<uint64_t>(values_of(negative_zero)[0]), 0u);

  const DynamicTensor c = tensor({2, 2}, {1, 2, 3, 4});
  const DynamicTensor d = tensor({2, 1}, {5, 6});
  // [[1, 2], [3, 4]] times [5, 6] is 1·5 + 2·6 = 17 and 3·5 + 4·6 = 39.
  expect_same(K(K::Matmul{}).evaluate(std::vector{op(c), op(d)}), tensor({2, 1}, {17, 39}));

  EXPECT_EQ(error_message([&] {
              K(K::Matmul{})
                  .evaluate(std::vector{op(tensor({2, 3}, std::vector<double>(6, 1))),
                                        op(tensor({4, 5}, std::vector<double>(20, 1)))});
            }),
            "cannot matmul tensor shapes [2, 3] and [4, 5]: inner dimensions 3 and 4 differ");
  // Rank 3 goes to the batched host product.
  const DynamicTensor batch = tensor({2, 1, 2}, {1, 2, 3, 4});
  // Each [1, 2] batch row meets the same rank-2 right side, giving shape [2, 1, 1] and the same 17
  // and 39 as the unbatched product.
  const DynamicTensor batched = K(K::Matmul{}).evaluate(std::vector{op(batch), op(d)});
  EXPECT_EQ(batched.shape(), (Shape{2, 1, 1}));
  EXPECT_EQ(values_of(batched), (std::vector<double>{17, 39}));
}

// ---- the two roads agree ----

// The host road of one kernel, built directly on the host kernels.
DynamicTensor host_road(const EagerKernel& k, const std::vector<EagerOperand>& ops, DT result) {
  // Every operand becomes a tensor first, so scalars enter the host kernels as rank-0 tensors and
  // follow host broadcasting.
  std::vector<DynamicTensor> t;
  for (const auto& o : ops) t.push_back(o.to_tensor());
  // Dispatches on the kernel's alternative. Kinds with no lane road reach the Panic, so
  // `check_roads` must only be given kernels the lane road can evaluate.
  DynamicTensor r = std::visit(
      [&](const auto& kernel) -> DynamicTensor {
        using T = std::decay_t<decltype(kernel)>;
        if constexpr (std::is_same_v<T, K::Add>) return t[0].add(t[1]);
        if constexpr (std::is_same_v<T, K::Sub>) return t[0].sub(t[1]);
        if constexpr (std::is_same_v<T, K::Mul>) return t[0].mul(t[1]);
        if constexpr (std::is_same_v<T, K::Div>) return t[0].div(t[1]);
        if constexpr (std::is_same_v<T, K::Greater>) return t[0].greater(t[1]);
        if constexpr (std::is_same_v<T, K::Compare>) return t[0].compare(t[1], kernel.kind);
        if constexpr (std::is_same_v<T, K::Where>) {
          return DynamicTensor::where_select(t[0], t[1], t[2]);
        }
        if constexpr (std::is_same_v<T, K::UnaryMath>) {
          return t[0].map_f64(unary_math::value_function(kernel.kind));
        }
        if constexpr (std::is_same_v<T, K::BinaryMath>) {
          return t[0].elementwise(t[1], binary_math::value_function(kernel.kind));
        }
        if constexpr (std::is_same_v<T, K::Sum>) return t[0].sum_all();
        if constexpr (std::is_same_v<T, K::Mean>) return t[0].mean_all();
        throw Panic("kernel without a lane road");
      },
      k.kernel);
  // Converts to the requested result dtype, for example a comparison to Bool, so the host result
  // can be compared bit for bit with the lane result.
  return std::move(r).into_dtype(result);
}

// Rebuilds the payload byte that the lane evaluator expects from the kernel's own parameter, and 0
// for kinds without one, matching what the lane tests pass by hand.
uint8_t payload_of(const EagerKernel& k) {
  if (auto* c = std::get_if<K::Compare>(&k.kernel)) return static_cast<uint8_t>(c->kind);
  if (auto* u = std::get_if<K::UnaryMath>(&k.kernel)) return static_cast<uint8_t>(u->kind);
  if (auto* b = std::get_if<K::BinaryMath>(&k.kernel)) return static_cast<uint8_t>(b->kind);
  return 0;
}

// A scalar is checked directly. A tensor is scanned through `get` over every element, so the NaN
// can be at any lane.
bool has_nan(const EagerOperand& o) {
  if (auto* s = std::get_if<EagerOperand::Scalar>(&o.operand)) return std::isnan(s->value);
  const auto& st = *std::get<EagerOperand::Tensor>(o.operand).storage;
  for (uint64_t i = 0; i < st.len(); ++i) {
    if (std::isnan(st.get(i))) return true;
  }
  return false;
}

void check_roads(const EagerKernel& k, const std::vector<EagerOperand>& ops, DT result) {
  // The lane road should decline exactly when an arithmetic kernel (tag 3 or less) has a NaN in
  // both operands. Short-circuiting means `ops[1]` is read only for those tags, so unary kernels
  // may pass a single operand.
  const bool nan_decline = k.tag() <= 3 && has_nan(ops[0]) && has_nan(ops[1]);
  auto lane = EagerKernel::evaluate_lanes(k.tag(), payload_of(k), ops, result);
  const DynamicTensor host = host_road(k, ops, result);
  ASSERT_EQ(lane.has_value(), !nan_decline);
  // An accepted lane result must equal the host road bit for bit. The public `evaluate` is then
  // checked against the host road either way, covering the declined cases too.
  if (lane) expect_same(*lane, host);
  expect_same(k.evaluate(ops), host);
}

struct Values {
  std::vector<double> a, b, c;  // representable in float32
};

Values table_values() {
  // Column a holds the payload NaN, paired with 3.0, and a pair of infinities. 3e38 × 10 overflows
  // in float32 but not in float64, and 1e-45 / 1e30 underflows. Column c is the Where condition
  // and includes NaN and -0.0.
  return {
      {1.5, -2.0, 0.0, -0.0, kInf, -kInf, 3.0e38, kPayloadNaN, 0.1f, 1e-45, 7.0, -7.0},
      {0.25, -0.0, 0.0, 7.0, 2.0, -kInf, 10.0, 3.0, -0.5, 1e30, 3.0, 3.0},
      {1.0, 0.0, -0.0, kNaN, 2.0, 0.0, 1.0, 0.0, 1.0, 0.0, 5.0, -0.0},
  };
}

std::vector<EagerKernel> binary_kernels() {
  // This makes 14 kernels: the five fixed ones, six comparisons from enum values 0 to 5, and
  // BinaryMath kinds 0 to 2.
  std::vector<EagerKernel> ks{K::Add{}, K::Sub{}, K::Mul{}, K::Div{}, K::Greater{}};
  for (int i = 0; i < 6; ++i) ks.push_back(K::Compare{static_cast<TensorComparison>(i)});
  for (int i = 0; i < 3; ++i) ks.push_back(K::BinaryMath{static_cast<BinaryMathKind>(i)});
  return ks;
}

// For both float dtypes, every binary kernel runs against every operand form. The forms with a NaN
// in both operands are the ones where arithmetic kernels must be declined.
TEST(EagerRoadsAgree, BinaryKernelsOverOperandForms) {
  const Values v = table_values();
  for (DT dtype : {DT::F64, DT::F32}) {
    const DynamicTensor a = tensor({3, 4}, v.a, dtype);
    const DynamicTensor b = tensor({3, 4}, v.b, dtype);
    const DynamicTensor r0 = tensor({}, {-0.5}, dtype);
    const DynamicTensor r0_nan = tensor({}, {kPayloadNaN}, dtype);
    const std::vector<std::pair<const char*, std::vector<EagerOperand>>> forms{
        {"tensor, tensor", {op(a), op(b)}},
        {"tensor, tensor (swapped)", {op(b), op(a)}},
        {"tensor, number", {op(a), num(0.75, dtype)}},
        {"number, tensor", {num(-3.0, dtype), op(b)}},
        {"number NaN, tensor", {num(kPayloadNaN, dtype), op(b)}},
        {"number NaN, tensor with NaN", {num(kNaN, dtype), op(a)}},
        {"rank 0, tensor", {op(r0), op(a)}},
        {"tensor, rank 0 NaN", {op(b), op(r0_nan)}},
        {"tensor with NaN, rank 0 NaN", {op(a), op(r0_nan)}},
        {"number, number", {num(2.0, dtype), num(-0.0, dtype)}},
        {"rank 0, number", {op(r0), num(0.0, dtype)}},
    };
    for (const EagerKernel& k : binary_kernels()) {
      // Only Compare produces Bool. Greater and BinaryMath keep the operand dtype.
      const DT result = std::holds_alternative<K::Compare>(k.kernel) ? DT::Bool : dtype;
      for (const auto& [name, ops] : forms) {
        SCOPED_TRACE(::testing::Message() << k.debug() << " " << dtype_text(dtype) << " " << name);
        check_roads(k, ops, result);
      }
    }
  }
}

TEST(EagerRoadsAgree, CompareOnBoolOperands) {
  const DynamicTensor a = DynamicTensor::from_bool({4}, {0, 0, 1, 1});
  const DynamicTensor b = DynamicTensor::from_bool({4}, {0, 1, 0, 1});
  for (int i = 0; i < 6; ++i) {
    const EagerKernel k = K::Compare{static_cast<TensorComparison>(i)};
    SCOPED_TRACE(k.debug());
    check_roads(k, {op(a), op(b)}, DT::Bool);
    // A Bool scalar of 1.0 against a bool tensor covers the scalar form for comparisons.
    check_roads(k, {num(1.0, DT::Bool), op(b)}, DT::Bool);
  }
}

TEST(EagerRoadsAgree, UnaryMathAndFolds) {
  // The inputs include ties for rounding, signed zeros, infinities, the payload NaN, float32
  // extremes and a float64 subnormal-range value, reshaped to 4 × 4.
  const std::vector<double> x{0.5,   -0.5,        2.5,    -0.0,  0.0,  1.0,  -1.0,  kInf,
                              -kInf, kPayloadNaN, 3.0e38, 1e-45, 0.75, -3.5, 100.0, 1e-300};
  for (DT dtype : {DT::F64, DT::F32}) {
    const DynamicTensor t = tensor({4, 4}, x, dtype);
    const DynamicTensor r0 = tensor({}, {0.25}, dtype);
    // Each unary kind is checked on a tensor, a rank-0 tensor and a scalar in both float dtypes.
    for (int i = 0; i < kUnaryMathKindCount; ++i) {
      const EagerKernel k = K::UnaryMath{static_cast<UnaryMathKind>(i)};
      SCOPED_TRACE(::testing::Message() << k.debug() << " " << dtype_text(dtype));
      check_roads(k, {op(t)}, dtype);
      check_roads(k, {op(r0)}, dtype);
      check_roads(k, {num(-2.0, dtype)}, dtype);
    }
    // The fold order decides this sum. Left to right, 0.1 is lost in 1e30, and the result is 0 +
    // 0.3. Adding the two 1e30 terms first would keep 0.1. Bit-for-bit agreement therefore
    // requires both roads to fold in the same order.
    const DynamicTensor finite = tensor({2, 2}, {0.1f, 1e30, -1e30, 0.3f}, dtype);
    // One NaN in the running sum at a time: the NaN of an element, carried to
    // the end, or the NaN that inf + -inf makes. (The sum of two NaNs is left
    // to the hardware's choice of operand.)
    const DynamicTensor one_nan = tensor({5}, {1.0, kPayloadNaN, kInf, -2.0, 0.5}, dtype);
    // Here 1 + inf + 3 + -inf produces the NaN mid-fold.
    const DynamicTensor inf_pair = tensor({4}, {1.0, kInf, 3.0, -kInf}, dtype);
    for (const EagerKernel& k : {EagerKernel(K::Sum{}), EagerKernel(K::Mean{})}) {
      SCOPED_TRACE(::testing::Message() << k.debug() << " " << dtype_text(dtype));
      check_roads(k, {op(finite)}, dtype);
      check_roads(k, {op(one_nan)}, dtype);
      check_roads(k, {op(inf_pair)}, dtype);
      check_roads(k, {op(r0)}, dtype);
      check_roads(k, {num(0.1f, dtype)}, dtype);
    }
  }
}

TEST(EagerRoadsAgree, Where) {
  const Values v = table_values();
  // The same c column serves as a float64 condition and as a Bool condition, so NaN and -0.0
  // conditions are covered in both forms.
  const DynamicTensor cond64 = tensor({12}, v.c);
  const DynamicTensor cond_bool = tensor({12}, v.c, DT::Bool);
  const DynamicTensor rank0_false = tensor({}, {0.0}, DT::Bool);
  for (DT dtype : {DT::F64, DT::F32, DT::Bool}) {
    const DynamicTensor t = tensor({12}, v.a, dtype);
    const DynamicTensor f = tensor({12}, v.b, dtype);
    // Bool branches need a value that is valid as a bool, so the number branch is 1.0 for Bool and
    // 0.5 for the float dtypes.
    const double number = dtype == DT::Bool ? 1.0 : 0.5;
    const std::vector<std::pair<const char*, std::vector<EagerOperand>>> forms{
        {"f64 condition", {op(cond64), op(t), op(f)}},
        {"bool condition", {op(cond_bool), op(t), op(f)}},
        {"number branch", {op(cond64), num(number, dtype), op(f)}},
        {"number branch second", {op(cond_bool), op(t), num(number, dtype)}},
        {"number condition", {num(kNaN), op(t), op(f)}},
        {"rank 0 condition", {op(rank0_false), op(t), op(f)}},
        {"all numbers", {num(0.0), num(number, dtype), num(0.0, dtype)}},
    };
    for (const auto& [name, ops] : forms) {
      SCOPED_TRACE(::testing::Message() << dtype_text(dtype) << " " << name);
      check_roads(K::Where{}, ops, dtype);
    }
  }
}

// A one-operation plan over graph inputs is a third road (with fusion where
// the compiler chooses it); the eager result must match it bit for bit.
TEST(EagerRoadsAgree, OneOperationPlan) {
  const Values v = table_values();
  using Build = std::function<NodeId(TensorIr&, NodeId, NodeId)>;
  // Each entry holds the eager kernel, a builder for the matching graph node and its arity. Unary
  // builders ignore their second node.
  std::vector<std::tuple<EagerKernel, Build, int>> table{
      {K::Add{}, [](TensorIr& g, NodeId a, NodeId b) { return g.add(a, b); }, 2},
      {K::Sub{}, [](TensorIr& g, NodeId a, NodeId b) { return g.sub(a, b); }, 2},
      {K::Mul{}, [](TensorIr& g, NodeId a, NodeId b) { return g.mul(a, b); }, 2},
      {K::Div{}, [](TensorIr& g, NodeId a, NodeId b) { return g.div(a, b); }, 2},
      {K::Greater{}, [](TensorIr& g, NodeId a, NodeId b) { return g.greater(a, b); }, 2},
      {K::Sqrt{}, [](TensorIr& g, NodeId a, NodeId) { return g.sqrt(a); }, 1},
      {K::Sum{}, [](TensorIr& g, NodeId a, NodeId) { return g.sum(a); }, 1},
      {K::Mean{}, [](TensorIr& g, NodeId a, NodeId) { return g.mean(a); }, 1},
      {K::SumAxis{1}, [](TensorIr& g, NodeId a, NodeId) { return g.sum_axis(a, 1); }, 1},
      {K::MeanAxis{0}, [](TensorIr& g, NodeId a, NodeId) { return g.mean_axis(a, 0); }, 1},
  };
  for (int i = 0; i < 6; ++i) {
    const auto kind = static_cast<TensorComparison>(i);
    table.emplace_back(
        K::Compare{kind}, [kind](TensorIr& g, NodeId a, NodeId b) { return g.compare(a, b, kind); },
        2);
  }
  for (int i = 0; i < 3; ++i) {
    const auto kind = static_cast<BinaryMathKind>(i);
    table.emplace_back(
        K::BinaryMath{kind},
        [kind](TensorIr& g, NodeId a, NodeId b) { return g.binary_math(a, b, kind); }, 2);
  }
  for (int i = 0; i < kUnaryMathKindCount; ++i) {
    const auto kind = static_cast<UnaryMathKind>(i);
    table.emplace_back(
        K::UnaryMath{kind}, [kind](TensorIr& g, NodeId a, NodeId) { return g.unary_math(a, kind); },
        1);
  }
  for (DT dtype : {DT::F64, DT::F32}) {
    const DynamicTensor a = tensor({3, 4}, v.a, dtype);
    const DynamicTensor b = tensor({3, 4}, v.b, dtype);
    const DynamicTensor row = tensor({4}, {0.5, -0.0, kPayloadNaN, 3.0}, dtype);
    for (const auto& [kernel, build, arity] : table) {
      // The right side is either the full [3, 4] tensor or a [4] row, which broadcasts along the
      // trailing axis in both the plan and the host road.
      for (const DynamicTensor* rhs : {&b, &row}) {
        // Unary kernels read only `a`, so the row variant would repeat the full-tensor case.
        if (arity == 1 && rhs == &row) continue;
        SCOPED_TRACE(::testing::Message() << kernel.debug() << " " << dtype_text(dtype) << " rhs "
                                          << text::shape(rhs->shape()));
        TensorIr graph;
        const NodeId x = graph.input_typed("a", a.shape(), dtype);
        // Input "b" is declared and fed even for unary kernels, so every graph has the same two
        // inputs.
        const NodeId y = graph.input_typed("b", rhs->shape(), dtype);
        const NodeId out = build(graph, x, y);
        TensorValueMap inputs;
        inputs.emplace("a", a);
        inputs.emplace("b", *rhs);
        // The compiled CPU plan is the third road; the eager result must match it bit for bit.
        const DynamicTensor planned = compile_cpu(graph, out).evaluate(inputs);
        std::vector<EagerOperand> ops{op(a)};
        if (arity == 2) ops.push_back(op(*rhs));
        expect_same(kernel.evaluate(ops), planned);
      }
    }
    // Where and Matmul, whose operands differ in kind or shape.
    const DynamicTensor cond = tensor({3, 4}, v.c, DT::Bool);
    TensorIr graph;
    // One graph is shared by Where and Matmul: input "m" is added after the Where plan is
    // compiled, and the inputs map grows with it.
    const NodeId c = graph.input_typed("c", cond.shape(), DT::Bool);
    const NodeId x = graph.input_typed("a", a.shape(), dtype);
    const NodeId y = graph.input_typed("b", b.shape(), dtype);
    TensorValueMap inputs;
    inputs.emplace("c", cond);
    inputs.emplace("a", a);
    inputs.emplace("b", b);
    expect_same(K(K::Where{}).evaluate(std::vector{op(cond), op(a), op(b)}),
                compile_cpu(graph, graph.where_select(c, x, y)).evaluate(inputs));
    // Row [-0.5, 1e30, 3, 3] of b against column [-2, 3e30, 0.1, 1e-30] of m reaches about 3e60.
    // That is finite in a float64 accumulator but infinite in float32, so the dtype of the final
    // rounding shows in the result.
    const DynamicTensor m = tensor({4, 2}, {1.5, -2, 0.25, 3e30, 7, 0.1, -0.0, 1e-30}, dtype);
    const NodeId z = graph.input_typed("m", m.shape(), dtype);
    inputs.emplace("m", m);
    expect_same(K(K::Matmul{}).evaluate(std::vector{op(b), op(m)}),
                compile_cpu(graph, graph.matmul(y, z)).evaluate(inputs));
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
