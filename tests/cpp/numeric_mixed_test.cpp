// Hyper-dual evaluation, the magnitude analysis of the symbolic second-order
// road, and the scalar Hessian and Hessian-vector product: second derivatives
// against second central differences, exact rule values, and messages.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "numeric_cases.h"
#include "plan_test_support.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::plan_over;
using numeric_cases::bind;
using numeric_cases::close;
using numeric_cases::f64;
using plan_testing::f32;
using plan_testing::values;

// Checks TensorIr::evaluate_mixed and evaluate_mixed_with_input_mixed. They carry, for each node,
// its value, first-order tangents along input directions u and v, and a mixed second-order part,
// which are compared against first and second central differences and exact rule values. The file
// also covers supports_finite_symbolic_second_order, which evaluates the graph and decides from
// its operations, dtypes, magnitudes and a direction scale whether the symbolic second-order road
// stays finite. It covers fresh_tensor_input_name, and hessian_scalar and hvp_scalar on scalar
// outputs. directions and second_difference build the seeds and the finite-difference reference
// used throughout.
TensorValueMap directions(const TensorValueMap& inputs, double offset) {
  TensorValueMap seeds;
  for (const auto& [name, value] : inputs) {
    seeds.insert_or_assign(name, numeric_cases::spread(value.shape(), offset));
    offset += 0.21;
  }
  return seeds;
}

// f''(x)[u, v] by second central differences of f alone.
DynamicTensor second_difference(const TensorIr& g, NodeId out, const TensorValueMap& inputs,
                                const TensorValueMap& u, const TensorValueMap& v, double h) {
  // Evaluates f at inputs + su·u + sv·v. Every input must have an entry in both u and v, or at()
  // throws.
  auto at = [&](double su, double sv) {
    TensorValueMap shifted = inputs;
    for (const auto& [name, value] : inputs) {
      shifted.insert_or_assign(name, value.add(u.at(name).scale(su)).add(v.at(name).scale(sv)));
    }
    return g.evaluate(out, shifted);
  };
  // The estimate is [f(h,h) − f(h,−h) − f(−h,h) + f(−h,−h)] / (4h²). Its error shrinks like h²,
  // which is why h = 1e-4 is paired with a 1e-4 tolerance.
  return at(h, h).sub(at(h, -h)).sub(at(-h, h)).add(at(-h, -h)).scale(1.0 / (4.0 * h * h));
}

TEST(NumericMixed, PartsMatchFirstAndSecondDifferences) {
  for (const numeric_cases::Case& c : numeric_cases::elementary_cases()) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g);
    const TensorValueMap u = directions(c.inputs, -0.3);
    const TensorValueMap v = directions(c.inputs, 0.2);
    const MixedTangent r = g.evaluate_mixed(out, c.inputs, u, v);
    EXPECT_TRUE(close(r.value, g.evaluate(out, c.inputs), 0.0));
    EXPECT_TRUE(close(r.tangent_u, numeric_cases::central_difference_tangent(g, out, c.inputs, u)));
    EXPECT_TRUE(close(r.tangent_v, numeric_cases::central_difference_tangent(g, out, c.inputs, v)));
    EXPECT_TRUE(close(r.mixed, second_difference(g, out, c.inputs, u, v, 1e-4), 1e-4));
    // A mixed seed adds the first derivative along it.
    const TensorValueMap w = directions(c.inputs, 0.5);
    // The mixed seed w enters the mixed part linearly, adding f'(x)[w] to the mixed part obtained
    // without it.
    const MixedTangent rw = g.evaluate_mixed_with_input_mixed(out, c.inputs, u, v, w);
    EXPECT_TRUE(close(rw.mixed,
                      r.mixed.add(numeric_cases::central_difference_tangent(g, out, c.inputs, w)),
                      1e-5));
  }
}

struct Parts {
  std::vector<double> value, u, v, w;
};
// Flattens the four parts of a MixedTangent into plain doubles, in the order value, u, v, mixed.
Parts parts(const MixedTangent& m) {
  return {values(m.value), values(m.tangent_u), values(m.tangent_v), values(m.mixed)};
}
// Binds one input named "x" to the scalar x. u, v and w are its seeds in the three direction maps.
MixedTangent scalar_parts(TensorIr& g, NodeId out, double x, double u, double v, double w) {
  return g.evaluate_mixed_with_input_mixed(out, bind({{"x", f64({}, {x})}}),
                                           bind({{"x", f64({}, {u})}}), bind({{"x", f64({}, {v})}}),
                                           bind({{"x", f64({}, {w})}}));
}

TEST(NumericMixed, ExactRuleValues) {
  struct Case {
    const char* name;
    std::function<NodeId(TensorIr&, NodeId)> build;
    double x;
    std::vector<double> expected;  // value, u, v, mixed
  };
  // With u = v = 1 and w = 0 the parts are f, f', f', f''. For 1/(x+1) at 1: −1/4 and 2/8. For
  // sqrt at 4: 1/(2·2) and −1/(4·8). For x³ at 2: 3·4 and 6·2.
  const std::vector<Case> cases = {
      {"x·x", [](TensorIr& g, NodeId x) { return g.mul(x, x); }, 3, {9, 6, 6, 2}},
      {"1 / (x + 1)",
       [](TensorIr& g, NodeId x) {
         return g.div(g.scalar_constant(1.0), g.add(x, g.scalar_constant(1.0)));
       },
       1,
       {0.5, -0.25, -0.25, 0.25}},
      {"sqrt", [](TensorIr& g, NodeId x) { return g.sqrt(x); }, 4, {2, 0.25, 0.25, -0.03125}},
      {"powi 3", [](TensorIr& g, NodeId x) { return g.powi(x, 3); }, 2, {8, 12, 12, 12}},
      {"powi 0", [](TensorIr& g, NodeId x) { return g.powi(x, 0); }, 2, {1, 0, 0, 0}},
      {"greater",
       [](TensorIr& g, NodeId x) { return g.greater(x, g.scalar_constant(1.0)); },
       2,
       {1, 0, 0, 0}},
      // A cast to bool is piecewise constant: no derivative parts.
      {"cast to bool",
       [](TensorIr& g, NodeId x) { return g.cast(x, TensorDType::Bool); },
       0.5,
       {1, 0, 0, 0}},
      {"stop gradient",
       [](TensorIr& g, NodeId x) { return g.stop_gradient(g.mul(x, x)); },
       3,
       {9, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    NodeId x = g.input_typed("x", {}, TensorDType::F64);
    NodeId out = c.build(g, x);
    const Parts p = parts(scalar_parts(g, out, c.x, 1, 1, 0));
    EXPECT_EQ((std::vector<double>{p.value[0], p.u[0], p.v[0], p.w[0]}), c.expected);
  }
  // The derivative parts of a cast to bool, and of a comparison, are float64
  // zeros whatever the operand's parts: the same as reverse mode gives.
  TensorIr g;
  NodeId x = g.input_typed("x", {}, TensorDType::F64);
  NodeId flag = g.cast(g.cast(x, TensorDType::Bool), TensorDType::F64);
  NodeId out = g.mul(flag, g.scalar_constant(3.0));
  // Nonzero seeds 0.5, 2 and 1 still leave every derivative part zero.
  const MixedTangent r = scalar_parts(g, out, 0.5, 0.5, 2, 1);
  EXPECT_EQ(r.tangent_u.dtype(), TensorDType::F64);
  EXPECT_EQ(parts(r).u, (std::vector<double>{0}));
  EXPECT_EQ(parts(r).w, (std::vector<double>{0}));
  EXPECT_EQ(values(g.vjp(out, bind({{"x", f64({}, {0.5})}}), f64({}, {1})).at("x")),
            (std::vector<double>{0}));
}

TEST(NumericMixed, ReductionsAndDtypes) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  NodeId mean = g.mean_axis(g.reshape(x, {1, 3}), 1);
  NodeId max = g.extremum_axis(x, 0, TensorExtremum::Max);
  const TensorValueMap inputs = bind({{"x", f64({3}, {1, 3, 3})}});
  const TensorValueMap u = bind({{"x", f64({3}, {10, 20, 40})}});
  // 1 is lower than the tie of 3 at positions 1 and 2, and the tangent is 30, the average of 20
  // and 40.
  EXPECT_EQ(values(g.evaluate_mixed(max, inputs, u, u).tangent_u), (std::vector<double>{30}));
  EXPECT_EQ(values(g.evaluate_mixed(mean, inputs, u, u).tangent_u),
            (std::vector<double>{70.0 / 3.0}));

  // A float32 graph rounds its value after every node; the derivative parts
  // stay float64 (a running sum included).
  TensorIr h;
  NodeId y = h.input_typed("y", {2}, TensorDType::F32);
  NodeId c = h.cumsum(h.mul(y, y), 0, false);
  const MixedTangent r =
      h.evaluate_mixed(c, bind({{"y", f32({2}, {0.1f, 0.2f})}}), bind({{"y", f64({2}, {1, 1})}}),
                       bind({{"y", f64({2}, {1, 1})}}));
  EXPECT_EQ(r.value.dtype(), TensorDType::F32);
  EXPECT_EQ(r.tangent_u.dtype(), TensorDType::F64);
  EXPECT_EQ(r.mixed.dtype(), TensorDType::F64);
  // The mixed part of y² is 2·u·v = 2 for each element, and the running sum gives {2, 4}.
  EXPECT_EQ(values(r.mixed), (std::vector<double>{2, 4}));
}

TEST(NumericMixed, SolveFallsBackToFourSolves) {
  // A 1×1 matrix is declined by the replay and solved directly.
  TensorIr g;
  NodeId a = g.input_typed("a", {1, 1}, TensorDType::F64);
  NodeId b = g.input_typed("b", {1, 1}, TensorDType::F64);
  NodeId x = g.solve(a, b);
  // b appears in neither direction map and is treated as having zero directions.
  const MixedTangent r =
      g.evaluate_mixed(x, bind({{"a", f64({1, 1}, {2})}, {"b", f64({1, 1}, {3})}}),
                       bind({{"a", f64({1, 1}, {1})}}), bind({{"a", f64({1, 1}, {1})}}));
  // x = b / a: ∂x/∂a = −b/a², ∂²x/∂a² = 2b/a³.
  EXPECT_EQ(parts(r).value, (std::vector<double>{1.5}));
  // The value is 3/2. ∂x/∂a is −3/4, and with u = v = 1 the mixed part is 2·3/8 = 0.75.
  EXPECT_EQ(parts(r).u, (std::vector<double>{-0.75}));
  EXPECT_EQ(parts(r).w, (std::vector<double>{0.75}));
}

TEST(NumericMixed, Errors) {
  TensorIr g;
  NodeId x = g.input_typed("x", {}, TensorDType::F64);
  g.input_typed("other", {}, TensorDType::F64);
  // An order already at UINT32_MAX is reported as an overflow when the mixed rule is applied.
  NodeId d = g.push_node(ops::SqrtDerivative{x, UINT32_MAX}, {}, TensorDType::F64, false);
  const TensorValueMap inputs = bind({{"x", f64({}, {1})}, {"other", f64({}, {1})}});
  EXPECT_EQ(error_message([&] { g.evaluate_mixed(d, inputs, {}, {}); }),
            "sqrt derivative order overflows u32");
  // The graph holds x, other and d, so node_count() is 3, one past the last id.
  EXPECT_EQ(error_message([&] { g.evaluate_mixed(g.node_count(), inputs, {}, {}); }),
            "node 3 does not exist");
  // Every node is evaluated, so an input the output does not read must be bound.
  EXPECT_EQ(error_message([&] {
              g.evaluate_mixed(x, bind({{"x", f64({}, {1})}}), {}, {});
            }),
            "missing input \"other\"");
  EXPECT_EQ(error_message([&] {
              g.evaluate_mixed(x, inputs, bind({{"x", f64({2}, {1, 1})}}), {});
            }),
            "input tangent \"x\" has shape [2], expected []");

  // A conditional the output does not use is still refused.
  TensorIr branch;
  NodeId a = branch.input_typed("a", {}, TensorDType::F64);
  TensorRegion region{plan_over(branch, {a}), {{"a", {}}}};
  TensorIr h;
  NodeId p = h.input_typed("p", {}, TensorDType::F64);
  // The conditional node is built even though its result is never requested as the output.
  h.cond_with_captures(p, TensorCondExecutionPlan{region, region}, {{"a", p}});
  EXPECT_EQ(error_message([&] {
              h.evaluate_mixed(p, bind({{"p", f64({}, {1})}}), {}, {});
            }),
            "mixed second-order differentiation through Cond regions is not implemented");
}

TEST(NumericMixed, ForiLoopsRunTheBodyOncePerStep) {
  // carry' = carry·carry·w + index, three steps from index 0.
  TensorIr body;
  NodeId carry = body.input_typed("carry", {2}, TensorDType::F64);
  NodeId index = body.input_typed("index", {}, TensorDType::F64);
  NodeId w = body.input_typed("w", {2}, TensorDType::F64);
  NodeId next = body.add(body.mul(body.mul(carry, carry), w), index);
  TensorForiExecutionPlan plan;
  plan.lower = 0;
  plan.upper = 3;
  // The body's region declares all three names: the carry, the loop index and the external w.
  plan.body = TensorRegion{plan_over(body, {next}), {{"carry", {2}}, {"index", {}}, {"w", {2}}}};
  plan.carry_name = "carry";
  plan.index_name = "index";
  plan.external_captures = {{"w", {2}}};

  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId s = g.input_typed("s", {2}, TensorDType::F64);
  // The body capture w is bound to the outer input s.
  NodeId loop = g.fori(x, plan, {{"w", s}});
  // The same computation unrolled.
  TensorIr u;
  NodeId ux = u.input_typed("x", {2}, TensorDType::F64);
  NodeId us = u.input_typed("s", {2}, TensorDType::F64);
  NodeId c = ux;
  // The unrolled copy passes the index 0, 1, 2 as constants, matching a loop from lower 0 to upper
  // 3.
  for (int i = 0; i < 3; ++i) c = u.add(u.mul(u.mul(c, c), us), u.scalar_constant(i));

  const TensorValueMap inputs = bind({{"x", f64({2}, {0.3, -0.2})}, {"s", f64({2}, {0.9, 1.1})}});
  const TensorValueMap du = bind({{"x", f64({2}, {1, 0.5})}, {"s", f64({2}, {0.2, -0.1})}});
  const TensorValueMap dv = bind({{"x", f64({2}, {-0.3, 1})}, {"s", f64({2}, {0, 0.4})}});
  const MixedTangent r = g.evaluate_mixed(loop, inputs, du, dv);
  // Running the body once per step must give the unrolled value exactly.
  EXPECT_TRUE(close(r.value, u.evaluate(c, inputs), 0.0));
  EXPECT_TRUE(close(r.tangent_u, numeric_cases::central_difference_tangent(u, c, inputs, du)));
  EXPECT_TRUE(close(r.mixed, second_difference(u, c, inputs, du, dv, 1e-4), 1e-4));

  // An empty range yields the carry's parts.
  plan.upper = 0;
  TensorIr e;
  NodeId ex = e.input_typed("x", {2}, TensorDType::F64);
  NodeId es = e.input_typed("s", {2}, TensorDType::F64);
  NodeId empty = e.fori(ex, plan, {{"w", es}});
  const MixedTangent re = e.evaluate_mixed(empty, inputs, du, dv);
  EXPECT_EQ(values(re.value), values(inputs.at("x")));
  EXPECT_EQ(values(re.tangent_u), values(du.at("x")));
}

TEST(SymbolicSecondOrder, MagnitudeAnalysis) {
  struct Case {
    const char* name;
    std::function<NodeId(TensorIr&, NodeId)> build;
    TensorDType dtype;
    double x;
    double scale;
    bool expected;
  };
  // Division, log and a float32 input are refused even at small values. exp(1e300) and (1e200)³
  // overflow. A direction scale of DBL_MAX/32 overflows x·x. sin and tanh stay bounded, so they
  // pass even at a scale of 1e10.
  const std::vector<Case> cases = {
      {"x·x summed", [](TensorIr& g, NodeId x) { return g.sum(g.mul(x, x)); }, TensorDType::F64,
       3.0, 1.0, true},
      {"float32 input", [](TensorIr& g, NodeId x) { return g.sum(g.mul(x, x)); }, TensorDType::F32,
       3.0, 1.0, false},
      {"division", [](TensorIr& g, NodeId x) { return g.sum(g.div(x, x)); }, TensorDType::F64, 3.0,
       1.0, false},
      {"exp overflow", [](TensorIr& g, NodeId x) { return g.sum(g.exp(x)); }, TensorDType::F64,
       1e300, 1.0, false},
      {"powi overflow", [](TensorIr& g, NodeId x) { return g.sum(g.powi(x, 3)); }, TensorDType::F64,
       1e200, 1.0, false},
      {"large direction", [](TensorIr& g, NodeId x) { return g.sum(g.mul(x, x)); },
       TensorDType::F64, 3.0, DBL_MAX / 32, false},
      {"sin and tanh", [](TensorIr& g, NodeId x) { return g.sum(g.tanh(g.sin(x))); },
       TensorDType::F64, 3.0, 1e10, true},
      {"log", [](TensorIr& g, NodeId x) { return g.sum(g.log(x)); }, TensorDType::F64, 3.0, 1.0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, c.dtype);
    c.build(g, x);
    const DynamicTensor value =
        c.dtype == TensorDType::F32 ? f32({2}, {static_cast<float>(c.x), 1}) : f64({2}, {c.x, 1});
    EXPECT_EQ(
        TensorIr::supports_finite_symbolic_second_order(*g.nodes, bind({{"x", value}}), c.scale),
        c.expected);
  }
  // A mean is bounded like a sum: 1000 elements of bound 1 give 1000.
  TensorIr g;
  NodeId x = g.input_typed("x", {1000}, TensorDType::F64);
  g.mean(x);
  const TensorValueMap ones = bind({{"x", DynamicTensor::filled({1000}, 1.0)}});
  // The bound is 1000·scale. Dividing by 1001 keeps it just under DBL_MAX/16, and dividing by 999
  // puts it just over.
  EXPECT_TRUE(TensorIr::supports_finite_symbolic_second_order(*g.nodes, ones, DBL_MAX / 16 / 1001));
  EXPECT_FALSE(TensorIr::supports_finite_symbolic_second_order(*g.nodes, ones, DBL_MAX / 16 / 999));
  // The limit is strict: a bound of exactly DBL_MAX / 16 fails.
  TensorIr lone;
  lone.input_typed("x", {1}, TensorDType::F64);
  const TensorValueMap one = bind({{"x", f64({1}, {1})}});
  const double limit = DBL_MAX / 16;
  EXPECT_FALSE(TensorIr::supports_finite_symbolic_second_order(*lone.nodes, one, limit));
  EXPECT_TRUE(TensorIr::supports_finite_symbolic_second_order(*lone.nodes, one,
                                                              std::nextafter(limit, 0.0)));
  // An evaluation failure is a message, not an answer.
  EXPECT_EQ(
      error_message([&] { TensorIr::supports_finite_symbolic_second_order(*g.nodes, {}, 1); }),
      "missing input \"x\"");
}

TEST(SymbolicSecondOrder, FreshInputNames) {
  TensorIr g;
  g.input_typed("__karvel_hvp_tangent", {}, TensorDType::F64);
  // An underscore is appended until the name is unused. A name no input holds comes back
  // unchanged.
  EXPECT_EQ(fresh_tensor_input_name(*g.nodes, "__karvel_hvp_tangent"), "__karvel_hvp_tangent_");
  g.input_typed("__karvel_hvp_tangent_", {}, TensorDType::F64);
  EXPECT_EQ(fresh_tensor_input_name(*g.nodes, "__karvel_hvp_tangent"), "__karvel_hvp_tangent__");
  EXPECT_EQ(fresh_tensor_input_name(*g.nodes, "__karvel_hvp_cotangent"), "__karvel_hvp_cotangent");
}

TEST(ScalarSecondOrder, HyperDualHessianAndProduct) {
  // sum(x³) / 2 over a 2×2 input: the division keeps the symbolic road away.
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 2}, TensorDType::F64);
  NodeId out = g.div(g.sum(g.powi(x, 3)), g.scalar_constant(2.0));
  const TensorValueMap inputs = bind({{"x", f64({2, 2}, {1, 2, 3, 4})}});
  const auto h = g.hessian_scalar(out, "x", inputs);
  ASSERT_EQ(h.size(), 4u);
  for (size_t a = 0; a < 4; ++a) {
    ASSERT_EQ(h[a].size(), 4u);
    // The Hessian of sum(x³)/2 is diagonal with entries 3x. For x = 1, 2, 3, 4 in row-major order
    // that is 3·(a + 1).
    for (size_t b = 0; b < 4; ++b) EXPECT_EQ(h[a][b], a == b ? 3.0 * (a + 1) : 0.0);
  }
  const DynamicTensor hv = g.hvp_scalar(out, "x", inputs, f64({2, 2}, {1, -1, 0.5, 2}));
  EXPECT_EQ(hv.shape(), (Shape{2, 2}));
  // H·v is 3x·v elementwise: 3·1, 6·(−1), 9·0.5, 12·2.
  EXPECT_EQ(values(hv), (std::vector<double>{3, -6, 4.5, 24}));
  // A float32 tangent, or one holding NaN, takes the hyper-dual road too.
  EXPECT_EQ(values(g.hvp_scalar(out, "x", inputs, f32({2, 2}, {1, -1, 0.5, 2}))), values(hv));

  // A scalar input never needs the symbolic road.
  TensorIr s;
  NodeId y = s.input_typed("y", {}, TensorDType::F64);
  NodeId cube = s.powi(y, 3);
  EXPECT_EQ(s.hessian_scalar(cube, "y", bind({{"y", f64({}, {2})}})),
            (std::vector<std::vector<double>>{{12}}));
  EXPECT_EQ(values(s.hvp_scalar(cube, "y", bind({{"y", f64({}, {2})}}), f64({}, {0.5}))),
            (std::vector<double>{6}));
}

TEST(ScalarSecondOrder, ChecksInOrder) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  g.input_typed("flag", {}, TensorDType::Bool);
  NodeId vec = g.mul(x, x);
  NodeId out = g.sum(vec);
  const TensorValueMap inputs = bind({{"x", f64({2}, {1, 2})}});
  // The bool check on the named input comes first, ahead of even the nonexistent node 99.
  EXPECT_EQ(error_message([&] { g.hessian_scalar(99, "flag", inputs); }),
            "cannot differentiate with respect to bool input \"flag\"; bool values have no "
            "tangent");
  // Next the node id is checked, before the unknown input name.
  EXPECT_EQ(error_message([&] { g.hessian_scalar(99, "nobody", inputs); }),
            "node 99 does not exist");
  // The output must be scalar; this check precedes the input lookup and the tangent shape check.
  EXPECT_EQ(error_message([&] { g.hessian_scalar(vec, "x", inputs); }),
            "hessian_scalar requires a scalar output, got shape [2]");
  EXPECT_EQ(error_message([&] {
              g.hvp_scalar(vec, "x", inputs, f64({2}, {1, 1}));
            }),
            "hvp_scalar requires a scalar output, got shape [2]");
  EXPECT_EQ(error_message([&] {
              g.hvp_scalar(out, "nobody", inputs, f64({2}, {1, 1}));
            }),
            "input \"nobody\" does not exist");
  EXPECT_EQ(error_message([&] {
              g.hvp_scalar(out, "x", inputs, f64({3}, {1, 1, 1}));
            }),
            "input tangent shape [3] does not match input \"x\" shape [2]");
}

}  // namespace
}  // namespace karvel::tensor_ir
