// Batch-extent specialisation of plans and the host data-parallel reference
// of value and gradient: shard results against the full-batch plan.

#include <gtest/gtest.h>

#include "numeric_cases.h"
#include "plan_test_support.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_plans.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::plan_over;
using numeric_cases::bind;
using numeric_cases::close;
using numeric_cases::f64;
using plan_testing::boolean;
using plan_testing::values;

using Names = std::set<std::string, std::less<>>;

// loss = sum((x·w − y)²) over a batch of rows: x [B, 3], y [B], w [3].
struct Regression {
  // The regression graph, built once in the constructor.
  TensorIr g;
  // A scalar: the summed squared residuals over the 8 rows.
  NodeId loss;
  Regression() {
    NodeId x = g.input_typed("x", {8, 3}, TensorDType::F64);
    NodeId y = g.input_typed("y", {8}, TensorDType::F64);
    NodeId w = g.input_typed("w", {3}, TensorDType::F64);
    // w of shape [3] broadcasts over each row of x, and summing axis 1 gives one prediction per
    // row, shape [8].
    NodeId pred = g.sum_axis(g.mul(x, w), 1);
    NodeId r = g.sub(pred, y);
    loss = g.sum(g.mul(r, r));
  }
  // Batch extent 8 for x and y, with fixed weights w.
  TensorValueMap inputs() const {
    return bind({{"x", numeric_cases::spread({8, 3})},
                 {"y", numeric_cases::spread({8}, -1.0)},
                 {"w", f64({3}, {0.5, -0.25, 1})}});
  }
};

TEST(BatchSpecialization, ReplaysThePlanForTheShardExtent) {
  Regression r;
  const TensorExecutionPlan plan = compile_cpu(r.g, r.loss);
  // Mapping x and y on axis 0 with extent 2 shrinks their leading 8 to 2. w is not mapped and
  // keeps [3].
  const TensorSpecialization s = plan.specialize_mapped_axis_zero({"x", "y"}, 2);
  EXPECT_EQ(s.graph.node(s.graph.input_node_id("x")).shape, (Shape{2, 3}));
  EXPECT_EQ(s.graph.node(s.graph.input_node_id("y")).shape, (Shape{2}));
  EXPECT_EQ(s.graph.node(s.graph.input_node_id("w")).shape, (Shape{3}));
  // node_map has one entry per plan node and gives that node's id in the specialized graph.
  ASSERT_EQ(s.node_map.size(), plan.node_count());
  // The loss sums over the batch, so it stays a scalar after specialization.
  EXPECT_EQ(s.graph.node(s.node_map[plan.output_node_id]).shape, (Shape{}));
  // Without mapped inputs the plan is reproduced with its shapes.
  const TensorSpecialization same = plan.specialize_mapped_axis_zero({"other"}, 2);
  for (NodeId id = 0; id < plan.node_count(); ++id) {
    EXPECT_EQ(same.graph.node(same.node_map[id]).shape, (*plan.nodes)[id].shape);
  }
}

TEST(BatchSpecialization, Refusals) {
  TensorIr g;
  NodeId x = g.input_typed("x", {8, 3}, TensorDType::F64);
  NodeId s = g.input_typed("s", {}, TensorDType::F64);
  NodeId flat = g.sum(g.reshape(x, {24}));
  const TensorExecutionPlan reshape = plan_over(g, {flat});
  // The reshape's fixed target [24] cannot hold the 6 elements of a [2, 3] shard, so replaying it
  // fails.
  EXPECT_EQ(error_message([&] { reshape.specialize_mapped_axis_zero({"x"}, 2); }),
            "cannot reshape tensor shape [2, 3] to [24]");
  NodeId scalar = g.mul(s, s);
  const TensorExecutionPlan scalar_plan = plan_over(g, {scalar});
  // A rank-0 input has no axis 0 to split.
  EXPECT_EQ(error_message([&] { scalar_plan.specialize_mapped_axis_zero({"s"}, 2); }),
            "data-parallel mapped input \"s\" must have rank at least one");

  TensorIr branch;
  NodeId a = branch.input_typed("a", {}, TensorDType::F64);
  TensorRegion region{plan_over(branch, {a}), {{"a", {}}}};
  TensorIr c;
  NodeId p = c.input_typed("p", {}, TensorDType::F64);
  NodeId cond = c.cond_with_captures(p, TensorCondExecutionPlan{region, region}, {{"a", p}});
  // Mapping the rank-0 p reports the rank first, before the Cond node is looked at.
  EXPECT_EQ(error_message([&] { plan_over(c, {cond}).specialize_mapped_axis_zero({"p"}, 1); }),
            "data-parallel mapped input \"p\" must have rank at least one");
  // Mapping a name the graph lacks gets past the rank check and reaches the Cond region, which is
  // refused.
  EXPECT_EQ(error_message([&] { plan_over(c, {cond}).specialize_mapped_axis_zero({"q"}, 1); }),
            "batch specialization does not yet transform Cond regions");
}

TEST(BatchSpecialization, CholeskyDerivativesGoThroughTheirBuilder) {
  // A float32 direction next to a float64 matrix is a valid derivative node
  // of the matrix's dtype; the builder's shape check catches a replicated
  // operand that no longer matches the shard of a mapped one.
  TensorIr g;
  NodeId a = g.input_typed("a", {4, 2, 2}, TensorDType::F64);
  NodeId d = g.input_typed("d", {4, 2, 2}, TensorDType::F32);
  NodeId j = g.cholesky_ad({a, d}, CholeskyAdKind::Jvp);
  const TensorExecutionPlan plan = plan_over(g, {g.sum(j)});
  // Mapping both operands shards each one to [2, 2, 2], so they still agree.
  const TensorSpecialization s = plan.specialize_mapped_axis_zero({"a", "d"}, 2);
  const TensorNode& node = s.graph.node(s.node_map[j]);
  EXPECT_EQ(node.shape, (Shape{2, 2, 2}));
  // The node takes the matrix's F64 dtype, not the direction's F32.
  EXPECT_EQ(node.dtype, TensorDType::F64);
  EXPECT_FALSE(node.weak);
  // Mapping only a shards it to [2, 2, 2] while d stays [4, 2, 2], and the builder's shape check
  // refuses this.
  EXPECT_EQ(error_message([&] { plan.specialize_mapped_axis_zero({"a"}, 2); }),
            "Cholesky derivative operand shape mismatch");
}

TEST(DataParallel, ShardsCombineToTheFullBatch) {
  Regression r;
  const TensorExecutionPlan plan = compile_cpu(r.g, r.loss);
  const TensorValueMap inputs = r.inputs();
  // The full-batch value and gradients with cotangent 1 serve as the reference for every shard
  // count.
  auto [full_value, full] = plan.value_and_vjp(inputs, f64({}, {1}));
  for (uint64_t shards : {1u, 2u, 4u}) {
    SCOPED_TRACE(shards);
    // The loss is a sum over rows, so summing the shard losses and the w gradients reproduces the
    // full batch. x and y get their gradients row by row from their own shards.
    auto [sum_value, sum] = plan.value_and_vjp_data_parallel(inputs, f64({}, {1}), {"x", "y"},
                                                             shards, TensorReplicaReduction::Sum);
    EXPECT_TRUE(close(sum_value, full_value, 1e-12));
    for (const char* name : {"x", "y", "w"}) EXPECT_TRUE(close(sum.at(name), full.at(name), 1e-12));

    auto [mean_value, mean] = plan.value_and_vjp_data_parallel(
        inputs, f64({}, {1}), {"x", "y"}, shards, TensorReplicaReduction::Mean);
    // Mean divides the Sum result by the shard count; with 4 shards the factor is 0.25.
    const double w = 1.0 / static_cast<double>(shards);
    EXPECT_TRUE(close(mean_value, full_value.scale(w), 1e-12));
    for (const char* name : {"x", "y", "w"}) {
      EXPECT_TRUE(close(mean.at(name), full.at(name).scale(w), 1e-12));
    }
  }
}

TEST(DataParallel, PromotionCastsDoNotShiftTheDifferentiatedNode) {
  // A plan node that adds a bool input to a float input without a cast: the
  // replay's builder inserts one, so every later node moves up by one id.
  TensorIr g;
  NodeId x = g.input_typed("x", {4}, TensorDType::F64);
  NodeId m = g.input_typed("m", {4}, TensorDType::Bool);
  // push_node skips the builder, so this Add mixes Bool and F64 operands with no cast node.
  NodeId add = g.push_node(ops::Add{m, x}, {4}, TensorDType::F64, false);
  NodeId sq = g.mul(add, add);
  NodeId loss = g.sum(sq);
  const TensorExecutionPlan plan = plan_over(g, {loss});
  const TensorSpecialization s = plan.specialize_mapped_axis_zero({"x", "m"}, 2);
  EXPECT_EQ(s.graph.node_count(), plan.node_count() + 1);
  // The gradient must still be taken at the shifted loss node and reach x through the inserted
  // cast.
  EXPECT_EQ(s.node_map[loss], loss + 1);

  const TensorValueMap inputs =
      bind({{"x", f64({4}, {1, 2, 3, 4})}, {"m", boolean({4}, {1, 0, 1, 0})}});
  auto [value, gradients] = plan.value_and_vjp_data_parallel(inputs, f64({}, {1}), {"x", "m"}, 2,
                                                             TensorReplicaReduction::Sum);
  // m + x is [2, 2, 4, 4], and its squares 4, 4, 16, 16 sum to 40. The gradient 2(m + x) is [4, 4,
  // 8, 8].
  EXPECT_EQ(values(value), (std::vector<double>{4 + 4 + 16 + 16}));
  EXPECT_EQ(values(gradients.at("x")), (std::vector<double>{4, 4, 8, 8}));
}

TEST(DataParallel, Checks) {
  Regression r;
  const TensorExecutionPlan plan = compile_cpu(r.g, r.loss);
  const TensorValueMap inputs = r.inputs();
  // Runs the data-parallel call with the Mean reduction and returns the thrown message.
  const auto run = [&](const TensorValueMap& in, DynamicTensor cot, Names mapped, uint64_t shards) {
    return error_message([&] {
      plan.value_and_vjp_data_parallel(in, std::move(cot), mapped, shards,
                                       TensorReplicaReduction::Mean);
    });
  };
  const DynamicTensor one = f64({}, {1});
  // A shard count of zero is refused first.
  EXPECT_EQ(run(inputs, one, {"x"}, 0), "data-parallel shard_count must be positive");
  EXPECT_EQ(run(inputs, one, {}, 2), "data-parallel execution requires at least one mapped input");
  // A scalar loss needs a rank-0 cotangent; shape [1] is refused even though it holds one value.
  EXPECT_EQ(run(inputs, f64({1}, {1}), {"x"}, 2),
            "data-parallel scalar loss requires a scalar cotangent, got shape [1]");
  EXPECT_EQ(run(inputs, one, {"nobody"}, 2), "data-parallel mapped input \"nobody\" is missing");
  // 8 rows do not split evenly into 3 shards.
  EXPECT_EQ(run(inputs, one, {"x"}, 3),
            "data-parallel batch extent 8 is not divisible by shard_count 3");
  TensorValueMap uneven = inputs;
  uneven.insert_or_assign("y", numeric_cases::spread({6}));
  // y now has 6 rows, and every mapped input must share the batch extent 8.
  EXPECT_EQ(run(uneven, one, {"x", "y"}, 2),
            "data-parallel mapped input \"y\" has batch extent 6, expected 8");
  TensorValueMap scalar = inputs;
  scalar.insert_or_assign("y", f64({}, {1}));
  // With only y mapped and y made scalar, there is no axis to split.
  EXPECT_EQ(run(scalar, one, {"y"}, 2),
            "data-parallel mapped input \"y\" must have rank at least one");

  TensorExecutionPlan vector_loss = plan;
  // Node 0 is the x input of shape [8, 3], so the output is no longer a scalar loss.
  vector_loss.output_node_id = 0;
  EXPECT_EQ(error_message([&] {
              vector_loss.value_and_vjp_data_parallel(inputs, one, {"x"}, 2,
                                                      TensorReplicaReduction::Sum);
            }),
            "data-parallel reference requires a scalar loss, got shape [8, 3]");
  // 999 is past the last node id of this graph, so the output lookup itself fails.
  vector_loss.output_node_id = 999;
  EXPECT_EQ(error_message([&] {
              vector_loss.value_and_vjp_data_parallel(inputs, one, {"x"}, 2,
                                                      TensorReplicaReduction::Sum);
            }),
            "execution plan output node does not exist");
}

}  // namespace
}  // namespace karvel::tensor_ir
