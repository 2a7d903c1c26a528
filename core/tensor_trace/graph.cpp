// The trace graph handle, tracer basics, captures of eager values and the
// per-thread stack of traces in progress with its lifting of tracers.

#include <algorithm>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace {

// Thrown by lift and lifted_to_common_graph, and as a TracerError by ensure_liftable, when a
// tracer's graph is not on this thread's trace stack or is not outer to the trace it must join.
const char* const kEscapedTracerMessage =
    "a TraceTensor of another trace was combined with this trace, but that trace is not an "
    "enclosing karvel transform that is still tracing: the tracer escaped the function that "
    "created it (through a global, a container, or an attribute) and is used after its trace "
    "ended, or it meets a tensor_* helper or region trace, which cannot capture it; return the "
    "value from the transformed function, or pass it as an argument";

const char* const kForeignOutputMessage =
    "a traced output belongs to a different graph; a tracer escaped from another trace";

std::string bool_refusal(std::string_view operation) {
  return fmt::format(
      "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
      "convert explicitly with astype",
      operation);
}

std::string bool_operand_required(std::string_view operation, TensorDType dtype) {
  return fmt::format(
      "{} requires bool operands, got dtype {}; build a mask with a comparison or convert "
      "explicitly with astype",
      operation, tensor_ir::dtype_text(dtype));
}

// ---- SharedTraceGraph ----

void SharedTraceGraph::mark_batched_input(const std::string& name) {
  // Every accessor of the batched-input set takes batched_mutex_; batched_inputs returns the set
  // by value, so callers iterate a copy without holding the lock.
  std::lock_guard<std::mutex> held(batched_mutex_);
  batched_inputs_.insert(name);
}

bool SharedTraceGraph::is_batched_input(std::string_view name) const {
  std::lock_guard<std::mutex> held(batched_mutex_);
  return batched_inputs_.find(name) != batched_inputs_.end();
}

std::set<std::string, std::less<>> SharedTraceGraph::batched_inputs() const {
  std::lock_guard<std::mutex> held(batched_mutex_);
  return batched_inputs_;
}

// ---- TensorTraceGraph ----

TensorTraceGraph::TensorTraceGraph() : graph(std::make_shared<SharedTraceGraph>()) {}

// The tracer's shape is read back from the new node instead of being taken from the argument, and
// the tracer starts unbatched.
TraceTensor TensorTraceGraph::add_input(std::string name, Shape shape, TensorDType dtype) const {
  return graph->with([&](TensorIr& ir) {
    NodeId id = ir.input_typed(std::move(name), std::move(shape), dtype);
    return TraceTensor{std::nullopt, ir.node_shape(id), graph, id};
  });
}

TraceTensor TensorTraceGraph::add_batched_input(std::string name, Shape shape,
                                                TensorDType dtype) const {
  // The name is copied before it is moved into add_input because mark_batched_input still needs
  // it; the input's leading axis is then declared as the batch axis.
  std::string kept = name;
  TraceTensor tracer = add_input(std::move(name), std::move(shape), dtype);
  graph->mark_batched_input(kept);
  tracer.batch_axis = 0;
  return tracer;
}

// Gives a fresh unbatched tracer of an input already added under this name; the lookup itself is
// left to input_node_id.
TraceTensor TensorTraceGraph::existing_input(std::string_view name) const {
  return graph->with([&](TensorIr& ir) {
    NodeId id = ir.input_node_id(name);
    return TraceTensor{std::nullopt, ir.node_shape(id), graph, id};
  });
}

// Builds all tracers inside one with() call, each unbatched, in the order of `ids`.
std::vector<TraceTensor> TensorTraceGraph::tracers(std::span<const NodeId> ids) const {
  return graph->with([&](TensorIr& ir) {
    std::vector<TraceTensor> result;
    result.reserve(ids.size());
    for (NodeId id : ids) result.push_back(TraceTensor{std::nullopt, ir.node_shape(id), graph, id});
    return result;
  });
}

TraceTensor TensorTraceGraph::constant(tensor_ir::DynamicTensor value, bool weak) const {
  return TraceTensor::capture(graph, std::move(value), weak);
}

size_t TensorTraceGraph::node_count() const {
  return graph->with([](TensorIr& ir) { return ir.node_count(); });
}

// Scans node ids from 0 upward and stops at the first float32 node.
bool TensorTraceGraph::has_f32_nodes() const {
  return graph->with([](TensorIr& ir) {
    for (NodeId id = 0; id < ir.node_count(); ++id) {
      if (ir.node_dtype(id) == TensorDType::F32) return true;
    }
    return false;
  });
}

bool TensorTraceGraph::prefers_reverse_mode() const {
  return graph->with([](TensorIr& ir) { return ir.prefers_reverse_mode(); });
}

bool TensorTraceGraph::has_reverse_only_custom_rule() const {
  return graph->with([](TensorIr& ir) { return ir.has_reverse_only_custom_rule(); });
}

std::string TensorTraceGraph::lower_text() const {
  return graph->with([](TensorIr& ir) { return ir.lower_text(); });
}

std::string TensorTraceGraph::stablehlo_text(NodeId output) const {
  return graph->with([&](TensorIr& ir) { return ir.stablehlo_text(output); });
}

// A separate TensorIr built inside with() from the graph's nodes and input list.
TensorIr TensorTraceGraph::snapshot() const {
  return graph->with([](TensorIr& ir) { return TensorIr(ir.nodes, ir.input_nodes); });
}

// ---- TraceTensor basics ----

TensorDType TraceTensor::dtype() const {
  return graph->with([&](TensorIr& ir) { return ir.node_dtype(node_id); });
}

Shape TraceTensor::example_shape() const {
  // A batched tracer's per-example shape is its shape without the first axis: [8, 3, 4] gives [3,
  // 4]; a rank-0 shape is returned unchanged.
  if (!batch_axis || shape.empty()) return shape;
  return Shape(shape.begin() + 1, shape.end());
}

uint64_t TraceTensor::example_rank() const {
  // Agrees with the size of example_shape(): one less than the full rank only when batched and not
  // rank 0.
  return batch_axis && !shape.empty() ? shape.size() - 1 : shape.size();
}

// Prefixes the batch dimension to a per-example shape: batch axis 0 over [8, ...] with per_example
// [5] gives [8, 5]; an unbatched tracer gets per_example unchanged.
Shape TraceTensor::example_shape(std::span<const uint64_t> per_example) const {
  Shape result;
  result.reserve(per_example.size() + 1);
  if (batch_axis) result.push_back(shape.at(*batch_axis));
  result.insert(result.end(), per_example.begin(), per_example.end());
  return result;
}

// Normalises a per-example axis and shifts it past the batch axis: batched with per-example rank
// 2, axis -1 becomes 1 and then 2. Out-of-range axes throw with the per-example rank in the
// message.
uint64_t TraceTensor::full_axis(int64_t axis) const {
  uint64_t rank = example_rank();
  int64_t normalized = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
  if (normalized < 0 || static_cast<uint64_t>(normalized) >= rank) {
    throw Error(fmt::format("axis {} is out of bounds for rank {}", axis, rank));
  }
  return static_cast<uint64_t>(normalized) + (batch_axis ? 1 : 0);
}

TraceTensor TraceTensor::capture(const GraphHandle& graph, tensor_ir::DynamicTensor value,
                                 bool weak) {
  // The tensor is moved into shared const storage before the lock is taken; the constant node then
  // holds it through that shared pointer.
  auto held = std::make_shared<const tensor_ir::DynamicTensor>(std::move(value));
  return graph->with([&](TensorIr& ir) {
    NodeId id = ir.constant(std::move(held), weak);
    return TraceTensor{std::nullopt, ir.node_shape(id), graph, id};
  });
}

std::optional<uint64_t> TraceTensor::merged_batch_axis(std::optional<uint64_t> a,
                                                       std::optional<uint64_t> b) {
  // Two set axes must agree or an Error is thrown; otherwise the set one wins, so (0, none) gives
  // 0 and (none, none) gives none.
  if (a && b && *a != *b) throw Error("cannot combine vmap tensors with different batch axes");
  return a ? a : b;
}

std::optional<uint64_t> TraceTensor::merged_batch_axis(std::optional<uint64_t> a,
                                                       std::optional<uint64_t> b,
                                                       std::optional<uint64_t> c) {
  return merged_batch_axis(merged_batch_axis(a, b), c);
}

// ---- the trace stack ----

namespace {

// One capture: the tracer from an enclosing trace, the input tracer that stands in for it inside
// this frame's graph, and that input's name.
struct CapturedTracer {
  TraceTensor outer;
  TraceTensor inner;
  std::string name;
};

// One trace in progress; `captured` grows in capture order, which also numbers the generated input
// names.
struct TraceFrame {
  std::vector<CapturedTracer> captured;
  GraphHandle graph;
};

// Holds only C++ values, so its destructor may run at thread exit without
// the interpreter.
thread_local std::vector<TraceFrame> trace_frames;

// The depth of the first frame whose graph is `graph`.
std::optional<size_t> frame_depth(const GraphHandle& graph) {
  // Index 0 is the outermost trace; begin_trace refuses a graph already on the stack, so at most
  // one frame matches.
  for (size_t i = 0; i < trace_frames.size(); ++i) {
    if (trace_frames[i].graph == graph) return i;
  }
  return std::nullopt;
}

TraceTensor capture_into(size_t depth, const TraceTensor& outer) {
  TraceFrame& frame = trace_frames[depth];
  // Matching on graph and node id makes repeated captures of the same outer value reuse one input.
  for (const CapturedTracer& capture : frame.captured) {
    if (capture.outer.graph == outer.graph && capture.outer.node_id == outer.node_id) {
      return capture.inner;
    }
  }
  if (outer.batch_axis) {
    throw Error(
        "a batched tracer of a tensor_vmap_* helper cannot be captured by a nested transform; "
        "batch with karvel.vmap instead");
  }
  // Names follow capture order: the first capture of a frame is "__karvel_capture/0", the next
  // "/1".
  std::string name = fmt::format("__karvel_capture/{}", frame.captured.size());
  TensorDType dtype = outer.dtype();
  TraceTensor inner = TensorTraceGraph(frame.graph).add_input(name, outer.shape, dtype);
  // add_input never touches the stack, so `frame` is still valid here.
  frame.captured.push_back(CapturedTracer{outer, inner, std::move(name)});
  return inner;
}

}  // namespace

// Pushes a new innermost frame with no captures; tracing the same graph twice at once throws.
void TensorTraceGraph::begin_trace() const {
  if (frame_depth(graph)) throw Error("this graph is already being traced");
  trace_frames.push_back(TraceFrame{{}, graph});
}

std::vector<std::pair<std::string, TraceTensor>> TensorTraceGraph::end_trace() const {
  // Traces must end innermost first. The result pairs each generated input name with its outer
  // tracer, in capture order, so the caller can feed each outer value to its input.
  if (trace_frames.empty() || trace_frames.back().graph != graph) {
    throw Error("this graph is not the innermost trace in progress");
  }
  // The frame is moved out before popping so its captures outlive the pop.
  TraceFrame frame = std::move(trace_frames.back());
  trace_frames.pop_back();
  std::vector<std::pair<std::string, TraceTensor>> result;
  result.reserve(frame.captured.size());
  for (CapturedTracer& capture : frame.captured) {
    result.emplace_back(std::move(capture.name), std::move(capture.outer));
  }
  return result;
}

TraceTensor TensorTraceGraph::lift(const TraceTensor& tensor) const {
  // A tracer of this graph passes through; otherwise both graphs must be on the stack and the
  // tensor's trace strictly outer. With the tensor's trace at depth 0 and this one at depth 1, it
  // is captured into frame 1.
  if (tensor.graph == graph) return tensor;
  std::optional<size_t> own = frame_depth(graph);
  std::optional<size_t> theirs = frame_depth(tensor.graph);
  if (!own || !theirs || *theirs >= *own) throw Error(kEscapedTracerMessage);
  return capture_into(*own, tensor);
}

bool TensorTraceGraph::tracing() {
  return !trace_frames.empty();
}

std::optional<GraphHandle> TensorTraceGraph::innermost_trace_graph() {
  if (trace_frames.empty()) return std::nullopt;
  return trace_frames.back().graph;
}

// Only checks that every tracer's graph is still being traced, throwing TracerError rather than
// Error.
void TraceTensor::ensure_liftable(std::span<const TraceTensor> tracers) {
  for (const TraceTensor& tracer : tracers) {
    if (!frame_depth(tracer.graph)) throw TracerError(kEscapedTracerMessage);
  }
}

// All depths are looked up first, so an escaped tracer throws before any capture is made.
std::vector<TraceTensor> TraceTensor::lifted_to_common_graph(std::span<const TraceTensor> tracers) {
  std::vector<size_t> depths;
  depths.reserve(tracers.size());
  for (const TraceTensor& tracer : tracers) {
    std::optional<size_t> depth = frame_depth(tracer.graph);
    if (!depth) throw Error(kEscapedTracerMessage);
    depths.push_back(*depth);
  }
  std::vector<TraceTensor> result;
  // Required for empty input, since max_element of an empty range returns end, which must not be
  // dereferenced.
  if (tracers.empty()) return result;
  // The target is the innermost trace among the tracers: depths [0, 2, 1] give target 2, and the
  // tracers at depths 0 and 1 are captured into frame 2.
  size_t target = *std::max_element(depths.begin(), depths.end());
  result.reserve(tracers.size());
  for (size_t i = 0; i < tracers.size(); ++i) {
    result.push_back(depths[i] == target ? tracers[i] : capture_into(target, tracers[i]));
  }
  return result;
}

}  // namespace karvel::tensor_trace
