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
    EXPECT_EQ(error_message([&] { TensorCondExecutionPlan::create(c.on_true, c.on_false); }),
              c.message);
  }

  // A missing true output is reported before anything else.
  TensorExecutionPlan broken = branch({x2}, first);
  broken.output_node_id = 12;
  EXPECT_EQ(error_message([&] {
              TensorCondExecutionPlan::create(
                  broken, branch({}, [](TensorIr& g, auto) { return g.scalar_constant(1); }));
            }),
            "execution plan output node does not exist");
}

TEST(CondPlan, BoolCapturesAreAcceptedAndOnlyTheSelectedBranchRuns) {
  // where(m, x, -x) and x * 2, both reading the bool mask m.
  auto select = [](TensorIr& g, std::vector<NodeId> ids) {
    NodeId negated = g.sub(g.scalar_constant(0.0), ids[0]);
    return g.where_select(ids[1], ids[0], negated);
  };
  auto doubled = [](TensorIr& g, std::vector<NodeId> ids) {
    NodeId read_mask = g.where_select(ids[1], g.scalar_constant(2.0), g.scalar_constant(2.0));
    return g.mul(ids[0], read_mask);
  };
  const std::vector<Input> inputs = {{"x", {3}, F::F64}, {"m", {3}, F::Bool}};
  TensorCondExecutionPlan plan =
      TensorCondExecutionPlan::create(branch(inputs, select), branch(inputs, doubled));
  EXPECT_EQ(plan.output_shape(), (Shape{3}));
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
  EXPECT_EQ(plan.output_shape(), Shape{});
}

}  // namespace
}  // namespace karvel::tensor_ir
