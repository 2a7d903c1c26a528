// The listings of a scalar graph: descriptive lines, backend text with its
// attribute and float forms, and the symbolic reverse-mode listing of one
// node, against the texts they must reproduce byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scalar_trace_test_util.h"

namespace karvel::trace {
namespace {

using matrix::testing::message;

// Formats the graph's IR nodes one at a time, in node order, one string per node.
std::vector<std::string> lines(const TraceGraph& graph) {
  std::vector<std::string> out;
  for (const IrNode& node : graph.ir_nodes()) out.push_back(format_backend_text_node(node));
  return out;
}

TEST(TraceGraphListing, BackendTextOfAScaledColumnSum) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 2, 3);
  // Multiplying by a scalar records a constant node with x's 2x3 shape, then the mul.
  TraceMatrix sums = x.try_mul_scalar(2.0).try_sum(0);
  // The powf result is thrown away yet still listed: the listing covers every recorded node, not
  // only those an output reaches.
  sums.try_powf(0.5);
  sums.try_sum(std::nullopt);
  // A whole value such as 2 prints without a fraction, and the sum with no axis prints no
  // attribute braces.
  EXPECT_EQ(lines(graph), (std::vector<std::string>{
                              "%0 = input[name=x] : tensor<2x3xf64>",
                              "%1 = scalar_constant() {value=2} : tensor<2x3xf64>",
                              "%2 = mul(%0, %1) : tensor<2x3xf64>",
                              "%3 = sum(%2) {axis=0} : tensor<1x3xf64>",
                              "%4 = powf(%3) {exponent=0.5} : tensor<1x3xf64>",
                              "%5 = sum(%3) : tensor<1x1xf64>",
                          }));
  // One newline between lines, none after the last.
  std::vector<IrNode> two = graph.ir_nodes();
  two.resize(2);
  // The two lines are joined by a single newline with nothing after the last.
  EXPECT_EQ(lower_text(two),
            "%0 = input[name=x] : tensor<2x3xf64>\n%1 = scalar_constant() {value=2} : "
            "tensor<2x3xf64>");
  // An empty node list lowers to an empty string.
  EXPECT_EQ(lower_text({}), "");
}

TEST(TraceGraphListing, DescribeLines) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 2, 3);
  TraceMatrix y = graph.add_input("y", 2, 3);
  // The constant takes x's shape, yet describe lists no inputs for it and the backend text gives
  // it empty parentheses.
  TraceMatrix c = x.try_scalar_constant(3.0);
  TraceMatrix mask = x.try_gt(y);
  TraceMatrix chosen = TraceMatrix::try_where(mask, x, c);
  std::vector<TraceMatrix> items{x, y};
  TraceMatrix joined = TraceMatrix::try_concat(items, 1);
  joined.try_sum(std::nullopt);
  joined.try_mean(1);
  // A -0.0 exponent keeps its sign and is written "-0".
  chosen.try_powf(-0.0);
  // The transpose in the argument is recorded before the matmul, so it takes id 9 and the matmul
  // id 10.
  x.try_matmul(y.try_transpose());
  y.try_reshape(3, 2).try_cos();
  // Describe writes the absent axis as "None" and a given one as "Some(1)", while the backend text
  // below writes only "{axis=1}".
  EXPECT_EQ(graph.describe(), (std::vector<std::string>{
                                  "0 input x shape=(2, 3)",
                                  "1 input y shape=(2, 3)",
                                  "2 scalar_constant 3 shape=(2, 3)",
                                  "3 gt inputs=[0, 1] shape=(2, 3)",
                                  "4 where inputs=[3, 0, 2] shape=(2, 3)",
                                  "5 concat axis=1 inputs=[0, 1] shape=(2, 6)",
                                  "6 sum axis=None inputs=[5] shape=(1, 1)",
                                  "7 mean axis=Some(1) inputs=[5] shape=(2, 1)",
                                  "8 powf exponent=-0 inputs=[4] shape=(2, 3)",
                                  "9 transpose inputs=[1] shape=(3, 2)",
                                  "10 matmul inputs=[0, 9] shape=(2, 2)",
                                  "11 reshape inputs=[1] shape=(3, 2)",
                                  "12 cos inputs=[11] shape=(3, 2)",
                              }));
  std::vector<std::string> text = lines(graph);
  EXPECT_EQ(text[2], "%2 = scalar_constant() {value=3} : tensor<2x3xf64>");
  EXPECT_EQ(text[4], "%4 = where(%3, %0, %2) : tensor<2x3xf64>");
  EXPECT_EQ(text[5], "%5 = concat(%0, %1) {axis=1} : tensor<2x6xf64>");
  EXPECT_EQ(text[7], "%7 = mean(%5) {axis=1} : tensor<2x1xf64>");
  // The reshape's target shape appears only in the tensor type, not as an attribute.
  EXPECT_EQ(text[11], "%11 = reshape(%1) : tensor<3x2xf64>");
}

TEST(TraceGraphListing, AttributeValuesAndNamelessInputs) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    IrAttrValue value;
    const char* text;
  };
  // Floats print in plain decimal without exponents; 1e-7 and 1e21 are written out in full, and
  // 0.1 prints as 0.1 rather than its longer binary expansion.
  for (const Case& c : std::vector<Case>{{uint64_t{7}, "7"},
                                         {2.0, "2"},
                                         {0.5, "0.5"},
                                         {1e-7, "0.0000001"},
                                         {1e21, "1000000000000000000000"},
                                         {-0.0, "-0"},
                                         {std::nan(""), "NaN"},
                                         {inf, "inf"},
                                         {-inf, "-inf"},
                                         {0.1, "0.1"}}) {
    EXPECT_EQ(format_backend_text_attr(c.value), c.text);
  }
  // An input with no operands, no attributes and no name prints neither parentheses nor braces nor
  // a name bracket.
  IrNode nameless{3, "input", 1, 2, {}, std::nullopt, {}};
  EXPECT_EQ(format_backend_text_node(nameless), "%3 = input : tensor<1x2xf64>");
  IrNode several{4, "op", 1, 1, {0, 1}, std::nullopt, {{"a", uint64_t{1}}, {"b", 0.25}}};
  // Operands are joined by ", ", and attributes keep their given order inside one pair of braces.
  EXPECT_EQ(format_backend_text_node(several), "%4 = op(%0, %1) {a=1, b=0.25} : tensor<1x1xf64>");
}

// Expected form of one listing entry; the id is left out here because expect_listing checks it
// against the entry's position.
struct Entry {
  std::string op;
  std::vector<uint64_t> inputs;
  uint64_t rows, cols;
  std::optional<NodeId> target;
  // target is optional: entries that only feed later entries carry none.
  bool operator==(const AdIrNode& node) const {
    return op == node.op && inputs == node.inputs && rows == node.rows && cols == node.cols &&
           target == node.target;
  }
};

void expect_listing(const std::vector<AdIrNode>& got, const std::vector<Entry>& want) {
  // ASSERT stops the test on a size mismatch, so the loop below never indexes past either vector.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, i);
    // The index and op name streamed on failure name the entry that differs.
    EXPECT_TRUE(want[i] == got[i]) << i << ": " << got[i].op;
  }
}

TEST(TraceGraphListing, VjpListingPerOperation) {
  TraceGraph graph;
  TraceMatrix a = graph.add_input("a", 2, 3);  // 0
  TraceMatrix b = graph.add_input("b", 3, 4);  // 1
  TraceMatrix sum = a.try_add(a);              // 2
  // The seed has the output's shape and targets the output node 2; a appears twice in a + a, so it
  // gets two separate identity entries rather than one merged entry.
  expect_listing(
      graph.vjp_ir_nodes(sum.node_id),
      {{"cotangent_seed", {}, 2, 3, 2}, {"identity", {0}, 2, 3, 0}, {"identity", {0}, 2, 3, 0}});
  TraceMatrix e = a.try_exp();  // 3
  // The exp derivative multiplies the seed by node 3, the exp output itself.
  expect_listing(graph.vjp_ir_nodes(e.node_id),
                 {{"cotangent_seed", {}, 2, 3, 3}, {"mul", {0, 3}, 2, 3, 0}});
  TraceMatrix mean = a.try_mean(1);  // 4
  // Mean over axis 1 of a 2x3 input: the 2x1 seed is broadcast back to 2x3 and scaled by the
  // reciprocal of the 3 columns averaged.
  expect_listing(graph.vjp_ir_nodes(mean.node_id), {{"cotangent_seed", {}, 2, 1, 4},
                                                    {"broadcast", {0}, 2, 3, std::nullopt},
                                                    {"scale_by_3_reciprocal", {1}, 2, 3, 0}});
  TraceMatrix whole = a.try_mean(std::nullopt);  // 5
  // The whole mean averages all 6 elements, so its scale names 6.
  EXPECT_EQ(graph.vjp_ir_nodes(whole.node_id)[2].op, "scale_by_6_reciprocal");
  TraceMatrix product = a.try_matmul(b);  // 6
  // The 4x3 transpose is of b (3x4) and the 3x2 transpose is of a (2x3); a gets seed times b
  // transposed (2x4 by 4x3) and b gets a transposed times seed (3x2 by 2x4).
  expect_listing(graph.vjp_ir_nodes(product.node_id), {{"cotangent_seed", {}, 2, 4, 6},
                                                       {"transpose", {1}, 4, 3, std::nullopt},
                                                       {"matmul", {0, 1}, 2, 3, 0},
                                                       {"transpose", {0}, 3, 2, std::nullopt},
                                                       {"matmul", {3, 0}, 3, 4, 1}});
  std::vector<TraceMatrix> three{a, a.try_sum(0), a};      // 7 is the sum
  TraceMatrix joined = TraceMatrix::try_concat(three, 0);  // 8
  // The 5x3 seed is cut back along axis 0 into pieces of 2, 1 and 2 rows, one per concatenated
  // operand, in operand order and with a repeated.
  expect_listing(graph.vjp_ir_nodes(joined.node_id), {{"cotangent_seed", {}, 5, 3, 8},
                                                      {"slice_axis_0", {0}, 2, 3, 0},
                                                      {"slice_axis_0", {0}, 1, 3, 7},
                                                      {"slice_axis_0", {0}, 2, 3, 0}});
  TraceMatrix quotient = a.try_div(e);  // 9
  // For a over e, a gets the seed divided by e, and e gets the negated seed times a over e
  // squared.
  expect_listing(graph.vjp_ir_nodes(quotient.node_id), {{"cotangent_seed", {}, 2, 3, 9},
                                                        {"div", {0, 3}, 2, 3, 0},
                                                        {"square", {3}, 2, 3, std::nullopt},
                                                        {"mul", {0, 0}, 2, 3, std::nullopt},
                                                        {"div", {3, 2}, 2, 3, std::nullopt},
                                                        {"neg", {4}, 2, 3, 3}});
  TraceMatrix chosen = TraceMatrix::try_where(e, a, sum);  // 10
  // The mask e (node 3) passes the seed to a where it holds and its logical_not passes the seed to
  // sum; the mask itself gets no entry.
  expect_listing(graph.vjp_ir_nodes(chosen.node_id), {{"cotangent_seed", {}, 2, 3, 10},
                                                      {"mul", {0, 3}, 2, 3, 0},
                                                      {"logical_not", {3}, 2, 3, std::nullopt},
                                                      {"mul", {0, 2}, 2, 3, 2}});
  TraceMatrix root = a.try_sqrt();  // 11
  // The sqrt derivative reuses the output node 11: half its reciprocal, times the seed.
  expect_listing(graph.vjp_ir_nodes(root.node_id), {{"cotangent_seed", {}, 2, 3, 11},
                                                    {"reciprocal", {11}, 2, 3, std::nullopt},
                                                    {"scale_by_half", {1}, 2, 3, std::nullopt},
                                                    {"mul", {0, 2}, 2, 3, 0}});
  TraceMatrix cosine = a.try_cos();  // 12
  // Cosine: the sine of a, negated, times the seed.
  expect_listing(graph.vjp_ir_nodes(cosine.node_id), {{"cotangent_seed", {}, 2, 3, 12},
                                                      {"sin", {0}, 2, 3, std::nullopt},
                                                      {"neg", {1}, 2, 3, std::nullopt},
                                                      {"mul", {0, 2}, 2, 3, 0}});
  TraceMatrix tanh = a.try_tanh();  // 13
  // Like exp and sqrt, the tanh derivative reads the tanh output, node 13.
  EXPECT_EQ(graph.vjp_ir_nodes(tanh.node_id)[1].inputs, (std::vector<uint64_t>{13}));
  TraceMatrix difference = a.try_sub(e);  // 14
  // The subtrahend e receives the negated seed.
  EXPECT_EQ(graph.vjp_ir_nodes(difference.node_id)[2].op, "neg");
}

TEST(TraceGraphListing, VjpListingRefusals) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 1);
  TraceMatrix c = x.try_scalar_constant(1);
  TraceMatrix g = x.try_gt(c);
  const std::string refusal =
      "VJP is only implemented for add, sub, mul, div, where, matmul, sum, mean, transpose, "
      "reshape, powf, tanh, exp, log, sqrt, sin, and cos outputs";
  // Inputs, constants and comparisons all get the same refusal text.
  for (NodeId id : {x.node_id, c.node_id, g.node_id}) {
    EXPECT_EQ(message([&] { graph.vjp_ir_nodes(id); }), refusal);
  }
  // Only nodes 0 to 2 exist.
  EXPECT_EQ(message([&] { graph.vjp_ir_nodes(3); }), "output node 3 does not exist");
  // reduction_divisor rejects any axis other than 0 or 1.
  EXPECT_EQ(message([&] { reduction_divisor(2, 3, 4); }), "axis must be 0 or 1, got 4");
  std::vector<TraceNode> broken = graph.nodes();
  // A matmul appended by hand as id 3 whose right operand 9 is past the end; the free vjp_ir_nodes
  // works on this raw list.
  broken.push_back(TraceNode{op::Matmul{0, 9}, 3, 1, 1});
  EXPECT_EQ(message([&] { vjp_ir_nodes(broken, 3); }), "rhs node 9 does not exist");
  broken.push_back(TraceNode{op::Concat{{0, 8}, 0}, 4, 2, 1});
  // Operand 0 exists, so the message names 8, the missing one.
  EXPECT_EQ(message([&] { vjp_ir_nodes(broken, 4); }), "concat input node 8 does not exist");
}

}  // namespace
}  // namespace karvel::trace
