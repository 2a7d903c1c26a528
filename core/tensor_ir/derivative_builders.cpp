// The elementwise and reduction derivative formulas shared by reverse and
// forward mode. Node order and operand order are part of what these build:
// the derived graphs are compared node by node, so each formula appends
// exactly the nodes written here, in this order.

#include "tensor_ir/derivative_builders.h"

#include <cmath>
#include <memory>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"

namespace karvel::tensor_ir {
namespace {

using Form = UnaryChain::Form;

// A float64 value as a node of `dtype` holds it.
double in_dtype(double value, TensorDType dtype) {
  // F32 rounds the value through float, so for example 0.1 becomes 0.100000001490116119384765625;
  // Bool maps any nonzero value to 1. The return after the switch covers enum values outside the
  // three listed dtypes.
  switch (dtype) {
    case TensorDType::F32:
      return static_cast<double>(static_cast<float>(value));
    case TensorDType::Bool:
      return value != 0.0 ? 1.0 : 0.0;  // NaN is nonzero
    case TensorDType::F64:
      return value;
  }
  return value;
}

// The kinds whose derivative is read off (or needs) the value node.
bool needs_value(UnaryMathKind kind) {
  // This test depends on the declaration order in dtype.h: every kind from Tan onward counts, plus
  // Exp and Tanh. Only Log, Log1p, Expm1, Erf, Erfc, Sin and Cos can be built without a value
  // node, and a kind added after Tan would demand one.
  return kind == UnaryMathKind::Exp || kind == UnaryMathKind::Tanh ||
         static_cast<int>(kind) >= static_cast<int>(UnaryMathKind::Tan);
}

// A zero tangent is a literal rank-0 zero, possibly behind casts.
bool literal_zero(const TensorIr& ir, NodeId t) {
  // scalar_constant_value sees through casts, so a rank-0 zero cast to another dtype still counts
  // as a zero tangent.
  std::optional<double> value = ir.scalar_constant_value(t);
  return value && *value == 0.0;
}

}  // namespace

// ---- Unary maths ----

UnaryChain TensorIr::unary_math_chain(UnaryMathKind kind, NodeId x, std::optional<NodeId> y) {
  using K = UnaryMathKind;
  // unary_math_jvp passes no value only for Log1p, Expm1, Erf and Erfc, and none of these needs
  // one, so this throw is reached only by other callers.
  if (needs_value(kind) && !y) {
    throw Error(fmt::format("the {} derivative is formed from its value", unary_math_name(kind)));
  }
  // Each call appends a fresh constant node, so two c(1.0) calls make two nodes, and the order of
  // the calls is part of the node order.
  auto c = [&](double v) { return scalar_constant(v); };
  switch (kind) {
    case K::Exp:
      // The derivative of exp is its value y, so the value node itself is the factor.
      return {Form::Multiply, *y};
    case K::Log:
      // The Divide form yields t / x, with no reciprocal node.
      return {Form::Divide, x};
    case K::Log1p: {
      NodeId c1 = c(1.0);
      return {Form::Divide, add(c1, x)};
    }
    case K::Expm1:
      return {Form::Multiply, unary_math(x, K::Exp)};
    case K::Erf:
      return {Form::Multiply, erf_derivative(x, 1.0)};
    case K::Erfc:
      return {Form::Multiply, erf_derivative(x, -1.0)};
    case K::Sin:
      return {Form::Multiply, unary_math(x, K::Cos)};
    case K::Cos:
      // The NegatedMultiply form makes apply_unary_chain append t * sin(x), then a zero, then 0 -
      // product.
      return {Form::NegatedMultiply, unary_math(x, K::Sin)};
    case K::Tanh: {
      NodeId c1 = c(1.0);
      // tanh' = 1 - y^2, built from the value node.
      NodeId s = mul(*y, *y);
      return {Form::Multiply, sub(c1, s)};
    }
    case K::Tan: {
      NodeId c1 = c(1.0);
      // tan' = 1 + y^2, built from the value node.
      NodeId s = mul(*y, *y);
      return {Form::Multiply, add(c1, s)};
    }
    case K::Arcsin:
    case K::Arccos: {
      // (1 - x)(1 + x) rather than 1 - x^2 keeps precision near |x| = 1.
      NodeId c1 = c(1.0);
      NodeId a = sub(c1, x);
      NodeId b = add(c1, x);
      NodeId p = mul(a, b);
      NodeId r = sqrt(p);
      // Arcsin takes 1/r and Arccos takes -1/r; the -1 constant is appended only on the Arccos
      // path.
      if (kind == K::Arcsin) return {Form::Multiply, div(c1, r)};
      NodeId m = c(-1.0);
      return {Form::Multiply, div(m, r)};
    }
    case K::Arctan: {
      NodeId c1 = c(1.0);
      NodeId s = mul(x, x);
      NodeId d = add(c1, s);
      return {Form::Multiply, div(c1, d)};
    }
    case K::Sinh:
      return {Form::Multiply, unary_math(x, K::Cosh)};
    case K::Cosh:
      return {Form::Multiply, unary_math(x, K::Sinh)};
    case K::Arcsinh: {
      // 1/sqrt(1 + x^2) without squaring a large x: where |x| > 1 the
      // formula runs on 1/|x| and divides by |x| once more.
      NodeId c1 = c(1.0);
      NodeId m = c(-1.0);
      NodeId z = c(0.0);
      // s is |x| where |x| > 1 and 1 elsewhere, and u is 1/|x| or x. For x = 3: s = 3, inv = 1/3,
      // u = 1/3, d = 10/9, and inv / sqrt(d) = 1/sqrt(10). For x = 0.5: s = 1, inv = 1, u = 0.5,
      // and the result is 1/sqrt(1.25).
      NodeId gt = compare(x, c1, TensorComparison::Greater);
      NodeId lt = compare(x, m, TensorComparison::Less);
      NodeId out = logical_or(gt, lt);
      NodeId n = sub(z, x);
      NodeId w = where_select(lt, n, c1);
      NodeId s = where_select(gt, x, w);
      NodeId inv = div(c1, s);
      NodeId u = where_select(out, inv, x);
      NodeId q = mul(u, u);
      NodeId d = add(c1, q);
      NodeId r = sqrt(d);
      return {Form::Multiply, div(inv, r)};
    }
    case K::Arccosh: {
      NodeId c1 = c(1.0);
      // 1/sqrt(x^2 - 1) is built as 1/(sqrt(x - 1) * sqrt(x + 1)), taking the two square roots
      // separately.
      NodeId a = sub(x, c1);
      NodeId b = add(x, c1);
      NodeId ra = sqrt(a);
      NodeId rb = sqrt(b);
      NodeId p = mul(ra, rb);
      return {Form::Multiply, div(c1, p)};
    }
    case K::Arctanh: {
      NodeId c1 = c(1.0);
      // 1/(1 - x^2) is built as 1/((1 - x)(1 + x)), the same factoring as arcsin.
      NodeId a = sub(c1, x);
      NodeId b = add(c1, x);
      NodeId p = mul(a, b);
      return {Form::Multiply, div(c1, p)};
    }
    case K::Log2: {
      // d/dx log2(x) = log2(e)/x = 1/(x ln 2).
      NodeId k = c(1.4426950408889634);  // log2(e)
      return {Form::Multiply, div(k, x)};
    }
    case K::Log10: {
      // log10(e) correctly rounded, one ulp above the float64 quotient 1/ln(10).
      NodeId k = c(0.4342944819032518);
      return {Form::Multiply, div(k, x)};
    }
    case K::Cbrt: {
      // With y = cbrt(x), the derivative of x^(1/3) is 1/(3 y^2).
      NodeId s = mul(*y, *y);
      NodeId k = c(0.3333333333333333);
      return {Form::Multiply, div(k, s)};
    }
    case K::Floor:
    case K::Ceil:
    case K::Round:
      // The factor 0 is never read, because apply_unary_chain returns no tangent for NoDerivative.
      return {Form::NoDerivative, 0};
  }
  // This return is reached only for enum values outside the declared kinds.
  return {Form::NoDerivative, 0};
}

std::optional<NodeId> TensorIr::apply_unary_chain(const UnaryChain& chain, NodeId t) {
  // Per the header, the tangent is always the left operand. The NoDerivative form appends no
  // nodes.
  switch (chain.form) {
    case Form::NoDerivative:
      return std::nullopt;
    case Form::Multiply:
      return mul(t, chain.factor);
    case Form::NegatedMultiply: {
      NodeId p = mul(t, chain.factor);
      NodeId zero = scalar_constant(0.0);
      // This form appends three nodes, in this order: the product, a fresh zero, and the
      // subtraction.
      return sub(zero, p);
    }
    case Form::Divide:
      return div(t, chain.factor);
  }
  return std::nullopt;
}

// Builds sign * 2/sqrt(pi) * exp(-x^2); a sign of -1 gives erfc's derivative. The nodes are
// appended in this order: square, zero, negation, exp, constant, product.
NodeId TensorIr::erf_derivative(NodeId x, double sign) {
  NodeId s = mul(x, x);
  NodeId z = scalar_constant(0.0);
  NodeId n = sub(z, s);
  NodeId e = unary_math(n, UnaryMathKind::Exp);
  NodeId c = scalar_constant(sign * 1.1283791670955126);  // 2/sqrt(pi)
  return mul(c, e);
}

std::pair<NodeId, std::optional<NodeId>> TensorIr::unary_math_jvp(UnaryMathKind kind, NodeId x,
                                                                  NodeId tangent) {
  using K = UnaryMathKind;
  UnaryChain chain;
  NodeId y;
  // For these four kinds the chain's nodes come before the value node. For every other kind the
  // value node comes first, because the chain reads it. Swapping these branches changes the node
  // order.
  if (kind == K::Log1p || kind == K::Expm1 || kind == K::Erf || kind == K::Erfc) {
    chain = unary_math_chain(kind, x, std::nullopt);
    y = unary_math(x, kind);
  } else {
    y = unary_math(x, kind);
    chain = unary_math_chain(kind, x, y);
  }
  return {y, apply_unary_chain(chain, tangent)};
}

// ---- Binary maths ----

std::pair<NodeId, NodeId> TensorIr::binary_math_jvp(BinaryMathKind kind, NodeId a, NodeId ta,
                                                    NodeId b, NodeId tb) {
  switch (kind) {
    // The value node is appended first. A literal-zero tangent skips its term entirely, so a
    // constant operand adds no derivative nodes; if both tangents are zero, only a fresh zero is
    // returned.
    case BinaryMathKind::Pow: {
      NodeId v = binary_math(a, b, BinaryMathKind::Pow);
      bool a_zero = literal_zero(*this, ta);
      bool b_zero = literal_zero(*this, tb);
      if (a_zero && b_zero) return {v, scalar_constant(0.0)};
      std::optional<NodeId> t1;
      if (!a_zero) {
        NodeId pb = pow_base_derivative(a, b);
        t1 = mul(ta, pb);
        // If only the base tangent is nonzero, the exponent derivative is never built.
        if (b_zero) return {v, *t1};
      }
      NodeId pe = pow_exponent_derivative(a, b);
      NodeId t2 = mul(tb, pe);
      if (a_zero) return {v, t2};
      return {v, add(*t1, t2)};
    }
    case BinaryMathKind::Atan2: {
      // Unlike Pow and Fmod, the partials are built before the value node.
      auto [pa, pb] = atan2_partials(a, b);
      NodeId t1 = mul(ta, pa);
      NodeId t2 = mul(tb, pb);
      NodeId v = binary_math(a, b, BinaryMathKind::Atan2);
      return {v, add(t1, t2)};
    }
    case BinaryMathKind::Fmod: {
      // fmod's partial with respect to a is 1, so ta is added without a product node.
      NodeId v = binary_math(a, b, BinaryMathKind::Fmod);
      NodeId p = fmod_y_partial(a, b, v);
      NodeId t2 = mul(tb, p);
      return {v, add(ta, t2)};
    }
  }
  // This throw is reached only for enum values outside the three kinds.
  throw Panic("unknown binary maths kind");
}

// The sink receives each wanted operand's cotangent right after that cotangent is built: position
// 0 for the left operand, 1 for the right. An unwanted operand builds nothing. value is read only
// by Fmod.
void TensorIr::binary_math_vjp(BinaryMathKind kind, NodeId a, NodeId b, NodeId value, NodeId g,
                               bool left_wanted, bool right_wanted, BinaryMathSink& sink) {
  switch (kind) {
    case BinaryMathKind::Pow:
      if (left_wanted) {
        NodeId pb = pow_base_derivative(a, b);
        sink(0, mul(g, pb));
      }
      if (right_wanted) {
        NodeId pe = pow_exponent_derivative(a, b);
        sink(1, mul(g, pe));
      }
      return;
    case BinaryMathKind::Atan2: {
      auto [pa, pb] = atan2_partials(a, b);
      if (left_wanted) sink(0, mul(g, pa));
      if (right_wanted) sink(1, mul(g, pb));
      return;
    }
    case BinaryMathKind::Fmod:
      // The left partial is 1, so g itself is sent and no node is appended.
      if (left_wanted) sink(0, g);
      if (right_wanted) {
        NodeId p = fmod_y_partial(a, b, value);
        sink(1, mul(g, p));
      }
      return;
  }
}

// Builds y * x^(y - 1), masked to 0 where x = 0 and y < 1. Example with constant y = 0.5: the mask
// is x == 0, the base becomes 1 there, and 1^-0.5 * 0.5 is replaced by 0; elsewhere the result is
// 0.5 * x^-0.5. A constant y >= 1 (or NaN) gets no mask.
NodeId TensorIr::pow_base_derivative(NodeId x, NodeId y) {
  NodeId z = scalar_constant(0.0);
  NodeId c1 = scalar_constant(1.0);
  std::optional<double> k = scalar_constant_value(y);
  std::optional<NodeId> mask;
  if (k) {
    // x^(k - 1) is infinite at x = 0 for k < 1; NaN is not below 1.
    if (*k < 1.0) mask = compare(x, z, TensorComparison::Equal);
  } else {
    NodeId e = compare(x, z, TensorComparison::Equal);
    NodeId l = compare(y, c1, TensorComparison::Less);
    mask = logical_and(e, l);
  }
  // Replacing x with 1 under the mask keeps the masked pow finite, so its result can be
  // overwritten.
  NodeId base = mask ? where_select(*mask, c1, x) : x;
  NodeId exponent;
  if (k) {
    const TensorNode& exponent_node = node(y);
    TensorDType dtype = exponent_node.dtype;
    bool weak = exponent_node.weak;
    // The exponent k - 1 is folded into one constant that carries y's dtype and weak flag, rounded
    // by in_dtype, rather than the default weak float64.
    exponent = push_node(ops::ScalarConstant{in_dtype(*k - 1.0, dtype)}, Shape{}, dtype, weak);
  } else {
    // This is a second fresh 1.0, distinct from c1, which keeps the node order fixed.
    NodeId c1b = scalar_constant(1.0);
    exponent = sub(y, c1b);
  }
  NodeId p = binary_math(base, exponent, BinaryMathKind::Pow);
  NodeId d = mul(y, p);
  return mask ? where_select(*mask, z, d) : d;
}

// Builds x^y * ln x. A constant base k <= 0 yields a plain zero. A constant k > 0 folds ln k into
// one constant of x's dtype; for example, k = 2 gives about 0.693.
NodeId TensorIr::pow_exponent_derivative(NodeId x, NodeId y) {
  std::optional<double> k = scalar_constant_value(x);
  if (k && *k <= 0.0) return scalar_constant(0.0);
  if (k) {
    const TensorNode& base_node = node(x);
    TensorDType dtype = base_node.dtype;
    bool weak = base_node.weak;
    NodeId ln = push_node(ops::ScalarConstant{in_dtype(std::log(*k), dtype)}, Shape{}, dtype, weak);
    NodeId p = binary_math(x, y, BinaryMathKind::Pow);
    return mul(p, ln);
  }
  // Where x <= 0 the base becomes 1, so x^y * ln x is 1 * 0 there.
  NodeId z = scalar_constant(0.0);
  NodeId c1 = scalar_constant(1.0);
  // A non-constant base is replaced by 1 wherever x <= 0.
  NodeId c = compare(x, z, TensorComparison::LessEqual);
  NodeId xs = where_select(c, c1, x);
  NodeId p = binary_math(xs, y, BinaryMathKind::Pow);
  NodeId ln = unary_math(xs, UnaryMathKind::Log);
  return mul(p, ln);
}

// Returns the partials with respect to y and then x. Example y = 3, x = 4: s = 7, xn = 4/7, yn =
// 3/7, d = 25/49, dy = (4/7)/(25/49)/7 = 4/25 and dx = -3/25.
std::pair<NodeId, NodeId> TensorIr::atan2_partials(NodeId y, NodeId x) {
  // x/(x^2 + y^2) and -y/(x^2 + y^2) on inputs scaled by s = |x| + |y|, so
  // neither square overflows or underflows; 0 where s is 0 or infinite.
  using C = TensorComparison;
  NodeId z = scalar_constant(0.0);
  NodeId c1 = scalar_constant(1.0);
  NodeId cx = compare(x, z, C::Less);
  NodeId nx = sub(z, x);
  NodeId ax = where_select(cx, nx, x);
  NodeId cy = compare(y, z, C::Less);
  NodeId ny = sub(z, y);
  NodeId ay = where_select(cy, ny, y);
  NodeId s = add(ax, ay);
  NodeId e = compare(s, z, C::Equal);
  NodeId fin = isfinite(s);
  NodeId nf = logical_not(fin);
  // s == s is false only for NaN, so a NaN s is not marked bad and propagates.
  NodeId same = compare(s, s, C::Equal);
  NodeId inf = logical_and(nf, same);
  NodeId bad = logical_or(e, inf);
  // Where s is bad, sc = 1, xs = ys = 0 and dd = 1, so both partials come out 0 without dividing
  // by 0.
  NodeId sc = where_select(bad, c1, s);
  NodeId xs = where_select(bad, z, x);
  NodeId ys = where_select(bad, z, y);
  NodeId xn = div(xs, sc);
  NodeId yn = div(ys, sc);
  NodeId q = mul(xn, xn);
  NodeId r = mul(yn, yn);
  NodeId d = add(q, r);
  NodeId dd = where_select(bad, c1, d);
  NodeId dy = div(div(xn, dd), sc);
  NodeId ny2 = sub(z, yn);
  NodeId dx = div(div(ny2, dd), sc);
  return {dy, dx};
}

// fmod gives r = x - n*y with n the truncated quotient, so (x - r)/y recovers n, and round removes
// the rounding error of the division. Example x = 7, y = 2, r = 1: n = 3, and the partial is -3.
NodeId TensorIr::fmod_y_partial(NodeId x, NodeId y, NodeId r) {
  // -round((x - r)/y): the whole quotient that the remainder removed.
  NodeId d = sub(x, r);
  NodeId q = div(d, y);
  NodeId n = unary_math(q, UnaryMathKind::Round);
  NodeId z = scalar_constant(0.0);
  return sub(z, n);
}

// ---- Max/min over an axis ----

ExtremumIndicators TensorIr::extremum_axis_indicators(NodeId x, NodeId v, uint64_t axis) {
  // v is reshaped to `kept` (the input shape with extent 1 at the axis), so it broadcasts against
  // x in the comparison. Ties all count: for a lane [1, 5, 5] with max 5, the indicator is [0, 1,
  // 1] and the count is 2.
  const TensorNode& input = node(x);
  Shape kept = input.shape;
  TensorDType dtype = input.dtype;
  kept[axis] = 1;
  NodeId rv = reshape(v, kept);
  NodeId e = compare(x, rv, TensorComparison::Equal);
  NodeId indicator = cast(e, dtype);
  NodeId count = sum_axis(indicator, static_cast<int64_t>(axis));
  return {indicator, count, std::move(kept)};
}

// Sums the tangents at the extremum positions and divides by the count, giving the mean tangent
// over tied positions.
NodeId TensorIr::extremum_axis_jvp(NodeId x, NodeId v, NodeId t, uint64_t axis) {
  ExtremumIndicators ind = extremum_axis_indicators(x, v, axis);
  NodeId p = mul(t, ind.indicator);
  NodeId s = sum_axis(p, static_cast<int64_t>(axis));
  return div(s, ind.count);
}

// g and count are reshaped to `kept` so they broadcast along the axis; each tied position gets
// g/count. For the lane [1, 5, 5] with g = 6, the result is [0, 3, 3].
NodeId TensorIr::extremum_axis_vjp(NodeId x, NodeId v, NodeId g, uint64_t axis) {
  ExtremumIndicators ind = extremum_axis_indicators(x, v, axis);
  NodeId gk = reshape(g, ind.kept);
  NodeId ck = reshape(ind.count, ind.kept);
  NodeId p = mul(ind.indicator, gk);
  return div(p, ck);
}

// ---- Square root, gather, zeros ----

NodeId TensorIr::sqrt_derivative(NodeId x, uint32_t order) {
  Shape shape = node(x).shape;
  // The new node takes x's shape and records x and order.
  return push_derived(ops::SqrtDerivative{x, order}, std::move(shape));
}

NodeId TensorIr::gather_cotangent(NodeId base, NodeId g, TensorIndexList indices, uint64_t axis) {
  // The scan stops at the first repeated index; an empty list counts as having no repeats.
  std::unordered_set<uint64_t> seen;
  bool repeated = false;
  for (uint64_t index : *indices) {
    if (!seen.insert(index).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) return scatter_add(base, g, std::move(indices), axis);
  // Repeated positions accumulate from the last gather position to the first.
  const uint64_t n = indices->size();
  auto positions = std::make_shared<std::vector<uint64_t>>();
  positions->reserve(n);
  // The loop counts down with `i-- > 0` so an unsigned i never wraps. For n = 3 the positions are
  // [2, 1, 0].
  for (uint64_t i = n; i-- > 0;) positions->push_back(i);
  NodeId reversed = gather(g, std::move(positions), axis);
  auto reversed_indices =
      std::make_shared<std::vector<uint64_t>>(indices->rbegin(), indices->rend());
  return scatter_add(base, reversed, std::move(reversed_indices), axis);
}

NodeId TensorIr::zeros_like_dtype(Shape shape, NodeId like) {
  TensorDType dtype = node(like).dtype;
  // The zero takes like's dtype and is not weak, unlike scalar_constant; like's shape is not used.
  NodeId zero = push_node(ops::ScalarConstant{0.0}, Shape{}, dtype, false);
  return broadcast_to(zero, std::move(shape));
}

}  // namespace karvel::tensor_ir
