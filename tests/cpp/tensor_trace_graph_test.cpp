// The trace graph handle, its poisoning lock, captures and the per-thread
// trace stack.

#include <thread>

#include <gtest/gtest.h>

#include "tensor_trace/tensor_trace.h"
#include "test_util.h"

namespace karvel::tensor_trace {
namespace {

using karvel::testing::error_message;
using tensor_ir::DynamicTensor;

// The message every access gives once a graph's lock is poisoned.
constexpr const char* kPoisoned = "tensor trace graph lock is poisoned";

TEST(TensorTraceGraph, InputsConstantsAndQueries) {
  TensorTraceGraph graph;
  EXPECT_EQ(graph.node_count(), 0u);
  TraceTensor x = graph.add_input("x", {2, 3}, TensorDType::F32);
  // Ids count from 0 in the order nodes are appended.
  EXPECT_EQ(x.node_id, 0u);
  EXPECT_EQ(x.shape, (Shape{2, 3}));
  // A plain input carries no batch axis.
  EXPECT_FALSE(x.batch_axis);
  EXPECT_EQ(x.dtype(), TensorDType::F32);
  // A repeated name is refused even with a different shape and dtype.
  EXPECT_EQ(error_message([&] { graph.add_input("x", {1}, TensorDType::F64); }),
            "input \"x\" already exists");
  TraceTensor again = graph.existing_input("x");
  EXPECT_EQ(again.node_id, x.node_id);
  EXPECT_EQ(error_message([&] { graph.existing_input("y"); }), "input \"y\" does not exist");

  // The second argument marks the constant weak, as the node_weak check just below shows.
  TraceTensor c = graph.constant(DynamicTensor({2}, {1.0, 2.0}), true);
  TraceTensor d = graph.constant(DynamicTensor({2}, {1.0, 2.0}), true);
  EXPECT_NE(c.node_id, d.node_id);  // never deduplicated
  EXPECT_TRUE(graph.graph->with([&](TensorIr& ir) { return ir.node_weak(c.node_id); }));
  // The F32 input makes this true. The all-F64 graph below reports false.
  EXPECT_TRUE(graph.has_f32_nodes());

  TensorTraceGraph doubles;
  doubles.add_input("a", {}, TensorDType::F64);
  EXPECT_FALSE(doubles.has_f32_nodes());
  // A batched input takes axis 0 as its batch axis, leaving example shape {3}.
  TraceTensor b = doubles.add_batched_input("b", {8, 3}, TensorDType::F64);
  EXPECT_EQ(b.batch_axis, 0u);
  EXPECT_TRUE(doubles.graph->is_batched_input("b"));
  EXPECT_FALSE(doubles.graph->is_batched_input("a"));
}

TEST(TensorTraceGraph, PanicPoisonsEveryLaterUser) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {3}, TensorDType::F64);
  // A broken invariant inside a locked section poisons the lock for good.
  EXPECT_THROW(graph.graph->with([](TensorIr&) -> int { throw Panic("broken"); }), Panic);
  EXPECT_TRUE(graph.graph->is_poisoned());
  // From then on every access refuses with the same message: reading a dtype, recording, counting
  // nodes, adding inputs.
  EXPECT_EQ(error_message([&] { x.dtype(); }), kPoisoned);
  EXPECT_EQ(error_message([&] { TraceTensor::scalar_binary(x, "add", 1.0); }), kPoisoned);
  EXPECT_EQ(error_message([&] { TraceTensor::binary(x, x, "mul"); }), kPoisoned);
  EXPECT_EQ(error_message([&] { composite::abs(x); }), kPoisoned);
  EXPECT_EQ(error_message([&] { graph.node_count(); }), kPoisoned);
  EXPECT_EQ(error_message([&] { graph.add_input("y", {1}, TensorDType::F64); }), kPoisoned);
  // An ordinary error does not poison.
  TensorTraceGraph other;
  TraceTensor y = other.add_input("y", {2}, TensorDType::F64);
  // Reshaping 2 elements to 3 fails with an ordinary error, which leaves the other graph usable.
  EXPECT_NE(error_message([&] { TraceTensor::reshape_tensor(y, Shape{3}); }), "<no error>");
  EXPECT_FALSE(other.graph->is_poisoned());
}

TEST(TraceStack, BeginEndAndNesting) {
  TensorTraceGraph a, b;
  EXPECT_FALSE(TensorTraceGraph::tracing());
  // Traces form a stack; `b` begun after `a` becomes the innermost.
  a.begin_trace();
  EXPECT_TRUE(TensorTraceGraph::tracing());
  b.begin_trace();
  // A graph already on the stack cannot begin again, even from below the top.
  EXPECT_EQ(error_message([&] { a.begin_trace(); }), "this graph is already being traced");
  // Only the innermost trace may end, so ends must come in reverse order of begins.
  EXPECT_EQ(error_message([&] { a.end_trace(); }),
            "this graph is not the innermost trace in progress");
  EXPECT_EQ(*TensorTraceGraph::innermost_trace_graph(), b.graph);
  // end_trace returns the captures made during the trace; none were made here.
  EXPECT_TRUE(b.end_trace().empty());
  EXPECT_TRUE(a.end_trace().empty());
  EXPECT_FALSE(TensorTraceGraph::tracing());
  // Once `a` has ended, ending it again gives the same refusal.
  EXPECT_EQ(error_message([&] { a.end_trace(); }),
            "this graph is not the innermost trace in progress");
}

TEST(TraceStack, LiftCapturesOnceAndNumbersPerFrame) {
  TensorTraceGraph outer, inner;
  TraceTensor x = outer.add_input("x", {2}, TensorDType::F32);
  TraceTensor y = outer.add_input("y", {}, TensorDType::F64);
  // With no trace running, `x` cannot move into another graph.
  EXPECT_EQ(error_message([&] { inner.lift(x); }), kEscapedTracerMessage);
  outer.begin_trace();
  inner.begin_trace();
  // The capture becomes an input of the inner graph with the outer tracer's shape and dtype.
  TraceTensor captured = inner.lift(x);
  EXPECT_EQ(captured.graph, inner.graph);
  EXPECT_EQ(captured.shape, (Shape{2}));
  EXPECT_EQ(captured.dtype(), TensorDType::F32);
  // Lifting the same tracer again reuses its capture instead of adding one.
  EXPECT_EQ(inner.lift(x).node_id, captured.node_id);
  TraceTensor second = inner.lift(y);
  // Capture inputs are named by a counter per trace: `x` got /0 and `y` /1.
  EXPECT_EQ(inner.existing_input("__karvel_capture/1").node_id, second.node_id);
  // Inner into outer is an escape.
  TraceTensor z = inner.add_input("z", {1}, TensorDType::F64);
  // Lifting only moves inward: the outer graph lies below the inner trace on the stack.
  EXPECT_EQ(error_message([&] { outer.lift(z); }), kEscapedTracerMessage);
  // Captures come back in order, each pairing its input name with the outer tracer it stands for.
  auto captures = inner.end_trace();
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].first, "__karvel_capture/0");
  EXPECT_EQ(captures[0].second.node_id, x.node_id);
  EXPECT_EQ(captures[1].first, "__karvel_capture/1");
  outer.end_trace();
  // A lift of an own tracer needs no trace at all.
  EXPECT_EQ(outer.lift(x).node_id, x.node_id);
}

TEST(TraceStack, CaptureRefusals) {
  TensorTraceGraph outer, inner;
  TraceTensor batched = outer.add_batched_input("b", {4, 2}, TensorDType::F64);
  TraceTensor x = outer.add_input("x", {2}, TensorDType::F64);
  TraceTensor weak = TraceTensor::scalar_tensor(x, 2.0);
  // This name collides with the name the first capture will take.
  inner.add_input("__karvel_capture/0", {1}, TensorDType::F64);
  outer.begin_trace();
  inner.begin_trace();
  // A batched tracer is refused outright before any input is made.
  EXPECT_EQ(error_message([&] { inner.lift(batched); }),
            "a batched tracer of a tensor_vmap_* helper cannot be captured by a nested "
            "transform; batch with karvel.vmap instead");
  // Numbering starts at 0 in each trace, so the first capture clashes with the input added above.
  EXPECT_EQ(error_message([&] { inner.lift(x); }), "input \"__karvel_capture/0\" already exists");
  inner.end_trace();
  TensorTraceGraph fresh;
  fresh.begin_trace();
  // A weak scalar built from `x`, lifted into a graph that has no relation to `outer`.
  TraceTensor lifted = fresh.lift(weak);
  // The capture input of a weak value is strong.
  EXPECT_FALSE(fresh.graph->with([&](TensorIr& ir) { return ir.node_weak(lifted.node_id); }));
  fresh.end_trace();
  outer.end_trace();
}

// Begun in the order a, c, b, so `b` is innermost although it was declared last.
TEST(TraceStack, LiftingToTheInnermostOfThreeTraces) {
  TensorTraceGraph a, c, b;
  TraceTensor ta = a.add_input("ta", {2}, TensorDType::F64);
  TraceTensor tc = c.add_input("tc", {2}, TensorDType::F64);
  TraceTensor tb = b.add_input("tb", {2}, TensorDType::F64);
  a.begin_trace();
  c.begin_trace();
  b.begin_trace();
  TraceTensor list[] = {ta, tb, tc};
  // Each tracer ends up in the innermost graph. `tb` already lives there and keeps its node id.
  std::vector<TraceTensor> lifted = TraceTensor::lifted_to_common_graph(list);
  for (const TraceTensor& t : lifted) EXPECT_EQ(t.graph, b.graph);
  EXPECT_EQ(lifted[1].node_id, tb.node_id);
  // The outer tracer is captured straight into the innermost trace.
  EXPECT_EQ(c.node_count(), 1u);
  // Binary recorders lift their operands the same way before recording.
  auto sum = TraceTensor::binary(ta, tb, "add");
  EXPECT_EQ(sum.graph, b.graph);
  b.end_trace();
  // With `b` ended, `ta` and `tb` no longer share a running trace, so combining them is an escape.
  EXPECT_EQ(error_message([&] { TraceTensor::binary(ta, tb, "add"); }), kEscapedTracerMessage);
  c.end_trace();
  a.end_trace();
  TraceTensor escaped[] = {ta, tb};
  EXPECT_THROW(TraceTensor::ensure_liftable(escaped), TracerError);
}

// Tracing state belongs to a thread: a new thread sees no trace while `a` runs here.
TEST(TraceStack, IsPerThread) {
  TensorTraceGraph a;
  a.begin_trace();
  bool other_thread_tracing = true;
  std::thread([&] { other_thread_tracing = TensorTraceGraph::tracing(); }).join();
  EXPECT_FALSE(other_thread_tracing);
  a.end_trace();
}

TEST(TraceTensor, MergedBatchAxisAndExampleShapes) {
  // An absent axis merges with 0 to give 0; all absent gives none; 0 and 1 conflict.
  EXPECT_EQ(TraceTensor::merged_batch_axis(std::nullopt, 0u), 0u);
  EXPECT_EQ(TraceTensor::merged_batch_axis(0u, 0u, std::nullopt), 0u);
  EXPECT_FALSE(TraceTensor::merged_batch_axis(std::nullopt, std::nullopt));
  EXPECT_EQ(error_message([] { TraceTensor::merged_batch_axis(0u, 1u); }),
            "cannot combine vmap tensors with different batch axes");
  TensorTraceGraph graph;
  TraceTensor b = graph.add_batched_input("b", {8, 3}, TensorDType::F64);
  // Prepends the batch extent 8 to the given example shape. With no argument it returns the
  // tracer's own example shape.
  EXPECT_EQ(b.example_shape(Shape{3, 1}), (Shape{8, 3, 1}));
  EXPECT_EQ(b.example_shape(), (Shape{3}));
  // Example axis -1 is the only example axis, which is full axis 1 after the batch axis.
  EXPECT_EQ(b.full_axis(-1), 1u);
  EXPECT_EQ(error_message([&] { b.full_axis(1); }), "axis 1 is out of bounds for rank 1");
}

}  // namespace
}  // namespace karvel::tensor_trace
