// The vmap layout bookkeeping: signatures, axis moves between public and
// canonical layout, the batched-result check and the per-example HVP graph.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/error.h"
#include "tensor_ir/plan.h"
#include "transforms/vmap.h"

namespace karvel::transforms {
namespace {

using tensor_ir::TensorDType;
using tensor_ir::TensorIr;
using tensor_trace::TensorTraceGraph;

std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

// normalize_vmap_axis accepts axes from -rank to rank - 1 and adds rank to negatives, so -1 with
// rank 3 gives 2. The last argument only labels the message.
TEST(TransformsVmapSignature, NormalisesAxesAgainstExampleRankPlusOne) {
  EXPECT_EQ(normalize_vmap_axis(-1, 3, "x"), 2u);
  EXPECT_EQ(normalize_vmap_axis(0, 1, "out_axes"), 0u);
  EXPECT_EQ(message_of([] { normalize_vmap_axis(3, 3, "x"); }),
            "x axis 3 is out of bounds for rank 3");
  EXPECT_EQ(message_of([] { normalize_vmap_axis(-4, 3, "x"); }),
            "x axis -4 is out of bounds for rank 3");

  TensorInputSpec specs[] = {{"x", {2, 2}, TensorDType::F64}, {"w", {3}, TensorDType::F32}};
  // With no in_axes, every input maps axis 0. The output axis -1 is normalised against the fourth
  // argument, so rank 2 gives 1.
  VmapSignature all = make_vmap_signature(specs, std::nullopt, -1, 2);
  EXPECT_EQ(all.input_names, (std::vector<std::string>{"x", "w"}));
  EXPECT_EQ(all.in_axes, (std::vector<std::optional<uint64_t>>{0, 0}));
  EXPECT_EQ(all.out_axis, 1u);
  VmapSignature some =
      make_vmap_signature(specs, std::vector<std::optional<int64_t>>{-1, std::nullopt}, 0, 1);
  // x has rank 2, so -1 is normalised against rank 3 and gives 2. The nullopt entry leaves w
  // unmapped.
  EXPECT_EQ(some.in_axes, (std::vector<std::optional<uint64_t>>{2, std::nullopt}));
  EXPECT_EQ(
      message_of([&] { make_vmap_signature(specs, std::vector<std::optional<int64_t>>{0}, 0, 1); }),
      "in_axes has length 1, but function has 2 inputs");
  // Output axis 1 is out of range for rank 1.
  EXPECT_EQ(message_of([&] { make_vmap_signature(specs, std::nullopt, 1, 1); }),
            "out_axes axis 1 is out of bounds for rank 1");
}

TEST(TransformsVmapLayout, MoveAxisPermutesAndSharesWhenEqual) {
  // a[i][j] = 10 i + j, shape [2, 3].
  DynamicTensor a({2, 3}, {0, 1, 2, 10, 11, 12});
  // Moving an axis to its own position returns a tensor sharing the same storage, as the equal
  // data pointers show.
  DynamicTensor same = move_axis(a, 1, 1);
  EXPECT_EQ(same.data().data(), a.data().data());
  // For rank 2, moving axis 1 to 0 is a transpose, so moved[j][i] = a[i][j].
  DynamicTensor moved = move_axis(a, 1, 0);
  EXPECT_EQ(moved.shape(), (Shape{3, 2}));
  auto values = moved.data();
  EXPECT_EQ(std::vector<double>(values.begin(), values.end()),
            (std::vector<double>{0, 10, 1, 11, 2, 12}));
  // Three axes: axis 0 to position 2 keeps the other two in order.
  DynamicTensor b({2, 1, 3}, {0, 1, 2, 10, 11, 12});
  EXPECT_EQ(move_axis(b, 0, 2).shape(), (Shape{1, 3, 2}));
  // The move fails if either position is not below the rank.
  EXPECT_EQ(message_of([&] { move_axis(a, 2, 0); }), "cannot move axis 2 to 0 for rank 2");
  EXPECT_EQ(message_of([&] {
              move_axis(DynamicTensor({4}, {1, 2, 3, 4}), 1, 0);
            }),
            "cannot move axis 1 to 0 for rank 1");
}

TEST(TransformsVmapLayout, CanonicalInputsAndGradients) {
  // The signature holds names, per-input axes and the output axis. x is mapped on axis 1 and w is
  // unmapped.
  VmapSignature signature{{"x", "w"}, {1, std::nullopt}, 0};
  TensorValueMap values;
  values.emplace("x", DynamicTensor({3, 2}, {1, 2, 3, 4, 5, 6}));
  values.emplace("w", DynamicTensor({5}, {0, 0, 0, 0, 0}));
  values.emplace("extra", DynamicTensor({1}, {9}));
  // The map is changed in place. x moves its batch axis from 1 to the front, [3, 2] to [2, 3],
  // while w is left alone.
  vmap_canonical_inputs(signature, values);
  EXPECT_EQ(values.at("x").shape(), (Shape{2, 3}));
  EXPECT_EQ(values.at("w").shape(), (Shape{5}));
  // The gradients are moved back to the public layout, so x returns to [3, 2]. Names not in the
  // signature, such as extra, pass through unchanged.
  TensorValueMap gradients = vmap_gradient_outputs(signature, values);
  EXPECT_EQ(gradients.at("x").shape(), (Shape{3, 2}));
  EXPECT_EQ(gradients.at("extra").shape(), (Shape{1}));
  values.erase("x");
  EXPECT_EQ(message_of([&] { vmap_canonical_inputs(signature, values); }), "missing input \"x\"");
}

TEST(TransformsVmapLayout, BatchedResultMustLeadWithTheBatch) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_batched_input("x", {4, 3}, TensorDType::F64);
  // The result must have a leading dimension equal to the batch size.
  EXPECT_NO_THROW(check_batched_result(x, 4));
  TraceTensor wrong = x;
  wrong.shape = {3};
  EXPECT_EQ(message_of([&] { check_batched_result(wrong, 4); }),
            "tensor_vmap_fn function must keep the batch of 4 examples on the leading axis of its "
            "result, got shape [3]");
  wrong.shape = {};
  // A rank-0 result is also rejected; only the error itself is checked, not its wording.
  EXPECT_NE(message_of([&] { check_batched_result(wrong, 4); }), "<no error>");
}

TEST(TransformsVmapLayout, TraceInputIsBool) {
  TensorTraceGraph graph;
  graph.add_input("m", {2}, TensorDType::Bool);
  graph.add_batched_input("x", {3, 2}, TensorDType::F32);
  EXPECT_TRUE(trace_input_is_bool(graph.graph, "m"));
  EXPECT_FALSE(trace_input_is_bool(graph.graph, "x"));
  // An absent name yields false rather than an error.
  EXPECT_FALSE(trace_input_is_bool(graph.graph, "absent"));
}

TEST(TransformsVmapHvpGraph, ProductsOfPerExampleCubicLoss) {
  // loss_b = sum_j x[b, j]^3 over x of shape [B, 2]: HVP_b = 6 x_b * t_b.
  TensorTraceGraph graph;
  TraceTensor x = graph.add_batched_input("x", {3, 2}, TensorDType::F64);
  NodeId loss = graph.graph->with([&](TensorIr& ir) {
    return ir.sum_axis(ir.mul(ir.mul(x.node_id, x.node_id), x.node_id), 1);
  });
  // The loss is wrapped as batched on axis 0 with shape [3], which is one scalar per example.
  tensor_trace::TensorTraceResult traced{TraceTensor{0, {3}, graph.graph, loss}, graph.graph};
  VmapSignature signature{{"x"}, {0}, 0};
  // The arguments after the signature are the batch size, 3, and the input to differentiate, x.
  VmapHvpGraph hvp = build_vmap_hvp_scalar_graph(traced, signature, 3, "x");
  EXPECT_EQ(hvp.cotangent_name, "__karvel_vmap_hvp_cotangent");
  EXPECT_EQ(hvp.tangent_name, "__karvel_vmap_hvp_tangent_x");
  tensor_ir::TensorExecutionPlan plan = TensorTraceGraph(hvp.graph).compile_cpu_plan(hvp.output);
  std::vector<double> xs = {1, -2, 0.5, 3, -1, 2};
  std::vector<double> ts = {0.5, 1, -1, 2, 3, -0.25};
  TensorValueMap values;
  values.emplace("x", DynamicTensor({3, 2}, xs));
  // This fills in the extra inputs the HVP graph names, taking ts as the tangent, so only x had to
  // be supplied.
  vmap_hvp_inputs(values, hvp, DynamicTensor({3, 2}, ts));
  DynamicTensor result = plan.evaluate(values);
  auto products = result.data();
  // The Hessian of x^3 is diagonal with entries 6x. Worked for element 0: 6 * 1 * 0.5 = 3.
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_DOUBLE_EQ(products[i], 6 * xs[i] * ts[i]);

  // Without a batch axis the loss is not per example, so the graph cannot be built.
  TraceTensor unbatched{std::nullopt, {3}, graph.graph, loss};
  EXPECT_EQ(message_of([&] {
              build_vmap_hvp_scalar_graph({unbatched, graph.graph}, signature, 3, "x");
            }),
            "tensor_vmap_hvp_scalar_fn requires one scalar output per mapped example, got shape "
            "[3]");
  EXPECT_EQ(message_of([&] { build_vmap_hvp_scalar_graph(traced, signature, 3, "y"); }),
            "input \"y\" is absent from the trace");
  // The input being differentiated must have a mapped axis.
  VmapSignature unmapped{{"x"}, {std::nullopt}, 0};
  EXPECT_EQ(message_of([&] { build_vmap_hvp_scalar_graph(traced, unmapped, 3, "x"); }),
            "tensor_vmap_hvp_scalar_fn requires input \"x\" to be mapped");
}

}  // namespace
}  // namespace karvel::transforms
