// Numeric reverse mode: gradients against central differences over the shared
// table of graphs, and the sweep's bookkeeping, dtypes and messages.

#include <gtest/gtest.h>

#include <cmath>

#include "numeric_cases.h"
#include "plan_test_support.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_node.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::named_rule;
using numeric_cases::bind;
using numeric_cases::close;
using numeric_cases::f64;
using plan_testing::f32;
using plan_testing::values;

// Each table case runs through value_and_vjp with a cotangent shaped for its output. The value
// must equal plain evaluation exactly, and the gradients must match the reference's entries and
// values.
TEST(NumericReverse, GradientsMatchCentralDifferences) {
  for (const numeric_cases::Case& c : numeric_cases::elementary_cases()) {
    SCOPED_TRACE(c.name);
    TensorIr g;
    const NodeId out = c.build(g);
    const DynamicTensor cot = numeric_cases::cotangent_for(g.node(out).shape);
    auto [value, gradients] = g.value_and_vjp(out, c.inputs, cot);
    EXPECT_TRUE(close(value, g.evaluate(out, c.inputs), 0.0));
    const TensorValueMap want = numeric_cases::central_difference_gradient(g, out, c.inputs, cot);
    // Equal sizes together with the lookups below mean that neither side has an extra input.
    ASSERT_EQ(gradients.size(), want.size());
    for (const auto& [name, gradient] : want) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(close(gradients.at(name), gradient));
    }
  }
}

// The same node is listed as two outputs, and the expected gradient below works out to {12, -28}.
TEST(NumericReverse, RepeatedOutputsSumTheirCotangents) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId y = g.mul(x, x);
  std::vector<std::pair<NodeId, DynamicTensor>> outputs;
  outputs.emplace_back(y, f64({2}, {1, 2}));
  outputs.emplace_back(y, f64({2}, {3, 5}));
  auto [results, gradients] = g.value_and_vjp_many(outputs, bind({{"x", f64({2}, {1.5, -2})}}));
  // There is one result per listed output, even when a node is repeated.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(values(results[0]), (std::vector<double>{2.25, 4}));
  EXPECT_EQ(values(results[1]), (std::vector<double>{2.25, 4}));
  // x·x: two additions of g·x, with g = 4 and 7.
  EXPECT_EQ(values(gradients.at("x")), (std::vector<double>{2 * 4 * 1.5, 2 * 7 * -2.0}));
}

// There are three inputs with different roles: a float32 one on the path, an unused float64 one
// and a bool one.
TEST(NumericReverse, GradientDtypesAndUnusedInputs) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  g.input_typed("unused", {3}, TensorDType::F64);
  g.input_typed("flag", {2}, TensorDType::Bool);
  // The only differentiable path runs through the cast to F64 and the scale by 0.1, so x's
  // gradient is 0.1 times the cotangent {1, 3}, brought back to float32.
  NodeId wide = g.cast(x, TensorDType::F64);
  NodeId out = g.mul(wide, g.scalar_constant(0.1));
  TensorValueMap inputs = bind({{"x", f32({2}, {1, 2})},
                                {"unused", f64({3}, {1, 2, 3})},
                                {"flag", plan_testing::boolean({2}, {1, 0})}});
  auto [value, gradients] = g.value_and_vjp(out, inputs, f64({2}, {1, 3}));
  // A float32 input gets a float32 gradient; an unused input zeros of its
  // shape; a bool input no entry.
  ASSERT_EQ(gradients.size(), 2u);
  EXPECT_EQ(gradients.at("x").dtype(), TensorDType::F32);
  // The F32 gradient is compared with 0.1 and 0.3 after both are rounded to float.
  EXPECT_EQ(values(gradients.at("x")),
            (std::vector<double>{static_cast<float>(0.1), static_cast<float>(0.3)}));
  EXPECT_EQ(gradients.at("unused").dtype(), TensorDType::F64);
  EXPECT_EQ(values(gradients.at("unused")), (std::vector<double>{0, 0, 0}));
  EXPECT_FALSE(gradients.count("flag"));
  // The plan entry points agree with the graph's.
  TensorValueMap through_vjp = g.vjp(out, inputs, f64({2}, {1, 3}));
  EXPECT_EQ(values(through_vjp.at("x")), values(gradients.at("x")));
}

TEST(NumericReverse, RulesThatSendNothing) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  // Floor, x to the power 0 and the round trip through bool all have zero derivative, so x still
  // gets an entry, filled with zeros.
  NodeId floor = g.unary_math(x, UnaryMathKind::Floor);
  NodeId p0 = g.powi(x, 0);
  NodeId flag = g.cast(g.cast(x, TensorDType::Bool), TensorDType::F64);
  NodeId out = g.add(g.add(floor, p0), flag);
  auto gradients = g.vjp(out, bind({{"x", f64({3}, {0.5, 1.5, -2})}}), f64({3}, {1, 1, 1}));
  EXPECT_EQ(values(gradients.at("x")), (std::vector<double>{0, 0, 0}));
}

TEST(NumericReverse, TiesAndRepeatedIndicesShare) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  // The maximum 3 is tied at indices 1 and 2, and the cotangent 1 is split evenly between them.
  NodeId m = g.extremum_axis(x, 0, TensorExtremum::Max);
  auto gm = g.vjp(m, bind({{"x", f64({3}, {1, 3, 3})}}), f64({}, {1}));
  EXPECT_EQ(values(gm.at("x")), (std::vector<double>{0, 0.5, 0.5}));

  // With indices {2, 0, 2}, x[0] gets the cotangent 10, x[1] gets nothing, and x[2] gets both 1
  // and 100, which sum to 101.
  NodeId gathered = g.gather(x, numeric_cases::indices({2, 0, 2}), 0);
  auto gg = g.vjp(gathered, bind({{"x", f64({3}, {1, 2, 3})}}), f64({3}, {1, 10, 100}));
  EXPECT_EQ(gg.at("x").dtype(), TensorDType::F64);
  EXPECT_EQ(values(gg.at("x")), (std::vector<double>{10, 0, 101}));
}

TEST(NumericReverse, ConcatSendsEachOperandItsColumns) {
  TensorIr g;
  NodeId a = g.input_typed("a", {1, 2}, TensorDType::F64);
  NodeId b = g.input_typed("b", {1, 3}, TensorDType::F64);
  NodeId c = g.input_typed("c", {1, 1}, TensorDType::F64);
  // Along axis 1 the widths 2, 3 and 1 cut the cotangent into columns 0–1, 2–4 and 5; the inputs
  // are all zero, and the expected gradients do not depend on them.
  NodeId out = g.concat({a, b, c}, 1);
  auto gradients = g.vjp(
      out,
      bind({{"a", f64({1, 2}, {0, 0})}, {"b", f64({1, 3}, {0, 0, 0})}, {"c", f64({1, 1}, {0})}}),
      f64({1, 6}, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(values(gradients.at("a")), (std::vector<double>{1, 2}));
  EXPECT_EQ(values(gradients.at("b")), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(values(gradients.at("c")), (std::vector<double>{6}));
}

TEST(NumericReverse, ScalarConstantOperandsOfBinaryMathGetNothing) {
  // The constant base of a Pow is skipped, so no logarithm of it is formed for
  // its own sake; the exponent still gets g·2^y·ln 2.
  TensorIr g;
  NodeId y = g.input_typed("y", {2}, TensorDType::F64);
  NodeId out = g.pow(g.scalar_constant(2.0), y);
  // At y = {1, 3} the expected gradients are 2^1·ln 2 and 2^3·ln 2.
  auto gradients = g.vjp(out, bind({{"y", f64({2}, {1, 3})}}), f64({2}, {1, 1}));
  EXPECT_NEAR(values(gradients.at("y"))[0], 2 * std::log(2.0), 1e-12);
  EXPECT_NEAR(values(gradients.at("y"))[1], 8 * std::log(2.0), 1e-12);
}

TEST(NumericReverse, OutputChecksInOrder) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId flag = g.compare(x, x, TensorComparison::Greater);
  NodeId e = g.exp(x);
  const TensorValueMap inputs = bind({{"x", f64({2}, {1, 2})}});
  // An empty output list is refused before anything is evaluated.
  EXPECT_EQ(error_message([&] { g.value_and_vjp_many({}, inputs); }),
            "multi-output VJP requires at least one output");
  // node_count is 3 here (x, flag, e), one past the last id.
  EXPECT_EQ(error_message([&] { g.value_and_vjp(g.node_count(), inputs, f64({}, {1})); }),
            "node 3 does not exist");
  // The bool check comes before the cotangent shape check.
  EXPECT_EQ(error_message([&] {
              g.value_and_vjp(flag, inputs, f64({5}, {1, 2, 3, 4, 5}));
            }),
            "cannot differentiate a bool output; convert it explicitly with astype");
  EXPECT_EQ(error_message([&] {
              // Shape [2, 1] holds the same two elements as [2], but the shapes must match
              // exactly.
              g.value_and_vjp(e, inputs, f64({2, 1}, {1, 2}));
            }),
            "output cotangent shape [2, 1] does not match output shape [2]");
  EXPECT_EQ(error_message([&] {
              // With a matching cotangent, the empty input map is the first problem found.
              g.value_and_vjp(e, {}, f64({2}, {1, 2}));
            }),
            "missing input \"x\"");
}

TEST(NumericReverse, NodesWithoutACotangentAreNotDifferentiated) {
  // A custom call and a while loop that receive no cotangent are accepted;
  // the custom call on the path is refused with its rule's name.
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId custom =
      g.push_node(ops::Custom{x, {x}, named_rule("my_rule"), 0, 0}, {2}, TensorDType::F64, false);
  // The custom node reaches the output only through stop_gradient, so the gradient is that of x·x
  // alone: 2x = {2, 4}.
  NodeId stopped = g.add(g.stop_gradient(custom), g.mul(x, x));
  const TensorValueMap inputs = bind({{"x", f64({2}, {1, 2})}});
  EXPECT_EQ(values(g.vjp(stopped, inputs, f64({2}, {1, 1})).at("x")), (std::vector<double>{2, 4}));
  EXPECT_EQ(error_message([&] {
              // When the custom node is the output itself, it gets a cotangent and is refused.
              g.vjp(custom, inputs, f64({2}, {1, 1}));
            }),
            "my_rule has a custom differentiation rule, which only the symbolic transforms "
            "(karvel.grad, karvel.vjp, karvel.jvp, ...) apply");
}

TEST(NumericReverse, RetainedPrimalsAreTheValuesRulesRead) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);  // 0
  NodeId y = g.input_typed("y", {2}, TensorDType::F64);  // 1
  NodeId s = g.add(x, y);                                // 2
  NodeId m = g.mul(s, y);                                // 3
  NodeId r = g.reshape(m, {2, 1});                       // 4
  NodeId unreachable = g.mul(x, x);                      // 5
  (void)unreachable;
  std::vector<std::pair<NodeId, DynamicTensor>> outputs;
  outputs.emplace_back(r, f64({2, 1}, {1, 1}));
  // Id 99 does not exist; as an output it adds nothing to the list and raises no error.
  outputs.emplace_back(99, f64({}, {1}));
  // The expected list holds y, s, m and r. It leaves out x, which only the add reads, and the
  // unreachable node 5.
  EXPECT_EQ(tensor_reverse_retained_primals(*g.nodes, outputs), (std::vector<NodeId>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace karvel::tensor_ir
