// Which fori and scan bodies lower to one device kernel with one thread per
// carry lane, and the reason given for the others.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "test_util.h"

#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::cuda {
namespace {

using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using F = TensorDType;

// Every input the builder declares stays an external capture.
TensorForiExecutionPlan fori_plan(const Shape& carry,
                                  const std::function<NodeId(TensorIr&, NodeId, NodeId)>& build) {
  // Inputs c and i are nodes 0 and 1, so the builder's first node is node 2, the one named in most
  // refusal messages. The loop runs from 0 to 4.
  TensorIr g;
  NodeId c = g.input_typed("c", carry, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  return TensorForiExecutionPlan::create(0, 4, plan_over(g, {build(g, c, i)}), "c", "i");
}

// The builder returns the next carry first and the per-step output second, matching the order of
// the scan plan's outputs.
TensorScanExecutionPlan scan_plan(
    const Shape& carry,
    const std::function<std::pair<NodeId, NodeId>(TensorIr&, NodeId, NodeId)>& build) {
  TensorIr g;
  NodeId c = g.input_typed("c", carry, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  auto [next, output] = build(g, c, i);
  return TensorScanExecutionPlan::create(0, 4, plan_over(g, {next, output}), "c", "i");
}

// Gives "<no error>" when the check passes, and otherwise the text it throws.
std::string fori_reason(const TensorForiExecutionPlan& plan) {
  return error_message([&] { cuda_fori_body_is_lowerable(plan); });
}
std::string scan_reason(const TensorScanExecutionPlan& plan) {
  return error_message([&] { cuda_scan_body_is_lowerable(plan); });
}

// Every node here works lane by lane: selects, comparisons, powers, a [3] capture broadcast
// against the [2, 3] carry, stop_gradient, and a same-shape broadcast and cast.
TEST(CudaLoopLowerability, ForiBodiesOfLaneArithmeticLower) {
  auto plan = fori_plan({2, 3}, [](TensorIr& g, NodeId c, NodeId i) {
    NodeId w = g.input_typed("w", {3}, F::F64);
    NodeId grown = g.where_select(g.greater(c, w), g.erf(c), g.powi(g.sqrt(g.mul(c, c)), 3));
    return g.add(g.stop_gradient(g.broadcast_to(g.add(grown, i), {2, 3})),
                 g.pow(g.cast(c, F::F64), g.scalar_constant(2.0)));
  });
  EXPECT_EQ(fori_reason(plan), "<no error>");
}

TEST(CudaLoopLowerability, ForiRefusesWithTheFirstOffendingNode) {
  EXPECT_EQ(fori_reason(fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) { return g.erfc(c); })),
            "body node 2 uses unsupported erfc operation");
  // Non-finite scalar constants are refused. The constant is built before the add, so it is node
  // 2.
  for (double value : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(
        fori_reason(fori_plan({2}, [&](TensorIr& g, NodeId c,
                                       NodeId) { return g.add(c, g.scalar_constant(value)); })),
        "body node 2 uses unsupported constant operation");
  }
  // A reshape that only adds a unit axis still changes the shape.
  EXPECT_EQ(fori_reason(fori_plan({3},
                                  [](TensorIr& g, NodeId c, NodeId) {
                                    // The first reshape, to [1, 3], is node 2 and is refused even
                                    // though the second reshape brings back the carry shape.
                                    return g.reshape(g.reshape(c, {1, 3}), {3});
                                  })),
            "body node 2 uses unsupported reshape operation");
  // sum mixes lanes, so it is refused as node 2.
  EXPECT_EQ(
      fori_reason(fori_plan({3}, [](TensorIr& g, NodeId c, NodeId) { return g.add(c, g.sum(c)); })),
      "body node 2 uses unsupported sum operation");
  EXPECT_EQ(fori_reason(fori_plan({2},
                                  [](TensorIr& g, NodeId c, NodeId) {
                                    // A fori body refuses slices outright, even for the [2] halves
                                    // that a scan body accepts.
                                    NodeId low = g.slice(c, 0, 0, 1);
                                    return g.concat({low, low}, 0);
                                  })),
            "body node 2 uses unsupported slice operation");
  // Array constants get their own message, while scalar constants are checked only for being
  // finite.
  auto table = std::make_shared<const DynamicTensor>(Shape{2}, std::vector<double>{1.0, 2.0});
  EXPECT_EQ(fori_reason(fori_plan({2}, [&](TensorIr& g, NodeId c,
                                           NodeId) { return g.mul(c, g.constant(table, false)); })),
            "body node 2 is an array constant; fused CUDA device loops read arrays only through "
            "captures");
}

TEST(CudaLoopLowerability, ForiChecksTheOutputShapeBeforeAnyNode) {
  // This plan only supplies the loop settings; its body is replaced below.
  auto plan = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) { return g.erfc(c); });
  TensorIr g;
  NodeId c = g.input_typed("c", {2}, F::F64);
  g.input_typed("i", {}, F::F64);
  // erfc(sum(c)) has shape [], not [2]. The shape mismatch is reported instead of the unsupported
  // erfc, which shows that the output shape is checked first.
  plan.body = TensorRegion::create(plan_over(g, {g.erfc(g.sum(c))}));
  EXPECT_EQ(fori_reason(plan), "body output shape does not match carry shape");

  auto undeclared = fori_plan({2}, [](TensorIr& g, NodeId c, NodeId) {
    return g.mul(c, g.input_typed("w\n", {2}, F::F64));
  });
  // Removing the capture from the region leaves the input undeclared, and the message quotes the
  // name with its newline escaped.
  undeclared.body.captures.erase("w\n");
  EXPECT_EQ(fori_reason(undeclared), "body input \"w\\n\" is not a declared capture");
}

TEST(CudaLoopLowerability, ScanReshapesMayMoveUnitAxesOrKeepEqualLanes) {
  // Adding a unit axis is refused in a fori body but lowers in a scan body.
  auto unit = scan_plan({3}, [](TensorIr& g, NodeId c, NodeId) {
    // The [1, 3] reshape is itself the step output; dropping the unit axis again gives the next
    // carry.
    NodeId wide = g.reshape(c, {1, 3});
    return std::make_pair(g.reshape(wide, {3}), wide);
  });
  EXPECT_EQ(scan_reason(unit), "<no error>");

  // [2, 3] to [3, 2] keeps all 6 lanes, and with only a scalar capture the lane layout does not
  // matter.
  auto swapped_scalar = scan_plan({2, 3}, [](TensorIr& g, NodeId c, NodeId) {
    NodeId s = g.input_typed("s", {}, F::F64);
    NodeId turned = g.mul(g.reshape(c, {3, 2}), s);
    return std::make_pair(g.reshape(turned, {2, 3}), c);
  });
  EXPECT_EQ(scan_reason(swapped_scalar), "<no error>");

  // A row capture broadcasts differently once the lanes are reshaped.
  auto swapped_row = scan_plan({2, 3}, [](TensorIr& g, NodeId c, NodeId) {
    // Inputs c, i and w are nodes 0 to 2, so the refused reshape to [3, 2] is node 3. It fails
    // because a row capture is read after the reshape.
    NodeId w = g.input_typed("w", {3}, F::F64);
    NodeId turned = g.reshape(c, {3, 2});
    return std::make_pair(g.mul(g.reshape(turned, {2, 3}), w), c);
  });
  EXPECT_EQ(scan_reason(swapped_row),
            "Scan body node 3 reshape [2, 3] -> [3, 2] changes the per-lane broadcast layout; "
            "CUDA Scan lowers only reshapes that add or drop leading unit axes, or equal-lane "
            "reshapes whose captures are scalar or carry-sized");
}

TEST(CudaLoopLowerability, ScanOutputsAndCapturesMustBroadcastFromTheCarry) {
  // An output [4, 3] broadcasts the [3] carry, so it is accepted.
  auto wider = scan_plan({3}, [](TensorIr& g, NodeId c, NodeId i) {
    return std::make_pair(g.add(c, i), g.broadcast_to(g.mul(c, c), {4, 3}));
  });
  EXPECT_EQ(scan_reason(wider), "<no error>");

  auto unrelated = scan_plan({2}, [](TensorIr& g, NodeId c, NodeId) {
    // The output [3] comes from a sum and is not a broadcast of the [2] carry.
    return std::make_pair(c, g.broadcast_to(g.sum(c), {3}));
  });
  EXPECT_EQ(scan_reason(unrelated),
            "Scan body output shape [3] must broadcast the carry shape [2]");

  auto narrow = scan_plan({2, 3}, [](TensorIr& g, NodeId c, NodeId) {
    // w is never used, but its trailing axis 2 cannot broadcast to the carry's 3, so the plan is
    // still refused.
    g.input_typed("w", {2}, F::F64);
    return std::make_pair(c, c);
  });
  EXPECT_EQ(scan_reason(narrow),
            "Scan capture \"w\" shape [2] cannot broadcast to carry shape [2, 3]");

  // Equal lane counts, other layout: a row capture fits the carry, not the output.
  auto turned = scan_plan({2, 3}, [](TensorIr& g, NodeId c, NodeId) {
    // w [3] fits the carry [2, 3], but the output [3, 2] ends in 2, so the capture check against
    // the output fails.
    NodeId w = g.input_typed("w", {3}, F::F64);
    return std::make_pair(g.mul(c, w), g.reshape(c, {3, 2}));
  });
  EXPECT_EQ(scan_reason(turned),
            "Scan capture \"w\" shape [3] cannot broadcast to output shape [3, 2]");

  // Captures are judged before any node: the erfc here is never reached.
  auto both = scan_plan({2, 3}, [](TensorIr& g, NodeId c, NodeId) {
    // Captures are checked first, so the capture error is reported and erfc is never reached.
    g.input_typed("w", {2}, F::F64);
    return std::make_pair(g.erfc(c), c);
  });
  EXPECT_EQ(scan_reason(both),
            "Scan capture \"w\" shape [2] cannot broadcast to carry shape [2, 3]");

  auto single = wider;
  // Keeping a single output shape means the per-step output is gone.
  single.body.output_shapes.resize(1);
  EXPECT_EQ(scan_reason(single), "Scan body output is missing");
}

TEST(CudaLoopLowerability, ScanHalvesOnlyOfAPackedCarry) {
  // Two one-row halves along axis 0, swapped. This is accepted for both [2, 3] and [2] carries.
  auto swap = [](TensorIr& g, NodeId c, NodeId) {
    NodeId low = g.slice(c, 0, 0, 1);
    NodeId high = g.slice(c, 0, 1, 1);
    return std::make_pair(g.concat({high, low}, 0), c);
  };
  EXPECT_EQ(scan_reason(scan_plan({2, 3}, swap)), "<no error>");
  EXPECT_EQ(scan_reason(scan_plan({2}, swap)), "<no error>");
  EXPECT_EQ(scan_reason(scan_plan({4, 3},
                                  [](TensorIr& g, NodeId c, NodeId) {
                                    // Halves of two rows each are refused at the first slice, node
                                    // 2.
                                    NodeId low = g.slice(c, 0, 0, 2);
                                    NodeId high = g.slice(c, 0, 2, 2);
                                    return std::make_pair(g.concat({high, low}, 0), c);
                                  })),
            "Scan body node 2 uses unsupported slice operation with shape [2, 3]: Slice { input: "
            "0, axis: 0, start: 0, length: 2 }");
  // Slices along another axis, and halves joined along another axis.
  EXPECT_EQ(scan_reason(scan_plan({2, 2},
                                  [](TensorIr& g, NodeId c, NodeId) {
                                    // A slice along axis 1 is refused even when its halves are
                                    // joined back along the same axis.
                                    NodeId left = g.slice(c, 1, 0, 1);
                                    return std::make_pair(g.concat({left, left}, 1), c);
                                  })),
            "Scan body node 2 uses unsupported slice operation with shape [2, 1]: Slice { input: "
            "0, axis: 1, start: 0, length: 1 }");
  EXPECT_EQ(scan_reason(scan_plan({2, 3},
                                  [](TensorIr& g, NodeId c, NodeId) {
                                    NodeId low = g.slice(c, 0, 0, 1);
                                    NodeId high = g.slice(c, 0, 1, 1);
                                    // Halves joined along axis 1 give [1, 6]. Inputs and slices
                                    // are nodes 0 to 3, so the concat is node 4.
                                    NodeId row = g.concat({low, high}, 1);
                                    return std::make_pair(c, row);
                                  })),
            "Scan body node 4 uses unsupported concat operation with shape [1, 6]: Concat { "
            "inputs: [2, 3], axis: 1 }");
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
