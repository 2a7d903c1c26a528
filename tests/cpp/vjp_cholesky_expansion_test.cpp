// Cholesky derivative nodes and the expansion of the factorisation and of
// whole graphs into primitive operations.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/cholesky/cholesky_expansion.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;

std::vector<double> values_of(const DynamicTensor& t) {
  return t.storage().to_vec();
}

// cholesky_ad checks arity first, then that each operand exists, then that the shapes agree; each
// refusal names the first rule broken.
TEST(CholeskyExpansion, DerivativeNodeChecks) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 3, 3}, TensorDType::F64);
  NodeId small = g.input_typed("s", {3, 3}, TensorDType::F64);
  NodeId tangent = g.input_typed("t", {2, 3, 3}, TensorDType::F32);
  // Arity comes before any operand is looked at.
  EXPECT_EQ(error_message([&] {
              g.cholesky_ad({a, 900, 901, 902}, CholeskyAdKind::Jvp);
            }),
            "invalid Cholesky derivative arity");
  // Two operands are enough for Jvp and Vjp, but Mixed is refused with two, so the arity the node
  // accepts depends on the kind.
  EXPECT_EQ(error_message([&] {
              g.cholesky_ad({a, a}, CholeskyAdKind::Mixed);
            }),
            "invalid Cholesky derivative arity");
  EXPECT_EQ(error_message([&] {
              // Node 900 is reported missing before any shape is compared, so existence is checked
              // ahead of shape agreement.
              g.cholesky_ad({900, a}, CholeskyAdKind::Vjp);
            }),
            "node 900 does not exist");
  EXPECT_EQ(error_message([&] {
              // A [3, 3] operand against a [2, 3, 3] primal is refused: the batch dimension must
              // match, not only the trailing matrix shape.
              g.cholesky_ad({a, small}, CholeskyAdKind::Vjp);
            }),
            "Cholesky derivative operand shape mismatch");
  // Only the three inputs remain, so none of the refused calls appended a node.
  EXPECT_EQ(g.node_count(), 3u);
  // Operand dtypes are not compared: the node takes the primal's.
  NodeId node = g.cholesky_ad({a, tangent}, CholeskyAdKind::Jvp);
  EXPECT_EQ(g.node(node).dtype, TensorDType::F64);
  EXPECT_EQ(g.node(node).shape, (Shape{2, 3, 3}));
  // The derivative node is strong even though its tangent operand is float32.
  EXPECT_FALSE(g.node(node).weak);
}

TEST(CholeskyExpansion, FactorValues) {
  TensorIr g;
  NodeId one = g.input_typed("a", {1, 1}, TensorDType::F64);
  // A 1x1 matrix expands to its square root, so the input 4 factors to 2.
  NodeId root = g.expanded_cholesky(one);
  EXPECT_EQ(values_of(oracle::evaluate(g, root, {{"a", DynamicTensor(Shape{1, 1}, {4.0})}})),
            (std::vector<double>{2.0}));
  // A batch expands each matrix on its own and equals the host factor; the
  // upper triangle is exactly zero.
  TensorIr h;
  NodeId stack = h.input_typed("a", {2, 3, 3}, TensorDType::F64);
  NodeId factor = h.expanded_cholesky(stack);
  NodeId host = h.cholesky(stack);
  // Two symmetric 3x3 matrices whose diagonal entries exceed the absolute sum of the rest of their
  // row, so each has a Cholesky factor.
  DynamicTensor value(Shape{2, 3, 3},
                      {4, 1, 0.5, 1, 5, 0.2, 0.5, 0.2, 6, 9, -1, 2, -1, 7, 0.3, 2, 0.3, 8});
  EXPECT_EQ(h.node(factor).shape, (Shape{2, 3, 3}));
  std::vector<double> expanded = values_of(oracle::evaluate(h, factor, {{"a", value}}));
  std::vector<double> direct = values_of(oracle::evaluate(h, host, {{"a", value}}));
  // The expanded factor agrees with the host node to within 1e-15 at every flat index, and the
  // index is streamed on failure.
  for (size_t i = 0; i < expanded.size(); ++i) EXPECT_NEAR(expanded[i], direct[i], 1e-15) << i;
  for (size_t m = 0; m < 2; ++m) {
    // Flat offsets 1, 2 and 5 of a row-major 3x3 block are (0,1), (0,2) and (1,2), the strict
    // upper triangle, and m * 9 steps to the m-th matrix.
    EXPECT_EQ(expanded[m * 9 + 1], 0.0);
    EXPECT_EQ(expanded[m * 9 + 2], 0.0);
    EXPECT_EQ(expanded[m * 9 + 5], 0.0);
  }
}

// Expanding the whole graph replaces both the factorisation and the derivative node, and still
// evaluates the sum of the two to the same values.
TEST(CholeskyExpansion, WholeGraphHoldsNoCholeskyNode) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 2}, TensorDType::F64);
  NodeId d = g.input_typed("d", {2, 2}, TensorDType::F64);
  NodeId l = g.cholesky(x);
  NodeId j = g.cholesky_ad({x, d}, CholeskyAdKind::Jvp);
  NodeId y = g.add(l, j);
  // This input is appended after every Cholesky node, so the expansion must carry over nodes that
  // follow the expanded ones.
  g.input_typed("late", {1}, TensorDType::F32);
  TensorCholeskyExpansion expanded = g.expand_all_cholesky();
  // remap holds one entry per source node, so any old id such as y can be translated into the
  // expanded graph.
  ASSERT_EQ(expanded.remap.size(), g.node_count());
  for (const TensorNode& node : *expanded.graph.nodes) {
    EXPECT_FALSE(std::holds_alternative<ops::Cholesky>(node.op));
    EXPECT_FALSE(std::holds_alternative<ops::CholeskyAd>(node.op));
  }
  // Inputs keep their names and their order.
  std::vector<std::string> names;
  for (const TensorNode& node : *expanded.graph.nodes) {
    if (auto* input = std::get_if<ops::Input>(&node.op)) names.push_back(input->name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x", "d", "late"}));
  TensorValueMap inputs{{"x", DynamicTensor(Shape{2, 2}, {4, 0, 2, 9})},
                        {"d", DynamicTensor(Shape{2, 2}, {1, 0, 0.5, 2})}};
  std::vector<double> before = values_of(oracle::evaluate(g, y, inputs));
  // The expanded graph is evaluated at remap[y] with the same named inputs; this works only
  // because the input names were kept.
  std::vector<double> after =
      values_of(oracle::evaluate(expanded.graph, expanded.remap[y], inputs));
  for (size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-15) << i;
  // The source graph is untouched.
  EXPECT_TRUE(std::holds_alternative<ops::Cholesky>(g.node(l).op));
}

}  // namespace
}  // namespace karvel::tensor_ir
