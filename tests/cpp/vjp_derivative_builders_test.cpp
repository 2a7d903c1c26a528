// The elementwise and reduction derivative formulas both modes share: node
// order, exact constants and the guarded numerics at the points where a
// naive formula overflows or divides by zero.

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/derivative_builders.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::index_list;

// Flattens a tensor's storage into doubles in row-major order so results can be compared as plain
// vectors.
std::vector<double> values_of(const DynamicTensor& t) {
  return t.storage().to_vec();
}

// Builds a float64 tensor of the given shape from the listed values.
DynamicTensor f64(Shape shape, std::vector<double> values) {
  return DynamicTensor(std::move(shape), std::move(values));
}

// Values of `output` for x (and y) bound to the given vectors.
std::vector<double> run(const TensorIr& g, NodeId output, std::vector<double> x,
                        std::vector<double> y = {}) {
  // x is bound as a 1-D tensor of its own length. y is bound only when values are given, so
  // single-input graphs receive no extra input.
  TensorValueMap inputs{{"x", f64({x.size()}, x)}};
  if (!y.empty()) inputs.insert_or_assign("y", f64({y.size()}, y));
  return values_of(oracle::evaluate(g, output, inputs));
}

// Seventeen kinds express their chain factor through the function's value, so unary_math_chain
// must refuse them when no value node is passed.
TEST(DerivativeBuilders, ChainsThatNeedTheValueRefuseWithoutIt) {
  using K = UnaryMathKind;
  const K needs_value[] = {K::Exp,   K::Tanh, K::Tan,     K::Arcsin,  K::Arccos,  K::Arctan,
                           K::Sinh,  K::Cosh, K::Arcsinh, K::Arccosh, K::Arctanh, K::Log2,
                           K::Log10, K::Cbrt, K::Floor,   K::Ceil,    K::Round};
  for (K kind : needs_value) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, TensorDType::F64);
    EXPECT_EQ(error_message([&] { g.unary_math_chain(kind, x, std::nullopt); }),
              "the " + std::string(unary_math_name(kind)) + " derivative is formed from its value");
    // The refusal comes before any node is built, leaving only the input x.
    EXPECT_EQ(g.node_count(), 1u) << "nothing appended before the refusal";
  }
  // These seven kinds form their factor from x alone, so a missing value is accepted.
  for (K kind : {K::Log, K::Log1p, K::Expm1, K::Erf, K::Erfc, K::Sin, K::Cos}) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, TensorDType::F64);
    EXPECT_NO_THROW(g.unary_math_chain(kind, x, std::nullopt)) << unary_math_name(kind);
  }
}

TEST(DerivativeBuilders, UnaryJvpNodeOrder) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId t = g.input_typed("t", {2}, TensorDType::F64);
  // The four kinds whose chain needs no value build the chain first.
  auto [y1, d1] = g.unary_math_jvp(UnaryMathKind::Log1p, x, t);
  EXPECT_EQ(g.lower_text().substr(g.lower_text().find("%2 =")),
            "%2 = constant[value=1] : tensor<f64>\n"
            "%3 = add(%2, %0) : tensor<2xf64>\n"
            "%4 = log1p(%0) : tensor<2xf64>\n"
            "%5 = div(%1, %3) : tensor<2xf64>");
  EXPECT_EQ(y1, 4u);
  EXPECT_EQ(d1, std::optional<NodeId>(5));
  // Every other kind builds the value first; cos appends its zero after the
  // product.
  TensorIr h;
  NodeId hx = h.input_typed("x", {2}, TensorDType::F64);
  NodeId ht = h.input_typed("t", {2}, TensorDType::F64);
  // Cos builds cos(x), then sin(x), then t * sin(x). It then subtracts that product from a scalar
  // zero, giving -t sin(x).
  h.unary_math_jvp(UnaryMathKind::Cos, hx, ht);
  EXPECT_EQ(h.lower_text().substr(h.lower_text().find("%2 =")),
            "%2 = cos(%0) : tensor<2xf64>\n"
            "%3 = sin(%0) : tensor<2xf64>\n"
            "%4 = mul(%1, %3) : tensor<2xf64>\n"
            "%5 = constant[value=0] : tensor<f64>\n"
            "%6 = sub(%5, %4) : tensor<2xf64>");
  // Floor, ceil and round: a value and no tangent.
  TensorIr f;
  NodeId fx = f.input_typed("x", {2}, TensorDType::F64);
  NodeId ft = f.input_typed("t", {2}, TensorDType::F64);
  // Rounding kinds return only the value: the node count of 3 is the two inputs plus the round
  // node.
  EXPECT_FALSE(f.unary_math_jvp(UnaryMathKind::Round, fx, ft).second.has_value());
  EXPECT_EQ(f.node_count(), 3u);
}

TEST(DerivativeBuilders, ExactConstants) {
  // Builds the chain for a kind with its value supplied and returns the first scalar constant
  // appended. That constant must be weak float64. If no constant is found the result is NaN, so
  // the comparison that follows fails.
  auto constant_of = [](UnaryMathKind kind) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, TensorDType::F64);
    NodeId y = g.unary_math(x, kind);
    g.unary_math_chain(kind, x, y);
    for (const TensorNode& node : *g.nodes) {
      if (auto* c = std::get_if<ops::ScalarConstant>(&node.op)) {
        EXPECT_TRUE(node.weak);
        EXPECT_EQ(node.dtype, TensorDType::F64);
        return c->value;
      }
    }
    return std::numeric_limits<double>::quiet_NaN();
  };
  // Compared bit for bit so that a neighbouring double cannot pass as equal.
  EXPECT_EQ(std::bit_cast<uint64_t>(constant_of(UnaryMathKind::Log10)),
            std::bit_cast<uint64_t>(0.4342944819032518));
  EXPECT_NE(0.4342944819032518, 1.0 / std::log(10.0));  // one ulp above the quotient
  // The log2 factor is the double nearest 1/ln 2.
  EXPECT_EQ(constant_of(UnaryMathKind::Log2), 1.4426950408889634);
  // The cbrt factor is the double nearest 1/3, the exponent's coefficient.
  EXPECT_EQ(constant_of(UnaryMathKind::Cbrt), 0.3333333333333333);
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  // erf_derivative with scale -1 is a Mul whose left operand is the constant -1 times 2/sqrt(pi).
  NodeId d = g.erf_derivative(x, -1.0);
  auto* factor = std::get_if<ops::Mul>(&g.node(d).op);
  ASSERT_NE(factor, nullptr);
  EXPECT_EQ(std::get<ops::ScalarConstant>(g.node(factor->lhs).op).value, -1.1283791670955126);
}

// The arcsinh factor is 1/sqrt(1 + x^2). At x = ±1e200 squaring overflows, which would give 0. The
// built factor instead keeps about 1/|x|, so f * 1e200 is near 1 for both signs.
TEST(DerivativeBuilders, ScaledArcsinhStaysFinite) {
  TensorIr g;
  NodeId x = g.input_typed("x", {4}, TensorDType::F64);
  NodeId y = g.unary_math(x, UnaryMathKind::Arcsinh);
  UnaryChain chain = g.unary_math_chain(UnaryMathKind::Arcsinh, x, y);
  std::vector<double> f = run(g, chain.factor, {1e200, -1e200, 0.5, -3.0});
  EXPECT_NEAR(f[0] * 1e200, 1.0, 1e-15);
  EXPECT_NEAR(f[1] * 1e200, 1.0, 1e-15);
  // At x = 0.5, 1 + x^2 = 1.25; at x = -3 it is 10.
  EXPECT_DOUBLE_EQ(f[2], 1.0 / std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(f[3], 1.0 / std::sqrt(10.0));
}

// Both tangents are literal zeros: the base tangent 0.0 and the exponent tangent -0.0 cast to
// float32. The JVP then returns one weak scalar float64 zero instead of a [3] tensor, while the
// value keeps shape [3].
TEST(DerivativeBuilders, PowTangentsThatAreLiteralZeros) {
  TensorIr g;
  NodeId a = g.input_typed("x", {3}, TensorDType::F32);
  NodeId b = g.input_typed("y", {3}, TensorDType::F32);
  NodeId zero = g.scalar_constant(0.0);
  NodeId negative_zero = g.cast(g.scalar_constant(-0.0), TensorDType::F32);
  auto [v, t] = g.binary_math_jvp(BinaryMathKind::Pow, a, zero, b, negative_zero);
  const TensorNode& tangent = g.node(t);
  EXPECT_TRUE(std::holds_alternative<ops::ScalarConstant>(tangent.op));
  EXPECT_TRUE(tangent.shape.empty());
  EXPECT_TRUE(tangent.weak);
  EXPECT_EQ(tangent.dtype, TensorDType::F64);
  EXPECT_EQ(g.node(v).shape, (Shape{3}));
  // A NaN constant is not a zero tangent: the exponent partial is built.
  TensorIr h;
  NodeId ha = h.input_typed("x", {3}, TensorDType::F64);
  NodeId hb = h.input_typed("y", {3}, TensorDType::F64);
  auto [hv, ht] = h.binary_math_jvp(BinaryMathKind::Pow, ha, h.scalar_constant(0.0), hb,
                                    h.scalar_constant(std::nan("")));
  // The exponent tangent NaN compares unequal to zero, so the exponent partial is multiplied in
  // and the tangent is a Mul.
  EXPECT_TRUE(std::holds_alternative<ops::Mul>(h.node(ht).op));
}

TEST(DerivativeBuilders, PowPartialsAreGuarded) {
  // Base partial at x = 0 with a constant exponent 0.5: 0, not infinity.
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  // The base partial is y * x^(y-1). At x = 0 with y = 0.5 this would be 0.5 * 0^-0.5 = inf, and
  // it is masked to 0. At x = 4 it is 0.5/2 = 0.25, and at x = 1 it is 0.5.
  NodeId base = g.pow_base_derivative(x, g.scalar_constant(0.5));
  EXPECT_EQ(run(g, base, {0.0, 4.0, 1.0}), (std::vector<double>{0.0, 0.25, 0.5}));
  // A constant exponent 2: no mask, the result is 2 * x^1.
  TensorIr h;
  NodeId hx = h.input_typed("x", {3}, TensorDType::F64);
  NodeId two = h.pow_base_derivative(hx, h.scalar_constant(2.0));
  for (const TensorNode& node : *h.nodes) {
    EXPECT_FALSE(std::holds_alternative<ops::Compare>(node.op));
    EXPECT_FALSE(std::holds_alternative<ops::Where>(node.op));
  }
  // With exponent 2 the partial is 2 * x: 0, 3 and -4 for 0, 1.5 and -2.
  EXPECT_EQ(run(h, two, {0.0, 1.5, -2.0}), (std::vector<double>{0.0, 3.0, -4.0}));
  // A tensor exponent below 1 masks x = 0 only where the exponent is below 1.
  TensorIr m;
  NodeId mx = m.input_typed("x", {3}, TensorDType::F64);
  NodeId my = m.input_typed("y", {3}, TensorDType::F64);
  NodeId masked = m.pow_base_derivative(mx, my);
  // At x = 0 with y = 2 the unmasked formula already gives 0. At x = 2 with y = 0.5 it is 0.5 /
  // sqrt(2).
  std::vector<double> mv = run(m, masked, {0.0, 0.0, 2.0}, {0.5, 2.0, 0.5});
  EXPECT_EQ(mv[0], 0.0);
  EXPECT_EQ(mv[1], 0.0);
  EXPECT_DOUBLE_EQ(mv[2], 0.5 / std::sqrt(2.0));
  // Exponent partial: a constant base -2 is the constant 0 and nothing else;
  // a tensor base is 0 wherever it is <= 0.
  TensorIr e;
  NodeId ey = e.input_typed("y", {3}, TensorDType::F64);
  NodeId minus_two = e.scalar_constant(-2.0);
  const size_t before = e.node_count();
  // The exponent partial is x^y ln x. A constant base of -2 is at or below zero, so a single
  // constant 0 is appended.
  NodeId zero = e.pow_exponent_derivative(minus_two, ey);
  EXPECT_EQ(e.node_count(), before + 1);
  EXPECT_EQ(std::get<ops::ScalarConstant>(e.node(zero).op).value, 0.0);
  TensorIr t;
  NodeId tx = t.input_typed("x", {3}, TensorDType::F64);
  NodeId ty = t.input_typed("y", {3}, TensorDType::F64);
  NodeId partial = t.pow_exponent_derivative(tx, ty);
  // x = -1 and x = 0 give 0 instead of a NaN or infinite log. For x = 2 and y = 3 the partial is
  // 2^3 ln 2 = 8 ln 2.
  std::vector<double> p = run(t, partial, {-1.0, 0.0, 2.0}, {2.0, 3.0, 3.0});
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_DOUBLE_EQ(p[2], 8.0 * std::log(2.0));
}

TEST(DerivativeBuilders, ConstantExponentKeepsItsDtypeAndWeakFlag) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  // k is a strong float32 constant: 0.1 cast to float32.
  NodeId k = g.cast(g.scalar_constant(0.1), TensorDType::F32);
  g.pow_base_derivative(x, k);
  // The exponent k - 1 is appended directly as a float32 constant, its value
  // rounded through float32 (the cast of 0.1, minus 1, rounded again).
  bool found = false;
  for (const TensorNode& node : *g.nodes) {
    auto* c = std::get_if<ops::ScalarConstant>(&node.op);
    if (c && node.dtype == TensorDType::F32) {
      EXPECT_EQ(c->value, static_cast<double>(static_cast<float>(
                              static_cast<double>(static_cast<float>(0.1)) - 1.0)));
      EXPECT_FALSE(node.weak);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// The partials are x/(x^2 + y^2) for y and -y/(x^2 + y^2) for x. The origin and an infinite y both
// give 0, a NaN propagates, and (3, 4) gives 4/25 and -3/25.
TEST(DerivativeBuilders, Atan2PartialsAtTheEdges) {
  TensorIr g;
  NodeId y = g.input_typed("y", {5}, TensorDType::F64);
  NodeId x = g.input_typed("x", {5}, TensorDType::F64);
  auto [dy, dx] = g.atan2_partials(y, x);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  TensorValueMap inputs{{"y", f64({5}, {0.0, inf, nan, 3.0, 1e300})},
                        {"x", f64({5}, {0.0, 1.0, 1.0, 4.0, 1e300})}};
  std::vector<double> a = values_of(oracle::evaluate(g, dy, inputs));
  std::vector<double> b = values_of(oracle::evaluate(g, dx, inputs));
  EXPECT_EQ(a[0], 0.0);
  EXPECT_EQ(b[0], 0.0);
  EXPECT_EQ(a[1], 0.0);
  EXPECT_EQ(b[1], 0.0);
  EXPECT_TRUE(std::isnan(a[2]));
  EXPECT_TRUE(std::isnan(b[2]));
  EXPECT_DOUBLE_EQ(a[3], 4.0 / 25.0);
  EXPECT_DOUBLE_EQ(b[3], -3.0 / 25.0);
  // No overflow from squaring large operands.
  EXPECT_DOUBLE_EQ(a[4] * 1e300, 0.5);
  EXPECT_DOUBLE_EQ(b[4] * 1e300, -0.5);
}

// The divisor partial is minus the whole number of divisors that fmod removed. 7.5 and 2 give -3,
// and -7.5 and 2 give 3. For 0.3 and 0.1 the stored doubles make the true quotient fall just under
// 3, so fmod removes 2 and the partial is -2.
TEST(DerivativeBuilders, FmodDivisorPartialIsAWholeNumber) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  NodeId y = g.input_typed("y", {3}, TensorDType::F64);
  NodeId r = g.fmod(x, y);
  NodeId p = g.fmod_y_partial(x, y, r);
  EXPECT_EQ(run(g, p, {7.5, -7.5, 0.3}, {2.0, 2.0, 0.1}), (std::vector<double>{-3.0, 3.0, -2.0}));
}

TEST(DerivativeBuilders, ExtremumSharesTiesEqually) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  NodeId v = g.extremum_axis(x, 0, TensorExtremum::Max);
  NodeId c = g.input_typed("y", {1}, TensorDType::F64);
  // The cotangent input has shape [1] and is reshaped to a scalar to match the reduced output of
  // the axis-0 max.
  NodeId cotangent = g.reshape(c, {});
  NodeId r = g.extremum_axis_vjp(x, v, cotangent, 0);
  // The maximum 3 is tied at positions 0 and 1, so the cotangent 4 is split evenly: 2, 2, 0.
  EXPECT_EQ(run(g, r, {3.0, 3.0, 1.0}, {4.0}), (std::vector<double>{2.0, 2.0, 0.0}));
  // A NaN extremum matches no position: 0/0.
  std::vector<double> nan_case = run(g, r, {std::nan(""), 1.0, 2.0}, {1.0});
  for (double value : nan_case) EXPECT_TRUE(std::isnan(value));
  // Forward mode takes the mean of the tied tangents.
  TensorIr h;
  NodeId hx = h.input_typed("x", {3}, TensorDType::F64);
  NodeId ht = h.input_typed("y", {3}, TensorDType::F64);
  NodeId hv = h.extremum_axis(hx, 0, TensorExtremum::Min);
  NodeId tangent = h.extremum_axis_jvp(hx, hv, ht, 0);
  // The minimum 1 sits at positions 0 and 2, so the tangent is the mean of 2 and 4, which is 3.
  EXPECT_EQ(run(h, tangent, {1.0, 5.0, 1.0}, {2.0, 7.0, 4.0}), (std::vector<double>{3.0}));
}

TEST(DerivativeBuilders, GatherCotangentReversesRepeatedIndices) {
  TensorIr g;
  NodeId base = g.input_typed("x", {3}, TensorDType::F64);
  NodeId ct = g.input_typed("y", {4}, TensorDType::F64);
  // Gather indices [2, 0, 2, 1] contain the repeat 2. The cotangent is built as a ScatterAdd whose
  // indices and updates are both in reversed order.
  NodeId r = g.gather_cotangent(base, ct, index_list({2, 0, 2, 1}), 0);
  auto* scatter = std::get_if<ops::ScatterAdd>(&g.node(r).op);
  ASSERT_NE(scatter, nullptr);
  EXPECT_EQ(*scatter->indices, (std::vector<uint64_t>{1, 2, 0, 2}));
  auto* reversed = std::get_if<ops::Gather>(&g.node(scatter->updates).op);
  ASSERT_NE(reversed, nullptr);
  EXPECT_EQ(*reversed->indices, (std::vector<uint64_t>{3, 2, 1, 0}));
  // Traced: slot 0 gets ct[1] = 2, slot 1 gets ct[3] = 8, and slot 2 gets ct[0] + ct[2] = 1 + 4 =
  // 5.
  EXPECT_EQ(run(g, r, {0.0, 0.0, 0.0}, {1.0, 2.0, 4.0, 8.0}), (std::vector<double>{2.0, 8.0, 5.0}));
  // Without repeats the gather's own list is shared.
  TensorIr h;
  NodeId hb = h.input_typed("x", {3}, TensorDType::F64);
  NodeId hc = h.input_typed("y", {3}, TensorDType::F64);
  TensorIndexList own = index_list({2, 0, 1});
  NodeId plain = h.gather_cotangent(hb, hc, own, 0);
  // Without a repeat the ScatterAdd holds the very same list object. The count of 3 shows no
  // reversing Gather was added.
  EXPECT_EQ(std::get<ops::ScatterAdd>(h.node(plain).op).indices, own);
  EXPECT_EQ(h.node_count(), 3u);
}

TEST(DerivativeBuilders, ZerosAndSqrtDerivativeNodes) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  // The shape comes from the argument and the dtype from x; the zeros are strong.
  NodeId z = g.zeros_like_dtype({3, 2}, x);
  EXPECT_EQ(g.node(z).shape, (Shape{3, 2}));
  EXPECT_EQ(g.node(z).dtype, TensorDType::F32);
  EXPECT_FALSE(g.node(z).weak);
  // The derivative order is stored on the node as given, and the dtype follows the operand.
  NodeId d = g.sqrt_derivative(x, 7);
  EXPECT_EQ(std::get<ops::SqrtDerivative>(g.node(d).op).order, 7u);
  EXPECT_EQ(g.node(d).dtype, TensorDType::F32);
  NodeId mask = g.input_typed("m", {2}, TensorDType::Bool);
  // A bool operand is refused; any error message is accepted.
  EXPECT_NE(error_message([&] { g.sqrt_derivative(mask, 1); }), "<no error>");
}

}  // namespace
}  // namespace karvel::tensor_ir
