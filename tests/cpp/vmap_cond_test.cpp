// Batching of conditionals whose predicate differs per example: both
// branches run and each example takes its own branch's value, checked
// against the branch plans evaluated example by example.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "plan_test_support.h"
#include "test_util.h"

#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;
using plan_testing::same_bits;
using F = TensorDType;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TensorRegion region_of(const TensorIr& body, NodeId out) {
  TensorExecutionPlan plan = compile_region(body, out);
  TensorCaptureShapes captures;
  for (const auto& [name, id] : *plan.input_nodes) captures.emplace(name, (*plan.nodes)[id].shape);
  return TensorRegion{std::move(plan), std::move(captures)};
}

// Branches over a: f32[2], k: f32[2] and m: bool[2]: on_true computes
// where(m, a * k, a), on_false computes a - k.
TensorCondExecutionPlan branches() {
  TensorIr t;
  NodeId ta = t.input_typed("a", {2}, F::F32);
  NodeId tk = t.input_typed("k", {2}, F::F32);
  NodeId tm = t.input_typed("m", {2}, F::Bool);
  NodeId on_true = t.where_select(tm, t.mul(ta, tk), ta);
  TensorIr f;
  NodeId fa = f.input_typed("a", {2}, F::F32);
  NodeId fk = f.input_typed("k", {2}, F::F32);
  NodeId fm = f.input_typed("m", {2}, F::Bool);
  NodeId on_false = f.add(f.sub(fa, fk), f.mul(f.cast(fm, F::F32), f.scalar_constant(0.0)));
  return TensorCondExecutionPlan{region_of(t, on_true), region_of(f, on_false)};
}

// The callee: a conditional on predicate p (dtype as given) over a, k, m.
struct Callee {
  TensorIr graph;
  NodeId p, a, k, m, out;

  explicit Callee(F predicate_dtype) {
    p = graph.input_typed("p", {}, predicate_dtype);
    a = graph.input_typed("a", {2}, F::F32);
    k = graph.input_typed("k", {2}, F::F32);
    m = graph.input_typed("m", {2}, F::Bool);
    out = graph.cond_with_captures(p, branches(), {{"a", a}, {"k", k}, {"m", m}});
  }
};

struct BatchedCond {
  TensorIr caller;
  TensorBatched result;
  size_t first_new;
};

// B = 4; p, a and m mapped, k shared.
BatchedCond batch(const Callee& callee, F predicate_dtype) {
  BatchedCond b;
  NodeId p = b.caller.input_typed("p", {4}, predicate_dtype);
  NodeId a = b.caller.input_typed("a", {4, 2}, F::F32);
  NodeId k = b.caller.input_typed("k", {2}, F::F32);
  NodeId m = b.caller.input_typed("m", {4, 2}, F::Bool);
  b.first_new = b.caller.node_count();
  b.result =
      b.caller
          .inline_batched(callee.graph,
                          {{"p", {p, true}}, {"a", {a, true}}, {"k", {k, false}}, {"m", {m, true}}},
                          4, std::vector<NodeId>{callee.out})
          .front();
  return b;
}

TensorValueMap stacked_inputs(DynamicTensor predicate) {
  return {
      {"p", std::move(predicate)},
      {"a", DynamicTensor::from_f32({4, 2}, {1.5f, -2.0f, 0.25f, 3.0f, -1.0f, 0.5f, 7.0f, 0.1f})},
      {"k", DynamicTensor::from_f32({2}, {0.3f, -4.0f})},
      {"m", DynamicTensor::from_bool({4, 2}, {1, 0, 0, 1, 1, 1, 0, 0})}};
}

DynamicTensor example(const DynamicTensor& stacked, uint64_t b) {
  Shape shape(stacked.shape().begin() + 1, stacked.shape().end());
  return stacked.slice_axis(0, b, 1).reshape(std::move(shape));
}

// The value of example b: the branch its predicate selects, on its captures.
DynamicTensor reference(const TensorValueMap& stacked, uint64_t b, bool on_true) {
  const TensorCondExecutionPlan plan = branches();
  TensorValueMap captures{{"a", example(stacked.at("a"), b)},
                          {"k", stacked.at("k")},
                          {"m", example(stacked.at("m"), b)}};
  return (on_true ? plan.on_true : plan.on_false).plan.execute_cpu(captures);
}

TEST(VmapCond, MappedBoolPredicateSelectsPerExample) {
  Callee callee(F::Bool);
  BatchedCond b = batch(callee, F::Bool);
  EXPECT_TRUE(b.result.mapped);
  EXPECT_EQ(b.caller.node_shape(b.result.node), (Shape{4, 2}));
  EXPECT_EQ(b.caller.node_dtype(b.result.node), F::F32);
  const std::vector<uint8_t> flags = {1, 0, 0, 1};
  TensorValueMap inputs = stacked_inputs(DynamicTensor::from_bool({4}, flags));
  const DynamicTensor got = compile_cpu(b.caller, b.result.node).evaluate(inputs);
  for (uint64_t e = 0; e < 4; ++e) {
    EXPECT_TRUE(same_bits(example(got, e), reference(inputs, e, flags[e] != 0))) << e;
  }
}

TEST(VmapCond, MappedFloatingPredicateMakesNonFiniteExamplesNaN) {
  Callee callee(F::F64);
  BatchedCond b = batch(callee, F::F64);
  TensorValueMap inputs = stacked_inputs(DynamicTensor(Shape{4}, {2.0, 0.0, kNaN, kInf}));
  const DynamicTensor got = compile_cpu(b.caller, b.result.node).evaluate(inputs);
  EXPECT_EQ(got.dtype(), F::F32);
  EXPECT_TRUE(same_bits(example(got, 0), reference(inputs, 0, true)));
  EXPECT_TRUE(same_bits(example(got, 1), reference(inputs, 1, false)));
  for (uint64_t i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(got.storage().get(i))) << i;
}

TEST(VmapCond, OnlyMappedFloatingCapturesAreMasked) {
  Callee callee(F::Bool);
  BatchedCond b = batch(callee, F::Bool);
  const TensorNodeList& nodes = *b.caller.nodes;
  // Per branch: the mask (a reshape of p to [4, 1]), the stopped copy of a
  // and the selection; k (unmapped) and m (bool) are bound directly.
  std::vector<std::pair<NodeId, NodeId>> selections;  // (on_true value, on_false value)
  for (NodeId id = b.first_new; id < nodes.size(); ++id) {
    if (const auto* stop = std::get_if<ops::StopGradient>(&nodes[id].op)) {
      EXPECT_EQ(stop->input, 1u);  // a
      const auto& where = std::get<ops::Where>(nodes[id + 1].op);
      EXPECT_EQ(op_debug(nodes[where.condition].op), op_debug(ops::Reshape{0}));
      EXPECT_EQ(nodes[where.condition].shape, (Shape{4, 1}));
      selections.emplace_back(where.on_true, where.on_false);
      EXPECT_EQ(nodes[id + 1].shape, (Shape{4, 2}));
    }
  }
  ASSERT_EQ(selections.size(), 2u);
  // on_true reads a where the example takes it; on_false where it does not.
  EXPECT_EQ(selections[0].first, 1u);
  EXPECT_EQ(selections[1].second, 1u);
}

// An example that takes on_true gets no derivative from on_false, even where
// on_false's derivative is infinite (sqrt at 0), and the other way round.
TEST(VmapCond, UntakenBranchesContributeNoDerivative) {
  auto branch = [](bool on_true) {
    TensorIr body;
    NodeId a = body.input_typed("a", {2}, F::F64);
    return compile_region(body, on_true ? body.mul(a, body.scalar_constant(3.0)) : body.sqrt(a));
  };
  TensorIr callee;
  NodeId p = callee.input_typed("p", {}, F::Bool);
  NodeId a = callee.input_typed("a", {2}, F::F64);
  NodeId out = callee.cond_with_captures(
      p, TensorCondExecutionPlan::create(branch(true), branch(false)), {{"a", a}});
  TensorIr g;
  NodeId ps = g.input_typed("p", {2}, F::Bool);
  NodeId as = g.input_typed("a", {2, 2}, F::F64);
  const TensorBatched result =
      g.inline_batched(callee, {{"p", {ps, true}}, {"a", {as, true}}}, 2, std::vector{out}).front();
  TensorValueMap inputs{{"p", DynamicTensor::from_bool({2}, {1, 0})},
                        {"a", DynamicTensor(Shape{2, 2}, {0.0, 0.0, 4.0, 0.25})}};
  auto [value, gradients] =
      g.value_and_vjp(result.node, inputs, DynamicTensor::filled({2, 2}, 1.0));
  EXPECT_EQ(plan_testing::values(value), (std::vector<double>{0.0, 0.0, 2.0, 0.5}));
  EXPECT_EQ(plan_testing::values(gradients.at("a")), (std::vector<double>{3.0, 3.0, 0.25, 1.0}));
}

TEST(VmapCond, NodesOfTheWrongKind) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, F::F64);
  NodeId sum = g.add(x, x);
  Callee callee(F::Bool);
  BatchingContext context;
  context.batch_size = 2;
  EXPECT_EQ(error_message([&] { g.push_batched_cond(g.node(sum), context); }),
            "add is not a cond region node");
  EXPECT_EQ(error_message([&] { g.push_batched_loop(callee.graph.node(callee.out), context); }),
            "cond is not a loop region node");
  EXPECT_EQ(error_message([&] { g.push_batched_loop(g.node(sum), context); }),
            "add is not a loop region node");
}

}  // namespace
}  // namespace karvel::tensor_ir
