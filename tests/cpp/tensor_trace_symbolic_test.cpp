// Derivative graphs of traced outputs: batch axes of the results and the
// source graph left untouched.

#include <gtest/gtest.h>

#include "tensor_trace/tensor_trace.h"
#include "test_util.h"

namespace karvel::tensor_trace {
namespace {

using karvel::testing::error_message;

// A gradient has its input's shape: only the gradients of batched inputs
// carry the batch axis, also when the differentiated output is batched.
TEST(TraceSymbolic, GradientsAreBatchedExactlyForBatchedInputs) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_batched_input("x", {4, 3}, TensorDType::F64);
  TraceTensor w = graph.add_input("w", {3}, TensorDType::F64);
  TraceTensor y =
      TraceTensor::reduce_axes_tensor(TraceTensor::binary(x, w, "mul"), std::nullopt, false, false);
  ASSERT_EQ(y.batch_axis, 0u);
  size_t count = graph.node_count();
  auto results = TensorTraceResult::symbolic_vjp_results(TensorTraceResult{y, graph.graph}, "ct");
  EXPECT_EQ(graph.node_count(), count);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].first, "w");
  EXPECT_EQ(results[1].first, "x");
  const TraceTensor& gw = results[0].second.output;
  const TraceTensor& gx = results[1].second.output;
  EXPECT_EQ(gw.shape, (Shape{3}));
  EXPECT_FALSE(gw.batch_axis);
  EXPECT_EQ(gx.shape, (Shape{4, 3}));
  EXPECT_EQ(gx.batch_axis, 0u);
  // Per-example operations on the unbatched gradient stay in range.
  EXPECT_EQ(TraceTensor::reduce_axes_tensor(gw, std::vector<int64_t>{0}, false, false).shape,
            Shape{});
  // The derived graph knows its batched inputs, the new cotangent included.
  EXPECT_TRUE(gx.graph->is_batched_input("x"));
  EXPECT_TRUE(gx.graph->is_batched_input("ct"));
  EXPECT_FALSE(gx.graph->is_batched_input("w"));

  TensorTraceResult tangent =
      TensorTraceResult::symbolic_jvp_result(TensorTraceResult{y, graph.graph}, "w");
  EXPECT_EQ(tangent.output.batch_axis, 0u);
  EXPECT_EQ(tangent.output.shape, (Shape{4}));
}

TEST(TraceSymbolic, ManyOutputTracersHaveNoBatchAxis) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_batched_input("x", {2, 3}, TensorDType::F64);
  TraceTensor y = TraceTensor::reduce_axes_tensor(x, std::nullopt, false, false);
  std::optional<std::string> names[] = {std::nullopt};
  TraceTensor outputs[] = {y};
  SymbolicVjpTracers result = graph.symbolic_vjp_many(outputs, names, outputs);
  ASSERT_EQ(result.gradients.size(), 1u);
  EXPECT_FALSE(result.gradients[0].second.batch_axis);
  EXPECT_FALSE(result.retained[0].batch_axis);
  EXPECT_EQ(error_message([&] {
              TensorTraceGraph other;
              TraceTensor stranger = other.add_input("s", {}, TensorDType::F64);
              TraceTensor foreign[] = {stranger};
              graph.symbolic_vjp_many(foreign, names, {});
            }),
            kForeignOutputMessage);
}

TEST(TraceSymbolic, PoisonedSourceIsReported) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2}, TensorDType::F64);
  EXPECT_THROW(graph.graph->with([](TensorIr&) -> int { throw Panic("broken"); }), Panic);
  EXPECT_EQ(error_message([&] {
              TensorTraceResult::symbolic_vjp_results(TensorTraceResult{x, graph.graph}, "ct");
            }),
            "tensor trace graph lock is poisoned");
}

}  // namespace
}  // namespace karvel::tensor_trace
