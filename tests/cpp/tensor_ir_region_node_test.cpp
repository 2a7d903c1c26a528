// Region nodes: operand order, renumbering, the plans they run, their IR text
// lines and debug forms.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::plan_over;

// A frozen plan of `count` nodes over one input named `input`.
TensorExecutionPlan plan_of_size(size_t count, const std::string& input = "c") {
  TensorIr g;
  NodeId x = g.input_typed(input, {2}, TensorDType::F64);
  for (size_t i = 1; i < count; ++i) x = g.sqrt(x);
  return plan_over(g, {x});
}

// A fori or scan plan with bounds and a body of `body_nodes` nodes.
template <class LoopPlan>
std::shared_ptr<const LoopPlan> loop_plan(uint64_t lower, uint64_t upper, size_t body_nodes) {
  // The pointer is built mutable so the bounds and body can be filled in, then handed back as a
  // pointer to const; both loop plan types must expose lower, upper and body.plan for this
  // template to compile.
  auto plan = std::make_shared<LoopPlan>();
  plan->lower = lower;
  plan->upper = upper;
  plan->body.plan = plan_of_size(body_nodes);
  return plan;
}

std::shared_ptr<const TensorForiExecutionPlan> fori_plan(uint64_t lower, uint64_t upper,
                                                         size_t body_nodes) {
  // Fixes the template argument so tests can write fori_plan(0, 3, 2) without naming the plan
  // type.
  return loop_plan<TensorForiExecutionPlan>(lower, upper, body_nodes);
}

std::shared_ptr<const TensorScanExecutionPlan> scan_plan(uint64_t lower, uint64_t upper,
                                                         size_t body_nodes) {
  // Same as fori_plan but for scan plans, so a scan body is built the same way as a fori body.
  return loop_plan<TensorScanExecutionPlan>(lower, upper, body_nodes);
}

TEST(RegionNode, CondOperandsPlansAndLine) {
  // The true branch gets three nodes and the false branch two, so the printed line can be checked
  // against distinct counts.
  auto branches = std::make_shared<TensorCondExecutionPlan>();
  branches->on_true.plan = plan_of_size(3);
  branches->on_false.plan = plan_of_size(2);
  // The three fields are the kind, the captures and the tangent captures; the kind's predicate id
  // 7 comes first in the operands, then the capture ids in binding order, giving 7, 2, 3.
  RegionNode node{region_kind::Cond{7, branches}, {{"w", 2}, {"b", 3}}, {}};
  EXPECT_EQ(node.operands(), (std::vector<NodeId>{7, 2, 3}));
  // The regions are pointers into the shared branches object, not copies, so they are compared by
  // address; true comes before false.
  std::vector<const TensorExecutionPlan*> plans = node.regions();
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0], &branches->on_true.plan);
  EXPECT_EQ(plans[1], &branches->on_false.plan);
  // A cond has only its two branch plans and nothing derived from them.
  EXPECT_TRUE(node.derived_regions().empty());
  // The result id is printed as %9 and each capture as a quoted name with its node id; the node
  // counts come from plan_of_size, which counts the input as one node.
  EXPECT_EQ(node.lower_text(9, "tensor<2xf64>"),
            "%9 = cond(%7, captures=[(\"w\", 2), (\"b\", 3)], true_nodes=3, false_nodes=2) : "
            "tensor<2xf64>");
}

TEST(RegionNode, LabelsAndOperationNamesByKind) {
  struct Case {
    RegionKind kind;
    std::string label, name;
  };
  // Labels are spaced, title-cased words for display, while operation names are lowercase with
  // underscores; the two differ only for the derivative kinds.
  std::vector<Case> cases = {
      {region_kind::Cond{}, "Cond", "cond"},
      {region_kind::While{}, "While", "while"},
      {region_kind::Fori{}, "Fori", "fori"},
      {region_kind::ForiJvp{}, "Fori JVP", "fori_jvp"},
      {region_kind::ForiVjp{}, "Fori VJP", "fori_vjp"},
      {region_kind::ForiVjpJvp{}, "Fori VJP JVP", "fori_vjp_jvp"},
      {region_kind::Scan{}, "Scan", "scan"},
      {region_kind::ScanVjp{}, "Scan VJP", "scan_vjp"},
      {region_kind::ScanVjpJvp{}, "Scan VJP JVP", "scan_vjp_jvp"},
  };
  for (const Case& c : cases) {
    // Default-built kinds with no captures are enough, since label and op_name depend on the kind
    // alone.
    auto node = std::make_shared<const RegionNode>(RegionNode{c.kind, {}, {}});
    EXPECT_EQ(node->label(), c.label);
    EXPECT_EQ(node->op_name(), c.name);
    // Wrapping the node in an ops::Region operation must report the same name as the node itself.
    EXPECT_EQ(tensor_op_name(ops::Region{node}), c.name);
  }
}

TEST(RegionNode, OperandOrderPutsKindIdsThenCapturesThenTangents) {
  // Six node ids, a null plan, a carry target and group 99; the group is a plain number, not a
  // node.
  region_kind::ScanVjpJvp kind{1, 2, 3, 4, 5, 6, nullptr, TensorScanVjpTarget::carry(), 99};
  // Both captures bind node 7, and the tangent captures bind 8 and 9, so the expected operands are
  // 1 to 6, then 7, 7, then 8, 9.
  RegionNode node{kind, {{"a", 7}, {"b", 7}}, {{"a", 8}, {"b", 9}}};
  // A node bound twice occurs twice; the group is never an operand.
  EXPECT_EQ(node.operands(), (std::vector<NodeId>{1, 2, 3, 4, 5, 6, 7, 7, 8, 9}));
  auto shared = std::make_shared<const RegionNode>(node);
  // The generic operation input list must match the node's own operand order exactly.
  EXPECT_EQ(tensor_op_inputs(ops::Region{shared}), node.operands());

  struct Case {
    RegionKind kind;
    std::vector<NodeId> ids;
  };
  // Each expected list holds only the kind's own node-id fields; the trailing 50 is a group and
  // stays out, and the plans are null because operands never read them.
  std::vector<Case> cases = {
      {region_kind::Cond{10, nullptr}, {10}},
      {region_kind::While{11, nullptr}, {11}},
      {region_kind::Fori{12, nullptr}, {12}},
      {region_kind::ForiJvp{13, 14, nullptr}, {13, 14}},
      {region_kind::ForiVjp{15, 16, nullptr, {}, 50}, {15, 16}},
      {region_kind::ForiVjpJvp{17, 18, 19, 20, nullptr, {}, 50}, {17, 18, 19, 20}},
      {region_kind::Scan{21, nullptr, TensorScanTarget::Outputs, 50}, {21}},
      {region_kind::ScanVjp{22, 23, 24, nullptr, {}, 50}, {22, 23, 24}},
  };
  for (Case& c : cases) {
    RegionNode n{c.kind, {{"x", 30}}, {}};
    // The single capture's id 30 is appended after the kind ids, which checks that captures follow
    // them for every kind.
    c.ids.push_back(30);
    EXPECT_EQ(n.operands(), c.ids) << n.label();
    // operands_mut yields the same slots in the same order.
    std::vector<NodeId> through_slots;
    // The slot pointers are dereferenced here only to read, so the list must equal operands()
    // element by element.
    for (NodeId* slot : n.operands_mut()) through_slots.push_back(*slot);
    EXPECT_EQ(through_slots, c.ids) << n.label();
  }
}

TEST(RegionNode, RenumberingLeavesGroupAndTargetAlone) {
  auto loop = fori_plan(0, 3, 2);
  // Carry 1 and cotangent 2 are kind slots and the capture binds 3; group 4 and the external
  // target "w" are not node ids.
  RegionNode node{
      region_kind::ForiVjp{1, 2, loop, TensorForiVjpTarget::external("w"), 4}, {{"w", 3}}, {}};
  RegionNode copy = node;
  // Adding 100 through every slot turns 1, 2, 3 into 101, 102, 103 in the copy; anything not
  // reached through a slot must keep its value.
  for (NodeId* slot : copy.operands_mut()) *slot += 100;
  const auto& renumbered = std::get<region_kind::ForiVjp>(copy.kind);
  EXPECT_EQ(copy.operands(), (std::vector<NodeId>{101, 102, 103}));
  EXPECT_EQ(renumbered.group, 4u);
  EXPECT_EQ(*renumbered.target.external_name(), "w");
  // The copy holds the same loop plan object, so renumbering never clones or rewrites the plan.
  EXPECT_EQ(renumbered.loop_plan.get(), loop.get());
  // The original is untouched.
  EXPECT_EQ(node.operands(), (std::vector<NodeId>{1, 2, 3}));
}

TEST(RegionNode, CopiesShareTheDerivativeCache) {
  auto loop = fori_plan(0, 3, 2);
  // Copying the node copies the shared pointer to the loop plan, so both nodes refer to one plan
  // and its derivatives cache.
  RegionNode node{region_kind::Fori{1, loop}, {}, {}};
  RegionNode copy = node;
  const auto& original_plan = *std::get<region_kind::Fori>(node.kind).loop_plan;
  const auto& copied_plan = *std::get<region_kind::Fori>(copy.kind).loop_plan;
  // The cache is filled through a const reference to the original's plan, showing it can be
  // populated lazily from const access.
  original_plan.derivatives->forward_jvp.get_or_init([] { return TensorRegionJvpPlan{}; });
  // The entry is visible through the copy because the cache lives in the shared plan, not in the
  // node.
  EXPECT_NE(copied_plan.derivatives->forward_jvp.get(), nullptr);
}

TEST(RegionNode, PlansAndDerivedPlans) {
  // A fori node's only region is its loop body, and it has no derived regions.
  auto fori = fori_plan(0, 3, 4);
  RegionNode f{region_kind::Fori{1, fori}, {}, {}};
  ASSERT_EQ(f.regions().size(), 1u);
  EXPECT_EQ(f.regions()[0], &fori->body.plan);
  EXPECT_TRUE(f.derived_regions().empty());

  auto scan = scan_plan(0, 3, 4);
  // A scan node likewise exposes just its body, whatever its target.
  RegionNode s{region_kind::Scan{1, scan, TensorScanTarget::Carry, 1}, {}, {}};
  EXPECT_EQ(s.regions(), (std::vector<const TensorExecutionPlan*>{&scan->body.plan}));
  EXPECT_TRUE(s.derived_regions().empty());

  auto second = std::make_shared<TensorForiVjpJvpExecutionPlan>();
  // The fori plan is copied into the combined plan by value, so its body is addressed through
  // second->loop_plan.
  second->loop_plan = *fori_plan(0, 2, 3);
  RegionNode empty{region_kind::ForiVjpJvp{1, 2, 3, 4, second, {}, 5}, {}, {}};
  // With no gradient tangent plans stored, nothing derived is reported.
  EXPECT_TRUE(empty.derived_regions().empty());
  // Entries are added as z then a, but the derived list comes back a then z, ordered by name and
  // not by insertion.
  second->gradient_tangent_plans.emplace("z", plan_of_size(1));
  second->gradient_tangent_plans.emplace("a", plan_of_size(2));
  std::vector<const TensorExecutionPlan*> derived = empty.derived_regions();
  ASSERT_EQ(derived.size(), 2u);
  // The pointers equal the addresses of the stored map entries, so derived regions point at the
  // plans in place.
  EXPECT_EQ(derived[0], &second->gradient_tangent_plans.at("a"));
  EXPECT_EQ(derived[1], &second->gradient_tangent_plans.at("z"));
  EXPECT_EQ(empty.regions(),
            (std::vector<const TensorExecutionPlan*>{&second->loop_plan.body.plan}));

  auto scan_second = std::make_shared<TensorScanVjpJvpExecutionPlan>();
  // For the scan form, all carry gradient tangent plans are listed before any output gradient
  // tangent plans.
  scan_second->scan_plan = *scan_plan(0, 2, 3);
  scan_second->carry_gradient_tangent_plans.emplace("y", plan_of_size(1));
  scan_second->output_gradient_tangent_plans.emplace("b", plan_of_size(1));
  RegionNode sv{region_kind::ScanVjpJvp{1, 2, 3, 4, 5, 6, scan_second, {}, 7}, {}, {}};
  EXPECT_EQ(sv.derived_regions(), (std::vector<const TensorExecutionPlan*>{
                                      &scan_second->carry_gradient_tangent_plans.at("y"),
                                      &scan_second->output_gradient_tangent_plans.at("b")}));
}

TEST(RegionNode, LinesOfEveryLoopKind) {
  auto while_plan = std::make_shared<TensorWhileExecutionPlan>();
  // The predicate has two nodes and the body five, matching predicate_nodes=2 and body_nodes=5 in
  // the expected line.
  while_plan->predicate.plan = plan_of_size(2);
  while_plan->body.plan = plan_of_size(5);
  const std::string T = "tensor<2xf32>";
  struct Case {
    RegionNode node;
    std::string line;
  };
  // Forward loop kinds print their carry, bounds, captures and body size; derivative kinds built
  // with a null plan print only group and target; a quote in an external name is escaped with a
  // backslash.
  std::vector<Case> cases = {
      {{region_kind::While{1, while_plan}, {{"k", 2}}, {}},
       "%9 = while(carry=%1, captures=[(\"k\", 2)], predicate_nodes=2, body_nodes=5) : "
       "tensor<2xf32>"},
      {{region_kind::Fori{1, fori_plan(2, 7, 3)}, {}, {}},
       "%9 = fori(carry=%1, lower=2, upper=7, captures=[], body_nodes=3) : tensor<2xf32>"},
      {{region_kind::ForiJvp{1, 4, fori_plan(0, 5, 6)}, {{"w", 2}}, {{"w", 3}}},
       "%9 = fori_jvp(carry=%1, carry_tangent=%4, lower=0, upper=5, captures=[(\"w\", 2)], "
       "tangent_captures=[(\"w\", 3)], body_nodes=6) : tensor<2xf32>"},
      {{region_kind::ForiVjp{1, 2, nullptr, TensorForiVjpTarget::carry(), 8}, {}, {}},
       "%9 = fori_vjp(group=8, target=Carry) : tensor<2xf32>"},
      {{region_kind::ForiVjpJvp{1, 2, 3, 4, nullptr, TensorForiVjpTarget::external("a\"b"), 8},
        {},
        {}},
       "%9 = fori_vjp_jvp(group=8, target=External(\"a\\\"b\")) : tensor<2xf32>"},
      {{region_kind::Scan{1, scan_plan(1, 4, 2), TensorScanTarget::Outputs, 8}, {{"w", 2}}, {}},
       "%9 = scan(group=8, target=Outputs, lower=1, upper=4, captures=[(\"w\", 2)], "
       "body_nodes=2) : tensor<2xf32>"},
      {{region_kind::ScanVjp{1, 2, 3, nullptr, TensorScanVjpTarget::external("w"), 8}, {}, {}},
       "%9 = scan_vjp(group=8, target=External(\"w\")) : tensor<2xf32>"},
      {{region_kind::ScanVjpJvp{1, 2, 3, 4, 5, 6, nullptr, TensorScanVjpTarget::carry(), 8},
        {},
        {}},
       "%9 = scan_vjp_jvp(group=8, target=Carry) : tensor<2xf32>"},
  };
  // Every case uses result id 9 and the same type text, so only the operation part of each line
  // varies.
  for (const Case& c : cases) EXPECT_EQ(c.node.lower_text(9, T), c.line);
  EXPECT_EQ(target_text(TensorScanTarget::Carry), "Carry");
}

TEST(RegionNode, DebugFormsInsideOperations) {
  auto loop = fori_plan(0, 3, 2);
  // The kind's debug form embeds the loop plan's own debug text in the loop_plan field.
  auto node = std::make_shared<const RegionNode>(RegionNode{
      region_kind::ForiVjp{1, 2, loop, TensorForiVjpTarget::external("w"), 4}, {{"w", 3}}, {}});
  std::string expected = "RegionNode { kind: ForiVjp { carry: 1, output_cotangent: 2, loop_plan: " +
                         plan_debug(*loop) +
                         ", target: External(\"w\"), group: 4 }, captures: [(\"w\", 3)], "
                         "tangent_captures: [] }";
  EXPECT_EQ(region_node_debug(*node), expected);
  // The operation form wraps the node's debug text in Region( and ).
  EXPECT_EQ(op_debug(ops::Region{node}), "Region(" + expected + ")");

  // Scan names its plan field scan_plan rather than loop_plan and shows its target before the
  // group.
  RegionNode scan{region_kind::Scan{5, scan_plan(0, 1, 1), TensorScanTarget::Outputs, 6}, {}, {}};
  EXPECT_EQ(region_node_debug(scan),
            "RegionNode { kind: Scan { carry: 5, scan_plan: " +
                plan_debug(*std::get<region_kind::Scan>(scan.kind).scan_plan) +
                ", target: Outputs, group: 6 }, captures: [], tangent_captures: [] }");
}

// Every kind lists its fields by name in declaration order; a kind built
// without its plan shows None in the plan's place.
TEST(RegionNode, KindDebugFormsNameEveryField) {
  struct Case {
    RegionKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {region_kind::Cond{1, nullptr}, "Cond { predicate: 1, branches: None }"},
      {region_kind::While{2, nullptr}, "While { carry: 2, loop_plan: None }"},
      {region_kind::Fori{3, nullptr}, "Fori { carry: 3, loop_plan: None }"},
      {region_kind::ForiJvp{4, 5, nullptr},
       "ForiJvp { carry: 4, carry_tangent: 5, loop_plan: None }"},
      {region_kind::ForiVjp{6, 7, nullptr, TensorForiVjpTarget::carry(), 8},
       "ForiVjp { carry: 6, output_cotangent: 7, loop_plan: None, target: Carry, group: 8 }"},
      {region_kind::ForiVjpJvp{1, 2, 3, 4, nullptr, TensorForiVjpTarget::external("a\"b"), 5},
       "ForiVjpJvp { carry: 1, carry_tangent: 2, output_cotangent: 3, "
       "output_cotangent_tangent: 4, plan: None, target: External(\"a\\\"b\"), group: 5 }"},
      {region_kind::Scan{6, nullptr, TensorScanTarget::Carry, 7},
       "Scan { carry: 6, scan_plan: None, target: Carry, group: 7 }"},
      {region_kind::ScanVjp{1, 2, 3, nullptr, TensorScanVjpTarget::external("w"), 4},
       "ScanVjp { carry: 1, final_carry_cotangent: 2, output_cotangent: 3, scan_plan: None, "
       "target: External(\"w\"), group: 4 }"},
      {region_kind::ScanVjpJvp{1, 2, 3, 4, 5, 6, nullptr, TensorScanVjpTarget::carry(), 7},
       "ScanVjpJvp { carry: 1, carry_tangent: 2, final_carry_cotangent: 3, "
       "final_carry_cotangent_tangent: 4, output_cotangent: 5, output_cotangent_tangent: 6, "
       "plan: None, target: Carry, group: 7 }"},
  };
  for (const Case& c : cases) {
    // Each node gets one capture and one tangent capture, so the expected text checks that both
    // lists follow the kind.
    RegionNode node{c.kind, {{"x", 9}}, {{"x", 10}}};
    EXPECT_EQ(region_node_debug(node), "RegionNode { kind: " + c.text +
                                           ", captures: [(\"x\", 9)], tangent_captures: "
                                           "[(\"x\", 10)] }");
  }
}

TEST(RegionNode, RegionNodesInAGraphListing) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F32);
  // All three node slots point at input x, and the plan is null, which is enough because the
  // scan_vjp line shows only group and target.
  auto node = std::make_shared<const RegionNode>(
      RegionNode{region_kind::ScanVjp{x, x, x, nullptr, TensorScanVjpTarget::carry(), 1}, {}, {}});
  // The region node takes id 1 after the input's id 0, which is why its line starts with %1.
  ir.push_node(ops::Region{node}, {2}, TensorDType::F32, false);
  EXPECT_EQ(ir.lower_text(),
            "%0 = input[name=x] : tensor<2xf32>\n"
            "%1 = scan_vjp(group=1, target=Carry) : tensor<2xf32>");
}

TEST(RegionNode, RetainedInputsStayReachable) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {2}, TensorDType::F32);
  NodeId unused = ir.input_typed("unused", {3}, TensorDType::F64);
  NodeId anchor = ir.sqrt(x);
  // With no names to retain, the anchor itself is returned unchanged.
  EXPECT_EQ(ir.retain_inputs({}, anchor), anchor);
  std::vector<std::string> names{"unused"};
  // Retaining "unused" yields a node that keeps the anchor's shape {2} and type F32, not the
  // unused input's {3} and F64.
  NodeId kept = ir.retain_inputs(names, anchor);
  EXPECT_EQ(ir.node_shape(kept), (Shape{2}));
  EXPECT_EQ(ir.node_dtype(kept), TensorDType::F32);
  std::vector<NodeId> outputs{kept};
  // Reachability is indexed by node id; the unused input counts as reachable from the new node
  // even though only the anchor feeds the output.
  EXPECT_TRUE(tensor_output_reachability(*ir.nodes, outputs)[unused]);
}

}  // namespace
}  // namespace karvel::tensor_ir
