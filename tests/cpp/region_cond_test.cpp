/*
 * Tests the conditional execution plan. It covers the checks that create runs over two branch
 * plans and the order in which they report, and evaluation that runs only the branch chosen by a
 * bool flag. It also covers reverse- and forward-mode derivatives through the chosen branch, and
 * the scalar predicate rule. Each branch comes from `branch`, which declares typed inputs on a
 * fresh graph, passes their ids to a builder callback and plans over the one node the builder
 * returns. Failures are compared as the text that error_message returns, and "<no error>" stands
 * for a call that did not throw.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "region_test_util.h"

#include "tensor_ir/numeric.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

// A branch over the inputs (name, shape, dtype) whose result `build` makes
// from the input ids in the given order.
struct Input {
  const char* name;
  Shape shape;
  F dtype;
};
// Inputs become typed graph inputs in the listed order, and their ids reach `build` in that same
// order, so ids[0] is always the first listed input. The plan covers only the node that `build`
// returns. With `first`, that node is the input itself, so the branch output has that input's
// shape and dtype.
TensorExecutionPlan branch(std::vector<Input> inputs,
                           const std::function<NodeId(TensorIr&, std::vector<NodeId>)>& build) {
  TensorIr graph;
  std::vector<NodeId> ids;
  for (const Input& input : inputs)
    ids.push_back(graph.input_typed(input.name, input.shape, input.dtype));
  NodeId result = build(graph, ids);
  return plan_over(graph, {result});
}

// The first input itself, or a comparison of it (a bool result).
NodeId first(TensorIr&, std::vector<NodeId> ids) {
  return ids[0];
}
// Greater against a 0.0 constant yields a bool of the input's shape, which is the output kind that
// the cond checks treat apart from floating outputs.
NodeId positive(TensorIr& g, std::vector<NodeId> ids) {
  return g.compare(ids[0], g.scalar_constant(0.0), TensorComparison::Greater);
}

TEST(CondPlan, ConstructionChecksInOrder) {
  const Input x2{"x", {2}, F::F64};
  struct Case {
    const char* what;
    TensorExecutionPlan on_true;
    TensorExecutionPlan on_false;
    std::string message;
  };
  // Traced from the table, the checks report in this order: output shapes, then captured names and
  // shapes, then a bool true branch, then output dtypes, then capture dtypes. "bool and f64" gets
  // the bool message, but "f64 and bool" gets the dtype message, so only the true branch is tested
  // for bool before the dtypes are compared. "f32 and f64" also captures x with different dtypes,
  // yet the output dtype message is the one reported.
  const Case cases[] = {
      {"output shapes", branch({x2}, first), branch({{"x", {3}, F::F64}}, first),
       "conditional branch output shapes differ: [2] versus [3]"},
      // Shapes agree, captures do not: by name, then by shape.
      {"capture names", branch({x2}, first), branch({x2, {"w", {}, F::F64}}, first),
       "conditional branches must capture identical named inputs and shapes"},
      {"capture shapes", branch({x2, {"w", {}, F::F64}}, first),
       branch({x2, {"w", {1}, F::F64}}, first),
       "conditional branches must capture identical named inputs and shapes"},
      {"bool and bool", branch({x2}, positive), branch({x2}, positive),
       "conditional branches must return a floating dtype, got bool; convert bool results "
       "explicitly with astype"},
      {"bool and f64", branch({x2}, positive), branch({x2}, first),
       "conditional branches must return a floating dtype, got bool; convert bool results "
       "explicitly with astype"},
      {"f64 and bool", branch({x2}, first), branch({x2}, positive),
       "conditional branch output dtypes differ: f64 versus bool"},
      {"f32 and f64", branch({{"x", {2}, F::F32}}, first), branch({{"x", {2}, F::F64}}, first),
       "conditional branch output dtypes differ: f32 versus f64"},
      {"capture dtypes", branch({x2, {"a\"b", {}, F::F32}}, first),
       branch({x2, {"a\"b", {}, F::F64}}, first),
       "conditional branches capture \"a\\\"b\" with different dtypes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // create is expected to throw on every row, and the thrown text must match the row exactly;
    // SCOPED_TRACE names the row in any failure.
    EXPECT_EQ(error_message([&] { TensorCondExecutionPlan::create(c.on_true, c.on_false); }),
              c.message);
  }

  // A missing true output is reported before anything else.
  TensorExecutionPlan broken = branch({x2}, first);
  // Id 12 is not a node of this one-input branch graph. The false branch has no inputs and a
  // scalar output, so its shape and captures also disagree, yet only the missing output is
  // reported.
  broken.output_node_id = 12;
  EXPECT_EQ(error_message([&] {
              TensorCondExecutionPlan::create(
                  broken, branch({}, [](TensorIr& g, auto) { return g.scalar_constant(1); }));
            }),
            "execution plan output node does not exist");
}

// The two branches must capture the same names and shapes, and here one of those captures is a
// bool, which the plan accepts.
TEST(CondPlan, BoolCapturesAreAcceptedAndOnlyTheSelectedBranchRuns) {
  // where(m, x, -x) and x * 2, both reading the bool mask m.
  auto select = [](TensorIr& g, std::vector<NodeId> ids) {
    NodeId negated = g.sub(g.scalar_constant(0.0), ids[0]);
    return g.where_select(ids[1], ids[0], negated);
  };
  auto doubled = [](TensorIr& g, std::vector<NodeId> ids) {
    // Both arms are 2.0, so the result is always 2 whatever the mask says. The where still reads
    // m, so m stays a capture of this branch just as in `select`.
    NodeId read_mask = g.where_select(ids[1], g.scalar_constant(2.0), g.scalar_constant(2.0));
    return g.mul(ids[0], read_mask);
  };
  const std::vector<Input> inputs = {{"x", {3}, F::F64}, {"m", {3}, F::Bool}};
  TensorCondExecutionPlan plan =
      TensorCondExecutionPlan::create(branch(inputs, select), branch(inputs, doubled));
  // The plan's shape is the branch output shape, fixed at creation; here it is the [3] of x.
  EXPECT_EQ(plan.output_shape(), (Shape{3}));
  // With x = {1, 2, 3} and m = {1, 0, 1}, the true branch keeps x where m is set and negates it
  // elsewhere, giving {1, -2, 3}. The false branch doubles x to {2, 4, 6}. The "extra" entry is
  // bound but read by neither branch.
  TensorValueMap in = bind({{"x", f64({3}, {1, 2, 3})},
                            {"m", DynamicTensor::from_bool({3}, {1, 0, 1})},
                            {"extra", scalar(9)}});
  EXPECT_EQ(values(plan.evaluate(true, in)), (std::vector<double>{1, -2, 3}));
  EXPECT_EQ(values(plan.evaluate(false, in)), (std::vector<double>{2, 4, 6}));

  // The unselected branch is never touched: a false branch that would fail
  // (it reads an input the map lacks) costs nothing when the flag is true.
  TensorValueMap without_x = bind({{"m", DynamicTensor::from_bool({3}, {1, 0, 1})}});
  EXPECT_EQ(error_message([&] { plan.evaluate(true, without_x); }), "missing input \"x\"");
}

TEST(CondPlan, ScalarResultHasTheEmptyShape) {
  auto total = [](TensorIr& g, std::vector<NodeId> ids) { return g.sum(ids[0]); };
  TensorCondExecutionPlan plan = TensorCondExecutionPlan::create(
      branch({{"x", {2}, F::F64}}, total), branch({{"x", {2}, F::F64}}, total));
  // sum reduces the [2] input to a scalar, and the plan reports that as the empty shape, not as
  // [1].
  EXPECT_EQ(plan.output_shape(), Shape{});
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

TEST(CondPlan, ReverseModeDifferentiatesTheSelectedBranch) {
  // true: x * x * w; false: x + w
  auto make = [](bool square) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, F::F64);
    NodeId w = g.input_typed("w", {}, F::F64);
    NodeId result = square ? g.mul(g.mul(x, x), w) : g.add(x, w);
    return plan_over(g, {result});
  };
  TensorCondExecutionPlan plan = TensorCondExecutionPlan::create(make(true), make(false));
  const TensorValueMap inputs = bind({{"x", f64({2}, {2, 3})}, {"w", scalar(0.5)}});
  // With x = {2, 3}, w = 0.5 and output cotangent {1, 10}, the true branch x*x*w gives {2, 4.5}.
  // The x gradient is cotangent * 2xw = {1*2*2*0.5, 10*2*3*0.5} = {2, 30}. The scalar w receives
  // the summed cotangent * x^2 = 4 + 90 = 94. Gradients are looked up by input name.
  auto [value, gradients] = plan.value_and_vjp(true, inputs, f64({2}, {1, 10}));
  EXPECT_EQ(values(value), (std::vector<double>{2, 4.5}));
  EXPECT_EQ(values(gradients.at("x")), (std::vector<double>{2 * 2 * 0.5, 10 * 2 * 3 * 0.5}));
  EXPECT_EQ(values(gradients.at("w")), (std::vector<double>{4 + 10 * 9}));
  // The false branch x + w passes the cotangent to x unchanged and sums it into the scalar w: 1 +
  // 10 = 11.
  auto [other, other_gradients] = plan.value_and_vjp(false, inputs, f64({2}, {1, 10}));
  EXPECT_EQ(values(other), (std::vector<double>{2.5, 3.5}));
  EXPECT_EQ(values(other_gradients.at("x")), (std::vector<double>{1, 10}));
  EXPECT_EQ(values(other_gradients.at("w")), (std::vector<double>{11}));
}

TEST(CondPlan, PredicateRule) {
  // The rule that cond nodes and while loops apply before a plan runs.
  struct Case {
    DynamicTensor predicate;
    std::string result;  // "true", "false" or the message
  };
  // Traced from the table: any finite nonzero number is true, whatever its sign or float dtype,
  // while 0.0 and -0.0 are false, and a bool scalar gives its own value. Only the empty shape is
  // accepted, so a one-element [1] tensor fails. NaN and negative infinity both fail the
  // finiteness check.
  const Case cases[] = {
      {scalar(0.5), "true"},
      {scalar(-3.0), "true"},
      {scalar(0.0), "false"},
      {scalar(-0.0), "false"},
      {DynamicTensor::from_bool({}, {0}), "false"},
      {DynamicTensor::from_bool({}, {1}), "true"},
      {DynamicTensor::from_f32({}, {2.0f}), "true"},
      {f64({1}, {1}), "conditional predicate must be scalar, got shape [1]"},
      {scalar(host_test::kNaN), "conditional predicate must be finite"},
      {scalar(-host_test::kInf), "conditional predicate must be finite"},
  };
  for (const Case& c : cases) {
    std::string got;
    std::string message =
        error_message([&] { got = tensor_scalar_predicate(c.predicate) ? "true" : "false"; });
    // When nothing throws, the predicate's "true" or "false" replaces the "<no error>" text, so
    // one table holds both results and messages.
    EXPECT_EQ(message == "<no error>" ? got : message, c.result);
  }
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

TEST(CondPlan, ForwardModeDifferentiatesTheSelectedBranch) {
  auto make = [](bool square) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, F::F64);
    NodeId w = g.input_typed("w", {}, F::F64);
    return plan_over(g, {square ? g.mul(g.mul(x, x), w) : g.add(x, w)});
  };
  TensorCondExecutionPlan plan = TensorCondExecutionPlan::create(make(true), make(false));
  const TensorValueMap inputs = bind({{"x", f64({2}, {2, 3})}, {"w", scalar(0.5)}});
  const TensorValueMap tangents = bind({{"x", f64({2}, {1, -1})}, {"w", scalar(2)}});
  // With tangents dx = {1, -1} and dw = 2, the first element is 2*2*0.5*1 + 4*2 = 10 and the
  // second is 2*3*0.5*(-1) + 9*2 = 15.
  auto [value, tangent] = plan.jvp(true, inputs, tangents);
  EXPECT_EQ(values(value), (std::vector<double>{2, 4.5}));
  // 2 x w dx + x^2 dw
  EXPECT_EQ(values(tangent), (std::vector<double>{2 * 2 * 0.5 + 4 * 2, -2 * 3 * 0.5 + 9 * 2}));
  auto [other, other_tangent] = plan.jvp(false, inputs, tangents);
  // For x + w the tangent is dx + dw = {1 + 2, -1 + 2} = {3, 1}. Only the tangent is checked for
  // this branch.
  EXPECT_EQ(values(other_tangent), (std::vector<double>{3, 1}));
}

}  // namespace
}  // namespace karvel::tensor_ir
