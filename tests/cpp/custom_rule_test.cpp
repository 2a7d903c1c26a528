// Building custom differentiation rules with their checks, and splicing their
// forward, tangent and backward graphs into a caller graph.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "plan_test_support.h"
#include "test_util.h"

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using plan_testing::f64;
using plan_testing::values;
using F = TensorDType;

// The pieces of a rule before construction: operands x: f64[2] and m: bool[2],
// outputs x * x (f64[2]) and sum(x) (f64[]), residuals x and m; the backward
// graph reads both residuals and both cotangents and gives a cotangent for x
// only; the tangent graph reads x, its tangent and the first output.
struct RuleParts {
  std::string name = "sq";
  TensorIr forward;
  std::vector<std::string> operand_names = {"x", "m"};
  uint64_t output_count = 2;
  std::vector<NodeId> forward_outputs;
  TensorIr backward;
  std::vector<std::string> residual_names = {"rx", "rm"};
  std::vector<std::string> cotangent_names = {"c0", "c1"};
  std::vector<std::optional<NodeId>> backward_outputs;
  std::optional<TensorCustomTangent> tangent;
  bool rematerialize = false;

  RuleParts() {
    NodeId x = forward.input_typed("x", {2}, F::F64);
    NodeId m = forward.input_typed("m", {2}, F::Bool);
    forward_outputs = {forward.mul(x, x), forward.sum(x), x, m};

    NodeId rx = backward.input_typed("rx", {2}, F::F64);
    NodeId rm = backward.input_typed("rm", {2}, F::Bool);
    NodeId c0 = backward.input_typed("c0", {2}, F::F64);
    NodeId c1 = backward.input_typed("c1", {}, F::F64);
    // 2 x c0 + c1 where the mask holds, else 0.
    NodeId two_x = backward.mul(backward.scalar_constant(2.0), rx);
    NodeId grad = backward.add(backward.mul(two_x, c0), c1);
    backward_outputs = {backward.where_select(rm, grad, backward.scalar_constant(0.0)),
                        std::nullopt};

    TensorCustomTangent t{TensorIr(), {"tx", std::nullopt}, {}, {"y0", "y1"}};
    NodeId px = t.graph.input_typed("x", {2}, F::F64);
    NodeId tx = t.graph.input_typed("tx", {2}, F::F64);
    t.graph.input_typed("y0", {2}, F::F64);
    NodeId dy0 = t.graph.mul(t.graph.mul(t.graph.scalar_constant(2.0), px), tx);
    t.outputs = {dy0, t.graph.sum(tx)};
    tangent = std::move(t);
  }

  TensorCustomRule build() const {
    return TensorCustomRule::create(name, forward, operand_names, output_count, forward_outputs,
                                    backward, residual_names, cotangent_names, backward_outputs,
                                    tangent, rematerialize);
  }
};

TEST(CustomRuleCreate, AcceptsAValidRuleAndDerivesPreferReverse) {
  RuleParts parts;
  TensorCustomRule rule = parts.build();
  EXPECT_EQ(rule.name, "sq");
  EXPECT_EQ(rule.forward_outputs, parts.forward_outputs);
  EXPECT_FALSE(rule.prefer_reverse);
  parts.tangent.reset();
  EXPECT_TRUE(parts.build().prefer_reverse);
}

TEST(CustomRuleCreate, EveryCheckInOrder) {
  using Edit = std::function<void(RuleParts&)>;
  struct Case {
    std::string what;
    Edit edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"operand names are checked before the output count",
       [](RuleParts& p) {
         p.operand_names = {"x", "q\""};
         p.output_count = 0;
       },
       "custom rule sq has no forward input for operand \"q\\\"\""},
      {"no outputs", [](RuleParts& p) { p.output_count = 0; }, "custom rule sq has no outputs"},
      {"forward output count", [](RuleParts& p) { p.forward_outputs.pop_back(); },
       "custom rule sq has 3 forward outputs for 2 outputs and 2 residuals"},
      {"output id out of range", [](RuleParts& p) { p.forward_outputs[1] = 99; },
       "node 99 does not exist"},
      {"bool output, the first one named",
       [](RuleParts& p) {
         p.forward_outputs = {p.forward_outputs[0], 1, 1, 1};
         p.output_count = 3;
         p.residual_names = {"rx"};
         p.cotangent_names = {"c0", "c1", "c2"};
       },
       "custom rule sq output 1 is not floating-point; a custom differentiation rule needs "
       "floating-point outputs"},
      {"cotangent count", [](RuleParts& p) { p.cotangent_names = {"c0"}; },
       "custom rule sq has 1 cotangent inputs for 2 outputs"},
      {"residual out of range", [](RuleParts& p) { p.forward_outputs[3] = 77; },
       "node 77 does not exist"},
      {"residual input shows the input's aval first",
       [](RuleParts& p) {
         TensorIr b;
         b.input_typed("rx", {2}, F::F32);
         p.backward = b;
         p.backward_outputs = {std::nullopt, std::nullopt};
       },
       "custom rule backward residual input \"rx\" is f32[2], expected f64[2]"},
      {"cotangent input",
       [](RuleParts& p) {
         TensorIr b;
         b.input_typed("c1", {1}, F::F64);
         p.backward = b;
         p.backward_outputs = {std::nullopt, std::nullopt};
       },
       "custom rule backward cotangent input \"c1\" is f64[1], expected f64[]"},
      {"backward output count", [](RuleParts& p) { p.backward_outputs.pop_back(); },
       "custom rule sq has 1 backward outputs for 2 operands"},
      {"backward output out of range", [](RuleParts& p) { p.backward_outputs[0] = 55; },
       "node 55 does not exist"},
      {"cotangent of the wrong aval", [](RuleParts& p) { p.backward_outputs[0] = 3; },
       "custom rule sq returns a f64[] cotangent for operand 0, which is f64[2]"},
      {"a cotangent for a bool operand, even of its aval",
       [](RuleParts& p) { p.backward_outputs[1] = 1; },
       "custom rule sq returns a bool[2] cotangent for operand 1, which is bool[2]"},
      {"tangent counts", [](RuleParts& p) { p.tangent->outputs.pop_back(); },
       "custom rule sq has a tangent graph with 2 tangent inputs and 1 outputs for 2 operands and "
       "2 outputs"},
      {"tangent primal",
       [](RuleParts& p) {
         TensorCustomTangent t{TensorIr(), {std::nullopt, std::nullopt}, {}, {}};
         t.graph.input_typed("m", {2}, F::F64);
         NodeId z = t.graph.input_typed("z", {2}, F::F64);
         t.outputs = {z, t.graph.sum(z)};
         p.tangent = t;
       },
       "custom rule tangent primal input \"m\" is f64[2], expected bool[2]"},
      {"tangent input",
       [](RuleParts& p) {
         TensorIr g;
         g.input_typed("tx", {3}, F::F64);
         p.tangent->graph = g;
       },
       "custom rule tangent input \"tx\" is f64[3], expected f64[2]"},
      {"output input count",
       [](RuleParts& p) {
         p.tangent->output_names = {"y0", "y1", "y2"};
       },
       "custom rule sq has a tangent graph with 3 output inputs for 2 outputs"},
      {"tangent of the wrong aval",
       [](RuleParts& p) { std::swap(p.tangent->outputs[0], p.tangent->outputs[1]); },
       "custom rule sq returns a f64[] tangent for output 0, which is f64[2]"},
  };
  for (const Case& c : cases) {
    RuleParts parts;
    c.edit(parts);
    EXPECT_EQ(error_message([&] { parts.build(); }), c.message) << c.what;
  }
}

TEST(CustomRuleCreate, LenientWhereTheGraphsDoNotReadAValue) {
  RuleParts parts;
  // A backward graph without inputs for the residuals or cotangents is fine.
  TensorIr backward;
  backward.input_typed("c0", {2}, F::F64);
  parts.backward = backward;
  parts.backward_outputs = {std::nullopt, std::nullopt};
  // An output name read with the wrong aval is refused; unread ones pass.
  parts.tangent->output_names = {"y0", "y1"};
  EXPECT_EQ(error_message([&] { parts.build(); }), "<no error>");
  parts.tangent->graph.input_typed("y1", {2}, F::F64);
  EXPECT_EQ(error_message([&] { parts.build(); }),
            "custom rule tangent output input \"y1\" is f64[2], expected f64[]");
}

// A caller with x: f64[2] and m: bool[2], and the rule's outputs spliced.
class CustomSplice : public ::testing::Test {
 protected:
  void SetUp() override {
    x = g.input_typed("x", {2}, F::F64);
    m = g.input_typed("m", {2}, F::Bool);
  }

  TensorValueMap inputs() const {
    return {{"x", f64({2}, {1.5, -2.0})},
            {"m", DynamicTensor::from_bool({2}, std::vector<uint8_t>{1, 0})}};
  }

  std::vector<double> eval(NodeId node) const {
    return values(compile_cpu(g, node).evaluate(inputs()));
  }

  TensorIr g;
  NodeId x, m;
};

TEST_F(CustomSplice, ForwardGivesOutputsThenResiduals) {
  TensorCustomRule rule = RuleParts().build();
  std::vector<NodeId> out = rule.splice_forward(g, std::vector<NodeId>{x, m});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(eval(out[0]), (std::vector<double>{2.25, 4.0}));
  EXPECT_EQ(eval(out[1]), (std::vector<double>{-0.5}));
  EXPECT_EQ(out[2], x);  // a residual that is an operand is the operand itself
  EXPECT_EQ(out[3], m);
}

TEST_F(CustomSplice, BackwardGivesOneSlotPerOperand) {
  TensorCustomRule rule = RuleParts().build();
  NodeId c0 = g.input_typed("c0", {2}, F::F64);
  NodeId c1 = g.scalar_constant(0.5);
  std::vector<std::optional<NodeId>> out =
      rule.splice_backward(g, std::vector<NodeId>{x, m}, std::vector<NodeId>{c0, c1});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0].has_value());
  EXPECT_FALSE(out[1].has_value());
  TensorValueMap in = inputs();
  in.insert_or_assign("c0", f64({2}, {1.0, 2.0}));
  // 2 x c0 + c1 where the mask holds.
  EXPECT_EQ(values(compile_cpu(g, *out[0]).evaluate(in)), (std::vector<double>{3.5, 0.0}));
}

TEST_F(CustomSplice, RematerializedResidualsSurviveCompilation) {
  RuleParts parts;
  parts.rematerialize = true;
  TensorCustomRule rule = parts.build();
  NodeId c0 = g.input_typed("c0", {2}, F::F64);
  NodeId c1 = g.input_typed("c1", {}, F::F64);
  const size_t before = g.node_count();
  std::vector<std::optional<NodeId>> out =
      rule.splice_backward(g, std::vector<NodeId>{x, m}, std::vector<NodeId>{c0, c1});
  // The float residual goes through a fresh weak 1.0 and a product; the bool
  // residual is bound directly.
  const TensorNode& one = g.node(before);
  EXPECT_EQ(std::get<ops::ScalarConstant>(one.op).value, 1.0);
  EXPECT_TRUE(one.weak);
  EXPECT_EQ(one.dtype, F::F64);
  EXPECT_EQ(op_debug(g.node(before + 1).op), op_debug(ops::Mul{x, before}));
  EXPECT_EQ(g.node_dtype(before + 1), F::F64);
  EXPECT_EQ(g.node_shape(before + 1), (Shape{2}));
  // The product is what the backward graph reads, and it is still there
  // after plan compilation.
  const TensorExecutionPlan plan = compile_cpu(g, *out[0]);
  bool kept = false;
  for (const TensorNode& node : *plan.nodes) {
    if (const auto* mul = std::get_if<ops::Mul>(&node.op)) {
      const auto* c = std::get_if<ops::ScalarConstant>(&(*plan.nodes)[mul->rhs].op);
      const auto* input = std::get_if<ops::Input>(&(*plan.nodes)[mul->lhs].op);
      kept = kept || (c && c->value == 1.0 && input && input->name == "x");
    }
  }
  EXPECT_TRUE(kept) << plan.lower_text();
  // A residual id out of range.
  EXPECT_EQ(error_message([&] {
              rule.splice_backward(g, std::vector<NodeId>{999, m}, std::vector<NodeId>{c0, c1});
            }),
            "node 999 does not exist");
}

TEST_F(CustomSplice, TangentBindsPresentTangentsAndOutputs) {
  TensorCustomRule rule = RuleParts().build();
  NodeId tx = g.input_typed("tx", {2}, F::F64);
  NodeId tm = g.input_typed("tm", {2}, F::F64);
  std::vector<NodeId> fwd = rule.splice_forward(g, std::vector<NodeId>{x, m});
  std::vector<NodeId> out =
      rule.splice_tangent(g, std::vector<NodeId>{x, m}, std::vector<NodeId>{tx, tm},
                          std::vector<NodeId>{fwd[0], fwd[1]});
  ASSERT_EQ(out.size(), 2u);
  TensorValueMap in = inputs();
  in.insert_or_assign("tx", f64({2}, {1.0, 0.5}));
  EXPECT_EQ(values(compile_cpu(g, out[0]).evaluate(in)), (std::vector<double>{3.0, -2.0}));
  EXPECT_EQ(values(compile_cpu(g, out[1]).evaluate(in)), (std::vector<double>{1.5}));
}

TEST_F(CustomSplice, TangentFailures) {
  RuleParts parts;
  TensorCustomRule rule = parts.build();
  NodeId tx = g.input_typed("tx", {2}, F::F64);
  EXPECT_EQ(error_message([&] {
              rule.splice_tangent(g, std::vector<NodeId>{x, m}, std::vector<NodeId>{tx, tx},
                                  std::vector<NodeId>{x});
            }),
            "custom rule sq tangent reads 2 outputs, got 1");
  // Without output names any number of outputs is accepted.
  parts.tangent->output_names.clear();
  TensorCustomRule unnamed = parts.build();
  EXPECT_EQ(unnamed
                .splice_tangent(g, std::vector<NodeId>{x, m}, std::vector<NodeId>{tx, tx},
                                std::vector<NodeId>{x, x, x})
                .size(),
            2u);
  // A tangent graph input that nothing binds fails as inline does.
  EXPECT_EQ(error_message([&] {
              unnamed.splice_tangent(g, std::vector<NodeId>{x, m}, std::vector<NodeId>{},
                                     std::vector<NodeId>{});
            }),
            "inline leaves callee input \"tx\" unbound");
  parts.tangent.reset();
  EXPECT_EQ(error_message([&] {
              parts.build().splice_tangent(g, std::vector<NodeId>{x, m},
                                           std::vector<NodeId>{tx, tx}, std::vector<NodeId>{});
            }),
            "forward-mode differentiation (jvp, or jacobian in forward mode) of sq is not "
            "supported: it defines only a reverse-mode rule; use karvel.custom_jvp, or a "
            "reverse-mode transform");
}

// Reverse mode of a call to a rematerializing rule: the backward graph reads
// the residual through x * 1.0, which the compiled gradient plan keeps.
TEST(CustomRematerialize, TheProductSurvivesReverseModeAndCompilation) {
  TensorIr forward;
  NodeId fx = forward.input_typed("x", {2}, F::F64);
  TensorIr backward;
  NodeId rx = backward.input_typed("rx", {2}, F::F64);
  NodeId ct = backward.input_typed("ct", {2}, F::F64);
  auto rule = std::make_shared<const TensorCustomRule>(
      TensorCustomRule::create("sine", forward, {"x"}, 1, {forward.sin(fx), fx}, backward, {"rx"},
                               {"ct"}, {backward.mul(ct, backward.cos(rx))}, std::nullopt, true));
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  std::vector<NodeId> spliced = rule->splice_forward(g, std::vector<NodeId>{x});
  NodeId y = g.custom(rule, {spliced[0]}, {x}).front();
  SymbolicVjp vjp = g.symbolic_vjp(y, "seed");
  const TensorExecutionPlan plan = compile_cpu(vjp.graph, vjp.gradients.at("x"));
  bool kept = false;
  for (const TensorNode& node : *plan.nodes) {
    if (const auto* mul = std::get_if<ops::Mul>(&node.op)) {
      const auto* one = std::get_if<ops::ScalarConstant>(&(*plan.nodes)[mul->rhs].op);
      const auto* input = std::get_if<ops::Input>(&(*plan.nodes)[mul->lhs].op);
      kept = kept || (one && one->value == 1.0 && input && input->name == "x");
    }
  }
  EXPECT_TRUE(kept) << plan.lower_text();
  const DynamicTensor gradient =
      plan.evaluate({{"x", f64({2}, {0.5, -1.0})}, {"seed", f64({2}, {2.0, 3.0})}});
  EXPECT_EQ(values(gradient), (std::vector<double>{2.0 * std::cos(0.5), 3.0 * std::cos(-1.0)}));
}

TEST(CustomTangent, WithOutputInputsReplacesTheNames) {
  TensorCustomTangent t{TensorIr(), {std::nullopt}, {}, {"a", "b"}};
  EXPECT_EQ(t.with_output_inputs({"c"}).output_names, (std::vector<std::string>{"c"}));
  EXPECT_EQ(t.output_names, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace karvel::tensor_ir
