// The lane kernels of the eager fast road, over raw lane sources: every pair
// of lane kinds, the store rule of each result dtype, selection and the fold.

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"
#include "tensor_ir/eager/lane_kernels.h"

namespace karvel::tensor_ir::eager {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> f64_of(const HostTensorStorage& s) {
  EXPECT_NE(s.f64(), nullptr);
  return s.f64() ? s.f64()->to_vector() : std::vector<double>{};
}
std::vector<float> f32_of(const HostTensorStorage& s) {
  EXPECT_NE(s.f32(), nullptr);
  return s.f32() ? s.f32()->to_vector() : std::vector<float>{};
}
std::vector<uint8_t> bool_of(const HostTensorStorage& s) {
  EXPECT_NE(s.bools(), nullptr);
  return s.bools() ? s.bools()->to_vector() : std::vector<uint8_t>{};
}

// Bitwise equality: -0.0 does not match +0.0, and a NaN matches only a NaN of
// the same sign and payload. No case below adds or multiplies two NaNs, the
// one place where the hardware's pick of a NaN follows the operand order the
// compiler chose.
template <class T>
void expect_bits(const std::vector<T>& actual, const std::vector<T>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(T)), 0)
        << "element " << i << ": " << actual[i] << " vs " << expected[i];
  }
}

Lanes f64(const std::vector<double>& v) {
  return Lanes{Lanes::F64{v}};
}
Lanes f32(const std::vector<float>& v) {
  return Lanes{Lanes::F32{v}};
}
Lanes bools(const std::vector<uint8_t>& v) {
  return Lanes{Lanes::Bool{v}};
}
Lanes scalar(double v) {
  return Lanes{Lanes::Scalar{v}};
}

auto add = [](double a, double b) { return a + b; };
auto sub = [](double a, double b) { return a - b; };
auto mul = [](double a, double b) { return a * b; };
auto div = [](double a, double b) { return a / b; };

TEST(EagerStore, RuleOfEachResultDtype) {
  const std::vector<double> values{kNaN, -0.0, 3.0e39, -3.0e39, 0.1, 2.0};
  expect_bits(f64_of(store(values, TensorDType::F64)), values);
  expect_bits(
      f32_of(store(values, TensorDType::F32)),
      {std::numeric_limits<float>::quiet_NaN(), -0.0f, std::numeric_limits<float>::infinity(),
       -std::numeric_limits<float>::infinity(), 0.1f, 2.0f});
  expect_bits(bool_of(store(values, TensorDType::Bool)), {1, 0, 1, 1, 1, 1});
  EXPECT_EQ(bool_of(store(std::vector<double>{0.0}, TensorDType::Bool)), std::vector<uint8_t>{0});

  // A NaN without its quiet bit comes out quiet in float32.
  const double signalling = std::bit_cast<double>(0x7ff0000000000001ull);
  const float narrowed = f32_of(store(std::vector<double>{signalling}, TensorDType::F32))[0];
  EXPECT_TRUE(std::isnan(narrowed));
  EXPECT_NE(std::bit_cast<uint32_t>(narrowed) & 0x00400000u, 0u);

  // Past the largest float32: below the half-way point to 2^128 the value
  // rounds down to the largest float32, from the half-way point on (a tie,
  // whose even neighbour is 2^128) it becomes an infinity of its sign.
  const float max32 = std::numeric_limits<float>::max();
  expect_bits(
      f32_of(store(
          std::vector<double>{0x1.fffffe8p127, 0x1.ffffffp127, -0x1.ffffffp127, 1e-45, -1e-46},
          TensorDType::F32)),
      {max32, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
       std::numeric_limits<float>::denorm_min(), -0.0f});
  // Ties to even: 1 + 2^-24 lies half-way between two float32 neighbours.
  EXPECT_EQ(f32_of(store(std::vector<double>{1.0 + 0x1p-24}, TensorDType::F32))[0], 1.0f);
  EXPECT_EQ(f32_of(store(std::vector<double>{1.0 + 0x1p-23 + 0x1p-24}, TensorDType::F32))[0],
            1.0f + 0x1p-22f);
}

TEST(EagerStore, EmptySequenceGivesEmptyStorageOfTheVariant) {
  const std::vector<double> none;
  EXPECT_EQ(store(none, TensorDType::F64).tag(), 0u);
  EXPECT_EQ(store(none, TensorDType::F32).tag(), 1u);
  EXPECT_EQ(store(none, TensorDType::Bool).tag(), 2u);
  EXPECT_EQ(store(none, TensorDType::Bool).len(), 0u);
  // The binary and select kernels with no lanes read nothing.
  EXPECT_EQ(binary_lanes(f64(none), scalar(1.0), 0, add, TensorDType::F32).len(), 0u);
  EXPECT_EQ(select_lanes(f64(none), scalar(1.0), scalar(2.0), 0, TensorDType::Bool).tag(), 2u);
}

TEST(EagerLanes, OfStorageBorrowsItsList) {
  auto s64 = HostTensorStorage::from_f64({1.0, 2.0}, TensorDType::F64);
  auto s32 = HostTensorStorage::from_f32({1.0f}, TensorDType::F32);
  auto sb = HostTensorStorage::from_bool({1, 0, 1});
  const Lanes l64 = Lanes::of(s64);
  ASSERT_EQ(l64.source.index(), 0u);
  EXPECT_EQ(std::get<Lanes::F64>(l64.source).values.data(), s64.f64()->data());
  ASSERT_EQ(Lanes::of(s32).source.index(), 1u);
  ASSERT_EQ(Lanes::of(sb).source.index(), 2u);
  EXPECT_EQ(std::get<Lanes::Bool>(Lanes::of(sb).source).bytes.size(), 3u);
}

// Every pair of lane kinds runs its own loop; each must pair lane i of the
// left source with lane i of the right one, in that order.
TEST(EagerBinaryLanes, EveryPairOfLaneKinds) {
  const std::vector<double> x64{1.5, -2.0, 0.0, kNaN, -0.0, kInf};
  const std::vector<float> x32{1.5f,  -2.0f,
                               0.0f,  std::numeric_limits<float>::quiet_NaN(),
                               -0.0f, std::numeric_limits<float>::infinity()};
  const std::vector<double> y64{4.0, 0.25, -0.0, 1.0, -3.0, 2.0};
  const std::vector<float> y32{4.0f, 0.25f, -0.0f, 1.0f, -3.0f, 2.0f};
  const std::vector<uint8_t> b{1, 0, 1, 0, 1, 0};
  const std::vector<double> b_values{1, 0, 1, 0, 1, 0};
  const double s = 2.5;

  struct Source {
    const char* name;
    Lanes left;
    Lanes right;
    std::vector<double> left_values;
    std::vector<double> right_values;
  };
  const std::vector<Source> sources{
      {"F64", f64(x64), f64(y64), x64, y64},
      {"F32", f32(x32), f32(y32), x64, y64},
      {"Bool", bools(b), bools(b), b_values, b_values},
      {"Scalar", scalar(s), scalar(s), std::vector<double>(6, s), std::vector<double>(6, s)},
  };
  const std::vector<std::pair<const char*, std::function<double(double, double)>>> functions{
      {"sub", sub}, {"div", div}, {"atan2", [](double a, double b) { return std::atan2(a, b); }}};

  for (const Source& left : sources) {
    for (const Source& right : sources) {
      for (const auto& [fname, f] : functions) {
        SCOPED_TRACE(testing::Message() << left.name << " " << fname << " " << right.name);
        std::vector<double> expected;
        for (size_t i = 0; i < 6; ++i)
          expected.push_back(f(left.left_values[i], right.right_values[i]));
        expect_bits(f64_of(binary_lanes(left.left, right.right, 6, f, TensorDType::F64)), expected);
        std::vector<float> expected32;
        for (double v : expected) expected32.push_back(static_cast<float>(v));
        expect_bits(f32_of(binary_lanes(left.left, right.right, 6, f, TensorDType::F32)),
                    expected32);
        std::vector<uint8_t> expected_bool;
        for (double v : expected) expected_bool.push_back(v == 0.0 ? 0 : 1);
        expect_bits(bool_of(binary_lanes(left.left, right.right, 6, f, TensorDType::Bool)),
                    expected_bool);
      }
    }
  }
}

TEST(EagerBinaryLanes, OperandOrderAndIeeeEdges) {
  const std::vector<double> one_two{1.0, 2.0};
  expect_bits(f64_of(binary_lanes(scalar(10.0), f64(one_two), 2, sub, TensorDType::F64)),
              {9.0, 8.0});
  expect_bits(f64_of(binary_lanes(f64(one_two), scalar(10.0), 2, sub, TensorDType::F64)),
              {-9.0, -8.0});
  expect_bits(f64_of(binary_lanes(scalar(1.0), f64({2.0, 0.0}), 2, div, TensorDType::F64)),
              {0.5, kInf});
  const auto quotients = f64_of(binary_lanes(f64({1.0, -1.0, 1.0, 0.0}), f64({0.0, 0.0, -0.0, 0.0}),
                                             4, div, TensorDType::F64));
  expect_bits(std::vector<double>(quotients.begin(), quotients.begin() + 3), {kInf, -kInf, -kInf});
  // 0 / 0 is the hardware's default NaN, whose sign the platform picks.
  EXPECT_TRUE(std::isnan(quotients[3]));
  // Two scalar sources give one element.
  expect_bits(f64_of(binary_lanes(scalar(2.0), scalar(3.5), 1, add, TensorDType::F64)), {5.5});
}

TEST(EagerBinaryLanes, Float32ComputesInFloat64AndRoundsOnce) {
  const std::vector<float> big{16777216.0f, 3.0e38f};
  expect_bits(f32_of(binary_lanes(f32(big), f32({1.0f, 1.0f}), 2, add, TensorDType::F32)),
              {16777216.0f, 3.0e38f});
  expect_bits(f32_of(binary_lanes(f32(big), scalar(10.0), 2, mul, TensorDType::F32)),
              {167772160.0f, std::numeric_limits<float>::infinity()});
  // 0.1f * 3 in float64 rounds to a different float32 than float32 arithmetic.
  const float a = 0.1f;
  const float lane = f32_of(binary_lanes(f32({a}), scalar(3.0), 1, mul, TensorDType::F32))[0];
  EXPECT_EQ(lane, static_cast<float>(static_cast<double>(a) * 3.0));
  // NaN results are quiet float32 NaNs.
  const float nan = f32_of(binary_lanes(scalar(0.0), scalar(0.0), 1, div, TensorDType::F32))[0];
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_NE(std::bit_cast<uint32_t>(nan) & 0x00400000u, 0u);
}

TEST(EagerBinaryLanes, BoolResultOfArithmetic) {
  expect_bits(bool_of(binary_lanes(f64({kNaN, 0.0, 1.0}), f64({1.0, -0.0, -1.0}), 3, mul,
                                   TensorDType::Bool)),
              {1, 0, 1});
}

TEST(EagerSelectLanes, ConditionRules) {
  const std::vector<double> t{1.0, 2.0, 3.0, 4.0};
  const std::vector<double> f{-1.0, -2.0, -3.0, -4.0};
  // Float conditions: NaN selects on_true, both zeros select on_false.
  expect_bits(
      f64_of(select_lanes(f64({kNaN, -0.0, 0.0, 0.5}), f64(t), f64(f), 4, TensorDType::F64)),
      {1.0, -2.0, -3.0, 4.0});
  const float tiny = std::numeric_limits<float>::denorm_min();
  expect_bits(f64_of(select_lanes(f32({tiny, -0.0f, 0.0f, std::nanf("")}), f64(t), f64(f), 4,
                                  TensorDType::F64)),
              {1.0, -2.0, -3.0, 4.0});
  // A bool condition tests its bytes; any nonzero byte holds.
  expect_bits(f64_of(select_lanes(bools({0, 1, 2, 0}), f64(t), f64(f), 4, TensorDType::F64)),
              {-1.0, 2.0, 3.0, -4.0});
  // A scalar condition picks one branch everywhere.
  for (double c : {kNaN, 1.0, -0.0, 0.0}) {
    const bool holds = !(c == 0.0);
    expect_bits(f64_of(select_lanes(scalar(c), f64(t), f64(f), 4, TensorDType::F64)),
                holds ? t : f);
  }
}

TEST(EagerSelectLanes, EveryBranchPairAndResultDtype) {
  const std::vector<uint8_t> cond{1, 0, 1};
  const std::vector<double> t64{1.5, kNaN, -0.0};
  const std::vector<float> t32{1.5f, std::nanf(""), -0.0f};
  const std::vector<uint8_t> tb{1, 1, 0};
  const std::vector<double> e64{0.25, -0.0, 8.0};
  const std::vector<float> e32{0.25f, -0.0f, 8.0f};
  const std::vector<uint8_t> eb{0, 1, 1};
  struct Branch {
    const char* name;
    Lanes lanes;
    std::vector<double> values;
  };
  const std::vector<Branch> on_true{{"F64", f64(t64), t64},
                                    {"F32", f32(t32), t64},
                                    {"Bool", bools(tb), {1.0, 1.0, 0.0}},
                                    {"Scalar", scalar(0.1), {0.1, 0.1, 0.1}}};
  const std::vector<Branch> on_false{{"F64", f64(e64), e64},
                                     {"F32", f32(e32), e64},
                                     {"Bool", bools(eb), {0.0, 1.0, 1.0}},
                                     {"Scalar", scalar(kNaN), {kNaN, kNaN, kNaN}}};
  for (const Branch& t : on_true) {
    for (const Branch& f : on_false) {
      SCOPED_TRACE(testing::Message() << t.name << " / " << f.name);
      const std::vector<double> chosen{t.values[0], f.values[1], t.values[2]};
      expect_bits(f64_of(select_lanes(bools(cond), t.lanes, f.lanes, 3, TensorDType::F64)), chosen);
      std::vector<float> chosen32;
      for (double v : chosen) chosen32.push_back(static_cast<float>(v));
      expect_bits(f32_of(select_lanes(bools(cond), t.lanes, f.lanes, 3, TensorDType::F32)),
                  chosen32);
      std::vector<uint8_t> chosen_bool;
      for (double v : chosen) chosen_bool.push_back(v == 0.0 ? 0 : 1);
      expect_bits(bool_of(select_lanes(bools(cond), t.lanes, f.lanes, 3, TensorDType::Bool)),
                  chosen_bool);
    }
  }
}

// A chosen element reaches the result unchanged, a NaN with its sign and
// payload (float32 to float64 and back is exact for a quiet NaN).
TEST(EagerSelectLanes, NanElementsKeepTheirBits) {
  const float nan32 = std::bit_cast<float>(0xffc12345u);
  const double nan64 = std::bit_cast<double>(0x7ff8000012345678ull);
  const std::vector<float> t32{nan32, 1.0f};
  const std::vector<double> t64{nan64, 1.0};
  const auto kept32 = f32_of(select_lanes(scalar(1.0), f32(t32), scalar(0.0), 2, TensorDType::F32));
  EXPECT_EQ(std::bit_cast<uint32_t>(kept32[0]), 0xffc12345u);
  const auto widened =
      f64_of(select_lanes(scalar(1.0), f32(t32), scalar(0.0), 2, TensorDType::F64));
  EXPECT_EQ(std::bit_cast<uint64_t>(widened[0]), 0xfff82468a0000000ull);
  const auto kept64 = f64_of(select_lanes(bools({1, 0}), f64(t64), f64(t64), 2, TensorDType::F64));
  EXPECT_EQ(std::bit_cast<uint64_t>(kept64[0]), 0x7ff8000012345678ull);
  EXPECT_EQ(bool_of(select_lanes(bools({1, 1}), f64(t64), scalar(0.0), 2, TensorDType::Bool)),
            (std::vector<uint8_t>{1, 1}));
}

TEST(EagerSelectLanes, MixedSourcesIntoFloat32) {
  expect_bits(f32_of(select_lanes(f64({2.0, kNaN, 0.0, -0.0}), f32({1.5f, 2.5f, 3.5f, 4.5f}),
                                  scalar(9.0), 4, TensorDType::F32)),
              {1.5f, 2.5f, 9.0f, 9.0f});
  // Logical and / or of bool tensors as where(a, b, a) and where(a, a, b).
  const std::vector<uint8_t> a{0, 0, 1, 1};
  const std::vector<uint8_t> b{0, 1, 0, 1};
  expect_bits(bool_of(select_lanes(bools(a), bools(b), bools(a), 4, TensorDType::Bool)),
              {0, 0, 0, 1});
  expect_bits(bool_of(select_lanes(bools(a), bools(a), bools(b), 4, TensorDType::Bool)),
              {0, 1, 1, 1});
}

TEST(EagerUnaryLanes, EachLaneKindAndResultDtype) {
  auto twice = [](double x) { return x * 2.0; };
  expect_bits(f64_of(unary_lanes(f64({1.0, -0.0, kNaN}), 3, twice, TensorDType::F64)),
              {2.0, -0.0, kNaN});
  expect_bits(f32_of(unary_lanes(f32({1.5f, 3.0e38f}), 2, twice, TensorDType::F32)),
              {3.0f, std::numeric_limits<float>::infinity()});
  expect_bits(bool_of(unary_lanes(bools({1, 0}), 2, twice, TensorDType::Bool)), {1, 0});
  expect_bits(f64_of(unary_lanes(scalar(4.0), 1, twice, TensorDType::F64)), {8.0});
}

TEST(EagerSumLanes, OrderAndStart) {
  // The float32 elements are summed in float64, so the 1.0 survives.
  EXPECT_EQ(sum_lanes(f32({1e8f, 1.0f, -1e8f}), 3), 1.0);
  EXPECT_TRUE(std::signbit(sum_lanes(f64({-0.0, -0.0}), 2)));
  EXPECT_EQ(sum_lanes(bools({1, 2, 0, 1}), 4), 3.0);
  EXPECT_EQ(sum_lanes(scalar(2.5), 1), 2.5);
  // Index order: (1e16 + 1) + 1 loses both ones, a pairwise sum would not.
  EXPECT_EQ(sum_lanes(f64({1e16, 1.0, 1.0}), 3), 1e16);
}

// The NaN rule of the arithmetic kernels: both operands must hold a NaN, at
// whatever lanes and in whatever blocks of the scan they sit.
TEST(EagerNanScan, BothOperandsMustHoldANaN) {
  std::vector<double> a(5000, 1.0);
  std::vector<double> b(5000, 2.0);
  EXPECT_FALSE(contains_nan(f64(a), 5000));
  EXPECT_FALSE(both_contain_nan(f64(a), f64(b), 5000));
  a[4999] = kNaN;
  EXPECT_TRUE(contains_nan(f64(a), 5000));
  EXPECT_FALSE(both_contain_nan(f64(a), f64(b), 5000));
  EXPECT_FALSE(both_contain_nan(f64(b), f64(a), 5000));
  b[3] = kNaN;
  EXPECT_TRUE(both_contain_nan(f64(a), f64(b), 5000));
  EXPECT_TRUE(both_contain_nan(f64(b), f64(a), 5000));
  EXPECT_TRUE(both_contain_nan(f64(a), scalar(kNaN), 5000));
  EXPECT_TRUE(both_contain_nan(scalar(kNaN), f64(b), 5000));
  EXPECT_FALSE(both_contain_nan(f64(a), scalar(kInf), 5000));
  EXPECT_TRUE(both_contain_nan(scalar(kNaN), scalar(-kNaN), 1));
  // Only lanes below the element count are read.
  EXPECT_FALSE(contains_nan(f64(a), 4999));

  std::vector<float> a32(700, 1.0f);
  std::vector<float> b32(700, 1.0f);
  a32[0] = std::nanf("");
  EXPECT_FALSE(both_contain_nan(f32(a32), f32(b32), 700));
  b32[699] = std::nanf("");
  EXPECT_TRUE(both_contain_nan(f32(a32), f32(b32), 700));
  // Infinities are no NaNs; a bool source never holds one.
  EXPECT_FALSE(contains_nan(f64({kInf, -kInf}), 2));
  EXPECT_FALSE(both_contain_nan(bools({1, 0}), scalar(kNaN), 2));
  EXPECT_FALSE(both_contain_nan(scalar(kNaN), bools({1, 0}), 2));
}

// The arithmetic road declines exactly where both operands hold a NaN and
// otherwise gives the bits of binary_lanes, in every result dtype.
TEST(EagerArithmeticLanes, DeclinesExactlyWhenBothOperandsHoldANaN) {
  std::vector<double> clean(600, 1.5);
  std::vector<double> nan_last = clean;
  nan_last[599] = -kNaN;
  std::vector<double> nan_first = clean;
  nan_first[0] = kNaN;
  nan_first[1] = -0.0;
  std::vector<float> f32_clean(600, 0.25f);
  std::vector<float> f32_nan = f32_clean;
  f32_nan[300] = std::nanf("");
  const std::vector<uint8_t> flags(600, 1);
  const std::vector<Lanes> sources = {
      f64(clean),   f64(nan_last), f64(nan_first), f32(f32_clean), f32(f32_nan),
      bools(flags), scalar(kNaN),  scalar(kInf),   scalar(-0.0),
  };
  auto sub = [](double x, double y) { return x - y; };
  for (std::size_t count : {std::size_t{1}, std::size_t{599}, std::size_t{600}}) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      for (std::size_t j = 0; j < sources.size(); ++j) {
        const bool declines = both_contain_nan(sources[i], sources[j], count);
        for (TensorDType dtype : {TensorDType::F64, TensorDType::F32, TensorDType::Bool}) {
          SCOPED_TRACE(testing::Message() << "pair " << i << "," << j << " count " << count
                                          << " dtype " << static_cast<int>(dtype));
          const std::optional<HostTensorStorage> got =
              arithmetic_lanes(sources[i], sources[j], count, sub, dtype);
          ASSERT_EQ(!got.has_value(), declines);
          if (!got) continue;
          const HostTensorStorage want = binary_lanes(sources[i], sources[j], count, sub, dtype);
          ASSERT_EQ(got->tag(), want.tag());
          if (dtype == TensorDType::F64) expect_bits(f64_of(*got), f64_of(want));
          if (dtype == TensorDType::F32) expect_bits(f32_of(*got), f32_of(want));
          if (dtype == TensorDType::Bool) {
            EXPECT_EQ(bool_of(*got), bool_of(want));
          }
        }
      }
    }
  }
  // Lanes past the count are not read.
  EXPECT_TRUE(
      arithmetic_lanes(f64(nan_last), scalar(kNaN), 599, sub, TensorDType::F64).has_value());
  EXPECT_FALSE(
      arithmetic_lanes(f64(nan_last), scalar(kNaN), 600, sub, TensorDType::F64).has_value());
}

// Two float slices run in blocks of lanes: the rule holds at every block
// edge and remainder, for NaNs in one block or in different ones, and a NaN
// that the operation makes itself (inf - inf) declines nothing.
TEST(EagerArithmeticLanes, NanRuleAcrossBlockEdges) {
  auto sub = [](double x, double y) { return x - y; };
  for (std::size_t count : {1, 255, 256, 257, 511, 513}) {
    std::vector<double> a(count);
    std::vector<double> b(count);
    for (std::size_t i = 0; i < count; ++i) {
      a[i] = 0.5 * static_cast<double>(i);
      b[i] = 1.0 - 0.25 * static_cast<double>(i);
    }
    const std::size_t last = count - 1;
    struct Case {
      const char* name;
      std::vector<std::pair<std::size_t, double>> a_at;
      std::vector<std::pair<std::size_t, double>> b_at;
      bool declines;
    };
    const std::vector<Case> cases = {
        {"clean", {}, {}, false},
        {"lhs NaN last", {{last, kNaN}}, {}, false},
        {"rhs NaN last", {}, {{last, -kNaN}}, false},
        {"both NaN last", {{last, kNaN}}, {{last, kNaN}}, true},
        {"lhs first, rhs last", {{0, kNaN}}, {{last, kNaN}}, true},
        {"rhs first, lhs last", {{last, kNaN}}, {{0, kNaN}}, true},
        {"inf - inf first, rhs NaN last", {{0, kInf}}, {{0, kInf}, {last, kNaN}}, false},
        {"inf - inf last, lhs NaN first", {{0, kNaN}, {last, kInf}}, {{last, kInf}}, false},
    };
    for (const Case& c : cases) {
      std::vector<double> x = a;
      std::vector<double> y = b;
      for (auto [i, v] : c.a_at) x[i] = v;
      for (auto [i, v] : c.b_at) y[i] = v;
      for (TensorDType dtype : {TensorDType::F64, TensorDType::F32}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " count " << count << " dtype " << static_cast<int>(dtype));
        const std::optional<HostTensorStorage> got =
            arithmetic_lanes(f64(x), f64(y), count, sub, dtype);
        ASSERT_EQ(!got.has_value(), c.declines);
        if (!got) continue;
        for (std::size_t i = 0; i < count; ++i) {
          const double want = x[i] - y[i];
          if (std::isnan(want)) {
            // inf - inf is the hardware's default NaN, whose sign the platform picks.
            const bool is_nan = dtype == TensorDType::F64 ? std::isnan(f64_of(*got)[i])
                                                          : std::isnan(f32_of(*got)[i]);
            EXPECT_TRUE(is_nan) << "element " << i;
          } else if (dtype == TensorDType::F64) {
            EXPECT_EQ(std::bit_cast<uint64_t>(f64_of(*got)[i]), std::bit_cast<uint64_t>(want))
                << "element " << i;
          } else {
            EXPECT_EQ(std::bit_cast<uint32_t>(f32_of(*got)[i]),
                      std::bit_cast<uint32_t>(static_cast<float>(want)))
                << "element " << i;
          }
        }
      }
    }
  }
}

TEST(EagerLanes, ShortSliceIsAPanicNotAnOverread) {
  EXPECT_THROW(arithmetic_lanes(scalar(1.0), f64({1.0, 2.0}), 3, add, TensorDType::F64), Panic);
  EXPECT_THROW(arithmetic_lanes(scalar(kNaN), f64({1.0, 2.0}), 3, add, TensorDType::F64), Panic);
  EXPECT_THROW(arithmetic_lanes(f64({1.0, 2.0, 3.0}), f64({1.0, 2.0}), 3, add, TensorDType::F64),
               Panic);
  const std::vector<double> two{1.0, 2.0};
  EXPECT_THROW(binary_lanes(f64(two), scalar(1.0), 3, add, TensorDType::F64), Panic);
  EXPECT_THROW(contains_nan(f64(two), 3), Panic);
  EXPECT_THROW(select_lanes(f64(two), scalar(1.0), scalar(2.0), 3, TensorDType::F64), Panic);
}

TEST(EagerLanes, OutOfMemoryIsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#else
  // Scalar sources stand for any number of lanes, so only the output is allocated.
  const std::size_t huge = std::size_t{1} << 59;
  EXPECT_THROW(binary_lanes(scalar(1.0), scalar(2.0), huge, add, TensorDType::F64), std::bad_alloc);
  EXPECT_THROW(select_lanes(scalar(1.0), scalar(1.0), scalar(2.0), huge, TensorDType::Bool),
               std::bad_alloc);
  EXPECT_THROW(arithmetic_lanes(scalar(1.0), scalar(2.0), huge, add, TensorDType::F32),
               std::bad_alloc);
  EXPECT_THROW(unary_lanes(
                   scalar(1.0), std::numeric_limits<std::size_t>::max(), [](double x) { return x; },
                   TensorDType::F32),
               std::bad_alloc);
#endif
}

}  // namespace
}  // namespace karvel::tensor_ir::eager
