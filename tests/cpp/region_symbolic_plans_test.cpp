// Derivative plans built with the symbolic transforms: the loop bodies'
// gradient and forward-mode plans, their once-cells, and the
// forward-over-reverse plans of fori loops and scans, checked against
// central differences of the first-order passes.

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "region_test_util.h"

#include "tensor_ir/region/region_eval.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// Step for the central differences; with the tolerance below it bounds the truncation error these
// smooth bodies show.
constexpr double kStep = 1e-6;

void expect_close(const DynamicTensor& actual, const DynamicTensor& expected,
                  const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  std::vector<double> a = values(actual), e = values(expected);
  for (size_t k = 0; k < a.size(); ++k) {
    // Mixed tolerance: absolute 1e-5 near zero, growing to relative 1e-5 for large values; with e
    // = 100 the bound is 1.01e-3.
    EXPECT_NEAR(a[k], e[k], 1e-5 * (1 + std::abs(e[k]))) << what << " element " << k;
  }
}

DynamicTensor along(const DynamicTensor& x, const DynamicTensor& direction, double h) {
  // x + h * direction: one point on the line through x, used for the plus and minus samples of a
  // central difference.
  return x.add(direction.mul(scalar(h)));
}

TensorValueMap captures_along(double h) {
  TensorValueMap moved;
  // Moves every loop capture along its own tangent by the same h, so one difference covers all
  // capture directions together.
  for (const auto& [name, value] : loop_captures()) {
    moved.insert_or_assign(name, along(value, loop_capture_tangents().at(name), h));
  }
  return moved;
}

const uint64_t kStepCounts[] = {1, 5, 6, 10};

TEST(RegionSymbolicPlans, LoopReversePassesAgreeAcrossRoads) {
  const DynamicTensor carry = f64({2}, {0.4, -0.3});
  const DynamicTensor cotangent = f64({2}, {1.3, -0.8});
  for (const LoopBody& body : loop_bodies()) {
    for (uint64_t n : kStepCounts) {
      SCOPED_TRACE(std::string(body.name) + " n=" + std::to_string(n));
      // The body occupies indices 2 .. 2 + n - 1, so n is the step count; the false flag asks
      // loop_plan_body for a fori body and true for a scan body.
      TensorForiExecutionPlan fori =
          TensorForiExecutionPlan::create(2, 2 + n, loop_plan_body(body, false), "c", "i");
      // value_and_vjp uses the compiled body gradient plan; runtime_value_and_vjp is the numeric
      // road, so the two must agree to tolerance, not bit for bit.
      TensorForiVjpResult symbolic = fori.value_and_vjp(carry, loop_captures(), cotangent);
      TensorForiVjpResult numeric = fori.runtime_value_and_vjp(carry, loop_captures(), cotangent);
      expect_close(symbolic.carry_cotangent, numeric.carry_cotangent, "carry");
      for (const char* name : {"s", "w"}) {
        expect_close(symbolic.gradients.at(name), numeric.gradients.at(name), name);
      }
      TensorScanExecutionPlan scan =
          TensorScanExecutionPlan::create(2, 2 + n, loop_plan_body(body, true), "c", "i");
      // A constant cotangent for every stacked per-step output, shaped from the scan plan itself.
      const DynamicTensor rows = DynamicTensor::filled(scan.output_shape(), 0.75);
      TensorScanVjpResult scan_symbolic = scan.vjp(carry, loop_captures(), cotangent, rows);
      TensorScanVjpResult scan_numeric = scan.runtime_vjp(carry, loop_captures(), cotangent, rows);
      expect_close(scan_symbolic.carry_cotangent, scan_numeric.carry_cotangent, "scan carry");
      for (const char* name : {"s", "w"}) {
        expect_close(scan_symbolic.gradients.at(name), scan_numeric.gradients.at(name), name);
      }
    }
  }
}

TEST(RegionSymbolicPlans, SecondOrderPlansMatchCentralDifferencesOfTheReversePass) {
  const DynamicTensor carry = f64({2}, {0.4, -0.3});
  const DynamicTensor carry_tangent = f64({2}, {0.7, 0.2});
  const DynamicTensor cotangent = f64({2}, {1.3, -0.8});
  const DynamicTensor cotangent_tangent = f64({2}, {-0.2, 0.6});
  for (const LoopBody& body : loop_bodies()) {
    for (uint64_t n : kStepCounts) {
      SCOPED_TRACE(std::string(body.name) + " n=" + std::to_string(n));
      TensorForiVjpJvpExecutionPlan fori = TensorForiVjpJvpExecutionPlan::create(
          TensorForiExecutionPlan::create(2, 2 + n, loop_plan_body(body, false), "c", "i"), "ns");
      // Forward-over-reverse: the tangent of the reverse pass when carry, captures, carry
      // cotangent and their tangents all move together.
      TensorValueMap result = fori.jvp(carry, carry_tangent, loop_captures(),
                                       loop_capture_tangents(), cotangent, cotangent_tangent);
      // Reruns the first-order reverse pass at a point moved by h along every tangent and merges
      // the carry cotangent into the gradients under "c".
      auto reverse = [&](double h) {
        TensorForiVjpResult r =
            fori.loop_plan.value_and_vjp(along(carry, carry_tangent, h), captures_along(h),
                                         along(cotangent, cotangent_tangent, h));
        TensorValueMap all = r.gradients;
        all.insert_or_assign("c", r.carry_cotangent);
        return all;
      };
      TensorValueMap plus = reverse(kStep), minus = reverse(-kStep);
      // The result holds one entry each for the carry "c" and the captures "s" and "w".
      ASSERT_EQ(result.size(), 3u);
      for (const char* name : {"c", "s", "w"}) {
        expect_close(result.at(name),
                     plus.at(name).sub(minus.at(name)).mul(scalar(1 / (2 * kStep))), name);
      }

      TensorScanVjpJvpExecutionPlan scan = TensorScanVjpJvpExecutionPlan::create(
          TensorScanExecutionPlan::create(2, 2 + n, loop_plan_body(body, true), "c", "i"), "ns");
      const Shape rows_shape = scan.scan_plan.output_shape();
      std::vector<double> r(element_count(rows_shape)), dr(r.size());
      for (size_t k = 0; k < r.size(); ++k) {
        // Row values and their tangents vary with k through k % 4 and k % 3, so entries differ
        // instead of repeating one value.
        r[k] = 0.5 - 0.2 * double(k % 4);
        dr[k] = 0.1 * double(k % 3) - 0.15;
      }
      const DynamicTensor rows(rows_shape, r), row_tangents(rows_shape, dr);
      TensorValueMap scan_result =
          scan.jvp(carry, carry_tangent, loop_captures(), loop_capture_tangents(), cotangent,
                   cotangent_tangent, rows, row_tangents);
      auto scan_reverse = [&](double h) {
        TensorScanVjpResult v = scan.scan_plan.vjp(
            along(carry, carry_tangent, h), captures_along(h),
            along(cotangent, cotangent_tangent, h), along(rows, row_tangents, h));
        TensorValueMap all = v.gradients;
        all.insert_or_assign("c", v.carry_cotangent);
        return all;
      };
      TensorValueMap scan_plus = scan_reverse(kStep), scan_minus = scan_reverse(-kStep);
      ASSERT_EQ(scan_result.size(), 3u);
      for (const char* name : {"c", "s", "w"}) {
        expect_close(scan_result.at(name),
                     scan_plus.at(name).sub(scan_minus.at(name)).mul(scalar(1 / (2 * kStep))),
                     name);
      }
    }
  }
}

TEST(RegionSymbolicPlans, GeneratedNames) {
  // Captures a (the carry), i (the index) and w: the index uses up position 1.
  TensorIr graph;
  NodeId a = graph.input_typed("a", {}, F::F64);
  NodeId i = graph.input_typed("i", {}, F::F64);
  NodeId w = graph.input_typed("w", {}, F::F64);
  // a * w + i; only a and w are float inputs that carry derivatives.
  TensorExecutionPlan body = plan_over(graph, {graph.add(graph.mul(a, w), i)});
  TensorForiExecutionPlan fori = TensorForiExecutionPlan::create(0, 2, body, "a", "i");
  // Tangent names are numbered by capture position: a is 0, the index i holds 1 without getting a
  // tangent, so w is 2.
  EXPECT_EQ(fori.forward_jvp_plan().tangent_names,
            (TensorNameMap{{"a", "__karvel_loop_tangent_0"}, {"w", "__karvel_loop_tangent_2"}}));
  EXPECT_EQ(fori.vjp_plan().cotangent_names, std::vector<std::string>{"__karvel_loop_cotangent_0"});
  // The index's gradient is dropped before compiling.
  std::vector<std::string> gradient_names;
  // Reading the keys shows i is absent: its gradient is dropped before the plan is compiled.
  for (const auto& [name, id] : fori.vjp_plan().gradient_node_ids) gradient_names.push_back(name);
  EXPECT_EQ(gradient_names, (std::vector<std::string>{"a", "w"}));

  TensorForiVjpJvpExecutionPlan second = TensorForiVjpJvpExecutionPlan::create(fori, "ns");
  // The second-order plan derives its names from the namespace "ns": the cotangent itself gets a
  // tangent as well.
  EXPECT_EQ(second.cotangent_name, "ns_cotangent");
  EXPECT_EQ(second.tangent_names, (TensorNameMap{{"a", "ns_tangent_0"},
                                                 {"ns_cotangent", "ns_cotangent_tangent"},
                                                 {"w", "ns_tangent_2"}}));
  // One gradient tangent plan for each differentiated capture, a and w.
  EXPECT_EQ(second.gradient_tangent_plans.size(), 2u);

  // A capture named like a generated tangent pushes the carry's tangent on.
  TensorIr clash;
  NodeId ca = clash.input_typed("a", {}, F::F64);
  NodeId ct = clash.input_typed("ns_tangent_0", {}, F::F64);
  TensorForiExecutionPlan clash_loop =
      TensorForiExecutionPlan::create(0, 2, plan_over(clash, {clash.mul(ca, ct)}), "a", "i");
  // The generated name ns_tangent_0 is taken by a capture, so the carry's tangent gets an
  // underscore appended, and that capture, at position 1, becomes ns_tangent_1.
  EXPECT_EQ(TensorForiVjpJvpExecutionPlan::create(clash_loop, "ns").tangent_names,
            (TensorNameMap{{"a", "ns_tangent_0_"},
                           {"ns_cotangent", "ns_cotangent_tangent"},
                           {"ns_tangent_0", "ns_tangent_1"}}));
  // A body input named like the cotangent fails in the reverse transform.
  TensorIr taken;
  NodeId ta = taken.input_typed("a", {}, F::F64);
  NodeId tc = taken.input_typed("ns_cotangent", {}, F::F64);
  TensorForiExecutionPlan taken_loop =
      TensorForiExecutionPlan::create(0, 2, plan_over(taken, {taken.mul(ta, tc)}), "a", "i");
  // Unlike tangent names, the cotangent name is not adjusted; an input already named ns_cotangent
  // makes create fail.
  EXPECT_EQ(error_message([&] { TensorForiVjpJvpExecutionPlan::create(taken_loop, "ns"); }),
            "cotangent input name \"ns_cotangent\" conflicts with an existing input");

  // Scan: the two cotangent names and their tangents come after the captures.
  TensorIr sg;
  NodeId c = sg.input_typed("c", {}, F::F64);
  NodeId k = sg.input_typed("k", {}, F::F64);
  NodeId sw = sg.input_typed("w", {}, F::F64);
  TensorScanExecutionPlan scan =
      TensorScanExecutionPlan::create(0, 2, plan_over(sg, {sg.mul(c, sw), sg.mul(c, k)}), "c", "k");
  TensorScanVjpJvpExecutionPlan scan_second = TensorScanVjpJvpExecutionPlan::create(scan, "ns");
  // A scan has two cotangents, for the carry and for the per-step outputs, and each gets its own
  // tangent name.
  EXPECT_EQ(scan_second.tangent_names,
            (TensorNameMap{{"c", "ns_tangent_0"},
                           {"ns_carry_cotangent", "ns_carry_cotangent_tangent"},
                           {"ns_output_cotangent", "ns_output_cotangent_tangent"},
                           {"w", "ns_tangent_2"}}));
  // The forward-mode body sees only the captures' tangents, not the cotangents'.
  EXPECT_EQ(scan_second.forward_jvp.tangent_names,
            (TensorNameMap{{"c", "ns_tangent_0"}, {"w", "ns_tangent_2"}}));
  // The first-order scan gradient plan takes one cotangent for each body output.
  EXPECT_EQ(scan.vjp_plan().cotangent_names,
            (std::vector<std::string>{"__karvel_loop_cotangent_0", "__karvel_loop_cotangent_1"}));
}

TEST(RegionSymbolicPlans, DerivativeCellsAreBuiltOnceAcrossCopiesAndThreads) {
  TensorForiExecutionPlan fori =
      TensorForiExecutionPlan::create(0, 3, loop_plan_body(loop_bodies()[1], false), "c", "i");
  // Eight copies of one plan; all share its derivatives pointer and so its cells.
  std::vector<TensorForiExecutionPlan> copies(8, fori);
  std::vector<const TensorRegionVjpPlan*> seen(copies.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < copies.size(); ++t) {
    // Each thread asks through its own copy; every thread must get the one plan that fori returns.
    threads.emplace_back([&, t] { seen[t] = &copies[t].vjp_plan(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const TensorRegionVjpPlan* plan : seen) EXPECT_EQ(plan, &fori.vjp_plan());
  // A rebuilt plan has its own cell.
  TensorForiExecutionPlan rebuilt = fori.with_body(fori.body.plan);
  EXPECT_EQ(rebuilt.derivatives->vjp.get(), nullptr);
  EXPECT_NE(&rebuilt.vjp_plan(), &fori.vjp_plan());

  // A failed build is stored: reverse mode refuses a while loop inside the
  // body, and every later request sees the message without a rebuild.
  TensorIr predicate;
  NodeId pc = predicate.input_typed("x", {}, F::F64);
  NodeId holds = predicate.compare(pc, predicate.scalar_constant(4.0), TensorComparison::Less);
  TensorIr step;
  NodeId sx = step.input_typed("x", {}, F::F64);
  // A while loop that doubles x until it is no longer below 4; placed in the loop body, it makes
  // the reverse transform fail.
  TensorWhileExecutionPlan doubling = TensorWhileExecutionPlan::create(
      plan_over(predicate, {holds}), plan_over(step, {step.add(sx, sx)}), "x");
  TensorIr body;
  NodeId bc = body.input_typed("c", {}, F::F64);
  NodeId bi = body.input_typed("i", {}, F::F64);
  NodeId loop = body.while_loop(bc, doubling, {});
  TensorForiExecutionPlan failing =
      TensorForiExecutionPlan::create(0, 2, plan_over(body, {body.add(loop, bi)}), "c", "i");
  // Concurrent first requests through copies: one build, one stored message.
  TensorForiExecutionPlan failing_copy = failing;
  std::vector<std::string> messages(8);
  threads.clear();
  for (size_t t = 0; t < messages.size(); ++t) {
    threads.emplace_back([&, t] {
      // Threads alternate between the original and the copy, so the shared cell must serve both
      // with one stored message.
      const TensorForiExecutionPlan& plan = t % 2 == 0 ? failing : failing_copy;
      messages[t] = error_message([&] { plan.vjp_plan(); });
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string first = messages[0];
  // The message is the reverse transform's own; this test only needs a failure.
  EXPECT_NE(first, "<no error>");
  for (const std::string& message : messages) EXPECT_EQ(message, first);
  ASSERT_NE(failing.derivatives->vjp.get(), nullptr);
  // The failure is stored as alternative 1, the same slot a failed TensorOnceCell build uses.
  EXPECT_EQ(std::get<1>(*failing.derivatives->vjp.get()), first);
  // The reverse pass reports it at its first backward step.
  EXPECT_EQ(error_message([&] { failing.value_and_vjp(scalar(1), {}, scalar(1)); }), first);

  // A gradient plan with nothing to compile: the body's only float input is
  // the index, whose gradient is dropped.
  TensorIr index_only;
  NodeId index = index_only.input_typed("i", {}, F::F64);
  TensorExecutionPlan index_body = plan_over(index_only, {index_only.exp(index)});
  const NodeId result = index_body.output_node_id;
  // The body's only input is the index i, whose gradient is dropped, leaving the gradient plan no
  // output to compile.
  EXPECT_EQ(error_message([&] {
              TensorRegionVjpPlan::create(index_body, std::span<const NodeId>(&result, 1),
                                          region_captures(index_body), "i");
            }),
            "execution plan requires at least one output");
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

TEST(RegionSymbolicPlans, ThreeStepsOfCarryTimesW) {
  // value c w^3, carry cotangent g w^3, gradient of w g 3 c w^2, on every
  // road the loop plan and the interpreter's services offer.
  TensorIr graph;
  NodeId c = graph.input_typed("c", {}, F::F64);
  NodeId w = graph.input_typed("w", {}, F::F64);
  TensorForiExecutionPlan plan =
      TensorForiExecutionPlan::create(0, 3, plan_over(graph, {graph.mul(c, w)}), "c", "i");
  const TensorValueMap captures = bind({{"w", scalar(3)}});
  // Carry c = 2, w = 3, cotangent 0.5, three steps of c * w: value 2 * 27 = 54, carry cotangent
  // 0.5 * 27 = 13.5, gradient of w 0.5 * 3 * 2 * 9 = 27.
  const std::pair<const char*, TensorForiVjpResult> roads[] = {
      {"symbolic", plan.value_and_vjp(scalar(2), captures, scalar(0.5))},
      {"numeric", plan.runtime_value_and_vjp(scalar(2), captures, scalar(0.5))},
  };
  for (const auto& [road, result] : roads) {
    SCOPED_TRACE(road);
    EXPECT_EQ(values(result.value), (std::vector<double>{54}));
    EXPECT_EQ(values(result.carry_cotangent), (std::vector<double>{13.5}));
    EXPECT_EQ(values(result.gradients.at("w")), (std::vector<double>{0.5 * 3 * 2 * 9}));
  }
  // The free runtime function returns the value and an evaluation record; its carry_gradient must
  // equal the 13.5 above.
  auto [value, evaluation] =
      fori_plan_runtime_value_and_vjp(plan, scalar(2), captures, scalar(0.5));
  EXPECT_EQ(values(evaluation.carry_gradient), (std::vector<double>{13.5}));
  // Forward mode: d(c w^3) = w^3 dc + 3 c w^2 dw.
  const TensorValueMap tangents = bind({{"w", scalar(1)}});
  // With dc = 1 and dw = 1: 27 * 1 + 3 * 2 * 9 * 1 = 81.
  EXPECT_EQ(values(plan.jvp(scalar(2), scalar(1), captures, tangents).second),
            (std::vector<double>{27 + 54}));
  EXPECT_EQ(values(fori_plan_runtime_jvp(plan, scalar(2), scalar(1), captures, tangents).second),
            (std::vector<double>{27 + 54}));
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

TEST(RegionSymbolicPlans, AForwardPlanThatCannotBeBuiltFailsEveryStepWithOneMessage) {
  // A body calling a rule that defines no forward-mode graph.
  TensorIr graph;
  NodeId c = graph.input_typed("c", {2}, F::F64);
  NodeId doubled = graph.add(c, c);
  // Wraps c + c in a custom group under the rule "twice", which supplies no forward-mode graph.
  std::vector<NodeId> called =
      graph.push_custom_group(karvel::testing::named_rule("twice"), {{0, doubled}}, {c});
  TensorForiExecutionPlan plan =
      TensorForiExecutionPlan::create(0, 2, plan_over(graph, {called[0]}), "c", "i");
  // Evaluation runs the rule's value.
  EXPECT_EQ(values(plan.evaluate(f64({2}, {1, 2}), {})), (std::vector<double>{4, 8}));

  // A loop without steps never builds the plan.
  TensorForiExecutionPlan empty = TensorForiExecutionPlan::create(3, 3, plan.body.plan, "c", "i");
  // Zero steps return the carry tangent unchanged, so the forward plan is never requested and the
  // cell stays empty.
  auto [value, tangent] = empty.jvp(f64({2}, {1, 2}), f64({2}, {5, 6}), {}, {});
  EXPECT_EQ(values(tangent), (std::vector<double>{5, 6}));
  EXPECT_EQ(empty.derivatives->forward_jvp.get(), nullptr);

  const std::string first = error_message([&] {
    plan.jvp(f64({2}, {1, 2}), f64({2}, {1, 1}), {}, {});
  });
  // Only part of the message is checked; the rest comes from the forward transform.
  EXPECT_NE(first.find("forward-mode differentiation"), std::string::npos) << first;
  TensorForiExecutionPlan copy = plan;
  // The copy shares the cell, so it rethrows the stored message without building again.
  EXPECT_EQ(error_message([&] { copy.jvp(f64({2}, {1, 2}), f64({2}, {1, 1}), {}, {}); }), first);
  ASSERT_NE(plan.derivatives->forward_jvp.get(), nullptr);
  EXPECT_EQ(std::get<1>(*plan.derivatives->forward_jvp.get()), first);
  // The numeric road never builds a plan: it refuses the rule by itself.
  EXPECT_NE(error_message([&] {
              plan.runtime_jvp(f64({2}, {1, 2}), f64({2}, {1, 1}), {}, {});
            }),
            "<no error>");
}

}  // namespace
}  // namespace karvel::tensor_ir
