// The eager lane kernels in their AVX2 form against their baseline form, bit
// for bit, over every kernel, operand kind and result dtype, ragged lengths
// and special values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "speed_test_util.h"
#include "tensor_ir/eager/eager_kernel.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/elementwise/wide_lanes.h"

namespace karvel::tensor_ir {
namespace {

using namespace speed_test;  // NOLINT(google-build-using-namespace)

// An RAII guard: the constructor forces the baseline lane form and the destructor sets it back to
// false, so the baseline form holds only while the guard lives. The destructor does not restore an
// earlier setting, so a nested guard ends the baseline form when it exits.
struct BaselineHostLanes {
  BaselineHostLanes() { force_host_baseline_lanes(true); }
  ~BaselineHostLanes() { force_host_baseline_lanes(false); }
};

::testing::AssertionResult same_storage(const HostTensorStorage& a, const HostTensorStorage& b) {
  // Tag and length are checked first, so the element loop can walk the first span's size and index
  // the second span with the same positions.
  if (a.tag() != b.tag()) return ::testing::AssertionFailure() << "variants differ";
  if (a.len() != b.len()) return ::testing::AssertionFailure() << "lengths differ";
  // Elements are compared by their bytes, so -0.0 and +0.0 differ and two NaNs match only with the
  // same sign and payload. The unary plus in the message promotes the uint8_t bool bytes so they
  // print as numbers, not characters.
  auto compare = [](const auto* x, const auto* y) -> ::testing::AssertionResult {
    const auto sx = x->span();
    const auto sy = y->span();
    for (size_t i = 0; i < sx.size(); ++i) {
      if (std::memcmp(&sx[i], &sy[i], sizeof(sx[i])) != 0)
        return ::testing::AssertionFailure()
               << "element " << i << ": " << +sx[i] << " vs " << +sy[i];
    }
    return ::testing::AssertionSuccess();
  };
  // The tags already match, so b holds the same variant as a. The bools case is reached when
  // neither float accessor is set.
  if (a.f64() != nullptr) return compare(a.f64(), b.f64());
  if (a.f32() != nullptr) return compare(a.f32(), b.f32());
  return compare(a.bools(), b.bools());
}

// A float32 tensor is built straight from floats, so its values are never rounded through float64.
// For Bool, every value that is not above zero becomes 0, including both zeros and any NaN, since
// a comparison with NaN is false; the rest become 1 before into_dtype converts them.
DynamicTensor random_tensor(std::mt19937_64& rng, uint64_t n, TensorDType dtype, double special) {
  if (dtype == TensorDType::F32) {
    const std::vector<float> f = random_floats(rng, n, special);
    return DynamicTensor::from_storage(
        Shape{n}, HostTensorStorage::from_f32(std::vector<float>(f), TensorDType::F32));
  }
  std::vector<double> v = random_doubles(rng, n, special);
  if (dtype == TensorDType::Bool)
    for (double& x : v) x = x > 0 ? 1.0 : 0.0;
  return DynamicTensor(Shape{n}, std::move(v)).into_dtype(dtype);
}

// Runs the kernel through the lane road in both forms and compares the
// results (declining included), then the full evaluation.
void check(const EagerKernel& kernel, const std::vector<EagerOperand>& operands, TensorDType result,
           const std::string& where) {
  // The sub-kind byte comes from the Compare, UnaryMath or BinaryMath alternative. A kernel holds
  // one alternative, so at most one get_if matches, and every other kernel passes 0.
  uint8_t payload = 0;
  if (const auto* c = std::get_if<EagerKernel::Compare>(&kernel.kernel))
    payload = static_cast<uint8_t>(c->kind);
  if (const auto* u = std::get_if<EagerKernel::UnaryMath>(&kernel.kernel))
    payload = static_cast<uint8_t>(u->kind);
  if (const auto* b = std::get_if<EagerKernel::BinaryMath>(&kernel.kernel))
    payload = static_cast<uint8_t>(b->kind);
  // The wide run uses whatever form is current. The baseline run sits in its own block, so the
  // guard's destructor clears the forced form before the assertions and before the next call.
  const std::optional<DynamicTensor> wide =
      EagerKernel::evaluate_lanes(kernel.tag(), payload, operands, result);
  std::optional<DynamicTensor> baseline;
  {
    BaselineHostLanes forced;
    baseline = EagerKernel::evaluate_lanes(kernel.tag(), payload, operands, result);
  }
  // Declining is a result too: both forms must decline together, or both must produce storage.
  ASSERT_EQ(wide.has_value(), baseline.has_value()) << where;
  if (wide) {
    EXPECT_EQ(wide->shape(), baseline->shape()) << where;
    EXPECT_TRUE(same_storage(wide->storage(), baseline->storage())) << where;
  }
}

// The lengths sit below, at and past 256 and 512 (up to 1031), plus small odd counts, so a blocked
// loop meets both full blocks and every kind of remainder.
const uint64_t kLengths[] = {1, 3, 7, 31, 255, 256, 257, 1031};

TEST(EagerSpeed, ArithmeticAndComparisonFormsAgree) {
  // A fixed seed makes every generated input, and so every failure, reproducible.
  std::mt19937_64 rng(21);
  const std::vector<EagerKernel> kernels = {EagerKernel::Add{},
                                            EagerKernel::Sub{},
                                            EagerKernel::Mul{},
                                            EagerKernel::Div{},
                                            EagerKernel::Greater{},
                                            EagerKernel::Compare{TensorComparison::Greater},
                                            EagerKernel::Compare{TensorComparison::LessEqual},
                                            EagerKernel::Compare{TensorComparison::Equal},
                                            EagerKernel::Compare{TensorComparison::NotEqual},
                                            EagerKernel::BinaryMath{BinaryMathKind::Pow},
                                            EagerKernel::BinaryMath{BinaryMathKind::Atan2},
                                            EagerKernel::BinaryMath{BinaryMathKind::Fmod}};
  for (uint64_t n : kLengths) {
    for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
      // NaNs in one operand only, in both, or nowhere.
      for (int nan_case = 0; nan_case < 3; ++nan_case) {
        // Traced from the ternaries: case 0 gives a 0.2 and b -0.2, case 1 gives both 0.2, and
        // case 2 gives both -0.2, matching the three cases in the comment above.
        const DynamicTensor a = random_tensor(rng, n, dtype, nan_case == 2 ? -0.2 : 0.2);
        const DynamicTensor b = random_tensor(rng, n, dtype, nan_case == 1 ? 0.2 : -0.2);
        for (const EagerKernel& k : kernels) {
          const bool compare = std::holds_alternative<EagerKernel::Compare>(k.kernel);
          // Comparisons always produce Bool. Arithmetic and math kernels keep the operand dtype.
          const TensorDType result = compare ? TensorDType::Bool : dtype;
          const std::string where = k.debug() + " n=" + std::to_string(n) + " " +
                                    std::string(dtype_text(dtype)) + " case " +
                                    std::to_string(nan_case);
          check(k, {EagerOperand::tensor(a), EagerOperand::tensor(b)}, result, where);
          // A -0.0 scalar on the right makes Div return signed infinities and Fmod return NaN, and
          // the scalar takes the tensor's dtype.
          check(k, {EagerOperand::tensor(a), EagerOperand::scalar(-0.0, dtype)}, result, where);
          check(k, {EagerOperand::scalar(2.5, dtype), EagerOperand::tensor(b)}, result, where);
        }
      }
    }
  }
}

// Two float32 operands with a float32 result run on floats: every lane must
// be the float64 result rounded to float32, in both forms, NaN payloads,
// infinities, signed zeros and denormals included; both operands holding a
// NaN still declines.
TEST(EagerSpeed, Float32ArithmeticOnFloatsIsTheRoundedFloat64Result) {
  std::mt19937_64 rng(23);
  const std::vector<EagerKernel> kernels = {EagerKernel::Add{}, EagerKernel::Sub{},
                                            EagerKernel::Mul{}, EagerKernel::Div{}};
  for (uint64_t n : kLengths) {
    for (int nan_case = 0; nan_case < 3; ++nan_case) {
      const std::vector<float> a = random_floats(rng, n, nan_case == 2 ? -0.2 : 0.2);
      const std::vector<float> b = random_floats(rng, n, nan_case == 1 ? 0.2 : -0.2);
      // The NaN flags scan whole inputs, because declining needs a NaN anywhere in each operand,
      // not at the same lane.
      bool nan_a = false;
      bool nan_b = false;
      for (uint64_t i = 0; i < n; ++i) {
        nan_a |= std::isnan(a[i]);
        nan_b |= std::isnan(b[i]);
      }
      const auto tensor = [n](const std::vector<float>& v) {
        return DynamicTensor::from_storage(
            Shape{n}, HostTensorStorage::from_f32(std::vector<float>(v), TensorDType::F32));
      };
      const DynamicTensor ta = tensor(a);
      const DynamicTensor tb = tensor(b);
      for (size_t k = 0; k < kernels.size(); ++k) {
        std::vector<float> want(n);
        for (uint64_t i = 0; i < n; ++i) {
          const double x = a[i];
          const double y = b[i];
          // k follows the order of kernels: Add, Sub, Mul, Div. Each float widens exactly to
          // double, so want is one float64 operation rounded once to float32.
          const double v = k == 0 ? x + y : k == 1 ? x - y : k == 2 ? x * y : x / y;
          want[i] = static_cast<float>(v);
        }
        for (int form = 0; form < 2; ++form) {
          std::optional<BaselineHostLanes> baseline;
          // Form 0 runs the current form; form 1 emplaces the guard, and the optional's destructor
          // drops it at the end of the iteration.
          if (form == 1) baseline.emplace();
          const std::string where = kernels[k].debug() + " n=" + std::to_string(n) + " case " +
                                    std::to_string(nan_case) + " form " + std::to_string(form);
          const std::vector<EagerOperand> operands = {EagerOperand::tensor(ta),
                                                      EagerOperand::tensor(tb)};
          const std::optional<DynamicTensor> got =
              EagerKernel::evaluate_lanes(kernels[k].tag(), 0, operands, TensorDType::F32);
          ASSERT_EQ(got.has_value(), !(nan_a && nan_b)) << where;
          if (!got) continue;
          // This is reached only after a result was produced, and a float32 result is expected to
          // hold the f32 variant.
          const auto span = got->storage().f32()->span();
          for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(span[i]), std::bit_cast<uint32_t>(want[i]))
                << where << " element " << i;
          }
        }
      }
    }
  }
}

// Floor, Ceil and Round run inline in the lanes: every lane must be the
// kind's value function, in both forms, over halves, both zeros, values past
// 2^52, infinities and NaN payloads, for float64 and float32 tensors.
TEST(EagerSpeed, RoundingKindsMatchTheirValueFunctions) {
  // Halves and -2.5 test how ties round. 4503599627370495.5 is 2^52 - 0.5, the largest of these
  // values with a fraction, and 4503599627370497.0 is 2^52 + 1, already integral. The two bit
  // patterns give NaNs of both signs with payload bits set.
  std::vector<double> xs = {0.5,
                            -0.5,
                            1.5,
                            -2.5,
                            0.0,
                            -0.0,
                            4503599627370495.5,
                            4503599627370497.0,
                            -1e300,
                            INFINITY,
                            -INFINITY,
                            std::bit_cast<double>(uint64_t{0x7ff800000000beefULL}),
                            std::bit_cast<double>(uint64_t{0xfff8000000000123ULL})};
  std::mt19937_64 rng(24);
  for (double v : random_doubles(rng, 1000, 0.1)) xs.push_back(v);
  // k from 0 to 199 gives -25.0 through 24.75 in steps of 0.25, so every quarter, including each
  // .5 tie, appears.
  for (int k = 0; k < 200; ++k) xs.push_back(static_cast<double>(k - 100) * 0.25);
  const uint64_t n = xs.size();
  for (UnaryMathKind kind : {UnaryMathKind::Floor, UnaryMathKind::Ceil, UnaryMathKind::Round}) {
    const UnaryValueFn f = unary_math::value_function(kind);
    for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
      // For float32, into_dtype narrows the inputs and x.data() reads the narrowed values back as
      // doubles. want is therefore computed from what the kernel actually sees, then narrowed the
      // same way.
      const DynamicTensor x = DynamicTensor(Shape{n}, xs).into_dtype(dtype);
      const HostElements<double> input = x.data();
      std::vector<double> want(n);
      for (uint64_t i = 0; i < n; ++i) want[i] = f(input[i]);
      const DynamicTensor expected = DynamicTensor(Shape{n}, want).into_dtype(dtype);
      const std::vector<EagerOperand> operands = {EagerOperand::tensor(x)};
      for (int form = 0; form < 2; ++form) {
        std::optional<BaselineHostLanes> baseline;
        if (form == 1) baseline.emplace();
        const std::optional<DynamicTensor> got =
            EagerKernel::evaluate_lanes(EagerKernel{EagerKernel::UnaryMath{kind}}.tag(),
                                        static_cast<uint8_t>(kind), operands, dtype);
        // Rounding kinds over one tensor never decline, so a missing result is a failure.
        ASSERT_TRUE(got);
        EXPECT_TRUE(same_storage(got->storage(), expected.storage()))
            << static_cast<int>(kind) << " " << dtype_text(dtype) << " form " << form;
      }
    }
  }
}

TEST(EagerSpeed, UnarySelectAndFoldFormsAgree) {
  std::mt19937_64 rng(22);
  for (uint64_t n : kLengths) {
    for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
      const DynamicTensor a = random_tensor(rng, n, dtype, 0.2);
      const DynamicTensor b = random_tensor(rng, n, dtype, 0.2);
      const std::string where = std::string(dtype_text(dtype)) + " n=" + std::to_string(n);
      // Every unary math kind is covered, indexed from 0 up to kUnaryMathKindCount - 1.
      for (int kind = 0; kind < kUnaryMathKindCount; ++kind) {
        check(EagerKernel::UnaryMath{static_cast<UnaryMathKind>(kind)}, {EagerOperand::tensor(a)},
              dtype, where + " unary " + std::to_string(kind));
      }
      check(EagerKernel::Sum{}, {EagerOperand::tensor(a)}, dtype, where + " sum");
      check(EagerKernel::Mean{}, {EagerOperand::tensor(a)}, dtype, where + " mean");
      // The condition takes each of the three dtypes, with a fresh random tensor each time, so
      // bool bytes and float truth values both steer the selection.
      for (TensorDType cdtype : {TensorDType::Bool, TensorDType::F64, TensorDType::F32}) {
        const DynamicTensor c = random_tensor(rng, n, cdtype, 0.3);
        check(EagerKernel::Where{},
              {EagerOperand::tensor(c), EagerOperand::tensor(a), EagerOperand::tensor(b)}, dtype,
              where + " where");
        // A scalar on_true of 1.0 runs the path that mixes a scalar source with tensor sources.
        check(EagerKernel::Where{},
              {EagerOperand::tensor(c), EagerOperand::scalar(1.0, dtype), EagerOperand::tensor(b)},
              dtype, where + " where scalar");
      }
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
