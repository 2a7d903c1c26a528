#include <gtest/gtest.h>

#include "region_test_util.h"

#include "tensor_ir/numeric.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

struct Input {
  const char* name;
  Shape shape;
  F dtype;
};
// A body over the inputs (name, shape, dtype) whose result `build` makes
// from the input ids in order; every input stays in the plan.
TensorExecutionPlan body(std::vector<Input> inputs,
                         const std::function<NodeId(TensorIr&, std::vector<NodeId>)>& build) {
  TensorIr graph;
  std::vector<NodeId> ids;
  for (const Input& input : inputs) {
    ids.push_back(graph.input_typed(input.name, input.shape, input.dtype));
  }
  return plan_over(graph, {build(graph, ids)});
}

NodeId first(TensorIr&, std::vector<NodeId> ids) {
  return ids[0];
}
// sum(first input) < 10, a scalar bool.
NodeId below_ten(TensorIr& g, std::vector<NodeId> ids) {
  return g.compare(g.sum(ids[0]), g.scalar_constant(10.0), TensorComparison::Less);
}
// first + 1 (reads every other input through a zero-valued select).
NodeId plus_one(TensorIr& g, std::vector<NodeId> ids) {
  NodeId next = g.add(ids[0], g.scalar_constant(1.0));
  for (size_t k = 1; k < ids.size(); ++k) {
    NodeId zero = g.scalar_constant(0.0);
    NodeId read = g.sum(g.where_select(zero, ids[k], zero));
    if (g.node_dtype(read) != g.node_dtype(next)) read = g.cast(read, g.node_dtype(next));
    next = g.add(next, read);
  }
  return next;
}

TEST(WhilePlan, ConstructionChecksInOrder) {
  const Input c2{"c", {2}, F::F64};
  struct Case {
    const char* what;
    TensorExecutionPlan predicate;
    TensorExecutionPlan loop;
    std::string message;
  };
  const Case cases[] = {
      {"no carry", body({c2}, below_ten), body({{"d", {2}, F::F64}}, plus_one),
       "while loop body does not capture carry \"c\""},
      {"output shape", body({c2}, below_ten),
       body({c2},
            [](TensorIr& g, auto ids) {
              return g.concat({ids[0], g.reshape(g.sum(ids[0]), {1})}, 0);
            }),
       "while loop body output shape [3] does not match carry shape [2]"},
      {"bool carry", body({c2}, below_ten), body({{"c", {2}, F::Bool}}, first),
       "while loop input \"c\" has dtype bool; loop regions accept only floating values, so "
       "convert masks explicitly with astype"},
      {"bool mask in body", body({c2}, below_ten), body({c2, {"m", {2}, F::Bool}}, plus_one),
       "while loop input \"m\" has dtype bool; loop regions accept only floating values, so "
       "convert masks explicitly with astype"},
      {"bool mask in predicate",
       body({c2, {"m", {}, F::Bool}},
            [](TensorIr& g, auto ids) { return g.logical_and(below_ten(g, ids), ids[1]); }),
       body({c2}, plus_one),
       "while loop predicate input \"m\" has dtype bool; loop regions accept only floating "
       "values, so convert masks explicitly with astype"},
      {"carry dtype", body({c2}, below_ten),
       body({c2}, [](TensorIr& g, auto ids) { return g.cast(ids[0], F::F32); }),
       "while loop body returns dtype f32 for carry \"c\" of dtype f64; convert it explicitly "
       "with astype"},
      {"float predicate", body({c2}, [](TensorIr& g, auto ids) { return g.sum(ids[0]); }),
       body({c2}, plus_one),
       "while loop predicate must return a scalar bool, got shape [] and dtype f64"},
      {"predicate of shape [1]",
       body({c2}, [](TensorIr& g, auto ids) { return g.reshape(below_ten(g, ids), {1}); }),
       body({c2}, plus_one),
       "while loop predicate must return a scalar bool, got shape [1] and dtype bool"},
      {"external shapes", body({c2, {"x", {2}, F::F64}}, below_ten),
       body({c2, {"x", {3}, F::F64}}, plus_one),
       "while loop predicate and body capture \"x\" with different shapes or dtypes"},
      {"external dtypes", body({c2, {"x", {}, F::F32}}, below_ten),
       body({c2, {"x", {}, F::F64}}, plus_one),
       "while loop predicate and body capture \"x\" with different shapes or dtypes"},
      {"carry dtype in predicate", body({{"c", {2}, F::F32}}, below_ten), body({c2}, plus_one),
       "while loop predicate and body capture \"c\" with different shapes or dtypes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_message([&] { TensorWhileExecutionPlan::create(c.predicate, c.loop, "c"); }),
              c.message);
  }
}

TEST(WhilePlan, ExternalCapturesAreTheUnionWithoutTheCarry) {
  // The predicate need not read the carry at all.
  TensorWhileExecutionPlan plan = TensorWhileExecutionPlan::create(
      body({{"limit", {}, F::F64}, {"b", {}, F::F64}},
           [](TensorIr& g, auto ids) { return g.compare(ids[0], ids[1], TensorComparison::Less); }),
      body({{"c", {2}, F::F64}, {"w", {2}, F::F64}, {"b", {}, F::F64}}, plus_one), "c");
  EXPECT_EQ(plan.external_captures, (TensorCaptureShapes{{"b", {}}, {"limit", {}}, {"w", {2}}}));
}

TEST(WhilePlan, BindingChecks) {
  TensorWhileExecutionPlan plan = TensorWhileExecutionPlan::create(
      body({{"c", {2}, F::F64}}, below_ten),
      body({{"c", {2}, F::F64}, {"w", {2}, F::F64}, {"a", {}, F::F64}}, plus_one), "c");
  const DynamicTensor carry = f64({2}, {1, 2});
  EXPECT_EQ(error_message([&] {
              plan.region_inputs(carry, bind({{"w", f64({2}, {0, 0})}}));
            }),
            "missing while loop external capture \"a\"");
  EXPECT_EQ(error_message([&] {
              plan.region_inputs(carry, bind({{"a", scalar(1)}, {"w", f64({3}, {0, 0, 0})}}));
            }),
            "while loop external capture \"w\" has shape [3], expected [2]");
  const TensorValueMap externals =
      bind({{"a", scalar(1)}, {"w", f64({2}, {0, 0})}, {"other", scalar(4)}, {"c", scalar(7)}});
  EXPECT_EQ(error_message([&] { plan.region_inputs(f64({1}, {1}), externals); }),
            "while loop carry shape [1] does not match [2]");
  EXPECT_EQ(error_message([&] { plan.evaluate(f64({1}, {1}), externals); }),
            "while loop carry shape [1] does not match [2]");
  // Every external entry is kept; the carry replaces an entry of its name.
  TensorValueMap inputs = plan.region_inputs(carry, externals);
  EXPECT_EQ(inputs.size(), 4u);
  EXPECT_EQ(values(inputs.at("c")), (std::vector<double>{1, 2}));
  EXPECT_EQ(inputs.at("other").storage().get(0), 4.0);

  // Forward mode checks the carry tangent before anything else.
  EXPECT_EQ(error_message([&] { plan.jvp(carry, f64({1}, {0}), {}, {}); }),
            "while loop carry tangent shape does not match the carry");
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// c -> c * 2 + a while sum(c) < limit.
TensorWhileExecutionPlan doubling_plan() {
  TensorIr predicate;
  NodeId pc = predicate.input_typed("c", {2}, F::F64);
  NodeId limit = predicate.input_typed("limit", {}, F::F64);
  NodeId holds = predicate.compare(predicate.sum(pc), limit, TensorComparison::Less);
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId a = body.input_typed("a", {}, F::F64);
  NodeId next = body.add(body.mul(c, body.scalar_constant(2.0)), a);
  return TensorWhileExecutionPlan::create(plan_over(predicate, {holds}), plan_over(body, {next}),
                                          "c");
}

TEST(WhilePlan, RunsWhileThePredicateHolds) {
  TensorWhileExecutionPlan plan = doubling_plan();
  const TensorValueMap externals = bind({{"a", scalar(1)}, {"limit", scalar(20)}});
  // [1, 2] -> [3, 5] -> [7, 11] -> [15, 23]
  EXPECT_EQ(values(plan.evaluate(f64({2}, {1, 2}), externals)), (std::vector<double>{15, 23}));
  // A predicate false at the start returns the initial carry untouched.
  EXPECT_EQ(values(plan.evaluate(f64({2}, {30, 2}), externals)), (std::vector<double>{30, 2}));
  // The predicate returns a bool, so a NaN in its inputs can only make the
  // comparison false: the loop ends instead of failing.
  EXPECT_EQ(values(plan.evaluate(f64({2}, {1, 2}),
                                 bind({{"a", scalar(1)}, {"limit", scalar(host_test::kNaN)}}))),
            (std::vector<double>{1, 2}));
  EXPECT_EQ(error_message([&] {
              plan.evaluate(f64({2}, {1, 2}), bind({{"a", scalar(1)}}));
            }),
            "missing while loop external capture \"limit\"");
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

TEST(WhilePlan, ForwardModeStepsValueAndTangentTogether) {
  TensorWhileExecutionPlan plan = doubling_plan();
  const TensorValueMap externals = bind({{"a", scalar(1)}, {"limit", scalar(20)}});
  // Three iterations: dc' = 2^3 dc + (2^3 - 1) da; the predicate is not
  // differentiated (limit needs no tangent).
  auto [value, tangent] =
      plan.jvp(f64({2}, {1, 2}), f64({2}, {1, -1}), externals, bind({{"a", scalar(0.5)}}));
  EXPECT_EQ(values(value), (std::vector<double>{15, 23}));
  EXPECT_EQ(values(tangent), (std::vector<double>{8 + 3.5, -8 + 3.5}));
  // No iteration: the tangent comes back unchanged.
  auto [same, same_tangent] =
      plan.jvp(f64({2}, {30, 2}), f64({2}, {4, 5}), externals, bind({{"a", scalar(0.5)}}));
  EXPECT_EQ(values(same_tangent), (std::vector<double>{4, 5}));
  // The body's float capture needs a tangent.
  EXPECT_EQ(error_message([&] {
              plan.jvp(f64({2}, {1, 2}), f64({2}, {1, -1}), externals, {});
            }),
            "missing input tangent \"a\"");
}

}  // namespace
}  // namespace karvel::tensor_ir
