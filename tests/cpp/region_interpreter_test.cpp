// Region nodes in compiled plans: the interpreter runs each kind through
// its region plan, once per group, and hands every node its part.

#include <gtest/gtest.h>

#include "region_test_util.h"

#include "tensor_ir/evaluator.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// c * w + i over carry c [2], index i and capture w [2].
TensorExecutionPlan affine_body() {
  TensorIr g;
  NodeId c = g.input_typed("c", {2}, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  return plan_over(g, {g.add(g.mul(c, w), i)});
}

// The same body with an extra per-step output sum(c) * i.
TensorExecutionPlan affine_scan_body() {
  TensorIr g;
  NodeId c = g.input_typed("c", {2}, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", {2}, F::F64);
  // Two outputs: the next carry first, then the per-step value sum(c) * i, which the scan stacks
  // into its outputs.
  return plan_over(g, {g.add(g.mul(c, w), i), g.mul(g.sum(c), i)});
}

const TensorValueMap& inputs() {
  // A function-local static, built on the first call and shared by both tests. p is a negative
  // zero and serves as the cond predicate.
  static const TensorValueMap map =
      bind({{"x", f64({2}, {1, -2})}, {"v", f64({2}, {0.5, 3})}, {"p", scalar(-0.0)}});
  return map;
}

TEST(RegionInterpreter, ForiWhileCondAndScanNodesRunTheirPlans) {
  TensorIr graph;
  NodeId x = graph.input_typed("x", {2}, F::F64);
  NodeId v = graph.input_typed("v", {2}, F::F64);
  NodeId p = graph.input_typed("p", {}, F::F64);

  // Steps i = 1, 2, 3 over carry x, with the body's capture w bound to the graph input v.
  TensorForiExecutionPlan fori_plan =
      TensorForiExecutionPlan::create(1, 4, affine_body(), "c", "i");
  NodeId fori = graph.fori(x, fori_plan, {{"w", v}});

  TensorIr predicate;
  NodeId pc = predicate.input_typed("c", {2}, F::F64);
  // The while loop continues as long as the sum of the carry stays below 50.
  NodeId small =
      predicate.compare(predicate.sum(pc), predicate.scalar_constant(50.0), TensorComparison::Less);
  TensorIr body;
  NodeId bc = body.input_typed("c", {2}, F::F64);
  NodeId bw = body.input_typed("w", {2}, F::F64);
  // The while body computes c * c + w. Its initial carry is the fori node, so the graph chains the
  // two regions.
  TensorWhileExecutionPlan while_plan = TensorWhileExecutionPlan::create(
      plan_over(predicate, {small}), plan_over(body, {body.add(body.mul(bc, bc), bw)}), "c");
  NodeId loop = graph.while_loop(fori, while_plan, {{"w", v}});

  auto branch = [](bool negate) {
    TensorIr b;
    NodeId a = b.input_typed("a", {2}, F::F64);
    // The true branch negates a as 0 - a, and the false branch takes exp(a).
    return plan_over(b, {negate ? b.sub(b.scalar_constant(0.0), a) : b.exp(a)});
  };
  TensorCondExecutionPlan cond_plan = TensorCondExecutionPlan::create(branch(true), branch(false));
  NodeId chosen = graph.cond_with_captures(p, cond_plan, {{"a", x}});

  // Steps i = 2, 3, 4: three steps, so the stacked outputs have shape [3].
  TensorScanExecutionPlan scan_plan =
      TensorScanExecutionPlan::create(2, 5, affine_scan_body(), "c", "i");
  // One scan node pair yields both the final carry and the stacked outputs as separate nodes.
  auto [final_carry, outputs] = graph.scan(x, scan_plan, {{"w", v}});

  CompiledPlan compiled =
      compile_plan(graph, std::vector<NodeId>{fori, loop, chosen, final_carry, outputs}, false);
  // The five results follow the order of the requested node list.
  std::vector<DynamicTensor> results = compiled.plan.evaluate_many(inputs());
  ASSERT_EQ(results.size(), 5u);

  const TensorValueMap captures = bind({{"w", inputs().at("v")}});
  // Reference values come from running each region plan directly on the same inputs.
  const DynamicTensor fori_value = fori_plan.evaluate(inputs().at("x"), captures);
  EXPECT_EQ(values(results[0]), values(fori_value));
  // The while reference starts from the fori reference value, which mirrors the chaining in the
  // graph.
  EXPECT_EQ(values(results[1]), values(while_plan.evaluate(fori_value, captures)));
  // -0.0 selects the false branch.
  EXPECT_EQ(values(results[2]), values(cond_plan.evaluate(false, bind({{"a", inputs().at("x")}}))));
  TensorScanResult scan = scan_plan.evaluate(inputs().at("x"), captures);
  EXPECT_EQ(values(results[3]), values(scan.final_carry));
  EXPECT_EQ(results[4].shape(), (Shape{3}));
  EXPECT_EQ(values(results[4]), values(scan.outputs));

  // Node-by-node evaluation of the graph agrees with the plan.
  std::vector<DynamicTensor> every = evaluate_tensor_nodes(*graph.nodes, inputs());
  EXPECT_EQ(values(every[outputs]), values(scan.outputs));
  EXPECT_EQ(values(every[chosen]), values(results[2]));
}

TEST(RegionInterpreter, ScanOutputsAloneAndZeroStepScans) {
  // Only the outputs node is requested; the carry node is pruned.
  TensorIr graph;
  NodeId x = graph.input_typed("x", {2}, F::F64);
  NodeId v = graph.input_typed("v", {2}, F::F64);
  TensorScanExecutionPlan scan_plan =
      TensorScanExecutionPlan::create(0, 4, affine_scan_body(), "c", "i");
  auto [final_carry, outputs] = graph.scan(x, scan_plan, {{"w", v}});
  static_cast<void>(final_carry);
  // Only sum(outputs) is requested, over four steps i = 0..3, so the final carry node is dropped.
  TensorExecutionPlan plan = compile_cpu(graph, graph.sum(outputs));
  const TensorValueMap captures = bind({{"w", inputs().at("v")}});
  EXPECT_EQ(values(plan.evaluate(inputs())),
            values(scan_plan.evaluate(inputs().at("x"), captures).outputs.sum_all()));

  // A zero-step scan node fails on evaluation.
  TensorIr empty_graph;
  NodeId ex = empty_graph.input_typed("x", {2}, F::F64);
  NodeId ev = empty_graph.input_typed("v", {2}, F::F64);
  // With lower = upper = 3 the scan has no steps. Building the node succeeds; the failure only
  // comes on evaluation.
  auto [empty_carry, empty_outputs] = empty_graph.scan(
      ex, TensorScanExecutionPlan::create(3, 3, affine_scan_body(), "c", "i"), {{"w", ev}});
  static_cast<void>(empty_outputs);
  // Requesting the carry alone still fails, because a zero-step scan has no outputs.
  EXPECT_EQ(error_message([&] { compile_cpu(empty_graph, empty_carry).evaluate(inputs()); }),
            "scan requires at least one output");
}

}  // namespace
}  // namespace karvel::tensor_ir
