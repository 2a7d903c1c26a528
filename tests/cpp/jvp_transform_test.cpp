// The forward-mode transform and its entry points as a graph builder: node
// sequences, seeds, the checks of the tangent-input maps and the refusals.
// Values are checked by the oracle (jvp_oracle_test.cpp).

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using Names = std::map<std::string, std::string, std::less<>>;
using F = TensorDType;

std::vector<double> values_of(const DynamicTensor& t) {
  return t.storage().to_vec();
}

std::vector<std::string> input_names(const TensorIr& g) {
  std::vector<std::string> names;
  for (const TensorNode& node : *g.nodes) {
    if (auto* input = std::get_if<ops::Input>(&node.op)) names.push_back(input->name);
  }
  return names;
}

TEST(SymbolicJvp, ProductListingWithTheOnesSeed) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, TensorDType::F32);
  NodeId y = g.input_typed("y", {3}, TensorDType::F32);
  auto [graph, value, tangent] = g.symbolic_jvp(g.mul(x, y), "x");
  EXPECT_EQ(graph.lower_text(),
            "%0 = input[name=x] : tensor<2x3xf32>\n"
            "%1 = constant[value=1] : tensor<f32>\n"
            "%2 = broadcast(%1) : tensor<2x3xf32>\n"
            "%3 = input[name=y] : tensor<3xf32>\n"
            "%4 = constant[value=0] : tensor<f32>\n"
            "%5 = broadcast(%4) : tensor<3xf32>\n"
            // Both products precede the value.
            "%6 = mul(%2, %3) : tensor<2x3xf32>\n"
            "%7 = mul(%0, %5) : tensor<2x3xf32>\n"
            "%8 = mul(%0, %3) : tensor<2x3xf32>\n"
            "%9 = add(%6, %7) : tensor<2x3xf32>");
  EXPECT_EQ(value, 8u);
  EXPECT_EQ(tangent, 9u);
  EXPECT_FALSE(graph.node(1).weak);
}

TEST(SymbolicJvp, DivideListing) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2}, TensorDType::F64);
  NodeId b = g.input_typed("b", {2}, TensorDType::F64);
  auto [graph, value, tangent] =
      g.symbolic_jvp_with_tangent_inputs(g.div(a, b), Names{{"a", "da"}, {"b", "db"}});
  EXPECT_EQ(graph.lower_text(),
            "%0 = input[name=a] : tensor<2xf64>\n"
            "%1 = input[name=da] : tensor<2xf64>\n"
            "%2 = input[name=b] : tensor<2xf64>\n"
            "%3 = input[name=db] : tensor<2xf64>\n"
            "%4 = div(%0, %2) : tensor<2xf64>\n"
            "%5 = mul(%4, %3) : tensor<2xf64>\n"
            "%6 = sub(%1, %5) : tensor<2xf64>\n"
            "%7 = div(%6, %2) : tensor<2xf64>");
  EXPECT_EQ(value, 4u);
  EXPECT_EQ(tangent, 7u);
}

TEST(SymbolicJvp, ZeroTangentsAndTheirDtypes) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  NodeId greater = g.greater(x, g.scalar_constant(1.0));
  NodeId flag = g.push_node(ops::ScalarConstant{1.0}, {}, TensorDType::Bool, false);
  NodeId to_bool = g.cast(g.cast(x, TensorDType::Bool), TensorDType::F32);
  NodeId powi0 = g.powi(x, 0);
  NodeId floor = g.unary_math(x, UnaryMathKind::Floor);
  SymbolicJvp jvp = g.symbolic_jvp_many_with_tangent_inputs(
      std::vector<NodeId>{greater, flag, to_bool, powi0, floor}, Names{{"x", "dx"}});
  auto tangent = [&](size_t i) -> const TensorNode& {
    return jvp.graph.node(jvp.tangent_outputs[i]);
  };
  // Comparisons: a weak float64 zero broadcast to the shape, whatever the
  // operands' dtype.
  EXPECT_TRUE(std::holds_alternative<ops::Broadcast>(tangent(0).op));
  EXPECT_EQ(tangent(0).dtype, TensorDType::F64);
  EXPECT_TRUE(tangent(0).weak);
  // A scalar constant: a rank-0 zero of its own dtype and weak flag.
  EXPECT_EQ(tangent(1).dtype, TensorDType::Bool);
  EXPECT_FALSE(tangent(1).weak);
  EXPECT_TRUE(tangent(1).shape.empty());
  // A cast through bool: a step function, zero tangent (reverse mode agrees).
  TensorValueMap inputs{{"x", DynamicTensor::from_f32({2}, {0.5f, -2.0f})},
                        {"dx", DynamicTensor::from_f32({2}, {1.0f, 1.0f})}};
  EXPECT_EQ(values_of(oracle::evaluate(jvp.graph, jvp.tangent_outputs[2], inputs)),
            (std::vector<double>{0.0, 0.0}));
  // powi(x, 0): zeros like the operand; floor: zeros like the value.
  EXPECT_EQ(tangent(3).dtype, TensorDType::F32);
  EXPECT_EQ(values_of(oracle::evaluate(jvp.graph, jvp.tangent_outputs[3], inputs)),
            (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(tangent(4).dtype, TensorDType::F32);
}

TEST(SymbolicJvp, CholeskyDerivativeTangentComesFirst) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 2}, TensorDType::F64);
  NodeId d = g.input_typed("d", {2, 2}, TensorDType::F64);
  NodeId j = g.cholesky_ad({a, d}, CholeskyAdKind::Jvp);
  auto [graph, value, tangent] = g.symbolic_jvp(j, "a");
  EXPECT_LT(tangent, value);
  EXPECT_EQ(std::get<ops::CholeskyAd>(graph.node(tangent).op).kind, CholeskyAdKind::Mixed);
  EXPECT_EQ(std::get<ops::CholeskyAd>(graph.node(value).op).kind, CholeskyAdKind::Jvp);
}

TEST(SymbolicJvp, InputsOrderAndTangentInputs) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  NodeId y = g.input_typed("y", {}, TensorDType::F64);
  g.input_typed("z", {3}, TensorDType::F64);
  NodeId out = g.mul(g.cast(x, TensorDType::F64), y);
  auto [graph, value, tangent] =
      g.symbolic_jvp_with_tangent_inputs(out, Names{{"x", "dx"}, {"y", "dy"}});
  // Each tangent input stands right after its input; z, fed to nothing,
  // is still re-added and has no tangent input.
  EXPECT_EQ(input_names(graph), (std::vector<std::string>{"x", "dx", "y", "dy", "z"}));
  EXPECT_EQ(graph.node(graph.input_node_id("dx")).dtype, TensorDType::F32);
  // The ones seed of a rank-0 input is a single constant, not weak.
  auto [g2, v2, t2] = g.symbolic_jvp(out, "y");
  NodeId ones = 0;
  for (NodeId id = 0; id < g2.node_count(); ++id) {
    if (std::holds_alternative<ops::Input>(g2.node(id).op) &&
        std::get<ops::Input>(g2.node(id).op).name == "y") {
      ones = id + 1;
    }
  }
  EXPECT_TRUE(std::holds_alternative<ops::ScalarConstant>(g2.node(ones).op));
  EXPECT_FALSE(g2.node(ones).weak);
  EXPECT_TRUE(std::holds_alternative<ops::Input>(g2.node(ones + 1).op));
  // A repeated output is listed twice with the same ids.
  SymbolicJvp twice =
      g.symbolic_jvp_many_with_tangent_inputs(std::vector<NodeId>{out, out}, Names{{"x", "dx"}});
  ASSERT_EQ(twice.value_outputs.size(), 2u);
  EXPECT_EQ(twice.value_outputs[0], twice.value_outputs[1]);
  EXPECT_EQ(twice.tangent_outputs[0], twice.tangent_outputs[1]);
  // An input that does not feed the output: its tangent is built from zeros.
  auto [g3, v3, t3] = g.symbolic_jvp(out, "z");
  TensorValueMap inputs{{"x", DynamicTensor::from_f32({2}, {1.0f, 2.0f})},
                        {"y", DynamicTensor(Shape{}, {3.0})},
                        {"z", DynamicTensor(Shape{3}, {1, 2, 3})}};
  EXPECT_EQ(values_of(oracle::evaluate(g3, t3, inputs)), (std::vector<double>{0.0, 0.0}));
}

TEST(SymbolicJvp, EntryPointRefusals) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  g.input_typed("m", {2}, TensorDType::Bool);
  g.input_typed("y", {2}, TensorDType::F64);
  NodeId out = g.exp(x);
  const std::string bool_message =
      "cannot differentiate with respect to bool input \"m\"; bool values have no tangent";
  // The bool check comes before the check of the output.
  EXPECT_EQ(error_message([&] { g.symbolic_jvp(999, "m"); }), bool_message);
  EXPECT_EQ(error_message([&] { g.symbolic_jvp(out, "nope"); }), "input \"nope\" does not exist");
  EXPECT_EQ(error_message([&] { g.symbolic_jvp(999, "nope"); }), "node 999 does not exist");
  auto map = [&](Names names, std::vector<NodeId> outputs = {0}) {
    return error_message([&] { g.symbolic_jvp_many_with_tangent_inputs(outputs, names); });
  };
  EXPECT_EQ(map({}, {}), "symbolic JVP requires at least one tangent input");
  EXPECT_EQ(map({{"x", "dx"}}, {}), "symbolic JVP requires at least one output");
  EXPECT_EQ(map({{"a", "da"}, {"m", "dm"}}), "input \"a\" does not exist");
  EXPECT_EQ(map({{"m", "dm"}}), bool_message);
  EXPECT_EQ(map({{"x", "x"}}), "tangent input name \"x\" conflicts with an existing input");
  EXPECT_EQ(map({{"x", "y"}}), "tangent input name \"y\" conflicts with an existing input");
  EXPECT_EQ(map({{"x", "t"}, {"y", "t"}}), "duplicate tangent input name \"t\"");
  EXPECT_EQ(error_message([&] {
              g.symbolic_jvp_with_tangent_inputs(out, Names{{"x", "dx"}, {"y", "d\ny"}});
            }),
            "<no error>");
  EXPECT_EQ(error_message(
                [&] { g.symbolic_jvp_many_with_seed({}, [](auto&&...) { return std::nullopt; }); }),
            "symbolic JVP requires at least one output");
}

TEST(SymbolicJvp, RuleRefusals) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId top = g.push_node(ops::SqrtDerivative{x, UINT32_MAX}, {2}, TensorDType::F64, false);
  EXPECT_EQ(error_message([&] { g.symbolic_jvp(top, "x"); }),
            "sqrt derivative order overflows u32");
  auto refused = [&](RegionKind kind) {
    TensorIr h;
    h.input_typed("c", {2}, TensorDType::F64);
    NodeId region = h.push_node(
        ops::Region{std::make_shared<const RegionNode>(RegionNode{std::move(kind), {}, {}})}, {2},
        TensorDType::F64, false);
    return error_message([&] { h.symbolic_jvp(region, "c"); });
  };
  EXPECT_EQ(refused(region_kind::ForiJvp{0, 0, nullptr}),
            "symbolic JVP through a Fori JVP result is not implemented");
  EXPECT_EQ(refused(region_kind::ForiVjpJvp{0, 0, 0, 0, nullptr, TensorForiVjpTarget::carry(), 1}),
            "symbolic JVP through a Fori VJP JVP result is not implemented");
  EXPECT_EQ(
      refused(region_kind::ScanVjpJvp{0, 0, 0, 0, 0, 0, nullptr, TensorScanVjpTarget::carry(), 1}),
      "symbolic JVP through a Scan VJP JVP result is not implemented");
}

TEST(SymbolicJvp, BoolOutputsAndSecondOrderCholeskyExpansion) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId mask = g.input_typed("m", {2}, TensorDType::Bool);
  (void)x;
  // A bool output is not refused here; a bool input's tangent is a weak
  // float64 zero of its shape.
  auto [graph, value, tangent] = g.symbolic_jvp(mask, "x");
  EXPECT_EQ(graph.node(value).dtype, TensorDType::Bool);
  EXPECT_EQ(graph.node(tangent).dtype, TensorDType::F64);
  EXPECT_TRUE(graph.node(tangent).weak);
  // A graph with a second-order Cholesky node is expanded before the walk;
  // the expansion's remap decides the out-of-range message.
  TensorIr h;
  NodeId a = h.input_typed("a", {2, 2}, TensorDType::F64);
  NodeId mixed = h.cholesky_ad({a, a, a, a}, CholeskyAdKind::Mixed);
  EXPECT_EQ(error_message([&] { h.symbolic_jvp(40, "a"); }), "output node 40 does not exist");
  auto [expanded, ev, et] = h.symbolic_jvp(mixed, "a");
  for (const TensorNode& node : *expanded.nodes) {
    EXPECT_FALSE(std::holds_alternative<ops::CholeskyAd>(node.op));
  }
}

TEST(SymbolicJvp, InactiveCustomGroupGetsZeroTangents) {
  // A rule with no forward-mode graph: its outputs still get zero tangents
  // when no operand depends on a seeded input.
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId w = g.input_typed("w", {2}, TensorDType::F32);
  NodeId value = g.mul(w, w);
  auto rule = karvel::testing::named_rule("square");
  std::vector<NodeId> call = g.push_custom_group(rule, {{0, value}}, {w});
  NodeId out = g.add(g.cast(call[0], TensorDType::F64), x);
  auto [graph, v, t] = g.symbolic_jvp(out, "x");
  TensorValueMap inputs{{"x", DynamicTensor(Shape{2}, {1, 2})},
                        {"w", DynamicTensor::from_f32({2}, {3.0f, 4.0f})}};
  EXPECT_EQ(values_of(oracle::evaluate(graph, t, inputs)), (std::vector<double>{1.0, 1.0}));
  size_t customs = 0;
  for (const TensorNode& node : *graph.nodes) {
    customs += std::holds_alternative<ops::Custom>(node.op);
  }
  EXPECT_EQ(customs, 1u);
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

// (sin x, cos x) with a backward graph over the residual x.
std::shared_ptr<const TensorCustomRule> sine_cosine_rule(bool with_tangent) {
  TensorIr forward;
  NodeId x = forward.input_typed("x", {2}, F::F64);
  NodeId s = forward.sin(x);
  NodeId c = forward.cos(x);
  TensorIr backward;
  NodeId r = backward.input_typed("r", {2}, F::F64);
  NodeId g0 = backward.input_typed("g0", {2}, F::F64);
  NodeId g1 = backward.input_typed("g1", {2}, F::F64);
  NodeId gradient =
      backward.sub(backward.mul(g0, backward.cos(r)), backward.mul(g1, backward.sin(r)));
  std::optional<TensorCustomTangent> tangent;
  if (with_tangent) {
    TensorIr t;
    NodeId tx = t.input_typed("x", {2}, F::F64);
    NodeId dx = t.input_typed("dx", {2}, F::F64);
    NodeId ts = t.input_typed("s", {2}, F::F64);
    NodeId tc = t.input_typed("c", {2}, F::F64);
    (void)tx;
    NodeId ds = t.mul(dx, tc);
    NodeId dc = t.sub(t.scalar_constant(0.0), t.mul(dx, ts));
    tangent = TensorCustomTangent{t, {"dx"}, {ds, dc}}.with_output_inputs({"s", "c"});
  }
  return std::make_shared<const TensorCustomRule>(
      TensorCustomRule::create("sine_cosine", forward, {"x"}, 2, {s, c, x}, backward, {"r"},
                               {"g0", "g1"}, {gradient}, std::move(tangent), false));
}

TEST(SymbolicCustomGroups, UnusedOutputsAndReverseOnlyRules) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  std::vector<NodeId> call = g.custom(sine_cosine_rule(true), {g.sin(x), g.cos(x)}, {x});
  TensorValueMap point{{"x", DynamicTensor(Shape{2}, {0.3, 1.1})},
                       {"ct", DynamicTensor(Shape{2}, {1.0, 2.0})}};
  // Reverse mode: the unused cos output gets zeros like it as its cotangent.
  SymbolicVjp v = g.symbolic_vjp(call[0], "ct");
  std::vector<double> gradient = values_of(oracle::evaluate(v.graph, v.gradients.at("x"), point));
  EXPECT_DOUBLE_EQ(gradient[0], std::cos(0.3));
  EXPECT_DOUBLE_EQ(gradient[1], 2.0 * std::cos(1.1));
  // Forward mode with only the cos output reachable: one re-pushed member,
  // the sin output its tangent graph reads comes from one forward splice.
  auto [graph, value, tangent] = g.symbolic_jvp(call[1], "x");
  size_t customs = 0;
  for (const TensorNode& node : *graph.nodes) {
    customs += std::holds_alternative<ops::Custom>(node.op);
  }
  EXPECT_EQ(customs, 1u);
  std::vector<double> t = values_of(oracle::evaluate(graph, tangent, point));
  EXPECT_DOUBLE_EQ(t[0], -std::sin(0.3));
  // A reverse-only rule with an active operand fails in forward mode.
  TensorIr h;
  NodeId hx = h.input_typed("x", {2}, F::F64);
  std::vector<NodeId> reverse_only =
      h.custom(sine_cosine_rule(false), {h.sin(hx), h.cos(hx)}, {hx});
  EXPECT_EQ(error_message([&] { h.symbolic_jvp(reverse_only[0], "x"); }),
            "forward-mode differentiation (jvp, or jacobian in forward mode) of sine_cosine is not "
            "supported: it defines only a reverse-mode rule; use karvel.custom_jvp, or a "
            "reverse-mode transform");
}

}  // namespace
}  // namespace karvel::tensor_ir
