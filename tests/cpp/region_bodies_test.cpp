#include <gtest/gtest.h>

#include "region_test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

TEST(RegionBodies, CapturesListEveryInputOfThePlan) {
  TensorIr graph;
  NodeId b = graph.input_typed("b", {2}, F::F64);
  NodeId a = graph.input_typed("a", {}, F::F32);
  NodeId unused = graph.input_typed("z", {3, 1}, F::Bool);
  NodeId sum = graph.add(b, graph.cast(a, F::F64));
  TensorRegion region = TensorRegion::create(plan_over(graph, {sum}));
  EXPECT_EQ(region.captures, (TensorCaptureShapes{{"a", {}}, {"b", {2}}, {"z", {3, 1}}}));
  EXPECT_EQ(region.output_shape(), (Shape{2}));
  static_cast<void>(unused);

  // Compilation decides which inputs survive: the unused one is pruned.
  TensorRegion pruned = TensorRegion::create(compiled(graph, {sum}));
  EXPECT_EQ(pruned.captures, (TensorCaptureShapes{{"a", {}}, {"b", {2}}}));

  // A body of constants only captures nothing; a scalar result has shape [].
  TensorIr constants;
  NodeId one = constants.scalar_constant(1.0);
  TensorRegion constant_region = TensorRegion::create(plan_over(constants, {one}));
  EXPECT_TRUE(constant_region.captures.empty());
  EXPECT_EQ(constant_region.output_shape(), Shape{});
}

TEST(RegionBodies, LaterInputOfOneNameSuppliesTheShape) {
  TensorIr graph;
  NodeId first = graph.push_node(ops::Input{"x"}, {2}, F::F64, false);
  NodeId second = graph.push_node(ops::Input{"x"}, {5}, F::F64, false);
  static_cast<void>(first);
  TensorRegion region = TensorRegion::create(plan_over(graph, {second}));
  EXPECT_EQ(region.captures, (TensorCaptureShapes{{"x", {5}}}));
}

TEST(RegionBodies, OutputFailures) {
  TensorIr graph;
  NodeId x = graph.input_typed("x", {3}, F::F64);
  NodeId y = graph.exp(x);
  // A region validates nothing; its output shape reports the missing node.
  TensorExecutionPlan broken = plan_over(graph, {y});
  broken.output_node_id = 40;
  TensorRegion region = TensorRegion::create(broken);
  EXPECT_EQ(region.captures.size(), 1u);
  EXPECT_EQ(error_message([&] { region.output_shape(); }),
            "execution plan output node does not exist");

  // Multi-result regions: no outputs at all, a missing second output.
  TensorExecutionPlan none = plan_over(graph, {y});
  none.output_node_ids.clear();
  EXPECT_EQ(error_message([&] { TensorMultiRegion::create(none); }),
            "multi-result region requires at least one output");
  TensorIr seven;
  NodeId v = seven.input_typed("v", {}, F::F64);
  for (int i = 0; i < 6; ++i) v = seven.exp(v);
  ASSERT_EQ(seven.node_count(), 7u);
  EXPECT_EQ(error_message([&] {
              TensorMultiRegion::create(plan_over(seven, {v, 7}));
            }),
            "multi-result region output node 7 is missing");

  // One output listed twice records its shape twice.
  TensorMultiRegion twice = TensorMultiRegion::create(plan_over(graph, {y, x, y}));
  EXPECT_EQ(twice.output_shapes, (std::vector<Shape>{{3}, {3}, {3}}));
  EXPECT_EQ(twice.captures, (TensorCaptureShapes{{"x", {3}}}));
}

}  // namespace
}  // namespace karvel::tensor_ir
