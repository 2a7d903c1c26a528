// Evaluating scalar trace graphs: every node up to the output, the release
// of values after their last consumer, the checks of inputs and shapes, and
// the wrapped failures of each operation.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "scalar_trace_test_util.h"

namespace karvel::trace {
namespace {

using matrix::testing::bits;
using matrix::testing::m;
using matrix::testing::message;

// Both roads must agree, failures included.
PyMatrix both(const std::vector<TraceNode>& nodes, NodeId output, const MatrixMap& inputs) {
  // Each error string stays empty while its road succeeds, so comparing the two strings checks at
  // once that both roads fail or succeed together and that any failure texts match.
  std::string all_error, forward_error;
  std::optional<PyMatrix> all, forward;
  try {
    // evaluate_nodes returns the value of every node it evaluated, keyed by node id; only the
    // output's entry is compared with the forward road.
    all = evaluate_nodes(nodes, output, inputs).at(output);
  } catch (const Error& error) {
    all_error = error.what();
  }
  try {
    forward = evaluate_forward_nodes(nodes, output, inputs);
  } catch (const Error& error) {
    forward_error = error.what();
  }
  EXPECT_EQ(all_error, forward_error);
  // The forward road's text was already compared above, so rethrowing the all-nodes text lets
  // message() report one agreed failure.
  if (!all) throw Error(all_error);
  EXPECT_EQ(all->data.size(), forward->data.size());
  for (size_t i = 0; i < all->data.size() && i < forward->data.size(); ++i) {
    // Comparing bit patterns instead of doubles tells -0.0 from +0.0 and makes NaN equal to NaN,
    // so sign and NaN results must agree exactly.
    EXPECT_EQ(bits(all->data[i]), bits(forward->data[i]));
  }
  return *all;
}

TEST(TraceGraphEval, EveryNodeUpToTheOutputIsEvaluated) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 2);
  // y is not an operand of out, yet its absence fails below: every node before the output is
  // evaluated, reached or not.
  graph.add_input("y", 1, 2);
  TraceMatrix out = x.try_add(x.try_scalar_constant(1.0));
  // Recorded after the output, so evaluation stops before it and "later" never needs a matrix.
  graph.add_input("later", 9, 9);
  std::vector<TraceNode> nodes = graph.nodes();
  // An entry such as "unused" that no input node names is ignored; only the missing "y" is
  // reported.
  MatrixMap inputs{{"x", m({{1, 2}})}, {"unused", m({{0}})}};
  EXPECT_EQ(message([&] { both(nodes, out.node_id, inputs); }), "missing input matrix for \"y\"");
  inputs.emplace("y", m({{0, 0}}));
  // out is x plus a constant 1 of x's shape: {1, 2} becomes {2, 3}.
  EXPECT_EQ(both(nodes, out.node_id, inputs).data, (std::vector<double>{2, 3}));
  // The graph holds nodes 0 to 4, so nodes.size() is 5, one past the last id.
  EXPECT_EQ(message([&] { both(nodes, nodes.size(), inputs); }), "output node 5 does not exist");
  // Same two elements in another shape: the input's shape is checked, not only its size.
  inputs.insert_or_assign("y", m({{0}, {0}}));
  EXPECT_EQ(message([&] { both(nodes, out.node_id, inputs); }),
            "input \"y\" shape (2, 1) does not match traced shape (1, 2)");
}

TEST(TraceGraphEval, OperationFailuresNameTheNode) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 2);
  TraceMatrix z = graph.add_input("z", 0, 3);
  // Node 2 divides x by itself; the -0.0 element makes a zero divisor, which is refused even with
  // its sign set.
  TraceMatrix quotient = x.try_div(x);
  TraceMatrix empty_mean = z.try_mean(0);
  TraceMatrix whole_mean = z.try_mean(std::nullopt);
  std::vector<TraceNode> nodes = graph.nodes();
  // z has zero rows, so a mean over axis 0 divides by a row count of 0.
  MatrixMap inputs{{"x", m({{1, -0.0}})}, {"z", PyMatrix::filled(0, 3, 0)}};
  EXPECT_EQ(message([&] { both(nodes, quotient.node_id, inputs); }),
            "failed to evaluate div node 2: division by zero is not supported");
  // The div node still precedes the mean and is evaluated too, so x must lose its zero before the
  // mean's own failure can surface.
  inputs.insert_or_assign("x", m({{1, 2}}));
  EXPECT_EQ(message([&] { both(nodes, empty_mean.node_id, inputs); }),
            "failed to evaluate mean node 3: division by zero scalar is not supported");
  std::vector<TraceNode> skip_mean = nodes;
  // Dropping the axis-0 mean moves the whole mean to index 3; its id is set to match its new
  // position.
  skip_mean.erase(skip_mean.begin() + 3);
  skip_mean[3].id = 3;
  std::get<op::Mean>(skip_mean[3].op).input = 1;
  // Over an empty matrix the whole mean yields NaN instead of the division error the axis mean
  // raised.
  EXPECT_TRUE(std::isnan(both(skip_mean, 3, inputs).data[0]));
}

TEST(TraceGraphEval, ValuesOfEachKind) {
  const double nan = std::nan("");
  TraceGraph graph;
  TraceMatrix a = graph.add_input("a", 2, 2);
  TraceMatrix b = graph.add_input("b", 2, 2);
  MatrixMap inputs{{"a", m({{nan, -0.0}, {2, 3}})}, {"b", m({{1, 1}, {1, 5}})}};
  // graph.nodes() is read on each call, after the argument has recorded its node, so the newly
  // traced output is always in the list.
  auto value = [&](const TraceMatrix& out) { return both(graph.nodes(), out.node_id, inputs); };
  // NaN compares false, so only 2 > 1 gives 1: {nan > 1, -0 > 1, 2 > 1, 3 > 5} is {0, 0, 1, 0}.
  EXPECT_EQ(value(a.try_gt(b)).data, (std::vector<double>{0, 0, 1, 0}));
  // The mask is a itself: NaN counts as true and picks b's 1, while -0.0 counts as false and picks
  // the constant 7.
  EXPECT_EQ(value(TraceMatrix::try_where(a, b, b.try_scalar_constant(7))).data,
            (std::vector<double>{1, 7, 1, 5}));
  // Whole sums start from -0.0; column sums from +0.0.
  TraceGraph zeros;
  TraceMatrix nz = zeros.add_input("z", 2, 2);
  MatrixMap negative{{"z", PyMatrix::filled(2, 2, -0.0)}};
  EXPECT_EQ(bits(both(zeros.nodes(), nz.try_sum(std::nullopt).node_id, negative).data[0]),
            bits(-0.0));
  // Zero bits are the pattern of +0.0.
  EXPECT_EQ(bits(both(zeros.nodes(), nz.try_sum(0).node_id, negative).data[0]), 0u);
  // b times b: row 0 is {1+1, 1+5}, row 1 is {1+5, 1+25}.
  EXPECT_EQ(value(b.try_matmul(b)).data, (std::vector<double>{2, 6, 6, 26}));
  // b is symmetric, so the transpose leaves it unchanged and the row-major 1x4 reshape reads {1,
  // 1, 1, 5}.
  EXPECT_EQ(value(b.try_transpose().try_reshape(1, 4)).data, (std::vector<double>{1, 1, 1, 5}));
  // Exact equality requires the traced power to give the very bits std::pow gives; the same holds
  // for sqrt and log below.
  EXPECT_EQ(value(b.try_powf(0.5)).data[3], std::pow(5.0, 0.5));
  EXPECT_EQ(value(b.try_sqrt()).data[3], std::sqrt(5.0));
  EXPECT_EQ(value(b.try_log()).data[3], std::log(5.0));
  std::vector<TraceMatrix> items{b, a};
  EXPECT_EQ(value(TraceMatrix::try_concat(items, 1)).cols, 4u);
}

TEST(TraceGraphEval, ForwardReleasesValuesAfterTheirLastConsumer) {
  // Node 1 has two consumers (nodes 2 and 3), so it is still held for node 3.
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 1);
  TraceMatrix e = x.try_exp();
  e.try_tanh();
  std::vector<TraceNode> nodes = graph.nodes();
  // A hand-built sin node with id 3 and shape 1x1 reads node 1 again, after tanh (node 2) has used
  // it.
  nodes.push_back(TraceNode{op::Sin{1}, 3, 1, 1});
  MatrixMap inputs{{"x", m({{0.5}})}};
  // The output is sin(exp(0.5)), so node 1's value was kept past node 2; node 2 is still evaluated
  // although the output does not need it.
  EXPECT_EQ(evaluate_forward_nodes(nodes, 3, inputs).data[0], std::sin(std::exp(0.5)));
  // An operand that refers forward has no value yet.
  std::vector<TraceNode> forward_ref = graph.nodes();
  // Node 1 now reads node 2, which comes after it in the list.
  forward_ref[1].op = op::Exp{2};
  EXPECT_EQ(message([&] { evaluate_forward_nodes(forward_ref, 2, inputs); }),
            "node 2 has not been evaluated");
  EXPECT_EQ(message([&] { evaluate_nodes(forward_ref, 2, inputs); }),
            "node 2 has not been evaluated");
  // x * x counts two uses of x.
  TraceGraph sq;
  TraceMatrix s = sq.add_input("s", 1, 1);
  TraceMatrix p = s.try_mul(s);
  // 3 times 3 is 9: both operand slots read node 0.
  EXPECT_EQ(evaluate_forward_nodes(sq.nodes(), p.node_id, {{"s", m({{3}})}}).data[0], 9.0);
}

TEST(TraceGraphEval, ShapeOfEachValueIsChecked) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 2, 3);
  x.try_transpose();
  std::vector<TraceNode> nodes = graph.nodes();
  // The recorded shape of the transpose is overwritten with its input's shape.
  nodes[1].rows = 2;
  nodes[1].cols = 3;
  EXPECT_EQ(message([&] {
              // The transpose of a 2x3 input is 3x2, and each evaluated value is checked against
              // its node's recorded shape, so the overwritten 2x3 is refused.
              evaluate_nodes(nodes, 1, {{"x", PyMatrix::filled(2, 3, 0)}});
            }),
            "node 1 evaluated shape (3, 2) does not match traced shape (2, 3)");
}

}  // namespace
}  // namespace karvel::trace
