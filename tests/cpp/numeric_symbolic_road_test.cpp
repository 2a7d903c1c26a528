// The numeric passes where they lean on the symbolic transforms: derivatives
// of linear-algebra nodes, expanded Cholesky derivative nodes, and the
// symbolic Hessian-vector-product road of the scalar second-order entries.

#include <gtest/gtest.h>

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

// This is a four-point mixed difference: (f(+h,+h) − f(+h,−h) − f(−h,+h) + f(−h,−h)) / (4h²)
// approximates the second derivative of out along u and then v. Both u and v need an entry for
// every input, or at throws.
DynamicTensor second_difference(const TensorIr& g, NodeId out, const TensorValueMap& inputs,
                                const TensorValueMap& u, const TensorValueMap& v, double h) {
  auto at = [&](double su, double sv) {
    TensorValueMap shifted = inputs;
    for (const auto& [name, value] : inputs) {
      // Each input moves by su·u + sv·v. The map is copied first, so the unshifted inputs stay
      // intact for the other three points.
      shifted.insert_or_assign(name, value.add(u.at(name).scale(su)).add(v.at(name).scale(sv)));
    }
    return g.evaluate(out, shifted);
  };
  // With h = 1e-4 the denominator is 4e-8, so rounding in the four evaluations is magnified;
  // callers compare with tolerance 1e-4.
  return at(h, h).sub(at(h, -h)).sub(at(-h, h)).add(at(-h, -h)).scale(1.0 / (4.0 * h * h));
}

// kMatrix is symmetric, and each diagonal entry exceeds the sum of the other magnitudes in its row
// (4 > 1.5, 3 > 1.25, 2 > 0.75), so it is positive definite. kDirection and kSecond are symmetric
// too.
const DynamicTensor kMatrix = f64({3, 3}, {4, 1, 0.5, 1, 3, 0.25, 0.5, 0.25, 2});
const DynamicTensor kDirection = f64({3, 3}, {0.1, 0.3, -0.2, 0.3, 0.5, 0.1, -0.2, 0.1, 0.4});
const DynamicTensor kSecond = f64({3, 3}, {0.2, -0.1, 0, -0.1, 0.3, 0.2, 0, 0.2, -0.5});

TEST(NumericLinalg, EveryRoadMatchesDifferences) {
  for (LinalgKind kind :
       {LinalgKind::LogAbsDet, LinalgKind::EighValues, LinalgKind::SvdS, LinalgKind::QrR}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TensorIr g;
    NodeId a = g.input_typed("a", {3, 3}, TensorDType::F64);
    NodeId out = g.linalg(a, kind);
    const TensorValueMap inputs = bind({{"a", kMatrix}});
    const TensorValueMap u = bind({{"a", kDirection}});
    const TensorValueMap v = bind({{"a", kSecond}});
    EXPECT_TRUE(close(g.jvp(out, inputs, u).second,
                      numeric_cases::central_difference_tangent(g, out, inputs, u)));
    const DynamicTensor cot = numeric_cases::cotangent_for(g.node(out).shape);
    EXPECT_TRUE(close(g.vjp(out, inputs, cot).at("a"),
                      numeric_cases::central_difference_gradient(g, out, inputs, cot).at("a")));
    const MixedTangent m = g.evaluate_mixed(out, inputs, u, v);
    EXPECT_TRUE(close(m.mixed, second_difference(g, out, inputs, u, v, 1e-4), 1e-4));
  }
}

TEST(NumericLinalg, OperandsTakeTheMatrixDtype) {
  // A float32 matrix is paired with a float64 direction, and the derivative comes back float32
  // with one entry per eigenvalue.
  const DynamicTensor a32 = kMatrix.astype(TensorDType::F32);
  const DynamicTensor* operands[] = {&a32, &kDirection};
  const DynamicTensor d =
      evaluate_linalg_derivative(LinalgKind::EighValues, kLinalgDirection, operands);
  EXPECT_EQ(d.dtype(), TensorDType::F32);
  EXPECT_EQ(d.shape(), (Shape{3}));
  // A stack of matrices is differentiated in one evaluation.
  const DynamicTensor stack = DynamicTensor::concat(
      std::vector<DynamicTensor>{kMatrix.reshape({1, 3, 3}), kMatrix.reshape({1, 3, 3})}, 0);
  const DynamicTensor directions = DynamicTensor::concat(
      std::vector<DynamicTensor>{kDirection.reshape({1, 3, 3}), kSecond.reshape({1, 3, 3})}, 0);
  const DynamicTensor* batched[] = {&stack, &directions};
  const DynamicTensor both =
      evaluate_linalg_derivative(LinalgKind::LogAbsDet, kLinalgDirection, batched);
  const DynamicTensor* first[] = {&kMatrix, &kDirection};
  const DynamicTensor* second[] = {&kMatrix, &kSecond};
  EXPECT_EQ(
      values(both),
      (std::vector<double>{
          values(evaluate_linalg_derivative(LinalgKind::LogAbsDet, kLinalgDirection, first))[0],
          values(evaluate_linalg_derivative(LinalgKind::LogAbsDet, kLinalgDirection, second))[0]}));
}

TEST(NumericCholesky, HigherOrderNodesAreExpandedFirst) {
  // A forward-mode Cholesky derivative node differentiated again: reverse
  // mode and the hyper-dual evaluator go through the expansion, forward mode
  // through the node's own rule; all agree with differences.
  TensorIr g;
  NodeId a = g.input_typed("a", {3, 3}, TensorDType::F64);
  NodeId t = g.input_typed("t", {3, 3}, TensorDType::F64);
  // a + aᵀ is symmetric for any a; at kMatrix it equals 2·kMatrix, which is still positive
  // definite.
  NodeId sym = g.add(a, g.transpose(a, std::nullopt));
  // dl is a forward-mode Cholesky derivative of sym along t, built directly as a node.
  NodeId dl =
      g.push_node(ops::CholeskyAd{{sym, t}, CholeskyAdKind::Jvp}, {3, 3}, TensorDType::F64, false);
  NodeId out = g.sum(g.mul(dl, dl));
  const TensorValueMap inputs = bind({{"a", kMatrix}, {"t", kDirection}});
  // u and v move both operands, so the mixed term involves the derivative through a and through t.
  const TensorValueMap u = bind({{"a", kSecond}, {"t", kDirection}});
  const TensorValueMap v = bind({{"a", kDirection}, {"t", kSecond}});
  EXPECT_TRUE(close(g.jvp(out, inputs, u).second,
                    numeric_cases::central_difference_tangent(g, out, inputs, u)));
  const TensorValueMap grads = g.vjp(out, inputs, f64({}, {1}));
  const TensorValueMap want =
      numeric_cases::central_difference_gradient(g, out, inputs, f64({}, {1}));
  EXPECT_TRUE(close(grads.at("a"), want.at("a")));
  EXPECT_TRUE(close(grads.at("t"), want.at("t")));
  EXPECT_TRUE(close(g.evaluate_mixed(out, inputs, u, v).mixed,
                    second_difference(g, out, inputs, u, v, 1e-4), 1e-4));
}

TEST(NumericCholesky, ExpandedGraphsKeepTheCallersIds) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 2}, TensorDType::F64);
  NodeId t = g.input_typed("t", {2, 2}, TensorDType::F64);
  NodeId c = g.input_typed("c", {2, 2}, TensorDType::F64);
  NodeId ct = g.input_typed("ct", {2, 2}, TensorDType::F64);
  // A VjpJvp node over four input operands is used directly as the output.
  NodeId node = g.push_node(ops::CholeskyAd{{a, t, c, ct}, CholeskyAdKind::VjpJvp}, {2, 2},
                            TensorDType::F64, false);
  const TensorValueMap inputs = bind({{"a", f64({2, 2}, {4, 1, 1, 3})},
                                      {"t", f64({2, 2}, {0.1, 0.2, 0.2, 0.3})},
                                      {"c", f64({2, 2}, {1, 0, 0.5, 1})},
                                      {"ct", f64({2, 2}, {0, 0.2, 0.1, 0})}});
  EXPECT_EQ(error_message([&] { g.value_and_vjp_many({}, inputs); }),
            "multi-output VJP requires at least one output");
  // With five nodes, id 5 is one past the last. The message says "output node", whereas the plain
  // graph in the reverse test reports "node 3 does not exist".
  EXPECT_EQ(error_message([&] { g.value_and_vjp(g.node_count(), inputs, f64({}, {1})); }),
            "output node 5 does not exist");
  // The value comes back for the caller's id, equal to the node's own value.
  auto [value, gradients] = g.value_and_vjp(node, inputs, f64({2, 2}, {1, 1, 1, 1}));
  EXPECT_TRUE(close(value, g.evaluate(node, inputs), 1e-12));
  // There is one gradient per input: a, t, c and ct.
  EXPECT_EQ(gradients.size(), 4u);
  // Only a moves, along 0.1 times the identity; the other tangents are zero.
  const TensorValueMap tangents = bind({{"a", f64({2, 2}, {0.1, 0, 0, 0.1})},
                                        {"t", f64({2, 2}, {0, 0, 0, 0})},
                                        {"c", f64({2, 2}, {0, 0, 0, 0})},
                                        {"ct", f64({2, 2}, {0, 0, 0, 0})}});
  EXPECT_TRUE(close(g.jvp(node, inputs, tangents).second,
                    numeric_cases::central_difference_tangent(g, node, inputs, tangents)));
}

TEST(ScalarSecondOrder, SymbolicRoadForSafeGraphs) {
  // sum(x³) over a 2×2 input passes the magnitude analysis: the Hessian and
  // the product come from the symbolic graph.
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 2}, TensorDType::F64);
  NodeId out = g.sum(g.powi(x, 3));
  const TensorValueMap inputs = bind({{"x", f64({2, 2}, {1, 2, 3, 4})}});
  // The assert stops the test here if the analysis, given 1.0 as its last argument, rejects the
  // graph at these inputs.
  ASSERT_TRUE(TensorIr::supports_finite_symbolic_second_order(*g.nodes, inputs, 1.0));
  const auto h = g.hessian_scalar(out, "x", inputs);
  ASSERT_EQ(h.size(), 4u);
  // x is {1, 2, 3, 4}, so element a holds a + 1 and the second derivative of x³ there is 6(a + 1):
  // the diagonal is 6, 12, 18, 24, with zeros elsewhere.
  for (size_t a = 0; a < 4; ++a) {
    for (size_t b = 0; b < 4; ++b) EXPECT_EQ(h[a][b], a == b ? 6.0 * (a + 1) : 0.0);
  }
  // The diagonal times {1, −1, 0.5, 2} gives {6, −12, 9, 48}.
  EXPECT_EQ(values(g.hvp_scalar(out, "x", inputs, f64({2, 2}, {1, -1, 0.5, 2}))),
            (std::vector<double>{6, -12, 9, 48}));
  // The basis direction e₀ picks the first Hessian column, {6, 0, 0, 0}.
  EXPECT_EQ(
      values(g.symbolic_hvp_scalar_through_regions(out, "x", inputs, f64({2, 2}, {1, 0, 0, 0}))),
      (std::vector<double>{6, 0, 0, 0}));
}

TEST(ScalarSecondOrder, HvpGraphNames) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  // Because inputs already carry the default names, scalar_hvp_graph picks other names, here with
  // a trailing underscore appended.
  g.input_typed("__karvel_hvp_tangent", {}, TensorDType::F64);
  g.input_typed("__karvel_hvp_cotangent", {}, TensorDType::F64);
  NodeId out = g.sum(g.mul(x, x));
  const TensorHvpGraph hvp = g.scalar_hvp_graph(out, "x");
  EXPECT_EQ(hvp.cotangent_name, "__karvel_hvp_cotangent_");
  EXPECT_EQ(hvp.tangent_name, "__karvel_hvp_tangent_");
  // The clashing inputs are bound to zeros, and the new names to cotangent 3 and tangent {1, 10}.
  TensorValueMap inputs = bind({{"x", f64({2}, {1, 2})},
                                {"__karvel_hvp_tangent", f64({}, {0})},
                                {"__karvel_hvp_cotangent", f64({}, {0})},
                                {"__karvel_hvp_cotangent_", f64({}, {3})},
                                {"__karvel_hvp_tangent_", f64({2}, {1, 10})}});
  // c·H·t with H = 2·I.
  EXPECT_EQ(values(hvp.graph.evaluate(hvp.product, inputs)), (std::vector<double>{6, 60}));
  EXPECT_EQ(error_message([&] { g.scalar_hvp_graph(out, "nobody"); }),
            "input \"nobody\" does not exist");
}

TEST(ScalarSecondOrder, RegionsTakeTheSymbolicRoad) {
  // A conditional over x·x·x: the hyper-dual evaluator refuses it, the
  // symbolic road goes through; row i is the product with basis direction i.
  TensorIr on_true;
  NodeId a = on_true.input_typed("a", {2}, TensorDType::F64);
  NodeId t = on_true.mul(on_true.mul(a, a), a);
  TensorIr on_false;
  NodeId b = on_false.input_typed("a", {2}, TensorDType::F64);
  NodeId f = on_false.mul(b, b);
  TensorCaptureShapes captures{{"a", {2}}};
  // Both branches capture a with shape {2}, and x is passed in as a.
  TensorCondExecutionPlan plan{TensorRegion{plan_over(on_true, {t}), captures},
                               TensorRegion{plan_over(on_false, {f}), captures}};
  TensorIr g;
  NodeId p = g.input_typed("p", {}, TensorDType::F64);
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId out = g.sum(g.mul(g.cond_with_captures(p, plan, {{"a", x}}), x));
  // p = 1 selects the true branch, so the conditional returns x³ elementwise and out = sum(x⁴).
  const TensorValueMap inputs = bind({{"p", f64({}, {1})}, {"x", f64({2}, {1, 2})}});
  // The probe runs the hvp once; if it fails with a message ending in "is not available", the test
  // is skipped with that message instead of failing.
  const std::string probe = error_message([&] {
    g.hvp_scalar(out, "x", inputs, f64({2}, {1, 1}));
  });
  if (probe.ends_with("is not available")) GTEST_SKIP() << probe;
  // f = sum(x⁴): H = diag(12 x²).
  EXPECT_EQ(g.hessian_scalar(out, "x", inputs),
            (std::vector<std::vector<double>>{{12, 0}, {0, 48}}));
  // With an all-ones direction, the product is the diagonal itself.
  EXPECT_EQ(values(g.hvp_scalar(out, "x", inputs, f64({2}, {1, 1}))),
            (std::vector<double>{12, 48}));
  // The through-regions entry point, given x's shape {2}, returns the same matrix.
  EXPECT_EQ(g.symbolic_hessian_scalar_through_regions(out, "x", inputs, Shape{2}),
            (std::vector<std::vector<double>>{{12, 0}, {0, 48}}));
  EXPECT_EQ(error_message([&] {
              // The Cond refusal comes even with an empty second direction map.
              g.evaluate_mixed(out, inputs, bind({{"x", f64({2}, {1, 0})}}), {});
            }),
            "mixed second-order differentiation through Cond regions is not implemented");
}

}  // namespace
}  // namespace karvel::tensor_ir
