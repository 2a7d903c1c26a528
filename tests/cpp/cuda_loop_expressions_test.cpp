// Per-lane CUDA expressions of loop bodies: the statement builder, the fori,
// scan (packed halves included) and bound-plan renderers, and the packed-carry
// helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "test_util.h"

#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::cuda {
namespace {

using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using F = TensorDType;

// A fori plan over the carry "c" and the index "i" whose body the builder
// writes; nothing is pruned, so node ids are the builder's.
TensorForiExecutionPlan fori_plan(const Shape& carry,
                                  const std::function<NodeId(TensorIr&, NodeId, NodeId)>& build) {
  TensorIr g;
  NodeId c = g.input_typed("c", carry, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  NodeId next = build(g, c, i);
  return TensorForiExecutionPlan::create(0, 3, plan_over(g, {next}), "c", "i");
}

TensorScanExecutionPlan scan_plan(
    const Shape& carry,
    const std::function<std::pair<NodeId, NodeId>(TensorIr&, NodeId, NodeId)>& build) {
  TensorIr g;
  NodeId c = g.input_typed("c", carry, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  auto [next, output] = build(g, c, i);
  return TensorScanExecutionPlan::create(0, 3, plan_over(g, {next, output}), "c", "i");
}

std::string lambda(const std::vector<std::string>& statements, const std::string& result) {
  std::string body;
  for (size_t k = 0; k < statements.size(); ++k) {
    if (k) body += "\n";
    body += "const float karvel_body_value_" + std::to_string(k) + " = " + statements[k] + ";";
  }
  return "([&]() -> float { " + body + " return " + result + "; }())";
}

TEST(CudaLoopExpressions, ForiBodyStatementsFollowTheRecursionOrder) {
  // carry * 0.5 + loop index: carry 0, constant 1, product 2, index 3, sum 4.
  TensorIr g;
  NodeId c = g.input_typed("c", {2}, F::F64);
  NodeId product = g.mul(c, g.scalar_constant(0.5));
  NodeId sum = g.add(product, g.input_typed("i", {}, F::F64));
  ASSERT_EQ(sum, 4u);
  auto plan = TensorForiExecutionPlan::create(0, 3, plan_over(g, {sum}), "c", "i");
  EXPECT_EQ(cuda_fori_body_expression(plan, 4, {}, std::vector<uint64_t>{2}),
            "([&]() -> float { const float karvel_body_value_0 = carry;\n"
            "const float karvel_body_value_1 = 0.5f;\n"
            "const float karvel_body_value_2 = (karvel_body_value_0 * karvel_body_value_1);\n"
            "const float karvel_body_value_3 = loop_index;\n"
            "const float karvel_body_value_4 = (karvel_body_value_2 + karvel_body_value_3); "
            "return karvel_body_value_4; }())");
}

TEST(CudaLoopExpressions, SharedValuesAreOneStatementAndPassThroughsCopy) {
  auto square = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) { return g.mul(c, c); });
  EXPECT_EQ(
      cuda_fori_body_expression(square, square.body.plan.output_node_id, {},
                                std::vector<uint64_t>{2}),
      lambda({"carry", "(karvel_body_value_0 * karvel_body_value_0)"}, "karvel_body_value_1"));

  auto identity = fori_plan({2}, [](TensorIr&, NodeId c, NodeId) { return c; });
  EXPECT_EQ(cuda_fori_body_expression(identity, 0, {}, std::vector<uint64_t>{2}),
            lambda({"carry"}, "karvel_body_value_0"));

  // (stop_gradient(c) + c) * stop_gradient(c): the copy is made once and reused.
  auto copies = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) {
    NodeId held = g.stop_gradient(c);
    return g.mul(g.add(held, c), held);
  });
  EXPECT_EQ(cuda_fori_body_expression(copies, copies.body.plan.output_node_id, {},
                                      std::vector<uint64_t>{2}),
            lambda({"carry", "karvel_body_value_0", "(karvel_body_value_1 + karvel_body_value_0)",
                    "(karvel_body_value_2 * karvel_body_value_1)"},
                   "karvel_body_value_3"));
}

TEST(CudaLoopExpressions, CapturesReadTheBroadcastElementOfTheLane) {
  NodeId w = 0, s = 0, v = 0;
  auto plan = fori_plan({2, 3}, [&](TensorIr& g, NodeId c, NodeId) {
    w = g.input_typed("w", {2, 3}, F::F64);
    s = g.input_typed("s", {}, F::F64);
    v = g.input_typed("v", {3}, F::F64);
    return g.add(g.mul(c, w), g.mul(s, v));
  });
  CudaCapturePositions positions{{"s", 0}, {"v", 2}, {"w", 1}};
  EXPECT_EQ(cuda_fori_body_expression(plan, plan.body.plan.output_node_id, positions,
                                      std::vector<uint64_t>{2, 3}),
            lambda({"carry", "capture_1[index]", "(karvel_body_value_0 * karvel_body_value_1)",
                    "capture_0[0ULL]", "capture_2[((index / 1ULL) % 3ULL) * 1ULL]",
                    "(karvel_body_value_3 * karvel_body_value_4)",
                    "(karvel_body_value_2 + karvel_body_value_5)"},
                   "karvel_body_value_6"));

  EXPECT_EQ(error_message([&] {
              cuda_fori_body_expression(plan, plan.body.plan.output_node_id, {{"s", 0}, {"v", 1}},
                                        std::vector<uint64_t>{2, 3});
            }),
            "CUDA Fori body input \"w\" has no parent capture binding");
  EXPECT_EQ(error_message([&] {
              cuda_fori_body_expression(plan, 99, positions, std::vector<uint64_t>{2, 3});
            }),
            "CUDA Fori body node 99 is missing");
}

TEST(CudaLoopExpressions, ForiRendererRefusesWhatIsNotElementwise) {
  auto erfc = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) { return g.erfc(c); });
  EXPECT_EQ(
      error_message([&] { cuda_fori_body_expression(erfc, 2, {}, std::vector<uint64_t>{2}); }),
      "CUDA Fori body erfc is not elementwise-lowerable");
  auto slice = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) {
    NodeId half = g.slice(c, 0, 0, 1);
    return g.concat({half, half}, 0);
  });
  EXPECT_EQ(
      error_message([&] { cuda_fori_body_expression(slice, 2, {}, std::vector<uint64_t>{2}); }),
      "CUDA Fori body slice is not elementwise-lowerable");
  EXPECT_EQ(
      error_message([&] { cuda_fori_body_expression(slice, 3, {}, std::vector<uint64_t>{2}); }),
      "CUDA Fori body concat is not elementwise-lowerable");
  auto sum = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) { return g.add(c, g.sum(c)); });
  EXPECT_EQ(error_message([&] {
              cuda_fori_body_expression(sum, sum.body.plan.output_node_id, {},
                                        std::vector<uint64_t>{2});
            }),
            "CUDA Fori body sum is not elementwise-lowerable");
}

TEST(CudaLoopExpressions, ScanHalvesReadTheirOwnCarryAndHalfLane) {
  NodeId w = 0;
  auto plan = scan_plan({2, 3}, [&](TensorIr& g, NodeId c, NodeId) {
    w = g.input_typed("w", {2, 3}, F::F64);
    NodeId next = g.mul(c, w);
    return std::make_pair(next, next);
  });
  CudaCapturePositions positions{{"w", 0}};
  std::vector<uint64_t> lanes{2, 3};
  NodeId next = plan.body.plan.output_node_id;
  EXPECT_EQ(
      cuda_scan_body_expression_in_half(plan, next, positions, lanes, "carry", CudaHalf{1, 3}),
      lambda({"carry_1", "capture_0[(index - ((index / 3ULL) % 2ULL) * 3ULL + 3ULL)]",
              "(karvel_body_value_0 * karvel_body_value_1)"},
             "karvel_body_value_2"));
  EXPECT_EQ(
      cuda_scan_body_expression_in_half(plan, next, positions, lanes, "output_carry", std::nullopt),
      lambda({"output_carry", "capture_0[index]", "(karvel_body_value_0 * karvel_body_value_1)"},
             "karvel_body_value_2"));
  EXPECT_EQ(error_message([&] {
              cuda_scan_body_expression_in_half(plan, next, {}, lanes, "carry", std::nullopt);
            }),
            "CUDA Scan body input \"w\" has no parent capture binding");
  EXPECT_EQ(error_message([&] {
              cuda_scan_body_expression_in_half(plan, 40, positions, lanes, "carry", std::nullopt);
            }),
            "CUDA Scan body node 40 is missing");
}

// The halves of a packed [2, 3] carry swapped: concat(slice 1, slice 0).
TensorScanExecutionPlan swapped_halves(NodeId& low, NodeId& high, NodeId& swapped) {
  return scan_plan({2, 3}, [&](TensorIr& g, NodeId c, NodeId) {
    low = g.slice(c, 0, 0, 1);
    high = g.slice(c, 0, 1, 1);
    swapped = g.concat({high, low}, 0);
    return std::make_pair(swapped, c);
  });
}

TEST(CudaLoopExpressions, PackedSlicesAndConcatenationsPickAHalf) {
  NodeId low = 0, high = 0, swapped = 0;
  auto plan = swapped_halves(low, high, swapped);
  std::vector<uint64_t> lanes{2, 3};
  // A slice with start 0 rendered in half 1 reads half 0.
  EXPECT_EQ(cuda_scan_body_expression_in_half(plan, low, {}, lanes, "carry", CudaHalf{1, 3}),
            lambda({"carry_0", "karvel_body_value_0"}, "karvel_body_value_1"));
  // Half 0 of concat(high, low) is high, the carry's half 1.
  EXPECT_EQ(
      cuda_scan_body_expression_in_half(plan, swapped, {}, lanes, "carry", CudaHalf{0, 3}),
      lambda({"carry_1", "karvel_body_value_0", "karvel_body_value_1"}, "karvel_body_value_2"));
  EXPECT_EQ(
      cuda_scan_body_expression_in_half(plan, swapped, {}, lanes, "carry", CudaHalf{1, 3}),
      lambda({"carry_0", "karvel_body_value_0", "karvel_body_value_1"}, "karvel_body_value_2"));
  // A concatenation rendered on a wider output layout, [4, 2, 3], still splits
  // the packed axis.
  EXPECT_EQ(cuda_scan_body_expression_in_half(plan, swapped, {}, std::vector<uint64_t>{4, 2, 3},
                                              "output_carry", CudaHalf{1, 3}),
            lambda({"output_carry_0", "karvel_body_value_0", "karvel_body_value_1"},
                   "karvel_body_value_2"));

  EXPECT_EQ(error_message([&] {
              cuda_scan_body_expression_in_half(plan, low, {}, lanes, "carry", std::nullopt);
            }),
            "CUDA Scan packed-pair slice requires half-aware lowering");
  EXPECT_EQ(error_message([&] {
              cuda_scan_body_expression_in_half(plan, swapped, {}, lanes, "carry", std::nullopt);
            }),
            "CUDA Scan packed-pair concat requires half-aware lowering");
  // Lanes per half that differ from the concatenation's own.
  EXPECT_EQ(error_message([&] {
              cuda_scan_body_expression_in_half(plan, swapped, {}, lanes, "carry", CudaHalf{0, 2});
            }),
            "CUDA Scan concat [2, 3] is not aligned with the packed carry axis of reference "
            "[2, 3]");
}

TEST(CudaLoopExpressions, ConcatenationsThatDoNotSplitThePackedAxisAreRefused) {
  NodeId across = 0, three = 0;
  auto plan = scan_plan({2, 3}, [&](TensorIr& g, NodeId c, NodeId) {
    NodeId low = g.slice(c, 0, 0, 1);
    NodeId high = g.slice(c, 0, 1, 1);
    across = g.concat({low, high}, 1);
    three = g.concat({low, high, low}, 0);
    return std::make_pair(c, c);
  });
  std::vector<uint64_t> lanes{2, 3};
  EXPECT_EQ(error_message([&] {
              cuda_scan_body_expression_in_half(plan, across, {}, lanes, "carry", CudaHalf{0, 3});
            }),
            "CUDA Scan concat [1, 6] is not aligned with the packed carry axis of reference "
            "[2, 3]");
  EXPECT_EQ(error_message([&] {
              cuda_scan_body_expression_in_half(plan, three, {}, lanes, "carry", CudaHalf{1, 3});
            }),
            "CUDA Scan concat [3, 3] is not aligned with the packed carry axis of reference "
            "[2, 3]");
}

TEST(CudaLoopExpressions, BoundPlansReadTextsAndCaptures) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, F::F64);
  NodeId y = g.input_typed("y", {3}, F::F64);
  NodeId t = g.input_typed("t", {}, F::F64);
  NodeId out = g.where_select(g.greater(x, y), g.mul(y, t), g.scalar_constant(0.1));
  TensorExecutionPlan plan = plan_over(g, {out});
  CudaElementwiseBindings bindings{{"t", CudaElementwiseInput::expression("cotangent")},
                                   {"x", CudaElementwiseInput::expression("carry")},
                                   {"y", CudaElementwiseInput::capture(4)}};
  EXPECT_EQ(cuda_elementwise_plan_expression_with_index(plan, out, bindings,
                                                        std::vector<uint64_t>{2, 3}, "lane"),
            lambda({"carry", "capture_4[((lane / 1ULL) % 3ULL) * 1ULL]",
                    "((karvel_body_value_0 > karvel_body_value_1) ? 1.0f : 0.0f)", "cotangent",
                    "(karvel_body_value_1 * karvel_body_value_3)", "((float)0.1)",
                    "((karvel_body_value_2 != 0.0f) ? karvel_body_value_4 : karvel_body_value_5)"},
                   "karvel_body_value_6"));

  bindings.erase("t");
  EXPECT_EQ(error_message([&] {
              cuda_elementwise_plan_expression_with_index(plan, out, bindings,
                                                          std::vector<uint64_t>{2, 3}, "index");
            }),
            "CUDA elementwise plan input \"t\" has no binding");
  EXPECT_EQ(error_message([&] {
              cuda_elementwise_plan_expression_with_index(plan, 77, bindings,
                                                          std::vector<uint64_t>{2, 3}, "index");
            }),
            "CUDA elementwise plan node 77 is missing");
}

TEST(CudaLoopExpressions, BoundPlansRefuseNonFiniteConstantsAndErfc) {
  for (double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2}, F::F64);
    NodeId out = g.add(x, g.scalar_constant(value));
    CudaElementwiseBindings bindings{{"x", CudaElementwiseInput::expression("carry")}};
    EXPECT_EQ(error_message([&] {
                cuda_elementwise_plan_expression_with_index(plan_over(g, {out}), out, bindings,
                                                            std::vector<uint64_t>{2}, "index");
              }),
              "CUDA Fori VJP body uses unsupported constant operation");
  }
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId out = g.erfc(x);
  CudaElementwiseBindings bindings{{"x", CudaElementwiseInput::expression("carry")}};
  EXPECT_EQ(error_message([&] {
              cuda_elementwise_plan_expression_with_index(plan_over(g, {out}), out, bindings,
                                                          std::vector<uint64_t>{2}, "index");
            }),
            "CUDA Fori VJP body uses unsupported erfc operation");
}

TEST(CudaLoopExpressions, PackedStrideHalfLaneAndShapeHelpers) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(cuda_scan_packed_stride(V{2, 3}, V{2, 3}), 3u);
  EXPECT_EQ(cuda_scan_packed_stride(V{4, 2, 5}, V{2, 5}), 5u);
  EXPECT_EQ(cuda_scan_packed_stride(V{4, 2}, V{2}), 1u);
  EXPECT_EQ(error_message([] {
              cuda_scan_packed_stride(V{5}, V{2, 5});
            }),
            "CUDA Scan packed reference has lower rank than the carry");

  EXPECT_EQ(cuda_scan_packed_half_lane(0, 6), "(index - ((index / 6ULL) % 2ULL) * 6ULL + 0ULL)");
  EXPECT_EQ(cuda_scan_packed_half_lane(1, 6), "(index - ((index / 6ULL) % 2ULL) * 6ULL + 6ULL)");

  EXPECT_TRUE(cuda_shapes_match_without_leading_units(V{1, 1, 3}, V{3}));
  EXPECT_TRUE(cuda_shapes_match_without_leading_units(V{1}, V{}));
  EXPECT_TRUE(cuda_shapes_match_without_leading_units(V{2, 1}, V{1, 2, 1}));
  EXPECT_FALSE(cuda_shapes_match_without_leading_units(V{3, 1}, V{3}));
  EXPECT_FALSE(cuda_shapes_match_without_leading_units(V{2, 3}, V{3, 2}));

  NodeId low = 0, high = 0, swapped = 0;
  EXPECT_TRUE(cuda_scan_uses_packed_halves(swapped_halves(low, high, swapped).body.plan));
  auto plain = scan_plan(
      {2, 3}, [](TensorIr& g, NodeId c, NodeId) { return std::make_pair(g.mul(c, c), c); });
  EXPECT_FALSE(cuda_scan_uses_packed_halves(plain.body.plan));
}

TEST(CudaLoopExpressions, DeepSharingStaysOneStatementPerNode) {
  // y = y * y + y, fifty times: without the memo the text would double per level.
  auto plan = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) {
    NodeId y = c;
    for (int k = 0; k < 50; ++k) y = g.add(g.mul(y, y), y);
    return y;
  });
  std::string text =
      cuda_fori_body_expression(plan, plan.body.plan.output_node_id, {}, std::vector<uint64_t>{2});
  EXPECT_NE(text.find("const float karvel_body_value_100 = "), std::string::npos);
  EXPECT_EQ(text.find("karvel_body_value_101"), std::string::npos);
  EXPECT_LT(text.size(), 10000u);

  // Both halves of a packed scan: one statement per node and half.
  auto scan = scan_plan({2, 3}, [](TensorIr& g, NodeId c, NodeId) {
    NodeId y = c;
    for (int k = 0; k < 30; ++k) {
      NodeId low = g.slice(y, 0, 0, 1), high = g.slice(y, 0, 1, 1);
      y = g.concat({g.mul(high, low), g.add(low, high)}, 0);
    }
    return std::make_pair(y, c);
  });
  std::string halves =
      cuda_scan_body_expression_in_half(scan, scan.body.plan.output_node_id, {},
                                        std::vector<uint64_t>{2, 3}, "carry", CudaHalf{0, 3});
  EXPECT_LT(halves.size(), 40000u);
}

TEST(CudaLoopExpressions, TheBuilderRemembersEachNodePerHalf) {
  CudaScalarExpressionBuilder builder;
  EXPECT_EQ(builder.lookup(3, std::nullopt), std::nullopt);
  EXPECT_EQ(builder.emit(3, std::nullopt, "carry"), "karvel_body_value_0");
  EXPECT_EQ(builder.emit(3, CudaHalf{1, 4}, "carry_1"), "karvel_body_value_1");
  EXPECT_EQ(builder.lookup(3, std::nullopt), "karvel_body_value_0");
  EXPECT_EQ(builder.lookup(3, CudaHalf{1, 4}), "karvel_body_value_1");
  EXPECT_EQ(builder.lookup(3, CudaHalf{0, 4}), std::nullopt);
  EXPECT_EQ(builder.finish("karvel_body_value_1"),
            "([&]() -> float { const float karvel_body_value_0 = carry;\n"
            "const float karvel_body_value_1 = carry_1; return karvel_body_value_1; }())");
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
