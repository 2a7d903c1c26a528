/*
 * Builds a fixed table of differentiation test cases and checks derivative "roads" against central
 * finite differences of the plain forward graph. Each case is assembled through Case: inputs are
 * float64 graph inputs whose values at the evaluation point are either given or drawn from a
 * generator seeded by the case name. cases() builds the table once, and the three expect_* checks
 * walk it in order. The VJP check compares each input gradient against per-element differences of
 * a weighted output. The JVP check compares against one directional difference, and the
 * second-order check differences the first-order VJP road along a random direction.
 */
#include "derivative_oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/dtype.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir::oracle {
namespace {

using Values = std::vector<double>;

// Step of the central differences; every point is O(1).
constexpr double kStep = 1e-6;

// Deterministic values in [lo, hi), distinct per seed.
Values spread(size_t n, double lo, double hi, unsigned seed) {
  // A fixed seed gives the same sequence on every run, so a case's inputs are repeatable.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  Values out(n);
  for (double& v : out) v = u(rng);
  return out;
}

// Product of the extents: a scalar shape {} gives 1, and any zero extent gives 0.
size_t count(const Shape& shape) {
  size_t n = 1;
  for (uint64_t e : shape) n *= e;
  return n;
}

// A case under construction.
struct Case {
  // The case being filled in; done() moves it out.
  OracleCase c;
  // Starts as the name's hash truncated to unsigned and is bumped once per generated input, so two
  // generated inputs in one case get different values.
  unsigned seed;

  explicit Case(std::string name) : seed(static_cast<unsigned>(std::hash<std::string>{}(name))) {
    c.name = std::move(name);
  }
  TensorIr& g() { return c.graph; }
  // Registers a float64 graph input and records its value at the point; insert_or_assign means a
  // repeated name replaces the earlier value.
  NodeId in(const std::string& name, Shape shape, Values values) {
    NodeId id = c.graph.input_typed(name, shape, TensorDType::F64);
    c.point.insert_or_assign(name, DynamicTensor(std::move(shape), std::move(values)));
    return id;
  }
  NodeId in(const std::string& name, Shape shape, double lo = -1.5, double hi = 1.5) {
    // Post-increment: the first generated input uses the name-derived seed, the second uses seed +
    // 1, and so on.
    Values values = spread(count(shape), lo, hi, seed++);
    return in(name, std::move(shape), std::move(values));
  }
  // Defaults enable both the reverse and second-order checks at a 1e-6 tolerance.
  OracleCase done(NodeId output, double tolerance = 1e-6, bool second_order = true,
                  bool reverse = true) {
    c.output = output;
    c.tolerance = tolerance;
    c.second_order = second_order;
    c.reverse = reverse;
    // Moves the case out, so this Case must not be used afterwards.
    return std::move(c);
  }
};

// A symmetric positive-definite [n, n] matrix built in the graph from x.
NodeId spd(TensorIr& g, NodeId x, uint64_t n) {
  // x·xᵀ is symmetric and positive semidefinite, and adding n on the diagonal makes it positive
  // definite.
  NodeId xt = g.transpose(x, std::vector<int64_t>{1, 0});
  NodeId p = g.matmul(x, xt);
  Values identity(n * n, 0.0);
  // Row-major diagonal index i*n+i; for n = 3 that is elements 0, 4 and 8, each set to 3.0.
  for (uint64_t i = 0; i < n; ++i) identity[i * n + i] = static_cast<double>(n);
  NodeId shift =
      g.constant(std::make_shared<const DynamicTensor>(Shape{n, n}, std::move(identity)), false);
  return g.add(p, shift);
}

void add_unary_cases(std::vector<OracleCase>& out) {
  using K = UnaryMathKind;
  struct Domain {
    K kind;
    double lo, hi;
  };
  // Ranges keep each function inside its domain and away from singular points: Log and Log2 stay
  // positive, Arccosh stays above 1, and Arcsin and Arctanh stay inside (-1, 1). Floor, Ceil and
  // Round stay between integers, and Round stays below 0.5, so a small step never crosses a jump
  // and the difference sees a zero slope.
  const Domain domains[] = {
      {K::Exp, -1.5, 1.5},     {K::Log, 0.3, 2.5},     {K::Log1p, -0.5, 2.0},
      {K::Expm1, -1.5, 1.5},   {K::Erf, -1.5, 1.5},    {K::Erfc, -1.5, 1.5},
      {K::Sin, -2.0, 2.0},     {K::Cos, -2.0, 2.0},    {K::Tanh, -1.5, 1.5},
      {K::Tan, -1.0, 1.0},     {K::Arcsin, -0.8, 0.8}, {K::Arccos, -0.8, 0.8},
      {K::Arctan, -2.0, 2.0},  {K::Sinh, -1.5, 1.5},   {K::Cosh, -1.5, 1.5},
      {K::Arcsinh, -3.0, 3.0}, {K::Arccosh, 1.2, 3.0}, {K::Arctanh, -0.8, 0.8},
      {K::Log2, 0.3, 2.5},     {K::Log10, 0.3, 2.5},   {K::Cbrt, 0.4, 2.5},
      {K::Floor, 0.1, 0.9},    {K::Ceil, 0.1, 0.9},    {K::Round, 0.1, 0.4},
  };
  for (const Domain& d : domains) {
    Case c(std::string("unary_") + std::string(unary_math_name(d.kind)));
    NodeId x = c.in("x", {2, 3}, d.lo, d.hi);
    out.push_back(c.done(c.g().unary_math(x, d.kind)));
  }
  // Both branches of the scaled arcsinh factor at once.
  Case big("unary_arcsinh_wide_range");
  // Fixed values mixing large magnitudes (-40, 25) with small ones instead of drawn values.
  NodeId x = big.in("x", {4}, Values{-40.0, -0.5, 0.25, 25.0});
  out.push_back(big.done(big.g().unary_math(x, K::Arcsinh)));
}

void add_binary_cases(std::vector<OracleCase>& out) {
  {
    Case c("pow_tensor_tensor");
    // Base kept positive so a real exponent is defined; b of shape {3} broadcasts across a's rows.
    NodeId a = c.in("a", {2, 3}, 0.5, 2.0);
    NodeId b = c.in("b", {3}, -1.0, 2.0);
    out.push_back(c.done(c.g().pow(a, b)));
  }
  {
    Case c("pow_constant_exponent");
    NodeId a = c.in("a", {3}, 0.5, 2.0);
    // Only the base is an input here, so only d/da is checked.
    out.push_back(c.done(c.g().pow(a, c.g().scalar_constant(2.5))));
  }
  {
    Case c("pow_constant_base");
    NodeId b = c.in("b", {3}, -1.0, 2.0);
    // Positive constant base, so any real exponent drawn for b is defined.
    out.push_back(c.done(c.g().pow(c.g().scalar_constant(1.7), b)));
  }
  {
    Case c("atan2");
    NodeId y = c.in("y", {2, 3});
    NodeId x = c.in("x", {2, 3});
    out.push_back(c.done(c.g().atan2(y, x)));
  }
  {
    Case c("fmod");
    // Remainders sit well inside each period: 5.3 mod 2 = 1.3, -3.7 mod 1.5 = -0.7 and 2.2 mod
    // -0.9 = 0.4. A step of 1e-6 therefore never crosses a discontinuity.
    NodeId a = c.in("a", {3}, Values{5.3, -3.7, 2.2});
    NodeId b = c.in("b", {3}, Values{2.0, 1.5, -0.9});
    out.push_back(c.done(c.g().fmod(a, b)));
  }
}

void add_arithmetic_cases(std::vector<OracleCase>& out) {
  {
    Case c("add_broadcast");
    NodeId a = c.in("a", {2, 3});
    NodeId b = c.in("b", {3});
    out.push_back(c.done(c.g().add(a, b)));
  }
  {
    Case c("sub_broadcast");
    NodeId a = c.in("a", {2, 3});
    // Shape {2, 1} broadcasts along a's columns.
    NodeId b = c.in("b", {2, 1});
    out.push_back(c.done(c.g().sub(a, b)));
  }
  {
    Case c("mul_broadcast");
    NodeId a = c.in("a", {3});
    NodeId b = c.in("b", {2, 3});
    out.push_back(c.done(c.g().mul(a, b)));
  }
  {
    Case c("mul_same_operand");
    NodeId x = c.in("x", {3});
    // One node feeds both operands, so both paths must add into the gradient, giving 2x.
    out.push_back(c.done(c.g().mul(x, x)));
  }
  {
    Case c("div_broadcast");
    NodeId a = c.in("a", {2, 3});
    // Divisor kept in [0.5, 2) so it stays away from zero.
    NodeId b = c.in("b", {3}, 0.5, 2.0);
    out.push_back(c.done(c.g().div(a, b)));
  }
  {
    Case c("where_by_comparison");
    // Fixed values give a mask of true, false, false, true (0.3 > -0.4, -1.2 < 0.7, 0.8 < 1.9, 1.5
    // > -0.1). The gaps are large, so perturbations never flip a comparison.
    NodeId x = c.in("x", {4}, Values{0.3, -1.2, 0.8, 1.5});
    NodeId y = c.in("y", {4}, Values{-0.4, 0.7, 1.9, -0.1});
    NodeId mask = c.g().greater(x, y);
    NodeId square = c.g().mul(x, x);
    out.push_back(c.done(c.g().where_select(mask, square, y)));
  }
  {
    // The bool cast is a step function: only the second factor carries a
    // derivative.
    Case c("cast_through_bool");
    // None of the values is zero, so a 1e-6 step cannot move one across zero and change the mask.
    NodeId x = c.in("x", {3}, Values{0.5, -1.5, 2.0});
    NodeId mask = c.g().cast(x, TensorDType::Bool);
    NodeId back = c.g().cast(mask, TensorDType::F64);
    out.push_back(c.done(c.g().mul(back, x)));
  }
  {
    Case c("sqrt");
    // Kept positive so the square root is differentiable.
    NodeId x = c.in("x", {2, 2}, 0.3, 2.0);
    out.push_back(c.done(c.g().sqrt(x)));
  }
  for (uint32_t k : {0u, 1u, 3u}) {
    Case c("powi_" + std::to_string(k));
    NodeId x = c.in("x", {3});
    // Multiplying by x makes the output x^(k+1), so even k = 0 has a nonzero derivative.
    NodeId p = c.g().powi(x, k);
    out.push_back(c.done(c.g().mul(p, x)));
  }
}

void add_reduction_cases(std::vector<OracleCase>& out) {
  // Each reduction gets its own case with a {2, 3} input x; build maps the graph and x to the
  // output node.
  auto unary = [&](std::string name, auto build) {
    Case c(std::move(name));
    NodeId x = c.in("x", {2, 3});
    out.push_back(c.done(build(c.g(), x)));
  };
  unary("sum", [](TensorIr& g, NodeId x) { return g.sum(x); });
  unary("mean", [](TensorIr& g, NodeId x) { return g.mean(x); });
  unary("sum_axis_0", [](TensorIr& g, NodeId x) { return g.sum_axis(x, 0); });
  unary("sum_axis_1", [](TensorIr& g, NodeId x) { return g.sum_axis(x, 1); });
  unary("mean_axis_1", [](TensorIr& g, NodeId x) { return g.mean_axis(x, 1); });
  unary("max_axis_1",
        [](TensorIr& g, NodeId x) { return g.extremum_axis(x, 1, TensorExtremum::Max); });
  unary("min_axis_0",
        [](TensorIr& g, NodeId x) { return g.extremum_axis(x, 0, TensorExtremum::Min); });
  unary("cumsum", [](TensorIr& g, NodeId x) { return g.cumsum(x, 1, false); });
  unary("cumsum_reverse", [](TensorIr& g, NodeId x) { return g.cumsum(x, 1, true); });
}

void add_shape_cases(std::vector<OracleCase>& out) {
  // Converts a list of doubles into a shared immutable index vector.
  auto index = [](Values v) {
    std::vector<uint64_t> out(v.begin(), v.end());
    return std::make_shared<const std::vector<uint64_t>>(std::move(out));
  };
  {
    Case c("reshape");
    NodeId x = c.in("x", {2, 3});
    out.push_back(c.done(c.g().reshape(x, {3, 2})));
  }
  {
    Case c("broadcast_to");
    NodeId x = c.in("x", {3});
    out.push_back(c.done(c.g().broadcast_to(x, {2, 3})));
  }
  {
    Case c("transpose_3d");
    NodeId x = c.in("x", {2, 3, 4});
    // Permutation {2, 0, 1} turns shape {2, 3, 4} into {4, 2, 3}.
    out.push_back(c.done(c.g().transpose(x, std::vector<int64_t>{2, 0, 1})));
  }
  {
    Case c("concat_three");
    NodeId a = c.in("a", {2, 1});
    NodeId b = c.in("b", {2, 3});
    NodeId d = c.in("d", {2, 2});
    // Widths 1 + 3 + 2 along axis 1 give shape {2, 6}.
    out.push_back(c.done(c.g().concat({a, b, d}, 1)));
  }
  {
    Case c("slice");
    NodeId x = c.in("x", {2, 5});
    out.push_back(c.done(c.g().slice(x, 1, 1, 3)));
  }
  {
    Case c("pad_slice");
    NodeId x = c.in("x", {2, 2});
    out.push_back(c.done(c.g().pad_slice(x, {2, 5}, 1, 2)));
  }
  {
    Case c("gather_repeated");
    NodeId x = c.in("x", {2, 3});
    // Index 2 appears twice, so column 2 of x collects two gradient contributions.
    out.push_back(c.done(c.g().gather(x, index({2, 0, 2, 1}), 1)));
  }
  {
    Case c("scatter_add");
    NodeId base = c.in("base", {4, 3});
    NodeId updates = c.in("updates", {2, 3});
    // Rows 3 and 1 of base receive the update rows; rows 0 and 2 pass through.
    out.push_back(c.done(c.g().scatter_add(base, updates, index({3, 1}), 0)));
  }
  {
    Case c("triangular_lower");
    NodeId x = c.in("x", {3, 3});
    out.push_back(c.done(c.g().triangular(x, true)));
  }
  {
    Case c("triangular_upper_batched");
    NodeId x = c.in("x", {2, 3, 3});
    out.push_back(c.done(c.g().triangular(x, false)));
  }
}

void add_matrix_cases(std::vector<OracleCase>& out) {
  {
    Case c("matmul_batched_broadcast");
    NodeId a = c.in("a", {2, 3, 4});
    NodeId b = c.in("b", {4, 2});
    // The unbatched b broadcasts over a's batch dimension: {2,3,4}·{4,2} gives {2,3,2}.
    out.push_back(c.done(c.g().matmul(a, b)));
  }
  {
    Case c("solve");
    // Strictly diagonally dominant, so nonsingular: each diagonal (4, 3.5, 5) exceeds its row's
    // off-diagonal sum (0.8, 0.6, 0.7).
    NodeId a = c.in("a", {3, 3}, Values{4.0, 0.5, -0.3, 0.2, 3.5, 0.4, -0.6, 0.1, 5.0});
    NodeId b = c.in("b", {3, 2});
    out.push_back(c.done(c.g().solve(a, b)));
  }
  {
    Case c("solve_batched");
    // 18 = 2 × 3 × 3 entries drawn with a fixed seed of 7.
    Values a = spread(18, -0.5, 0.5, 7);
    for (int k = 0; k < 2; ++k) {
      // k*9 + i*4 is the diagonal entry (i, i) of batch k. Adding 3 lifts each diagonal to at
      // least 2.5, while off-diagonal row sums stay below 1.
      for (int i = 0; i < 3; ++i) a[k * 9 + i * 4] += 3.0;
    }
    NodeId m = c.in("a", {2, 3, 3}, a);
    NodeId b = c.in("b", {2, 3, 2});
    out.push_back(c.done(c.g().solve(m, b)));
  }
  {
    Case c("cholesky");
    NodeId x = c.in("x", {3, 3});
    // Looser tolerance than the default for the factorization.
    out.push_back(c.done(c.g().cholesky(spd(c.g(), x, 3)), 1e-5));
  }
  // Explicit derivative nodes; a second-order one makes both transforms
  // expand the graph first.
  struct AdRow {
    const char* name;
    CholeskyAdKind kind;
    // Total operand count including the SPD matrix; the remaining operands are extra 3×3 inputs.
    size_t operands;
  };
  const AdRow rows[] = {{"cholesky_ad_jvp", CholeskyAdKind::Jvp, 2},
                        {"cholesky_ad_vjp", CholeskyAdKind::Vjp, 2},
                        {"cholesky_ad_mixed", CholeskyAdKind::Mixed, 4},
                        {"cholesky_ad_vjp_jvp", CholeskyAdKind::VjpJvp, 4}};
  for (const AdRow& row : rows) {
    Case c(row.name);
    NodeId x = c.in("x", {3, 3});
    std::vector<NodeId> operands{spd(c.g(), x, 3)};
    for (size_t i = 1; i < row.operands; ++i) {
      // Extra operands are named t1, t2, t3.
      operands.push_back(c.in("t" + std::to_string(i), {3, 3}));
    }
    out.push_back(c.done(c.g().cholesky_ad(std::move(operands), row.kind), 1e-5));
  }
}

void add_linalg_cases(std::vector<OracleCase>& out) {
  using K = LinalgKind;
  struct Shaped {
    const char* label;
    Shape shape;
  };
  const Shaped tall{"tall", {4, 3}};
  const Shaped square{"square", {3, 3}};
  const Shaped wide{"wide", {3, 4}};
  const Shaped batched{"batched", {2, 3, 3}};
  // Case names follow linalg_<kind>_<label>, each with tolerance 1e-5.
  auto add = [&](K kind, const Shaped& s) {
    Case c(std::string("linalg_") + std::string(linalg_name(kind)) + "_" + s.label);
    NodeId x = c.in("x", s.shape);
    out.push_back(c.done(c.g().linalg(x, kind), 1e-5));
  };
  // Determinant kinds are built only on square and batched square inputs.
  for (K kind : {K::DetSign, K::LogAbsDet}) {
    add(kind, square);
    add(kind, batched);
  }
  for (K kind : {K::QrQ, K::QrR, K::SvdU, K::SvdS, K::SvdVh}) {
    for (const Shaped* s : {&tall, &square, &wide, &batched}) add(kind, *s);
  }
  // Complete Q and full U are built only for square and wide shapes, and full Vh only for tall and
  // square.
  for (const Shaped* s : {&square, &wide}) {
    add(K::QrQComplete, *s);
    add(K::SvdUFull, *s);
  }
  for (const Shaped* s : {&tall, &square}) add(K::SvdVhFull, *s);
  // Eigendecompositions of a symmetric matrix built in the graph.
  for (K kind : {K::EighValues, K::EighVectors}) {
    Case c(std::string("linalg_") + std::string(linalg_name(kind)) + "_symmetric");
    NodeId x = c.in("x", {3, 3});
    NodeId xt = c.g().transpose(x, std::vector<int64_t>{1, 0});
    // x + xᵀ is symmetric by construction.
    NodeId s = c.g().add(x, xt);
    out.push_back(c.done(c.g().linalg(s, kind), 1e-5));
  }
}

// A region body over named float64 inputs, compiled as region bodies are.
TensorExecutionPlan body_plan(
    const std::vector<std::pair<std::string, Shape>>& inputs,
    const std::function<std::vector<NodeId>(TensorIr&, const std::vector<NodeId>&)>& build) {
  TensorIr g;
  std::vector<NodeId> ids;
  for (const auto& [name, shape] : inputs)
    ids.push_back(g.input_typed(name, shape, TensorDType::F64));
  std::vector<NodeId> outputs = build(g, ids);
  // The inputs keep their given order, so v[i] in build is the node for inputs[i]. All outputs are
  // compiled together and only the plan is kept.
  return compile_region_many(g, outputs).plan;
}

void add_region_cases(std::vector<OracleCase>& out) {
  {
    Case c("cond");
    // Inputs in [0.2, 1.0) give a sum of at least 0.6, so the predicate stays true under small
    // steps.
    NodeId x = c.in("x", {3}, 0.2, 1.0);
    NodeId y = c.in("y", {3});
    auto branch = [](bool on_true) {
      // Both branches read inputs a and b: the true branch gives a²·b and the false branch gives
      // sin(a) + b.
      return body_plan({{"a", {3}}, {"b", {3}}}, [on_true](TensorIr& g, const auto& v) {
        NodeId r = on_true ? g.mul(g.mul(v[0], v[0]), v[1]) : g.add(g.sin(v[0]), v[1]);
        return std::vector<NodeId>{r};
      });
    };
    TensorCondExecutionPlan plan = TensorCondExecutionPlan::create(branch(true), branch(false));
    NodeId predicate =
        c.g().compare(c.g().sum(x), c.g().scalar_constant(0.0), TensorComparison::Greater);
    c.c.features = {"region:cond"};
    // Captures bind the branch inputs a and b to x and y.
    out.push_back(c.done(c.g().cond_with_captures(predicate, plan, {{"a", x}, {"b", y}})));
  }
  {
    Case c("fori");
    NodeId x = c.in("x", {2});
    NodeId w = c.in("w", {2}, 0.5, 1.0);
    TensorExecutionPlan body =
        body_plan({{"c", {2}}, {"i", {}}, {"w", {2}}}, [](TensorIr& g, const auto& v) {
          NodeId scaled = g.mul(v[0], v[2]);
          NodeId wave = g.mul(g.sin(v[0]), g.div(v[1], g.scalar_constant(10.0)));
          return std::vector<NodeId>{g.add(scaled, wave)};
        });
    // The carry name "c" and index name "i" passed here match the body's first two inputs.
    TensorForiExecutionPlan plan = TensorForiExecutionPlan::create(0, 3, body, "c", "i");
    NodeId loop = c.g().fori(x, plan, {{"w", w}});
    c.c.features = {"region:fori"};
    out.push_back(c.done(c.g().mul(loop, x)));
  }
  {
    Case c("scan");
    NodeId x = c.in("x", {2});
    NodeId s = c.in("s", {});
    TensorExecutionPlan body =
        body_plan({{"c", {2}}, {"i", {}}, {"s", {}}}, [](TensorIr& g, const auto& v) {
          NodeId next = g.add(g.mul(g.tanh(v[0]), v[2]), g.mul(v[1], v[2]));
          NodeId step = g.mul(g.sum(v[0]), v[0]);
          return std::vector<NodeId>{next, step};
        });
    TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(1, 4, body, "c", "i");
    auto [final_carry, stacked] = c.g().scan(x, plan, {{"s", s}});
    // Sums both results so the derivative flows through the carry and the stacked outputs.
    NodeId total = c.g().add(c.g().sum(final_carry), c.g().sum(stacked));
    c.c.features = {"region:scan"};
    out.push_back(c.done(c.g().mul(total, s)));
  }
  {
    // The trip count is locally constant at the point: forward mode only.
    Case c("while");
    // If the predicate is tested before each step with c ← 1.5c + 0.3, the carry sums go 1.1,
    // 2.25, 3.975, then 6.5625. That gives three steps, with every tested sum far from the bound
    // 6.
    NodeId x = c.in("x", {2}, Values{0.4, 0.7});
    NodeId w = c.in("w", {}, Values{0.3});
    TensorExecutionPlan predicate = body_plan({{"c", {2}}}, [](TensorIr& g, const auto& v) {
      return std::vector<NodeId>{
          g.compare(g.sum(v[0]), g.scalar_constant(6.0), TensorComparison::Less)};
    });
    TensorExecutionPlan body = body_plan({{"c", {2}}, {"w", {}}}, [](TensorIr& g, const auto& v) {
      return std::vector<NodeId>{g.add(g.mul(v[0], g.scalar_constant(1.5)), v[1])};
    });
    TensorWhileExecutionPlan plan = TensorWhileExecutionPlan::create(predicate, body, "c");
    c.c.features = {"region:while"};
    // Disables the reverse and second-order checks, so only the JVP check runs this case.
    out.push_back(c.done(c.g().while_loop(x, plan, {{"w", w}}), 1e-6, false, false));
  }
}

// sin(x) with its own forward, backward and tangent graphs (the backward
// reads the residual cos(x)).
std::shared_ptr<const TensorCustomRule> sine_rule(bool with_tangent) {
  TensorIr forward;
  NodeId x = forward.input_typed("x", {3}, TensorDType::F64);
  NodeId value = forward.sin(x);
  // Second forward output, used as the residual that the backward graph reads as r.
  NodeId residual = forward.cos(x);
  TensorIr backward;
  NodeId r = backward.input_typed("r", {3}, TensorDType::F64);
  NodeId g = backward.input_typed("g", {3}, TensorDType::F64);
  // Gradient is g·cos(x), the cotangent times the residual.
  NodeId gradient = backward.mul(g, r);
  std::optional<TensorCustomTangent> tangent;
  if (with_tangent) {
    TensorIr t;
    NodeId tx = t.input_typed("x", {3}, TensorDType::F64);
    NodeId dx = t.input_typed("dx", {3}, TensorDType::F64);
    // Tangent is dx·cos(x); only "dx" is listed as its tangent input name.
    NodeId out = t.mul(dx, t.cos(tx));
    tangent = TensorCustomTangent{t, {"dx"}, {out}};
  }
  return std::make_shared<const TensorCustomRule>(
      TensorCustomRule::create("sine", forward, {"x"}, 1, {value, residual}, backward, {"r"}, {"g"},
                               {gradient}, std::move(tangent), false));
}

void add_custom_cases(std::vector<OracleCase>& out) {
  Case c("custom_rule");
  NodeId x = c.in("x", {3});
  NodeId value = c.g().sin(x);
  // Uses the first output of the custom call; multiplying by x below mixes the custom gradient
  // with a direct one.
  NodeId call = c.g().custom(sine_rule(true), {value}, {x})[0];
  c.c.features = {"custom_rule"};
  out.push_back(c.done(c.g().mul(call, x)));
}

std::vector<OracleCase> build_cases() {
  // The call order fixes the order of cases in the table.
  std::vector<OracleCase> out;
  add_unary_cases(out);
  add_binary_cases(out);
  add_arithmetic_cases(out);
  add_reduction_cases(out);
  add_shape_cases(out);
  add_matrix_cases(out);
  add_linalg_cases(out);
  add_region_cases(out);
  add_custom_cases(out);
  return out;
}

// Same names and shapes as point with values in [-1, 1); the seed bumps per input in map iteration
// order.
TensorValueMap random_like(const TensorValueMap& point, unsigned seed) {
  TensorValueMap out;
  for (const auto& [name, value] : point) {
    out.insert_or_assign(
        name, DynamicTensor(value.shape(), spread(value.element_count(), -1.0, 1.0, seed++)));
  }
  return out;
}

// point + scale * direction, input by input.
TensorValueMap moved(const TensorValueMap& point, const TensorValueMap& direction, double scale) {
  // direction must hold every name in point, or at() throws; element counts are taken to match.
  TensorValueMap out;
  for (const auto& [name, value] : point) {
    Values v = value.storage().to_vec();
    Values d = direction.at(name).storage().to_vec();
    for (size_t i = 0; i < v.size(); ++i) v[i] += scale * d[i];
    out.insert_or_assign(name, DynamicTensor(value.shape(), std::move(v)));
  }
  return out;
}

Values central_difference(const Values& plus, const Values& minus, double step) {
  Values out(plus.size());
  // (f(x+h) − f(x−h)) / 2h; with h = 1e-6 the divisor is 2e-6.
  for (size_t i = 0; i < plus.size(); ++i) out[i] = (plus[i] - minus[i]) / (2.0 * step);
  return out;
}

double dot(const Values& a, const Values& b) {
  double s = 0.0;
  // Sums over a's length, so b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

void report_failure(std::string_view road, const OracleCase& c, const std::exception& e) {
  // Non-fatal failure, so the caller can move on to the next case.
  ADD_FAILURE() << road << " / " << c.name << " failed: " << e.what();
}

void expect_close(std::string_view road, const OracleCase& c, std::string_view what,
                  const Values& actual, const Values& expected) {
  // On a size mismatch this returns from expect_close only, skipping element checks.
  ASSERT_EQ(actual.size(), expected.size()) << road << " / " << c.name << " / " << what;
  for (size_t i = 0; i < actual.size(); ++i) {
    // Mixed absolute and relative bound: for tolerance 1e-6 and expected value 3, the bound is
    // 4e-6.
    double bound = c.tolerance * (1.0 + std::abs(expected[i]));
    EXPECT_NEAR(actual[i], expected[i], bound)
        << road << " / " << c.name << " / " << what << " element " << i;
  }
}

}  // namespace

const std::vector<OracleCase>& cases() {
  // A function-local static is built once on first call, with initialization that is thread-safe
  // under C++11, and lives until program exit.
  static const std::vector<OracleCase> table = build_cases();
  return table;
}

DynamicTensor evaluate(const TensorIr& graph, NodeId output, const TensorValueMap& inputs) {
  // Compiles the graph anew on every call.
  return compile_cpu(graph, output).execute_cpu(inputs);
}

std::vector<DynamicTensor> evaluate_many(const TensorIr& graph, const std::vector<NodeId>& outputs,
                                         const TensorValueMap& inputs) {
  CompiledPlan compiled = compile_plan(graph, outputs, false);
  return compiled.plan.evaluate_many(inputs);
}

void expect_vjp_road_matches_differences(std::string_view road, const VjpRoad& vjp,
                                         const CaseFilter& applies) {
  for (const OracleCase& c : cases()) {
    // An empty filter accepts every case; cases with reverse off are skipped.
    if (!c.reverse || (applies && !applies(c))) continue;
    SCOPED_TRACE(c.name);
    TensorExecutionPlan plan = compile_cpu(c.graph, c.output);
    const Shape& out_shape = (*c.graph.nodes)[c.output].shape;
    // Fixed output weights w (seed 99), the same weights the second-order check uses.
    Values w = spread(count(out_shape), -1.0, 1.0, 99);
    TensorValueMap gradients;
    try {
      gradients = vjp(c, DynamicTensor(out_shape, w));
    } catch (const std::exception& e) {
      // A road that throws is reported and the case is skipped.
      report_failure(road, c, e);
      continue;
    }
    // Column by column of the Jacobian: d<w, f>/dx[e] for every element e.
    for (const auto& [name, value] : c.point) {
      auto found = gradients.find(name);
      if (found == gradients.end()) {
        ADD_FAILURE() << road << " / " << c.name << " has no gradient for " << name;
        continue;
      }
      Values expected(value.element_count());
      for (size_t e = 0; e < expected.size(); ++e) {
        // Starts from full copies of the point so every other input stays fixed.
        TensorValueMap plus = c.point, minus = c.point;
        Values vp = value.storage().to_vec(), vm = vp;
        vp[e] += kStep;
        vm[e] -= kStep;
        plus.insert_or_assign(name, DynamicTensor(value.shape(), std::move(vp)));
        minus.insert_or_assign(name, DynamicTensor(value.shape(), std::move(vm)));
        Values d = central_difference(plan.execute_cpu(plus).storage().to_vec(),
                                      plan.execute_cpu(minus).storage().to_vec(), kStep);
        expected[e] = dot(w, d);
      }
      // Compares the road's gradient against the differences, element by element.
      expect_close(road, c, name, found->second.storage().to_vec(), expected);
    }
  }
}

void expect_jvp_road_matches_differences(std::string_view road, const JvpRoad& jvp,
                                         const CaseFilter& applies) {
  for (const OracleCase& c : cases()) {
    // Unlike the reverse checks, this does not look at the reverse flag, so forward-only cases run
    // here.
    if (applies && !applies(c)) continue;
    SCOPED_TRACE(c.name);
    TensorExecutionPlan plan = compile_cpu(c.graph, c.output);
    // Random direction per input, seed 17.
    TensorValueMap directions = random_like(c.point, 17);
    std::optional<DynamicTensor> tangent;
    try {
      tangent = jvp(c, directions);
    } catch (const std::exception& e) {
      report_failure(road, c, e);
      continue;
    }
    // One directional difference f(x + h·d) − f(x − h·d) over 2h covers every input at once.
    Values expected = central_difference(
        plan.execute_cpu(moved(c.point, directions, kStep)).storage().to_vec(),
        plan.execute_cpu(moved(c.point, directions, -kStep)).storage().to_vec(), kStep);
    expect_close(road, c, "tangent", tangent->storage().to_vec(), expected);
  }
}

void expect_second_order_road_matches_differences(std::string_view road,
                                                  const SecondOrderRoad& second,
                                                  const VjpRoad& first_order,
                                                  const CaseFilter& applies) {
  for (const OracleCase& c : cases()) {
    // Needs both second_order and reverse, since the expected value comes from the first-order VJP
    // road.
    if (!c.second_order || !c.reverse || (applies && !applies(c))) continue;
    SCOPED_TRACE(c.name);
    const Shape& out_shape = (*c.graph.nodes)[c.output].shape;
    DynamicTensor w(out_shape, spread(count(out_shape), -1.0, 1.0, 99));
    // Directions use seed 23, separate from the JVP check's 17.
    TensorValueMap directions = random_like(c.point, 23);
    TensorValueMap actual;
    TensorValueMap plus, minus;
    try {
      actual = second(c, w, directions);
      // Copies the case and replaces only the point, so the first-order road sees the same graph
      // at shifted inputs.
      OracleCase at_plus = c, at_minus = c;
      at_plus.point = moved(c.point, directions, kStep);
      at_minus.point = moved(c.point, directions, -kStep);
      plus = first_order(at_plus, w);
      minus = first_order(at_minus, w);
    } catch (const std::exception& e) {
      report_failure(road, c, e);
      continue;
    }
    for (const auto& [name, value] : c.point) {
      auto found = actual.find(name);
      if (found == actual.end()) {
        ADD_FAILURE() << road << " / " << c.name << " has no second-order value for " << name;
        continue;
      }
      // Differencing the gradient of ⟨w, f⟩ along the direction gives the second-order product the
      // road must match.
      Values expected = central_difference(plus.at(name).storage().to_vec(),
                                           minus.at(name).storage().to_vec(), kStep);
      // Differences of a derivative lose about half the digits.
      OracleCase loose = c;
      // For example, 1e-6 is raised to 1e-5, while 1e-5 stays as is.
      loose.tolerance = std::max(c.tolerance, 1e-5);
      expect_close(road, loose, name, found->second.storage().to_vec(), expected);
    }
  }
}

}  // namespace karvel::tensor_ir::oracle
