// Reverse-mode device loops: the reverse plans of a loop body, the
// direct-broadcast rule, the per-lane contribution below a broadcast
// gradient's reductions, the groups one launch serves, and the kernel texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cuda_loop_vjp_test_fixtures.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"

namespace karvel::tensor_ir::cuda {
namespace {

using namespace loop_vjp_testing;
using ::karvel::testing::error_message;

// ---- Per-lane contribution ----

// x [2, 3] -> y = x * x -> SumAxis 0 [3] -> Reshape [1, 3] -> Sum [] ; and a
// Transpose that is not a reduction.
struct ContributionGraph {
  TensorIr g;
  NodeId x, y, axis_sum, reshaped, total, transposed;
  ContributionGraph() {
    x = g.input_typed("x", {2, 3}, F::F32);
    y = g.mul(x, x);
    axis_sum = g.sum_axis(y, 0);
    reshaped = g.reshape(axis_sum, {1, 3});
    total = g.sum(reshaped);
    transposed = g.transpose(y, std::vector<int64_t>{1, 0});
  }
};

TEST(CudaVjpContribution, WalksDownReductionsToTheLaneShapedNode) {
  ContributionGraph c;
  const TensorNodeList& nodes = *c.g.nodes;
  const Shape lane{2, 3};
  EXPECT_EQ(cuda_vjp_elementwise_output_node(nodes, c.total, Shape{2, 3}, lane), c.total);
  EXPECT_EQ(cuda_vjp_elementwise_output_node(nodes, c.reshaped, Shape{1, 3}, lane), c.y);
  EXPECT_EQ(cuda_vjp_elementwise_output_node(nodes, c.total, Shape{}, lane), c.y);
  EXPECT_EQ(cuda_vjp_elementwise_output_node(nodes, c.axis_sum, Shape{3}, lane), c.y);
}

TEST(CudaVjpContribution, Failures) {
  ContributionGraph c;
  const TensorNodeList& nodes = *c.g.nodes;
  const Shape lane{2, 3};
  EXPECT_EQ(
      error_message([&] { cuda_vjp_elementwise_output_node(nodes, c.total, Shape{2}, lane); }),
      "CUDA VJP target shape [2] cannot broadcast to element shape [2, 3]");
  EXPECT_EQ(error_message([&] {
              cuda_vjp_elementwise_output_node(nodes, c.total, Shape{1, 2, 3, 1}, lane);
            }),
            "CUDA VJP target shape [1, 2, 3, 1] cannot broadcast to element shape [2, 3]");
  EXPECT_EQ(error_message([&] { cuda_vjp_elementwise_output_node(nodes, 40, Shape{3}, lane); }),
            "CUDA VJP output node 40 is missing");
  EXPECT_EQ(error_message([&] {
              cuda_vjp_elementwise_output_node(nodes, c.total, Shape{3}, Shape{2, 2, 3});
            }),
            "CUDA broadcast VJP reduction did not expose an elementwise contribution of shape "
            "[2, 2, 3]; stopped at Mul { lhs: 0, rhs: 0 } with shape [2, 3]");

  // A reduction whose input id lies past the list stops the walk there.
  TensorNodeList broken = nodes;
  broken.push_back(TensorNode{ops::Sum{99}, {}, F::F32, false});
  EXPECT_EQ(error_message([&] {
              cuda_vjp_elementwise_output_node(broken, broken.size() - 1, Shape{}, lane);
            }),
            "CUDA VJP output node 99 is missing");
}

// ---- Direct broadcast of a scan's step output ----

TEST(CudaScanDirectBroadcast, NamesTheCarryShapedOperand) {
  TensorScanExecutionPlan broadcast = scan_broadcast_plan(0, 3);
  std::optional<NodeId> operand = cuda_scan_direct_broadcast_output_input(broadcast);
  ASSERT_TRUE(operand);
  const TensorNodeList& nodes = *broadcast.body.plan.nodes;
  EXPECT_TRUE(std::holds_alternative<ops::Mul>(nodes[*operand].op));
  EXPECT_EQ(nodes[*operand].shape, (Shape{3}));
  // Equal lane counts: nothing to gather.
  EXPECT_EQ(cuda_scan_direct_broadcast_output_input(scan_equal_plan(0, 3)), std::nullopt);

  // More output lanes that do not come from a plain broadcast of the carry shape.
  for (bool through_reshape : {false, true}) {
    TensorIr g;
    NodeId c = g.input_typed("c", {3}, F::F64);
    g.input_typed("i", {}, F::F64);
    NodeId out = through_reshape ? g.reshape(g.broadcast_to(c, {2, 3}), {6})
                                 : g.broadcast_to(g.reshape(c, {1, 3}), {2, 3});
    TensorScanExecutionPlan plan =
        TensorScanExecutionPlan::create(0, 2, plan_over(g, {c, out}), "c", "i");
    EXPECT_EQ(error_message([&] { cuda_scan_direct_broadcast_output_input(plan); }),
              "CUDA Scan VJP with unequal output and carry lanes requires a direct broadcast from "
              "the carry shape");
  }
}

// ---- Groups ----

struct GroupGraph {
  TensorIr g;
  NodeId x, other, cot, w, b, s, stacked;
  GroupGraph() {
    x = g.input_typed("x", {2, 3}, F::F64);
    other = g.input_typed("other", {2, 3}, F::F64);
    cot = g.input_typed("cot", {2, 3}, F::F64);
    w = g.input_typed("w_node", {3}, F::F64);
    b = g.input_typed("b_node", {2, 3}, F::F64);
    s = g.input_typed("s_node", {}, F::F64);
    stacked = g.input_typed("stacked", {3, 2, 3}, F::F64);
  }
  TensorCaptureList fori_captures() const { return {{"w", w}, {"b", b}, {"s", s}}; }
  TensorCaptureList scan_captures() const { return {{"w", w}, {"s", s}}; }
  TensorExecutionPlan plan() const { return plan_over(g, {NodeId{g.node_count() - 1}}); }
};

template <typename Member>
std::vector<std::pair<NodeId, std::string>> described(const std::vector<Member>& members) {
  std::vector<std::pair<NodeId, std::string>> out;
  for (const auto& m : members) {
    const std::string* name = m.target->external_name();
    out.emplace_back(m.node, name ? *name : "<carry>");
  }
  return out;
}

TEST(CudaLoopGroups, ForiMembersInNodeOrderAndTheirFailures) {
  GroupGraph f;
  auto plan = fori_broadcast_plan(0, 3);
  using T = TensorForiVjpTarget;
  NodeId first = f.g.fori_vjp(f.x, f.cot, plan, f.fori_captures(), T::external("w"), 5);
  NodeId elsewhere = f.g.fori_vjp(f.x, f.cot, plan, f.fori_captures(), T::external("b"), 6);
  NodeId second = f.g.fori_vjp(f.x, f.cot, plan, f.fori_captures(), T::carry(), 5);
  std::vector<std::pair<NodeId, std::string>> expected = {{first, "w"}, {second, "<carry>"}};
  EXPECT_EQ(described(cuda_fori_vjp_group(f.plan(), 5)), expected);
  EXPECT_EQ(described(cuda_fori_vjp_group(f.plan(), 6)),
            (std::vector<std::pair<NodeId, std::string>>{{elsewhere, "b"}}));
  EXPECT_EQ(error_message([&] { cuda_fori_vjp_group(f.plan(), 7); }),
            "CUDA Fori VJP group 7 has no result nodes");

  // Each shared binding, changed on a later member, breaks the group.
  for (int change = 0; change < 3; ++change) {
    GroupGraph h;
    h.g.fori_vjp(h.x, h.cot, plan, h.fori_captures(), T::carry(), 1);
    NodeId carry = change == 0 ? h.other : h.x;
    NodeId cotangent = change == 1 ? h.other : h.cot;
    TensorCaptureList captures = h.fori_captures();
    if (change == 2) captures[1].second = h.other;
    h.g.fori_vjp(carry, cotangent, plan, captures, T::external("w"), 1);
    EXPECT_EQ(error_message([&] { cuda_fori_vjp_group(h.plan(), 1); }),
              "CUDA Fori VJP group 1 mixes incompatible loop bindings")
        << change;
  }
}

TEST(CudaLoopGroups, ScanAndScanVjpJvpMembers) {
  GroupGraph f;
  auto plan = scan_equal_plan(0, 3);
  using T = TensorScanVjpTarget;
  TensorScanVjpBindings bindings{f.scan_captures(), f.x, f.cot, f.stacked};
  NodeId a = f.g.scan_vjp(plan, bindings, T::external("s"), 2);
  NodeId b = f.g.scan_vjp(plan, bindings, T::carry(), 2);
  EXPECT_EQ(described(cuda_scan_vjp_group(f.plan(), 2)),
            (std::vector<std::pair<NodeId, std::string>>{{a, "s"}, {b, "<carry>"}}));
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_group(f.plan(), 3); }),
            "CUDA Scan VJP group 3 has no result nodes");
  TensorScanVjpBindings moved = bindings;
  moved.output_cotangent = f.g.input_typed("stacked2", {3, 2, 3}, F::F64);
  f.g.scan_vjp(plan, moved, T::external("w"), 2);
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_group(f.plan(), 2); }),
            "CUDA Scan VJP group 2 mixes incompatible scan bindings");

  GroupGraph h;
  TensorScanVjpJvpExecutionPlan second = TensorScanVjpJvpExecutionPlan::create(plan, "ns");
  TensorScanVjpJvpBindings both{h.scan_captures(), h.scan_captures(), h.x, h.x, h.cot, h.cot,
                                h.stacked,         h.stacked};
  NodeId c = h.g.scan_vjp_jvp(second, both, T::external("w"), 4);
  // A ScanVjp node of the same number is another kind and stays out.
  h.g.scan_vjp(plan, {h.scan_captures(), h.x, h.cot, h.stacked}, T::carry(), 4);
  NodeId d = h.g.scan_vjp_jvp(second, both, T::carry(), 4);
  EXPECT_EQ(described(cuda_scan_vjp_jvp_group(h.plan(), 4)),
            (std::vector<std::pair<NodeId, std::string>>{{c, "w"}, {d, "<carry>"}}));
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_jvp_group(h.plan(), 0); }),
            "CUDA Scan VJP JVP group 0 has no result nodes");
  TensorScanVjpJvpBindings tangents_moved = both;
  // Only the tangent of s is bound elsewhere.
  tangents_moved.tangent_captures[1].second = h.g.input_typed("s2", {}, F::F64);
  h.g.scan_vjp_jvp(second, tangents_moved, T::external("s"), 4);
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_jvp_group(h.plan(), 4); }),
            "CUDA Scan VJP JVP group 4 mixes incompatible bindings");
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda

namespace karvel::tensor_ir::cuda {
namespace {

using namespace loop_vjp_testing;
using ::karvel::testing::error_message;

// A fori body c' = c * 2 + i over carry [2, 3] with extra inputs, some unread.
TensorForiExecutionPlan fori_with_inputs(const std::vector<std::pair<std::string, Shape>>& extra) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  for (const auto& [name, shape] : extra) g.input_typed(name, shape, F::F64);
  NodeId next = g.add(g.mul(c, g.scalar_constant(2.0)), i);
  return TensorForiExecutionPlan::create(0, 3, plan_over(g, {next}), "c", "i");
}

TEST(CudaLoopReversePlans, ForiPlansExposeTheirPerLaneContribution) {
  TensorForiExecutionPlan plan = fori_broadcast_plan(0, 3);
  TensorExecutionPlan carry = cuda_fori_vjp_plan(plan, TensorForiVjpTarget::carry());
  EXPECT_EQ(carry.output_shape(), (Shape{2, 3}));
  EXPECT_EQ(cuda_vjp_elementwise_output_node(*carry.nodes, carry.output_node_id, Shape{2, 3},
                                             Shape{2, 3}),
            carry.output_node_id);
  // w [3] under carry [2, 3]: the plan sums the lanes; the contribution lies below.
  TensorExecutionPlan w = cuda_fori_vjp_plan(plan, TensorForiVjpTarget::external("w"));
  EXPECT_EQ(w.output_shape(), (Shape{3}));
  NodeId lane = cuda_vjp_elementwise_output_node(*w.nodes, w.output_node_id, Shape{3}, Shape{2, 3});
  EXPECT_NE(lane, w.output_node_id);
  EXPECT_EQ((*w.nodes)[lane].shape, (Shape{2, 3}));
  EXPECT_TRUE(std::holds_alternative<ops::SumAxis>((*w.nodes)[w.output_node_id].op) ||
              std::holds_alternative<ops::Sum>((*w.nodes)[w.output_node_id].op));
  // Its cotangent input is the reserved name.
  EXPECT_TRUE(w.input_nodes->count("__karvel_cuda_fori_vjp_cotangent"));
}

TEST(CudaLoopReversePlans, Failures) {
  using FT = TensorForiVjpTarget;
  using ST = TensorScanVjpTarget;
  EXPECT_EQ(error_message([&] {
              cuda_fori_vjp_plan(fori_with_inputs({{"w", {2}}}), FT::carry());
            }),
            "capture \"w\" shape [2] cannot broadcast to carry shape [2, 3]");
  EXPECT_EQ(error_message([&] {
              cuda_fori_vjp_plan(fori_with_inputs({{"__karvel_cuda_fori_vjp_cotangent", {2, 3}}}),
                                 FT::carry());
            }),
            "CUDA Fori VJP internal cotangent name collides with a body capture");
  EXPECT_EQ(error_message([&] { cuda_fori_vjp_plan(fori_with_inputs({}), FT::external("zz")); }),
            "CUDA Fori VJP body has no gradient for \"zz\"");
  // The index has a gradient but is no external capture.
  EXPECT_EQ(error_message([&] { cuda_fori_vjp_plan(fori_with_inputs({}), FT::external("i")); }),
            "CUDA Fori VJP has no capture \"i\"");

  TensorScanExecutionPlan scan = scan_equal_plan(0, 2);
  EXPECT_EQ(error_message([&] {
              cuda_scan_vjp_plan(scan, ST::carry(), 2, "__karvel_cuda_scan_vjp_carry_cotangent");
            }),
            "CUDA Scan VJP body output 2 is missing");
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_plan(scan, ST::carry(), 0, "s"); }),
            "CUDA Scan VJP internal cotangent name collides with a body capture");
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_plans(scan, ST::external("zz")); }),
            "CUDA Scan VJP body has no gradient for \"zz\"");
  EXPECT_EQ(error_message([&] { cuda_scan_vjp_plans(scan, ST::external("i")); }),
            "CUDA Scan VJP has no capture \"i\"");
  // The step output path of a scan whose output lanes are not a plain broadcast.
  TensorIr g;
  NodeId c = g.input_typed("c", {3}, F::F64);
  g.input_typed("i", {}, F::F64);
  NodeId out = g.broadcast_to(g.reshape(c, {1, 3}), {2, 3});
  auto bad = TensorScanExecutionPlan::create(0, 2, plan_over(g, {c, out}), "c", "i");
  EXPECT_NO_THROW(
      cuda_scan_vjp_plan(bad, ST::carry(), 0, "__karvel_cuda_scan_vjp_carry_cotangent"));
  EXPECT_EQ(
      error_message([&] { cuda_scan_vjp_plans(bad, ST::carry()); }),
      "CUDA Scan VJP with unequal output and carry lanes requires a direct broadcast from the "
      "carry shape");
}

// ---- Kernel texts: the parts each target decides ----

TEST(CudaLoopVjpKernels, ParametersAndFinalStatementsPerTarget) {
  using FT = TensorForiVjpTarget;
  TensorForiExecutionPlan plan = fori_broadcast_plan(0, 3);
  // Capture positions follow the list, not the names.
  TensorCaptureList captures = {{"w", 7}, {"s", 3}, {"b", 5}};
  std::string carry = cuda_fori_vjp_node_kernel_source(2, plan, captures, FT::carry());
  EXPECT_NE(carry.find("extern \"C\" __global__ void karvel_node_2(const float* capture_0, const "
                       "float* capture_1, const float* capture_2, const float* initial_carry, "),
            std::string::npos);
  EXPECT_NE(carry.find("capture_0[((index / 1ULL) % 3ULL) * 1ULL]"), std::string::npos);
  EXPECT_NE(carry.find("capture_1[0ULL]"), std::string::npos);
  EXPECT_NE(carry.find("capture_2[index]"), std::string::npos);
  auto ends_with = [](const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
  };
  EXPECT_TRUE(ends_with(carry,
                        "cotangent = contribution;\n\\\n            }\n\\\n            "
                        "out[index] = cotangent;\n}\n"));
  EXPECT_TRUE(ends_with(cuda_fori_vjp_node_kernel_source(2, plan, captures, FT::external("b")),
                        "            out[index] = gradient;\n}\n"));
  EXPECT_TRUE(
      ends_with(cuda_fori_vjp_node_kernel_source(2, plan, captures, FT::external("w")),
                "            atomicAdd(out + ((index / 1ULL) % 3ULL) * 1ULL, gradient);\n}\n"));
  EXPECT_TRUE(ends_with(cuda_fori_vjp_node_kernel_source(2, plan, captures, FT::external("s")),
                        "            atomicAdd(out + 0ULL, gradient);\n}\n"));

  std::vector<FT> targets = {FT::external("s"), FT::carry(), FT::external("b")};
  std::string group = cuda_fori_vjp_group_kernel_source(2, plan, captures, targets);
  EXPECT_NE(group.find("float* carry_tape, float* out_0, float* out_1, float* out_2, unsigned long "
                       "long count) {"),
            std::string::npos);
  EXPECT_NE(
      group.find("float gradient_0 = 0.0f;\nfloat gradient_2 = 0.0f;\nfor (unsigned long long "
                 "reverse = 3ULL; reverse > 0ULL; --reverse) {"),
      std::string::npos);
  EXPECT_TRUE(ends_with(group,
                        "            atomicAdd(out_0 + 0ULL, gradient_0);\nout_1[index] = "
                        "cotangent;\nout_2[index] = gradient_2;\n}\n"));

  // No captures at all.
  TensorForiExecutionPlan bare = fori_with_inputs({});
  EXPECT_NE(cuda_fori_vjp_node_kernel_source(0, bare, {}, FT::carry())
                .find("karvel_node_0(const float* initial_carry, const float* output_cotangent, "
                      "float* carry_tape, float* out, unsigned long long count) {"),
            std::string::npos);
}

TEST(CudaLoopVjpKernels, ScanOutputStatementsFollowTheLaneCounts) {
  using ST = TensorScanVjpTarget;
  TensorCaptureList captures = {{"w", 1}, {"s", 2}};
  std::string equal =
      cuda_scan_vjp_node_kernel_source(3, scan_equal_plan(0, 2), captures, ST::external("w"));
  EXPECT_NE(equal.find("output_contribution += "), std::string::npos);
  EXPECT_NE(equal.find("output_reverse_contribution += "), std::string::npos);
  EXPECT_EQ(equal.find("output_contribution = ("), std::string::npos);
  EXPECT_NE(equal.find("carry_cotangent = ([&]() -> float {"), std::string::npos);
  EXPECT_NE(equal.find(" + output_reverse_contribution;\n"), std::string::npos);

  std::string broadcast =
      cuda_scan_vjp_node_kernel_source(3, scan_broadcast_plan(0, 2), {{"w", 1}}, ST::external("w"));
  EXPECT_NE(broadcast.find("if (((output_index / 1ULL) % 3ULL) * 1ULL == index) {"),
            std::string::npos);
  EXPECT_NE(broadcast.find("output_contribution = ([&]() -> float { const float "
                           "karvel_body_value_0 = output_cotangent_aggregate;"),
            std::string::npos);
  EXPECT_NE(broadcast.find("output_reverse_contribution = "), std::string::npos);

  // Equal lane counts in another shape: the output path reads the carry of its
  // element's lane from the tape.
  std::string reshaped = cuda_scan_vjp_node_kernel_source(3, scan_reshaped_plan(2, 4),
                                                          {{"w", 1}, {"s", 2}}, ST::carry());
  EXPECT_NE(reshaped.find(" = carry_tape[(step - 2ULL) * carry_count + output_index];"),
            std::string::npos);
  EXPECT_EQ(equal.find("carry_tape[(step - 0ULL) * carry_count + output_index]"),
            std::string::npos);

  std::vector<ST> targets = {ST::carry(), ST::external("w")};
  std::string grouped =
      cuda_scan_vjp_group_kernel_source(3, scan_broadcast_plan(0, 2), {{"w", 1}}, targets);
  EXPECT_NE(grouped.find("float output_cotangent_step = 0.0f;\n\\\n                for (unsigned "
                         "long long output_index = 0ULL; output_index < output_count; "
                         "++output_index) {\n\\\n                    if (((output_index / 1ULL) % "
                         "3ULL) * 1ULL == index) {\n\\\n                        "
                         "output_cotangent_step += output_cotangent[(step - 0ULL) * output_count "
                         "+ output_index];\n\\\n                    }\n\\\n                }\n"
                         "gradient_1 += (("),
            std::string::npos);
  std::string grouped_equal =
      cuda_scan_vjp_group_kernel_source(3, scan_equal_plan(0, 2), captures, targets);
  EXPECT_NE(grouped_equal.find("                float output_cotangent_step = "
                               "output_cotangent[(step - 0ULL) * output_count + index];\n"
                               "gradient_1 += (("),
            std::string::npos);
  EXPECT_NE(grouped_equal.find("            out_0[index] = carry_cotangent;\natomicAdd(out_1 + "
                               "((index / 1ULL) % 3ULL) * 1ULL, gradient_1);\n}\n"),
            std::string::npos);
}

TEST(CudaLoopVjpKernels, UnknownCaptureTargets) {
  using FT = TensorForiVjpTarget;
  using ST = TensorScanVjpTarget;
  TensorForiExecutionPlan plan = fori_broadcast_plan(0, 3);
  TensorCaptureList captures = {{"w", 7}, {"s", 3}, {"b", 5}};
  EXPECT_EQ(error_message(
                [&] { cuda_fori_vjp_node_kernel_source(1, plan, captures, FT::external("i")); }),
            "CUDA Fori VJP has no capture \"i\"");
  std::vector<FT> targets = {FT::carry(), FT::external("i"), FT::external("zz")};
  EXPECT_EQ(error_message([&] { cuda_fori_vjp_group_kernel_source(1, plan, captures, targets); }),
            "CUDA Fori VJP has no capture \"i\"");
  std::vector<ST> scan_targets = {ST::external("i")};
  EXPECT_EQ(error_message([&] {
              cuda_scan_vjp_group_kernel_source(1, scan_equal_plan(0, 2), {{"w", 1}, {"s", 2}},
                                                scan_targets);
            }),
            "CUDA Scan VJP has no capture \"i\"");
  EXPECT_EQ(error_message([&] {
              cuda_scan_vjp_node_kernel_source(1, scan_equal_plan(0, 2), {{"w", 1}, {"s", 2}},
                                               ST::external("i"));
            }),
            "CUDA Scan VJP has no capture \"i\"");
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda
