// Forward and reverse mode over scalar traces and their dense Jacobians,
// checked against central differences over one table of functions, and with
// each other; then the messages and edge rules of each pass.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "scalar_trace_test_util.h"

namespace karvel::trace {
namespace {

using matrix::testing::m;
using matrix::testing::message;

// Every function of the table sees x (2, 3), y (2, 3) and w (3, 2).
using Function =
    std::function<TraceMatrix(const TraceMatrix&, const TraceMatrix&, const TraceMatrix&)>;
// One row of the function table: the name starts every failure message of the derivative tests,
// and `f` builds the traced output from the fixture's x, y and w.
struct Case {
  const char* name;
  Function f;
};

// Computes v*v + 1, which is at least 1 for any real v, so the cases that divide by it, take its
// log or square root, or raise it to a fractional power stay defined and away from zero.
TraceMatrix plus_one_square(const TraceMatrix& v) {
  return v.try_mul(v).try_add(v.try_scalar_constant(1.0));
}

// Built once, on the first call, and handed out by reference, so every test walks the same cases
// in the same order.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"broadcast arithmetic",
       [](auto& x, auto& y, auto&) { return x.try_mul(y.try_sum(0)).try_sub(y).try_add(x); }},
      {"division", [](auto& x, auto& y, auto&) { return x.try_div(plus_one_square(y)); }},
      {"scalar division", [](auto& x, auto&, auto&) { return x.try_div_scalar(3.0); }},
      {"selection",
       [](auto& x, auto& y, auto&) {
         // The smallest gap |x - y| at the fixture values is 0.6 (0.7 against 0.1), far wider than
         // the step of 1e-6, so the central differences never flip a branch of the selection.
         return TraceMatrix::try_where(x.try_gt(y), x.try_mul(y), x.try_sub(y));
       }},
      {"concat rows",
       [](auto& x, auto& y, auto&) {
         // x fills two of the three row blocks, so each element of x reaches two outputs and its
         // derivatives from both blocks must add up.
         std::vector<TraceMatrix> items{x, y, x};
         return TraceMatrix::try_concat(items, 0).try_tanh();
       }},
      {"concat cols",
       [](auto& x, auto& y, auto&) {
         std::vector<TraceMatrix> items{y.try_sin(), x};
         return TraceMatrix::try_concat(items, 1);
       }},
      {"matmul", [](auto& x, auto&, auto& w) { return x.try_matmul(w).try_exp(); }},
      {"reductions",
       [](auto& x, auto& y, auto&) {
         // Mixes a per-row mean and sum with a whole mean, so the scalar result is broadcast back
         // across the row reductions.
         return x.try_mean(1).try_mul(y.try_mean(std::nullopt)).try_add(x.try_sum(1));
       }},
      {"whole sum", [](auto& x, auto& y, auto&) { return x.try_mul(y).try_sum(std::nullopt); }},
      {"transpose and reshape",
       [](auto& x, auto& y, auto&) { return x.try_transpose().try_reshape(2, 3).try_mul(y); }},
      {"powers", [](auto& x, auto& y,
                    auto&) { return plus_one_square(x).try_powf(1.5).try_add(y.try_power(3)); }},
      {"square and multiply",
       [](auto& x, auto& y, auto&) {
         // The base 0.1x + 1 lies between 0.88 and 1.15 for the fixture x, so the 70th power stays
         // finite while still testing a high integer power.
         return x.try_mul_scalar(0.1).try_add(x.try_scalar_constant(1.0)).try_power(70).try_mul(y);
       }},
      {"logarithm and roots",
       [](auto& x, auto& y, auto&) {
         // Both arguments pass through plus_one_square, so log and sqrt only see values of at
         // least 1.
         return plus_one_square(x).try_log().try_mul(plus_one_square(y).try_sqrt());
       }},
      {"trigonometry", [](auto& x, auto& y, auto&) { return x.try_sin().try_mul(y.try_cos()); }},
      {"structural only",
       [](auto& x, auto&, auto& w) {
         // x transposed and w are both 3 by 2, so the concat is 3 by 4 and the reshape 2 by 6;
         // nothing is computed, so every Jacobian entry is 0 or 1.
         std::vector<TraceMatrix> items{x.try_transpose(), w};
         return TraceMatrix::try_concat(items, 1).try_reshape(2, 6);
       }},
      {"masked forward",
       [](auto& x, auto&, auto&) {
         // The tanh of [x; x] has twice the rows of x, so each input element feeds two elements of
         // 1 - cos(t).
         std::vector<TraceMatrix> items{x, x};
         TraceMatrix t = TraceMatrix::try_concat(items, 0).try_tanh();
         return t.try_scalar_constant(1.0).try_sub(t.try_cos());
       }},
      {"wide output",
       [](auto& x, auto&, auto&) {
         // Eighteen output elements depend on the six elements of x, more outputs than that input
         // has elements.
         std::vector<TraceMatrix> items{x.try_sin(), x.try_cos(), x};
         return TraceMatrix::try_concat(items, 0);
       }},
  };
  return table;
}

// Owns one traced graph, its compiled plan and one fixed point; `specs` must list the same names
// and shapes as the inputs the constructor adds, since the Jacobian helpers size their loops and
// seeds from it.
struct Fixture {
  TraceGraph graph;
  CpuExecutionPlan plan;
  MatrixMap values;
  std::vector<InputSpec> specs{{"x", 2, 3}, {"y", 2, 3}, {"w", 3, 2}};

  explicit Fixture(const Function& f) {
    TraceMatrix x = graph.add_input("x", 2, 3);
    TraceMatrix y = graph.add_input("y", 2, 3);
    TraceMatrix w = graph.add_input("w", 3, 2);
    // The plan is compiled for the output of the case, and every Jacobian below reads its size
    // from the plan's output node.
    plan = graph.compile_cpu(f(x, y, w).node_id);
    values = {{"x", m({{0.3, -1.2, 0.7}, {1.5, 0.2, -0.4}})},
              {"y", m({{-0.6, 0.9, 0.1}, {0.8, -1.1, 1.3}})},
              {"w", m({{0.5, -0.2}, {1.0, 0.3}, {-0.7, 0.4}})}};
  }

  // Central differences, one column per input element.
  PyMatrix numeric_jacobian(const InputSpec& spec) const {
    const uint64_t out = plan.output_node().rows * plan.output_node().cols;
    const uint64_t n = spec.rows * spec.cols;
    std::vector<std::vector<double>> rows(out, std::vector<double>(n));
    for (uint64_t j = 0; j < n; ++j) {
      // With an error of order h squared from truncation and about 1e-10 from rounding, the
      // estimate sits well inside the 1e-6 tolerance it is checked with.
      const double h = 1e-6;
      // Fresh copies for each element, so exactly one input element is moved up and down and every
      // other value stays at the fixture point.
      MatrixMap plus = values, minus = values;
      plus.at(spec.name).data[j] += h;
      minus.at(spec.name).data[j] -= h;
      PyMatrix up = plan.evaluate(plus), down = plan.evaluate(minus);
      // Column j of the Jacobian: (f(v + h) - f(v - h)) / 2h for each flattened output element k.
      for (uint64_t k = 0; k < out; ++k) rows[k][j] = (up.data[k] - down.data[k]) / (2 * h);
    }
    return PyMatrix::from_rows(rows);
  }

  // One forward pass per element of the input: a one-hot tangent for that element gives column j
  // of the Jacobian directly.
  PyMatrix forward_jacobian(const InputSpec& spec) const {
    const uint64_t out = plan.output_node().rows * plan.output_node().cols;
    std::vector<std::vector<double>> rows(out, std::vector<double>(spec.rows * spec.cols));
    for (uint64_t j = 0; j < spec.rows * spec.cols; ++j) {
      MatrixMap tangents;
      // Every input gets a zero tangent, not just the differentiated one, because the forward pass
      // reports a missing tangent even for an input the output does not use.
      for (const InputSpec& s : specs) tangents[s.name] = PyMatrix::filled(s.rows, s.cols, 0.0);
      tangents.at(spec.name).data[j] = 1.0;
      // The plan returns the value and the tangent as a pair, and only the tangent is needed here.
      PyMatrix t = plan.evaluate_jvp_cpu(values, tangents).second;
      for (uint64_t k = 0; k < out; ++k) rows[k][j] = t.data[k];
    }
    return PyMatrix::from_rows(rows);
  }

  // One reverse pass per output element: a one-hot cotangent at element k gives row k, the
  // gradient of that element with respect to every input element.
  PyMatrix reverse_jacobian(const InputSpec& spec) const {
    const TraceNode& output = plan.output_node();
    std::vector<std::vector<double>> rows;
    for (uint64_t k = 0; k < output.rows * output.cols; ++k) {
      PyMatrix cotangent = PyMatrix::filled(output.rows, output.cols, 0.0);
      cotangent.data[k] = 1.0;
      MatrixMap gradients = plan.evaluate_vjp_cpu(values, cotangent);
      auto found = gradients.find(spec.name);
      // The gradient map leaves out inputs that the output does not depend on, so an input absent
      // from the map contributes a row of zeros of its own size.
      rows.push_back(found == gradients.end() ? std::vector<double>(spec.rows * spec.cols, 0.0)
                                              : found->second.data);
    }
    return PyMatrix::from_rows(rows);
  }
};

// Shapes are asserted first, so a mismatch ends the helper before the loop reads past `want`; each
// element may differ by tolerance * (1 + |want|), e.g. 1e-6 allows about 1.01e-4 when want is 100.
void expect_close(const PyMatrix& got, const PyMatrix& want, double tolerance,
                  const std::string& what) {
  ASSERT_EQ(got.rows, want.rows) << what;
  ASSERT_EQ(got.cols, want.cols) << what;
  for (size_t i = 0; i < got.data.size(); ++i) {
    EXPECT_NEAR(got.data[i], want.data[i], tolerance * (1 + std::abs(want.data[i])))
        << what << " element " << i;
  }
}

// Compares four routes to the Jacobian, for each case and each input: central differences, forward
// passes, reverse passes and the dense helper.
TEST(TraceGraphDerivative, EveryRoadAgreesWithCentralDifferences) {
  for (const Case& c : cases()) {
    Fixture fixture(c.f);
    MatrixMap dense = dense_jacobians_for_inputs(fixture.plan, fixture.values, fixture.specs);
    for (const InputSpec& spec : fixture.specs) {
      const std::string what = std::string(c.name) + " d/d" + spec.name;
      PyMatrix numeric = fixture.numeric_jacobian(spec);
      PyMatrix forward = fixture.forward_jacobian(spec);
      PyMatrix reverse = fixture.reverse_jacobian(spec);
      // The analytic routes are held to the numeric one at 1e-6, but to each other at 1e-12, since
      // they share the exact derivative rules and can only differ in rounding.
      expect_close(forward, numeric, 1e-6, what + " forward");
      expect_close(reverse, numeric, 1e-6, what + " reverse");
      expect_close(reverse, forward, 1e-12, what + " reverse vs forward");
      expect_close(dense.at(spec.name), forward, 1e-12, what + " dense");
      // One spec at a time: outputs wider than the input take forward passes.
      std::vector<InputSpec> one{spec};
      // Asking for a single input changes which mode the helper picks, so it must still match the
      // forward Jacobian.
      MatrixMap single = dense_jacobians_for_inputs(fixture.plan, fixture.values, one);
      expect_close(single.at(spec.name), forward, 1e-12, what + " dense, one spec");
    }
  }
}

// The free functions over a node list and the compiled plan must agree to the bit: data vectors
// are compared with EXPECT_EQ, not within a tolerance.
TEST(TraceGraphDerivative, GraphAndPlanRoadsGiveTheSameBits) {
  for (const Case& c : cases()) {
    Fixture fixture(c.f);
    std::vector<TraceNode> nodes = fixture.graph.nodes();
    const NodeId output = fixture.plan.output_node_id;
    // The result is indexed by node id, which is how values[output] reads the output's value
    // below.
    std::vector<PyMatrix> values = evaluate_nodes(nodes, output, fixture.values);
    // Nonzero constant tangents for all three inputs push every input's contribution through at
    // once.
    MatrixMap tangents{{"x", PyMatrix::filled(2, 3, 0.5)},
                       {"y", PyMatrix::filled(2, 3, -1.0)},
                       {"w", PyMatrix::filled(3, 2, 2.0)}};
    PyMatrix graph_tangent = evaluate_jvp_from_values(nodes, output, values, tangents);
    PyMatrix plan_tangent = fixture.plan.evaluate_jvp_cpu(fixture.values, tangents).second;
    EXPECT_EQ(graph_tangent.data, plan_tangent.data) << c.name;
    PyMatrix seed = PyMatrix::filled(values[output].rows, values[output].cols, 1.0);
    MatrixMap graph_grads = evaluate_vjp_from_values(nodes, output, values, seed);
    MatrixMap plan_grads = fixture.plan.evaluate_vjp_cpu(fixture.values, seed);
    // Equal sizes, together with `at` on every graph name, make both routes report the same set of
    // input names.
    ASSERT_EQ(graph_grads.size(), plan_grads.size()) << c.name;
    for (const auto& [name, g] : graph_grads) EXPECT_EQ(g.data, plan_grads.at(name).data);
  }
}

TEST(TraceGraphDerivative, WhereRoutesCotangentsLikeTheForwardValue) {
  // The condition is used as a selector, not a weight: 2 and NaN choose the
  // first branch, zeros of either sign the second, in both modes.
  const double nan = std::nan("");
  TraceGraph graph;
  TraceMatrix c = graph.add_input("c", 1, 4);
  TraceMatrix a = graph.add_input("a", 1, 4);
  TraceMatrix b = graph.add_input("b", 1, 4);
  TraceMatrix out = TraceMatrix::try_where(c, a, b);
  CpuExecutionPlan plan = graph.compile_cpu(out.node_id);
  MatrixMap values{
      {"c", m({{2, nan, -0.0, 0.0}})}, {"a", m({{1, 2, 3, 4}})}, {"b", m({{5, 6, 7, 8}})}};
  // The cotangent goes whole to the branch the condition picked and gives zero to the other one,
  // element by element.
  MatrixMap grads = plan.evaluate_vjp_cpu(values, m({{10, 20, 30, 40}}));
  EXPECT_EQ(grads.at("a").data, (std::vector<double>{10, 20, 0, 0}));
  EXPECT_EQ(grads.at("b").data, (std::vector<double>{0, 0, 30, 40}));
  // The condition gets no gradient entry at all, not even a zero one.
  EXPECT_FALSE(grads.contains("c"));
  MatrixMap tangents{
      {"c", PyMatrix::filled(1, 4, 0)}, {"a", m({{10, 20, 30, 40}})}, {"b", m({{1, 2, 3, 4}})}};
  // The output tangent follows the same choice: a's tangent for the first two elements, b's for
  // the last two.
  EXPECT_EQ(plan.evaluate_jvp_cpu(values, tangents).second.data,
            (std::vector<double>{10, 20, 3, 4}));
  // A broadcast condition still routes each element.
  TraceGraph wide;
  TraceMatrix mask = wide.add_input("m", 1, 1);
  TraceMatrix p = wide.add_input("p", 2, 2);
  TraceMatrix q = wide.add_input("q", 1, 2);
  // The 1 by 1 mask and the 1 by 2 q are both broadcast to p's 2 by 2 shape.
  CpuExecutionPlan chosen = wide.compile_cpu(TraceMatrix::try_where(mask, p, q).node_id);
  MatrixMap g = chosen.evaluate_vjp_cpu(
      {{"m", m({{0.5}})}, {"p", PyMatrix::filled(2, 2, 1)}, {"q", m({{1, 1}})}},
      m({{1, 2}, {3, 4}}));
  EXPECT_EQ(g.at("p").data, (std::vector<double>{1, 2, 3, 4}));
  // The mask value 0.5 picks p everywhere, so q's gradient is zero, reduced back to its own 1 by 2
  // shape.
  EXPECT_EQ(g.at("q").data, (std::vector<double>{0, 0}));
}

TEST(TraceGraphDerivative, InputsSharingANameAddUp) {
  TraceGraph graph;
  TraceMatrix first = graph.add_input("x", 1, 1);
  // A second input node with the same name; both read the single "x" value, and their derivatives
  // are summed under that name.
  TraceMatrix second = graph.add_input("x", 1, 1);
  TraceMatrix out = first.try_mul_scalar(3.0).try_add(second.try_mul(second));
  CpuExecutionPlan plan = graph.compile_cpu(out.node_id);
  MatrixMap at{{"x", m({{2}})}};
  // d/dx (3x + x^2) = 3 + 2x = 7, in both modes and in the Jacobian.
  EXPECT_EQ(plan.evaluate_vjp_cpu(at, m({{1}})).at("x").data[0], 7.0);
  EXPECT_EQ(plan.evaluate_jvp_cpu(at, {{"x", m({{1}})}}).second.data[0], 7.0);
  std::vector<InputSpec> spec{{"x", 1, 1}};
  EXPECT_EQ(dense_jacobians_for_inputs(plan, at, spec).at("x").data[0], 7.0);
}

TEST(TraceGraphDerivative, DenseJacobianEdgeCases) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 2);
  TraceMatrix unused = graph.add_input("u", 1, 1);
  std::vector<TraceMatrix> twice{x, x};
  TraceMatrix stacked = TraceMatrix::try_concat(twice, 0);
  MatrixMap at{{"x", m({{1, 2}})}, {"u", m({{0}})}};
  // "x" is listed twice, and the result still holds one entry per distinct name.
  std::vector<InputSpec> specs{{"x", 1, 2}, {"u", 1, 1}, {"x", 1, 2}};
  MatrixMap j = dense_jacobians_for_inputs(graph.compile_cpu(stacked.node_id), at, specs);
  EXPECT_EQ(j.size(), 2u);
  // The stacked output is 4 by 2 and element k copies x[k mod 2], so the rows alternate between
  // [1, 0] and [0, 1].
  EXPECT_EQ(j.at("x").data, (std::vector<double>{1, 0, 0, 1, 1, 0, 0, 1}));
  // An input the output does not use still gets a Jacobian, zero-filled, with one row per output
  // element.
  EXPECT_EQ(j.at("u").rows, 4u);
  EXPECT_EQ(j.at("u").data, (std::vector<double>(4, 0.0)));
  // An infinite input of a structural graph keeps the 0/1 selection.
  MatrixMap infinite{{"x", m({{std::numeric_limits<double>::infinity(), 2}})}};
  EXPECT_EQ(
      dense_jacobians_for_inputs(graph.compile_cpu(stacked.node_id), infinite, specs).at("x").data,
      (std::vector<double>{1, 0, 0, 1, 1, 0, 0, 1}));
  // Transpose: N = m, reverse passes; a permutation.
  TraceGraph t;
  TraceMatrix v = t.add_input("v", 2, 3);
  std::vector<InputSpec> vs{{"v", 2, 3}};
  PyMatrix perm = dense_jacobians_for_inputs(t.compile_cpu(v.try_transpose().node_id),
                                             {{"v", PyMatrix::filled(2, 3, 1)}}, vs)
                      .at("v");
  for (uint64_t a = 0; a < 3; ++a) {
    // Element (a, b) of the 3 by 2 transpose has flat index a*2 + b and comes from element (b, a)
    // of v, flat index b*3 + a.
    for (uint64_t b = 0; b < 2; ++b) EXPECT_EQ(perm.at(a * 2 + b, b * 3 + a), 1.0);
  }
  // With the six checked ones, a total of 6 leaves the other 30 entries summing to zero.
  EXPECT_EQ(perm.total(), 6.0);
  // No specs: nothing evaluated, so missing values are not noticed.
  EXPECT_TRUE(dense_jacobians_for_inputs(graph.compile_cpu(stacked.node_id), {}, {}).empty());
  // An output without elements: (0, 0) per spec, nothing evaluated.
  TraceGraph e;
  // A 0 by 3 input gives an output with no elements.
  TraceMatrix z = e.add_input("z", 0, 3);
  std::vector<InputSpec> zs{{"z", 0, 3}};
  PyMatrix none = dense_jacobians_for_inputs(e.compile_cpu(z.node_id), {}, zs).at("z");
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 0u);
  // A graph the forward pass cannot mask runs in reverse mode, which passes
  // non-finite products through: at 0, sqrt's infinite slope times the zero
  // cotangent elements gives NaN.
  TraceGraph s;
  TraceMatrix r = s.add_input("r", 1, 1);
  std::vector<TraceMatrix> three{r, r, r};
  TraceMatrix root = TraceMatrix::try_concat(three, 0).try_sqrt();
  std::vector<InputSpec> rs{{"r", 1, 1}};
  PyMatrix at_zero =
      dense_jacobians_for_inputs(s.compile_cpu(root.node_id), {{"r", m({{0}})}}, rs).at("r");
  // Each of the three outputs reads the same r, and every entry comes out NaN, none infinite.
  for (double d : at_zero.data) EXPECT_TRUE(std::isnan(d));
}

TEST(TraceGraphDerivative, ForwardModeMessages) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 2, 3);
  TraceMatrix z = graph.add_input("z", 1, 1);
  // The log of a zero input passes the value pass at 452 but fails in the tangent pass at 468; lx
  // is node 2, after x and z.
  TraceMatrix lx = x.try_log();
  std::vector<TraceNode> nodes = graph.nodes();
  std::vector<PyMatrix> values =
      evaluate_nodes(nodes, lx.node_id, {{"x", PyMatrix::filled(2, 3, 0.0)}, {"z", m({{1}})}});
  // With no tangents at all, the first input checked is x.
  EXPECT_EQ(message([&] { evaluate_jvp_from_values(nodes, lx.node_id, values, {}); }),
            "missing tangent matrix for \"x\"");
  EXPECT_EQ(
      message([&] {
        // Tangent shapes must match the traced shape exactly; the transposed 3 by 2 is refused.
        evaluate_jvp_from_values(nodes, lx.node_id, values, {{"x", PyMatrix::filled(3, 2, 0)}});
      }),
      "tangent \"x\" shape (3, 2) does not match traced shape (2, 3)");
  // z is visited, though the output does not depend on it.
  EXPECT_EQ(
      message([&] {
        evaluate_jvp_from_values(nodes, lx.node_id, values, {{"x", PyMatrix::filled(2, 3, 1)}});
      }),
      "missing tangent matrix for \"z\"");
  // With every tangent present and well shaped, the failure moves on to the log node itself.
  MatrixMap all{{"x", PyMatrix::filled(2, 3, 1)}, {"z", m({{1}})}};
  EXPECT_EQ(message([&] { evaluate_jvp_from_values(nodes, lx.node_id, values, all); }),
            "failed to propagate log tangent at node 2: division by zero is not supported");
  // Only nodes 0 to 2 exist.
  EXPECT_EQ(message([&] { evaluate_jvp_from_values(nodes, 9, values, all); }),
            "output node 9 does not exist");
  // One flag per node, all false: the pass then reports node 2's tangent as not evaluated.
  std::vector<bool> off(3, false);
  EXPECT_EQ(message([&] { evaluate_jvp_from_values(nodes, lx.node_id, values, all, &off); }),
            "node 2 tangent has not been evaluated");
  // A divisor whose square underflows passes the value pass but not this one.
  TraceGraph d;
  TraceMatrix num = d.add_input("n", 1, 1);
  TraceMatrix den = d.add_input("d", 1, 1);
  TraceMatrix q = num.try_div(den);
  std::vector<TraceNode> dn = d.nodes();
  // 1e-200 squared is 1e-400, which underflows to zero in double precision, while the quotient 1 /
  // 1e-200 itself stays finite.
  MatrixMap tiny{{"n", m({{1}})}, {"d", m({{1e-200}})}};
  std::vector<PyMatrix> dv = evaluate_nodes(dn, q.node_id, tiny);
  EXPECT_EQ(message([&] { evaluate_jvp_from_values(dn, q.node_id, dv, tiny); }),
            "failed to propagate div tangent at node 2: division by zero is not supported");
  // Reverse mode refuses the same divisor, but its message carries no node prefix.
  EXPECT_EQ(message([&] { evaluate_vjp_from_values(dn, q.node_id, dv, m({{1}})); }),
            "division by zero is not supported");
  // sqrt at zero: an infinite tangent, not an error; the whole sum of an
  // empty tangent is -0.0 and its mean NaN.
  TraceGraph e;
  TraceMatrix ez = e.add_input("e", 0, 3);
  TraceMatrix es = ez.try_sum(std::nullopt);
  TraceMatrix em = ez.try_mean(std::nullopt);
  std::vector<TraceNode> en = e.nodes();
  MatrixMap empty{{"e", PyMatrix::filled(0, 3, 0)}};
  // One value pass up to the mean, the last node, serves both tangent queries below.
  std::vector<PyMatrix> ev = evaluate_nodes(en, em.node_id, empty);
  // The comparison is on the bit patterns, since -0.0 == 0.0 would pass for either sign of zero.
  EXPECT_EQ(std::bit_cast<uint64_t>(evaluate_jvp_from_values(en, es.node_id, ev, empty).data[0]),
            std::bit_cast<uint64_t>(-0.0));
  EXPECT_TRUE(std::isnan(evaluate_jvp_from_values(en, em.node_id, ev, empty).data[0]));
  // The mean's reverse rule divides by an element count of zero and reports it as an error instead
  // of giving NaN.
  EXPECT_EQ(message([&] { evaluate_vjp_from_values(en, em.node_id, ev, m({{1}})); }),
            "division by zero scalar is not supported");
}

TEST(TraceGraphDerivative, ReverseModeHelpers) {
  // A cotangent can only be reduced onto a target it was broadcast to: a single row cannot grow to
  // two.
  EXPECT_EQ(message([] { reduce_cotangent_to_shape(PyMatrix::filled(1, 3, 1), 2, 3); }),
            "cannot reduce cotangent shape (1, 3) to target shape (2, 3)");
  // A (3, 1) target is not a broadcast of (2, 3), so the shapes are rejected as incompatible.
  EXPECT_EQ(message([] { reduce_cotangent_to_shape(PyMatrix::filled(2, 3, 1), 3, 1); }),
            "incompatible trace cotangent shapes: (3, 1) and (2, 3)");
  // Row-major order from +0.0: 1e17 + 1 - 1e17 is 0 in that order.
  EXPECT_EQ(reduce_cotangent_to_shape(m({{1e17, 1, -1e17}}), 1, 1).data[0], 0.0);
  // Reducing onto one row sums each column: 1 + 3 and 2 + 4.
  EXPECT_EQ(reduce_cotangent_to_shape(m({{1, 2}, {3, 4}}), 1, 2).data, (std::vector<double>{4, 6}));
  EXPECT_EQ(message([] {
              // With no axis the reduction was over the whole matrix, so its cotangent must be 1
              // by 1.
              broadcast_reduction_cotangent(m({{1, 2}}), 2, 3, std::nullopt);
            }),
            "expected scalar shape (1, 1), got (1, 2)");
  // An axis 0 reduction of a 2 by 3 matrix has a 1 by 3 cotangent, which is repeated down both
  // rows.
  EXPECT_EQ(broadcast_reduction_cotangent(m({{1, 2, 3}}), 2, 3, 0).data,
            (std::vector<double>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(message([] { broadcast_reduction_cotangent(m({{1}}), 2, 3, 2); }),
            "axis must be 0 or 1, got 2");

  TraceGraph graph;
  graph.add_input("x", 2, 2);
  std::vector<TraceNode> nodes = graph.nodes();
  // One cotangent slot, for the single input node.
  std::vector<std::optional<PyMatrix>> slots(1);
  EXPECT_EQ(message([&] { accumulate_cotangent(slots, nodes, 3, PyMatrix::filled(1, 1, 0)); }),
            "cotangent target node 3 does not exist");
  EXPECT_EQ(message([&] { accumulate_cotangent(slots, nodes, 0, PyMatrix::filled(1, 1, 0)); }),
            "cotangent for node 0 has shape (1, 1), expected (2, 2)");
  std::vector<std::optional<PyMatrix>> none;
  // An empty slot list covers no nodes, so even node 0 is outside it.
  EXPECT_EQ(message([&] { accumulate_cotangent(none, nodes, 0, PyMatrix::filled(2, 2, 0)); }),
            "cotangent target node 0 is outside the active graph");
  accumulate_cotangent(slots, nodes, 0, m({{1, 2}, {3, 4}}));
  accumulate_cotangent(slots, nodes, 0, m({{10, 20}, {30, 40}}));
  // A second cotangent for the same node adds to the first one instead of replacing it.
  EXPECT_EQ(slots[0]->data, (std::vector<double>{11, 22, 33, 44}));
}

TEST(TraceGraphDerivative, ReverseModeEdgeRules) {
  TraceGraph graph;
  TraceMatrix a = graph.add_input("a", 2, 3);
  TraceMatrix b = graph.add_input("b", 1, 3);
  graph.add_input("unused", 1, 1);
  TraceMatrix c = a.try_scalar_constant(1.0);
  TraceMatrix g = a.try_gt(b);
  TraceMatrix sum = a.try_add(b);
  TraceMatrix mean = a.try_mean(1);
  std::vector<TraceNode> nodes = graph.nodes();
  MatrixMap at{{"a", m({{1, 2, 3}, {4, 5, 6}})}, {"b", m({{1, 1, 1}})}, {"unused", m({{0}})}};
  // One value pass up to the mean, the last node traced, gives the values every vjp call below
  // reuses.
  std::vector<PyMatrix> values = evaluate_nodes(nodes, mean.node_id, at);
  auto vjp = [&](const TraceMatrix& out, PyMatrix seed) {
    return evaluate_vjp_from_values(nodes, out.node_id, values, seed);
  };
  // Neither a constant nor a comparison sends a gradient back to its inputs, so both maps are
  // empty.
  EXPECT_TRUE(vjp(c, PyMatrix::filled(2, 3, 1)).empty());
  EXPECT_TRUE(vjp(g, PyMatrix::filled(2, 3, 1)).empty());
  MatrixMap identity = vjp(a, m({{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(identity.at("a").data, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  MatrixMap added = vjp(sum, m({{1, 2, 3}, {4, 5, 6}}));
  // b was broadcast over the two rows of a, so its gradient is the column sums: 1 + 4, 2 + 5 and 3
  // + 6.
  EXPECT_EQ(added.at("b").data, (std::vector<double>{5, 7, 9}));
  EXPECT_FALSE(added.contains("unused"));
  // The mean's cotangent is scaled by the rounded reciprocal of 3.
  MatrixMap averaged = vjp(mean, m({{1}, {2}}));
  EXPECT_EQ(averaged.at("a").data[0], 1.0 / 3.0);
  // Element 3 is the first entry of the second row, which takes the seed 2.
  EXPECT_EQ(averaged.at("a").data[3], 2.0 * (1.0 / 3.0));
}

}  // namespace
}  // namespace karvel::trace
