#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/linalg/decompositions.h"
#include "tensor_ir/linalg/linalg.h"
#include "tensor_ir/linalg/linalg_kind.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;

using Values = std::vector<double>;

constexpr uint64_t kCanonicalNan = 0x7ff8000000000000;
const double kInf = std::numeric_limits<double>::infinity();

uint64_t bits(double v) {
  return std::bit_cast<uint64_t>(v);
}

Values values_of(const DynamicTensor& t) {
  HostElements<double> data = t.data();
  return Values(data.begin(), data.end());
}

void expect_bits(const Values& actual, const Values& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(bits(actual[i]), bits(expected[i]))
        << what << "[" << i << "]: " << actual[i] << " vs " << expected[i];
  }
}

LinalgKind kind_at(int code) {
  return static_cast<LinalgKind>(code);
}

struct SlogdetCase {
  uint64_t n;
  Values x;
  double sign;
  double log_abs;
};

// numpy.linalg.slogdet.
const SlogdetCase kSlogdetCases[] = {
    {1, {0.9283243360062697}, 1.0, -0.07437410725008088},
    {2,
     {2.019939977739322, 0.4454078399957393, 2.021008353095218, -0.4484118165308315},
     -1.0,
     0.5910800800223776},
    {3,
     {-0.12977755841465782, 1.9472247322556624, 0.7469274601689859, 0.10267620902578838,
      -0.7437610153371264, -2.099740813852344, 1.5337964418462746, -1.4090716361112245,
      0.8219997843391276},
     -1.0,
     1.6540672643025083},
    {5,
     {2.386443882008541,   -1.1256525397368928, -1.4934206189169863, -0.6200303277531592,
      -0.8635622188675697, 0.33333490421213263, 0.6452516523315425,  -2.467696572890535,
      0.1563013414563321,  0.11494555427923221, 0.6859615565547369,  0.45433645355468466,
      0.7311593701063901,  0.8422530259696718,  0.38911822853082534, -0.981887498868594,
      -1.1782683984863718, 0.4437531438224787,  -0.7107063603142836, 0.7279674037729501,
      0.17339711952021167, -2.140645158966142,  -0.916380641436168,  -0.6702367535519498,
      0.5115095176018057},
     -1.0,
     1.7829080169819487},
};

// ---- names and shapes ----

TEST(LinalgKindNames, ParseEveryNameAndRefuseOthers) {
  for (int code = 0; code < kLinalgKindCount; ++code) {
    EXPECT_EQ(linalg_kind_from_name(linalg_name(kind_at(code))), kind_at(code));
  }
  EXPECT_EQ(linalg_kind_from_name("det_sign"), LinalgKind::DetSign);
  EXPECT_EQ(linalg_kind_from_name("svd_vh_full"), LinalgKind::SvdVhFull);
  EXPECT_EQ(error_message([] { linalg_kind_from_name("DetSign"); }),
            "unknown linalg kind \"DetSign\"");
  EXPECT_EQ(error_message([] { linalg_kind_from_name("DET_SIGN"); }),
            "unknown linalg kind \"DET_SIGN\"");
  EXPECT_EQ(error_message([] { linalg_kind_from_name("qr"); }), "unknown linalg kind \"qr\"");
  EXPECT_EQ(error_message([] { linalg_kind_from_name("svd\"s\\"); }),
            "unknown linalg kind \"svd\\\"s\\\\\"");
}

TEST(LinalgOutputShape, PerKind) {
  struct Case {
    LinalgKind kind;
    Shape input;
    Shape output;
  };
  const Case cases[] = {
      {LinalgKind::QrQ, {2, 3, 4}, {2, 3, 3}},
      {LinalgKind::QrR, {2, 3, 4}, {2, 3, 4}},
      {LinalgKind::QrQComplete, {2, 3, 4}, {2, 3, 3}},
      {LinalgKind::SvdU, {2, 3, 4}, {2, 3, 3}},
      {LinalgKind::SvdS, {2, 3, 4}, {2, 3}},
      {LinalgKind::SvdVh, {2, 3, 4}, {2, 3, 4}},
      {LinalgKind::SvdUFull, {2, 3, 4}, {2, 3, 3}},
      {LinalgKind::SvdVhFull, {2, 3, 4}, {2, 4, 4}},
      {LinalgKind::QrQ, {4, 2}, {4, 2}},
      {LinalgKind::QrR, {4, 2}, {2, 2}},
      {LinalgKind::QrQComplete, {4, 2}, {4, 4}},
      {LinalgKind::SvdU, {4, 2}, {4, 2}},
      {LinalgKind::SvdVhFull, {4, 2}, {2, 2}},
      {LinalgKind::DetSign, {5, 5}, {}},
      {LinalgKind::LogAbsDet, {7, 1, 3, 3}, {7, 1}},
      {LinalgKind::EighValues, {2, 3, 3}, {2, 3}},
      {LinalgKind::EighVectors, {2, 3, 3}, {2, 3, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linalg_output_shape(c.kind, c.input), c.output) << linalg_name(c.kind);
  }
}

TEST(LinalgOutputShape, Errors) {
  for (int code = 0; code < kLinalgKindCount; ++code) {
    std::string name(linalg_name(kind_at(code)));
    // The rank test comes first, also for the square kinds.
    EXPECT_EQ(error_message([&] { linalg_output_shape(kind_at(code), Shape{3}); }),
              name + " requires a stack of matrices [..., m, n], got [3]");
    EXPECT_EQ(error_message([&] { linalg_output_shape(kind_at(code), Shape{}); }),
              name + " requires a stack of matrices [..., m, n], got []");
    bool square = code <= 3;
    EXPECT_EQ(error_message([&] {
                linalg_output_shape(kind_at(code), Shape{2, 3, 4});
              }),
              square ? name + " requires a stack of square matrices [..., n, n], got [2, 3, 4]"
                     : "<no error>");
  }
}

// ---- determinants ----

TEST(Determinant, Goldens) {
  struct Case {
    uint64_t n;
    Values x;
    double sign;
    double log_abs;
  };
  const Case cases[] = {
      {2, {0, 1, 1, 0}, -1.0, 0.0},
      {1, {-5}, -1.0, std::log(5.0)},
      {1, {0.5}, 1.0, std::log(0.5)},
      // An exact zero pivot: sign 0 and -inf, whatever the columns before gave.
      {2, {1, 2, 2, 4}, 0.0, -kInf},
      {2, {-2, 1, -4, 2}, 0.0, -kInf},
      {3, Values(9, 0.0), 0.0, -kInf},
      {3, {0, 0, 1, 0, 1, 0, 1, 0, 0}, -1.0, 0.0},
      // |-3| ties |3| in column 0 and the later row wins; pivoting on the first
      // one would sum other logarithms, ending one bit away (3.401197381662156).
      {3, {-3, 3, -3, 3, -1, -3, 1, 2, -3}, -1.0, 0x1.b35a6f90bd69bp+1},
  };
  for (const Case& c : cases) {
    linalg::Determinant d = linalg::determinant(c.x, c.n);
    EXPECT_EQ(bits(d.sign), bits(c.sign)) << c.n << " " << c.x[0];
    EXPECT_EQ(d.log_abs, c.log_abs) << c.n << " " << c.x[0];
  }
  linalg::Determinant d = linalg::determinant(Values{2, 0, 0, -3}, 2);
  EXPECT_EQ(d.sign, -1.0);
  EXPECT_NEAR(d.log_abs, std::log(6.0), 1e-15);
}

TEST(Determinant, MatchesNumpySlogdet) {
  for (const SlogdetCase& c : kSlogdetCases) {
    linalg::Determinant d = linalg::determinant(c.x, c.n);
    EXPECT_EQ(d.sign, c.sign) << "n=" << c.n;
    EXPECT_NEAR(d.log_abs, c.log_abs, 1e-13) << "n=" << c.n;
  }
}

// ---- evaluation over stacks ----

TEST(LinalgEvaluate, DeterminantKindsOverAStack) {
  // Matrix 1 holds a NaN and matrix 2 an infinity: only they become NaN.
  DynamicTensor stack(Shape{4, 2, 2}, Values{0, 1, 1, 0,             //
                                             1, std::nan(""), 3, 4,  //
                                             2, 0, -kInf, 1,         //
                                             1, 2, 2, 4});
  DynamicTensor sign = linalg::evaluate(LinalgKind::DetSign, stack);
  DynamicTensor log_abs = linalg::evaluate(LinalgKind::LogAbsDet, stack);
  EXPECT_EQ(sign.shape(), (Shape{4}));
  EXPECT_EQ(sign.dtype(), TensorDType::F64);
  Values s = values_of(sign), l = values_of(log_abs);
  EXPECT_EQ(s[0], -1.0);
  EXPECT_EQ(l[0], 0.0);
  EXPECT_EQ(bits(s[1]), kCanonicalNan);
  EXPECT_EQ(bits(l[1]), kCanonicalNan);
  EXPECT_EQ(bits(s[2]), kCanonicalNan);
  EXPECT_EQ(bits(l[2]), kCanonicalNan);
  EXPECT_EQ(s[3], 0.0);
  EXPECT_EQ(l[3], -kInf);

  // A rank-2 input gives a rank-0 result.
  DynamicTensor single(Shape{2, 2}, Values{2, 0, 0, -3});
  DynamicTensor one = linalg::evaluate(LinalgKind::DetSign, single);
  EXPECT_EQ(one.shape(), Shape{});
  EXPECT_EQ(values_of(one), Values{-1.0});
}

TEST(LinalgEvaluate, NonFloat64InputsGiveFloat64) {
  std::vector<float> data;
  for (int t = 0; t < 4; ++t) {
    for (float v : {1.5f + t, 0.25f, -2.0f, 3.0f}) data.push_back(v);
  }
  DynamicTensor f32 = DynamicTensor::from_f32(Shape{4, 2, 2}, data);
  DynamicTensor out = linalg::evaluate(LinalgKind::LogAbsDet, f32);
  EXPECT_EQ(out.dtype(), TensorDType::F64);
  EXPECT_EQ(out.shape(), (Shape{4}));
  Values l = values_of(out);
  for (int t = 0; t < 4; ++t) {
    EXPECT_NEAR(l[t], std::log(std::fabs((1.5 + t) * 3.0 + 0.5)), 1e-15);
  }

  DynamicTensor bools = DynamicTensor::from_bool(Shape{2, 2}, {1, 0, 1, 1});
  EXPECT_EQ(values_of(linalg::evaluate(LinalgKind::DetSign, bools)), Values{1.0});
  DynamicTensor eigen = linalg::evaluate(LinalgKind::EighValues, bools);
  EXPECT_EQ(eigen.dtype(), TensorDType::F64);
  EXPECT_NEAR(values_of(eigen)[0], 0.5, 1e-15);
  EXPECT_NEAR(values_of(eigen)[1], 1.5, 1e-15);
}

// Every decomposition kind over a stack: each matrix's part of the result is
// what the single-matrix routine gives, and a non-finite matrix spoils only
// its own part.
TEST(LinalgEvaluate, DecompositionKindsSliceTheStack) {
  const Values first = {4, 1, -2, 1, 3, 0.5, -2, 0.5, 5, 1, 2, 0.25};  // 3 x 4
  const Values second = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -12};
  Values poisoned = second;
  poisoned[5] = std::nan("");
  for (bool square : {false, true}) {
    const uint64_t m = 3, n = square ? 3 : 4, k = std::min(m, n);
    Values a(first.begin(), first.begin() + m * n), b(second.begin(), second.begin() + m * n),
        p(poisoned.begin(), poisoned.begin() + m * n);
    Values data = a;
    data.insert(data.end(), b.begin(), b.end());
    data.insert(data.end(), p.begin(), p.end());
    DynamicTensor stack(Shape{3, m, n}, data);
    for (int code = square ? 2 : 4; code < kLinalgKindCount; ++code) {
      LinalgKind kind = kind_at(code);
      std::string what(linalg_name(kind));
      auto single = [&](const Values& x) -> Values {
        switch (kind) {
          case LinalgKind::EighValues:
            return linalg::eigh(x, n).values;
          case LinalgKind::EighVectors:
            return linalg::eigh(x, n).vectors;
          case LinalgKind::QrQ:
            return linalg::qr(x, m, n, false).q;
          case LinalgKind::QrR:
            return linalg::qr(x, m, n, false).r;
          case LinalgKind::QrQComplete:
            return linalg::qr(x, m, n, true).q;
          case LinalgKind::SvdU:
            return linalg::svd(x, m, n, k, k).u;
          case LinalgKind::SvdS:
            return linalg::svd(x, m, n, k, k).s;
          case LinalgKind::SvdVh:
            return linalg::svd(x, m, n, k, k).vh;
          case LinalgKind::SvdUFull:
            return linalg::svd(x, m, n, m, n).u;
          case LinalgKind::SvdVhFull:
            return linalg::svd(x, m, n, m, n).vh;
          default:
            return {};
        }
      };
      DynamicTensor out = linalg::evaluate(kind, stack);
      Shape expected_shape = linalg_output_shape(kind, stack.shape());
      EXPECT_EQ(out.shape(), expected_shape) << what;
      EXPECT_EQ(out.dtype(), TensorDType::F64);
      Values expected = single(a);
      Values second_part = single(b);
      expected.insert(expected.end(), second_part.begin(), second_part.end());
      size_t part = second_part.size();
      for (size_t i = 0; i < part; ++i) expected.push_back(std::bit_cast<double>(kCanonicalNan));
      expect_bits(values_of(out), expected, what);
    }
  }
}

TEST(LinalgEvaluate, ShapeErrors) {
  DynamicTensor vector(Shape{3}, Values{1, 2, 3});
  EXPECT_EQ(error_message([&] { linalg::evaluate(LinalgKind::SvdS, vector); }),
            "svd_s requires a stack of matrices [..., m, n], got [3]");
  DynamicTensor wide(Shape{2, 3}, Values{1, 2, 3, 4, 5, 6});
  EXPECT_EQ(error_message([&] { linalg::evaluate(LinalgKind::EighValues, wide); }),
            "eigh_values requires a stack of square matrices [..., n, n], got [2, 3]");
}

}  // namespace
}  // namespace karvel::tensor_ir
