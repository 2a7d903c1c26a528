/*
 * Tests node-id renumbering of tensor ops and the graph splicing built on it. `remap_tensor_op` is
 * driven through several mapping forms: a function, hash maps, a dense vector and
 * `TensorNodeRemap`. The tests check that only node ids change, that shared pieces (index lists,
 * rules, loop plans) keep the same pointer, and that the first unmapped id is reported.
 * `reachable_from` flags the nodes the roots need, and `inline_graph` copies only those callee
 * nodes into the caller, binding callee inputs to caller nodes. `push_spliced` appends one node
 * and renumbers custom and loop groups through a group map that belongs to one splice; a failed
 * inline or splice leaves the node count unchanged.
 */
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/remap.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::named_rule;

using F = TensorDType;

// Every id below 100 maps to id + 100.
std::optional<NodeId> shift(NodeId id) {
  // Ids of 100 and up give no mapping, so `remap_tensor_op` would report them as missing; every
  // case below stays under 100, for example 7 becomes 107.
  if (id >= 100) return std::nullopt;
  return id + 100;
}

// Ops are compared through `op_debug` text, so a change to any non-id field would show up. Such
// fields include the comparison kind, axis 1, exponent 5, the permutation {1, 0, 2} and the cumsum
// flag.
TEST(RemapTensorOp, RewritesNodeIdsAndCopiesEverythingElse) {
  auto indices = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{1, 2, 3});
  auto rule = named_rule("r");
  struct Case {
    TensorOp op;
    TensorOp expected;
  };
  const std::vector<Case> cases = {
      {ops::Input{"x"}, ops::Input{"x"}},
      {ops::ScalarConstant{2.5}, ops::ScalarConstant{2.5}},
      {ops::Cast{1}, ops::Cast{101}},
      {ops::Sub{1, 2}, ops::Sub{101, 102}},
      {ops::Compare{3, 4, TensorComparison::LessEqual},
       ops::Compare{103, 104, TensorComparison::LessEqual}},
      {ops::Where{1, 2, 3}, ops::Where{101, 102, 103}},
      {ops::ExtremumAxis{5, 1, TensorExtremum::Min},
       ops::ExtremumAxis{105, 1, TensorExtremum::Min}},
      {ops::Solve{7, 8}, ops::Solve{107, 108}},
      {ops::CholeskyAd{{1, 2, 3, 4}, CholeskyAdKind::Mixed},
       ops::CholeskyAd{{101, 102, 103, 104}, CholeskyAdKind::Mixed}},
      {ops::Triangular{2, false}, ops::Triangular{102, false}},
      {ops::SqrtDerivative{2, 3}, ops::SqrtDerivative{102, 3}},
      {ops::Powi{2, 5}, ops::Powi{102, 5}},
      {ops::Transpose{2, {1, 0, 2}}, ops::Transpose{102, {1, 0, 2}}},
      {ops::BinaryMath{1, 2, BinaryMathKind::Fmod},
       ops::BinaryMath{101, 102, BinaryMathKind::Fmod}},
      {ops::CumSum{4, 2, true}, ops::CumSum{104, 2, true}},
      {ops::Concat{{3, 1, 2}, 1}, ops::Concat{{103, 101, 102}, 1}},
      {ops::Slice{1, 0, 2, 3}, ops::Slice{101, 0, 2, 3}},
      {ops::PadSlice{1, 2, 3}, ops::PadSlice{101, 2, 3}},
      // Index positions are element positions: untouched even where they look like ids.
      {ops::Gather{1, indices, 0}, ops::Gather{101, indices, 0}},
      {ops::ScatterAdd{1, 2, indices, 1}, ops::ScatterAdd{101, 102, indices, 1}},
      {ops::Broadcast{9}, ops::Broadcast{109}},
      // Custom: value and operands change; output and group stay.
      {ops::Custom{4, {1, 2}, rule, 1, 4}, ops::Custom{104, {101, 102}, rule, 1, 4}},
  };
  for (const Case& c : cases) {
    // Each expected op differs from its input only in the fields that hold node ids.
    EXPECT_EQ(op_debug(remap_tensor_op(c.op, shift)), op_debug(c.expected));
  }
  // Shared parts gain a reference instead of a copy.
  TensorOp gathered = remap_tensor_op(ops::Gather{1, indices, 0}, shift);
  // Pointer equality of the `shared_ptr`s proves the remapped Gather holds the very same index
  // vector, not an equal copy.
  EXPECT_EQ(std::get<ops::Gather>(gathered).indices, indices);
  TensorOp called = remap_tensor_op(ops::Custom{4, {1}, rule, 0, 4}, shift);
  EXPECT_EQ(std::get<ops::Custom>(called).rule, rule);
}

// `ops::Add{3, 5}` fails on 3 when only 5 is mapped and on 5 when only 3 is, so whichever operand
// is absent is the one named.
TEST(RemapTensorOp, FirstMissingIdIsReported) {
  std::unordered_map<NodeId, NodeId> has5{{5, 50}};
  std::unordered_map<NodeId, NodeId> has3{{3, 30}};
  EXPECT_EQ(error_message([&] {
              remap_tensor_op(ops::Add{3, 5}, has5);
            }),
            "node 3 is missing from execution plan remap");
  EXPECT_EQ(error_message([&] {
              remap_tensor_op(ops::Add{3, 5}, has3);
            }),
            "node 5 is missing from execution plan remap");
  // A list mapping: ids beyond its length are absent.
  std::vector<NodeId> dense = {7, 8};
  // A vector maps by position: `Mul{1, 0}` becomes `Mul{dense[1], dense[0]}`, which is `Mul{8,
  // 7}`.
  EXPECT_EQ(op_debug(remap_tensor_op(ops::Mul{1, 0}, dense)), op_debug(ops::Mul{8, 7}));
  EXPECT_EQ(error_message([&] {
              // `dense` has two entries, so 0 and 1 map and 2 is the first id past its end.
              remap_tensor_op(ops::Concat{{0, 1, 2}, 0}, dense);
            }),
            "node 2 is missing from execution plan remap");
  EXPECT_EQ(error_message([&] {
              // The rule is null here, yet the value 0 and operand 1 still map and operand 6 is
              // reported, so operands are checked without touching the rule.
              remap_tensor_op(ops::Custom{0, {1, 6}, nullptr, 0, 0}, dense);
            }),
            "node 6 is missing from execution plan remap");
  // The plan compiler's remap, in both of its forms.
  for (size_t kept : {1, 10}) {
    TensorNodeRemap remap(10, kept);
    remap.insert(2, 0);
    EXPECT_EQ(op_debug(remap_tensor_op(ops::Sqrt{2}, remap)), op_debug(ops::Sqrt{0}));
    EXPECT_EQ(error_message([&] { remap_tensor_op(ops::Sqrt{3}, remap); }),
              "node 3 is missing from execution plan remap");
  }
}

// The region's operands are the two ForiVjp ids plus the capture id 3, so all three become
// 101..103. Group 77 stays, because `remap_tensor_op` renumbers ids only, not groups.
TEST(RemapTensorOp, RegionNodesAreClonedThenRenumbered) {
  auto plan = std::make_shared<const TensorForiExecutionPlan>();
  auto original = std::make_shared<const RegionNode>(RegionNode{
      region_kind::ForiVjp{1, 2, plan, TensorForiVjpTarget::external("w"), 77}, {{"w", 3}}, {}});
  TensorOp remapped = remap_tensor_op(ops::Region{original}, shift);
  const RegionNode& copy = *std::get<ops::Region>(remapped).region;
  EXPECT_EQ(copy.operands(), (std::vector<NodeId>{101, 102, 103}));
  const auto& kind = std::get<region_kind::ForiVjp>(copy.kind);
  EXPECT_EQ(kind.group, 77u);
  EXPECT_EQ(*kind.target.external_name(), "w");
  EXPECT_EQ(kind.loop_plan, plan);  // plans are shared, not copied
  EXPECT_EQ(copy.captures, (TensorCaptureList{{"w", 103}}));
  // The source node is untouched.
  EXPECT_EQ(original->operands(), (std::vector<NodeId>{1, 2, 3}));

  // `partial` lacks only 3, which appears just as the capture, so captures are remapped and
  // checked like the other operands.
  std::unordered_map<NodeId, NodeId> partial{{1, 10}, {2, 20}};
  EXPECT_EQ(error_message([&] { remap_tensor_op(ops::Region{original}, partial); }),
            "node 3 is missing from execution plan remap");
}

// Ids are a=0, b=1, unused=2 and out=3; out reads only a, so b and the add are not reached.
TEST(ReachableFrom, FlagsOutputsAndTheirOperands) {
  TensorIr g;
  NodeId a = g.input_typed("a", {}, F::F64);
  NodeId b = g.input_typed("b", {}, F::F64);
  NodeId unused = g.add(a, b);
  NodeId out = g.mul(a, a);
  std::vector<bool> flags = g.reachable_from(std::vector<NodeId>{out});
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false, true}));
  (void)unused;
  // Roots are taken from the end of the list first.
  EXPECT_EQ(error_message([&] {
              g.reachable_from(std::vector<NodeId>{7, a, 9});
            }),
            "node 9 does not exist");
  EXPECT_EQ(error_message([&] {
              g.reachable_from(std::vector<NodeId>{7, a});
            }),
            "node 7 does not exist");
}

// A chain of 300000 `Sqrt` nodes must be walked by both `reachable_from` and `inline_graph`
// without a call frame per level.
TEST(ReachableFrom, LongChainsDoNotRecurse) {
  TensorIr g;
  NodeId last = g.input_typed("x", {}, F::F64);
  for (int i = 0; i < 300000; ++i) last = g.push_node(ops::Sqrt{last}, {}, F::F64, false);
  std::vector<bool> flags = g.reachable_from(std::vector<NodeId>{last});
  EXPECT_TRUE(flags.front());

  TensorIr caller;
  NodeId x = caller.input_typed("x", {}, F::F64);
  std::vector<NodeId> out =
      caller.inline_graph(g, TensorInlineBindings{{"x", x}}, std::vector<NodeId>{last});
  // The caller holds x plus 300000 spliced `Sqrt` nodes, which matches the callee's 1 + 300000;
  // the output is the last node appended.
  EXPECT_EQ(out.front(), caller.node_count() - 1);
  EXPECT_EQ(caller.node_count(), g.node_count());
}

// The callee: a: f64[2], b: f64[] (weak constant mixed in), an unneeded
// input u: f32[3], and a custom call wrapping a * b.
class Inline : public ::testing::Test {
 protected:
  // Callee ids are a=0, b=1, u=2, half=3, mul(a, b)=4, product=5 and the custom call=6, whose
  // value is product and whose operand is a. Caller ids are x=0, s=1, weak_scalar=2 and x32=3.
  void SetUp() override {
    a = callee.input_typed("a", {2}, F::F64);
    b = callee.input_typed("b", {}, F::F64);
    u = callee.input_typed("u", {3}, F::F32);
    half = callee.scalar_constant(0.5);
    product = callee.mul(callee.mul(a, b), half);
    auto rule = std::make_shared<TensorCustomRule>();
    rule->name = "keep";
    NodeId p = rule->forward.input_typed("p", {2}, F::F64);
    rule->operand_names = {"p"};
    rule->output_count = 1;
    rule->forward_outputs = {p};
    wrapped = callee.custom(rule, {product}, {a}).front();

    x = g.input_typed("x", {2}, F::F64);
    s = g.input_typed("s", {}, F::F64);
    weak_scalar = g.scalar_constant(3.0);
    x32 = g.input_typed("x32", {2}, F::F32);
  }

  // An error must leave `g` exactly as long as before, so every binding and output is checked
  // before anything is appended.
  std::string failure(const TensorInlineBindings& bindings, std::vector<NodeId> outputs) {
    size_t before = g.node_count();
    std::string message = error_message([&] { g.inline_graph(callee, bindings, outputs); });
    EXPECT_EQ(g.node_count(), before) << message;
    return message;
  }

  TensorIr callee, g;
  NodeId a, b, u, half, product, wrapped;
  NodeId x, s, weak_scalar, x32;
};

// The caller starts with 4 nodes. half becomes 4, mul(x, s) 5, product 6 and the custom call 7, so
// the outputs {wrapped, product} come back as {7, 6}. u is neither needed nor bound.
TEST_F(Inline, SplicesOnlyWhatTheOutputsNeed) {
  size_t before = g.node_count();
  std::vector<NodeId> out =
      g.inline_graph(callee, {{"a", x}, {"b", s}}, std::vector<NodeId>{wrapped, product});
  // half, mul, mul, custom: four nodes in callee order; inputs are bound, not copied.
  EXPECT_EQ(g.node_count(), before + 4);
  EXPECT_EQ(out, (std::vector<NodeId>{before + 3, before + 2}));
  // The callee's a and b resolve to the bound x and s.
  EXPECT_EQ(op_debug(g.node(before + 1).op), op_debug(ops::Mul{x, s}));
  EXPECT_EQ(op_debug(g.node(before + 2).op), op_debug(ops::Mul{before + 1, before}));
  // The spliced constant keeps the callee's weak flag.
  EXPECT_TRUE(g.node_weak(before));
  const auto& call = std::get<ops::Custom>(g.node(out[0]).op);
  EXPECT_EQ(call.value, before + 2);
  EXPECT_EQ(call.operands, (std::vector<NodeId>{x}));
  EXPECT_EQ(call.group, out[0]);  // renumbered to its first spliced node
  // The caller's input map is unchanged.
  EXPECT_EQ(g.input_nodes->size(), 3u);
}

// Each `inline_graph` call starts a fresh group map, so the second custom copy gets its own group,
// equal to its own id.
TEST_F(Inline, TwoSplicesAreIndependentCopiesWithDistinctGroups) {
  std::vector<NodeId> first = g.inline_graph(callee, {{"a", x}, {"b", s}}, std::vector{wrapped});
  std::vector<NodeId> second = g.inline_graph(callee, {{"a", x}, {"b", s}}, std::vector{wrapped});
  EXPECT_NE(first, second);
  auto groups = TensorIr::custom_groups(*g.nodes);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group, first[0]);
  EXPECT_EQ(groups[1].group, second[0]);
}

// The node count is taken once and checked twice, so neither of the following inlines may append.
TEST_F(Inline, InputsAndEdgeCases) {
  // An output that is a callee input returns the bound node and appends nothing.
  size_t before = g.node_count();
  // b is left unbound without error: only inputs on a path to a requested output must be bound.
  // The last Failures case shows product, which needs b, failing.
  EXPECT_EQ(g.inline_graph(callee, {{"a", x}}, std::vector<NodeId>{a}), (std::vector<NodeId>{x}));
  EXPECT_EQ(g.node_count(), before);
  // Requesting an output twice returns it twice; no outputs append nothing.
  EXPECT_EQ(g.inline_graph(callee, {{"a", x}}, std::vector<NodeId>{a, a}),
            (std::vector<NodeId>{x, x}));
  EXPECT_TRUE(g.inline_graph(callee, {{"a", x}}, std::vector<NodeId>{}).empty());
  EXPECT_EQ(g.node_count(), before);
  // Weak flags are not compared: a weak f64 scalar binds b.
  EXPECT_NO_THROW(g.inline_graph(callee, {{"a", x}, {"b", weak_scalar}}, std::vector{product}));
}

TEST_F(Inline, Failures) {
  NodeId u_ok = g.input_typed("u_ok", {3}, F::F32);
  (void)u_ok;
  struct Case {
    TensorInlineBindings bindings;
    std::vector<NodeId> outputs;
    std::string message;
  };
  // Messages name caller nodes by id: x=0, s=1, x32=3. Unknown binding names, missing nodes, shape
  // or dtype mismatches and unbound needed inputs each have their own message.
  const std::vector<Case> cases = {
      {{{"a", x}, {"zz", s}}, {product}, "inline binds \"zz\", which is not a callee input"},
      {{{"a", 500}}, {a}, "node 500 does not exist"},
      {{{"a", x32}},
       {a},
       "inline binds callee input \"a\" (f64[2]) to node 3 (f32[2]); the shape and dtype must "
       "match"},
      // Bindings are checked in name order: "a" is reported before "b".
      {{{"b", x}, {"a", s}},
       {a},
       "inline binds callee input \"a\" (f64[2]) to node 1 (f64[]); the shape and dtype must "
       "match"},
      // A binding for an input no output needs is still validated.
      {{{"a", x}, {"u", x}},
       {a},
       "inline binds callee input \"u\" (f32[3]) to node 0 (f64[2]); the shape and dtype must "
       "match"},
      // Checked even when nothing is requested.
      {{{"a", x32}},
       {},
       "inline binds callee input \"a\" (f64[2]) to node 3 (f32[2]); the "
       "shape and dtype must match"},
      {{{"a", x}}, {1000}, "node 1000 does not exist"},
      {{{"a", x}}, {product}, "inline leaves callee input \"b\" unbound"},
  };
  // `failure` also checks that `g` kept its node count for every case.
  for (const Case& c : cases) EXPECT_EQ(failure(c.bindings, c.outputs), c.message);
}

// The callee input x (node 0) is bound to `twice` itself, so copying add(x, x) yields add(twice,
// twice) appended to the same graph.
TEST_F(Inline, AGraphCanInlineItself) {
  NodeId twice = g.add(x, x);
  std::vector<NodeId> out = g.inline_graph(g, {{"x", twice}}, std::vector{twice});
  EXPECT_EQ(op_debug(g.node(out[0]).op), op_debug(ops::Add{twice, twice}));
}

// Both customs carry source group 40. The first push records 40→id1 in `groups`, and the second
// reuses that entry. Source ids 5 and 6 both map to v.
TEST(PushSpliced, RenumbersGroupsThroughTheGroupRemap) {
  TensorIr g;
  NodeId v = g.input_typed("v", {}, F::F64);
  std::unordered_map<NodeId, NodeId> nodes{{5, v}, {6, v}};
  std::unordered_map<uint64_t, uint64_t> groups;
  auto rule = named_rule("r");
  TensorNode first{ops::Custom{5, {6}, rule, 0, 40}, {}, F::F64, true};
  TensorNode second{ops::Custom{6, {6}, rule, 1, 40}, {}, F::F64, false};
  NodeId id1 = g.push_spliced(first, nodes, groups);
  NodeId id2 = g.push_spliced(second, nodes, groups);
  EXPECT_EQ(std::get<ops::Custom>(g.node(id1).op).group, id1);
  EXPECT_EQ(std::get<ops::Custom>(g.node(id2).op).group, id1);
  EXPECT_EQ(groups.at(40), id1);
  // The weak flag is the fourth `TensorNode` field and is copied as given: true for the first
  // node, false for the second.
  EXPECT_TRUE(g.node_weak(id1));
  EXPECT_FALSE(g.node_weak(id2));

  // Scan nodes of one source group stay together under a new number.
  auto plan = std::make_shared<const TensorScanExecutionPlan>();
  auto scan = [&](TensorScanTarget target) {
    return TensorNode{ops::Region{std::make_shared<const RegionNode>(
                          RegionNode{region_kind::Scan{5, plan, target, 8}, {}, {}})},
                      {2},
                      F::F32,
                      false};
  };
  // Scan group 8 is new to `groups`, so the carry node's own id becomes the group and the outputs
  // node reuses it.
  NodeId carry = g.push_spliced(scan(TensorScanTarget::Carry), nodes, groups);
  NodeId outs = g.push_spliced(scan(TensorScanTarget::Outputs), nodes, groups);
  auto group_of = [&](NodeId id) {
    return std::get<region_kind::Scan>(std::get<ops::Region>(g.node(id).op).region->kind).group;
  };
  EXPECT_EQ(group_of(carry), carry);
  EXPECT_EQ(group_of(outs), carry);
  // The spliced node keeps the shape {2} and dtype F32 written in the source `TensorNode`.
  EXPECT_EQ(g.node(outs).shape, (Shape{2}));
  EXPECT_EQ(g.node(outs).dtype, F::F32);

  size_t before = g.node_count();
  TensorNode orphan{ops::Add{5, 9}, {}, F::F64, false};
  // 5 maps but 9 does not; the unchanged count afterwards shows nothing is appended when a remap
  // fails.
  EXPECT_EQ(error_message([&] { g.push_spliced(orphan, nodes, groups); }),
            "node 9 is missing from execution plan remap");
  EXPECT_EQ(g.node_count(), before);
}

TEST(PushSpliced, EveryGroupedLoopKindIsRenumberedAndUngroupedKindsAreNot) {
  auto fori = std::make_shared<const TensorForiExecutionPlan>();
  auto scan = std::make_shared<const TensorScanExecutionPlan>();
  auto fori2 = std::make_shared<const TensorForiVjpJvpExecutionPlan>();
  auto scan2 = std::make_shared<const TensorScanVjpJvpExecutionPlan>();
  auto carry = TensorForiVjpTarget::carry();
  auto scan_carry = TensorScanVjpTarget::carry();
  // Operand ids 1..6 map to caller ids 11..16; every grouped kind uses source group 3.
  const std::vector<RegionKind> grouped = {
      region_kind::ForiVjp{1, 2, fori, carry, 3},
      region_kind::ForiVjpJvp{1, 2, 3, 4, fori2, carry, 3},
      region_kind::Scan{1, scan, TensorScanTarget::Outputs, 3},
      region_kind::ScanVjp{1, 2, 3, scan, scan_carry, 3},
      region_kind::ScanVjpJvp{1, 2, 3, 4, 5, 6, scan2, scan_carry, 3},
  };
  std::unordered_map<NodeId, NodeId> nodes;
  for (NodeId id = 1; id <= 6; ++id) nodes.emplace(id, id + 10);
  // Every grouped kind is tried in a fresh graph. Its 20 inputs supply caller nodes for ids 11 to
  // 16 and push the spliced ids to 20 and up, so a group left at 3 could not pass as renumbered.
  for (const RegionKind& kind : grouped) {
    TensorIr g;
    for (int i = 0; i < 20; ++i) g.input_typed("i" + std::to_string(i), {}, F::F64);
    std::unordered_map<uint64_t, uint64_t> groups;
    auto node = [&] {
      return TensorNode{ops::Region{std::make_shared<const RegionNode>(RegionNode{kind, {}, {}})},
                        {},
                        F::F64,
                        false};
    };
    // Two copies in one splice share a group; a second splice makes another.
    NodeId first = g.push_spliced(node(), nodes, groups);
    NodeId second = g.push_spliced(node(), nodes, groups);
    std::unordered_map<uint64_t, uint64_t> other_splice;
    // `other_splice` is a separate group map, standing in for a second splice of the same source
    // group.
    NodeId third = g.push_spliced(node(), nodes, other_splice);
    auto group_of = [&](NodeId id) {
      const RegionNode& region = *std::get<ops::Region>(g.node(id).op).region;
      // Kinds with a `group` member yield it; any other kind yields 0.
      return std::visit(
          [](const auto& k) -> uint64_t {
            if constexpr (requires { k.group; }) {
              return k.group;
            } else {
              return 0;
            }
          },
          region.kind);
    };
    const RegionNode& copied = *std::get<ops::Region>(g.node(first).op).region;
    EXPECT_EQ(copied.kind.index(), kind.index());
    EXPECT_EQ(group_of(first), first) << copied.label();
    EXPECT_EQ(group_of(second), first) << copied.label();
    EXPECT_EQ(group_of(third), third) << copied.label();
    // Every grouped kind's first operand is source id 1, which maps to 11.
    EXPECT_EQ(copied.operands().front(), 11u);
  }

  // Cond, While, Fori and ForiJvp carry no group; only their operands change.
  TensorIr g;
  std::unordered_map<uint64_t, uint64_t> groups;
  auto loop = std::make_shared<const TensorWhileExecutionPlan>();
  // While carries no group, so `groups` must stay empty; its operand 1 and capture id 2 become 11
  // and 12.
  TensorNode node{ops::Region{std::make_shared<const RegionNode>(
                      RegionNode{region_kind::While{1, loop}, {{"w", 2}}, {}})},
                  {},
                  F::F64,
                  false};
  NodeId copy = g.push_spliced(node, nodes, groups);
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(std::get<ops::Region>(g.node(copy).op).region->operands(),
            (std::vector<NodeId>{11, 12}));
}

TEST(ReachableFrom, NoRootsAndRepeatedRoots) {
  TensorIr g;
  NodeId a = g.input_typed("a", {}, F::F64);
  NodeId b = g.sqrt(a);
  // With no roots every flag is false; repeated roots are accepted and b still reaches a.
  EXPECT_EQ(g.reachable_from(std::vector<NodeId>{}), (std::vector<bool>{false, false}));
  EXPECT_EQ(g.reachable_from(std::vector<NodeId>{b, b, a}), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace karvel::tensor_ir
