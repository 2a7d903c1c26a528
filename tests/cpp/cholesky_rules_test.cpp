#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"
#include "tensor_ir/cholesky/cholesky_rules.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "test_util.h"

namespace karvel::tensor_ir::cholesky {
namespace {

using karvel::testing::error_message;

using Values = std::vector<double>;

uint64_t bits(double v) {
  return std::bit_cast<uint64_t>(v);
}

Values values_of(const DynamicTensor& t) {
  HostElements<double> data = t.data();
  return Values(data.begin(), data.end());
}

DynamicTensor matrix(uint64_t n, Values values) {
  return DynamicTensor(Shape{n, n}, values);
}

Values run(CholeskyAdKind kind, const std::vector<DynamicTensor>& operands, bool check = false) {
  std::vector<const DynamicTensor*> refs;
  for (const DynamicTensor& t : operands) refs.push_back(&t);
  return values_of(evaluate_with_rules(kind, refs, check));
}

// Textbook lower Cholesky factor reading the lower triangle: the independent
// reference that the finite differences below differentiate.
Values factor(const Values& a, uint64_t n) {
  Values l(n * n, 0.0);
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j <= i; ++j) {
      double s = a[i * n + j];
      for (uint64_t k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
      l[i * n + j] = i == j ? std::sqrt(s) : s / l[j * n + j];
    }
  }
  return l;
}

Values axpy(const Values& x, double a, const Values& y) {
  Values out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] + a * y[i];
  return out;
}

double lower_dot(const Values& a, const Values& b, uint64_t n) {
  double s = 0.0;
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t j = 0; j <= i; ++j) s += a[i * n + j] * b[i * n + j];
  return s;
}

double dot(const Values& a, const Values& b) {
  double s = 0.0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

void expect_near(const Values& actual, const Values& expected, double tolerance,
                 const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << what << "[" << i << "]";
  }
}

void expect_bits(const Values& actual, const Values& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(bits(actual[i]), bits(expected[i])) << what << "[" << i << "]";
  }
}

// Random well-conditioned symmetric positive-definite matrices and random
// (non-symmetric) directions.
struct Sampler {
  std::mt19937_64 engine{20261212};
  std::uniform_real_distribution<double> uniform{-1.0, 1.0};

  Values direction(uint64_t n) {
    Values v(n * n);
    for (double& x : v) x = uniform(engine);
    return v;
  }
  Values spd(uint64_t n) {
    Values b = direction(n);
    Values a(n * n, 0.0);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = 0; j < n; ++j) {
        for (uint64_t k = 0; k < n; ++k) a[i * n + j] += b[i * n + k] * b[j * n + k];
        if (i == j) a[i * n + j] += n;
      }
    return a;
  }
};

TEST(CholeskyRules, OneByOneGoldens) {
  DynamicTensor four = matrix(1, {4}), one = matrix(1, {1}), zero = matrix(1, {0});
  expect_bits(run(CholeskyAdKind::Jvp, {four, one}), {0.25}, "Jvp");
  expect_bits(run(CholeskyAdKind::Vjp, {four, one}), {0.25}, "Vjp");
  expect_bits(run(CholeskyAdKind::Mixed, {four, one, one, zero}), {-0.03125}, "Mixed");
  expect_bits(run(CholeskyAdKind::VjpJvp, {four, one, one, zero}), {-0.03125}, "VjpJvp");
  // A zero residual has zero derivative coefficients, not infinite ones.
  expect_bits(run(CholeskyAdKind::Jvp, {zero, one}), {0.0}, "Jvp at 0");
  DynamicTensor negative = matrix(1, {-1});
  EXPECT_TRUE(std::isnan(run(CholeskyAdKind::Jvp, {negative, one})[0]));
  EXPECT_TRUE(std::isnan(run(CholeskyAdKind::Vjp, {negative, one})[0]));
  EXPECT_TRUE(std::isnan(run(CholeskyAdKind::Mixed, {negative, one, one, zero})[0]));
  EXPECT_TRUE(std::isnan(run(CholeskyAdKind::VjpJvp, {negative, one, one, zero})[0]));
}

TEST(CholeskyRules, SemiDefiniteMatrixGivesFiniteDerivatives) {
  // L = [[1, 0], [1, 0]]: the last residual is exactly zero, and so is its
  // derivative coefficient.
  Values jvp = run(CholeskyAdKind::Jvp, {matrix(2, {1, 1, 1, 1}), matrix(2, {1, 0, 0, 1})});
  expect_bits(jvp, {0.5, 0.0, -0.5, 0.0}, "semi-definite Jvp");
}

TEST(CholeskyRules, JvpMatchesFiniteDifferences) {
  Sampler sample;
  for (uint64_t n : {1, 2, 3, 5}) {
    Values a = sample.spd(n), t = sample.direction(n);
    Values jvp = run(CholeskyAdKind::Jvp, {matrix(n, a), matrix(n, t)});
    const double h = 1e-6;
    Values plus = factor(axpy(a, h, t), n), minus = factor(axpy(a, -h, t), n);
    Values fd(n * n);
    for (uint64_t i = 0; i < n * n; ++i) fd[i] = (plus[i] - minus[i]) / (2 * h);
    expect_near(jvp, fd, 1e-8, "Jvp n=" + std::to_string(n));
  }
}

TEST(CholeskyRules, VjpIsTheAdjointOfJvp) {
  Sampler sample;
  for (uint64_t n : {1, 2, 4, 6}) {
    Values a = sample.spd(n), t = sample.direction(n), g = sample.direction(n);
    Values jvp = run(CholeskyAdKind::Jvp, {matrix(n, a), matrix(n, t)});
    Values vjp = run(CholeskyAdKind::Vjp, {matrix(n, a), matrix(n, g)});
    // <G, dL(T)> over the lower triangle equals <Vjp(G), T> over all entries.
    EXPECT_NEAR(lower_dot(g, jvp, n), dot(vjp, t), 1e-12) << "n=" << n;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = i + 1; j < n; ++j) EXPECT_EQ(bits(vjp[i * n + j]), 0u);
  }
}

TEST(CholeskyRules, MixedMatchesSecondDifferences) {
  Sampler sample;
  for (uint64_t n : {1, 2, 3, 4}) {
    Values a = sample.spd(n), t1 = sample.direction(n), t2 = sample.direction(n),
           t12 = sample.direction(n);
    Values mixed =
        run(CholeskyAdKind::Mixed, {matrix(n, a), matrix(n, t1), matrix(n, t2), matrix(n, t12)});
    Values jvp12 = run(CholeskyAdKind::Jvp, {matrix(n, a), matrix(n, t12)});
    const double h = 1e-4;
    auto at = [&](double s1, double s2) { return factor(axpy(axpy(a, s1, t1), s2, t2), n); };
    Values pp = at(h, h), pm = at(h, -h), mp = at(-h, h), mm = at(-h, -h);
    Values expected(n * n);
    for (uint64_t i = 0; i < n * n; ++i) {
      expected[i] = (pp[i] - pm[i] - mp[i] + mm[i]) / (4 * h * h) + jvp12[i];
    }
    expect_near(mixed, expected, 1e-6, "Mixed n=" + std::to_string(n));
  }
}

TEST(CholeskyRules, VjpJvpMatchesFiniteDifferencesOfVjp) {
  Sampler sample;
  for (uint64_t n : {1, 2, 3, 5}) {
    Values a = sample.spd(n), t = sample.direction(n), g = sample.direction(n),
           gt = sample.direction(n);
    Values result =
        run(CholeskyAdKind::VjpJvp, {matrix(n, a), matrix(n, t), matrix(n, g), matrix(n, gt)});
    const double h = 1e-6;
    Values plus = run(CholeskyAdKind::Vjp, {matrix(n, axpy(a, h, t)), matrix(n, axpy(g, h, gt))});
    Values minus =
        run(CholeskyAdKind::Vjp, {matrix(n, axpy(a, -h, t)), matrix(n, axpy(g, -h, gt))});
    Values fd(n * n);
    for (uint64_t i = 0; i < n * n; ++i) fd[i] = (plus[i] - minus[i]) / (2 * h);
    expect_near(result, fd, 1e-7, "VjpJvp n=" + std::to_string(n));
  }
}

TEST(CholeskyRules, UpperTriangleIsNeverRead) {
  Sampler sample;
  const uint64_t n = 4;
  Values a = sample.spd(n);
  std::vector<Values> ops = {a, sample.direction(n), sample.direction(n), sample.direction(n)};
  std::vector<Values> scrambled = ops;
  for (Values& v : scrambled)
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = i + 1; j < n; ++j) v[i * n + j] = 1e3 * (i + 1) - 7.0 * j;
  for (CholeskyAdKind kind :
       {CholeskyAdKind::Jvp, CholeskyAdKind::Vjp, CholeskyAdKind::Mixed, CholeskyAdKind::VjpJvp}) {
    size_t count = kind == CholeskyAdKind::Jvp || kind == CholeskyAdKind::Vjp ? 2 : 4;
    std::vector<DynamicTensor> plain, changed;
    for (size_t o = 0; o < count; ++o) {
      plain.push_back(matrix(n, ops[o]));
      changed.push_back(matrix(n, scrambled[o]));
    }
    Values result = run(kind, plain);
    std::string what(cholesky_ad_debug(kind));
    expect_bits(run(kind, changed), result, what);
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t j = i + 1; j < n; ++j) EXPECT_EQ(bits(result[i * n + j]), 0u) << what;
  }
}

TEST(CholeskyRules, StackEqualsSeparateMatrices) {
  Sampler sample;
  const uint64_t n = 3;
  Values a0 = sample.spd(n), a1 = sample.spd(n), g0 = sample.direction(n), g1 = sample.direction(n),
         t0 = sample.direction(n), t1 = sample.direction(n);
  auto stacked = [](const Values& x, const Values& y) {
    Values out = x;
    out.insert(out.end(), y.begin(), y.end());
    return DynamicTensor(Shape{2, 3, 3}, out);
  };
  DynamicTensor sa = stacked(a0, a1), st = stacked(t0, t1), sg = stacked(g0, g1);
  DynamicTensor result = evaluate_with_rules(
      CholeskyAdKind::VjpJvp, std::vector<const DynamicTensor*>{&sa, &st, &sg, &st}, true);
  EXPECT_EQ(result.shape(), (Shape{2, 3, 3}));
  Values expected =
      run(CholeskyAdKind::VjpJvp, {matrix(n, a0), matrix(n, t0), matrix(n, g0), matrix(n, t0)});
  Values second =
      run(CholeskyAdKind::VjpJvp, {matrix(n, a1), matrix(n, t1), matrix(n, g1), matrix(n, t1)});
  expected.insert(expected.end(), second.begin(), second.end());
  expect_bits(values_of(result), expected, "stack");
}

TEST(CholeskyRules, Float32PrimalRoundsEveryStep) {
  DynamicTensor a = DynamicTensor::from_f32(Shape{1, 1}, {2.0f});
  DynamicTensor t = DynamicTensor::from_f32(Shape{1, 1}, {1.0f});
  std::vector<const DynamicTensor*> refs{&a, &t};
  DynamicTensor jvp = evaluate_with_rules(CholeskyAdKind::Jvp, refs, true);
  EXPECT_EQ(jvp.dtype(), TensorDType::F32);
  // The coefficient pow(2, -0.5) * 0.5 is computed in float64 and rounded once.
  EXPECT_EQ(values_of(jvp)[0], static_cast<double>(static_cast<float>(std::pow(2.0, -0.5) * 0.5)));

  // A larger case stays within float32 accuracy of the float64 rules, and every
  // value is a float32.
  Sampler sample;
  const uint64_t n = 4;
  Values av = sample.spd(n), tv = sample.direction(n), gv = sample.direction(n);
  std::vector<float> af, tf, gf;
  for (uint64_t i = 0; i < n * n; ++i) {
    af.push_back(static_cast<float>(av[i]));
    tf.push_back(static_cast<float>(tv[i]));
    gf.push_back(static_cast<float>(gv[i]));
  }
  DynamicTensor a32 = DynamicTensor::from_f32(Shape{n, n}, af);
  DynamicTensor t32 = DynamicTensor::from_f32(Shape{n, n}, tf);
  DynamicTensor g32 = DynamicTensor::from_f32(Shape{n, n}, gf);
  DynamicTensor vjp_jvp = evaluate_with_rules(
      CholeskyAdKind::VjpJvp, std::vector<const DynamicTensor*>{&a32, &t32, &g32, &t32}, false);
  EXPECT_EQ(vjp_jvp.dtype(), TensorDType::F32);
  Values wide =
      run(CholeskyAdKind::VjpJvp, {a32.astype(TensorDType::F64), t32.astype(TensorDType::F64),
                                   g32.astype(TensorDType::F64), t32.astype(TensorDType::F64)});
  expect_near(values_of(vjp_jvp), wide, 1e-5, "float32 VjpJvp");
  bool some_differ = false;
  for (size_t i = 0; i < wide.size(); ++i) some_differ |= values_of(vjp_jvp)[i] != wide[i];
  EXPECT_TRUE(some_differ);
}

// Bits from a direct transcription of the Jet rules: float64 arithmetic, and
// float32 arithmetic in which every product, quotient, sum, difference and
// square root is a float32 operation and each square-root coefficient is
// computed in float64 and rounded once.
TEST(CholeskyRules, FollowTheJetStepsBitForBit) {
  const Values a = {4, 1.3, -0.5, 1, 3, 0.7, -0.5, 0.25, 2};
  const Values t1 = {0.3, 0.9, -0.2, -0.7, 1.1, 0.4, 0.2, 0.5, -0.4};
  const Values t2 = {-1.2, 0.1, 0.6, 0.8, 0.35, -0.9, -0.6, 1.4, 0.45};
  const Values t12 = {0.05, -0.3, 0.2, 0.15, -0.25, 0.7, 1.0, -0.8, 0.6};
  struct Case {
    CholeskyAdKind kind;
    TensorDType dtype;
    Values expected;
  };
  const Case cases[] = {
      {CholeskyAdKind::Jvp,
       TensorDType::F64,
       {0x1.3333333333333p-4, 0, 0, -0x1.7999999999999p-2, 0x1.c5791a9b770f8p-2, 0,
        0x1.c000000000000p-4, 0x1.386e793a171afp-3, -0x1.34e508f9c28f9p-3}},
      {CholeskyAdKind::Vjp,
       TensorDType::F64,
       {-0x1.8d4cb765262e5p-2, 0, 0, 0x1.e5d2dbc611766p-2, 0x1.a1e80ea91c0cdp-5, 0,
        -0x1.d5f28b930cc4fp-2, 0x1.995f0c5c26760p-1, 0x1.4f816e71cd4a3p-3}},
      {CholeskyAdKind::Mixed,
       TensorDType::F64,
       {0x1.851eb851eb852p-6, 0, 0, -0x1.0a3d70a3d70a2p-8, 0x1.5441001924bf6p-5, 0,
        0x1.1066666666666p-1, -0x1.066f4d8511a44p+0, 0x1.8f72387833269p-2}},
      {CholeskyAdKind::VjpJvp,
       TensorDType::F64,
       {0x1.2624c23f093a0p-3, 0, 0, -0x1.f52173502a88bp-6, -0x1.2667eb6aeb034p-4, 0,
        0x1.ce915d582585bp-1, -0x1.94c37edddaaa6p-1, 0x1.e42f526d8f048p-3}},
      {CholeskyAdKind::Jvp,
       TensorDType::F32,
       {0x1.333334p-4, 0, 0, -0x1.79999ap-2, 0x1.c5791ap-2, 0, 0x1.cp-4, 0x1.386e7ap-3,
        -0x1.34e50ap-3}},
      {CholeskyAdKind::Vjp,
       TensorDType::F32,
       {-0x1.8d4cb8p-2, 0, 0, 0x1.e5d2dcp-2, 0x1.a1e814p-5, 0, -0x1.d5f28cp-2, 0x1.995f0ap-1,
        0x1.4f816ep-3}},
      {CholeskyAdKind::Mixed,
       TensorDType::F32,
       {0x1.851eb8p-6, 0, 0, -0x1.0a3d78p-8, 0x1.544108p-5, 0, 0x1.106666p-1, -0x1.066f4cp+0,
        0x1.8f7238p-2}},
      {CholeskyAdKind::VjpJvp,
       TensorDType::F32,
       {0x1.2624c4p-3, 0, 0, -0x1.f5216cp-6, -0x1.2667ecp-4, 0, 0x1.ce915ep-1, -0x1.94c38p-1,
        0x1.e42f54p-3}},
  };
  for (const Case& c : cases) {
    std::vector<Values> values = {a, t1, t2, t12};
    if (c.kind == CholeskyAdKind::Vjp) values = {a, t2};
    if (c.kind == CholeskyAdKind::Jvp) values = {a, t1};
    std::vector<DynamicTensor> operands;
    for (const Values& v : values) operands.push_back(matrix(3, v).astype(c.dtype));
    std::string what =
        std::string(cholesky_ad_debug(c.kind)) + " " + std::string(dtype_text(c.dtype));
    std::vector<const DynamicTensor*> refs;
    for (const DynamicTensor& t : operands) refs.push_back(&t);
    DynamicTensor result = evaluate_with_rules(c.kind, refs, true);
    EXPECT_EQ(result.dtype(), c.dtype) << what;
    expect_bits(values_of(result), c.expected, what);
    if (c.dtype == TensorDType::F32) {
      // Operands of another dtype are first rounded to the primal's float32.
      for (size_t o = 1; o < operands.size(); ++o) operands[o] = matrix(3, values[o]);
      expect_bits(values_of(evaluate_with_rules(c.kind, refs, true)), c.expected,
                  what + " with float64 tangents");
    }
  }
}

TEST(CholeskyRules, WithoutCheckTroubleFlowsIntoTheResult) {
  DynamicTensor indefinite = matrix(2, {1, 2, 2, 1});
  DynamicTensor direction = matrix(2, {1, 0, 0, 1});
  Values jvp = run(CholeskyAdKind::Jvp, {indefinite, direction});
  EXPECT_EQ(jvp[0], 0.5);
  EXPECT_TRUE(std::isnan(jvp[3]));
  DynamicTensor poisoned = matrix(2, {4, 0, std::nan(""), 9});
  Values vjp = run(CholeskyAdKind::Vjp, {matrix(2, {4, 0, 2, 9}), poisoned});
  EXPECT_TRUE(std::isnan(vjp[0]));
  EXPECT_TRUE(std::isnan(vjp[2]));
  EXPECT_FALSE(std::isnan(vjp[3]));
}

TEST(CholeskyRules, CheckSendsTroubleToTheReferenceRoad) {
  // A positive-definite matrix stays on the direct rules with the check on.
  DynamicTensor a = matrix(2, {4, 0, 2, 9}), g = matrix(2, {1, 0, 2, 3});
  EXPECT_EQ(run(CholeskyAdKind::Vjp, {a, g}, true), run(CholeskyAdKind::Vjp, {a, g}, false));
  // A non-finite operand or an indefinite matrix goes to the expansion of the
  // node into primitive operations instead.
  DynamicTensor poisoned = matrix(2, {4, 0, std::nan(""), 9});
  std::vector<const DynamicTensor*> refs{&a, &poisoned};
  Values checked = run(CholeskyAdKind::Vjp, {a, poisoned}, true);
  Values expanded = values_of(reference(CholeskyAdKind::Vjp, refs));
  ASSERT_EQ(checked.size(), expanded.size());
  for (size_t i = 0; i < checked.size(); ++i) EXPECT_EQ(bits(checked[i]), bits(expanded[i]));
  EXPECT_TRUE(std::isnan(checked[0]));
  Values indefinite = run(CholeskyAdKind::Jvp, {matrix(2, {1, 2, 2, 1}), g}, true);
  EXPECT_TRUE(std::isnan(indefinite[3]));
}

TEST(CholeskyRules, ReferenceRoadAgreesWithTheRules) {
  // The expansion defines what each kind computes: on a healthy matrix the
  // reference road and the Jet rules give the same values up to rounding.
  const uint64_t n = 3;
  DynamicTensor a = matrix(n, {5, 0.3, 0.1, 0.4, 4, -0.2, 0.1, -0.5, 6});
  DynamicTensor t = matrix(n, {0.2, 0.9, -0.3, 0.5, -0.7, 0.4, 0.1, 0.6, -0.8});
  DynamicTensor u = matrix(n, {-0.4, 0.1, 0.3, 0.8, 0.2, -0.6, 0.5, -0.1, 0.7});
  DynamicTensor w = matrix(n, {0.3, -0.2, 0.6, -0.9, 0.4, 0.2, 0.7, 0.5, -0.3});
  struct Row {
    CholeskyAdKind kind;
    std::vector<DynamicTensor> operands;
  };
  const Row rows[] = {{CholeskyAdKind::Jvp, {a, t}},
                      {CholeskyAdKind::Vjp, {a, t}},
                      {CholeskyAdKind::Mixed, {a, t, u, w}},
                      {CholeskyAdKind::VjpJvp, {a, t, u, w}}};
  for (const Row& row : rows) {
    std::vector<const DynamicTensor*> refs;
    for (const DynamicTensor& operand : row.operands) refs.push_back(&operand);
    Values expected = run(row.kind, row.operands);
    Values expanded = values_of(reference(row.kind, refs));
    ASSERT_EQ(expanded.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_NEAR(expanded[i], expected[i], 1e-12) << cholesky_ad_debug(row.kind) << " " << i;
    }
  }
}

TEST(CholeskyRules, OperandErrors) {
  DynamicTensor a = matrix(2, {4, 0, 2, 9});
  EXPECT_EQ(error_message([&] { run(CholeskyAdKind::Jvp, {a}); }),
            "invalid Cholesky derivative arity");
  EXPECT_EQ(error_message([&] {
              run(CholeskyAdKind::Mixed, {a, a});
            }),
            "invalid Cholesky derivative arity");
  EXPECT_EQ(error_message([&] {
              run(CholeskyAdKind::Vjp, {a, matrix(1, {1})});
            }),
            "Cholesky derivative operand shape mismatch");
  DynamicTensor wide(Shape{2, 3}, Values(6, 1.0));
  EXPECT_EQ(error_message([&] {
              run(CholeskyAdKind::Vjp, {wide, wide});
            }),
            "cholesky reference tracing requires a square unbatched rank-2 tensor, got [2, 3]");
  DynamicTensor vector(Shape{3}, Values(3, 1.0));
  EXPECT_EQ(error_message([&] {
              run(CholeskyAdKind::Jvp, {vector, vector});
            }),
            "cholesky reference tracing requires a square unbatched rank-2 tensor, got [3]");
}

}  // namespace
}  // namespace karvel::tensor_ir::cholesky
