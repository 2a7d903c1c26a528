// Batching a custom rule: the batched rule's forward, backward and tangent
// graphs, evaluated on a stack of examples, equal the rule's own graphs
// evaluated example by example (an unmapped operand's cotangent being the
// sum over the examples), and the mapping of every input and output.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plan_test_support.h"
#include "test_util.h"

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace {

using plan_testing::same_bits;
using F = TensorDType;

constexpr uint64_t kBatch = 3;

// Operands x: f64[2] and w: f64[2]; outputs x * w + 1 and sum(w) (which
// reads only w), residuals x * w and w; the backward graph gives
// w * c0 for x and x * w * c0 + c1 for w; the tangent graph computes
// tx * w + x * tw and sum(tw), reading the first output.
TensorCustomRule mixed_rule(bool with_tangent) {
  TensorIr f;
  NodeId x = f.input_typed("x", {2}, F::F64);
  NodeId w = f.input_typed("w", {2}, F::F64);
  NodeId xw = f.mul(x, w);
  std::vector<NodeId> forward_outputs{f.add(xw, f.scalar_constant(1.0)), f.sum(w), xw, w};

  TensorIr b;
  NodeId rxw = b.input_typed("rxw", {2}, F::F64);
  NodeId rw = b.input_typed("rw", {2}, F::F64);
  NodeId c0 = b.input_typed("c0", {2}, F::F64);
  NodeId c1 = b.input_typed("c1", {}, F::F64);
  std::vector<std::optional<NodeId>> backward_outputs{b.mul(rw, c0), b.add(b.mul(rxw, c0), c1)};

  std::optional<TensorCustomTangent> tangent;
  if (with_tangent) {
    TensorCustomTangent t{TensorIr(), {"tx", "tw"}, {}, {"y0", "y1"}};
    NodeId tx0 = t.graph.input_typed("x", {2}, F::F64);
    NodeId tw0 = t.graph.input_typed("w", {2}, F::F64);
    NodeId tx = t.graph.input_typed("tx", {2}, F::F64);
    NodeId tw = t.graph.input_typed("tw", {2}, F::F64);
    NodeId y0 = t.graph.input_typed("y0", {2}, F::F64);
    NodeId d0 = t.graph.add(t.graph.mul(tx, tw0), t.graph.mul(tx0, tw));
    // Reads y0 through a zero product so that the output input is used.
    d0 = t.graph.add(d0, t.graph.mul(t.graph.sub(y0, y0), t.graph.scalar_constant(0.0)));
    t.outputs = {d0, t.graph.sum(tw)};
    tangent = std::move(t);
  }
  return TensorCustomRule::create("mixed", f, {"x", "w"}, 2, forward_outputs, b, {"rxw", "rw"},
                                  {"c0", "c1"}, backward_outputs, tangent, false);
}

DynamicTensor values(Shape shape, double seed) {
  const uint64_t n = element_count(shape);
  std::vector<double> data(n);
  for (uint64_t i = 0; i < n; ++i) data[i] = std::sin(seed + 1.3 * static_cast<double>(i)) * 2.0;
  return DynamicTensor(std::move(shape), std::move(data));
}

DynamicTensor example(const DynamicTensor& stacked, uint64_t b) {
  Shape shape(stacked.shape().begin() + 1, stacked.shape().end());
  return stacked.slice_axis(0, b, 1).reshape(std::move(shape));
}

// Every output of a rule graph by its plan.
std::vector<DynamicTensor> run(const TensorIr& graph, std::vector<NodeId> outputs,
                               const TensorValueMap& inputs) {
  return compile_plan(graph, outputs, false).plan.evaluate_many(inputs);
}

std::vector<NodeId> present(const std::vector<std::optional<NodeId>>& ids) {
  std::vector<NodeId> out;
  for (const auto& id : ids) {
    if (id) out.push_back(*id);
  }
  return out;
}

TEST(CustomBatching, BatchedGraphsEqualTheRuleOnEveryExample) {
  const TensorCustomRule rule = mixed_rule(true);
  // x mapped, w shared by every example.
  const TensorCustomRule batched = rule.batched({true, false}, kBatch);
  EXPECT_EQ(batched.name, "mixed");
  EXPECT_EQ(batched.forward.node_shape(batched.forward.input_node_id("x")), (Shape{kBatch, 2}));
  EXPECT_EQ(batched.forward.node_shape(batched.forward.input_node_id("w")), (Shape{2}));

  const DynamicTensor xs = values({kBatch, 2}, 0.3);
  const DynamicTensor w = values({2}, 1.7);
  const DynamicTensor c0s = values({kBatch, 2}, 2.9);
  const DynamicTensor c1s = values({kBatch}, 4.1);
  const DynamicTensor txs = values({kBatch, 2}, 5.3);
  const DynamicTensor tw = values({2}, 6.7);

  // Forward: both outputs mapped (sum(w) is broadcast), residual x * w
  // mapped, residual w unmapped.
  const std::vector<DynamicTensor> fwd =
      run(batched.forward, batched.forward_outputs, {{"x", xs}, {"w", w}});
  ASSERT_EQ(fwd.size(), 4u);
  EXPECT_EQ(fwd[1].shape(), (Shape{kBatch}));
  EXPECT_EQ(fwd[2].shape(), (Shape{kBatch, 2}));
  EXPECT_EQ(fwd[3].shape(), (Shape{2}));
  EXPECT_EQ(batched.backward.node_shape(batched.backward.input_node_id("rw")), (Shape{2}));
  EXPECT_EQ(batched.backward.node_shape(batched.backward.input_node_id("rxw")), (Shape{kBatch, 2}));

  const std::vector<DynamicTensor> bwd =
      run(batched.backward, present(batched.backward_outputs),
          {{"rxw", fwd[2]}, {"rw", fwd[3]}, {"c0", c0s}, {"c1", c1s}});
  // The unmapped operand's cotangent has its own shape.
  EXPECT_EQ(bwd[1].shape(), (Shape{2}));

  ASSERT_TRUE(batched.tangent.has_value());
  const std::vector<DynamicTensor> tan =
      run(batched.tangent->graph, batched.tangent->outputs,
          {{"x", xs}, {"w", w}, {"tx", txs}, {"tw", tw}, {"y0", fwd[0]}});
  EXPECT_EQ(tan[1].shape(), (Shape{kBatch}));

  double w_cotangent[2] = {0.0, 0.0};
  for (uint64_t b = 0; b < kBatch; ++b) {
    SCOPED_TRACE(b);
    const DynamicTensor x = example(xs, b);
    const std::vector<DynamicTensor> want_fwd =
        run(rule.forward, rule.forward_outputs, {{"x", x}, {"w", w}});
    EXPECT_TRUE(same_bits(example(fwd[0], b), want_fwd[0]));
    EXPECT_TRUE(same_bits(example(fwd[1], b), want_fwd[1]));
    EXPECT_TRUE(same_bits(example(fwd[2], b), want_fwd[2]));
    EXPECT_TRUE(same_bits(fwd[3], want_fwd[3]));
    const std::vector<DynamicTensor> want_bwd = run(rule.backward, present(rule.backward_outputs),
                                                    {{"rxw", want_fwd[2]},
                                                     {"rw", want_fwd[3]},
                                                     {"c0", example(c0s, b)},
                                                     {"c1", example(c1s, b)}});
    EXPECT_TRUE(same_bits(example(bwd[0], b), want_bwd[0]));
    for (uint64_t i = 0; i < 2; ++i) w_cotangent[i] = want_bwd[1].storage().get(i) + w_cotangent[i];
    const std::vector<DynamicTensor> want_tan =
        run(rule.tangent->graph, rule.tangent->outputs,
            {{"x", x}, {"w", w}, {"tx", example(txs, b)}, {"tw", tw}, {"y0", want_fwd[0]}});
    EXPECT_TRUE(same_bits(example(tan[0], b), want_tan[0]));
    EXPECT_TRUE(same_bits(example(tan[1], b), want_tan[1]));
  }
  // The unmapped operand receives the sum of its per-example cotangents.
  EXPECT_TRUE(same_bits(bwd[1], DynamicTensor(Shape{2}, {w_cotangent[0], w_cotangent[1]})));
}

TEST(CustomBatching, MappingOfResidualsAndCotangents) {
  const TensorCustomRule rule = mixed_rule(false);
  // Only w mapped: the cotangent w * c0 for the unmapped x is mapped (c0 is
  // always mapped) and is summed; residual x * w is mapped.
  const TensorCustomRule only_w = rule.batched({false, true}, kBatch);
  EXPECT_EQ(only_w.backward.node_shape(*only_w.backward_outputs[0]), (Shape{2}));
  EXPECT_EQ(only_w.backward.node_shape(*only_w.backward_outputs[1]), (Shape{kBatch, 2}));
  EXPECT_FALSE(only_w.tangent.has_value());
  EXPECT_TRUE(only_w.prefer_reverse);

  // A backward graph whose cotangent ignores every mapped value is broadcast
  // for a mapped operand; an absent backward output stays absent.
  TensorIr f;
  NodeId x = f.input_typed("x", {2}, F::F64);
  NodeId w = f.input_typed("w", {2}, F::F64);
  TensorIr b;
  b.input_typed("c", {2}, F::F64);
  NodeId k = b.input_typed("k", {2}, F::F64);
  TensorCustomRule constant_cotangent =
      TensorCustomRule::create("const", f, {"x", "w"}, 1, {f.add(x, w), w}, b, {"k"}, {"c"},
                               {k, std::nullopt}, std::nullopt, true);
  constant_cotangent.prefer_reverse = false;
  const TensorCustomRule batched = constant_cotangent.batched({true, false}, kBatch);
  EXPECT_EQ(op_debug(batched.backward.node(*batched.backward_outputs[0]).op),
            op_debug(ops::Broadcast{batched.backward.input_node_id("k")}));
  EXPECT_EQ(batched.backward.node_shape(*batched.backward_outputs[0]), (Shape{kBatch, 2}));
  EXPECT_FALSE(batched.backward_outputs[1].has_value());
  // The residual w does not depend on the mapped operand: unbatched.
  EXPECT_EQ(batched.backward.node_shape(batched.backward.input_node_id("k")), (Shape{2}));
  // Flags set by the caller survive, as does rematerialize.
  EXPECT_FALSE(batched.prefer_reverse);
  EXPECT_TRUE(batched.rematerialize);
}

TEST(CustomBatching, OutputsThatIgnoreTheBatchAreBroadcast) {
  TensorIr f;
  NodeId x = f.input_typed("x", {2}, F::F64);
  f.input_typed("u", {}, F::F64);
  TensorCustomTangent t{TensorIr(), {std::nullopt, std::nullopt}, {}, {}};
  NodeId zero = t.graph.push_node(ops::ScalarConstant{0.0}, {}, F::F64, false);
  t.outputs = {t.graph.broadcast_to(zero, {2})};
  TensorCustomRule rule =
      TensorCustomRule::create("flat", f, {"x", "u"}, 1, {f.sqrt(x)}, TensorIr(), {}, {"c"},
                               {std::nullopt, std::nullopt}, t, false);
  // Only u is mapped, which the output never reads.
  const TensorCustomRule batched = rule.batched({false, true}, kBatch);
  const NodeId out = batched.forward_outputs[0];
  EXPECT_EQ(op_debug(batched.forward.node(out).op), op_debug(ops::Broadcast{out - 1}));
  EXPECT_EQ(batched.forward.node_shape(out), (Shape{kBatch, 2}));
  EXPECT_EQ(batched.tangent->graph.node_shape(batched.tangent->outputs[0]), (Shape{kBatch, 2}));
  // Empty output names: the tangent graph gets no output inputs.
  EXPECT_TRUE(batched.tangent->output_names.empty());
  EXPECT_EQ(batched.tangent->graph.input_nodes->size(), 2u);
}

TEST(CustomBatching, FailuresAreBatchingErrors) {
  TensorIr f;
  NodeId x = f.input_typed("x", {2}, F::F64);
  TensorCustomRule rule = TensorCustomRule::create("twice", f, {"x"}, 1, {x}, TensorIr(), {}, {"c"},
                                                   {std::nullopt}, std::nullopt, false);
  // The same operand name twice makes the batched forward graph declare it twice.
  rule.operand_names = {"x", "x"};
  rule.backward_outputs = {std::nullopt, std::nullopt};
  try {
    rule.batched({true, true}, kBatch);
    ADD_FAILURE() << "no error";
  } catch (const BatchingError& error) {
    EXPECT_EQ(error.kind(), BatchingError::Kind::Message);
    EXPECT_STREQ(error.what(), "input \"x\" already exists");
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
