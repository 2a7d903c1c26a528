/*
 * Unit tests for region plan structures, built by setting fields directly rather than through
 * create, so a test can put a plan into any state. They cover shape queries on cond, fori and scan
 * plans and their failure messages, and a derivative cache that copies of a loop plan share
 * through one pointer. They also cover the once-cell that builds a value a single time across
 * threads and keeps a failed build's message, and the order in which RegionNode hands out body and
 * derived plans. The last tests check the debug text of loop plans and the nodes
 * TensorIr::retain_inputs appends.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::plan_over;

using F = TensorDType;

// A one-node plan: a scalar constant, marked so plans can be told apart.
TensorExecutionPlan constant_plan(double value) {
  // Each call builds its own TensorIr, so every plan gets a distinct node-list pointer; the tests
  // below compare those pointers to see which plan a query returned.
  TensorIr graph;
  NodeId id = graph.scalar_constant(value);
  return plan_over(graph, {id});
}

TEST(RegionPlanQueries, ShapesAndTheirFailures) {
  TensorIr body;
  NodeId v = body.input_typed("v", {3, 2}, F::F64);
  // The true branch's output node fixes the cond shape: its input v has shape {3, 2}, while the
  // false branch is a scalar constant.
  TensorCondExecutionPlan cond{TensorRegion{plan_over(body, {v}), {}},
                               TensorRegion{constant_plan(0), {}}};
  EXPECT_EQ(cond.output_shape(), (Shape{3, 2}));
  // The branch graph holds a single node, so node 9 does not exist and the shape lookup has to
  // fail.
  cond.on_true.plan.output_node_id = 9;
  EXPECT_EQ(error_message([&] { cond.output_shape(); }),
            "execution plan output node does not exist");

  // A fori carry has no shape of its own: carry_shape looks carry_name up among the body captures,
  // so renaming the carry to "d" leaves nothing to find.
  TensorForiExecutionPlan fori;
  fori.body.captures = {{"c", {4}}};
  fori.carry_name = "c";
  EXPECT_EQ(fori.carry_shape(), (Shape{4}));
  fori.carry_name = "d";
  EXPECT_EQ(error_message([&] { fori.carry_shape(); }), "fori loop carry capture is missing");

  TensorScanExecutionPlan scan;
  scan.lower = 2;
  scan.upper = 7;
  // Scan output shape is (upper - lower) prepended to the shape of the second body output; here 7
  // - 2 = 5 and {3, 1} gives {5, 3, 1}.
  scan.body.output_shapes = {{4}, {3, 1}};
  EXPECT_EQ(scan.output_shape(), (Shape{5, 3, 1}));
  // A scalar per-step output stacks into a vector of length 5.
  scan.body.output_shapes = {{4}, {}};
  EXPECT_EQ(scan.output_shape(), (Shape{5}));
  // The first body output is the carry, so a single output shape leaves no per-step output to
  // stack.
  scan.body.output_shapes = {{4}};
  EXPECT_EQ(error_message([&] { scan.output_shape(); }), "scan body output is missing");
}

TEST(RegionPlanCopies, LoopPlansShareTheirDerivativeCache) {
  TensorForiExecutionPlan fori;
  fori.body.plan = constant_plan(1);
  fori.carry_name = "c";
  // Copying the loop plan copies the derivatives pointer, so both plans reach the same cache
  // object rather than two equal ones.
  TensorForiExecutionPlan copy = fori;
  EXPECT_EQ(copy.derivatives, fori.derivatives);
  // The body's node list is shared, not copied; names are copied.
  EXPECT_EQ(copy.body.plan.nodes, fori.body.plan.nodes);
  // carry_name is held by value, so renaming it on the copy leaves the original's name unchanged.
  copy.carry_name = "other";
  EXPECT_EQ(fori.carry_name, "c");

  // A derivative built through the original serves the copy.
  TensorRegionVjpPlan built{constant_plan(2), {"__karvel_loop_cotangent_0"}, {{"c", 0}}};
  // The cell sits in the shared derivatives object, so filling it through the original makes the
  // value visible through the copy.
  fori.derivatives->vjp.get_or_init([&] { return built; });
  ASSERT_NE(copy.derivatives->vjp.get(), nullptr);
  // A filled cell holds a variant: alternative 0 is the built plan, alternative 1 a failure
  // message.
  EXPECT_EQ(std::get<0>(*copy.derivatives->vjp.get()).cotangent_names, built.cotangent_names);

  // A fresh plan starts a fresh cache.
  TensorScanExecutionPlan scan;
  TensorScanExecutionPlan other;
  // Default construction allocates a new derivatives object, so two fresh plans never share one.
  EXPECT_NE(scan.derivatives, other.derivatives);
  EXPECT_EQ(scan.derivatives->vjp.get(), nullptr);
  EXPECT_EQ(scan.derivatives->forward_jvp.get(), nullptr);
}

TEST(RegionPlanCache, BuildsOnceAndKeepsFailures) {
  // Eight threads race on one cell; the 5 ms sleep keeps the first build in progress while the
  // others arrive, so a count of 1 shows they waited instead of building again.
  TensorOnceCell<int> cell;
  std::atomic<int> builds = 0;
  std::vector<std::thread> threads;
  std::vector<int> seen(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = cell.get_or_build([&] {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return 42;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);

  // A failed build is stored as its message and never retried.
  TensorOnceCell<int> failing;
  int attempts = 0;
  auto build = [&]() -> int {
    ++attempts;
    throw Error("body has no gradient");
  };
  // The first call runs the build and stores its Error text; the second call rethrows the stored
  // text without calling build.
  EXPECT_EQ(error_message([&] { failing.get_or_build(build); }), "body has no gradient");
  EXPECT_EQ(error_message([&] { failing.get_or_build(build); }), "body has no gradient");
  EXPECT_EQ(attempts, 1);
  ASSERT_NE(failing.get(), nullptr);
  EXPECT_EQ(std::get<1>(*failing.get()), "body has no gradient");

  // A broken invariant is not a build result: the cell stays empty.
  TensorOnceCell<int> panicking;
  // A Panic is not an Error: it escapes get_or_init without being stored, so the cell stays empty
  // and a later get_or_build still runs and returns 5.
  EXPECT_THROW(panicking.get_or_init([]() -> int { throw Panic("broken"); }), Panic);
  EXPECT_EQ(panicking.get(), nullptr);
  EXPECT_EQ(panicking.get_or_build([] { return 5; }), 5);
}

TEST(RegionPlanServices, RegionNodesReachTheirPlansInOrder) {
  TensorForiVjpJvpExecutionPlan fori;
  fori.loop_plan.body.plan = constant_plan(1);
  fori.gradient_tangent_plans = {{"w", constant_plan(3)}, {"c", constant_plan(2)}};
  RegionNode node{region_kind::ForiVjpJvp{
                      0, 1, 2, 3, std::make_shared<const TensorForiVjpJvpExecutionPlan>(fori),
                      TensorForiVjpTarget::carry(), 0},
                  {},
                  {}};
  // regions() yields the loop body of the wrapped fori plan, compared here through the node-list
  // pointer.
  auto regions = node.regions();
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0]->nodes, fori.loop_plan.body.plan.nodes);
  // Ascending key order: "c" before "w".
  auto derived = node.derived_regions();
  // derived_regions() walks gradient_tangent_plans in key order, whatever order the map was filled
  // in.
  ASSERT_EQ(derived.size(), 2u);
  EXPECT_EQ(derived[0]->nodes, fori.gradient_tangent_plans.at("c").nodes);
  EXPECT_EQ(derived[1]->nodes, fori.gradient_tangent_plans.at("w").nodes);

  TensorScanVjpJvpExecutionPlan scan;
  scan.carry_gradient_tangent_plans = {{"z", constant_plan(1)}, {"a", constant_plan(2)}};
  scan.output_gradient_tangent_plans = {{"b", constant_plan(3)}};
  scan.forward_jvp.plan = constant_plan(4);
  RegionNode scan_node{
      region_kind::ScanVjpJvp{0, 0, 0, 0, 0, 0,
                              std::make_shared<const TensorScanVjpJvpExecutionPlan>(scan),
                              TensorScanVjpTarget::carry(), 0},
      {},
      {}};
  // Expected scan order: carry plans by key ("a", then "z"), then output plans; forward_jvp is
  // left out even though it holds a body.
  std::vector<const TensorNodeList*> expected = {
      scan.carry_gradient_tangent_plans.at("a").nodes.get(),
      scan.carry_gradient_tangent_plans.at("z").nodes.get(),
      scan.output_gradient_tangent_plans.at("b").nodes.get()};
  std::vector<const TensorNodeList*> got;
  for (const TensorExecutionPlan* plan : scan_node.derived_regions())
    got.push_back(plan->nodes.get());
  EXPECT_EQ(got, expected);  // the forward-mode body is not among them

  TensorCondExecutionPlan cond{TensorRegion{constant_plan(1), {}},
                               TensorRegion{constant_plan(2), {}}};
  // cond_branch_plan returns a reference into the plan itself, shown by comparing addresses
  // instead of contents.
  EXPECT_EQ(&cond_branch_plan(cond, true), &cond.on_true.plan);
  EXPECT_EQ(&cond_branch_plan(cond, false), &cond.on_false.plan);
}

TEST(RegionPlanDebug, StructureForms) {
  TensorIr body;
  body.input_typed("c", {2}, F::F64);
  TensorForiExecutionPlan fori;
  fori.lower = 1;
  fori.upper = 4;
  fori.body = TensorRegion{plan_over(body, {0}), {{"c", {2}}}};
  fori.carry_name = "c";
  fori.index_name = "i";
  // Keys need sorting and escaping here: "a\"b" sorts before "w" and prints with its quote
  // escaped, and a scalar shape prints as [].
  fori.external_captures = {{"w", {}}, {"a\"b", {3}}};
  const std::string plan_text = fori.body.plan.debug_text();
  EXPECT_EQ(
      plan_debug(fori),
      "TensorForiExecutionPlan { lower: 1, upper: 4, body: TensorRegion { plan: " + plan_text +
          ", captures: {\"c\": [2]} }, carry_name: \"c\", index_name: \"i\", "
          "external_captures: {\"a\\\"b\": [3], \"w\": []}, derivatives: "
          "TensorLoopDerivatives { vjp: <uninit>, forward_jvp: <uninit> } }");

  TensorForiVjpJvpExecutionPlan second;
  second.loop_plan = fori;
  // The name_space field prints under the label "namespace".
  second.name_space = "ns";
  second.cotangent_name = "ns_cotangent";
  second.tangent_names = {{"c", "ns_tangent_0"}};
  const std::string text = plan_debug(second);
  EXPECT_EQ(text.rfind("TensorForiVjpJvpExecutionPlan { loop_plan: TensorForiExecutionPlan {", 0),
            0u);
  EXPECT_NE(text.find(", namespace: \"ns\", cotangent_name: \"ns_cotangent\", tangent_names: "
                      "{\"c\": \"ns_tangent_0\"}, gradient_tangent_plans: {} }"),
            std::string::npos);
}

TEST(RetainRegionInputs, AnchorDependsOnEveryNamedInput) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F32);
  NodeId y = g.input_typed("y", {3}, F::F64);
  NodeId anchor = g.mul(x, x);
  // No names: the anchor itself, nothing appended.
  size_t before = g.node_count();
  // With no names there is nothing to retain, so the anchor comes back unchanged and the graph
  // does not grow.
  EXPECT_EQ(g.retain_inputs({}, anchor), anchor);
  EXPECT_EQ(g.node_count(), before);

  std::vector<std::string> names = {"y"};
  // Appends nodes that make the result depend on y while its value stays the anchor's, with the
  // anchor's dtype f32 and shape {2}.
  NodeId out = g.retain_inputs(names, anchor);
  // The fixed node sequence: zero, where, sum, cast to the anchor's dtype,
  // ones like the anchor (constant, broadcast), product, sum with the anchor.
  const TensorNodeList& nodes = *g.nodes;
  const NodeId zero = before;
  // The first appended node is a weak zero with y's dtype f64, so it can meet y in the select.
  EXPECT_EQ(std::get<ops::ScalarConstant>(nodes[zero].op).value, 0.0);
  EXPECT_TRUE(nodes[zero].weak);
  EXPECT_EQ(nodes[zero].dtype, F::F64);
  // where(zero, y, zero) uses the zero as its own condition; its only role is to pull y into the
  // graph.
  const auto& select = std::get<ops::Where>(nodes[zero + 1].op);
  EXPECT_EQ(select.condition, zero);
  EXPECT_EQ(select.on_true, y);
  EXPECT_EQ(select.on_false, zero);
  EXPECT_EQ(g.node_dtype(out), F::F32);
  EXPECT_EQ(g.node_shape(out), (Shape{2}));
  const auto& add = std::get<ops::Add>(nodes[out].op);
  EXPECT_EQ(add.lhs, anchor);
  // Reachability proves the effect: both x, through the anchor, and y, through the appended chain,
  // now reach the output.
  const std::vector<bool> reached = g.reachable_from(std::vector<NodeId>{out});
  EXPECT_TRUE(reached[x]);
  EXPECT_TRUE(reached[y]);

  std::vector<std::string> missing = {"nope"};
  // An unknown name fails instead of being skipped.
  EXPECT_EQ(error_message([&] { g.retain_inputs(missing, anchor); }),
            "input \"nope\" does not exist");
}

}  // namespace
}  // namespace karvel::tensor_ir
