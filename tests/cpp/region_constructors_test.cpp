/*
 * Tests the TensorIr methods that append region nodes to an enclosing graph: cond, while loops,
 * fori loops, scans, and the JVP and VJP forms of the loops. Each method checks the given plan
 * against the node ids and the named capture bindings, then appends a node holding a RegionNode.
 * The success tests read that node's kind, captures, group and operand order back through
 * region_at. The failure tables run through the fixture's `failure`, which also asserts that a
 * refused call leaves the node count unchanged, so every check has to run before anything is
 * appended. Several cases break two rules at once, which pins down the check that reports first.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::plan_over;

using F = TensorDType;

// A plan over a graph's own lists, outputs as given (no pruning, so every
// declared input stays a capture).
TensorCaptureShapes captures_of(const TensorIr& graph) {
  // Maps the name of each ops::Input node to its shape, whether or not the output reads it; get_if
  // yields null for every other op, so those are skipped.
  TensorCaptureShapes captures;
  for (const TensorNode& node : *graph.nodes) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) captures[input->name] = node.shape;
  }
  return captures;
}

// The captures come from the whole graph rather than from the plan, so inputs that the output
// never reads, such as the fori and scan index, still count as captures of the region.
TensorRegion region_of(const TensorIr& graph, NodeId output) {
  return TensorRegion{plan_over(graph, {output}), captures_of(graph)};
}

// carry' = carry * w + b, with an unread index.
TensorForiExecutionPlan fori_plan() {
  // The loop runs from 0 to 3. Only b and w are external captures: carry and index are the loop's
  // own inputs, which the loop binds itself rather than the caller's list. The fixture's x matches
  // the [2] f64 carry.
  TensorIr body;
  NodeId carry = body.input_typed("carry", {2}, F::F64);
  body.input_typed("index", {}, F::F64);
  NodeId w = body.input_typed("w", {2}, F::F64);
  NodeId b = body.input_typed("b", {}, F::F64);
  NodeId out = body.add(body.mul(carry, w), b);
  TensorForiExecutionPlan plan;
  plan.lower = 0;
  plan.upper = 3;
  plan.body = region_of(body, out);
  plan.carry_name = "carry";
  plan.index_name = "index";
  plan.external_captures = {{"b", {}}, {"w", {2}}};
  return plan;
}

// (carry * w, sum(carry) as f32) over steps 1..5.
TensorScanExecutionPlan scan_plan() {
  // The body has two outputs in this order: the next carry ([2], f64) and a per-step f32 scalar.
  // output_shapes {{2}, {}} pairs with them, and the scan tests shorten one list or the other to
  // reach the missing-output check. Steps 1 to 5 give four steps, the [4] that `stacked` and the
  // outputs node have.
  TensorIr body;
  NodeId carry = body.input_typed("carry", {2}, F::F64);
  body.input_typed("index", {}, F::F64);
  NodeId w = body.input_typed("w", {2}, F::F64);
  NodeId next = body.mul(carry, w);
  NodeId out = body.cast(body.sum(carry), F::F32);
  TensorScanExecutionPlan plan;
  plan.lower = 1;
  plan.upper = 5;
  plan.body = TensorMultiRegion{plan_over(body, {next, out}), captures_of(body), {{2}, {}}};
  plan.carry_name = "carry";
  plan.index_name = "index";
  plan.external_captures = {{"w", {2}}};
  return plan;
}

// std::get throws if the node's op is not a Region, so reading back the wrong kind of node fails
// the test at once.
const RegionNode& region_at(const TensorIr& graph, NodeId id) {
  return *std::get<ops::Region>(graph.node(id).op).region;
}

// The enclosing graph every case binds into.
class RegionConstructors : public ::testing::Test {
 protected:
  // The outer names differ from the region capture names (w_outer against w), which shows that
  // binding goes by the names in each capture list and not by input names. wide ([3]) and pred1
  // ([1]) are there to break shape rules, and w32 to break dtype rules. stacked ([4]) matches the
  // four scan steps, and pred is a bool scalar.
  void SetUp() override {
    x = g.input_typed("x", {2}, F::F64);
    w = g.input_typed("w_outer", {2}, F::F64);
    b = g.input_typed("b_outer", {}, F::F64);
    w32 = g.input_typed("w32", {2}, F::F32);
    wide = g.input_typed("wide", {3}, F::F64);
    stacked = g.input_typed("stacked", {4}, F::F64);
    pred = g.input_typed("pred", {}, F::Bool);
    pred1 = g.input_typed("pred1", {1}, F::F64);
  }

  // Runs a constructor expected to fail; returns its message after checking
  // that nothing was appended.
  std::string failure(const std::function<void(TensorIr&)>& call) {
    // The count is taken before the call and compared after it, so a constructor that appended a
    // node and then threw would fail here. The message is streamed into the failure output so the
    // broken case can be identified.
    size_t before = g.node_count();
    std::string message = error_message([&] { call(g); });
    EXPECT_EQ(g.node_count(), before) << message;
    return message;
  }

  // Binds w before b, the reverse of the order written in fori_plan's external list; the operand
  // checks then show that the caller's order is kept.
  TensorCaptureList fori_captures() const { return {{"w", w}, {"b", b}}; }

  TensorIr g;
  NodeId x, w, b, w32, wide, stacked, pred, pred1;
};

// ---- Conditionals ----

TensorCondExecutionPlan cond_plan() {
  // Both branches are the same region, which captures a ([2], f64) and c ([], f32, cast to f64
  // inside). A valid binding therefore needs exactly these two names with these shapes and dtypes.
  // The output is [2] f64.
  TensorIr branch;
  NodeId a = branch.input_typed("a", {2}, F::F64);
  NodeId c = branch.input_typed("c", {}, F::F32);
  NodeId out = branch.mul(a, branch.cast(c, F::F64));
  TensorRegion region = region_of(branch, out);
  return TensorCondExecutionPlan{region, region};
}

TEST_F(RegionConstructors, CondAppendsOneNodeWithBranchOutputTypeAndCaptures) {
  NodeId c32 = g.input_typed("c32", {}, F::F32);
  NodeId id = g.cond_with_captures(pred, cond_plan(), {{"c", c32}, {"a", x}});
  // The appended node is the last node in the graph.
  EXPECT_EQ(id, g.node_count() - 1);
  const TensorNode& node = g.node(id);
  EXPECT_EQ(node.shape, (Shape{2}));
  EXPECT_EQ(node.dtype, F::F64);
  EXPECT_FALSE(node.weak);
  const RegionNode& region = region_at(g, id);
  ASSERT_TRUE(std::holds_alternative<region_kind::Cond>(region.kind));
  // The caller's order is kept; operands are the predicate, then the captures.
  EXPECT_EQ(region.captures, (TensorCaptureList{{"c", c32}, {"a", x}}));
  EXPECT_TRUE(region.tangent_captures.empty());
  EXPECT_EQ(region.operands(), (std::vector<NodeId>{pred, c32, x}));
  // A float scalar predicate is accepted too; its dtype is never checked.
  EXPECT_NO_THROW(g.cond_with_captures(b, cond_plan(), {{"a", x}, {"c", c32}}));
}

TEST_F(RegionConstructors, CondFailures) {
  NodeId c32 = g.input_typed("c32", {}, F::F32);
  NodeId c64 = g.input_typed("c64", {}, F::F64);
  NodeId c_vec = g.input_typed("c_vec", {2}, F::F32);
  struct Case {
    std::function<void(TensorIr&)> call;
    std::string message;
  };
  // Traced from the table, the checks report in this order: predicate shape, predicate node,
  // number of captures, repeats, unknown names, capture node, capture shape and, last, capture
  // dtype. A one-entry list against two branch captures fails on the count, so only a two-entry
  // list reaches the repeat and unknown-name checks.
  const std::vector<Case> cases = {
      {[&](TensorIr& t) {
         // pred1 has shape [1] while its captures are valid, so only the predicate rule fails.
         t.cond_with_captures(pred1, cond_plan(), {{"a", x}, {"c", c32}});
       },
       "conditional predicate must be scalar, got shape [1]"},
      {[&](TensorIr& t) { t.cond_with_captures(99, cond_plan(), {}); }, "node 99 does not exist"},
      {[&](TensorIr& t) {
         t.cond_with_captures(pred, cond_plan(), {{"a", x}});
       },
       "conditional captures must bind every branch capture exactly once"},
      // The right length with a repeated name: the repeat is reported, not the missing "c".
      {[&](TensorIr& t) {
         t.cond_with_captures(pred, cond_plan(), {{"a", x}, {"a", x}});
       },
       "conditional capture \"a\" is bound more than once"},
      {[&](TensorIr& t) {
         t.cond_with_captures(pred, cond_plan(), {{"a", x}, {"zz", c32}});
       },
       "conditional binds unknown branch capture \"zz\""},
      {[&](TensorIr& t) {
         t.cond_with_captures(pred, cond_plan(), {{"a", x}, {"c", 77}});
       },
       "node 77 does not exist"},
      // Wrong in shape and dtype: the shape is checked first.
      {[&](TensorIr& t) {
         t.cond_with_captures(pred, cond_plan(), {{"a", x}, {"c", c_vec}});
       },
       "conditional capture \"c\" has shape [2], expected []"},
      {[&](TensorIr& t) {
         // c64 has the right shape. The message gives the bound node's dtype first and the region
         // input's dtype second.
         t.cond_with_captures(pred, cond_plan(), {{"a", x}, {"c", c64}});
       },
       "conditional binds \"c\" of dtype f64 to a region input of dtype f32; convert it "
       "explicitly with astype"},
  };
  // Each case also asserts, through `failure`, that no node was appended.
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message);
}

TEST_F(RegionConstructors, CondWithoutCapturesAcceptsOnlyAnEmptyList) {
  // A branch holding only a constant has no inputs, so its capture set is empty and any nonempty
  // list fails the count check.
  TensorIr branch;
  NodeId one = branch.scalar_constant(1.0);
  TensorRegion region = region_of(branch, one);
  TensorCondExecutionPlan plan{region, region};
  EXPECT_EQ(failure([&](TensorIr& t) {
              t.cond_with_captures(pred, plan, {{"nope", x}});
            }),
            "conditional captures must bind every branch capture exactly once");
  NodeId id = g.cond_with_captures(pred, plan, {});
  EXPECT_EQ(g.node(id).shape, Shape{});
  // The branch's output dtype, the weak flag is never taken over.
  EXPECT_EQ(g.node(id).dtype, branch.node_dtype(one));
  EXPECT_FALSE(g.node(id).weak);
}

TEST_F(RegionConstructors, CondReportsAMissingBranchOutput) {
  TensorCondExecutionPlan plan = cond_plan();
  // Id 50 lies outside the branch graph while both captures are bound correctly, so the missing
  // output is the only fault.
  plan.on_true.plan.output_node_id = 50;
  NodeId c32 = g.input_typed("c32", {}, F::F32);
  EXPECT_EQ(failure([&](TensorIr& t) {
              t.cond_with_captures(pred, plan, {{"a", x}, {"c", c32}});
            }),
            "execution plan output node does not exist");
}

// ---- While loops ----

// carry' = carry * s + both, while sum(carry) + both < limit; `s` is read by
// the body only, `limit` (f32) by the predicate only, `both` by each.
TensorWhileExecutionPlan while_plan() {
  // The predicate region reads carry, limit and both, and the body reads carry, s and both.
  // external_captures lists the names other than the carry that either region reads, so the caller
  // binds three names while each region sees only its own.
  TensorIr predicate;
  NodeId pc = predicate.input_typed("carry", {2}, F::F64);
  NodeId limit = predicate.input_typed("limit", {}, F::F32);
  NodeId pb = predicate.input_typed("both", {}, F::F64);
  NodeId test = predicate.compare(predicate.add(predicate.sum(pc), pb),
                                  predicate.cast(limit, F::F64), TensorComparison::Less);
  TensorIr body;
  NodeId bc = body.input_typed("carry", {2}, F::F64);
  NodeId s = body.input_typed("s", {}, F::F64);
  NodeId bb = body.input_typed("both", {}, F::F64);
  NodeId next = body.add(body.mul(bc, s), bb);
  TensorWhileExecutionPlan plan;
  plan.predicate = region_of(predicate, test);
  plan.body = region_of(body, next);
  plan.carry_name = "carry";
  plan.external_captures = {{"both", {}}, {"limit", {}}, {"s", {}}};
  return plan;
}

TEST_F(RegionConstructors, WhileAppendsTheFinalCarry) {
  NodeId limit = g.input_typed("limit32", {}, F::F32);
  // b is bound twice, as s and as both, so one node may back several names.
  NodeId id = g.while_loop(x, while_plan(), {{"s", b}, {"limit", limit}, {"both", b}});
  const TensorNode& node = g.node(id);
  EXPECT_EQ(node.shape, (Shape{2}));
  EXPECT_EQ(node.dtype, F::F64);
  EXPECT_FALSE(node.weak);
  const RegionNode& region = region_at(g, id);
  ASSERT_TRUE(std::holds_alternative<region_kind::While>(region.kind));
  // Operands are the carry, then the captures in the caller's order: x, b, limit, b.
  EXPECT_EQ(region.operands(), (std::vector<NodeId>{x, b, limit, b}));
}

TEST_F(RegionConstructors, WhileFailures) {
  NodeId limit32 = g.input_typed("limit32", {}, F::F32);
  NodeId b32 = g.input_typed("b32", {}, F::F32);
  NodeId x32 = g.input_typed("x32", {2}, F::F32);
  TensorWhileExecutionPlan no_carry = while_plan();
  no_carry.carry_name = "missing";
  struct Case {
    std::function<void(TensorIr&)> call;
    std::string message;
  };
  // Traced from the table, the checks report in this order: carry node, carry name, carry shape,
  // then capture count, repeats, unknown names and shapes, then dtypes. Each dtype is checked
  // against the region that reads that name.
  const std::vector<Case> cases = {
      {[&](TensorIr& t) { t.while_loop(123, while_plan(), {}); }, "node 123 does not exist"},
      // The carry lookup comes before the (also wrong) capture list.
      {[&](TensorIr& t) { t.while_loop(x, no_carry, {}); }, "while loop carry capture is missing"},
      {[&](TensorIr& t) { t.while_loop(wide, while_plan(), {}); },
       "while loop carry shape [3] does not match loop body carry shape [2]"},
      {[&](TensorIr& t) {
         t.while_loop(x, while_plan(), {{"s", b}});
       },
       "while loop captures must bind every external region capture exactly once"},
      {[&](TensorIr& t) {
         // Three entries match the three external names, so the repeated s is what gets reported
         // rather than the absent limit.
         t.while_loop(x, while_plan(), {{"s", b}, {"s", b}, {"both", b}});
       },
       "while loop capture \"s\" is bound more than once"},
      {[&](TensorIr& t) {
         // carry is not an external capture, so binding it by name is an unknown capture, even
         // though x has the carry's shape.
         t.while_loop(x, while_plan(), {{"s", b}, {"limit", limit32}, {"carry", x}});
       },
       "while loop binds unknown external capture \"carry\""},
      {[&](TensorIr& t) {
         t.while_loop(x, while_plan(), {{"s", x}, {"limit", limit32}, {"both", b}});
       },
       "while loop capture \"s\" has shape [2], expected []"},
      // A predicate-only capture is checked against the predicate's input (f32).
      {[&](TensorIr& t) {
         t.while_loop(x, while_plan(), {{"s", b}, {"limit", b}, {"both", b}});
       },
       "while loop binds \"limit\" of dtype f64 to a region input of dtype f32; convert it "
       "explicitly with astype"},
      // One read by both is checked against the body's input.
      {[&](TensorIr& t) {
         // both is read by the predicate and the body, and is f64 in each; the message quotes the
         // f64 region input.
         t.while_loop(x, while_plan(), {{"s", b}, {"limit", limit32}, {"both", b32}});
       },
       "while loop binds \"both\" of dtype f32 to a region input of dtype f64; convert it "
       "explicitly with astype"},
      {[&](TensorIr& t) {
         // x32 has the carry's shape, so only its dtype is wrong, and the carry gets the same
         // astype message that a capture would.
         t.while_loop(x32, while_plan(), {{"s", b}, {"limit", limit32}, {"both", b}});
       },
       "while loop binds \"carry\" of dtype f32 to a region input of dtype f64; convert it "
       "explicitly with astype"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message);
}

TEST_F(RegionConstructors, EnsureDifferentiableInput) {
  // An f64 input and a name that no input has are both accepted; of the three calls, only the bool
  // input is refused.
  EXPECT_NO_THROW(g.ensure_differentiable_input("x"));
  EXPECT_NO_THROW(g.ensure_differentiable_input("nobody"));
  EXPECT_EQ(error_message([&] { g.ensure_differentiable_input("pred"); }),
            "cannot differentiate with respect to bool input \"pred\"; bool values have no "
            "tangent");
}

// ---- Fori loops ----

TEST_F(RegionConstructors, ForiFamilyAppendsTheirKinds) {
  // The carry comes first among the operands, followed by the captures in the caller's order.
  NodeId id = g.fori(x, fori_plan(), fori_captures());
  EXPECT_EQ(g.node(id).shape, (Shape{2}));
  EXPECT_EQ(g.node(id).dtype, F::F64);
  EXPECT_TRUE(std::holds_alternative<region_kind::Fori>(region_at(g, id).kind));
  EXPECT_EQ(region_at(g, id).operands(), (std::vector<NodeId>{x, w, b}));

  // fori_jvp takes the carry, its tangent, the primal captures and the tangent captures. The
  // operands keep that order, and each list stays as given: x, x, then w, b, then b, w.
  id = g.fori_jvp(x, x, fori_plan(), fori_captures(), {{"b", b}, {"w", w}});
  const RegionNode& jvp = region_at(g, id);
  ASSERT_TRUE(std::holds_alternative<region_kind::ForiJvp>(jvp.kind));
  EXPECT_EQ(jvp.tangent_captures, (TensorCaptureList{{"b", b}, {"w", w}}));
  EXPECT_EQ(jvp.operands(), (std::vector<NodeId>{x, x, w, b, b, w}));

  // The derivative forms check shapes only: an f32 capture is accepted.
  id = g.fori_vjp(x, x, fori_plan(), {{"w", w32}, {"b", b}}, TensorForiVjpTarget::external("b"), 7);
  // The result has the shape of the VJP target, here the scalar capture b, so it is [] although
  // the carry is [2]. The group number is stored on the kind unchanged.
  EXPECT_EQ(g.node(id).shape, Shape{});
  EXPECT_EQ(g.node(id).dtype, F::F64);
  const auto& vjp = std::get<region_kind::ForiVjp>(region_at(g, id).kind);
  EXPECT_EQ(vjp.group, 7u);
  EXPECT_EQ(*vjp.target.external_name(), "b");

  TensorForiVjpJvpExecutionPlan second{fori_plan(), "ns", "ns_cotangent", {}, {}};
  // The four node bindings, all x here, come first among the operands, then the captures, then
  // their tangents: x, x, x, x, w, b, w, b. With the carry as target, the result has the carry's
  // [2] shape.
  TensorForiVjpJvpBindings bindings{fori_captures(), fori_captures(), x, x, x, x};
  id = g.fori_vjp_jvp(second, bindings, TensorForiVjpTarget::carry(), 9);
  EXPECT_EQ(g.node(id).shape, (Shape{2}));
  const RegionNode& vjp_jvp = region_at(g, id);
  EXPECT_EQ(std::get<region_kind::ForiVjpJvp>(vjp_jvp.kind).group, 9u);
  EXPECT_EQ(vjp_jvp.operands(), (std::vector<NodeId>{x, x, x, x, w, b, w, b}));
}

TEST_F(RegionConstructors, ForiWithOnlyCarryAndIndexTakesNoCaptures) {
  // A body that reads only carry and index leaves external_captures at its default, so an empty
  // list is accepted and any binding fails the count check.
  TensorIr body;
  NodeId carry = body.input_typed("carry", {2}, F::F64);
  body.input_typed("index", {}, F::F64);
  TensorForiExecutionPlan plan;
  plan.upper = 2;
  plan.body = region_of(body, body.add(carry, carry));
  plan.carry_name = "carry";
  plan.index_name = "index";
  EXPECT_NO_THROW(g.fori(x, plan, {}));
  EXPECT_EQ(failure([&](TensorIr& t) {
              t.fori(x, plan, {{"w", w}});
            }),
            "fori loop captures must bind every external body capture exactly once");
}

TEST_F(RegionConstructors, ForiFailures) {
  TensorForiExecutionPlan no_carry = fori_plan();
  no_carry.carry_name = "gone";
  NodeId x32 = g.input_typed("x32", {2}, F::F32);
  NodeId b32 = g.input_typed("b32", {}, F::F32);
  // The helper lambdas copy the plan, the nodes and the lists into the callable they return, so
  // each case keeps its own arguments.
  auto vjp = [&](TensorForiExecutionPlan plan, NodeId carry, NodeId cotangent,
                 TensorCaptureList captures, TensorForiVjpTarget target) {
    return [=](TensorIr& t) { t.fori_vjp(carry, cotangent, plan, captures, target, 0); };
  };
  auto carry = TensorForiVjpTarget::carry();
  TensorForiVjpJvpExecutionPlan second{fori_plan(), "ns", "ns_cotangent", {}, {}};
  TensorForiVjpJvpExecutionPlan second_no_carry{no_carry, "ns", "ns_cotangent", {}, {}};
  auto vjp_jvp = [&](TensorForiVjpJvpExecutionPlan plan, TensorForiVjpJvpBindings bindings,
                     TensorForiVjpTarget target) {
    return [=](TensorIr& t) { t.fori_vjp_jvp(plan, bindings, target, 0); };
  };
  // `good` is a valid binding set; `with` copies it and applies one edit, so each case breaks a
  // single field.
  TensorForiVjpJvpBindings good{fori_captures(), fori_captures(), x, x, x, x};
  auto with = [&](auto edit) {
    TensorForiVjpJvpBindings copy = good;
    edit(copy);
    return copy;
  };
  struct Case {
    std::function<void(TensorIr&)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      // fori
      {[&](TensorIr& t) { t.fori(500, fori_plan(), {}); }, "node 500 does not exist"},
      {[&](TensorIr& t) { t.fori(x, no_carry, {}); }, "fori loop carry capture is missing"},
      {[&](TensorIr& t) { t.fori(wide, fori_plan(), fori_captures()); },
       "fori carry shape [3] does not match loop body carry shape [2]"},
      {[&](TensorIr& t) {
         t.fori(x, fori_plan(), {{"w", w}, {"w", w}});
       },
       "fori loop capture \"w\" is bound more than once"},
      {[&](TensorIr& t) {
         // index is the body's own input and not an external capture, so binding it is reported as
         // unknown.
         t.fori(x, fori_plan(), {{"w", w}, {"index", b}});
       },
       "fori loop binds unknown external capture \"index\""},
      {[&](TensorIr& t) {
         t.fori(x, fori_plan(), {{"w", w}, {"b", w}});
       },
       "fori loop capture \"b\" has shape [2], expected []"},
      {[&](TensorIr& t) {
         t.fori(x, fori_plan(), {{"w", w32}, {"b", b}});
       },
       "fori loop binds \"w\" of dtype f32 to a region input of dtype f64; convert it "
       "explicitly with astype"},
      {[&](TensorIr& t) { t.fori(x32, fori_plan(), fori_captures()); },
       "fori loop binds \"carry\" of dtype f32 to a region input of dtype f64; convert it "
       "explicitly with astype"},
      // fori_jvp
      {[&](TensorIr& t) { t.fori_jvp(x, wide, fori_plan(), {}, {}); },
       "fori JVP carry tangent shape [3] does not match carry shape [2]"},
      {[&](TensorIr& t) { t.fori_jvp(x, x, no_carry, {}, {}); },
       "fori loop carry capture is missing"},
      {[&](TensorIr& t) { t.fori_jvp(b, b, fori_plan(), {}, {}); },
       "fori JVP carry shape [] does not match loop body carry shape [2]"},
      {[&](TensorIr& t) {
         // The primal list is correct and the tangent list is one entry short.
         t.fori_jvp(x, x, fori_plan(), fori_captures(), {{"w", w}});
       },
       "fori JVP tangent captures must bind every external body capture exactly once"},
      {[&](TensorIr& t) {
         // The primal list has the right length but repeats w, and that repeat is reported before
         // the empty tangent list is looked at.
         t.fori_jvp(x, x, fori_plan(), {{"w", w}, {"w", w}}, {});
       },
       "fori JVP primal capture \"w\" is bound more than once"},
      {[&](TensorIr& t) {
         // An unknown name in the tangent list gets the same message form as one in the primal
         // list, with no mention of which list it came from.
         t.fori_jvp(x, x, fori_plan(), fori_captures(), {{"w", w}, {"q", b}});
       },
       "fori JVP binds unknown external capture \"q\""},
      {[&](TensorIr& t) {
         t.fori_jvp(x, x, fori_plan(), fori_captures(), {{"w", w}, {"b", x}});
       },
       "fori JVP tangent capture \"b\" has shape [2], expected []"},
      // fori_vjp
      {vjp(no_carry, x, x, {}, carry), "fori loop carry capture is missing"},
      {vjp(fori_plan(), wide, wide, {}, carry),
       "fori VJP carry shape does not match loop body carry shape"},
      {vjp(fori_plan(), x, b, {}, carry),
       "fori VJP output cotangent shape does not match carry shape"},
      {vjp(fori_plan(), x, 321, {}, carry), "node 321 does not exist"},
      {vjp(fori_plan(), x, x, {{"b", b}}, carry),
       "fori VJP captures must bind every external body capture exactly once"},
      {vjp(fori_plan(), x, x, {{"b", b}, {"b", b}}, carry),
       "fori VJP capture \"b\" is bound more than once"},
      {vjp(fori_plan(), x, x, {{"b", b}, {"v", b}}, carry),
       "fori VJP binds unknown external capture \"v\""},
      {vjp(fori_plan(), x, x, {{"b", b}, {"w", b}}, carry),
       "fori VJP capture \"w\" has shape [], expected [2]"},
      // The carry and the index are not external captures.
      {vjp(fori_plan(), x, x, fori_captures(), TensorForiVjpTarget::external("carry")),
       "fori VJP has no external capture \"carry\""},
      // fori_vjp_jvp: the body carry lookup comes before any bound node.
      {vjp_jvp(second_no_carry, with([](auto& bd) { bd.carry = 999; }), carry),
       "fori loop carry capture is missing"},
      {vjp_jvp(second, with([](auto& bd) { bd.carry = 999; }), carry), "node 999 does not exist"},
      {vjp_jvp(second, with([&](auto& bd) { bd.carry_tangent = wide; }), carry),
       "fori VJP JVP carry tangent shape does not match loop body carry shape"},
      {vjp_jvp(second, with([&](auto& bd) { bd.output_cotangent_tangent = b32; }), carry),
       "fori VJP JVP output cotangent tangent shape does not match loop body carry shape"},
      {vjp_jvp(second, with([&](auto& bd) { bd.captures = {}; }), carry),
       "fori VJP JVP captures must bind every external body capture exactly once"},
      {vjp_jvp(second, with([&](auto& bd) {
                 // The primal captures are still the good ones, so the count failure comes from
                 // the tangent list, which is checked on its own.
                 bd.tangent_captures = {{"w", w}};
               }),
               carry),
       "fori VJP JVP capture tangents must bind every external body capture exactly once"},
      {vjp_jvp(second, with([&](auto& bd) {
                 bd.tangent_captures = {{"w", w}, {"w", w}};
               }),
               carry),
       "fori VJP JVP capture tangent \"w\" is bound more than once"},
      {vjp_jvp(second, with([&](auto& bd) {
                 // A right-length list that holds an unknown name fails by that name.
                 bd.captures = {{"w", w}, {"z", b}};
               }),
               carry),
       "fori VJP JVP binds unknown external capture \"z\""},
      {vjp_jvp(second, with([&](auto& bd) {
                 bd.tangent_captures = {{"w", w}, {"b", w}};
               }),
               carry),
       "fori VJP JVP capture tangent \"b\" has shape [2], expected []"},
      {vjp_jvp(second, good, TensorForiVjpTarget::external("index")),
       "fori VJP JVP has no external capture \"index\""},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message);
}

// ---- Scans ----

TEST_F(RegionConstructors, ScanAppendsTwoNodesOfOneGroup) {
  while (g.node_count() < 10) g.scalar_constant(0.0);
  // Padding the graph makes the scan's first node id 10, so the ids and the group number stand out
  // from small values. The carry node is 10, the outputs node is 11, and both nodes carry group
  // 10.
  auto [final_carry, outputs] = g.scan(x, scan_plan(), {{"w", w}});
  EXPECT_EQ(final_carry, 10u);
  EXPECT_EQ(outputs, 11u);
  EXPECT_EQ(g.node(final_carry).shape, (Shape{2}));
  EXPECT_EQ(g.node(final_carry).dtype, F::F64);
  // Steps 1..5 stacked, the per-step output scalar and f32.
  EXPECT_EQ(g.node(outputs).shape, (Shape{4}));
  EXPECT_EQ(g.node(outputs).dtype, F::F32);
  const auto& first = std::get<region_kind::Scan>(region_at(g, final_carry).kind);
  const auto& second = std::get<region_kind::Scan>(region_at(g, outputs).kind);
  EXPECT_EQ(first.target, TensorScanTarget::Carry);
  EXPECT_EQ(second.target, TensorScanTarget::Outputs);
  EXPECT_EQ(first.group, 10u);
  EXPECT_EQ(second.group, 10u);
  // The outputs node holds the caller's captures too, not only the carry node.
  EXPECT_EQ(region_at(g, outputs).captures, (TensorCaptureList{{"w", w}}));
}

TEST_F(RegionConstructors, ScanDerivativeFormsAppendTheirKinds) {
  // stacked, with the [4] shape of the outputs node, is bound as the output cotangent. The
  // operands list the three bound nodes first and the capture w last.
  TensorScanVjpBindings bindings{{{"w", w}}, x, x, stacked};
  // Targeting the external w gives the result w's [2] shape.
  NodeId id = g.scan_vjp(scan_plan(), bindings, TensorScanVjpTarget::external("w"), 3);
  EXPECT_EQ(g.node(id).shape, (Shape{2}));
  EXPECT_EQ(region_at(g, id).operands(), (std::vector<NodeId>{x, x, stacked, w}));

  TensorScanVjpJvpExecutionPlan second;
  second.scan_plan = scan_plan();
  // The tangent of capture w is bound to x, which has w's [2] shape. The operands list the six
  // bound nodes, then the captures, then the tangent captures: w, x.
  TensorScanVjpJvpBindings both{{{"w", w}}, {{"w", x}}, x, x, x, x, stacked, stacked};
  id = g.scan_vjp_jvp(second, both, TensorScanVjpTarget::carry(), 4);
  EXPECT_EQ(g.node(id).shape, (Shape{2}));
  EXPECT_EQ(std::get<region_kind::ScanVjpJvp>(region_at(g, id).kind).group, 4u);
  EXPECT_EQ(region_at(g, id).operands(), (std::vector<NodeId>{x, x, x, x, stacked, stacked, w, x}));
}

TEST_F(RegionConstructors, ScanFailures) {
  TensorScanExecutionPlan no_carry = scan_plan();
  no_carry.carry_name = "gone";
  TensorScanExecutionPlan one_output = scan_plan();
  // one_output keeps both body output nodes but only one output shape, and each scan form reports
  // this as a missing body output.
  one_output.body.output_shapes.resize(1);
  NodeId x32 = g.input_typed("x32", {2}, F::F32);
  // per_step is a scalar like one step's output, and it is used where the stacked [4] cotangent
  // belongs.
  NodeId per_step = g.input_typed("per_step", {}, F::F64);
  auto scan = [&](TensorScanExecutionPlan plan, NodeId carry, TensorCaptureList captures) {
    return [=](TensorIr& t) { t.scan(carry, plan, captures); };
  };
  TensorScanVjpBindings vjp_good{{{"w", w}}, x, x, stacked};
  // Each helper copies the good bindings, applies one edit and captures the result by value, so
  // cases built from the same defaults stay independent.
  auto vjp = [&](TensorScanExecutionPlan plan, auto edit, TensorScanVjpTarget target) {
    TensorScanVjpBindings bindings = vjp_good;
    edit(bindings);
    return [=](TensorIr& t) { t.scan_vjp(plan, bindings, target, 0); };
  };
  TensorScanVjpJvpBindings second_good{{{"w", w}}, {{"w", w}}, x, x, x, x, stacked, stacked};
  auto vjp_jvp = [&](TensorScanExecutionPlan plan, auto edit, TensorScanVjpTarget target) {
    TensorScanVjpJvpExecutionPlan second;
    second.scan_plan = std::move(plan);
    TensorScanVjpJvpBindings bindings = second_good;
    edit(bindings);
    return [=](TensorIr& t) { t.scan_vjp_jvp(second, bindings, target, 0); };
  };
  // A no-op edit leaves the bindings valid, so the plan passed in carries the only fault.
  auto keep = [](auto&) {};
  auto carry = TensorScanVjpTarget::carry();
  struct Case {
    std::function<void(TensorIr&)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      // scan
      {scan(scan_plan(), 404, {}), "node 404 does not exist"},
      {scan(no_carry, x, {}), "scan carry capture is missing"},
      {scan(scan_plan(), wide, {{"w", w}}),
       "scan carry shape [3] does not match scan body carry shape [2]"},
      {scan(scan_plan(), x, {}),
       "scan captures must bind every external body capture exactly once"},
      {scan(scan_plan(), x, {{"v", w}}), "scan binds unknown external capture \"v\""},
      {scan(scan_plan(), x, {{"w", b}}), "scan capture \"w\" has shape [], expected [2]"},
      {scan(scan_plan(), x, {{"w", w32}}),
       "scan binds \"w\" of dtype f32 to a region input of dtype f64; convert it explicitly "
       "with astype"},
      {scan(scan_plan(), x32, {{"w", w}}),
       "scan binds \"carry\" of dtype f32 to a region input of dtype f64; convert it explicitly "
       "with astype"},
      {scan(one_output, x, {{"w", w}}), "scan body output is missing"},
      // scan_vjp
      {vjp(
           scan_plan(), [](auto& bd) { bd.carry = 404; }, carry),
       "node 404 does not exist"},
      {vjp(no_carry, keep, carry), "scan carry capture is missing"},
      {vjp(
           scan_plan(), [&](auto& bd) { bd.carry = wide; }, carry),
       "scan VJP carry shape does not match scan body carry shape"},
      {vjp(
           scan_plan(), [&](auto& bd) { bd.final_carry_cotangent = b; }, carry),
       "scan VJP final carry cotangent shape does not match carry shape"},
      // The per-step output shape without the leading steps axis.
      {vjp(
           scan_plan(), [&](auto& bd) { bd.output_cotangent = per_step; }, carry),
       "scan VJP output cotangent shape does not match scan output shape"},
      {vjp(one_output, keep, carry), "scan body output is missing"},
      {vjp(
           scan_plan(),
           [&](auto& bd) {
             // Two entries against one external capture fail the count check before the repeat is
             // seen. The repeated-capture test below adds a second external name to reach the
             // repeat.
             bd.captures = {{"w", w}, {"w", w}};
           },
           carry),
       "scan VJP captures must bind every external body capture exactly once"},
      {vjp(
           scan_plan(),
           [&](auto& bd) {
             bd.captures = {{"u", w}};
           },
           carry),
       "scan VJP binds unknown external capture \"u\""},
      {vjp(
           scan_plan(),
           [&](auto& bd) {
             bd.captures = {{"w", b}};
           },
           carry),
       "scan VJP capture \"w\" has shape [], expected [2]"},
      {vjp(scan_plan(), keep, TensorScanVjpTarget::external("carry")),
       "scan VJP has no external capture \"carry\""},
      // scan_vjp_jvp
      {vjp_jvp(no_carry, keep, carry), "scan carry capture is missing"},
      {vjp_jvp(one_output, keep, carry), "scan body output is missing"},
      {vjp_jvp(
           scan_plan(), [&](auto& bd) { bd.final_carry_cotangent_tangent = stacked; }, carry),
       "scan VJP JVP final carry cotangent tangent shape does not match the Scan result shape"},
      {vjp_jvp(
           scan_plan(), [&](auto& bd) { bd.output_cotangent = x; }, carry),
       "scan VJP JVP output cotangent shape does not match the Scan result shape"},
      {vjp_jvp(
           scan_plan(), [&](auto& bd) { bd.output_cotangent_tangent = 808; }, carry),
       "node 808 does not exist"},
      {vjp_jvp(
           scan_plan(), [&](auto& bd) { bd.tangent_captures = {}; }, carry),
       "scan VJP JVP capture tangents must bind every external body capture exactly once"},
      {vjp_jvp(
           scan_plan(),
           [&](auto& bd) {
             // k takes the place of w in a list of the right length, so the name check fails.
             bd.captures = {{"k", w}};
           },
           carry),
       "scan VJP JVP binds unknown external capture \"k\""},
      {vjp_jvp(
           scan_plan(),
           [&](auto& bd) {
             bd.captures = {{"w", b}};
           },
           carry),
       "scan VJP JVP capture \"w\" has shape [], expected [2]"},
      {vjp_jvp(scan_plan(), keep, TensorScanVjpTarget::external("index")),
       "scan VJP JVP has no external capture \"index\""},
  };
  // Each case also asserts that the node count did not change.
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message);
}

// The scan family's repeated-name messages: a second external name makes room
// for a list of the right length that repeats "w".
TEST_F(RegionConstructors, ScanFamilyReportsARepeatedCapture) {
  TensorScanExecutionPlan two = scan_plan();
  two.external_captures.emplace("v", Shape{});
  // The good list binds v to b, a scalar matching v's empty shape.
  const TensorCaptureList repeated{{"w", w}, {"w", w}};
  const TensorCaptureList good{{"w", w}, {"v", b}};
  TensorScanVjpJvpExecutionPlan second;
  second.scan_plan = two;
  struct Case {
    std::function<void(TensorIr&)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](TensorIr& t) { t.scan(x, two, repeated); },
       "scan capture \"w\" is bound more than once"},
      {[&](TensorIr& t) {
         t.scan_vjp(two, {repeated, x, x, stacked}, TensorScanVjpTarget::carry(), 0);
       },
       "scan VJP capture \"w\" is bound more than once"},
      {[&](TensorIr& t) {
         // The two lists of the VJP JVP form are checked for repeats separately: a repeat in the
         // captures and one in the capture tangents give different messages.
         t.scan_vjp_jvp(second, {repeated, good, x, x, x, x, stacked, stacked},
                        TensorScanVjpTarget::carry(), 0);
       },
       "scan VJP JVP capture \"w\" is bound more than once"},
      {[&](TensorIr& t) {
         t.scan_vjp_jvp(second, {good, repeated, x, x, x, x, stacked, stacked},
                        TensorScanVjpTarget::carry(), 0);
       },
       "scan VJP JVP capture tangent \"w\" is bound more than once"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.call), c.message);
}

// A body whose output list lacks the per-step output, while its shape list
// has it, is refused instead of read out of bounds.
TEST_F(RegionConstructors, ScanRefusesABodyWithoutASecondOutputNode) {
  TensorScanExecutionPlan plan = scan_plan();
  // output_shapes still has two entries, so only the list of output nodes is short.
  plan.body.plan.output_node_ids.resize(1);
  EXPECT_EQ(failure([&](TensorIr& t) {
              t.scan(x, plan, {{"w", w}});
            }),
            "scan body output is missing");
}

}  // namespace
}  // namespace karvel::tensor_ir
