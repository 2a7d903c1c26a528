#include <gtest/gtest.h>

#include "region_test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace region_test;

TEST(RegionDerivativeNames, CotangentsAndTangentsAvoidTheCaptures) {
  TensorIr graph;
  NodeId a = graph.input_typed("a", {}, F::F64);
  NodeId b = graph.input_typed("b", {}, F::F64);
  NodeId c = graph.input_typed("c", {2}, F::F32);
  NodeId m = graph.input_typed("m", {}, F::Bool);
  NodeId taken = graph.input_typed("__karvel_loop_tangent_4", {}, F::F64);
  NodeId cot = graph.input_typed("__karvel_loop_cotangent_0", {}, F::F64);
  NodeId cot_ = graph.input_typed("__karvel_loop_cotangent_0_", {}, F::F64);
  for (NodeId id : {a, b, c, m, taken, cot, cot_}) static_cast<void>(id);
  TensorExecutionPlan body = plan_over(graph, {a});
  TensorCaptureShapes captures = region_captures(body);

  // Captures in name order: __karvel_loop_cotangent_0 (0), ..._0_ (1),
  // __karvel_loop_tangent_4 (2), a (3), b (4, the index), c (5), m (6, bool).
  EXPECT_EQ(loop_tangent_names(body, captures, "b"),
            (TensorNameMap{{"__karvel_loop_cotangent_0", "__karvel_loop_tangent_0"},
                           {"__karvel_loop_cotangent_0_", "__karvel_loop_tangent_1"},
                           {"__karvel_loop_tangent_4", "__karvel_loop_tangent_2"},
                           {"a", "__karvel_loop_tangent_3"},
                           {"c", "__karvel_loop_tangent_5"}}));
  // The first cotangent name is taken twice over; the second is free.
  EXPECT_EQ(loop_cotangent_names(2, captures),
            (std::vector<std::string>{"__karvel_loop_cotangent_0__", "__karvel_loop_cotangent_1"}));
  EXPECT_EQ(loop_cotangent_names(1, {}), std::vector<std::string>{"__karvel_loop_cotangent_0"});

  // A position taken by a capture of the tangent's own name appends "_".
  TensorIr clash;
  NodeId x = clash.input_typed("__karvel_loop_tangent_1", {}, F::F64);
  NodeId y = clash.input_typed("a", {}, F::F64);
  static_cast<void>(y);
  TensorExecutionPlan clash_body = plan_over(clash, {x});
  EXPECT_EQ(loop_tangent_names(clash_body, region_captures(clash_body), "i"),
            (TensorNameMap{{"__karvel_loop_tangent_1", "__karvel_loop_tangent_0"},
                           {"a", "__karvel_loop_tangent_1_"}}));
}

TEST(RegionDerivativePlans, GradientPlanEvaluation) {
  // Gradients of g . (c * w) for the inputs c and w, held in name order.
  TensorIr graph;
  NodeId c = graph.input_typed("c", {2}, F::F64);
  NodeId w = graph.input_typed("w", {2}, F::F64);
  NodeId g = graph.input_typed("g", {2}, F::F64);
  TensorExecutionPlan plan = plan_over(graph, {graph.mul(g, w), graph.mul(g, c)});
  TensorRegionVjpPlan vjp{
      plan, {"g"}, {{"c", plan.output_node_ids[0]}, {"w", plan.output_node_ids[1]}}};
  std::array<DynamicTensor, 1> cotangents{f64({2}, {2, 3})};
  // The cotangent replaces an entry of its name.
  TensorValueMap gradients = vjp.evaluate(
      bind({{"c", f64({2}, {1, 2})}, {"w", f64({2}, {5, 7})}, {"g", f64({2}, {0, 0})}}),
      cotangents);
  ASSERT_EQ(gradients.size(), 2u);
  EXPECT_EQ(values(gradients.at("c")), (std::vector<double>{10, 21}));
  EXPECT_EQ(values(gradients.at("w")), (std::vector<double>{2, 6}));
  // Fewer cotangents than names: the missing one is simply not bound.
  EXPECT_EQ(error_message([&] {
              vjp.evaluate(bind({{"c", f64({2}, {1, 2})}, {"w", f64({2}, {5, 7})}}), {});
            }),
            "missing input \"g\"");
}

TEST(RegionDerivativePlans, ForwardPlanEvaluation) {
  // (c * w, tc * w + c * tw); m is a bool capture without a tangent.
  TensorIr graph;
  NodeId c = graph.input_typed("c", {2}, F::F64);
  NodeId w = graph.input_typed("w", {2}, F::F64);
  NodeId m = graph.input_typed("m", {2}, F::Bool);
  NodeId tc = graph.input_typed("tc", {2}, F::F64);
  NodeId tw = graph.input_typed("tw", {2}, F::F64);
  NodeId value = graph.where_select(m, graph.mul(c, w), graph.mul(c, w));
  NodeId tangent = graph.add(graph.mul(tc, w), graph.mul(c, tw));
  TensorRegionJvpPlan jvp{plan_over(graph, {value, tangent}), {{"c", "tc"}, {"w", "tw"}}};
  const TensorValueMap inputs = bind({{"c", f64({2}, {1, 2})},
                                      {"w", f64({2}, {3, 4})},
                                      {"m", DynamicTensor::from_bool({2}, {1, 1})}});
  auto [v, t] = jvp.evaluate(inputs, "c", f64({2}, {1, 0}),
                             bind({{"w", f64({2}, {0, 1})}, {"extra", scalar(1)}}));
  EXPECT_EQ(values(v), (std::vector<double>{3, 8}));
  EXPECT_EQ(values(t), (std::vector<double>{3, 2}));
  EXPECT_EQ(error_message([&] {
              jvp.evaluate(inputs, "c", f64({2}, {1, 0}), {});
            }),
            "loop JVP lacks a tangent for capture \"w\"");
  // The carry's tangent never comes from the capture map.
  EXPECT_EQ(error_message([&] {
              jvp.evaluate(inputs, "w", f64({2}, {1, 0}), bind({{"w", f64({2}, {0, 1})}}));
            }),
            "loop JVP lacks a tangent for capture \"c\"");
  TensorRegionJvpPlan single{compiled(graph, {value}), {}};
  EXPECT_EQ(error_message([&] {
              single.evaluate(inputs, "c", f64({2}, {1, 0}), {});
            }),
            "loop JVP plan did not return a value and a tangent");
}

}  // namespace
}  // namespace karvel::tensor_ir
