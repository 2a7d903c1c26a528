#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::plan_over;

using F = TensorDType;

// Operands x: f64[2] and y: f32[]; outputs x * x (f64[2]) and sum(x) (f64[]),
// then the residual x.
std::shared_ptr<TensorCustomRule> make_rule(std::string name = "r") {
  auto rule = std::make_shared<TensorCustomRule>();
  rule->name = std::move(name);
  NodeId x = rule->forward.input_typed("x", {2}, F::F64);
  rule->forward.input_typed("y", {}, F::F32);
  NodeId square = rule->forward.mul(x, x);
  NodeId total = rule->forward.sum(x);
  rule->operand_names = {"x", "y"};
  rule->output_count = 2;
  rule->forward_outputs = {square, total, x};
  rule->residual_names = {"res"};
  rule->cotangent_names = {"ct0", "ct1"};
  rule->backward_outputs = {std::nullopt, std::nullopt};
  return rule;
}

class CustomCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    x = g.input_typed("x", {2}, F::F64);
    y = g.input_typed("y", {}, F::F32);
    v0 = g.mul(x, x);
    v1 = g.sum(x);
  }

  TensorIr g;
  NodeId x, y, v0, v1;
};

TEST_F(CustomCalls, CheckCallFailures) {
  auto rule = make_rule();
  NodeId y64 = g.input_typed("y64", {}, F::F64);
  NodeId wide = g.input_typed("wide", {3}, F::F64);
  auto unknown_operand = make_rule();
  unknown_operand->operand_names = {"x", "nope"};
  unknown_operand->output_count = 0;
  struct Case {
    std::shared_ptr<TensorCustomRule> rule;
    std::vector<NodeId> values, operands;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Found before the counts are looked at.
      {unknown_operand, {v0}, {x}, "custom rule r has no forward input for operand \"nope\""},
      // Both counts in one message, before any aval is compared.
      {rule, {v0, v1, v1}, {wide}, "custom rule r takes 2 operands and 2 outputs, got 1 and 3"},
      {rule, {v0, v1}, {x, 40}, "node 40 does not exist"},
      {rule, {v0, v1}, {x, y64}, "custom rule r operand 1 is f64[], expected f32[]"},
      {rule, {v0, v1}, {wide, y64}, "custom rule r operand 0 is f64[3], expected f64[2]"},
      {rule, {v0, 41}, {x, y}, "node 41 does not exist"},
      {rule, {v1, v0}, {x, y}, "custom rule r output 0 is f64[], but its rule computes f64[2]"},
  };
  for (const Case& c : cases) {
    size_t before = g.node_count();
    EXPECT_EQ(error_message([&] { c.rule->check_call(g, c.values, c.operands); }), c.message);
    EXPECT_EQ(error_message([&] { g.custom(c.rule, c.values, c.operands); }), c.message);
    EXPECT_EQ(g.node_count(), before);
  }
}

TEST_F(CustomCalls, OneGroupPerCallNumberedByItsFirstNode) {
  while (g.node_count() < 10) g.scalar_constant(1.0);
  std::shared_ptr<const TensorCustomRule> rule = make_rule();
  std::vector<NodeId> first = g.custom(rule, {v0, v1}, {x, y});
  EXPECT_EQ(first, (std::vector<NodeId>{10, 11}));
  for (size_t i = 0; i < first.size(); ++i) {
    const auto& call = std::get<ops::Custom>(g.node(first[i]).op);
    EXPECT_EQ(call.value, i == 0 ? v0 : v1);
    EXPECT_EQ(call.output, i);
    EXPECT_EQ(call.group, 10u);
    EXPECT_EQ(call.operands, (std::vector<NodeId>{x, y}));
    EXPECT_EQ(call.rule, rule);
    EXPECT_EQ(tensor_op_inputs(g.node(first[i]).op), (std::vector<NodeId>{call.value, x, y}));
  }
  EXPECT_EQ(g.node(first[0]).shape, (Shape{2}));
  EXPECT_EQ(g.node(first[1]).shape, Shape{});

  std::vector<NodeId> second = g.custom(rule, {v0, v1}, {x, y});
  EXPECT_EQ(second, (std::vector<NodeId>{12, 13}));
  EXPECT_EQ(std::get<ops::Custom>(g.node(13).op).group, 12u);
  // Every node of both calls holds the one rule.
  EXPECT_EQ(rule.use_count(), 5);

  EXPECT_EQ(TensorIr::custom_groups(*g.nodes),
            (std::vector<TensorCustomGroup>{{10, {{0, 10}, {1, 11}}}, {12, {{0, 12}, {1, 13}}}}));
}

TEST_F(CustomCalls, NodesCopyTheValueTypeAndWeakFlag) {
  auto rule = std::make_shared<TensorCustomRule>();
  rule->name = "scale";
  NodeId s = rule->forward.input_typed("s", {}, F::F64);
  rule->operand_names = {"s"};
  rule->output_count = 1;
  rule->forward_outputs = {s};
  NodeId weak_value = g.scalar_constant(2.0);
  ASSERT_TRUE(g.node_weak(weak_value));
  NodeId operand = g.input_typed("s", {}, F::F64);
  // The value is checked by dtype and shape only: a weak value passes.
  std::vector<NodeId> ids = g.custom(rule, {weak_value}, {operand});
  const TensorNode& node = g.node(ids[0]);
  EXPECT_TRUE(node.weak);
  EXPECT_EQ(node.dtype, F::F64);
  EXPECT_EQ(node.shape, Shape{});
}

TEST_F(CustomCalls, PushCustomGroup) {
  std::shared_ptr<const TensorCustomRule> rule = make_rule();
  size_t before = g.node_count();
  EXPECT_TRUE(g.push_custom_group(rule, {}, {x, y}).empty());
  EXPECT_EQ(g.node_count(), before);

  // A partial group keeps its members' output indices.
  std::vector<NodeId> ids = g.push_custom_group(rule, {{1, v1}, {2, v0}}, {x, y});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(std::get<ops::Custom>(g.node(ids[0]).op).output, 1u);
  EXPECT_EQ(std::get<ops::Custom>(g.node(ids[1]).op).output, 2u);
  EXPECT_EQ(std::get<ops::Custom>(g.node(ids[1]).op).group, ids[0]);

  // A missing value stops the group; members appended before it stay.
  before = g.node_count();
  EXPECT_EQ(error_message([&] {
              g.push_custom_group(rule, {{0, v0}, {1, 99}}, {x, y});
            }),
            "node 99 does not exist");
  EXPECT_EQ(g.node_count(), before + 1);
}

TEST(CustomQueries, EmptyGraph) {
  TensorIr g;
  g.input_typed("x", {}, F::F64);
  EXPECT_FALSE(g.prefers_reverse_mode());
  EXPECT_FALSE(g.has_reverse_only_custom_rule());
  EXPECT_TRUE(TensorIr::custom_groups(*g.nodes).empty());
}

std::shared_ptr<TensorCustomRule> identity_rule(bool prefer_reverse, bool with_tangent) {
  auto rule = std::make_shared<TensorCustomRule>();
  rule->name = "id";
  NodeId a = rule->forward.input_typed("a", {}, F::F64);
  rule->operand_names = {"a"};
  rule->output_count = 1;
  rule->forward_outputs = {a};
  rule->prefer_reverse = prefer_reverse;
  if (with_tangent) rule->tangent = TensorCustomTangent{};
  return rule;
}

// A graph whose only custom call sits in a fori body nested inside the false
// branch of a conditional.
TensorIr graph_with_nested_call(std::shared_ptr<const TensorCustomRule> rule) {
  TensorIr body;
  NodeId carry = body.input_typed("carry", {}, F::F64);
  NodeId call = body.custom(rule, {carry}, {carry}).front();
  auto fori = std::make_shared<TensorForiExecutionPlan>();
  fori->body.plan = plan_over(body, {call});

  TensorIr branch;
  NodeId c = branch.input_typed("c", {}, F::F64);
  NodeId loop = branch.push_node(ops::Region{std::make_shared<const RegionNode>(
                                     RegionNode{region_kind::Fori{c, fori}, {}, {}})},
                                 {}, F::F64, false);
  TensorIr empty;
  NodeId one = empty.scalar_constant(1.0);
  auto cond = std::make_shared<TensorCondExecutionPlan>();
  cond->on_true.plan = plan_over(empty, {one});
  cond->on_false.plan = plan_over(branch, {loop});

  TensorIr g;
  NodeId p = g.input_typed("p", {}, F::Bool);
  g.push_node(ops::Region{std::make_shared<const RegionNode>(
                  RegionNode{region_kind::Cond{p, cond}, {}, {}})},
              {}, F::F64, false);
  return g;
}

TEST(CustomQueries, ReversePreferenceIsFoundAtAnyDepth) {
  EXPECT_TRUE(graph_with_nested_call(identity_rule(true, true)).prefers_reverse_mode());
  EXPECT_FALSE(graph_with_nested_call(identity_rule(false, true)).prefers_reverse_mode());
}

TEST(CustomQueries, ReverseOnlyRulesAreSoughtAtTopLevelOnly) {
  // Inside a region body only: not found.
  EXPECT_FALSE(graph_with_nested_call(identity_rule(false, false)).has_reverse_only_custom_rule());
  TensorIr g;
  NodeId a = g.input_typed("a", {}, F::F64);
  g.custom(identity_rule(false, true), {a}, {a});
  EXPECT_FALSE(g.has_reverse_only_custom_rule());
  g.custom(identity_rule(false, false), {a}, {a});
  EXPECT_TRUE(g.has_reverse_only_custom_rule());
  EXPECT_FALSE(g.prefers_reverse_mode());
}

TEST(CustomRuleDebug, ListsEveryField) {
  auto rule = identity_rule(true, false);
  rule->name = "my \"rule\"";
  rule->backward_outputs = {0};
  EXPECT_EQ(custom_rule_debug(*rule),
            "TensorCustomRule { name: \"my \\\"rule\\\"\", operand_names: [\"a\"], output_count: "
            "1, forward: " +
                ir_debug(rule->forward) +
                ", forward_outputs: [0], residual_names: [], cotangent_names: [], backward: " +
                ir_debug(rule->backward) +
                ", backward_outputs: [Some(0)], tangent: None, rematerialize: false, "
                "prefer_reverse: true }");
  rule->tangent = TensorCustomTangent{TensorIr(), {std::nullopt, "t"}, {3}, {"o"}};
  const std::string text = custom_rule_debug(*rule);
  EXPECT_NE(text.find("tangent: Some(TensorCustomTangent { graph: " + ir_debug(TensorIr()) +
                      ", tangent_names: [None, Some(\"t\")], outputs: [3], output_names: "
                      "[\"o\"] })"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace karvel::tensor_ir
