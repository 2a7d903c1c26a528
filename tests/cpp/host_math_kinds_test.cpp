// Elementwise math kinds: value functions against reference values, first and
// second derivatives against finite differences, the numeric chain rule and
// the four-part second-order rules.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "host_test_util.h"
#include "support/error.h"
#include "tensor_ir/elementwise/math_kinds.h"

namespace karvel::tensor_ir {
namespace {

using namespace host_test;  // NOLINT(google-build-using-namespace)

DynamicTensor scalar(double x) {
  return DynamicTensor(Shape{}, {x});
}
double only(const DynamicTensor& t) {
  return t.storage().get(0);
}

UnaryMathKind unary(int code) {
  return static_cast<UnaryMathKind>(code);
}

// Reference values from numpy / the Python math module.
TEST(HostMathKinds, UnaryValuesMatchReference) {
  struct Case {
    UnaryMathKind kind;
    std::vector<double> x;
    std::vector<double> expected;
  };
  const std::vector<double> xs{-0.7, 0.3, 0.9};
  const std::vector<double> pos{1.3, 2.0, 7.5};
  const Case cases[] = {
      {UnaryMathKind::Exp, xs, {0.4965853037914095, 1.3498588075760032, 2.45960311115695}},
      {UnaryMathKind::Log1p, xs, {-1.203972804325936, 0.26236426446749106, 0.6418538861723948}},
      {UnaryMathKind::Expm1, xs, {-0.5034146962085905, 0.3498588075760031, 1.4596031111569496}},
      {UnaryMathKind::Erf, xs, {-0.6778011938374184, 0.3286267594591274, 0.7969082124228322}},
      {UnaryMathKind::Erfc, xs, {1.6778011938374184, 0.6713732405408726, 0.20309178757716786}},
      {UnaryMathKind::Sin, xs, {-0.644217687237691, 0.29552020666133955, 0.7833269096274834}},
      {UnaryMathKind::Cos, xs, {0.7648421872844885, 0.955336489125606, 0.6216099682706644}},
      {UnaryMathKind::Tanh, xs, {-0.6043677771171634, 0.2913126124515909, 0.7162978701990245}},
      {UnaryMathKind::Tan, xs, {-0.8422883804630794, 0.3093362496096232, 1.2601582175503392}},
      {UnaryMathKind::Arcsin, xs, {-0.775397496610753, 0.30469265401539747, 1.1197695149986342}},
      {UnaryMathKind::Arccos, xs, {2.34619382340565, 1.2661036727794992, 0.45102681179626236}},
      {UnaryMathKind::Arctan, xs, {-0.6107259643892086, 0.2914567944778671, 0.7328151017865066}},
      {UnaryMathKind::Sinh, xs, {-0.7585837018395335, 0.3045202934471426, 1.0265167257081753}},
      {UnaryMathKind::Cosh, xs, {1.255169005630943, 1.0453385141288605, 1.4330863854487743}},
      {UnaryMathKind::Arcsinh, xs, {-0.6526665660823557, 0.29567304756342244, 0.8088669356527824}},
      {UnaryMathKind::Arctanh, xs, {-0.8673005276940531, 0.3095196042031117, 1.4722194895832204}},
      {UnaryMathKind::Cbrt, xs, {-0.8879040017426006, 0.6694329500821695, 0.9654893846056297}},
      {UnaryMathKind::Log, pos, {0.26236426446749106, 0.6931471805599453, 2.0149030205422647}},
      {UnaryMathKind::Log2, pos, {0.37851162325372983, 1.0, 2.9068905956085187}},
      {UnaryMathKind::Log10, pos, {0.11394335230683679, 0.3010299956639812, 0.8750612633917001}},
      {UnaryMathKind::Arccosh, pos, {0.7564329108569596, 1.3169578969248168, 2.703575830931402}},
      {UnaryMathKind::Floor, {-0.5, 2.7, -3.0}, {-1.0, 2.0, -3.0}},
      {UnaryMathKind::Ceil, {-0.5, 2.2, 3.0}, {-0.0, 3.0, 3.0}},
  };
  for (const Case& c : cases) {
    const UnaryValueFn f = unary_math::value_function(c.kind);
    for (size_t i = 0; i < c.x.size(); ++i) {
      EXPECT_DOUBLE_EQ(f(c.x[i]), c.expected[i]) << unary_math_debug(c.kind) << " at " << c.x[i];
    }
    // The map kernel uses the same function.
    const DynamicTensor t(Shape{c.x.size()}, c.x);
    EXPECT_EQ(values(t.map_f64(f))[1], f(c.x[1]));
  }
}

TEST(HostMathKinds, RoundIsHalfToEven) {
  const UnaryValueFn round = unary_math::value_function(UnaryMathKind::Round);
  const std::pair<double, double> cases[] = {
      {2.5, 2.0},
      {3.5, 4.0},
      {-0.5, -0.0},
      {-1.5, -2.0},
      {-2.5, -2.0},
      {0.5, 0.0},
      {-0.3, -0.0},
      {1.5000000001, 2.0},
      {0.49999999999999994, 0.0},
      {4503599627370497.0, 4503599627370497.0},
      {-kInf, -kInf},
  };
  for (auto [x, expected] : cases) EXPECT_EQ(bits(round(x)), bits(expected)) << x;
  EXPECT_TRUE(std::isnan(round(kNaN)));
}

TEST(HostMathKinds, FoldScalar) {
  EXPECT_FALSE(unary_math::fold_scalar(UnaryMathKind::Log, 0.0));
  EXPECT_FALSE(unary_math::fold_scalar(UnaryMathKind::Log, -1.0));
  EXPECT_FALSE(unary_math::fold_scalar(UnaryMathKind::Log, kNaN));
  EXPECT_EQ(unary_math::fold_scalar(UnaryMathKind::Log, 1.0), 0.0);
  const auto l = unary_math::fold_scalar(UnaryMathKind::Log1p, -2.0);
  ASSERT_TRUE(l);
  EXPECT_TRUE(std::isnan(*l));
  EXPECT_EQ(unary_math::fold_scalar(UnaryMathKind::Round, 2.5), 2.0);
  EXPECT_EQ(unary_math::fold_scalar(UnaryMathKind::Round, 3.5), 4.0);
  EXPECT_EQ(bits(*unary_math::fold_scalar(UnaryMathKind::Round, -0.5)), bits(-0.0));
  EXPECT_EQ(unary_math::fold_scalar(UnaryMathKind::Exp, kInf), kInf);
}

// Points inside each kind's domain for finite differences.
double probe(UnaryMathKind kind, int which) {
  const double general[] = {-0.6, 0.35, 0.8};
  const double positive[] = {1.4, 2.3, 5.5};
  switch (kind) {
    case UnaryMathKind::Log:
    case UnaryMathKind::Log2:
    case UnaryMathKind::Log10:
    case UnaryMathKind::Arccosh:
      return positive[which];
    default:
      return general[which];
  }
}

TEST(HostMathKinds, DerivativesMatchFiniteDifferences) {
  for (int code = 0; code <= 20; ++code) {
    const UnaryMathKind kind = unary(code);
    const UnaryValueFn f = unary_math::value_function(kind);
    for (int w = 0; w < 3; ++w) {
      const double x = probe(kind, w);
      const double h = 1e-5;
      const double fd = (f(x + h) - f(x - h)) / (2 * h);
      double d = unary_math::derivative(kind, x, f(x));
      if (kind == UnaryMathKind::Cos) d = -d;  // the sign is applied by the callers
      EXPECT_NEAR(d, fd, 1e-7 * std::max(1.0, std::fabs(fd))) << unary_math_debug(kind) << " " << x;
    }
  }
  for (int code = 21; code <= 23; ++code) {
    EXPECT_EQ(unary_math::derivative(unary(code), 1.3, 1.0), 0.0);
    EXPECT_EQ(unary_math::second_derivative(unary(code), 1.3, 1.0), 0.0);
  }
}

TEST(HostMathKinds, SecondDerivativesMatchFiniteDifferences) {
  const UnaryMathKind own_rule[] = {UnaryMathKind::Exp, UnaryMathKind::Log, UnaryMathKind::Log1p,
                                    UnaryMathKind::Sin, UnaryMathKind::Cos};
  for (int code = 0; code <= 20; ++code) {
    const UnaryMathKind kind = unary(code);
    const UnaryValueFn f = unary_math::value_function(kind);
    const bool own =
        std::find(std::begin(own_rule), std::end(own_rule), kind) != std::end(own_rule);
    for (int w = 0; w < 3; ++w) {
      const double x = probe(kind, w);
      if (own) {
        EXPECT_EQ(unary_math::second_derivative(kind, x, f(x)), 0.0);
        continue;
      }
      const double h = 1e-5;
      const double fd = (unary_math::derivative(kind, x + h, f(x + h)) -
                         unary_math::derivative(kind, x - h, f(x - h))) /
                        (2 * h);
      EXPECT_NEAR(unary_math::second_derivative(kind, x, f(x)), fd,
                  1e-6 * std::max(1.0, std::fabs(fd)))
          << unary_math_debug(kind) << " " << x;
    }
  }
}

TEST(HostMathKinds, DerivativeGoldens) {
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Arcsin, 1.0, 0.0), kInf);
  EXPECT_TRUE(std::isnan(unary_math::derivative(UnaryMathKind::Arcsin, 1.5, 0.0)));
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Log10, 1.0, 0.0), 0.4342944819032518);
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Log2, 1.0, 0.0), 1.4426950408889634);
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Log, 0.0, 0.0), kInf);
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Arccosh, 1.0, 0.0), kInf);
  EXPECT_TRUE(std::isnan(unary_math::derivative(UnaryMathKind::Arccosh, 0.5, 0.0)));
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Arctanh, 1.0, 0.0), kInf);
  // Beyond the domain the radicand is negative, also at the infinities, where
  // only the IEEE square root gives NaN (pow(-inf, 0.5) would be +inf).
  for (double x : {kInf, -kInf}) {
    EXPECT_TRUE(std::isnan(unary_math::derivative(UnaryMathKind::Arcsin, x, 0.0))) << x;
    EXPECT_TRUE(std::isnan(unary_math::derivative(UnaryMathKind::Arccos, x, 0.0))) << x;
    EXPECT_TRUE(std::isnan(unary_math::second_derivative(UnaryMathKind::Arcsin, x, 0.0))) << x;
  }
  EXPECT_TRUE(std::isnan(unary_math::derivative(UnaryMathKind::Arccosh, -kInf, 0.0)));
  EXPECT_TRUE(std::isnan(unary_math::second_derivative(UnaryMathKind::Arccosh, -kInf, 0.0)));
  EXPECT_EQ(unary_math::second_derivative(UnaryMathKind::Arcsinh, kInf, kInf), 0.0);
  EXPECT_EQ(unary_math::second_derivative(UnaryMathKind::Arcsinh, -kInf, -kInf), 0.0);
  // Tanh uses the value y; Exp returns it as is.
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Tanh, 123.0, 0.5), 0.75);
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Exp, 123.0, 0.5), 0.5);
}

TEST(HostMathKinds, NumericChain) {
  const DynamicTensor x(Shape{2}, {0.3, -1.2});
  const DynamicTensor t(Shape{2}, {2.0, -0.5});
  for (UnaryMathKind k : {UnaryMathKind::Floor, UnaryMathKind::Ceil, UnaryMathKind::Round}) {
    EXPECT_FALSE(unary_math::numeric_chain(k, t, x, x.map_f64(unary_math::value_function(k))));
  }
  const DynamicTensor cosx = x.map_f64(unary_math::value_function(UnaryMathKind::Cos));
  const auto c = unary_math::numeric_chain(UnaryMathKind::Cos, t, x, cosx);
  ASSERT_TRUE(c);
  EXPECT_EQ(values(*c), (std::vector<double>{-(2.0 * std::sin(0.3)), -(-0.5 * std::sin(-1.2))}));
  const DynamicTensor ex = x.map_f64(unary_math::value_function(UnaryMathKind::Exp));
  const auto e = unary_math::numeric_chain(UnaryMathKind::Exp, t, x, ex);
  EXPECT_EQ(values(*e), (std::vector<double>{2.0 * std::exp(0.3), -0.5 * std::exp(-1.2)}));
  // A scalar tangent broadcasts; incompatible shapes fail with the broadcast message.
  EXPECT_EQ(unary_math::numeric_chain(UnaryMathKind::Exp, scalar(1.0), x, ex)->shape(), (Shape{2}));
  try {
    unary_math::numeric_chain(UnaryMathKind::Exp, DynamicTensor(Shape{3}, {1, 2, 3}), x, ex);
    ADD_FAILURE();
  } catch (const Error& err) {
    EXPECT_STREQ(err.what(), "cannot broadcast tensor shapes [3] and [2]");
  }
}

// The mixed term of f(x + t·u + s·v + t·s·w) is d²/dt ds at 0; check it by
// finite differences for every differentiable kind.
TEST(HostMathKinds, UnaryMixedMatchesFiniteDifferences) {
  for (int code = 0; code <= 20; ++code) {
    const UnaryMathKind kind = unary(code);
    const UnaryValueFn f = unary_math::value_function(kind);
    const double x0 = probe(kind, 1), u = 0.7, v = -1.3, w = 0.4;
    const MixedTangent in{scalar(x0), scalar(u), scalar(v), scalar(w)};
    const MixedTangent out = unary_math::numeric_mixed(kind, in, Shape{});
    auto g = [&](double t, double s) { return f(x0 + t * u + s * v + t * s * w); };
    const double h = 1e-4;
    const double fd_u = (g(h, 0) - g(-h, 0)) / (2 * h);
    const double fd_v = (g(0, h) - g(0, -h)) / (2 * h);
    const double fd_w = (g(h, h) - g(h, -h) - g(-h, h) + g(-h, -h)) / (4 * h * h);
    EXPECT_EQ(only(out.value), f(x0));
    EXPECT_NEAR(only(out.tangent_u), fd_u, 1e-6) << unary_math_debug(kind);
    EXPECT_NEAR(only(out.tangent_v), fd_v, 1e-6) << unary_math_debug(kind);
    EXPECT_NEAR(only(out.mixed), fd_w, 1e-5 * std::max(1.0, std::fabs(fd_w)))
        << unary_math_debug(kind);
  }
}

TEST(HostMathKinds, UnaryMixedWithoutDerivativeGivesSharedZeros) {
  const MixedTangent in{DynamicTensor(Shape{2}, {1.5, -2.5}), DynamicTensor(Shape{2}, {1, 1}),
                        DynamicTensor(Shape{2}, {3, 3}), DynamicTensor(Shape{2}, {5, 5})};
  const MixedTangent out = unary_math::numeric_mixed(UnaryMathKind::Floor, in, Shape{2});
  EXPECT_EQ(values(out.value), (std::vector<double>{1.0, -3.0}));
  EXPECT_EQ(values(out.tangent_u), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(out.mixed.dtype(), TensorDType::F64);
  EXPECT_TRUE(out.tangent_u.storage().shares_list_with(out.tangent_v.storage()));
  EXPECT_TRUE(out.tangent_u.storage().shares_list_with(out.mixed.storage()));
}

TEST(HostMathKinds, FmodAndItsPartial) {
  EXPECT_EQ(elementwise::fmod(-7, 3), -1.0);
  EXPECT_EQ(elementwise::fmod(7, -3), 1.0);
  EXPECT_EQ(elementwise::fmod(5.5, 2), 1.5);
  EXPECT_EQ(elementwise::fmod(1e300, 3.3), 0.6893925374809653);
  EXPECT_EQ(bits(elementwise::fmod(-0.0, 5)), bits(-0.0));
  EXPECT_TRUE(std::isnan(elementwise::fmod(1, 0)));
  EXPECT_TRUE(std::isnan(elementwise::fmod(kInf, 2)));
  EXPECT_EQ(elementwise::fmod(2.5, -kInf), 2.5);

  EXPECT_EQ(elementwise::fmod_y_partial(7, 3), -2.0);
  EXPECT_EQ(elementwise::fmod_y_partial(-7, 3), 2.0);
  EXPECT_EQ(elementwise::fmod_y_partial(7, -3), 2.0);
  EXPECT_EQ(elementwise::fmod_y_partial(5.5, 2), -2.0);
  EXPECT_TRUE(std::isnan(elementwise::fmod_y_partial(1, 0)));
  EXPECT_TRUE(std::isnan(elementwise::fmod_y_partial(kInf, 2)));
  EXPECT_EQ(bits(elementwise::fmod_y_partial(3, kInf)), bits(-0.0));
}

TEST(HostMathKinds, PowPartials) {
  EXPECT_EQ(elementwise::pow_base_derivative(0, 0.5), 0.0);
  EXPECT_EQ(elementwise::pow_base_derivative(0, 1), 1.0);
  EXPECT_EQ(elementwise::pow_base_derivative(0, 2), 0.0);
  EXPECT_EQ(elementwise::pow_base_derivative(-0.0, 0.5), 0.0);
  EXPECT_EQ(elementwise::pow_base_derivative(3, 2), 6.0);
  EXPECT_TRUE(std::isnan(elementwise::pow_base_derivative(-2, 0.5)));
  EXPECT_EQ(elementwise::pow_exponent_derivative(0, 3), 0.0);
  EXPECT_EQ(elementwise::pow_exponent_derivative(-2, 0.5), 0.0);
  EXPECT_TRUE(std::isnan(elementwise::pow_exponent_derivative(kNaN, 1)));
  EXPECT_EQ(elementwise::pow_exponent_derivative(2, 3), std::log(2.0) * 8.0);
  EXPECT_EQ(binary_math::value_function(BinaryMathKind::Pow)(2.0, 0.5), 1.4142135623730951);
  EXPECT_EQ(binary_math::value_function(BinaryMathKind::Atan2)(-2, 3), -0.5880026035475675);
}

TEST(HostMathKinds, Atan2Partials) {
  const BinaryValueFn dl = *binary_math::partial(BinaryMathKind::Atan2, 0);
  const BinaryValueFn dr = *binary_math::partial(BinaryMathKind::Atan2, 1);
  EXPECT_EQ(dl(0, 0), 0.0);
  EXPECT_EQ(dr(0, 0), 0.0);
  EXPECT_EQ(dl(1, kInf), 0.0);
  EXPECT_EQ(dr(1, kInf), 0.0);
  EXPECT_TRUE(std::isnan(dl(kNaN, 1)));
  EXPECT_TRUE(std::isnan(dr(1, kNaN)));
  EXPECT_EQ(dl(1, 1), 0.5);
  EXPECT_EQ(dr(1, 1), -0.5);
  // Scaling keeps huge and tiny operands finite: b / (a² + b²) = 1e-300 here.
  EXPECT_NEAR(dl(0.0, 1e300), 1e-300, 1e-312);
  EXPECT_NEAR(dr(1e-300, 0.0), -1e300, 1e288);
}

struct BinaryProbe {
  BinaryMathKind kind;
  double a, b;
};

const BinaryProbe kBinaryProbes[] = {
    {BinaryMathKind::Pow, 1.7, 2.3},    {BinaryMathKind::Pow, 0.6, -1.4},
    {BinaryMathKind::Atan2, 0.8, -1.9}, {BinaryMathKind::Atan2, -2.5, 0.4},
    {BinaryMathKind::Fmod, 5.3, 1.7},   {BinaryMathKind::Fmod, -4.1, 1.3},
};

TEST(HostMathKinds, BinaryPartialsMatchFiniteDifferences) {
  for (const BinaryProbe& p : kBinaryProbes) {
    const BinaryValueFn f = binary_math::value_function(p.kind);
    const double h = 1e-6;
    const double fd[2] = {(f(p.a + h, p.b) - f(p.a - h, p.b)) / (2 * h),
                          (f(p.a, p.b + h) - f(p.a, p.b - h)) / (2 * h)};
    for (int j = 0; j < 2; ++j) {
      const auto partial = binary_math::partial(p.kind, j);
      const double got = partial ? (*partial)(p.a, p.b) : 1.0;
      EXPECT_NEAR(got, fd[j], 1e-6) << binary_math_debug(p.kind) << " " << j;
    }
    // Second partials against differences of the first partials.
    for (int j = 0; j < 2; ++j) {
      const auto partial = binary_math::partial(p.kind, j);
      auto pj = [&](double a, double b) { return partial ? (*partial)(a, b) : 1.0; };
      const double g = 1e-5;
      const double fd2[2] = {(pj(p.a + g, p.b) - pj(p.a - g, p.b)) / (2 * g),
                             (pj(p.a, p.b + g) - pj(p.a, p.b - g)) / (2 * g)};
      for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(binary_math::second_partial(p.kind, j, i, p.a, p.b), fd2[i], 1e-5)
            << binary_math_debug(p.kind) << " " << j << i;
      }
    }
  }
}

TEST(HostMathKinds, PowSecondPartialGuards) {
  // At x = 0 with y < 1 every second partial is 0.0, like the guarded base partial
  // (the mixed (0, 1) entry would otherwise be +inf).
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, j, i, 0.0, 0.5), 0.0) << j << i;
      EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, j, i, -0.0, -2.0), 0.0) << j << i;
    }
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, 0, 1, -2, 3), 4.0);
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, 1, 0, -2, 3), 0.0);
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, 1, 1, -2, 3), 0.0);
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, 0, 1, 0.0, 1.0), 1.0);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Fmod, j, i, 5.3, 1.7), 0.0);
  EXPECT_TRUE(std::isnan(binary_math::second_partial(BinaryMathKind::Atan2, 0, 1, kNaN, 1.0)));
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Atan2, 0, 0, 0.0, 0.0), 0.0);
}

TEST(HostMathKinds, NumericPartial) {
  const DynamicTensor a(Shape{2}, {7, 5.5});
  const DynamicTensor b(Shape{}, {3});
  EXPECT_FALSE(binary_math::numeric_partial(BinaryMathKind::Fmod, 0, a, b));
  const auto d = binary_math::numeric_partial(BinaryMathKind::Fmod, 1, a, b);
  ASSERT_TRUE(d);
  EXPECT_EQ(values(*d), (std::vector<double>{-2.0, -1.0}));
  const auto p = binary_math::numeric_partial(BinaryMathKind::Pow, 0, a, b);
  EXPECT_EQ(values(*p), (std::vector<double>{147.0, 90.75}));
}

// Hyper-dual check of the binary rule: W is the mixed derivative of
// f(a(t, s), b(t, s)) with each operand x + t·u + s·v + t·s·w.
TEST(HostMathKinds, BinaryMixedMatchesFiniteDifferences) {
  const double ua = 0.3, va = -0.8, wa = 0.5, ub = -0.6, vb = 0.9, wb = 0.2;
  for (const BinaryProbe& p : kBinaryProbes) {
    for (int mask = 0; mask < 4; ++mask) {
      const std::array<bool, 2> active{(mask & 1) != 0, (mask & 2) != 0};
      const MixedTangent lhs{scalar(p.a), scalar(ua), scalar(va), scalar(wa)};
      const MixedTangent rhs{scalar(p.b), scalar(ub), scalar(vb), scalar(wb)};
      const MixedTangent out = binary_math::numeric_mixed(p.kind, lhs, rhs, active, Shape{});
      const BinaryValueFn f = binary_math::value_function(p.kind);
      const double ka = active[0] ? 1.0 : 0.0, kb = active[1] ? 1.0 : 0.0;
      auto g = [&](double t, double s) {
        return f(p.a + ka * (t * ua + s * va + t * s * wa),
                 p.b + kb * (t * ub + s * vb + t * s * wb));
      };
      const double h = 1e-4;
      EXPECT_EQ(only(out.value), f(p.a, p.b));
      EXPECT_NEAR(only(out.tangent_u), (g(h, 0) - g(-h, 0)) / (2 * h), 1e-6);
      EXPECT_NEAR(only(out.tangent_v), (g(0, h) - g(0, -h)) / (2 * h), 1e-6);
      EXPECT_NEAR(only(out.mixed), (g(h, h) - g(h, -h) - g(-h, h) + g(-h, -h)) / (4 * h * h), 1e-5)
          << binary_math_debug(p.kind) << " mask " << mask;
    }
  }
}

TEST(HostMathKinds, BinaryMixedShapesAndInactiveOperands) {
  const MixedTangent lhs{DynamicTensor(Shape{2}, {2.0, 3.0}), scalar(1.0), scalar(1.0),
                         scalar(1.0)};
  const MixedTangent rhs{scalar(2.0), scalar(1.0), scalar(1.0), scalar(1.0)};
  const MixedTangent none =
      binary_math::numeric_mixed(BinaryMathKind::Pow, lhs, rhs, {false, false}, Shape{2});
  EXPECT_EQ(values(none.value), (std::vector<double>{4.0, 9.0}));
  EXPECT_EQ(values(none.tangent_u), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(none.mixed.shape(), (Shape{2}));
  // Fmod with the lhs active passes its parts through.
  const MixedTangent fm =
      binary_math::numeric_mixed(BinaryMathKind::Fmod, lhs, rhs, {true, false}, Shape{2});
  EXPECT_EQ(values(fm.tangent_u), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(values(fm.mixed), (std::vector<double>{1.0, 1.0}));
}

}  // namespace
}  // namespace karvel::tensor_ir
