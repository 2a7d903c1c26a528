// The structure of batched loop regions: where unmapped operands get their
// batch axis, how a loop group is batched once for all of its members, how
// stacked cotangents are laid out, and the batchers' own failures. Values
// are checked by the differential table in vmap_differential_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/region_batching/region_batching.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using F = TensorDType;

// c' = c * w + i / 4 over c: f64[2], index i and capture w: f64[2].
TensorForiExecutionPlan fori_plan() {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId i = body.input_typed("i", {}, F::F64);
  NodeId w = body.input_typed("w", {2}, F::F64);
  NodeId next = body.add(body.mul(c, w), body.mul(i, body.scalar_constant(0.25)));
  // Naming c as the carry and i as the index leaves w to be supplied as a capture by each fori
  // node that uses the plan.
  return TensorForiExecutionPlan::create(0, 3, compile_region(body, next), "c", "i");
}

// Next carry c + i, per-step output c * w.
TensorScanExecutionPlan scan_plan() {
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId i = body.input_typed("i", {}, F::F64);
  NodeId w = body.input_typed("w", {2}, F::F64);
  std::vector<NodeId> outputs{body.add(c, i), body.mul(c, w)};
  // The per-step output is stacked over four steps, as the [4, 2] and [4, 3, 2] shapes in the scan
  // tests show.
  return TensorScanExecutionPlan::create(0, 4, compile_region_many(body, outputs).plan, "c", "i");
}

// std::get throws std::bad_variant_access when the node's op is not a Region.
const RegionNode& region_of(const TensorIr& g, NodeId id) {
  return *std::get<ops::Region>(g.node(id).op).region;
}

// A callee with c: f64[2] and w: f64[2]; the caller binds c unmapped and w
// mapped with B = 3.
struct LoopCase {
  TensorIr callee, caller;
  NodeId c, w, caller_c, caller_w;

  LoopCase() {
    c = callee.input_typed("c", {2}, F::F64);
    w = callee.input_typed("w", {2}, F::F64);
    caller_c = caller.input_typed("c", {2}, F::F64);
    // The caller's w has the batch axis 3 in front of the callee's [2]; its c keeps the callee
    // shape.
    caller_w = caller.input_typed("w", {3, 2}, F::F64);
  }

  std::vector<TensorBatched> batch(std::vector<NodeId> outputs) {
    // The callee inputs c and w are bound to caller nodes 0 and 1, with batch size 3.
    return caller.inline_batched(callee, {{"c", {caller_c, false}}, {"w", {caller_w, true}}}, 3,
                                 outputs);
  }
};

TEST(VmapLoops, ForiMapsACarryThatAMappedCaptureReaches) {
  LoopCase t;
  // The carry update c * w reads the mapped capture w, so the batched carry has to differ per
  // example.
  NodeId loop = t.callee.fori(t.c, fori_plan(), {{"w", t.w}});
  const TensorBatched out = t.batch({loop}).front();
  EXPECT_TRUE(out.mapped);
  const auto& fori = std::get<region_kind::Fori>(region_of(t.caller, out.node).kind);
  // The carry is broadcast before the loop; the body takes both mapped.
  EXPECT_EQ(op_debug(t.caller.node(fori.carry).op), op_debug(ops::Broadcast{t.caller_c}));
  EXPECT_EQ(fori.loop_plan->body.captures.at("c"), (Shape{3, 2}));
  EXPECT_EQ(fori.loop_plan->body.captures.at("w"), (Shape{3, 2}));
  // The index i stays a scalar shared by all examples; only the carry and the capture get the
  // batch axis.
  EXPECT_EQ(fori.loop_plan->body.captures.at("i"), Shape{});
  EXPECT_EQ(t.caller.node_shape(out.node), (Shape{3, 2}));
}

TEST(VmapLoops, ForiJvpCountsAMappedTangentCaptureAsMapped) {
  LoopCase t;
  NodeId tc = t.callee.input_typed("tc", {2}, F::F64);
  NodeId tw = t.callee.input_typed("tw", {2}, F::F64);
  // The tangent of c * w includes c * tw, so mapping only tw already makes the tangent carry
  // differ per example.
  NodeId loop = t.callee.fori_jvp(t.c, tc, fori_plan(), {{"w", t.w}}, {{"w", tw}});
  NodeId caller_tc = t.caller.input_typed("tc", {2}, F::F64);
  NodeId caller_tw = t.caller.input_typed("tw", {3, 2}, F::F64);
  // This is a separate caller input of shape [2], so w is bound unmapped here, unlike the LoopCase
  // binding.
  NodeId caller_w = t.caller.input_typed("w1", {2}, F::F64);
  // Only the tangent of w is mapped.
  const TensorBatched out = t.caller
                                .inline_batched(t.callee,
                                                {{"c", {t.caller_c, false}},
                                                 {"w", {caller_w, false}},
                                                 {"tc", {caller_tc, false}},
                                                 {"tw", {caller_tw, true}}},
                                                3, std::vector<NodeId>{loop})
                                .front();
  EXPECT_TRUE(out.mapped);
  const RegionNode& region = region_of(t.caller, out.node);
  const auto& k = std::get<region_kind::ForiJvp>(region.kind);
  // The primal carry is also given the batch axis, although no primal operand is mapped.
  EXPECT_EQ(t.caller.node_shape(k.carry), (Shape{3, 2}));
  EXPECT_EQ(t.caller.node_shape(k.carry_tangent), (Shape{3, 2}));
  // w itself is broadcast for the body, which takes it mapped.
  EXPECT_EQ(op_debug(t.caller.node(region.captures[0].second).op),
            op_debug(ops::Broadcast{caller_w}));
  // The mapped tangent capture is passed straight through, with no broadcast.
  EXPECT_EQ(region.tangent_captures, (TensorCaptureList{{"w", caller_tw}}));
}

TEST(VmapLoops, ReverseGroupsAreBatchedOnceWithEveryOperandMapped) {
  LoopCase t;
  NodeId ct = t.callee.input_typed("ct", {2}, F::F64);
  const TensorForiExecutionPlan plan = fori_plan();
  // The group number equals the id the first fori_vjp will get, so the group is named by its first
  // member, as the batched group is too.
  const uint64_t group = t.callee.node_count();
  NodeId on_w =
      t.callee.fori_vjp(t.c, ct, plan, {{"w", t.w}}, TensorForiVjpTarget::external("w"), group);
  NodeId on_c = t.callee.fori_vjp(t.c, ct, plan, {{"w", t.w}}, TensorForiVjpTarget::carry(), group);
  NodeId caller_ct = t.caller.input_typed("ct", {2}, F::F64);
  const size_t before = t.caller.node_count();
  // Only w is mapped, but the carry and the cotangent ct are both broadcast, so the whole group
  // runs with every operand mapped.
  auto out = t.caller.inline_batched(
      t.callee, {{"c", {t.caller_c, false}}, {"w", {t.caller_w, true}}, {"ct", {caller_ct, false}}},
      3, std::vector<NodeId>{on_w, on_c});
  EXPECT_TRUE(out[0].mapped && out[1].mapped);
  // Carry, then cotangent broadcast; then one node per target, carry first,
  // all in a group numbered by the first of them.
  EXPECT_EQ(op_debug(t.caller.node(before).op), op_debug(ops::Broadcast{t.caller_c}));
  EXPECT_EQ(op_debug(t.caller.node(before + 1).op), op_debug(ops::Broadcast{caller_ct}));
  EXPECT_EQ(t.caller.node_count(), before + 4);
  // The carry member comes first in the caller graph even though it is the second requested
  // output; results follow the order of the requested outputs.
  EXPECT_EQ(out[1].node, before + 2);
  EXPECT_EQ(out[0].node, before + 3);
  for (NodeId id : {before + 2, before + 3}) {
    const auto& k = std::get<region_kind::ForiVjp>(region_of(t.caller, id).kind);
    // The group is numbered by the new id of its first member, before + 2, not by the callee's
    // number.
    EXPECT_EQ(k.group, before + 2);
    EXPECT_EQ(k.carry, before);
  }
  EXPECT_EQ(t.caller.node_shape(out[0].node), (Shape{3, 2}));
}

TEST(VmapLoops, ScanStacksMappedOutputsBatchFirst) {
  LoopCase t;
  auto [carry, outputs] = t.callee.scan(t.c, scan_plan(), {{"w", t.w}});
  // The carry and the per-step outputs are separate nodes, batched in one call.
  auto out = t.batch({carry, outputs});
  // The carry never reads w: unmapped; the per-step output is mapped.
  EXPECT_FALSE(out[0].mapped);
  // c + i reads neither w nor anything mapped, so the carry keeps shape [2] with no batch axis.
  EXPECT_EQ(t.caller.node_shape(out[0].node), (Shape{2}));
  EXPECT_TRUE(out[1].mapped);
  EXPECT_EQ(t.caller.node_shape(out[1].node), (Shape{3, 4, 2}));
  // The loop stacks its steps first as [4, 3, 2]; the transpose of axes 0 and 1 gives the
  // batch-first [3, 4, 2] that the mapped result needs.
  const auto& swap = std::get<ops::Transpose>(t.caller.node(out[1].node).op);
  EXPECT_EQ(swap.axes, (std::vector<uint64_t>{1, 0, 2}));
  EXPECT_EQ(t.caller.node_shape(swap.input), (Shape{4, 3, 2}));
}

TEST(VmapLoops, UnmappedStackedCotangentsArriveStepsFirst) {
  LoopCase t;
  NodeId oc = t.callee.input_typed("oc", {4, 2}, F::F64);
  NodeId fc = t.callee.input_typed("fc", {2}, F::F64);
  TensorScanVjpBindings bindings{{{"w", t.w}}, t.c, fc, oc};
  NodeId member =
      t.callee.scan_vjp(scan_plan(), bindings, TensorScanVjpTarget::carry(), t.callee.node_count());
  NodeId caller_oc = t.caller.input_typed("oc", {4, 2}, F::F64);
  NodeId caller_fc = t.caller.input_typed("fc", {2}, F::F64);
  auto out = t.caller.inline_batched(t.callee,
                                     {{"c", {t.caller_c, false}},
                                      {"w", {t.caller_w, true}},
                                      {"oc", {caller_oc, false}},
                                      {"fc", {caller_fc, false}}},
                                     3, std::vector<NodeId>{member});
  const auto& k = std::get<region_kind::ScanVjp>(region_of(t.caller, out[0].node).kind);
  // The unmapped [4, 2] cotangent gets its batch axis after the steps axis, steps-first, unlike
  // the batch-first layout that scan outputs get.
  EXPECT_EQ(t.caller.node_shape(k.output_cotangent), (Shape{4, 3, 2}));
  // The final carry cotangent has no steps axis, so it simply gains the leading batch axis.
  EXPECT_EQ(t.caller.node_shape(k.final_carry_cotangent), (Shape{3, 2}));
  EXPECT_TRUE(out[0].mapped);
}

TEST(VmapLoops, AMemberMissingFromItsGroup) {
  LoopCase t;
  NodeId ct = t.callee.input_typed("ct", {2}, F::F64);
  auto plan = std::make_shared<const TensorForiExecutionPlan>(fori_plan());
  // Only the region builders' checks would refuse this target.
  t.callee.push_node(
      ops::Region{std::make_shared<const RegionNode>(
          RegionNode{region_kind::ForiVjp{t.c, ct, plan, TensorForiVjpTarget::external("nope"), 9},
                     {{"w", t.w}},
                     {}})},
      {2}, F::F64, false);
  NodeId caller_ct = t.caller.input_typed("ct", {2}, F::F64);
  EXPECT_EQ(
      error_message([&] {
        t.caller.inline_batched(
            t.callee,
            {{"c", {t.caller_c, false}}, {"w", {t.caller_w, true}}, {"ct", {caller_ct, false}}}, 3,
            std::vector<NodeId>{t.callee.node_count() - 1});
      }),
      "batched fori_vjp group has no member External(\"nope\")");
}

TEST(VmapLoops, WhileWithASharedPredicateStaysUnmasked) {
  // The predicate reads only the unmapped limit; the body maps the carry.
  TensorIr predicate;
  predicate.input_typed("c", {2}, F::F64);
  NodeId limit = predicate.input_typed("limit", {}, F::F64);
  // Only the unmapped limit reaches the predicate's result; the predicate's c input is declared
  // but unused.
  NodeId holds =
      predicate.compare(limit, predicate.scalar_constant(0.0), TensorComparison::Greater);
  TensorIr body;
  NodeId c = body.input_typed("c", {2}, F::F64);
  NodeId w = body.input_typed("w", {2}, F::F64);
  TensorWhileExecutionPlan plan = TensorWhileExecutionPlan::create(
      compile_region(predicate, holds), compile_region(body, body.mul(c, w)), "c");
  // Only w is named as mapped; the batcher adds c because the body's c * w reads w.
  auto [batched, batched_body] = batch_while_plan(plan, {"w"}, 3);
  EXPECT_EQ(batched_body.mapped_names, (TensorNameSet{"c", "w"}));
  // The predicate still yields one scalar for all examples, since nothing it reads is mapped.
  EXPECT_EQ(batched.predicate.plan.output_shape(), Shape{});
  EXPECT_EQ(batched.body.captures.at("c"), (Shape{3, 2}));
  // No masking: the body is the batched body itself.
  EXPECT_EQ(batched.body.plan.nodes, batched_body.plan.nodes);
}

TEST(VmapLoops, SharedOperations) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId stack = g.input_typed("s", {3, 2}, F::F64);
  // The first flag says whether the operand is mapped, the second whether the region input is; a
  // mapped operand cannot feed an unmapped input.
  EXPECT_EQ(error_message([&] { g.bind_batched(stack, true, false, 3); }),
            "vmap bound a mapped operand to an unmapped region input");
  // An unmapped operand feeding a mapped input is broadcast to [3, *shape]; when both flags agree,
  // the operand comes back as it is.
  EXPECT_EQ(g.node_shape(g.bind_batched(x, false, true, 3)), (Shape{3, 2}));
  EXPECT_EQ(g.bind_batched(x, false, false, 3), x);
  EXPECT_EQ(g.bind_batched(stack, true, true, 3), stack);
  EXPECT_EQ(error_message([&] { g.swap_leading_axes(x); }),
            "cannot exchange the leading axes of a rank-1 tensor");
  // The cotangent is laid out steps-first. An unmapped [2] gains the batch axis last, giving [2,
  // 3], and a mapped [3, 2] has its leading axes swapped to [2, 3].
  EXPECT_EQ(g.node_shape(g.bind_stacked_cotangent(x, false, 3)), (Shape{2, 3}));
  EXPECT_EQ(g.node_shape(g.bind_stacked_cotangent(stack, true, 3)), (Shape{2, 3}));
  // The quote inside the external name is escaped in the text, as the fori_vjp group error shows.
  EXPECT_EQ(loop_target_text(LoopTarget{LoopTarget::External{"a\"b"}}), "External(\"a\\\"b\")");
  EXPECT_EQ(loop_target_text(LoopTarget{LoopTarget::Outputs{}}), "Outputs");
  // The carry target always comes first, then the externals in the order listed: b before a, not
  // in name order.
  std::vector<LoopTarget> targets = fori_targets({{"b", 0}, {"a", 1}});
  EXPECT_EQ(targets, (std::vector<LoopTarget>{LoopTarget{LoopTarget::Carry{}},
                                              LoopTarget{LoopTarget::External{"b"}},
                                              LoopTarget{LoopTarget::External{"a"}}}));
}

}  // namespace
}  // namespace karvel::tensor_ir
