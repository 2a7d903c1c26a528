/*
 * Evaluates the elementwise math kinds on float64 values and differentiates them to first and
 * second order. Unary kinds use three parallel tables indexed by the kind's numeric code, and
 * code() guards every lookup. Binary kinds are dispatched by switch: atan2 works on operands
 * scaled by |a| + |b|, and pow's partials are zeroed where the base would make them infinite or
 * undefined. The tensor-level functions apply these per-element functions through
 * DynamicTensor::elementwise. They combine tangents by the second-order chain rule w′ = f′·w +
 * f″·u·v.
 */
#include "tensor_ir/elementwise/math_kinds.h"

#include <array>
#include <cmath>
#include <limits>

#include "support/error.h"
#include "support/round.h"

namespace karvel::tensor_ir {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 2/√π, the factor in the derivatives of erf and erfc.
constexpr double kTwoOverSqrtPi = 1.1283791670955126;
// log2(e) = 1/ln 2, so d/dx log2 x = kLog2E / x.
constexpr double kLog2E = 1.4426950408889634;
// The nearest float64 to log10(e), one unit in the last place above 1/ln(10).
constexpr double kLog10E = 0.4342944819032518;

// Round to nearest, ties to the even neighbour, independent of the current
// rounding mode; the sign of a zero result follows x (-0.5 gives -0.0).
double round_half_even(double x) {
  // 2^52 is the magnitude from which every double is already an integer. NaN fails the comparison
  // and so also comes back unchanged. Ties example: 2.5 gives 2.0 and 3.5 gives 4.0.
  if (!(std::fabs(x) < 4503599627370496.0)) return x;  // NaN, infinities, integers
  // The IEEE round-to-integral with ties to even, which keeps the sign of a
  // zero result and does not depend on the rounding mode.
  return support::round_ties_even(x);
}

// ---- value functions, in code order ----

double v_exp(double x) {
  return std::exp(x);
}
double v_log(double x) {
  return std::log(x);
}
double v_log1p(double x) {
  return std::log1p(x);
}
double v_expm1(double x) {
  return std::expm1(x);
}
double v_erf(double x) {
  return std::erf(x);
}
double v_erfc(double x) {
  return std::erfc(x);
}
double v_sin(double x) {
  return std::sin(x);
}
double v_cos(double x) {
  return std::cos(x);
}
double v_tanh(double x) {
  return std::tanh(x);
}
double v_tan(double x) {
  return std::tan(x);
}
double v_asin(double x) {
  return std::asin(x);
}
double v_acos(double x) {
  return std::acos(x);
}
double v_atan(double x) {
  return std::atan(x);
}
double v_sinh(double x) {
  return std::sinh(x);
}
double v_cosh(double x) {
  return std::cosh(x);
}
double v_asinh(double x) {
  return std::asinh(x);
}
double v_acosh(double x) {
  return std::acosh(x);
}
double v_atanh(double x) {
  return std::atanh(x);
}
double v_log2(double x) {
  return std::log2(x);
}
double v_log10(double x) {
  return std::log10(x);
}
double v_cbrt(double x) {
  return std::cbrt(x);
}
double v_floor(double x) {
  return std::floor(x);
}
double v_ceil(double x) {
  return std::ceil(x);
}
double v_round(double x) {
  return round_half_even(x);
}

// Indexed by code(kind), so the order must follow UnaryMathKind, and the other two tables list the
// kinds in the same order. Floor, Ceil and Round must stay in the last three positions for
// has_no_derivative.
constexpr std::array<UnaryValueFn, kUnaryMathKindCount> kValue = {
    v_exp,   v_log,   v_log1p, v_expm1, v_erf,  v_erfc,  v_sin,  v_cos,
    v_tanh,  v_tan,   v_asin,  v_acos,  v_atan, v_sinh,  v_cosh, v_asinh,
    v_acosh, v_atanh, v_log2,  v_log10, v_cbrt, v_floor, v_ceil, v_round,
};

// ---- first derivatives (x input, y value) ----

double d_arcsin(double x) {
  // 1/√(1 − x²) with 1 − x² factored as (x + 1)(1 − x). At x = ±1 this is 1/0 = +inf, and outside
  // [−1, 1] the root is NaN.
  return 1.0 / std::sqrt((x + 1.0) * (1.0 - x));
}
double d_arccos(double x) {
  return -1.0 / std::sqrt((x + 1.0) * (1.0 - x));
}
double r_arccosh(double x) {
  // Splitting the root keeps the result NaN below −1, where (x + 1)(x − 1) alone would be
  // positive. At x = 1 it is +inf.
  return 1.0 / (std::sqrt(x + 1.0) * std::sqrt(x - 1.0));
}
double r_arctanh(double x) {
  // 1/(1 − x²) in factored form, which is +inf at both x = 1 and x = −1.
  return 1.0 / ((x + 1.0) * (1.0 - x));
}
double r_arctan(double x) {
  return 1.0 / (x * x + 1.0);
}
double r_cbrt(double c) {
  // Takes c = cbrt(x) and returns 1/(3c²), the derivative 1/(3·x^(2/3)). For x = 8, c = 2 and the
  // result is 1/12.
  return 1.0 / ((3.0 * c) * c);
}

double zero2(double, double) {
  return 0.0;
}
double d1_exp(double, double y) {
  // Reads the output, since exp′ = exp; the caller's y must be this kind's value at x.
  return y;
}
double d1_log(double x, double) {
  return 1.0 / x;
}
double d1_log1p(double x, double) {
  return 1.0 / (x + 1.0);
}
double d1_expm1(double x, double) {
  return std::exp(x);
}
double d1_erf(double x, double) {
  return std::exp(-x * x) * kTwoOverSqrtPi;
}
double d1_erfc(double x, double) {
  return std::exp(-x * x) * (-kTwoOverSqrtPi);
}
double d1_sin(double x, double) {
  return std::cos(x);
}
double d1_cos(double x, double) {
  return std::sin(x);
}
double d1_tanh(double, double y) {
  // tanh′ = 1 − tanh², taken from the value y rather than recomputed.
  return 1.0 - y * y;
}
double d1_tan(double x, double) {
  const double t = std::tan(x);
  return t * t + 1.0;
}
double d1_arcsin(double x, double) {
  return d_arcsin(x);
}
double d1_arccos(double x, double) {
  return d_arccos(x);
}
double d1_arctan(double x, double) {
  return r_arctan(x);
}
double d1_sinh(double x, double) {
  return std::cosh(x);
}
double d1_cosh(double x, double) {
  return std::sinh(x);
}
double d1_arcsinh(double x, double) {
  // 1/√(x² + 1) via hypot, which avoids overflowing x·x. For x = 1e200 the result is 1e-200 rather
  // than 1/√inf = 0.
  return 1.0 / std::hypot(x, 1.0);
}
double d1_arccosh(double x, double) {
  return r_arccosh(x);
}
double d1_arctanh(double x, double) {
  return r_arctanh(x);
}
double d1_log2(double x, double) {
  return kLog2E / x;
}
double d1_log10(double x, double) {
  return kLog10E / x;
}
double d1_cbrt(double x, double) {
  return r_cbrt(std::cbrt(x));
}

// The zero2 entries for Floor, Ceil and Round are skipped by numeric_chain and numeric_mixed,
// which test has_no_derivative first.
constexpr std::array<BinaryValueFn, kUnaryMathKindCount> kDerivative = {
    d1_exp,     d1_log,     d1_log1p,  d1_expm1,  d1_erf,    d1_erfc, d1_sin,  d1_cos,
    d1_tanh,    d1_tan,     d1_arcsin, d1_arccos, d1_arctan, d1_sinh, d1_cosh, d1_arcsinh,
    d1_arccosh, d1_arctanh, d1_log2,   d1_log10,  d1_cbrt,   zero2,   zero2,   zero2,
};

// ---- second derivatives; 0.0 for the kinds with their own mixed rule ----

double d2_expm1(double x, double) {
  return std::exp(x);
}
double d2_erf(double x, double) {
  return (std::exp(-x * x) * kTwoOverSqrtPi) * (-2.0 * x);
}
double d2_erfc(double x, double) {
  return (std::exp(-x * x) * (-kTwoOverSqrtPi)) * (-2.0 * x);
}
double d2_tanh(double, double y) {
  return (1.0 - y * y) * (-2.0 * y);
}
double d2_tan(double x, double) {
  const double t = std::tan(x);
  return (t * t + 1.0) * (t + t);
}
double d2_arcsin(double x, double) {
  const double d = d_arcsin(x);
  // arcsin″ = x/(1 − x²)^(3/2) = x·d³. With arccos's negative d, the same product gives −x/(1 −
  // x²)^(3/2).
  return ((x * d) * d) * d;
}
double d2_arccos(double x, double) {
  const double d = d_arccos(x);
  return ((x * d) * d) * d;
}
double d2_arctan(double x, double) {
  const double r = r_arctan(x);
  return ((-2.0 * x) * r) * r;
}
double d2_sinh(double x, double) {
  return std::sinh(x);
}
double d2_cosh(double x, double) {
  return std::cosh(x);
}
double d2_arcsinh(double x, double) {
  // At ±inf, r is 0 and −r·x is 0·inf = NaN, so the limit 0 is returned instead.
  if (std::isinf(x)) return 0.0;
  const double r = 1.0 / std::hypot(x, 1.0);
  return (((-r) * x) * r) * r;
}
double d2_arccosh(double x, double) {
  const double r = r_arccosh(x);
  // arccosh″ = −x/(x² − 1)^(3/2) = −x·r³.
  return (((-r) * x) * r) * r;
}
double d2_arctanh(double x, double) {
  const double r = r_arctanh(x);
  // arctanh″ = 2x/(1 − x²)² = 2x·r².
  return ((x + x) * r) * r;
}
double d2_log2(double x, double) {
  return -kLog2E / (x * x);
}
double d2_log10(double x, double) {
  return -kLog10E / (x * x);
}
double d2_cbrt(double x, double) {
  const double c = std::cbrt(x);
  const double r = r_cbrt(c);
  // cbrt″ = −2/(9x^(5/3)). With r = 1/(3c²), r²/c = 1/(9c⁵). For x = 8: r = 1/12, so r²/c = 1/288
  // and the result is −1/144.
  return ((-2.0 * r) * r) / c;
}

// Exp, Log, Log1p, Sin and Cos hold zero2 because numeric_mixed gives each of them its own case.
constexpr std::array<BinaryValueFn, kUnaryMathKindCount> kSecondDerivative = {
    zero2,      zero2,      zero2,     d2_expm1,  d2_erf,    d2_erfc, zero2,   zero2,
    d2_tanh,    d2_tan,     d2_arcsin, d2_arccos, d2_arctan, d2_sinh, d2_cosh, d2_arcsinh,
    d2_arccosh, d2_arctanh, d2_log2,   d2_log10,  d2_cbrt,   zero2,   zero2,   zero2,
};

size_t code(UnaryMathKind kind) {
  const auto c = static_cast<size_t>(kind);
  // A single bound check serves all three tables; an enum value outside the list casts to a code
  // at or past the count.
  if (c >= kUnaryMathKindCount) throw Panic("unknown unary math kind");
  return c;
}

bool has_no_derivative(UnaryMathKind kind) {
  // True for codes 21 to 23, the last three table positions (floor, ceil, round).
  return static_cast<int>(kind) > 20;
}

// ---- binary kinds ----

// The atan2 derivatives on operands scaled by s = |a| + |b|, so squaring
// neither overflows nor underflows: NaN when s is NaN, 0.0 when s is +inf or
// +0 (the origin), else f(s, p, q, r) with p = a / s, q = b / s and
// r = p·p + q·q.
template <class F>
double atan2_scaled(double a, double b, F f) {
  const double s = std::fabs(a) + std::fabs(b);
  if (std::isnan(s)) return kNaN;
  if (std::isinf(s) || s == 0.0) return 0.0;
  const double p = a / s;
  const double q = b / s;
  // Because |p| + |q| = 1, r lies in [0.5, 1], so dividing by r below cannot overflow.
  const double r = p * p + q * q;
  return f(s, p, q, r);
}

double atan2_lhs_partial(double a, double b) {
  // ∂/∂a atan2(a, b) = b/(a² + b²). For a = 3, b = 4: s = 7, q/r = (4/7)/(25/49) = 28/25, and
  // dividing by s gives 4/25.
  return atan2_scaled(a, b, [](double s, double, double q, double r) { return (q / r) / s; });
}

double atan2_rhs_partial(double a, double b) {
  // ∂/∂b = −a/(a² + b²); for a = 3, b = 4 this is −3/25.
  return atan2_scaled(a, b, [](double s, double p, double, double r) { return ((-p) / r) / s; });
}

// Second partials of atan2 depend on j + i only.
template <int Sum>
double atan2_second(double a, double b) {
  return atan2_scaled(a, b, [](double s, double p, double q, double r) {
    double num;
    if constexpr (Sum == 0) {
      num = (-2.0 * q) * p;
    } else if constexpr (Sum == 1) {
      num = p * p - q * q;
    } else {
      num = (q + q) * p;
    }
    // Alternating divisions by r and s return num/(a² + b²)² on the original scale. The numerator
    // is −2ab for Sum 0, a² − b² for Sum 1 and 2ab for Sum 2; a = 3, b = 4 with Sum 0 gives
    // −24/625.
    return (((num / r) / s) / r) / s;
  });
}

double pow_00(double x, double y) {
  // ∂²/∂x² = y(y − 1)·x^(y − 2). The guard covers y < 2 at x = ±0, where the power would be
  // infinite: x = 0, y = 1.5 gives 0.0 instead of pow(0, −0.5) = inf.
  if (x == 0.0 && (y - 1.0) < 1.0) return 0.0;
  return (std::pow(x, (y - 1.0) - 1.0) * (y - 1.0)) * y;
}

double pow_01(double x, double y) {
  // At x = ±0 with y < 1 the base partial is guarded to 0.0, so is its
  // derivative (P1 alone would be +inf there).
  if (x == 0.0 && y < 1.0) return 0.0;
  // ∂/∂y of y·x^(y − 1), which is x^(y − 1)·(1 + y·ln x).
  const double p1 = std::pow(x, y - 1.0);
  // ln x is undefined for x ≤ 0, so the logarithmic term is dropped there.
  const double term = x <= 0.0 ? 0.0 : std::log(x) * p1;
  return p1 + (term * y);
}

double pow_10(double x, double y) {
  if (x <= 0.0) return 0.0;
  // ∂/∂x of ln x·x^y, the exponent partial, taken term by term. The x ≤ 0 guard matches
  // pow_exponent_derivative.
  return std::pow(x, y) / x + ((std::pow(x, y - 1.0) * y) * std::log(x));
}

double pow_11(double x, double y) {
  if (x <= 0.0) return 0.0;
  const double l = std::log(x);
  // ∂²/∂y² = (ln x)²·x^y.
  return (l * std::pow(x, y)) * l;
}

BinaryValueFn second_partial_fn(BinaryMathKind kind, int j, int i) {
  switch (kind) {
    case BinaryMathKind::Pow:
      // j selects the partial and i the operand it is differentiated by. Any nonzero j or i counts
      // as 1 here, so second_partial checks both first.
      if (j == 0) return i == 0 ? pow_00 : pow_01;
      return i == 0 ? pow_10 : pow_11;
    case BinaryMathKind::Atan2:
      switch (j + i) {
        case 0:
          return atan2_second<0>;
        case 1:
          return atan2_second<1>;
        default:
          return atan2_second<2>;
      }
    case BinaryMathKind::Fmod:
      // Both fmod partials are piecewise constant, so every second partial is 0.0.
      return zero2;
  }
  throw Panic("unknown binary math kind");
}

double b_pow(double x, double y) {
  return std::pow(x, y);
}
double b_atan2(double a, double b) {
  return std::atan2(a, b);
}
double b_fmod(double x, double y) {
  return elementwise::fmod(x, y);
}

void check_operand(int operand) {
  if (operand != 0 && operand != 1) throw Panic("binary math operand must be 0 or 1");
}

}  // namespace

// ---- free per-element functions ----

namespace elementwise {

double fmod(double x, double y) {
  return std::fmod(x, y);
}

double fmod_y_partial(double x, double y) {
  // Between jumps, fmod(x, y) = x − n·y, so ∂/∂y = −n. Dividing (x − fmod) by y recovers n, and
  // rounding makes it an integer. Example: x = 7, y = 2 gives fmod 1, (7 − 1)/2 = 3, result −3.
  return -round_half_even((x - std::fmod(x, y)) / y);
}

double pow_base_derivative(double x, double y) {
  // x = 0, y = 0.5 would give 0.5·pow(0, −0.5) = inf. y = 1 at x = 0 still gives pow(0, 0)·1 = 1.
  if (x == 0.0 && y < 1.0) return 0.0;
  return std::pow(x, y - 1.0) * y;
}

double pow_exponent_derivative(double x, double y) {
  // log(0) is −inf and the log of a negative is NaN, so x ≤ 0 returns 0.0 instead.
  if (x <= 0.0) return 0.0;
  return std::log(x) * std::pow(x, y);
}

}  // namespace elementwise

// ---- unary kinds ----

namespace unary_math {

UnaryValueFn value_function(UnaryMathKind kind) {
  return kValue[code(kind)];
}

std::optional<double> fold_scalar(UnaryMathKind kind, double x) {
  // Only Log is screened. Other kinds fold to whatever the value function returns; Log2 at −1
  // folds to NaN.
  if (kind == UnaryMathKind::Log && !(x > 0.0)) return std::nullopt;
  return kValue[code(kind)](x);
}

double derivative(UnaryMathKind kind, double x, double y) {
  return kDerivative[code(kind)](x, y);
}

double second_derivative(UnaryMathKind kind, double x, double y) {
  return kSecondDerivative[code(kind)](x, y);
}

std::optional<DynamicTensor> numeric_chain(UnaryMathKind kind, const DynamicTensor& tangent,
                                           const DynamicTensor& input,
                                           const DynamicTensor& output) {
  if (has_no_derivative(kind)) return std::nullopt;
  // d holds f′ per element, computed from the input and the stored output that the exp and tanh
  // entries read.
  const DynamicTensor d = input.elementwise(output, kDerivative[code(kind)]);
  DynamicTensor r = tangent.mul(d);
  // The Cos entry is +sin x, so negating the product yields −sin x·tangent.
  if (kind == UnaryMathKind::Cos) return r.neg();
  return r;
}

MixedTangent numeric_mixed(UnaryMathKind kind, const MixedTangent& input,
                           std::span<const uint64_t> shape) {
  const DynamicTensor& x = input.value;
  const DynamicTensor& u = input.tangent_u;
  const DynamicTensor& v = input.tangent_v;
  const DynamicTensor& w = input.mixed;
  // The value comes first because the derivative entries and the Exp, Sin and Cos rules read y.
  DynamicTensor y = x.map_f64(kValue[code(kind)]);
  if (has_no_derivative(kind)) {
    // Floor, Ceil and Round have zero derivative wherever it exists. All three tangent parts are
    // copies of one zero tensor sized by shape.
    const DynamicTensor zero = DynamicTensor::filled(Shape(shape.begin(), shape.end()), 0.0);
    return MixedTangent{std::move(y), zero, zero, zero};
  }
  const DynamicTensor d = x.elementwise(y, kDerivative[code(kind)]);
  DynamicTensor du = u.mul(d);
  DynamicTensor dv = v.mul(d);
  const DynamicTensor uv = u.mul(v);
  switch (kind) {
    case UnaryMathKind::Exp: {
      // exp″ = exp, so w′ = (w + uv)·y.
      DynamicTensor w2 = w.add(uv).mul(y);
      return MixedTangent{std::move(y), std::move(du), std::move(dv), std::move(w2)};
    }
    case UnaryMathKind::Log:
    case UnaryMathKind::Log1p: {
      // For both kinds f″ = −f′² (−1/x² and −1/(1 + x)²), so w′ = w·d − uv·d².
      DynamicTensor w2 = w.mul(d).sub(uv.mul(d.mul(d)));
      return MixedTangent{std::move(y), std::move(du), std::move(dv), std::move(w2)};
    }
    case UnaryMathKind::Sin: {
      // sin″ = −sin = −y.
      DynamicTensor w2 = w.mul(d).sub(uv.mul(y));
      return MixedTangent{std::move(y), std::move(du), std::move(dv), std::move(w2)};
    }
    case UnaryMathKind::Cos: {
      DynamicTensor u2 = du.neg();
      DynamicTensor v2 = dv.neg();
      // cos′ = −d and cos″ = −y, so w′ = −w·d − uv·y, and the first-order parts are negated too.
      DynamicTensor w2 = w.mul(d).neg().sub(uv.mul(y));
      return MixedTangent{std::move(y), std::move(u2), std::move(v2), std::move(w2)};
    }
    default: {
      // The remaining kinds read f″ from the second-derivative table.
      const DynamicTensor s = x.elementwise(y, kSecondDerivative[code(kind)]);
      DynamicTensor w2 = w.mul(d).add(uv.mul(s));
      return MixedTangent{std::move(y), std::move(du), std::move(dv), std::move(w2)};
    }
  }
}

}  // namespace unary_math

// ---- binary kinds ----

namespace binary_math {

BinaryValueFn value_function(BinaryMathKind kind) {
  switch (kind) {
    case BinaryMathKind::Pow:
      return b_pow;
    case BinaryMathKind::Atan2:
      return b_atan2;
    case BinaryMathKind::Fmod:
      return b_fmod;
  }
  throw Panic("unknown binary math kind");
}

std::optional<BinaryValueFn> partial(BinaryMathKind kind, int operand) {
  check_operand(operand);
  switch (kind) {
    case BinaryMathKind::Pow:
      return operand == 0 ? elementwise::pow_base_derivative : elementwise::pow_exponent_derivative;
    case BinaryMathKind::Atan2:
      return operand == 0 ? atan2_lhs_partial : atan2_rhs_partial;
    case BinaryMathKind::Fmod:
      if (operand == 0) return std::nullopt;
      return elementwise::fmod_y_partial;
  }
  throw Panic("unknown binary math kind");
}

std::optional<DynamicTensor> numeric_partial(BinaryMathKind kind, int operand,
                                             const DynamicTensor& lhs, const DynamicTensor& rhs) {
  const std::optional<BinaryValueFn> f = partial(kind, operand);
  if (!f) return std::nullopt;
  return lhs.elementwise(rhs, *f);
}

double second_partial(BinaryMathKind kind, int j, int i, double a, double b) {
  check_operand(j);
  check_operand(i);
  return second_partial_fn(kind, j, i)(a, b);
}

MixedTangent numeric_mixed(BinaryMathKind kind, const MixedTangent& lhs, const MixedTangent& rhs,
                           std::array<bool, 2> active, std::span<const uint64_t> shape) {
  // The three sums start from zeros of the given shape. An operand whose active flag is clear
  // therefore adds nothing, and with both clear the tangents stay zero.
  const DynamicTensor zero = DynamicTensor::filled(Shape(shape.begin(), shape.end()), 0.0);
  DynamicTensor U = zero;
  DynamicTensor V = zero;
  DynamicTensor W = zero;
  const MixedTangent* ops[2] = {&lhs, &rhs};
  const DynamicTensor& a = lhs.value;
  const DynamicTensor& b = rhs.value;
  // Accumulates U = Σ p_j·u_j, V = Σ p_j·v_j and W = Σ p_j·w_j + Σ s_ji·u_j·v_i over the active j
  // and i.
  for (int j = 0; j < 2; ++j) {
    if (!active[j]) continue;
    const MixedTangent& oj = *ops[j];
    if (kind == BinaryMathKind::Fmod && j == 0) {
      // The partial is exactly 1 and there is no second-order term.
      U = U.add(oj.tangent_u);
      V = V.add(oj.tangent_v);
      W = W.add(oj.mixed);
      continue;
    }
    // The dereference relies on (Fmod, 0), the only absent partial, having been handled above.
    const DynamicTensor p = a.elementwise(b, *partial(kind, j));
    U = U.add(oj.tangent_u.mul(p));
    V = V.add(oj.tangent_v.mul(p));
    W = W.add(oj.mixed.mul(p));
    // fmod's second partials are all zero, so the inner loop would add nothing.
    if (kind == BinaryMathKind::Fmod) continue;
    for (int i = 0; i < 2; ++i) {
      if (!active[i]) continue;
      const DynamicTensor s = a.elementwise(b, second_partial_fn(kind, j, i));
      // u comes from operand j and v from operand i, so the pairs (0, 1) and (1, 0) both
      // contribute, each with its own second partial.
      W = W.add(oj.tangent_u.mul(ops[i]->tangent_v).mul(s));
    }
  }
  // The value uses both operands' values regardless of the active flags.
  DynamicTensor value = a.elementwise(b, value_function(kind));
  return MixedTangent{std::move(value), std::move(U), std::move(V), std::move(W)};
}

}  // namespace binary_math

}  // namespace karvel::tensor_ir
