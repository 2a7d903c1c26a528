// Numeric forward mode and solve replay: tangents against central differences
// over the shared table of graphs, input tangent rules, dtypes, conditionals,
// and the one-factorisation shortcuts.

#include <gtest/gtest.h>

#include <cmath>

#include "numeric_cases.h"
#include "plan_test_support.h"
#include "tensor_ir/jvp.h"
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
using plan_testing::boolean;
using plan_testing::f32;
using plan_testing::values;

// Checks TensorIr::jvp and jvp_many, which compute forward-mode tangents alongside values, against
// central differences and against reverse-mode vjp over numeric_cases::elementary_cases. It then
// pins down the input tangent rules (bool inputs, missing or wrong-shaped tangents, unknown
// names), the dtypes of output tangents, piecewise-constant casts and conditionals. The
// SolveReplay tests cover three helpers. SolveReplayPlan factors a dense matrix once with row
// pivoting and reuses that factor for right-hand sides. solve_reusing_finite_factor solves all
// four parts of a MixedTangent with one factor. direct_solve_jvp is the shortcut jvp takes for a
// single solve output whose operands are inputs.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TensorValueMap tangents_for(const TensorValueMap& inputs) {
  TensorValueMap tangents;
  double offset = -0.4;
  for (const auto& [name, value] : inputs) {
    tangents.insert_or_assign(name, numeric_cases::spread(value.shape(), offset));
    offset += 0.3;
  }
  return tangents;
}

TEST(NumericForward, TangentsMatchCentralDifferences) {
  for (const numeric_cases::Case& c : numeric_cases::elementary_cases()) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g);
    const TensorValueMap tangents = tangents_for(c.inputs);
    auto [value, tangent] = g.jvp(out, c.inputs, tangents);
    // The value half of jvp must match plain evaluation exactly (tolerance 0); only the tangent is
    // compared loosely.
    EXPECT_TRUE(close(value, g.evaluate(out, c.inputs), 0.0));
    EXPECT_TRUE(
        close(tangent, numeric_cases::central_difference_tangent(g, out, c.inputs, tangents)));
  }
}

TEST(NumericForward, ForwardAndReverseAgreeOnTheInnerProduct) {
  // <cotangent, J t> = <J^T cotangent, t> for every graph of the table.
  for (const numeric_cases::Case& c : numeric_cases::elementary_cases()) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g);
    const TensorValueMap tangents = tangents_for(c.inputs);
    const DynamicTensor cot = numeric_cases::cotangent_for(g.node(out).shape);
    const DynamicTensor jt = g.jvp(out, c.inputs, tangents).second;
    const TensorValueMap jtc = g.vjp(out, c.inputs, cot);
    // The left side is the sum of J·t times the cotangent. The right side adds, for each input,
    // the sum of its vjp gradient times that input's tangent.
    const double lhs = values(jt.mul(cot).sum_all())[0];
    double rhs = 0.0;
    for (const auto& [name, gradient] : jtc) {
      rhs += values(gradient.mul(tangents.at(name)).sum_all())[0];
    }
    // The tolerance is relative to |lhs|, with a floor of 1e-9 when lhs is near zero.
    EXPECT_NEAR(lhs, rhs, 1e-9 * (1.0 + std::fabs(lhs)));
  }
}

TEST(NumericForward, InputTangentRules) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  NodeId flag = g.input_typed("flag", {2}, TensorDType::Bool);
  NodeId y = g.input_typed("y", {2}, TensorDType::F64);
  // The output is x·flag after both are cast to float64, so its tangent is dx masked by flag {1,
  // 0}. The input y is bound but never read.
  NodeId out = g.mul(g.cast(x, TensorDType::F64), g.cast(flag, TensorDType::F64));
  (void)y;
  TensorValueMap inputs =
      bind({{"x", f32({2}, {1, 2})}, {"flag", boolean({2}, {1, 0})}, {"y", f64({2}, {0, 0})}});
  // A bool input needs no tangent; an all-zero one is accepted; names of no
  // input are ignored.
  TensorValueMap tangents =
      bind({{"x", f64({2}, {0.1, 1})}, {"y", f64({2}, {0, 0})}, {"nobody", f64({}, {1})}});
  auto [value, tangent] = g.jvp(out, inputs, tangents);
  // The 0.1 comes back as its float32 rounding, matching the float32 input x, and the masked lane
  // gives 0.
  EXPECT_EQ(values(tangent), (std::vector<double>{static_cast<float>(0.1), 0}));
  // A bool tangent whose entries are all zero, −0.0 included, is accepted and changes nothing.
  tangents.insert_or_assign("flag", f64({2}, {0, -0.0}));
  EXPECT_EQ(values(g.jvp(out, inputs, tangents).second), values(tangent));
  // One nonzero entry, or a NaN, makes the bool tangent an error.
  for (double bad : {1.0, kNaN}) {
    tangents.insert_or_assign("flag", f64({2}, {0, bad}));
    EXPECT_EQ(error_message([&] { g.jvp(out, inputs, tangents); }),
              "cannot differentiate with respect to bool input \"flag\"; bool values have no "
              "tangent");
  }
  tangents.erase("flag");
  // Every float input needs a tangent, used or not.
  tangents.erase("y");
  EXPECT_EQ(error_message([&] { g.jvp(out, inputs, tangents); }), "missing input tangent \"y\"");
  tangents.insert_or_assign("y", f64({3}, {0, 0, 0}));
  EXPECT_EQ(error_message([&] { g.jvp(out, inputs, tangents); }),
            "input tangent \"y\" has shape [3], expected [2]");
  // y's tangent is still the wrong shape here, so the node id is checked before the tangent
  // shapes.
  EXPECT_EQ(error_message([&] { g.jvp(99, inputs, tangents); }), "node 99 does not exist");
}

TEST(NumericForward, OutputTangentDtypes) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  NodeId sq = g.mul(x, x);
  NodeId flag = g.compare(x, g.scalar_constant(1.5), TensorComparison::Greater);
  const TensorValueMap inputs = bind({{"x", f32({2}, {1, 2})}});
  const TensorValueMap tangents = bind({{"x", f64({2}, {1, 1})}});
  // The same node may be requested twice; each entry of the result is a (value, tangent) pair.
  const NodeId outputs[] = {sq, flag, sq};
  auto pairs = g.jvp_many(outputs, inputs, tangents);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].second.dtype(), TensorDType::F32);
  // The tangent of x·x is 2x·dx = {2, 4}, and it keeps the float32 dtype of its value.
  EXPECT_EQ(values(pairs[0].second), (std::vector<double>{2, 4}));
  EXPECT_EQ(pairs[1].first.dtype(), TensorDType::Bool);
  // A comparison's value is bool, but its tangent is float64 zeros.
  EXPECT_EQ(pairs[1].second.dtype(), TensorDType::F64);
  EXPECT_EQ(values(pairs[1].second), (std::vector<double>{0, 0}));
  EXPECT_EQ(values(pairs[2].second), values(pairs[0].second));
}

TEST(NumericForward, RulesWithoutSpuriousTerms) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId y = g.input_typed("y", {2}, TensorDType::F64);
  // A constant exponent sends no partial, so no log of a negative base.
  NodeId square = g.pow(x, g.scalar_constant(2.0));
  NodeId p0 = g.powi(x, 0);
  NodeId p1 = g.powi(x, 1);
  NodeId mod = g.fmod(x, y);
  const TensorValueMap inputs = bind({{"x", f64({2}, {-3, 5.5})}, {"y", f64({2}, {2, 2})}});
  const TensorValueMap tangents = bind({{"x", f64({2}, {1, 2})}, {"y", f64({2}, {10, 10})}});
  // 2x·dx: 2·(−3)·1 = −6 and 2·5.5·2 = 22, with no log term for the negative base.
  EXPECT_EQ(values(g.jvp(square, inputs, tangents).second), (std::vector<double>{-6, 22}));
  EXPECT_EQ(values(g.jvp(p0, inputs, tangents).second), (std::vector<double>{0, 0}));
  EXPECT_EQ(values(g.jvp(p1, inputs, tangents).second), (std::vector<double>{1, 2}));
  // fmod: dx − trunc(x / y)·dy.
  EXPECT_EQ(values(g.jvp(mod, inputs, tangents).second), (std::vector<double>{1 + 10, 2 - 20}));
}

TEST(NumericForward, CastNodeIntoBoolHasNoTangent) {
  // The cast builder lowers a cast to bool into a comparison, but copied and
  // rewritten graphs hold the `Cast` node itself. Through it the function is
  // piecewise constant, and every road must say so: forward, hyper-dual and
  // symbolic forward all agree with reverse mode's zero.
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  // push_node inserts the Cast node directly, bypassing the cast builder's lowering to a
  // comparison.
  NodeId flag = g.push_node(ops::Cast{x}, {3}, TensorDType::Bool, false);
  NodeId back = g.cast(flag, TensorDType::F64);
  NodeId out = g.mul(back, g.scalar_constant(3.0));
  const TensorValueMap inputs = bind({{"x", f64({3}, {0.5, -1.5, 0})}});
  const TensorValueMap tangents = bind({{"x", f64({3}, {1, 0.5, 2})}});
  const std::vector<double> zeros{0, 0, 0};
  EXPECT_EQ(values(g.vjp(out, inputs, f64({3}, {1, 1, 1})).at("x")), zeros);
  auto [value, tangent] = g.jvp(out, inputs, tangents);
  // Nonzero entries 0.5 and −1.5 cast to true, so they give 3; the zero entry gives 0.
  EXPECT_EQ(values(value), (std::vector<double>{3, 3, 0}));
  EXPECT_EQ(values(tangent), zeros);
  // The bool node's own tangent is a float64 zero, as a comparison's is.
  const DynamicTensor flag_tangent = g.jvp(flag, inputs, tangents).second;
  EXPECT_EQ(flag_tangent.dtype(), TensorDType::F64);
  EXPECT_EQ(values(flag_tangent), zeros);
  const MixedTangent mixed =
      g.evaluate_mixed_with_input_mixed(out, inputs, tangents, tangents, tangents);
  EXPECT_EQ(values(mixed.tangent_u), zeros);
  EXPECT_EQ(values(mixed.mixed), zeros);
  // The symbolic road returns a new graph that takes the tangent of x as an extra input named
  // "dx", which is fed alongside x below.
  auto [graph, sym_value, sym_tangent] = g.symbolic_jvp_with_tangent_inputs(out, {{"x", "dx"}});
  TensorValueMap fed = inputs;
  fed.insert_or_assign("dx", tangents.at("x"));
  EXPECT_EQ(values(graph.evaluate(sym_tangent, fed)), zeros);
}

// A conditional over one capture: a·a when the predicate holds, sin(a) otherwise.
struct CondGraph {
  TensorIr g;
  NodeId out;
  CondGraph() {
    TensorIr on_true;
    NodeId a = on_true.input_typed("a", {2}, TensorDType::F64);
    NodeId t = on_true.mul(a, a);
    TensorIr on_false;
    NodeId b = on_false.input_typed("a", {2}, TensorDType::F64);
    NodeId f = on_false.sin(b);
    // Both branches declare one capture "a" of shape [2], and each reads it through its own input
    // node named "a".
    TensorCaptureShapes captures{{"a", {2}}};
    TensorCondExecutionPlan plan{TensorRegion{plan_over(on_true, {t}), captures},
                                 TensorRegion{plan_over(on_false, {f}), captures}};
    NodeId p = g.input_typed("p", {}, TensorDType::F64);
    NodeId x = g.input_typed("x", {2}, TensorDType::F64);
    // The capture is bound to x·x, so the output is (x²)²·x = x⁵ when p holds and sin(x²)·x
    // otherwise.
    out = g.mul(g.cond_with_captures(p, plan, {{"a", g.mul(x, x)}}), x);
  }
};

TEST(NumericForward, ConditionalsDifferentiateTheSelectedBranch) {
  CondGraph c;
  for (double p : {1.0, 0.0}) {
    SCOPED_TRACE(p);
    const TensorValueMap inputs = bind({{"p", f64({}, {p})}, {"x", f64({2}, {0.5, -1.5})}});
    const TensorValueMap tangents = bind({{"p", f64({}, {0})}, {"x", f64({2}, {1, 0.5})}});
    EXPECT_TRUE(close(c.g.jvp(c.out, inputs, tangents).second,
                      numeric_cases::central_difference_tangent(c.g, c.out, inputs, tangents)));
    const DynamicTensor cot = f64({2}, {1, -2});
    const TensorValueMap want = numeric_cases::central_difference_gradient(c.g, c.out, inputs, cot);
    const TensorValueMap got = c.g.vjp(c.out, inputs, cot);
    EXPECT_TRUE(close(got.at("x"), want.at("x")));
    // The predicate only selects a branch, so its gradient is exactly zero whichever branch runs.
    EXPECT_EQ(values(got.at("p")), (std::vector<double>{0}));
  }
  const TensorValueMap nan = bind({{"p", f64({}, {kNaN})}, {"x", f64({2}, {0.5, -1.5})}});
  const TensorValueMap tangents = bind({{"p", f64({}, {0})}, {"x", f64({2}, {1, 0.5})}});
  // A NaN predicate is rejected during jvp instead of picking a branch.
  EXPECT_EQ(error_message([&] { c.g.jvp(c.out, nan, tangents); }),
            "conditional predicate must be finite");
}

TEST(SolveReplay, DeclinesWhatItCannotReplay) {
  struct Case {
    const char* name;
    DynamicTensor matrix;
  };
  // The plan is refused for 1×1, diagonal and triangular matrices, with −0.0 counting as a zero.
  // It is also refused for singular and non-finite matrices and for inputs of rank 3.
  const std::vector<Case> declined = {
      {"1x1", f64({1, 1}, {2})},
      {"diagonal", f64({2, 2}, {2, 0, 0, 3})},
      {"upper", f64({2, 2}, {2, 1, 0, 3})},
      {"lower", f64({2, 2}, {2, 0, -0.0, 3})},
      {"singular", f64({2, 2}, {1, 2, 2, 4})},
      {"infinite", f64({2, 2}, {1, kInf, 2, 4})},
      {"batched", f64({1, 2, 2}, {1, 2, 3, 4})},
  };
  for (const Case& c : declined) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SolveReplayPlan::for_finite_dense(c.matrix));
  }
  auto plan = SolveReplayPlan::for_finite_dense(f64({2, 2}, {1, 2, 3, 4}));
  ASSERT_TRUE(plan);
  // A plan that was accepted still reports failure, as nullopt, for a non-finite right-hand side.
  EXPECT_FALSE(plan->solve_finite(f64({2, 1}, {kNaN, 1})));
  // A nearly singular matrix whose solution overflows.
  auto near = SolveReplayPlan::for_finite_dense(f64({2, 2}, {1, 1, 1, 1 + std::ldexp(1.0, -40)}));
  ASSERT_TRUE(near);
  EXPECT_FALSE(near->solve_finite(f64({2, 1}, {1e300, -1e300})));
}

TEST(SolveReplay, PivotsAndSolves) {
  // Equal magnitudes of opposite sign: the later row is the pivot.
  auto plan = SolveReplayPlan::for_finite_dense(f64({2, 2}, {2, 1, -2, 3}));
  ASSERT_TRUE(plan);
  // In column 0, |2| and |−2| tie and the later row 1 is chosen. At the second step only row 1
  // remains.
  EXPECT_EQ(plan->pivots, (std::vector<uint64_t>{1, 1}));
  const DynamicTensor a = f64({3, 3}, {4, 1, 0.5, -1, 3, 0.25, 0.5, 0.2, 2});
  const DynamicTensor b = f64({3, 2}, {1, 2, 3, 4, 5, 6});
  auto p3 = SolveReplayPlan::for_finite_dense(a);
  ASSERT_TRUE(p3);
  std::optional<DynamicTensor> x = p3->solve_finite(b);
  ASSERT_TRUE(x);
  // Correctness is checked by the residual a·x ≈ b rather than by stored solutions.
  EXPECT_TRUE(close(a.matmul(*x), b, 1e-14));
}

TEST(SolveReplay, FourPartSolveMatchesTheDirectRule) {
  const MixedTangent a{f64({2, 2}, {3, 1, 1, 2}), f64({2, 2}, {0.1, 0, 0.2, 0.3}),
                       f64({2, 2}, {0, 0.5, 0.1, 0}), f64({2, 2}, {0.2, 0.2, 0, 0.1})};
  const MixedTangent b{f64({2, 1}, {1, 2}), f64({2, 1}, {0.5, 0}), f64({2, 1}, {0, 1}),
                       f64({2, 1}, {0.3, 0.3})};
  std::optional<MixedTangent> replay = solve_reusing_finite_factor(a, b);
  ASSERT_TRUE(replay);
  // Differentiating A·x = b once along u gives A·xu = bu − Au·x0. Differentiating twice gives A·xm
  // = bm − Am·x0 − Au·xv − Av·xu, which the four solves below spell out.
  const DynamicTensor x0 = a.value.solve(b.value);
  const DynamicTensor xu = a.value.solve(b.tangent_u.sub(a.tangent_u.matmul(x0)));
  const DynamicTensor xv = a.value.solve(b.tangent_v.sub(a.tangent_v.matmul(x0)));
  const DynamicTensor xm = a.value.solve(
      b.mixed.sub(a.mixed.matmul(x0)).sub(a.tangent_u.matmul(xv)).sub(a.tangent_v.matmul(xu)));
  EXPECT_TRUE(close(replay->value, x0, 1e-14));
  EXPECT_TRUE(close(replay->tangent_u, xu, 1e-14));
  EXPECT_TRUE(close(replay->tangent_v, xv, 1e-14));
  EXPECT_TRUE(close(replay->mixed, xm, 1e-14));
  const MixedTangent one{f64({1, 1}, {2}), f64({1, 1}, {0}), f64({1, 1}, {0}), f64({1, 1}, {0})};
  // A 1×1 matrix is declined by the replay, so nullopt is returned rather than an error.
  EXPECT_FALSE(solve_reusing_finite_factor(one, one));
  const MixedTangent wrong{f64({3, 1}, {1, 2, 3}), b.tangent_u, b.tangent_v, b.mixed};
  // A row mismatch throws instead of declining; the shapes are checked before the replay decides.
  EXPECT_EQ(error_message([&] { solve_reusing_finite_factor(a, wrong); }),
            "solve requires matrix shape [2, 2] and right-hand side shape [3, 1] to agree on rows");
}

TEST(SolveReplay, DirectSolveJvp) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 2}, TensorDType::F32);
  NodeId b = g.input_typed("b", {2, 1}, TensorDType::F32);
  // A bool input that has no tangent entry does not block the shortcut.
  g.input_typed("flag", {}, TensorDType::Bool);
  NodeId x = g.solve(a, b);
  const TensorValueMap inputs = bind(
      {{"a", f32({2, 2}, {3, 1, 1, 2})}, {"b", f32({2, 1}, {1, 2})}, {"flag", boolean({}, {1})}});
  TensorValueMap tangents =
      bind({{"a", f64({2, 2}, {0.1, 0, 0.2, 0.3})}, {"b", f64({2, 1}, {0.5, 0})}});
  const NodeId outputs[] = {x};
  auto direct = g.direct_solve_jvp(outputs, inputs, tangents);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->first.dtype(), TensorDType::F32);
  // Both the value and the tangent keep the float32 dtype of the inputs.
  EXPECT_EQ(direct->second.dtype(), TensorDType::F32);
  // The general rule of forward mode gives the same numbers up to rounding.
  const DynamicTensor value = f64({2, 2}, {3, 1, 1, 2}).solve(f64({2, 1}, {1, 2}));
  // The float64 reference is compared within 1e-6 because the shortcut computed in float32.
  EXPECT_TRUE(close(direct->first, value, 1e-6));
  // jvp_many takes the shortcut.
  EXPECT_EQ(values(g.jvp(x, inputs, tangents).second), values(direct->second));

  // This bool tangent holds a nonzero entry, so it is rejected.
  tangents.insert_or_assign("flag", boolean({}, {1}));
  EXPECT_EQ(error_message([&] { g.direct_solve_jvp(outputs, inputs, tangents); }),
            "cannot differentiate with respect to bool input \"flag\"; bool values have no "
            "tangent");
  tangents.erase("flag");
  tangents.erase("b");
  EXPECT_EQ(error_message([&] { g.direct_solve_jvp(outputs, inputs, tangents); }),
            "missing input tangent \"b\"");

  // Two outputs, or a node other than an input before the solve: no shortcut.
  tangents.insert_or_assign("b", f64({2, 1}, {0.5, 0}));
  const NodeId two[] = {x, x};
  // Declining returns nullopt, not an error.
  EXPECT_FALSE(g.direct_solve_jvp(two, inputs, tangents));
  TensorIr h;
  NodeId ha = h.input_typed("a", {4}, TensorDType::F64);
  NodeId hb = h.input_typed("b", {2, 1}, TensorDType::F64);
  // The reshape stands between input a and the solve, so the shortcut is declined.
  NodeId hx = h.solve(h.reshape(ha, {2, 2}), hb);
  const NodeId one[] = {hx};
  EXPECT_FALSE(
      h.direct_solve_jvp(one, bind({{"a", f64({4}, {3, 1, 1, 2})}, {"b", f64({2, 1}, {1, 2})}}),
                         bind({{"a", f64({4}, {0, 0, 0, 0})}, {"b", f64({2, 1}, {1, 0})}})));
}

}  // namespace
}  // namespace karvel::tensor_ir
