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
  EXPECT_EQ(error_message([&] { cuda_vjp_elementwise_output_node(nodes, c.total, Shape{2}, lane); }),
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
                                h.stacked, h.stacked};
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
