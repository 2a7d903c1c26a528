// The node shapes of the per-operation batching rules: where unit axes and
// explicit batch axes go, how axis arguments move, how custom groups are
// batched once, and the rules' own failures. Values are checked by the
// differential table in vmap_differential_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace {

using F = TensorDType;

// Batches `build` over inputs declared as (name, example shape, mapped) with
// B = 5 and returns the caller graph and the single result.
struct Batched {
  // Holds one input per spec, in spec order, so the spec at position k is node k; the batched
  // nodes come after them.
  TensorIr caller;
  TensorBatched result;
  // Node count once the inputs exist, so it is the id of the first node the batching adds; tests
  // read that node as the first reshape or broadcast a rule emits.
  size_t first_new = 0;

  const TensorNode& node(NodeId id) const { return caller.node(id); }
  const TensorNode& result_node() const { return caller.node(result.node); }
};

struct Spec {
  std::string name;
  Shape shape;
  // True gives the caller input a leading axis of 5 and binds it as mapped; false binds it
  // unchanged and shared by all examples.
  bool mapped;
};

template <class BuildFn>
Batched batch(const std::vector<Spec>& specs, BuildFn build) {
  TensorIr callee;
  std::vector<NodeId> in;
  // Callee inputs keep the example shape, so the rules see unbatched operands.
  for (const Spec& s : specs) in.push_back(callee.input_typed(s.name, s.shape, F::F64));
  NodeId out = build(callee, in);
  Batched b;
  TensorBatchBindings bindings;
  for (const Spec& s : specs) {
    Shape shape = s.shape;
    // A mapped {2, 3} becomes {5, 2, 3} here.
    if (s.mapped) shape.insert(shape.begin(), 5);
    bindings.insert_or_assign(s.name,
                              TensorBatched{b.caller.input_typed(s.name, shape, F::F64), s.mapped});
  }
  // Taken after the caller inputs exist and before inlining adds any node.
  b.first_new = b.caller.node_count();
  // The batch size 5 must match the leading axis added above; only one output is requested, so
  // front() is the result.
  b.result = b.caller.inline_batched(callee, bindings, 5, std::vector<NodeId>{out}).front();
  return b;
}

TEST(VmapRules, BroadcastFamilyPadsMappedOperandsOnly) {
  Batched add = batch({{"x", {3}, true}, {"y", {2, 3}, false}},
                      [](TensorIr& g, auto& in) { return g.add(in[0], in[1]); });
  // x {5, 3} is reshaped to {5, 1, 3} so its rank is the batch axis plus y's rank of 2; y (node 1)
  // is used as is, since broadcasting pads it on the left to {5, 2, 3}.
  EXPECT_EQ(add.node(add.first_new).shape, (Shape{5, 1, 3}));
  EXPECT_EQ(op_debug(add.result_node().op), op_debug(ops::Add{add.first_new, 1}));
  EXPECT_EQ(add.result_node().shape, (Shape{5, 2, 3}));

  // Matmul: the batch is one more leading batch dimension.
  Batched left = batch({{"a", {2, 3}, true}, {"b", {3, 4}, false}},
                       [](TensorIr& g, auto& in) { return g.matmul(in[0], in[1]); });
  // The left operand {5, 2, 3} already has the batch as a leading dimension, so only the matmul
  // node is added.
  EXPECT_EQ(left.caller.node_count(), left.first_new + 1);
  EXPECT_EQ(left.result_node().shape, (Shape{5, 2, 4}));
  Batched right = batch({{"a", {7, 2, 3}, false}, {"b", {3, 4}, true}},
                        [](TensorIr& g, auto& in) { return g.matmul(in[0], in[1]); });
  // {5, 3, 4} becomes {5, 1, 3, 4}: the unit axis lines up with the 7 of the unmapped left
  // operand, giving {5, 7, 2, 4}.
  EXPECT_EQ(right.node(right.first_new).shape, (Shape{5, 1, 3, 4}));
  EXPECT_EQ(right.result_node().shape, (Shape{5, 7, 2, 4}));

  // Broadcast: the target is [B, old target...].
  Batched wide = batch({{"x", {3}, true}}, [](TensorIr& g, auto& in) {
    return g.broadcast_to(in[0], {2, 3});
  });
  // x {5, 3} gets the unit axis first, then is broadcast to the target {5, 2, 3}.
  EXPECT_EQ(wide.node(wide.first_new).shape, (Shape{5, 1, 3}));
  EXPECT_EQ(wide.result_node().shape, (Shape{5, 2, 3}));
}

TEST(VmapRules, AxisArgumentsMovePastTheBatchAxis) {
  struct Case {
    std::string what;
    std::function<NodeId(TensorIr&, const std::vector<NodeId>&)> build;
    std::string op;
    Shape shape;
  };
  auto index = [](std::vector<uint64_t> v) { return karvel::testing::index_list(std::move(v)); };
  const std::vector<Case> cases = {
      {"transpose",
       [](TensorIr& g, auto& in) {
         // Axes [1, 0] become [0, 2, 1]: the batch axis stays first and each old axis moves up by
         // one.
         return g.transpose(in[0], std::vector<int64_t>{1, 0});
       },
       "Transpose { input: 1, axes: [0, 2, 1] }",
       {5, 3, 2}},
      {"sum_axis",
       [](TensorIr& g, auto& in) { return g.sum_axis(in[0], 1); },
       "SumAxis { input: 1, axis: 2 }",
       {5, 2}},
      {"extremum",
       [](TensorIr& g, auto& in) { return g.extremum_axis(in[0], 0, TensorExtremum::Min); },
       "ExtremumAxis { input: 1, axis: 1, kind: Min }",
       {5, 3}},
      {"cumsum",
       [](TensorIr& g, auto& in) { return g.cumsum(in[0], 0, true); },
       "CumSum { input: 1, axis: 1, reverse: true }",
       {5, 2, 3}},
      {"slice",
       [](TensorIr& g, auto& in) { return g.slice(in[0], 1, 1, 2); },
       "Slice { input: 1, axis: 2, start: 1, length: 2 }",
       {5, 2, 2}},
      {"pad_slice",
       [](TensorIr& g, auto& in) {
         // The target {4, 3} along axis 0 at start 1 becomes the shape {5, 4, 3} along axis 1.
         return g.pad_slice(in[0], {4, 3}, 0, 1);
       },
       "PadSlice { input: 1, axis: 1, start: 1 }",
       {5, 4, 3}},
      {"gather",
       [index](TensorIr& g, auto& in) {
         // The index list is kept unchanged; only the axis moves from 1 to 2.
         return g.gather(in[0], index({2, 2}), 1);
       },
       "Gather { input: 1, indices: [2, 2], axis: 2 }",
       {5, 2, 2}},
  };
  for (const Case& c : cases) {
    // The unused unmapped u takes node 0, so the mapped x is node 1, which every expected string
    // names as its input; build sees only x.
    Batched b = batch({{"u", {1}, false}, {"x", {2, 3}, true}},
                      [&](TensorIr& g, auto& in) { return c.build(g, {in[1]}); });
    EXPECT_EQ(op_debug(b.result_node().op), c.op) << c.what;
    EXPECT_EQ(b.result_node().shape, c.shape) << c.what;
  }
}

TEST(VmapRules, FullReductionsFlattenEachExample) {
  Batched sum = batch({{"x", {2, 3}, true}}, [](TensorIr& g, auto& in) { return g.sum(in[0]); });
  // Reshape of node 0 turns {5, 2, 3} into {5, 6}, keeping the examples apart; the SumAxis over
  // axis 1 then leaves one sum per example, shape {5}.
  EXPECT_EQ(op_debug(sum.node(sum.first_new).op), op_debug(ops::Reshape{0}));
  EXPECT_EQ(sum.node(sum.first_new).shape, (Shape{5, 6}));
  EXPECT_EQ(op_debug(sum.result_node().op), op_debug(ops::SumAxis{sum.first_new, 1}));
  EXPECT_EQ(sum.result_node().shape, (Shape{5}));
  Batched mean = batch({{"x", {4}, true}}, [](TensorIr& g, auto& in) { return g.mean(in[0]); });
  // Mean reduces axis 1 of the first new node, as the sum does.
  EXPECT_EQ(op_debug(mean.result_node().op), op_debug(ops::MeanAxis{mean.first_new, 1}));
}

TEST(VmapRules, OperationsWithoutBroadcastingGetExplicitBatchAxes) {
  Batched concat = batch({{"x", {2, 3}, true}, {"y", {1, 3}, false}}, [](TensorIr& g, auto& in) {
    return g.concat({in[1], in[0]}, 0);
  });
  // Concat does not broadcast, so the unmapped y (node 1, {1, 3}) is broadcast explicitly to {5,
  // 1, 3}; axis 0 becomes 1 and the order y, x is kept, giving 1 + 2 = 3 rows.
  const TensorNode& spread = concat.node(concat.first_new);
  EXPECT_EQ(op_debug(spread.op), op_debug(ops::Broadcast{1}));
  EXPECT_EQ(spread.shape, (Shape{5, 1, 3}));
  EXPECT_EQ(op_debug(concat.result_node().op), op_debug(ops::Concat{{concat.first_new, 0}, 1}));
  EXPECT_EQ(concat.result_node().shape, (Shape{5, 3, 3}));

  Batched solve = batch({{"m", {2, 2}, true}, {"r", {2, 1}, false}},
                        [](TensorIr& g, auto& in) { return g.solve(in[0], in[1]); });
  // The unmapped right-hand side r (node 1) gets an explicit batch axis, while the mapped m (node
  // 0) is used directly.
  EXPECT_EQ(op_debug(solve.node(solve.first_new).op), op_debug(ops::Broadcast{1}));
  EXPECT_EQ(op_debug(solve.result_node().op), op_debug(ops::Solve{0, solve.first_new}));

  auto idx = karvel::testing::index_list({1});
  Batched scatter = batch(
      {{"b", {3}, false}, {"u", {1}, false}, {"w", {1}, true}},
      [&](TensorIr& g, auto& in) { return g.scatter_add(in[0], g.mul(in[1], in[2]), idx, 0); });
  // Only the base b is unmapped: its broadcast is the node just before the scatter, and the
  // batched product is the node before that; the indices are unchanged and axis 0 becomes 1.
  EXPECT_EQ(op_debug(scatter.node(scatter.result.node - 1).op), op_debug(ops::Broadcast{0}));
  EXPECT_EQ(op_debug(scatter.result_node().op),
            op_debug(ops::ScatterAdd{scatter.result.node - 1, scatter.result.node - 2, idx, 1}));
}

TEST(VmapRules, CustomGroupsAreBatchedOnce) {
  TensorIr forward;
  NodeId x = forward.input_typed("x", {2}, F::F64);
  auto rule = std::make_shared<const TensorCustomRule>(
      TensorCustomRule::create("pair", forward, {"x"}, 2, {forward.sin(x), forward.cos(x)},
                               TensorIr(), {}, {"c0", "c1"}, {std::nullopt}, std::nullopt, false));
  TensorIr callee;
  NodeId cx = callee.input_typed("x", {2}, F::F64);
  NodeId k = callee.input_typed("k", {2}, F::F64);
  std::vector<NodeId> values = rule->splice_forward(callee, std::vector<NodeId>{cx});
  // The second value does not depend on the mapped operand: it is broadcast.
  std::vector<NodeId> calls = callee.custom(rule, {values[0], k}, {cx});

  TensorIr caller;
  NodeId stack = caller.input_typed("x", {5, 2}, F::F64);
  NodeId shared = caller.input_typed("k", {2}, F::F64);
  // x is bound mapped and k shared; both custom outputs are requested together.
  auto out = caller.inline_batched(callee, {{"x", {stack, true}}, {"k", {shared, false}}}, 5,
                                   std::vector<NodeId>(calls));
  const auto& first = std::get<ops::Custom>(caller.node(out[0].node).op);
  const auto& second = std::get<ops::Custom>(caller.node(out[1].node).op);
  // Both batched outputs name the first one's node as their group, so the group was batched once,
  // not per output.
  EXPECT_EQ(first.group, out[0].node);
  EXPECT_EQ(second.group, out[0].node);
  EXPECT_EQ(first.rule, second.rule);
  // The batched group uses a new rule, shared by both outputs and distinct from the original.
  EXPECT_NE(first.rule, rule);
  EXPECT_EQ(first.operands, (std::vector<NodeId>{stack}));
  // The new rule's forward graph works on the batched shape {5, 2}.
  EXPECT_EQ(first.rule->forward.node_shape(first.rule->forward_outputs[0]), (Shape{5, 2}));
  // The second output's value came from k, which does not depend on x, so it becomes a broadcast
  // of the shared input to {5, 2}.
  EXPECT_EQ(op_debug(caller.node(second.value).op), op_debug(ops::Broadcast{shared}));
  EXPECT_EQ(caller.node_shape(out[1].node), (Shape{5, 2}));
  EXPECT_EQ(second.output, 1u);
}

TEST(VmapRules, RuleFailures) {
  TensorIr callee;
  NodeId x = callee.input_typed("x", {2}, F::F64);
  NodeId y = callee.sqrt(x);
  NodeId z = callee.sum_axis(x, 0);
  BatchingContext context;
  context.batch_size = 3;
  // Every flag is set; the caller is empty, so no callee node has a caller counterpart and any
  // rule that reads an operand fails its lookup of node 0 (x).
  context.mapped = {true, true, true};
  TensorIr caller;
  // Returns what() of the BatchingError that push_batched throws, after checking its kind is
  // Message, or "<no error>" if nothing is thrown; other exceptions leave the test.
  auto message = [&](const TensorNode& node) {
    try {
      caller.push_batched(node, callee, context);
    } catch (const BatchingError& error) {
      EXPECT_EQ(error.kind(), BatchingError::Kind::Message);
      return std::string(error.what());
    }
    return std::string("<no error>");
  };
  // Input and constant nodes have no operand, so no rule can batch them.
  EXPECT_EQ(message(callee.node(x)), "input has no operand and cannot depend on a mapped input");
  EXPECT_EQ(message(TensorNode{ops::ScalarConstant{1.0}, {}, F::F64, true}),
            "constant has no operand and cannot depend on a mapped input");
  // The unary family reports through the operation remap, the others through
  // the vmap remap.
  EXPECT_EQ(message(callee.node(y)), "node 0 is missing from execution plan remap");
  EXPECT_EQ(message(callee.node(z)), "node 0 is missing from the vmap remap");
}

}  // namespace
}  // namespace karvel::tensor_ir
