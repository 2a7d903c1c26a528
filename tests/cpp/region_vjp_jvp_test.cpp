// The tangent of loop reverse passes, run with derivative plans written out
// by hand for small bodies (so that these passes are checked independently of
// the symbolic transforms that normally build them), against central
// differences of the first-order reverse pass along the same direction.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "region_test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// Step for the central differences below; its truncation error (order h squared) and rounding
// error (order machine epsilon over h, about 1e-10) both sit far under the 1e-5 tolerance of
// expect_close.
constexpr double kStep = 1e-6;

// A plan over the named inputs (name, shape); `build` receives the input ids
// in order and returns the outputs.
TensorExecutionPlan hand_plan(
    const std::vector<std::pair<std::string, Shape>>& inputs,
    const std::function<std::vector<NodeId>(TensorIr&, const std::vector<NodeId>&)>& build) {
  // Each input is declared with dtype F64, so these hand plans only describe double-valued bodies.
  TensorIr graph;
  std::vector<NodeId> ids;
  // ids[k] is the node of inputs[k], and every builder below indexes x positionally, so reordering
  // an input list changes what each x[k] means.
  for (const auto& [name, shape] : inputs) ids.push_back(graph.input_typed(name, shape, F::F64));
  return plan_over(graph, build(graph, ids));
}

// Returns t + h * direction elementwise; for example t = {0.8, -1.1}, direction = {0.3, 0.5} and h
// = 1e-6 give {0.8000003, -1.0999995}.
DynamicTensor nudged(const DynamicTensor& t, const DynamicTensor& direction, double h) {
  return t.add(direction.mul(scalar(h)));
}

void expect_close(const DynamicTensor& actual, const DynamicTensor& expected,
                  const std::string& what) {
  // Checking the shape first (and stopping on mismatch) ensures the element loop compares vectors
  // of equal length.
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  std::vector<double> a = values(actual), e = values(expected);
  for (size_t k = 0; k < a.size(); ++k) {
    // Mixed tolerance: absolute 1e-5 near zero, growing with the expected value, so e = 2 allows
    // an error of 3e-5.
    EXPECT_NEAR(a[k], e[k], 1e-5 * (1 + std::abs(e[k]))) << what << " element " << k;
  }
}

// ---- Fori: c' = c * w + i ----

TensorForiExecutionPlan fori_product_plan(uint64_t lower, uint64_t upper) {
  // Body c' = c * w + i, with x[0] = c, x[1] = i (a scalar, added to every element) and x[2] = w.
  TensorExecutionPlan body =
      hand_plan({{"c", {2}}, {"i", {}}, {"w", {2}}}, [](TensorIr& g, const std::vector<NodeId>& x) {
        return std::vector<NodeId>{g.add(g.mul(x[0], x[2]), x[1])};
      });
  // The carry input is "c" and the index input is "i"; the zero-step test below builds (2, 2), so
  // the loop takes upper - lower steps.
  TensorForiExecutionPlan plan = TensorForiExecutionPlan::create(lower, upper, body, "c", "i");
  // d(c * w + i) = dc * w + c * dw
  TensorRegionJvpPlan forward{
      hand_plan({{"c", {2}}, {"i", {}}, {"w", {2}}, {"tc", {2}}, {"tw", {2}}},
                [](TensorIr& g, const std::vector<NodeId>& x) {
                  NodeId value = g.add(g.mul(x[0], x[2]), x[1]);
                  // i gets no tangent input, so the index contributes nothing; tc and tw pair with
                  // c and w through the map on the next lines.
                  NodeId tangent = g.add(g.mul(x[3], x[2]), g.mul(x[0], x[4]));
                  return std::vector<NodeId>{value, tangent};
                }),
      {{"c", "tc"}, {"w", "tw"}}};
  // gradients of g . (c * w): c -> g * w, w -> g * c
  TensorExecutionPlan gradient_plan =
      hand_plan({{"c", {2}}, {"i", {}}, {"w", {2}}, {"g", {2}}},
                [](TensorIr& g, const std::vector<NodeId>& x) {
                  // Output 0 is the gradient for c and output 1 for w; the map below binds them by
                  // output_node_ids in that same order, and i receives none.
                  return std::vector<NodeId>{g.mul(x[3], x[2]), g.mul(x[3], x[0])};
                });
  // The fields are the gradient plan, the names of its cotangent inputs ("g"), and which output
  // node holds each input's gradient.
  TensorRegionVjpPlan gradient{
      gradient_plan,
      {"g"},
      {{"c", gradient_plan.output_node_ids[0]}, {"w", gradient_plan.output_node_ids[1]}}};
  // Filling the derivative cache up front means the loop uses these hand plans instead of deriving
  // its own, which is what lets this file test the passes apart from the symbolic transforms.
  plan.derivatives->forward_jvp.get_or_init([&] { return forward; });
  plan.derivatives->vjp.get_or_init([&] { return gradient; });
  return plan;
}

TensorForiVjpJvpExecutionPlan fori_product_vjp_jvp(uint64_t lower, uint64_t upper) {
  TensorForiVjpJvpExecutionPlan plan;
  plan.loop_plan = fori_product_plan(lower, upper);
  plan.name_space = "ns";
  plan.cotangent_name = "ns_cotangent";
  // Maps each differentiated input name to the name of its tangent input; i is absent because the
  // index has no tangent.
  plan.tangent_names = {
      {"c", "ns_tangent_0"}, {"w", "ns_tangent_2"}, {"ns_cotangent", "ns_cotangent_tangent"}};
  // Positions in x: 0 c, 1 i, 2 w, 3 cotangent g, 4 tc, 5 tw, 6 tangent of g.
  const std::vector<std::pair<std::string, Shape>> inputs = {{"c", {2}},
                                                             {"i", {}},
                                                             {"w", {2}},
                                                             {"ns_cotangent", {2}},
                                                             {"ns_tangent_0", {2}},
                                                             {"ns_tangent_2", {2}},
                                                             {"ns_cotangent_tangent", {2}}};
  // d(g * w) = dg * w + g * dw; d(g * c) = dg * c + g * dc
  plan.gradient_tangent_plans.emplace(
      "c", hand_plan(inputs, [](TensorIr& g, const std::vector<NodeId>& x) {
        // Tangent of the c gradient g * w: tg * w + g * tw, that is x[6] * x[2] + x[3] * x[5].
        return std::vector<NodeId>{g.add(g.mul(x[6], x[2]), g.mul(x[3], x[5]))};
      }));
  plan.gradient_tangent_plans.emplace(
      "w", hand_plan(inputs, [](TensorIr& g, const std::vector<NodeId>& x) {
        // Tangent of the w gradient g * c: tg * c + g * tc, that is x[6] * x[0] + x[3] * x[4].
        return std::vector<NodeId>{g.add(g.mul(x[6], x[0]), g.mul(x[3], x[4]))};
      }));
  return plan;
}

TEST(ForiVjpJvp, MatchesCentralDifferencesOfTheReversePass) {
  const DynamicTensor carry = f64({2}, {0.8, -1.1});
  const DynamicTensor carry_tangent = f64({2}, {0.3, 0.5});
  const TensorValueMap captures = bind({{"w", f64({2}, {0.9, 1.2})}});
  const TensorValueMap capture_tangents = bind({{"w", f64({2}, {-0.4, 0.7})}});
  const DynamicTensor cotangent = f64({2}, {1.5, -0.6});
  const DynamicTensor cotangent_tangent = f64({2}, {0.2, 0.9});
  // The loop starts at index 3, so i is never zero in the body; the step counts range from zero up
  // to eleven.
  for (uint64_t n : {0, 1, 3, 5, 6, 7, 11}) {
    SCOPED_TRACE(n);
    TensorForiVjpJvpExecutionPlan plan = fori_product_vjp_jvp(3, 3 + n);
    TensorValueMap result =
        plan.jvp(carry, carry_tangent, captures, capture_tangents, cotangent, cotangent_tangent);
    // One entry for the carry ("c") and one for the capture "w"; the index gets none.
    ASSERT_EQ(result.size(), 2u);

    // The reverse pass at the point nudged along the direction, both ways.
    auto reverse = [&](double h) {
      // Carry, capture and cotangent all move by the same h along their own tangents, so the
      // difference quotient below is the full directional derivative the jvp computes.
      TensorValueMap moved = bind({{"w", nudged(captures.at("w"), capture_tangents.at("w"), h)}});
      TensorForiVjpResult r = plan.loop_plan.value_and_vjp(nudged(carry, carry_tangent, h), moved,
                                                           nudged(cotangent, cotangent_tangent, h));
      return bind({{"c", r.carry_cotangent}, {"w", r.gradients.at("w")}});
    };
    TensorValueMap plus = reverse(kStep), minus = reverse(-kStep);
    for (const char* name : {"c", "w"}) {
      // Central difference (f(+h) - f(-h)) / (2h), compared per name with the jvp result.
      DynamicTensor expected = plus.at(name).sub(minus.at(name)).mul(scalar(1 / (2 * kStep)));
      expect_close(result.at(name), expected, name);
    }
  }
}

TEST(ForiVjpJvp, ChecksAndTheZeroStepLoop) {
  TensorForiVjpJvpExecutionPlan plan = fori_product_vjp_jvp(2, 2);
  const DynamicTensor v2 = f64({2}, {1, 2});
  const TensorValueMap captures = bind({{"w", f64({2}, {1, 1})}});
  // Zero steps: the output cotangent tangent comes back, captures get zeros,
  // and no body plan runs.
  TensorForiVjpJvpExecutionPlan fresh = plan;
  // with_body rebuilds the loop around the same body with an empty derivative cache, so the null
  // checks below can show that nothing was derived or run.
  fresh.loop_plan = plan.loop_plan.with_body(plan.loop_plan.body.plan);  // empty cache
  // With no steps the carry cotangent is the cotangent itself, so its tangent is the cotangent
  // tangent {7, 8}; w never enters the computation, so its gradient tangent is zero.
  TensorValueMap none = fresh.jvp(v2, v2, captures, captures, v2, f64({2}, {7, 8}));
  EXPECT_EQ(values(none.at("c")), (std::vector<double>{7, 8}));
  EXPECT_EQ(values(none.at("w")), (std::vector<double>{0, 0}));
  EXPECT_EQ(fresh.loop_plan.derivatives->vjp.get(), nullptr);
  EXPECT_EQ(fresh.loop_plan.derivatives->forward_jvp.get(), nullptr);

  // Capture tangents are looked up by capture name, and an empty map is reported as the capture
  // missing.
  EXPECT_EQ(error_message([&] { plan.jvp(v2, v2, captures, {}, v2, v2); }),
            "missing fori loop external capture \"w\"");
  const DynamicTensor wrong = f64({3}, {0, 0, 0});
  // Positions 0 to 3 are the carry, carry tangent, cotangent and cotangent tangent; a shape [3] in
  // any one of them gives the same message.
  for (int position = 0; position < 4; ++position) {
    SCOPED_TRACE(position);
    std::vector<DynamicTensor> args(4, v2);
    args[position] = wrong;
    EXPECT_EQ(
        error_message([&] { plan.jvp(args[0], args[1], captures, captures, args[2], args[3]); }),
        "Fori VJP JVP carry or cotangent shape does not match carry shape");
  }

  // Broken invariants of a hand-made plan report their own messages.
  TensorForiVjpJvpExecutionPlan broken = fori_product_vjp_jvp(0, 1);
  // Removing the tangent name of "c" breaks one invariant while leaving the rest of the plan
  // intact.
  broken.tangent_names.erase("c");
  EXPECT_EQ(error_message([&] { broken.jvp(v2, v2, captures, captures, v2, v2); }),
            "Fori VJP JVP has no carry tangent input");
  // A fresh plan each time ensures every check breaks exactly one invariant.
  broken = fori_product_vjp_jvp(0, 1);
  broken.tangent_names.erase("ns_cotangent");
  EXPECT_EQ(error_message([&] { broken.jvp(v2, v2, captures, captures, v2, v2); }),
            "Fori VJP JVP has no cotangent tangent input");
  broken = fori_product_vjp_jvp(0, 1);
  broken.gradient_tangent_plans.erase("c");
  EXPECT_EQ(error_message([&] { broken.jvp(v2, v2, captures, captures, v2, v2); }),
            "Fori VJP JVP has no carry gradient plan");
  broken = fori_product_vjp_jvp(0, 1);
  broken.gradient_tangent_plans.erase("w");
  EXPECT_EQ(error_message([&] { broken.jvp(v2, v2, captures, captures, v2, v2); }),
            "Fori VJP JVP has no gradient plan for \"w\"");
}

// ---- Scan: (c', y) = (c * w + i, c * s * i) ----

TensorScanExecutionPlan scan_product_plan(uint64_t lower, uint64_t upper) {
  // Body with x[0] = c, x[1] = i, x[2] = s, x[3] = w, returning the next carry c * w + i and the
  // per-step output c * s * i.
  TensorExecutionPlan body = hand_plan(
      {{"c", {2}}, {"i", {}}, {"s", {}}, {"w", {2}}},
      [](TensorIr& g, const std::vector<NodeId>& x) {
        return std::vector<NodeId>{g.add(g.mul(x[0], x[3]), x[1]), g.mul(g.mul(x[0], x[2]), x[1])};
      });
  TensorScanExecutionPlan plan = TensorScanExecutionPlan::create(lower, upper, body, "c", "i");
  // g . (c * w + i) + o . (c * s * i): c -> g * w + o * s * i,
  // s -> sum(o * c * i), w -> g * c
  TensorExecutionPlan gradient_plan =
      hand_plan({{"c", {2}}, {"i", {}}, {"s", {}}, {"w", {2}}, {"g", {2}}, {"o", {2}}},
                [](TensorIr& g, const std::vector<NodeId>& x) {
                  NodeId dc = g.add(g.mul(x[4], x[3]), g.mul(g.mul(x[5], x[2]), x[1]));
                  NodeId ds = g.sum(g.mul(g.mul(x[5], x[0]), x[1]));
                  NodeId dw = g.mul(x[4], x[0]);
                  return std::vector<NodeId>{dc, ds, dw};
                });
  // Two cotangent inputs: g for the next carry and o for the per-step output.
  TensorRegionVjpPlan gradient{gradient_plan,
                               {"g", "o"},
                               {{"c", gradient_plan.output_node_ids[0]},
                                {"s", gradient_plan.output_node_ids[1]},
                                {"w", gradient_plan.output_node_ids[2]}}};
  // Only the VJP is cached on the scan plan; the forward JVP for this scan is set directly on the
  // VJP JVP plan below.
  plan.derivatives->vjp.get_or_init([&] { return gradient; });
  return plan;
}

TensorScanVjpJvpExecutionPlan scan_product_vjp_jvp(uint64_t lower, uint64_t upper) {
  TensorScanVjpJvpExecutionPlan plan;
  plan.scan_plan = scan_product_plan(lower, upper);
  plan.name_space = "ns";
  plan.carry_cotangent_name = "ns_carry_cotangent";
  plan.output_cotangent_name = "ns_output_cotangent";
  // tg and to are the tangents of the carry cotangent and of the output cotangent, which enter the
  // tangent plans as inputs like the primal tangents.
  plan.tangent_names = {{"c", "tc"},
                        {"s", "ts"},
                        {"w", "tw"},
                        {"ns_carry_cotangent", "tg"},
                        {"ns_output_cotangent", "to"}};
  // Tangent of the carry update only: tc * w + c * tw; s does not enter c', so ts is listed in the
  // map but unused here.
  plan.forward_jvp = TensorRegionJvpPlan{
      hand_plan(
          {{"c", {2}}, {"i", {}}, {"s", {}}, {"w", {2}}, {"tc", {2}}, {"ts", {}}, {"tw", {2}}},
          [](TensorIr& g, const std::vector<NodeId>& x) {
            NodeId value = g.add(g.mul(x[0], x[3]), x[1]);
            NodeId tangent = g.add(g.mul(x[4], x[3]), g.mul(x[0], x[6]));
            return std::vector<NodeId>{value, tangent};
          }),
      {{"c", "tc"}, {"s", "ts"}, {"w", "tw"}}};
  // Inputs of every tangent plan: 0 c, 1 i, 2 s, 3 w, 4 g, 5 o, 6 tc, 7 ts,
  // 8 tw, 9 tg, 10 to.
  const std::vector<std::pair<std::string, Shape>> inputs = {{"c", {2}},
                                                             {"i", {}},
                                                             {"s", {}},
                                                             {"w", {2}},
                                                             {"ns_carry_cotangent", {2}},
                                                             {"ns_output_cotangent", {2}},
                                                             {"tc", {2}},
                                                             {"ts", {}},
                                                             {"tw", {2}},
                                                             {"tg", {2}},
                                                             {"to", {2}}};
  // Wraps a one-node builder into a hand plan over the shared eleven inputs and stores it under
  // the given name.
  auto add = [&](TensorPlanMap& map, const char* name, auto build) {
    map.emplace(name, hand_plan(inputs, [&](TensorIr& g, const std::vector<NodeId>& x) {
                  return std::vector<NodeId>{build(g, x)};
                }));
  };
  using X = const std::vector<NodeId>&;
  // Carry part g * w (c), g * c (w), nothing for s.
  add(plan.carry_gradient_tangent_plans, "c",
      [](TensorIr& g, X x) { return g.add(g.mul(x[9], x[3]), g.mul(x[4], x[8])); });
  // s does not appear in c * w + i, so its carry part is a constant zero.
  add(plan.carry_gradient_tangent_plans, "s", [](TensorIr& g, X) { return g.scalar_constant(0); });
  // Tangent of g * c: tg * c + g * tc.
  add(plan.carry_gradient_tangent_plans, "w",
      [](TensorIr& g, X x) { return g.add(g.mul(x[9], x[0]), g.mul(x[4], x[6])); });
  // Output part o * s * i (c), sum(o * c * i) (s), nothing for w.
  add(plan.output_gradient_tangent_plans, "c",
      [](TensorIr& g, X x) { return g.mul(g.add(g.mul(x[10], x[2]), g.mul(x[5], x[7])), x[1]); });
  add(plan.output_gradient_tangent_plans, "s", [](TensorIr& g, X x) {
    // Tangent of sum(o * c * i): sum((to * c + o * tc) * i).
    return g.sum(g.mul(g.add(g.mul(x[10], x[0]), g.mul(x[5], x[6])), x[1]));
  });
  add(plan.output_gradient_tangent_plans, "w",
      [](TensorIr& g, X x) { return g.mul(g.scalar_constant(0), x[0]); });
  return plan;
}

TEST(ScanVjpJvp, MatchesCentralDifferencesOfTheReversePass) {
  const DynamicTensor carry = f64({2}, {0.8, -1.1});
  const DynamicTensor carry_tangent = f64({2}, {0.3, 0.5});
  const TensorValueMap captures = bind({{"w", f64({2}, {0.9, 1.2})}, {"s", scalar(0.7)}});
  const TensorValueMap capture_tangents = bind({{"w", f64({2}, {-0.4, 0.7})}, {"s", scalar(-0.3)}});
  const DynamicTensor cotangent = f64({2}, {1.5, -0.6});
  const DynamicTensor cotangent_tangent = f64({2}, {0.2, 0.9});
  for (uint64_t n : {1, 4, 5, 6, 10}) {
    SCOPED_TRACE(n);
    TensorScanVjpJvpExecutionPlan plan = scan_product_vjp_jvp(3, 3 + n);
    // One row of two values per step; for example k = 0, 1 give rows 0.4, 0.25 and tangents -0.2,
    // -0.1, and k % 3 cycles the tangents through -0.2, -0.1, 0.
    std::vector<double> rows(2 * n), row_tangents(2 * n);
    for (uint64_t k = 0; k < 2 * n; ++k) {
      rows[k] = 0.4 - 0.15 * double(k);
      row_tangents[k] = 0.1 * double(k % 3) - 0.2;
    }
    // The output cotangent has shape [n, 2], matching the stacked per-step outputs of an n-step
    // scan.
    const DynamicTensor outputs(Shape{n, 2}, rows), outputs_tangent(Shape{n, 2}, row_tangents);
    TensorValueMap result = plan.jvp(carry, carry_tangent, captures, capture_tangents, cotangent,
                                     cotangent_tangent, outputs, outputs_tangent);
    // Entries for the carry and for both captures, s and w.
    ASSERT_EQ(result.size(), 3u);
    auto reverse = [&](double h) {
      TensorValueMap moved;
      for (const auto& [name, value] : captures) {
        moved.insert_or_assign(name, nudged(value, capture_tangents.at(name), h));
      }
      TensorScanVjpResult r = plan.scan_plan.vjp(nudged(carry, carry_tangent, h), moved,
                                                 nudged(cotangent, cotangent_tangent, h),
                                                 nudged(outputs, outputs_tangent, h));
      // Capture gradients plus the carry cotangent under "c", keyed like the jvp result so both
      // can be read by the same names.
      TensorValueMap all = r.gradients;
      all.insert_or_assign("c", r.carry_cotangent);
      return all;
    };
    TensorValueMap plus = reverse(kStep), minus = reverse(-kStep);
    for (const char* name : {"c", "s", "w"}) {
      DynamicTensor expected = plus.at(name).sub(minus.at(name)).mul(scalar(1 / (2 * kStep)));
      expect_close(result.at(name), expected, name);
    }
  }
}

TEST(ScanVjpJvp, ChecksAndTheZeroStepScan) {
  const DynamicTensor v2 = f64({2}, {1, 2});
  const TensorValueMap captures = bind({{"w", f64({2}, {1, 1})}, {"s", scalar(2)}});
  // A zero-step scan's outputs have the shape [0, 2], which no host tensor
  // has (extents are positive): every output cotangent is refused.
  TensorScanVjpJvpExecutionPlan empty = scan_product_vjp_jvp(4, 4);
  // Lower equals upper, so the stacked output has zero rows.
  EXPECT_EQ(empty.scan_plan.output_shape(), (Shape{0, 2}));
  EXPECT_EQ(error_message([&] {
              DynamicTensor::filled({0, 2}, 0.0);
            }),
            "tensor extents must be greater than zero");
  const DynamicTensor one_row = DynamicTensor::filled({1, 2}, 0.0);
  // A one-row cotangent is the closest a host tensor gets to [0, 2], and it is refused by the
  // shape check.
  EXPECT_EQ(error_message([&] { empty.jvp(v2, v2, captures, captures, v2, v2, one_row, one_row); }),
            "Scan VJP JVP input shapes do not match the Scan result shapes");

  // Two steps (0 to 2), so the output cotangent and its tangent must be [2, 2].
  TensorScanVjpJvpExecutionPlan plan = scan_product_vjp_jvp(0, 2);
  const DynamicTensor rows = DynamicTensor::filled({2, 2}, 1.0);
  // The carry tangent fails in the second validation.
  EXPECT_EQ(error_message([&] { plan.jvp(v2, scalar(0), captures, captures, v2, v2, rows, rows); }),
            "scan initial carry shape does not match body carry shape");
  EXPECT_EQ(error_message([&] {
              // The capture tangents lack "s", and this is reported as an invalid shape rather
              // than as a missing capture.
              plan.jvp(v2, v2, captures, bind({{"w", v2}}), v2, v2, rows, rows);
            }),
            "scan external capture \"s\" has an invalid shape");
  EXPECT_EQ(error_message([&] {
              // Three rows against two steps in the output cotangent tangent.
              plan.jvp(v2, v2, captures, captures, v2, v2, rows, DynamicTensor::filled({3, 2}, 0));
            }),
            "Scan VJP JVP input shapes do not match the Scan result shapes");
  // A scalar cotangent fails the same shape check as the output rows.
  EXPECT_EQ(error_message([&] { plan.jvp(v2, v2, captures, captures, scalar(1), v2, rows, rows); }),
            "Scan VJP JVP input shapes do not match the Scan result shapes");

  TensorScanVjpJvpExecutionPlan broken = scan_product_vjp_jvp(0, 1);
  const DynamicTensor row = DynamicTensor::filled({1, 2}, 1.0);
  // Each broken copy below removes a single entry from a freshly built plan, so exactly one check
  // fails each time.
  broken.tangent_names.erase("w");
  EXPECT_EQ(error_message([&] { broken.jvp(v2, v2, captures, captures, v2, v2, row, row); }),
            "Scan VJP JVP has no tangent input for \"w\"");
  broken = scan_product_vjp_jvp(0, 1);
  broken.output_gradient_tangent_plans.erase("s");
  EXPECT_EQ(error_message([&] { broken.jvp(v2, v2, captures, captures, v2, v2, row, row); }),
            "Scan VJP JVP has no output gradient plan for \"s\"");
  broken = scan_product_vjp_jvp(0, 1);
  broken.tangent_names.erase("ns_output_cotangent");
  EXPECT_EQ(error_message([&] { broken.jvp(v2, v2, captures, captures, v2, v2, row, row); }),
            "Scan VJP JVP has no output cotangent tangent input");
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// Loop derivative nodes in a compiled plan, each group run once through its
// plan; the values must equal the plans' own results.
TEST(RegionInterpreter, LoopDerivativeNodesRunTheirPlans) {
  TensorIr graph;
  NodeId x = graph.input_typed("x", {2}, F::F64);
  NodeId t = graph.input_typed("t", {2}, F::F64);
  NodeId v = graph.input_typed("v", {2}, F::F64);
  NodeId tv = graph.input_typed("tv", {2}, F::F64);
  NodeId s = graph.input_typed("s", {}, F::F64);
  NodeId ts = graph.input_typed("ts", {}, F::F64);
  NodeId g = graph.input_typed("g", {2}, F::F64);
  NodeId tg = graph.input_typed("tg", {2}, F::F64);
  // Seven rows, matching the seven steps of the scans over 2 to 9 below; the fori loops over 1 to
  // 8 also take seven steps.
  NodeId rows = graph.input_typed("rows", {7, 2}, F::F64);
  NodeId trows = graph.input_typed("trows", {7, 2}, F::F64);
  const TensorValueMap in = bind({{"x", f64({2}, {0.5, -1})},
                                  {"t", f64({2}, {1, 2})},
                                  {"v", f64({2}, {0.9, 1.1})},
                                  {"tv", f64({2}, {-1, 0.5})},
                                  {"s", scalar(0.7)},
                                  {"ts", scalar(0.2)},
                                  {"g", f64({2}, {2, 3})},
                                  {"tg", f64({2}, {0.1, -0.4})},
                                  {"rows", DynamicTensor::filled({7, 2}, 0.25)},
                                  {"trows", DynamicTensor::filled({7, 2}, -0.5)}});

  TensorForiExecutionPlan fori = fori_product_plan(1, 8);
  NodeId jvp = graph.fori_jvp(x, t, fori, {{"w", v}}, {{"w", tv}});
  // The carry and "w" targets share the trailing number 40 and the same arguments, forming one
  // group that the heading says runs its plan once.
  NodeId vjp_carry = graph.fori_vjp(x, g, fori, {{"w", v}}, TensorForiVjpTarget::carry(), 40);
  NodeId vjp_w = graph.fori_vjp(x, g, fori, {{"w", v}}, TensorForiVjpTarget::external("w"), 40);
  TensorForiVjpJvpExecutionPlan fori2 = fori_product_vjp_jvp(1, 8);
  TensorForiVjpJvpBindings fb{{{"w", v}}, {{"w", tv}}, x, t, g, tg};
  NodeId fvj_carry = graph.fori_vjp_jvp(fori2, fb, TensorForiVjpTarget::carry(), 41);
  NodeId fvj_w = graph.fori_vjp_jvp(fori2, fb, TensorForiVjpTarget::external("w"), 41);

  TensorScanExecutionPlan scan = scan_product_plan(2, 9);
  TensorScanVjpBindings sb{{{"s", s}, {"w", v}}, x, g, rows};
  NodeId svjp_carry = graph.scan_vjp(scan, sb, TensorScanVjpTarget::carry(), 42);
  NodeId svjp_s = graph.scan_vjp(scan, sb, TensorScanVjpTarget::external("s"), 42);
  TensorScanVjpJvpExecutionPlan scan2 = scan_product_vjp_jvp(2, 9);
  TensorScanVjpJvpBindings sjb{
      {{"s", s}, {"w", v}}, {{"s", ts}, {"w", tv}}, x, t, g, tg, rows, trows};
  NodeId sj_carry = graph.scan_vjp_jvp(scan2, sjb, TensorScanVjpTarget::carry(), 43);
  NodeId sj_w = graph.scan_vjp_jvp(scan2, sjb, TensorScanVjpTarget::external("w"), 43);

  const std::vector<NodeId> outputs = {jvp,        vjp_carry, vjp_w,    fvj_carry, fvj_w,
                                       svjp_carry, svjp_s,    sj_carry, sj_w};
  // All nine outputs are evaluated in one pass, so grouped nodes run alongside each other.
  std::vector<DynamicTensor> results = compile_plan(graph, outputs, false).plan.evaluate_many(in);
  ASSERT_EQ(results.size(), outputs.size());

  const TensorValueMap w = bind({{"w", in.at("v")}});
  const TensorValueMap dw = bind({{"w", in.at("tv")}});
  // The nodes must match the direct plan calls exactly (EXPECT_EQ, not a tolerance); jvp returns a
  // pair whose second element is the tangent.
  EXPECT_EQ(values(results[0]), values(fori.jvp(in.at("x"), in.at("t"), w, dw).second));
  TensorForiVjpResult reverse = fori.value_and_vjp(in.at("x"), w, in.at("g"));
  EXPECT_EQ(values(results[1]), values(reverse.carry_cotangent));
  EXPECT_EQ(values(results[2]), values(reverse.gradients.at("w")));
  TensorValueMap second = fori2.jvp(in.at("x"), in.at("t"), w, dw, in.at("g"), in.at("tg"));
  EXPECT_EQ(values(results[3]), values(second.at("c")));
  EXPECT_EQ(values(results[4]), values(second.at("w")));

  const TensorValueMap sw = bind({{"s", in.at("s")}, {"w", in.at("v")}});
  const TensorValueMap dsw = bind({{"s", in.at("ts")}, {"w", in.at("tv")}});
  // The scan is called directly with the same captures, carry, cotangent and rows that the graph
  // nodes were bound to, giving the values the node results must equal.
  TensorScanVjpResult scan_reverse = scan.vjp(in.at("x"), sw, in.at("g"), in.at("rows"));
  EXPECT_EQ(values(results[5]), values(scan_reverse.carry_cotangent));
  EXPECT_EQ(values(results[6]), values(scan_reverse.gradients.at("s")));
  TensorValueMap scan_second = scan2.jvp(in.at("x"), in.at("t"), sw, dsw, in.at("g"), in.at("tg"),
                                         in.at("rows"), in.at("trows"));
  EXPECT_EQ(values(results[7]), values(scan_second.at("c")));
  EXPECT_EQ(values(results[8]), values(scan_second.at("w")));
}

}  // namespace
}  // namespace karvel::tensor_ir
