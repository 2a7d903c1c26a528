// The reverse-mode transform as a graph builder: node sequences (the order
// and operands of what it appends), seeds and gradients, pruning, and its
// refusals. Values are checked by the oracle (vjp_oracle_test.cpp).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "test_util.h"

#include "support/error.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using karvel::testing::index_list;
using Requests = std::vector<std::pair<NodeId, SymbolicCotangent>>;

// Flattens a tensor's storage into doubles, so evaluated gradients can be compared with plain
// vector literals.
std::vector<double> values_of(const DynamicTensor& t) {
  return t.storage().to_vec();
}

// Builds a tensor from a shape and its listed values; an empty shape with one value, as used for
// the ct inputs below, gives a scalar.
DynamicTensor f64(Shape shape, std::vector<double> values) {
  return DynamicTensor(std::move(shape), std::move(values));
}

TEST(SymbolicVjp, ProductThenSumListing) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, TensorDType::F32);
  NodeId y = g.input_typed("y", {3}, TensorDType::F32);
  // y of shape {3} broadcasts against x of shape {2, 3} in the mul, so y's gradient must be
  // reduced back over axis 0, which is the sum(%9, axis=0) in the listing.
  NodeId s = g.sum(g.mul(x, y));
  SymbolicVjp v = g.symbolic_vjp(s, "ct");
  EXPECT_EQ(v.graph.lower_text(),
            "%0 = input[name=x] : tensor<2x3xf32>\n"
            "%1 = input[name=y] : tensor<3xf32>\n"
            "%2 = mul(%0, %1) : tensor<2x3xf32>\n"
            "%3 = sum(%2) : tensor<f32>\n"
            "%4 = input[name=ct] : tensor<f32>\n"
            // Sum: the cotangent times ones like the input (strong f32).
            "%5 = constant[value=1] : tensor<f32>\n"
            "%6 = broadcast(%5) : tensor<2x3xf32>\n"
            "%7 = mul(%4, %6) : tensor<2x3xf32>\n"
            // Mul: both products first, cotangent on the left, then the reductions.
            "%8 = mul(%7, %1) : tensor<2x3xf32>\n"
            "%9 = mul(%7, %0) : tensor<2x3xf32>\n"
            "%10 = reshape(%8) : tensor<2x3xf32>\n"
            "%11 = sum(%9, axis=0) : tensor<3xf32>\n"
            "%12 = reshape(%11) : tensor<3xf32>");
  // The forward nodes are rebuilt first and in order, so they keep their ids; the output is %3 and
  // the cotangent input follows it as %4.
  EXPECT_EQ(v.output, 3u);
  EXPECT_EQ(v.cotangent, 4u);
  // Each input name maps to the id of the reshape that ends its gradient: %10 for x and %12 for y.
  EXPECT_EQ(v.gradients, (SymbolicGradients{{"x", 10}, {"y", 12}}));
  // Node 5 is the ones constant of the sum rule; unlike the zero in the divide listing, it is
  // built strong rather than built weak and then cast.
  EXPECT_FALSE(v.graph.node(5).weak);
}

TEST(SymbolicVjp, DivideListingMeetsAFreshWeakZero) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, TensorDType::F32);
  NodeId y = g.input_typed("y", {3}, TensorDType::F32);
  // For q = x / y the x partial is ct / y (%4) and the y partial is 0 - (ct / y) * (x / y) (%9); x
  // / y is built again as %5 rather than reusing %2.
  SymbolicVjp v = g.symbolic_vjp(g.div(x, y), "ct");
  EXPECT_EQ(v.graph.lower_text(),
            "%0 = input[name=x] : tensor<2x3xf32>\n"
            "%1 = input[name=y] : tensor<3xf32>\n"
            "%2 = div(%0, %1) : tensor<2x3xf32>\n"
            "%3 = input[name=ct] : tensor<2x3xf32>\n"
            "%4 = div(%3, %1) : tensor<2x3xf32>\n"
            "%5 = div(%0, %1) : tensor<2x3xf32>\n"
            "%6 = mul(%4, %5) : tensor<2x3xf32>\n"
            "%7 = constant[value=0] : tensor<f64>\n"
            "%8 = cast(%7) : tensor<f32>\n"
            "%9 = sub(%8, %6) : tensor<2x3xf32>\n"
            "%10 = reshape(%4) : tensor<2x3xf32>\n"
            "%11 = sum(%9, axis=0) : tensor<3xf32>\n"
            "%12 = reshape(%11) : tensor<3xf32>");
  // The zero is created as a weak f64 constant and then cast to f32, so it does not widen the f32
  // subtraction.
  EXPECT_TRUE(v.graph.node(7).weak);
}

TEST(SymbolicVjp, WhereMasksEachBranchAndKeepsFloat32) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F32);
  NodeId y = g.input_typed("y", {3}, TensorDType::F32);
  NodeId c = g.compare(x, y, TensorComparison::Greater);
  // x gets ct where the condition holds and zero elsewhere; y gets the reverse. Both branches cast
  // the same zero constant %5, each with its own cast node.
  SymbolicVjp v = g.symbolic_vjp(g.where_select(c, x, y), "ct");
  EXPECT_EQ(v.graph.lower_text(),
            "%0 = input[name=x] : tensor<3xf32>\n"
            "%1 = input[name=y] : tensor<3xf32>\n"
            "%2 = compare(%0, %1, kind=greater) : tensor<3xi1>\n"
            "%3 = where(%2, %0, %1) : tensor<3xf32>\n"
            "%4 = input[name=ct] : tensor<3xf32>\n"
            "%5 = constant[value=0] : tensor<f64>\n"
            "%6 = cast(%5) : tensor<f32>\n"
            "%7 = where(%2, %4, %6) : tensor<3xf32>\n"
            "%8 = cast(%5) : tensor<f32>\n"
            "%9 = where(%2, %8, %4) : tensor<3xf32>\n"
            "%10 = reshape(%7) : tensor<3xf32>\n"
            "%11 = reshape(%9) : tensor<3xf32>");
  // The compare feeds only the bool condition, so no gradient is built for it; the two gradients
  // are the reshapes of the two masked cotangents.
  EXPECT_EQ(v.gradients, (SymbolicGradients{{"x", 10}, {"y", 11}}));
}

TEST(SymbolicVjp, PowiOfOneMultipliesByTheConstantFirst) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  // The rule for x^n builds n * x^(n - 1) and then multiplies by the cotangent, so n = 1 still
  // emits the constant 1 and powi(x, 0).
  SymbolicVjp v = g.symbolic_vjp(g.powi(x, 1), "ct");
  EXPECT_EQ(v.graph.lower_text(),
            "%0 = input[name=x] : tensor<2xf64>\n"
            "%1 = powi(%0, 1) : tensor<2xf64>\n"
            "%2 = input[name=ct] : tensor<2xf64>\n"
            "%3 = constant[value=1] : tensor<f64>\n"
            "%4 = powi(%0, 0) : tensor<2xf64>\n"
            "%5 = mul(%3, %4) : tensor<2xf64>\n"
            "%6 = mul(%2, %5) : tensor<2xf64>\n"
            "%7 = reshape(%6) : tensor<2xf64>");
  // Exponent 0 contributes nothing: the gradient is zeros like the input.
  TensorIr h;
  NodeId z = h.input_typed("x", {2}, TensorDType::F64);
  SymbolicVjp zero = h.symbolic_vjp(h.powi(z, 0), "ct");
  // With exponent 0 there is no product with the cotangent: the gradient is the broadcast at node
  // 4, and ct at node 2 feeds nothing.
  EXPECT_EQ(zero.graph.node_count(), 5u);  // input, powi, ct, then zeros (constant, broadcast)
  EXPECT_EQ(zero.gradients.at("x"), 4u);
}

TEST(SymbolicVjp, SeedsAndTheirSums) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId y = g.mul(x, x);
  TensorValueMap point{{"x", f64({2}, {1.5, -2.0})}};
  // Ones twice: two seeds listed, their sum seeds the output, so every
  // gradient doubles.
  Requests twice;
  twice.emplace_back(y, SymbolicCotangent::ones());
  twice.emplace_back(y, SymbolicCotangent::ones());
  // symbolic_vjp_many takes (output, cotangent) pairs and sums the seeds that target the same
  // output before propagating.
  SymbolicVjpMany many = g.symbolic_vjp_many(twice);
  ASSERT_EQ(many.cotangent_nodes.size(), 2u);
  // After x (%0) and the mul (%1), each ones seed is a constant plus a broadcast, so the seeds end
  // at %3 and %5.
  EXPECT_EQ(many.cotangent_nodes[0], 3u);  // constant, broadcast
  EXPECT_EQ(many.cotangent_nodes[1], 5u);
  std::string text = many.graph.lower_text();
  EXPECT_EQ(text.substr(text.find("%6 =")),
            "%6 = add(%3, %5) : tensor<2xf64>\n"
            // Both contributions of mul(x, x), the lhs one first.
            "%7 = mul(%6, %0) : tensor<2xf64>\n"
            "%8 = mul(%6, %0) : tensor<2xf64>\n"
            "%9 = reshape(%7) : tensor<2xf64>\n"
            "%10 = reshape(%8) : tensor<2xf64>\n"
            "%11 = add(%9, %10) : tensor<2xf64>");
  // Worked: the summed seed is 2 per element, and mul(x, x) contributes 2x twice, for 4x in total:
  // 4 * 1.5 = 6 and 4 * -2 = -8.
  EXPECT_EQ(values_of(oracle::evaluate(many.graph, many.gradients.at("x"), point)),
            (std::vector<double>{6.0, -8.0}));
  // Two different names: two cotangent inputs, summed.
  Requests named;
  named.emplace_back(y, SymbolicCotangent::named("a"));
  named.emplace_back(y, SymbolicCotangent::named("b"));
  SymbolicVjpMany two = g.symbolic_vjp_many(named);
  // Each named seed becomes an input of the new graph, so it can be found by its name.
  EXPECT_EQ(two.graph.input_node_id("a"), two.cotangent_nodes[0]);
  EXPECT_EQ(two.graph.input_node_id("b"), two.cotangent_nodes[1]);
  TensorValueMap fed = point;
  fed.insert_or_assign("a", f64({2}, {1.0, 0.0}));
  fed.insert_or_assign("b", f64({2}, {0.0, 2.0}));
  // Worked: the seed a + b is [1, 2], and the gradient is 2 * seed * x = [2 * 1 * 1.5, 2 * 2 * -2]
  // = [3, -8].
  EXPECT_EQ(values_of(oracle::evaluate(two.graph, two.gradients.at("x"), fed)),
            (std::vector<double>{3.0, -8.0}));
}

TEST(SymbolicVjp, PruningAndTheGradientMap) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId unused = g.input_typed("unused", {3}, TensorDType::F32);
  g.input_typed("mask", {2}, TensorDType::Bool);
  NodeId dead = g.sin(x);
  NodeId y = g.exp(x);
  (void)unused;
  SymbolicVjp v = g.symbolic_vjp(y, "ct");
  // Every input is re-added; bool inputs get no gradient; an input the output
  // does not reach gets zeros of its own shape and dtype.
  EXPECT_EQ(v.graph.input_nodes->size(), 4u);
  // The two entries are x and unused; mask is left out because it is bool.
  ASSERT_EQ(v.gradients.size(), 2u);
  const TensorNode& zeros = v.graph.node(v.gradients.at("unused"));
  EXPECT_EQ(zeros.shape, (Shape{3}));
  EXPECT_EQ(zeros.dtype, TensorDType::F32);
  EXPECT_FALSE(zeros.weak);
  // With pruning the sin node is not rebuilt; without it, it is.
  Requests request;
  request.emplace_back(y, SymbolicCotangent::named("ct"));
  // Passing true prunes. value_nodes is indexed by original node id and holds kNoSymbolicNode for
  // any node that was not rebuilt; sin(x) does not reach y, so it is not rebuilt.
  SymbolicVjpMany pruned = g.symbolic_vjp_many_impl(request, true);
  EXPECT_EQ(pruned.value_nodes[dead], kNoSymbolicNode);
  EXPECT_NE(pruned.value_nodes[y], kNoSymbolicNode);
  // The plain entry point rebuilds every node, so sin(x) gets an id here.
  SymbolicVjpMany full = g.symbolic_vjp_many(request);
  EXPECT_NE(full.value_nodes[dead], kNoSymbolicNode);
  // An output that is itself an input gets its seed as its gradient.
  SymbolicVjp identity = g.symbolic_vjp(x, "ct");
  EXPECT_EQ(identity.gradients.at("x"), identity.cotangent);
}

TEST(SymbolicVjp, PathsWithoutDerivativeGiveZeroGradients) {
  using karvel::testing::error_message;
  struct Row {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, which lets the rows sit in a
    // const array.
    NodeId (*build)(TensorIr&, NodeId);
  };
  const Row rows[] = {
      {"stop_gradient", [](TensorIr& g, NodeId x) { return g.stop_gradient(x); }},
      {"floor", [](TensorIr& g, NodeId x) { return g.unary_math(x, UnaryMathKind::Floor); }},
      {"det_sign", [](TensorIr& g, NodeId x) { return g.linalg(x, LinalgKind::DetSign); }},
      {"bool_cast",
       [](TensorIr& g, NodeId x) {
         // A round trip through Bool cuts every derivative, even though the value comes back as
         // f64.
         return g.cast(g.cast(x, TensorDType::Bool), TensorDType::F64);
       }},
      {"where_condition",
       [](TensorIr& g, NodeId x) {
         // x reaches the result only through the bool condition and a stop_gradient branch, so no
         // path carries a derivative.
         NodeId c = g.compare(x, g.scalar_constant(0.0), TensorComparison::Greater);
         NodeId y = g.stop_gradient(x);
         return g.where_select(c, y, g.scalar_constant(2.0));
       }},
  };
  for (const Row& row : rows) {
    TensorIr g;
    NodeId x = g.input_typed("x", {2, 2}, TensorDType::F64);
    // Summing makes the output a scalar, so ct is fed as a one-value tensor with an empty shape.
    NodeId y = g.sum(row.build(g, x));
    SymbolicVjp v = g.symbolic_vjp(y, "ct");
    TensorValueMap inputs{{"x", f64({2, 2}, {0.5, -1.5, 2.0, 3.0})}, {"ct", f64({}, {1.0})}};
    // row.name is streamed into the failure so a mismatch names the op that failed.
    EXPECT_EQ(values_of(oracle::evaluate(v.graph, v.gradients.at("x"), inputs)),
              (std::vector<double>(4, 0.0)))
        << row.name;
  }
}

TEST(SymbolicVjp, CastCotangentReturnsToTheInputDtype) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  SymbolicVjp v = g.symbolic_vjp(g.cast(x, TensorDType::F64), "ct");
  const TensorNode& gradient = v.graph.node(v.gradients.at("x"));
  // The cotangent arrives as f64 and is cast back to f32 at the end, so the gradient keeps the
  // input's dtype.
  EXPECT_TRUE(std::holds_alternative<ops::Cast>(gradient.op));
  EXPECT_EQ(gradient.dtype, TensorDType::F32);
}

TEST(SymbolicVjp, ConstantExponentBuildsOnlyTheBasePartial) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  NodeId y = g.pow(x, g.scalar_constant(2.0));
  SymbolicVjp v = g.symbolic_vjp(y, "ct");
  // One pow for the value, one for x^(k - 1); no logarithm of the exponent
  // partial and no mask for k >= 1.
  size_t pows = 0, logs = 0, compares = 0;
  // The counts run over every node of the rebuilt graph, forward nodes included; the forward pow
  // is the first of the two.
  for (const TensorNode& node : *v.graph.nodes) {
    // A bool added to a size_t counts 1 for each match.
    if (auto* b = std::get_if<ops::BinaryMath>(&node.op)) pows += b->kind == BinaryMathKind::Pow;
    if (auto* u = std::get_if<ops::UnaryMath>(&node.op)) logs += u->kind == UnaryMathKind::Log;
    compares += std::holds_alternative<ops::Compare>(node.op);
  }
  EXPECT_EQ(pows, 2u);
  EXPECT_EQ(logs, 0u);
  EXPECT_EQ(compares, 0u);
}

TEST(SymbolicVjp, SecondGatherScatterAddsIntoTheFirst) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F64);
  NodeId a = g.gather(x, index_list({0, 2}), 0);
  NodeId b = g.gather(x, index_list({2}), 0);
  NodeId y = g.add(g.sum(a), g.sum(b));
  SymbolicVjp v = g.symbolic_vjp(y, "ct");
  // The later gather (b) is visited first and scatters into a zero base of
  // x's shape and the cotangent's dtype; the earlier one scatters into that
  // result, so no add is pushed.
  const TensorNode& last = v.graph.node(v.gradients.at("x"));
  auto* scatter = std::get_if<ops::ScatterAdd>(&last.op);
  ASSERT_NE(scatter, nullptr);
  // The base of the final scatter is itself a scatter, which shows the two contributions are
  // chained rather than summed.
  EXPECT_TRUE(std::holds_alternative<ops::ScatterAdd>(v.graph.node(scatter->base).op));
  size_t adds_after_seed = 0;
  // The count starts at the seed because the forward add of the two sums lies before it; only
  // nodes built by the backward pass are counted.
  for (NodeId id = v.cotangent; id < v.graph.node_count(); ++id) {
    adds_after_seed += std::holds_alternative<ops::Add>(v.graph.node(id).op);
  }
  EXPECT_EQ(adds_after_seed, 0u);
  TensorValueMap inputs{{"x", f64({3}, {1, 2, 3})}, {"ct", f64({}, {1.0})}};
  // Worked: x[0] is gathered once, x[1] never and x[2] twice, giving [1, 0, 2].
  EXPECT_EQ(values_of(oracle::evaluate(v.graph, v.gradients.at("x"), inputs)),
            (std::vector<double>{1, 0, 2}));
}

TEST(SymbolicVjp, ConcatSlicesAtRunningOffsets) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 1}, TensorDType::F64);
  NodeId b = g.input_typed("b", {2, 3}, TensorDType::F64);
  NodeId y = g.concat({a, b, a}, 1);
  SymbolicVjp v = g.symbolic_vjp(y, "ct");
  std::vector<uint64_t> starts;
  for (const TensorNode& node : *v.graph.nodes) {
    // The slice starts are collected in node order, which follows the concat's operand order.
    if (auto* s = std::get_if<ops::Slice>(&node.op)) starts.push_back(s->start);
  }
  // The widths are 1, 3 and 1 along axis 1, so the running offsets are 0, 0 + 1 = 1 and 1 + 3 = 4.
  EXPECT_EQ(starts, (std::vector<uint64_t>{0, 1, 4}));
  // `a` listed twice gets both slices, added.
  EXPECT_TRUE(std::holds_alternative<ops::Add>(v.graph.node(v.gradients.at("a")).op));
}

TEST(SymbolicVjp, Refusals) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  NodeId mask = g.compare(x, g.scalar_constant(0.0), TensorComparison::Greater);
  // Takes the requests by value so that a brace list like {} can be passed straight in.
  auto many = [&](Requests requests) { return g.symbolic_vjp_many(std::move(requests)); };
  EXPECT_EQ(error_message([&] { many({}); }), "symbolic VJP requires at least one output");
  // g holds only x, the 0.0 constant and the compare, so ids 99 and 7 below are out of range.
  EXPECT_EQ(error_message([&] { g.symbolic_vjp(99, "ct"); }), "node 99 does not exist");
  EXPECT_EQ(error_message([&] { g.symbolic_vjp(mask, "ct"); }),
            "cannot differentiate a bool output; convert it explicitly with astype");
  EXPECT_EQ(error_message([&] { g.symbolic_vjp(x, "x"); }),
            "cotangent input name \"x\" conflicts with an existing input");
  Requests duplicate;
  duplicate.emplace_back(x, SymbolicCotangent::named("c\"t"));
  duplicate.emplace_back(x, SymbolicCotangent::named("c\"t"));
  // The quote in the name is escaped with a backslash in the message.
  EXPECT_EQ(error_message([&] { many(duplicate); }), "duplicate cotangent input name \"c\\\"t\"");
  // The checks run request by request: the second request's bad id is found
  // after the first request's name was accepted.
  Requests order;
  order.emplace_back(x, SymbolicCotangent::named("ct"));
  // Both requests use the name ct, yet the error is about the id, so within a request the id is
  // checked before the name.
  order.emplace_back(7, SymbolicCotangent::named("ct"));
  EXPECT_EQ(error_message([&] { many(order); }), "node 7 does not exist");
}

TEST(SymbolicVjp, RuleRefusals) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F64);
  // The node is pushed directly with its order at the u32 maximum, so the derivative order the
  // rule would build overflows u32 and the transform throws the message below.
  NodeId top = g.push_node(ops::SqrtDerivative{x, UINT32_MAX}, {2}, TensorDType::F64, false);
  EXPECT_EQ(error_message([&] { g.symbolic_vjp(top, "ct"); }),
            "sqrt derivative order overflows u32");
  // Second-order loop nodes are refused when they are rebuilt, so also when
  // no output needs them (no pruning).
  auto refused = [&](RegionKind kind) {
    TensorIr h;
    NodeId carry = h.input_typed("c", {2}, TensorDType::F64);
    NodeId region = h.push_node(
        ops::Region{std::make_shared<const RegionNode>(RegionNode{std::move(kind), {}, {}})}, {2},
        TensorDType::F64, false);
    (void)region;
    Requests request;
    request.emplace_back(carry, SymbolicCotangent::ones());
    // symbolic_vjp_many does not prune, so the unused region is still rebuilt and refused.
    return error_message([&] { h.symbolic_vjp_many(request); });
  };
  // Each second-order region kind is refused with a message that names the kind.
  EXPECT_EQ(refused(region_kind::ForiVjpJvp{0, 0, 0, 0, nullptr, TensorForiVjpTarget::carry(), 1}),
            "symbolic VJP through a Fori VJP JVP result is not implemented");
  EXPECT_EQ(
      refused(region_kind::ScanVjpJvp{0, 0, 0, 0, 0, 0, nullptr, TensorScanVjpTarget::carry(), 1}),
      "symbolic VJP through a Scan VJP JVP result is not implemented");
}

TEST(SymbolicVjp, SecondOrderCholeskyNodesAreExpandedFirst) {
  TensorIr g;
  NodeId a = g.input_typed("a", {2, 2}, TensorDType::F64);
  NodeId d = g.input_typed("d", {2, 2}, TensorDType::F64);
  NodeId mixed = g.cholesky_ad({a, d, d, d}, CholeskyAdKind::Mixed);
  // The expansion's remap decides: an out-of-range output reads "output node".
  EXPECT_EQ(error_message([&] { g.symbolic_vjp(57, "ct"); }), "output node 57 does not exist");
  // An empty request list still gives the plain message, with no expansion error ahead of it.
  EXPECT_EQ(error_message([&] { g.symbolic_vjp_many({}); }),
            "symbolic VJP requires at least one output");
  SymbolicVjp v = g.symbolic_vjp(mixed, "ct");
  // No CholeskyAd node survives into the rebuilt graph; the Mixed node has been expanded into
  // other ops.
  for (const TensorNode& node : *v.graph.nodes) {
    EXPECT_FALSE(std::holds_alternative<ops::CholeskyAd>(node.op));
  }
  Requests request;
  request.emplace_back(mixed, SymbolicCotangent::ones());
  SymbolicVjpMany many = g.symbolic_vjp_many(request);
  // value_nodes is indexed by original id, so it has one entry for each of a, d and the Mixed
  // node.
  EXPECT_EQ(many.value_nodes.size(), 3u);
  // Compares variant indices: original node 0 (a) maps to an Input node in the new graph.
  EXPECT_EQ(many.graph.node(many.value_nodes[0]).op.index(), TensorOp(ops::Input{}).index());
}

}  // namespace
}  // namespace karvel::tensor_ir
