// Elementwise math kinds: value functions against reference values, first and
// second derivatives against finite differences, the numeric chain rule and
// the four-part second-order rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "host_test_util.h"
#include "support/error.h"
#include "tensor_ir/elementwise/math_kinds.h"

namespace karvel::tensor_ir {
namespace {

using namespace host_test;  // NOLINT(google-build-using-namespace)

// Wraps one value in a rank-0 tensor. The tests use it for the four parts of a scalar MixedTangent
// and for a tangent that must broadcast against a larger operand.
DynamicTensor scalar(double x) {
  return DynamicTensor(Shape{}, {x});
}
double only(const DynamicTensor& t) {
  return t.storage().get(0);
}

// Turns a loop counter into a kind. The loops below rely on codes 0 to 20 being the differentiable
// kinds and 21 to 23 being Floor, Ceil and Round, which is the order of the refs table near the
// end.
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
  // The general inputs lie inside (-1, 1), where Arcsin, Arccos, Arctanh and Log1p are defined.
  // The positive set exceeds 1, which Log, Log2, Log10 and Arccosh need.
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
      // EXPECT_DOUBLE_EQ allows a few units in the last place, so these reference values need not
      // match the platform library bit for bit. ValueFunctionsAreTheLibraryFunctions does the
      // bit-exact check.
      EXPECT_DOUBLE_EQ(f(c.x[i]), c.expected[i]) << unary_math_debug(c.kind) << " at " << c.x[i];
    }
    // The map kernel uses the same function.
    const DynamicTensor t(Shape{c.x.size()}, c.x);
    // Only the middle element is compared, and it is compared exactly, because the map kernel must
    // call the very same function.
    EXPECT_EQ(values(t.map_f64(f))[1], f(c.x[1]));
  }
}

TEST(HostMathKinds, RoundIsHalfToEven) {
  const UnaryValueFn round = unary_math::value_function(UnaryMathKind::Round);
  // Halves go to the even neighbour, and negative results that round to zero keep their sign; -0.0
  // equals 0.0 as a double, so the check below compares bits. 0.49999999999999994 is the largest
  // double below 0.5, where floor(x + 0.5) would give 1.0.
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

// Against the rule written out (floor, the distance to it, the parity of the
// lower neighbour, the sign of x) over halves, near-halves, both zeros, tiny
// values, values near 2^52 and ordinary ones; a NaN keeps its bits.
TEST(HostMathKinds, RoundMatchesTheHalfToEvenRule) {
  const UnaryValueFn round = unary_math::value_function(UnaryMathKind::Round);
  const auto rule = [](double x) {
    // At or above 2^52 in magnitude every double is an integer. The negated comparison also
    // returns NaN and both infinities as they are, so a NaN keeps its exact bits.
    if (!(std::fabs(x) < 4503599627370496.0)) return x;
    const double lower = std::floor(x);
    const double diff = x - lower;
    double r = lower;
    // Ties go to the even neighbour. For x = -2.5, lower = -3.0 and diff = 0.5; fmod(-3.0, 2.0) =
    // -1.0 is non-zero, so r = -2.0.
    if (diff > 0.5 || (diff == 0.5 && std::fmod(lower, 2.0) != 0.0)) r = lower + 1.0;
    // Restores the sign of a zero result. For x = -0.3, lower = -1.0, diff = 0.7 and r = 0.0,
    // which copysign turns into -0.0.
    return std::copysign(r, x);
  };
  std::vector<double> xs = {0.0,
                            -0.0,
                            5e-324,
                            -5e-324,
                            0.5,
                            -0.5,
                            4503599627370495.5,
                            -4503599627370495.5,
                            2251799813685247.5,
                            4503599627370496.0};
  // h·2^k for k from -3 to 59 gives exact halves (k = 0), fractions (k < 0) and integers beyond
  // 2^52 (large k). Each is added with its neighbours one ulp toward and away from zero, and every
  // value also with its negation.
  for (int k = -3; k < 60; ++k) {
    for (double h : {0.5, 1.5, 2.5}) {
      const double v = std::ldexp(h, k);
      for (double x : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
        xs.push_back(x);
        xs.push_back(-x);
      }
    }
  }
  // A fixed-seed linear congruential generator keeps the 20000 random inputs identical on every
  // run.
  uint64_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits of the state times 2^-53 give an exactly representable double in [0, 1).
    const double unit = static_cast<double>(state >> 11) * 0x1p-53;
    // Centres the value on [-0.5, 0.5) and scales it by 2^e with e from -8 to 55, reaching from
    // small fractions to values past 2^52.
    xs.push_back(std::ldexp(unit - 0.5, static_cast<int>(state % 64) - 8));
  }
  for (double x : xs) EXPECT_EQ(bits(round(x)), bits(rule(x))) << x;
  const double payload = std::bit_cast<double>(uint64_t{0xfff8000000abcdefULL});
  EXPECT_EQ(bits(round(payload)), bits(payload));
}

TEST(HostMathKinds, FoldScalar) {
  // fold_scalar returns an empty optional when it declines to fold. Here that means Log at zero,
  // at a negative input and at NaN.
  EXPECT_FALSE(unary_math::fold_scalar(UnaryMathKind::Log, 0.0));
  EXPECT_FALSE(unary_math::fold_scalar(UnaryMathKind::Log, -1.0));
  EXPECT_FALSE(unary_math::fold_scalar(UnaryMathKind::Log, kNaN));
  EXPECT_EQ(unary_math::fold_scalar(UnaryMathKind::Log, 1.0), 0.0);
  // Log1p outside its domain still folds, to NaN, so declining is specific to Log.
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
  // Both sets stay inside each kind's domain with a margin far wider than the steps used below
  // (1e-5 and 1e-4). So x ± h never leaves the domain.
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

// A central difference has O(h²) truncation error, about 1e-10 here. The relative tolerance of
// 1e-7 leaves room for rounding in f(x ± h).
TEST(HostMathKinds, DerivativesMatchFiniteDifferences) {
  for (int code = 0; code <= 20; ++code) {
    const UnaryMathKind kind = unary(code);
    const UnaryValueFn f = unary_math::value_function(kind);
    for (int w = 0; w < 3; ++w) {
      const double x = probe(kind, w);
      const double h = 1e-5;
      const double fd = (f(x + h) - f(x - h)) / (2 * h);
      // derivative takes y = f(x) as well as x because some closed forms, such as Exp and Tanh,
      // are written in terms of the value.
      double d = unary_math::derivative(kind, x, f(x));
      // For Cos, derivative returns sin(x) without the minus sign (see the closed-form table), so
      // it is negated before comparing.
      if (kind == UnaryMathKind::Cos) d = -d;  // the sign is applied by the callers
      EXPECT_NEAR(d, fd, 1e-7 * std::max(1.0, std::fabs(fd))) << unary_math_debug(kind) << " " << x;
    }
  }
  // Codes 21 to 23 report zero for both derivatives whatever x and y are.
  for (int code = 21; code <= 23; ++code) {
    EXPECT_EQ(unary_math::derivative(unary(code), 1.3, 1.0), 0.0);
    EXPECT_EQ(unary_math::second_derivative(unary(code), 1.3, 1.0), 0.0);
  }
}

TEST(HostMathKinds, SecondDerivativesMatchFiniteDifferences) {
  // These kinds have their own mixed formulas in numeric_mixed (see UnaryMixedCombinesInOrder),
  // and second_derivative returns 0.0 for them. They are checked for that value instead of against
  // differences.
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
  // At x = 1 the radicand (x + 1)(1 - x) is zero, so the result is 1 / sqrt(0) = +inf. At 1.5 the
  // radicand is negative and the square root gives NaN.
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Arcsin, 1.0, 0.0), kInf);
  EXPECT_TRUE(std::isnan(unary_math::derivative(UnaryMathKind::Arcsin, 1.5, 0.0)));
  // At x = 1 the Log10 and Log2 derivatives equal the constant numerators of their closed forms.
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Log10, 1.0, 0.0), 0.4342944819032518);
  EXPECT_EQ(unary_math::derivative(UnaryMathKind::Log2, 1.0, 0.0), 1.4426950408889634);
  // Log gives 1 / 0 = +inf at zero. Arccosh gives 1 / (sqrt(2)·sqrt(0)) = +inf at 1, and NaN at
  // 0.5 through sqrt(-0.5). Arctanh gives 1 / (2·0) = +inf at 1.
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
  // At -inf, sqrt(x + 1) is the square root of -inf, which is NaN for both derivative orders.
  EXPECT_TRUE(std::isnan(unary_math::derivative(UnaryMathKind::Arccosh, -kInf, 0.0)));
  EXPECT_TRUE(std::isnan(unary_math::second_derivative(UnaryMathKind::Arccosh, -kInf, 0.0)));
  // The Arcsinh second derivative is special-cased to 0.0 at the infinities. Otherwise r = 1 /
  // hypot(inf, 1) = 0, and the product with x would be 0·inf, which is NaN.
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
    // The rounding kinds carry no tangent, so numeric_chain returns an empty optional rather than
    // a zero tensor.
    EXPECT_FALSE(unary_math::numeric_chain(k, t, x, x.map_f64(unary_math::value_function(k))));
  }
  const DynamicTensor cosx = x.map_f64(unary_math::value_function(UnaryMathKind::Cos));
  const auto c = unary_math::numeric_chain(UnaryMathKind::Cos, t, x, cosx);
  ASSERT_TRUE(c);
  // Exact equality fixes the order of operations: the tangent is multiplied by sin(x) and then
  // negated, giving -(t·sin x).
  EXPECT_EQ(values(*c), (std::vector<double>{-(2.0 * std::sin(0.3)), -(-0.5 * std::sin(-1.2))}));
  const DynamicTensor ex = x.map_f64(unary_math::value_function(UnaryMathKind::Exp));
  const auto e = unary_math::numeric_chain(UnaryMathKind::Exp, t, x, ex);
  // The Exp chain multiplies the tangent by the given value tensor, t·exp(x).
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
    // Moves the input by u in t, by v in s and by w in the product t·s. This is the hyper-dual
    // form that numeric_mixed propagates.
    auto g = [&](double t, double s) { return f(x0 + t * u + s * v + t * s * w); };
    const double h = 1e-4;
    const double fd_u = (g(h, 0) - g(-h, 0)) / (2 * h);
    const double fd_v = (g(0, h) - g(0, -h)) / (2 * h);
    // The four-point stencil estimates ∂²g/∂t∂s = f'(x0)·w + f''(x0)·u·v with O(h²) error. Its
    // 1/(4h²) factor amplifies rounding, hence the looser relative tolerance.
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
  // Floor with non-zero tangents still yields zero derivative parts. The value is floor(1.5) = 1
  // and floor(-2.5) = -3.
  const MixedTangent out = unary_math::numeric_mixed(UnaryMathKind::Floor, in, Shape{2});
  EXPECT_EQ(values(out.value), (std::vector<double>{1.0, -3.0}));
  EXPECT_EQ(values(out.tangent_u), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(out.mixed.dtype(), TensorDType::F64);
  // All three zero parts share one storage list, so a single zero tensor serves as tangent_u,
  // tangent_v and mixed.
  EXPECT_TRUE(out.tangent_u.storage().shares_list_with(out.tangent_v.storage()));
  EXPECT_TRUE(out.tangent_u.storage().shares_list_with(out.mixed.storage()));
}

TEST(HostMathKinds, FmodAndItsPartial) {
  // The result takes the sign of the dividend: -7 mod 3 is -1 and 7 mod -3 is 1.
  EXPECT_EQ(elementwise::fmod(-7, 3), -1.0);
  EXPECT_EQ(elementwise::fmod(7, -3), 1.0);
  EXPECT_EQ(elementwise::fmod(5.5, 2), 1.5);
  EXPECT_EQ(elementwise::fmod(1e300, 3.3), 0.6893925374809653);
  // A negative zero dividend keeps its sign. A zero divisor or an infinite dividend gives NaN, and
  // an infinite divisor returns the dividend.
  EXPECT_EQ(bits(elementwise::fmod(-0.0, 5)), bits(-0.0));
  EXPECT_TRUE(std::isnan(elementwise::fmod(1, 0)));
  EXPECT_TRUE(std::isnan(elementwise::fmod(kInf, 2)));
  EXPECT_EQ(elementwise::fmod(2.5, -kInf), 2.5);

  // The partial in y is minus the rounded quotient (x - fmod(x, y)) / y. For (7, 3): fmod is 1 and
  // 6 / 3 = 2, giving -2. For (-7, 3): -6 / 3 = -2, giving 2. For (5.5, 2): 4 / 2 = 2, giving -2.
  EXPECT_EQ(elementwise::fmod_y_partial(7, 3), -2.0);
  EXPECT_EQ(elementwise::fmod_y_partial(-7, 3), 2.0);
  EXPECT_EQ(elementwise::fmod_y_partial(7, -3), 2.0);
  EXPECT_EQ(elementwise::fmod_y_partial(5.5, 2), -2.0);
  EXPECT_TRUE(std::isnan(elementwise::fmod_y_partial(1, 0)));
  EXPECT_TRUE(std::isnan(elementwise::fmod_y_partial(kInf, 2)));
  // fmod(3, inf) = 3, so the quotient is 0 / inf = +0, and negating it gives -0.0.
  EXPECT_EQ(bits(elementwise::fmod_y_partial(3, kInf)), bits(-0.0));
}

TEST(HostMathKinds, PowPartials) {
  // The base partial is y·x^(y-1), set to 0.0 at x = ±0 with y < 1, where x^(y-1) would be +inf.
  // At (0, 1) it is 0^0·1 = 1, at (0, 2) it is 0·2 = 0, and at (3, 2) it is 6.
  EXPECT_EQ(elementwise::pow_base_derivative(0, 0.5), 0.0);
  EXPECT_EQ(elementwise::pow_base_derivative(0, 1), 1.0);
  EXPECT_EQ(elementwise::pow_base_derivative(0, 2), 0.0);
  EXPECT_EQ(elementwise::pow_base_derivative(-0.0, 0.5), 0.0);
  EXPECT_EQ(elementwise::pow_base_derivative(3, 2), 6.0);
  EXPECT_TRUE(std::isnan(elementwise::pow_base_derivative(-2, 0.5)));
  // The exponent partial log(x)·x^y is 0.0 for x <= 0. NaN fails that comparison and propagates;
  // at (2, 3) the result is log 2 · 8.
  EXPECT_EQ(elementwise::pow_exponent_derivative(0, 3), 0.0);
  EXPECT_EQ(elementwise::pow_exponent_derivative(-2, 0.5), 0.0);
  EXPECT_TRUE(std::isnan(elementwise::pow_exponent_derivative(kNaN, 1)));
  EXPECT_EQ(elementwise::pow_exponent_derivative(2, 3), std::log(2.0) * 8.0);
  EXPECT_EQ(binary_math::value_function(BinaryMathKind::Pow)(2.0, 0.5), 1.4142135623730951);
  EXPECT_EQ(binary_math::value_function(BinaryMathKind::Atan2)(-2, 3), -0.5880026035475675);
}

// Partial 0 is b / (a² + b²) and partial 1 is -a / (a² + b²). Both are computed on operands
// divided by s = |a| + |b|.
TEST(HostMathKinds, Atan2Partials) {
  const BinaryValueFn dl = *binary_math::partial(BinaryMathKind::Atan2, 0);
  const BinaryValueFn dr = *binary_math::partial(BinaryMathKind::Atan2, 1);
  // A zero or infinite s gives 0.0 instead of 0/0 or inf/inf, while a NaN operand still gives NaN.
  EXPECT_EQ(dl(0, 0), 0.0);
  EXPECT_EQ(dr(0, 0), 0.0);
  EXPECT_EQ(dl(1, kInf), 0.0);
  EXPECT_EQ(dr(1, kInf), 0.0);
  EXPECT_TRUE(std::isnan(dl(kNaN, 1)));
  EXPECT_TRUE(std::isnan(dr(1, kNaN)));
  // At (1, 1): s = 2, p = q = 0.5 and r = 0.5, so q / r / s = 0.5, and the other partial is -0.5.
  EXPECT_EQ(dl(1, 1), 0.5);
  EXPECT_EQ(dr(1, 1), -0.5);
  // Scaling keeps huge and tiny operands finite: b / (a² + b²) = 1e-300 here.
  EXPECT_NEAR(dl(0.0, 1e300), 1e-300, 1e-312);
  // Here s = 1e-300, p = 1 and r = 1, giving -1 / 1e-300 = -1e300. Squaring a directly would
  // underflow to zero.
  EXPECT_NEAR(dr(1e-300, 0.0), -1e300, 1e288);
}

struct BinaryProbe {
  BinaryMathKind kind;
  double a, b;
};

// The Pow bases are positive, so log is defined. The Fmod points lie away from multiples of the
// divisor, where fmod jumps.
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
      // An empty partial means the derivative in that operand is the identity, 1, as for the Fmod
      // dividend.
      const double got = partial ? (*partial)(p.a, p.b) : 1.0;
      EXPECT_NEAR(got, fd[j], 1e-6) << binary_math_debug(p.kind) << " " << j;
    }
    // Second partials against differences of the first partials.
    for (int j = 0; j < 2; ++j) {
      const auto partial = binary_math::partial(p.kind, j);
      // pj is constantly 1 for an empty partial, so its differences are zero and second_partial
      // must report zero.
      auto pj = [&](double a, double b) { return partial ? (*partial)(a, b) : 1.0; };
      const double g = 1e-5;
      const double fd2[2] = {(pj(p.a + g, p.b) - pj(p.a - g, p.b)) / (2 * g),
                             (pj(p.a, p.b + g) - pj(p.a, p.b - g)) / (2 * g)};
      for (int i = 0; i < 2; ++i) {
        // second_partial(kind, j, i, a, b) is the derivative of partial j along operand i.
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
  // At (-2, 3) entry (0, 1) is x^(y-1) = 4, because the log term is dropped for x <= 0. The
  // entries led by the exponent partial are 0.0 there.
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, 0, 1, -2, 3), 4.0);
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, 1, 0, -2, 3), 0.0);
  EXPECT_EQ(binary_math::second_partial(BinaryMathKind::Pow, 1, 1, -2, 3), 0.0);
  // At (0, 1), y is not below 1, so the origin guard does not apply: 0^0 = 1 plus the dropped log
  // term gives 1.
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
  // The Fmod dividend partial is the identity, so no tensor is produced.
  EXPECT_FALSE(binary_math::numeric_partial(BinaryMathKind::Fmod, 0, a, b));
  const auto d = binary_math::numeric_partial(BinaryMathKind::Fmod, 1, a, b);
  ASSERT_TRUE(d);
  // The scalar b broadcasts. (7, 3) gives -2; (5.5, 3) has fmod 2.5 and (5.5 - 2.5) / 3 = 1,
  // giving -1.
  EXPECT_EQ(values(*d), (std::vector<double>{-2.0, -1.0}));
  const auto p = binary_math::numeric_partial(BinaryMathKind::Pow, 0, a, b);
  // y·x^(y-1) gives 3·49 = 147 and 3·30.25 = 90.75.
  EXPECT_EQ(values(*p), (std::vector<double>{147.0, 90.75}));
}

// Hyper-dual check of the binary rule: W is the mixed derivative of
// f(a(t, s), b(t, s)) with each operand x + t·u + s·v + t·s·w.
TEST(HostMathKinds, BinaryMixedMatchesFiniteDifferences) {
  const double ua = 0.3, va = -0.8, wa = 0.5, ub = -0.6, vb = 0.9, wb = 0.2;
  for (const BinaryProbe& p : kBinaryProbes) {
    // Bit 0 of the mask marks the lhs active and bit 1 the rhs, so all four combinations run,
    // including neither.
    for (int mask = 0; mask < 4; ++mask) {
      const std::array<bool, 2> active{(mask & 1) != 0, (mask & 2) != 0};
      const MixedTangent lhs{scalar(p.a), scalar(ua), scalar(va), scalar(wa)};
      const MixedTangent rhs{scalar(p.b), scalar(ub), scalar(vb), scalar(wb)};
      const MixedTangent out = binary_math::numeric_mixed(p.kind, lhs, rhs, active, Shape{});
      const BinaryValueFn f = binary_math::value_function(p.kind);
      // An inactive operand is modelled by dropping its perturbation from g, so its parts must not
      // reach the output.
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
  // With no active operand the value is still computed (2² = 4, 3² = 9). Every part is zero and
  // sized to the node shape [2], not to the rank-0 tangents.
  const MixedTangent none =
      binary_math::numeric_mixed(BinaryMathKind::Pow, lhs, rhs, {false, false}, Shape{2});
  EXPECT_EQ(values(none.value), (std::vector<double>{4.0, 9.0}));
  EXPECT_EQ(values(none.tangent_u), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(none.mixed.shape(), (Shape{2}));
  // Fmod with the lhs active passes its parts through.
  const MixedTangent fm =
      binary_math::numeric_mixed(BinaryMathKind::Fmod, lhs, rhs, {true, false}, Shape{2});
  // The Fmod lhs partial is absent, so the lhs parts are added unscaled and no second-order term
  // is added.
  EXPECT_EQ(values(fm.tangent_u), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(values(fm.mixed), (std::vector<double>{1.0, 1.0}));
}

// The closed forms of every derivative, written out in their order of
// operations and evaluated with the C library at run time (inputs are read
// through a volatile so nothing is folded at compile time). A different order
// of the products or quotients changes the last bits, so these compare bits.
struct DerivativeForm {
  UnaryMathKind kind;
  double (*first)(double x, double y);
  // Null for the kinds whose second_derivative is defined as 0.0.
  double (*second)(double x, double y);
};

// Cos lists sin(x) without the sign that callers apply. Exp, Log, Log1p, Sin and Cos carry no
// second form.
const DerivativeForm kDerivativeForms[] = {
    {UnaryMathKind::Exp, [](double, double y) { return y; }, nullptr},
    {UnaryMathKind::Log, [](double x, double) { return 1.0 / x; }, nullptr},
    {UnaryMathKind::Log1p, [](double x, double) { return 1.0 / (x + 1.0); }, nullptr},
    {UnaryMathKind::Expm1, [](double x, double) { return std::exp(x); },
     [](double x, double) { return std::exp(x); }},
    {UnaryMathKind::Erf, [](double x, double) { return std::exp(-(x * x)) * 1.1283791670955126; },
     [](double x, double) { return (std::exp(-(x * x)) * 1.1283791670955126) * (-2.0 * x); }},
    {UnaryMathKind::Erfc, [](double x, double) { return std::exp(-(x * x)) * -1.1283791670955126; },
     [](double x, double) { return (std::exp(-(x * x)) * -1.1283791670955126) * (-2.0 * x); }},
    {UnaryMathKind::Sin, [](double x, double) { return std::cos(x); }, nullptr},
    {UnaryMathKind::Cos, [](double x, double) { return std::sin(x); }, nullptr},
    {UnaryMathKind::Tanh, [](double, double y) { return 1.0 - y * y; },
     [](double, double y) { return (1.0 - y * y) * (-2.0 * y); }},
    {UnaryMathKind::Tan,
     [](double x, double) {
       const double t = std::tan(x);
       return t * t + 1.0;
     },
     [](double x, double) {
       const double t = std::tan(x);
       return (t * t + 1.0) * (t + t);
     }},
    {UnaryMathKind::Arcsin, [](double x, double) { return 1.0 / std::sqrt((x + 1.0) * (1.0 - x)); },
     [](double x, double) {
       // Writing the radicand as (x + 1)(1 - x) makes x = ±inf give -inf under the square root,
       // and so NaN.
       const double d = 1.0 / std::sqrt((x + 1.0) * (1.0 - x));
       return ((x * d) * d) * d;
     }},
    {UnaryMathKind::Arccos,
     [](double x, double) { return -1.0 / std::sqrt((x + 1.0) * (1.0 - x)); },
     [](double x, double) {
       const double d = -1.0 / std::sqrt((x + 1.0) * (1.0 - x));
       return ((x * d) * d) * d;
     }},
    {UnaryMathKind::Arctan, [](double x, double) { return 1.0 / (x * x + 1.0); },
     [](double x, double) {
       const double r = 1.0 / (x * x + 1.0);
       return ((-2.0 * x) * r) * r;
     }},
    {UnaryMathKind::Sinh, [](double x, double) { return std::cosh(x); },
     [](double x, double) { return std::sinh(x); }},
    {UnaryMathKind::Cosh, [](double x, double) { return std::sinh(x); },
     [](double x, double) { return std::cosh(x); }},
    {UnaryMathKind::Arcsinh, [](double x, double) { return 1.0 / std::hypot(x, 1.0); },
     [](double x, double) {
       // At ±inf the product below would be 0·inf, which is NaN, so the form returns 0.0 instead.
       if (x == kInf || x == -kInf) return 0.0;
       // hypot(x, 1) avoids the overflow of x² + 1 for large x.
       const double r = 1.0 / std::hypot(x, 1.0);
       return (((-r) * x) * r) * r;
     }},
    {UnaryMathKind::Arccosh,
     [](double x, double) { return 1.0 / (std::sqrt(x + 1.0) * std::sqrt(x - 1.0)); },
     [](double x, double) {
       // Splitting the root makes any x below 1 produce NaN through sqrt(x - 1) without forming x²
       // - 1.
       const double r = 1.0 / (std::sqrt(x + 1.0) * std::sqrt(x - 1.0));
       return (((-r) * x) * r) * r;
     }},
    {UnaryMathKind::Arctanh, [](double x, double) { return 1.0 / ((x + 1.0) * (1.0 - x)); },
     [](double x, double) {
       const double r = 1.0 / ((x + 1.0) * (1.0 - x));
       return ((x + x) * r) * r;
     }},
    {UnaryMathKind::Log2, [](double x, double) { return 1.4426950408889634 / x; },
     [](double x, double) { return -1.4426950408889634 / (x * x); }},
    {UnaryMathKind::Log10, [](double x, double) { return 0.4342944819032518 / x; },
     [](double x, double) { return -0.4342944819032518 / (x * x); }},
    {UnaryMathKind::Cbrt,
     [](double x, double) {
       const double c = std::cbrt(x);
       return 1.0 / ((3.0 * c) * c);
     },
     [](double x, double) {
       const double c = std::cbrt(x);
       const double r = 1.0 / ((3.0 * c) * c);
       // -2r² / c equals -(2/9)·x^(-5/3), the derivative of r = (1/3)·x^(-2/3).
       return ((-2.0 * r) * r) / c;
     }},
};

TEST(HostMathKinds, DerivativesMatchClosedFormsBitForBit) {
  // The points cover both zeros, the domain edges, a point just inside 1, extreme magnitudes, the
  // infinities and NaN. The volatile reads force every evaluation to happen at run time.
  volatile double points[] = {0.0,  -0.0, 1.0,   -1.0,   0.37,     -0.83, 2.9,   -3.7,
                              1e-9, 1e10, 1e300, -1e300, 0.999999, kInf,  -kInf, kNaN};
  for (const DerivativeForm& form : kDerivativeForms) {
    const UnaryValueFn f = unary_math::value_function(form.kind);
    for (const volatile double& p : points) {
      const double x = p;
      const double y = f(x);
      const double d = unary_math::derivative(form.kind, x, y);
      const double s = unary_math::second_derivative(form.kind, x, y);
      const double want_d = form.first(x, y);
      const double want_s = form.second ? form.second(x, y) : 0.0;
      // NaN payloads are not part of the contract; compare NaN-ness there.
      if (std::isnan(want_d)) {
        EXPECT_TRUE(std::isnan(d)) << unary_math_debug(form.kind) << " at " << x;
      } else {
        EXPECT_EQ(bits(d), bits(want_d)) << unary_math_debug(form.kind) << " at " << x;
      }
      if (std::isnan(want_s)) {
        EXPECT_TRUE(std::isnan(s)) << unary_math_debug(form.kind) << " at " << x;
      } else {
        EXPECT_EQ(bits(s), bits(want_s)) << unary_math_debug(form.kind) << " at " << x;
      }
    }
  }
}

TEST(HostMathKinds, BinarySecondPartialsMatchClosedFormsBitForBit) {
  // All 144 ordered pairs of these operands are checked for each of the four index pairs.
  volatile double operands[] = {0.0, -0.0, 1.0, -1.0, 0.3, -2.0, 2.7, 0.5, -0.5, 1e200, kInf, kNaN};
  for (const volatile double& pa : operands) {
    for (const volatile double& pb : operands) {
      const double a = pa, b = pb;
      // Atan2 on operands scaled by s = |a| + |b|.
      const double s = std::fabs(a) + std::fabs(b);
      double at[3];
      if (std::isnan(s)) {
        at[0] = at[1] = at[2] = kNaN;
      } else if (s == kInf || s == 0.0) {
        at[0] = at[1] = at[2] = 0.0;
      } else {
        const double p = a / s, q = b / s, r = p * p + q * q;
        // ∂²/∂a² is -2ab / (a² + b²)². at[1] is the mixed (a² - b²) / (a² + b²)², and at[2] is 2ab
        // / (a² + b²)².
        at[0] = ((((-2.0 * q) * p) / r / s) / r) / s;
        at[1] = (((p * p - q * q) / r / s) / r) / s;
        at[2] = ((((q + q) * p) / r / s) / r) / s;
      }
      // Pow with every entry 0.0 at x = ±0, y < 1.
      const double x = a, y = b;
      // At x = ±0 with y < 1, x^(y-1) is infinite, and every Pow entry is defined as 0.0.
      const bool origin = x == 0.0 && y < 1.0;
      const double p1 = std::pow(x, y - 1.0), pp = std::pow(x, y), l = std::log(x);
      double pw[2][2];
      // y(y-1)·x^(y-2), zeroed at x = ±0 whenever y < 2, where x^(y-2) would be infinite.
      pw[0][0] = (x == 0.0 && y - 1.0 < 1.0) ? 0.0 : (std::pow(x, (y - 1.0) - 1.0) * (y - 1.0)) * y;
      // d/dy of y·x^(y-1) is x^(y-1) + y·log(x)·x^(y-1), with the log term dropped for x <= 0.
      pw[0][1] = origin ? 0.0 : p1 + ((x <= 0.0 ? 0.0 : l * p1) * y);
      // d/dx of log(x)·x^y is x^y / x + y·x^(y-1)·log(x). The entry is 0.0 for x <= 0, like the
      // exponent partial.
      pw[1][0] = x <= 0.0 ? 0.0 : pp / x + ((std::pow(x, y - 1.0) * y) * l);
      pw[1][1] = x <= 0.0 ? 0.0 : (l * pp) * l;
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          const double got_a = binary_math::second_partial(BinaryMathKind::Atan2, j, i, a, b);
          const double got_p = binary_math::second_partial(BinaryMathKind::Pow, j, i, a, b);
          // Atan2 is indexed by j + i because its two mixed entries are equal.
          const double want_a = at[j + i], want_p = pw[j][i];
          if (std::isnan(want_a)) {
            EXPECT_TRUE(std::isnan(got_a)) << a << " " << b << " " << j << i;
          } else {
            EXPECT_EQ(bits(got_a), bits(want_a)) << a << " " << b << " " << j << i;
          }
          if (std::isnan(want_p)) {
            EXPECT_TRUE(std::isnan(got_p)) << a << " " << b << " " << j << i;
          } else {
            EXPECT_EQ(bits(got_p), bits(want_p)) << a << " " << b << " " << j << i;
          }
          // Fmod's second partials are +0.0 bit for bit, even at infinite or NaN operands.
          EXPECT_EQ(bits(binary_math::second_partial(BinaryMathKind::Fmod, j, i, a, b)), 0u);
        }
      }
      // First partials of atan2 and pow.
      if (!std::isnan(s) && s != kInf && s != 0.0) {
        const double p = a / s, q = b / s, r = p * p + q * q;
        EXPECT_EQ(bits((*binary_math::partial(BinaryMathKind::Atan2, 0))(a, b)), bits((q / r) / s));
        EXPECT_EQ(bits((*binary_math::partial(BinaryMathKind::Atan2, 1))(a, b)),
                  bits(((-p) / r) / s));
      }
      const double base = elementwise::pow_base_derivative(x, y);
      const double want_base = origin ? 0.0 : p1 * y;
      if (std::isnan(want_base)) {
        EXPECT_TRUE(std::isnan(base)) << x << " " << y;
      } else {
        EXPECT_EQ(bits(base), bits(want_base)) << x << " " << y;
      }
      const double ex = elementwise::pow_exponent_derivative(x, y);
      const double want_ex = x <= 0.0 ? 0.0 : l * pp;
      if (std::isnan(want_ex)) {
        EXPECT_TRUE(std::isnan(ex)) << x << " " << y;
      } else {
        EXPECT_EQ(bits(ex), bits(want_ex)) << x << " " << y;
      }
    }
  }
}

// The four-part rules combine whole tensors in a fixed order; recompute them
// per element from the scalar formulas.
TEST(HostMathKinds, UnaryMixedCombinesInOrder) {
  const std::vector<double> xs{0.37, 1.9, 0.61};
  const std::vector<double> us{0.7, -1.3, 2.1}, vs{-0.45, 0.9, 1.7}, ws{0.33, -0.2, 0.05};
  const MixedTangent in{DynamicTensor(Shape{3}, xs), DynamicTensor(Shape{3}, us),
                        DynamicTensor(Shape{3}, vs), DynamicTensor(Shape{3}, ws)};
  for (int code = 0; code <= 20; ++code) {
    const UnaryMathKind kind = unary(code);
    const UnaryValueFn f = unary_math::value_function(kind);
    const MixedTangent out = unary_math::numeric_mixed(kind, in, Shape{3});
    for (size_t e = 0; e < xs.size(); ++e) {
      const double x = xs[e], u = us[e], v = vs[e], w = ws[e];
      const double y = f(x);
      const double d = unary_math::derivative(kind, x, y);
      // Each element is rebuilt from scalars in the order numeric_mixed combines whole tensors.
      // The tangents are u·d and v·d, and the mixed part is formed from p and q.
      const double uv = u * v;
      double u2 = u * d, v2 = v * d;
      // The mixed term combines two products; when both are NaN, which of the
      // two NaNs the sum keeps depends on the operand order the compiler
      // picked, so only NaN-ness is fixed then.
      double p, q;
      char combine;
      switch (kind) {
        // Exp has f' = f'' = y, so the mixed term factors as (w + u·v)·y.
        case UnaryMathKind::Exp:
          p = w + uv, q = y, combine = '*';
          break;
        // Log and Log1p have f'' = -d², giving w·d - u·v·d².
        case UnaryMathKind::Log:
        case UnaryMathKind::Log1p:
          p = w * d, q = uv * (d * d), combine = '-';
          break;
        // Sin has f'' = -y, giving w·d - u·v·y.
        case UnaryMathKind::Sin:
          p = w * d, q = uv * y, combine = '-';
          break;
        // derivative returns sin(x) here, so both tangents are negated. With f'' = -y, the mixed
        // term is -(w·d) - u·v·y.
        case UnaryMathKind::Cos:
          u2 = -u2;
          v2 = -v2;
          p = -(w * d), q = uv * y, combine = '-';
          break;
        // The general rule is w·f'(x) + u·v·f''(x).
        default:
          p = w * d, q = uv * unary_math::second_derivative(kind, x, y), combine = '+';
      }
      const double w2 = combine == '*' ? p * q : combine == '-' ? p - q : p + q;
      const double mixed = values(out.mixed)[e];
      EXPECT_EQ(bits(values(out.value)[e]), bits(y)) << unary_math_debug(kind);
      EXPECT_EQ(bits(values(out.tangent_u)[e]), bits(u2)) << unary_math_debug(kind);
      EXPECT_EQ(bits(values(out.tangent_v)[e]), bits(v2)) << unary_math_debug(kind);
      if (std::isnan(p) && std::isnan(q)) {
        EXPECT_TRUE(std::isnan(mixed)) << unary_math_debug(kind);
      } else {
        EXPECT_EQ(bits(mixed), bits(w2)) << unary_math_debug(kind);
      }
    }
  }
}

TEST(HostMathKinds, BinaryMixedAccumulatesInOrder) {
  const double a = 1.37, b = 2.71;
  const double u[2] = {0.3, -0.61}, v[2] = {-0.83, 0.97}, w[2] = {0.51, 0.23};
  const MixedTangent lhs{scalar(a), scalar(u[0]), scalar(v[0]), scalar(w[0])};
  const MixedTangent rhs{scalar(b), scalar(u[1]), scalar(v[1]), scalar(w[1])};
  for (BinaryMathKind kind : {BinaryMathKind::Pow, BinaryMathKind::Atan2, BinaryMathKind::Fmod}) {
    for (int mask = 0; mask < 4; ++mask) {
      const std::array<bool, 2> active{(mask & 1) != 0, (mask & 2) != 0};
      // Sums run over the active operands in index order, so comparing bits also fixes the order
      // of the additions.
      double U = 0.0, V = 0.0, W = 0.0;
      for (int j = 0; j < 2; ++j) {
        if (!active[j]) continue;
        const auto partial = binary_math::partial(kind, j);
        // An absent partial is the identity, so the operand's parts are added unscaled and no
        // second-order term follows.
        if (!partial) {
          U = U + u[j];
          V = V + v[j];
          W = W + w[j];
          continue;
        }
        const double p = (*partial)(a, b);
        U = U + u[j] * p;
        V = V + v[j] * p;
        W = W + w[j] * p;
        if (kind == BinaryMathKind::Fmod) continue;
        for (int i = 0; i < 2; ++i) {
          // Pairs the u part of operand j with the v part of each active operand i, weighted by
          // the derivative of partial j along i.
          if (active[i]) W = W + (u[j] * v[i]) * binary_math::second_partial(kind, j, i, a, b);
        }
      }
      const MixedTangent out = binary_math::numeric_mixed(kind, lhs, rhs, active, Shape{2});
      // The value keeps the operands' rank-0 shape, while the derivative parts take the node shape
      // passed in.
      EXPECT_EQ(out.value.shape(), (Shape{}));
      EXPECT_EQ(out.mixed.shape(), (Shape{2}));
      EXPECT_EQ(bits(only(out.value)), bits(binary_math::value_function(kind)(a, b)));
      EXPECT_EQ(bits(only(out.tangent_u)), bits(U)) << binary_math_debug(kind) << mask;
      EXPECT_EQ(bits(only(out.tangent_v)), bits(V)) << binary_math_debug(kind) << mask;
      EXPECT_EQ(bits(only(out.mixed)), bits(W)) << binary_math_debug(kind) << mask;
    }
  }
}

// Every kind maps to its C library function (Round: nearbyint in the default
// rounding mode, which is ties-to-even), checked bit for bit at ordinary and
// special points, against the library called at run time.
TEST(HostMathKinds, ValueFunctionsAreTheLibraryFunctions) {
  using Ref = double (*)(double);
  // Entry k is the library function for kind code k; Round maps to nearbyint.
  const Ref refs[kUnaryMathKindCount] = {
      [](double x) { return std::exp(x); },   [](double x) { return std::log(x); },
      [](double x) { return std::log1p(x); }, [](double x) { return std::expm1(x); },
      [](double x) { return std::erf(x); },   [](double x) { return std::erfc(x); },
      [](double x) { return std::sin(x); },   [](double x) { return std::cos(x); },
      [](double x) { return std::tanh(x); },  [](double x) { return std::tan(x); },
      [](double x) { return std::asin(x); },  [](double x) { return std::acos(x); },
      [](double x) { return std::atan(x); },  [](double x) { return std::sinh(x); },
      [](double x) { return std::cosh(x); },  [](double x) { return std::asinh(x); },
      [](double x) { return std::acosh(x); }, [](double x) { return std::atanh(x); },
      [](double x) { return std::log2(x); },  [](double x) { return std::log10(x); },
      [](double x) { return std::cbrt(x); },  [](double x) { return std::floor(x); },
      [](double x) { return std::ceil(x); },  [](double x) { return std::nearbyint(x); },
  };
  volatile double points[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              0.5,
                              -0.5,
                              2.5,
                              -2.5,
                              0.37,
                              -0.83,
                              3.7,
                              -27.0,
                              1e-300,
                              1e300,
                              -1e300,
                              4503599627370495.5,
                              -2251799813685248.5,
                              kInf,
                              -kInf,
                              kNaN};
  for (int code = 0; code < kUnaryMathKindCount; ++code) {
    const UnaryMathKind kind = unary(code);
    const UnaryValueFn f = unary_math::value_function(kind);
    for (const volatile double& p : points) {
      const double x = p;
      const double want = refs[code](x);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(f(x))) << unary_math_debug(kind) << " at " << x;
      } else {
        EXPECT_EQ(bits(f(x)), bits(want)) << unary_math_debug(kind) << " at " << x;
      }
      const std::optional<double> folded = unary_math::fold_scalar(kind, x);
      // Only Log declines to fold, and only for x not above zero, a test NaN also fails. Every
      // other fold must equal the run-time value bit for bit.
      if (kind == UnaryMathKind::Log && !(x > 0.0)) {
        EXPECT_FALSE(folded) << x;
      } else {
        ASSERT_TRUE(folded) << unary_math_debug(kind) << " at " << x;
        EXPECT_EQ(bits(*folded), bits(f(x))) << unary_math_debug(kind) << " at " << x;
      }
    }
  }
  // The fmod partial is minus the quotient rounded half to even.
  for (const volatile double& pa : points) {
    for (const volatile double& pb : points) {
      const double x = pa, y = pb;
      // Minus the quotient left after removing the remainder, rounded half to even. Zero divisors
      // and infinite dividends make fmod NaN, and the NaN carries through.
      const double want = -std::nearbyint((x - std::fmod(x, y)) / y);
      const double got = elementwise::fmod_y_partial(x, y);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << x << " " << y;
      } else {
        EXPECT_EQ(bits(got), bits(want)) << x << " " << y;
      }
    }
  }
}

// The zero parts are sized by the node's shape; an overflowing shape fails
// with the element-count message and nothing else.
TEST(HostMathKinds, MixedZeroPartsReportElementCountOverflow) {
  const MixedTangent in{scalar(1.5), scalar(1.0), scalar(1.0), scalar(1.0)};
  // 2^32 · 2^32 = 2^64 elements is one past the largest 64-bit count, so sizing the zero parts
  // must fail.
  const Shape huge{uint64_t{1} << 32, uint64_t{1} << 32};
  // Floor must build its zero parts at the node shape. The Pow call with both operands active must
  // fail with the same message.
  EXPECT_EQ(error_message([&] { unary_math::numeric_mixed(UnaryMathKind::Floor, in, huge); }),
            "tensor element count overflows usize");
  EXPECT_EQ(error_message([&] {
              binary_math::numeric_mixed(BinaryMathKind::Pow, in, in, {true, true}, huge);
            }),
            "tensor element count overflows usize");
}

}  // namespace
}  // namespace karvel::tensor_ir
