// The static buffer plan of a frozen plan, and the MLX representability check.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plan_test_support.h"
#include "support/error.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using namespace plan_testing;

using karvel::testing::error_message;

// A plan over hand-made nodes (the buffer plan reads only nodes and outputs).
TensorExecutionPlan plan_of(TensorNodeList nodes, std::vector<NodeId> outputs) {
  TensorExecutionPlan plan;
  plan.nodes = std::make_shared<const TensorNodeList>(std::move(nodes));
  plan.input_nodes = std::make_shared<const TensorInputMap>(tensor_input_nodes(*plan.nodes));
  plan.output_node_id = outputs.empty() ? 0 : outputs[0];
  plan.output_node_ids = std::move(outputs);
  return plan;
}

TensorNode node(TensorOp op, Shape shape) {
  return TensorNode{std::move(op), std::move(shape), TensorDType::F64, false};
}

using Slots = std::vector<std::optional<uint64_t>>;
constexpr std::nullopt_t none = std::nullopt;

TEST(BufferPlan, SlotsAreChosenBeforeOperandsAreReleased) {
  TensorExecutionPlan plan = plan_of({node(ops::Input{"a"}, {4}), node(ops::Add{0, 0}, {4}),
                                      node(ops::Mul{1, 1}, {4}), node(ops::Reshape{2}, {2, 2})},
                                     {3});
  TensorBufferPlan buffers = plan.buffer_plan();
  ASSERT_EQ(buffers.slots.size(), 2u);
  EXPECT_EQ(buffers.slots[0].id, 0u);
  EXPECT_EQ(buffers.slots[0].element_count, 4u);
  EXPECT_EQ(buffers.slots[1].id, 1u);
  EXPECT_EQ(buffers.node_slots, (Slots{none, 0, 1, 1}));
  EXPECT_EQ(buffers.node_aliases, (std::vector<std::optional<NodeId>>{none, none, none, 2}));
  EXPECT_EQ(buffers.output_backing_node_id, 2u);
}

TEST(BufferPlan, ReuseIsByExactElementCountLastFreedFirst) {
  // n1, n2 of 6 elements die at n3; n4 (6 elements) takes the last freed,
  // n5 (5 elements) needs a new slot.
  TensorExecutionPlan plan =
      plan_of({node(ops::Input{"x"}, {6}), node(ops::Sqrt{0}, {6}), node(ops::Sqrt{0}, {6}),
               node(ops::Add{1, 2}, {6}), node(ops::Sqrt{3}, {6}),
               node(ops::Slice{4, 0, 0, 5}, {5}), node(ops::Concat{{3, 5}, 0}, {11})},
              {6});
  TensorBufferPlan buffers = plan.buffer_plan();
  // n1 -> 0, n2 -> 1, n3 -> 2 (frees 0 then 1), n4 -> 1, n5 -> new 3, n6 -> new 4.
  EXPECT_EQ(buffers.node_slots, (Slots{none, 0, 1, 2, 1, 3, 4}));
  EXPECT_EQ(buffers.slots.size(), 5u);
  EXPECT_EQ(buffers.slots[3].element_count, 5u);
}

TEST(BufferPlan, ReshapesOfInputsAndReshapedOutputs) {
  TensorExecutionPlan plan =
      plan_of({node(ops::Input{"x"}, {4}), node(ops::Reshape{0}, {2, 2}),
               node(ops::Sqrt{1}, {2, 2}), node(ops::Reshape{2}, {4}), node(ops::Sqrt{0}, {4})},
              {3, 4});
  TensorBufferPlan buffers = plan.buffer_plan();
  // The reshape of an input owns no slot; the reshaped output keeps node 2's
  // slot from being freed, so node 4 gets a new one.
  EXPECT_EQ(buffers.node_slots, (Slots{none, none, 0, 0, 1}));
  EXPECT_EQ(buffers.node_aliases[1], std::optional<NodeId>(0));
  EXPECT_EQ(buffers.output_backing_node_id, 2u);
}

TEST(BufferPlan, Errors) {
  EXPECT_EQ(error_message([] { plan_of({node(ops::Input{"x"}, {4})}, {}).buffer_plan(); }),
            "tensor buffer plan has no output");
  EXPECT_EQ(error_message([] { plan_of({node(ops::Input{"x"}, {4})}, {3}).buffer_plan(); }),
            "tensor buffer node 3 is missing");
  EXPECT_EQ(error_message([] {
              plan_of({node(ops::Input{"x"}, {4}), node(ops::Reshape{9}, {4})}, {1}).buffer_plan();
            }),
            "tensor buffer node 9 is missing");
  EXPECT_EQ(error_message([] {
              plan_of({node(ops::Input{"x"}, {4}), node(ops::Sqrt{0}, {4, 0})}, {1}).buffer_plan();
            }),
            "tensor extents must be greater than zero");
}

TEST(MlxValidation, ExtentsAndScalarConstants) {
  auto check = [](TensorNodeList nodes) { return plan_of(std::move(nodes), {0}).validate_mlx(); };
  EXPECT_FALSE(check({node(ops::Input{"x"}, {2147483647})}).has_value());
  auto too_big = check({node(ops::Input{"x"}, {2, 2147483648ULL})});
  ASSERT_TRUE(too_big.has_value());
  EXPECT_EQ(too_big->op, "shape");
  EXPECT_EQ(too_big->message, "MLX shape extent exceeds i32");

  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto error = check({node(ops::ScalarConstant{bad}, {})});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->op, "constant");
    EXPECT_EQ(error->message, "MLX backend does not support non-finite constants");
  }
  auto nan_tensor = std::make_shared<const DynamicTensor>(f64({1}, {std::nan("")}));
  EXPECT_FALSE(check({node(ops::Constant{nan_tensor}, {1})}).has_value());
}

TEST(MlxValidation, WalksRegionBodies) {
  // A fori body that holds an infinite scalar constant.
  TensorIr body;
  NodeId carry = body.input_typed("carry", {2}, TensorDType::F64);
  NodeId inf = body.push_node(ops::ScalarConstant{std::numeric_limits<double>::infinity()}, {},
                              TensorDType::F64, false);
  NodeId next = body.push_node(ops::Add{carry, inf}, {2}, TensorDType::F64, false);
  auto loop = std::make_shared<TensorForiExecutionPlan>();
  loop->lower = 0;
  loop->upper = 2;
  loop->body.plan = compile_region(body, next);
  loop->carry_name = "carry";
  loop->index_name = "i";

  auto region = std::make_shared<RegionNode>();
  region->kind = region_kind::Fori{0, loop};
  TensorExecutionPlan outer = plan_of(
      {node(ops::Input{"x"}, {2}), node(ops::Region{region}, {2}), node(ops::Sqrt{1}, {2})}, {2});
  auto error = outer.validate_mlx();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->op, "constant");

  // The body's failure comes before a later node of the enclosing plan, and
  // after an earlier one.
  auto first = plan_of({node(ops::Input{"x"}, {2}), node(ops::Region{region}, {2}),
                        node(ops::Input{"big"}, {2147483648ULL})},
                       {1});
  EXPECT_EQ(first.validate_mlx()->op, "constant");
  auto later = plan_of({node(ops::Input{"big"}, {2147483648ULL}), node(ops::Input{"x"}, {2}),
                        node(ops::Region{region}, {2})},
                       {2});
  EXPECT_EQ(later.validate_mlx()->op, "shape");

  // A finite body passes.
  TensorIr fine;
  NodeId c = fine.input_typed("carry", {2}, TensorDType::F64);
  loop->body.plan = compile_region(fine, fine.sqrt(c));
  EXPECT_FALSE(outer.validate_mlx().has_value());
}

TEST(MlxValidation, BodyPlansComeBeforeDerivedTangentPlans) {
  // A forward-over-reverse fori node: its loop body holds an extent beyond
  // i32 and one of its gradient tangent plans a NaN scalar constant.
  auto with_extent = [](uint64_t extent) {
    TensorIr body;
    NodeId carry = body.input_typed("carry", {extent}, TensorDType::F64);
    return compile_region(body, body.sqrt(carry));
  };
  TensorIr tangent;
  NodeId t = tangent.input_typed("t", {2}, TensorDType::F64);
  NodeId nan = tangent.push_node(ops::ScalarConstant{std::nan("")}, {}, TensorDType::F64, false);
  NodeId sum = tangent.push_node(ops::Add{t, nan}, {2}, TensorDType::F64, false);

  auto plan = std::make_shared<TensorForiVjpJvpExecutionPlan>();
  plan->loop_plan.body.plan = with_extent(2147483648ULL);
  plan->gradient_tangent_plans.emplace("c", compile_region(tangent, sum));
  auto region = std::make_shared<RegionNode>();
  region->kind = region_kind::ForiVjpJvp{0, 0, 0, 0, plan, TensorForiVjpTarget::carry(), 1};
  TensorExecutionPlan outer =
      plan_of({node(ops::Input{"x"}, {2}), node(ops::Region{region}, {2})}, {1});
  auto error = outer.validate_mlx();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->op, "shape");

  plan->loop_plan.body.plan = with_extent(2147483647ULL);
  error = outer.validate_mlx();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->op, "constant");
  EXPECT_EQ(error->message, "MLX backend does not support non-finite constants");
}

TEST(BufferPlan, ReshapeChainsResolveToTheirBackingNode) {
  // A reshape of a reshape shares the backing node's slot, aliases its direct
  // input, and its uses keep the backing node alive.
  TensorExecutionPlan plan =
      plan_of({node(ops::Input{"x"}, {4}), node(ops::Sqrt{0}, {4}), node(ops::Reshape{1}, {2, 2}),
               node(ops::Reshape{2}, {1, 4}), node(ops::Sqrt{0}, {4}), node(ops::Sqrt{3}, {1, 4}),
               node(ops::Sqrt{5}, {1, 4})},
              {6});
  TensorBufferPlan buffers = plan.buffer_plan();
  // Node 4 must not take node 1's slot: node 5 still reads it through node 3.
  // Node 6 takes node 1's slot, freed when node 5 read it.
  EXPECT_EQ(buffers.node_slots, (Slots{none, 0, 0, 0, 1, 2, 0}));
  EXPECT_EQ(buffers.node_aliases,
            (std::vector<std::optional<NodeId>>{none, none, 1, 2, none, none, none}));
  EXPECT_EQ(buffers.output_backing_node_id, 6u);
  EXPECT_EQ(buffers.slots.size(), 3u);
}

}  // namespace
}  // namespace karvel::tensor_ir
