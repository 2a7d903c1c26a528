#pragma once
// Tensor tracing: the shared, mutex-guarded graph a traced function records
// into, the symbolic tensor (`TraceTensor`) that names one of its nodes, the
// per-thread stack of traces in progress, and the recorders that append the
// nodes of one tracer operation.
//
// There is no trace object apart from the graph: every tracer holds a shared
// handle on it, and an operation locks it, appends through the Tensor IR
// builders and returns a new tracer of the result node. A panic while the
// lock is held poisons it; later users fail with "tensor trace graph lock is
// poisoned". Nothing here touches a Python object.
//
// Every failing call throws karvel::Error with its message (TracerError where
// a tracer escaped its trace).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/poison_lock.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::binding {
struct ClassDef;
}
namespace karvel::compiler {
enum class KarvelTarget : uint8_t;
struct KarvelExecutable;
struct KarvelMultiOutputProgram;
}  // namespace karvel::compiler
namespace karvel::tensor_ir {
struct TensorExecutionPlan;
struct TensorCustomRule;
}  // namespace karvel::tensor_ir

namespace karvel::tensor_trace {

using tensor_ir::NodeId;
using tensor_ir::Shape;
using tensor_ir::TensorComparison;
using tensor_ir::TensorDType;
using tensor_ir::TensorIr;
using tensor_ir::UnaryMathKind;

// The object every handle shares: the graph behind its poisoning mutex, and
// the names of the inputs that carry a vmap batch axis (so that derivative
// graphs know which gradients are batched).
class SharedTraceGraph {
 public:
  SharedTraceGraph() : ir_("tensor trace graph") {}
  explicit SharedTraceGraph(TensorIr ir) : ir_("tensor trace graph", std::move(ir)) {}
  SharedTraceGraph(const SharedTraceGraph&) = delete;
  SharedTraceGraph& operator=(const SharedTraceGraph&) = delete;

  // Runs `body(TensorIr&)` under the graph lock.
  template <typename F>
  decltype(auto) with(F&& body) {
    return ir_.with(std::forward<F>(body));
  }
  bool is_poisoned() const { return ir_.is_poisoned(); }

  void mark_batched_input(const std::string& name);
  bool is_batched_input(std::string_view name) const;
  std::set<std::string, std::less<>> batched_inputs() const;

 private:
  PoisonLock<TensorIr> ir_;
  mutable std::mutex batched_mutex_;
  std::set<std::string, std::less<>> batched_inputs_;
};
using GraphHandle = std::shared_ptr<SharedTraceGraph>;

// The message of a tracer whose graph is no trace in progress that encloses
// the one it meets.
extern const char* const kEscapedTracerMessage;
// "a traced output belongs to a different graph; a tracer escaped from another trace"
extern const char* const kForeignOutputMessage;
// "{} is not defined for bool tensors; use logical_and/... astype"
std::string bool_refusal(std::string_view operation);
// "{} requires bool operands, got dtype {}; build a mask ... astype"
std::string bool_operand_required(std::string_view operation, TensorDType dtype);

struct TraceTensor;

struct InlineBinding;
struct CustomRuleParts;
struct SymbolicVjpTracers;
struct SymbolicJvpTracers;

// The last step of an inline splice, run with both graphs still locked:
// (target graph, bound node per binding, spliced output ids) to the ids to
// hand back as tracers.
using InlineFinish = std::function<std::vector<NodeId>(
    TensorIr& target, std::span<const NodeId> bound, std::vector<NodeId> spliced)>;

// A declared input of a traced function.
struct TensorInputSpec {
  std::string name;
  Shape shape;
  TensorDType dtype = TensorDType::F64;
};

// The graph handle of a trace: copying it shares the graph.
struct TensorTraceGraph {
  GraphHandle graph;

  // A new, empty graph.
  TensorTraceGraph();
  explicit TensorTraceGraph(GraphHandle handle) : graph(std::move(handle)) {}

  // A tracer of a new `Input` node (no batch axis).
  TraceTensor add_input(std::string name, Shape shape, TensorDType dtype) const;
  // The same with batch axis 0; `shape` already leads with the batch extent.
  TraceTensor add_batched_input(std::string name, Shape shape, TensorDType dtype) const;
  // A tracer of the existing input of that name.
  TraceTensor existing_input(std::string_view name) const;
  // One tracer per node id (no batch axis), read under one lock.
  std::vector<TraceTensor> tracers(std::span<const NodeId> ids) const;
  // A tracer of a new `Constant` node holding the host value.
  TraceTensor constant(tensor_ir::DynamicTensor value, bool weak) const;

  size_t node_count() const;
  bool has_f32_nodes() const;
  bool prefers_reverse_mode() const;
  bool has_reverse_only_custom_rule() const;
  std::string lower_text() const;
  std::string stablehlo_text(NodeId output) const;
  // The graph's lists as they are now; later appends do not reach the copy.
  TensorIr snapshot() const;

  // ---- compilation (trace_compile.cpp); the lock is held only for the snapshot ----
  compiler::KarvelExecutable compile_executable(NodeId output, compiler::KarvelTarget target,
                                                uint64_t device_ordinal) const;
  tensor_ir::TensorExecutionPlan compile_cpu_plan(NodeId output) const;
  tensor_ir::TensorExecutionPlan compile_mlx_plan(NodeId output) const;
  // A region body's plan, compiled under the lock.
  tensor_ir::TensorExecutionPlan compile_region_plan(NodeId output) const;
  // A program of the graph for the ordered outputs; "execution plan requires
  // at least one output", "node {} does not exist".
  static compiler::KarvelMultiOutputProgram into_multi_output_program(GraphHandle graph,
                                                                      std::vector<NodeId> outputs);

  // ---- the per-thread trace stack ----
  // "this graph is already being traced"
  void begin_trace() const;
  // Pops this graph's frame: (capture input name, outer tracer) in capture order.
  // "this graph is not the innermost trace in progress"
  std::vector<std::pair<std::string, TraceTensor>> end_trace() const;
  // A tracer of this graph for `tensor`: itself when it already belongs here,
  // a capture input when it belongs to an enclosing trace.
  TraceTensor lift(const TraceTensor& tensor) const;
  static bool tracing();
  // The graph of the innermost trace in progress on this thread, if any.
  static std::optional<GraphHandle> innermost_trace_graph();

  // ---- inlining (trace_inline.cpp); this graph is the callee ----
  // Splices what `outputs` reach into the trace of the bindings (or the
  // innermost trace), binding callee inputs by name.
  std::vector<TraceTensor> inline_into(std::span<const std::string> input_names,
                                       std::vector<InlineBinding> bindings,
                                       std::span<const TraceTensor> outputs) const;
  std::vector<TraceTensor> inline_into_with(std::span<const std::string> input_names,
                                            std::vector<InlineBinding> bindings,
                                            std::span<const TraceTensor> outputs,
                                            const InlineFinish& finish) const;
  // The batched splice of vmap: one (tracer, mapped) per output.
  std::vector<std::pair<TraceTensor, bool>> inline_batched_into(
      std::span<const std::string> input_names, std::span<const TraceTensor> bindings,
      const std::vector<bool>& mapped, uint64_t batch_size,
      std::span<const TraceTensor> outputs) const;

  // ---- custom rules (trace_custom.cpp) ----
  static std::shared_ptr<const tensor_ir::TensorCustomRule> custom_rule(
      const CustomRuleParts& parts);
  // `_inline` followed by one `Custom` node per spliced output, this graph
  // being the staged primal function.
  std::vector<TraceTensor> custom_call(std::shared_ptr<const tensor_ir::TensorCustomRule> rule,
                                       std::span<const std::string> input_names,
                                       std::vector<InlineBinding> bindings,
                                       std::span<const TraceTensor> outputs) const;

  // ---- symbolic derivative graphs (trace_symbolic.cpp) ----
  // Multi-output reverse mode: a None cotangent name seeds that output with ones.
  SymbolicVjpTracers symbolic_vjp_many(std::span<const TraceTensor> outputs,
                                       std::span<const std::optional<std::string>> cotangent_names,
                                       std::span<const TraceTensor> retained) const;
  SymbolicJvpTracers symbolic_jvp_many(
      std::span<const TraceTensor> outputs,
      const std::map<std::string, std::string, std::less<>>& tangent_inputs) const;

  // Defined by the Python module (python/tensor_trace.cpp).
  static const binding::ClassDef& python_class();
};

// A symbolic tensor: one node of a shared graph.
struct TraceTensor {
  // Present only on tracers batched by a vmap helper; always the leading axis.
  std::optional<uint64_t> batch_axis;
  Shape shape;  // the node's shape, batch axis included
  GraphHandle graph;
  NodeId node_id = 0;

  bool same_graph(const TraceTensor& other) const noexcept { return graph == other.graph; }
  TensorDType dtype() const;
  // The shape without the batch axis.
  Shape example_shape() const;
  uint64_t example_rank() const;
  // `shape` with the batch extent in front when this tracer is batched.
  Shape example_shape(std::span<const uint64_t> per_example) const;
  // A per-example axis normalised against the per-example rank and shifted
  // past the batch axis; "axis {} is out of bounds for rank {}".
  uint64_t full_axis(int64_t axis) const;

  // ---- operands (trace stack) ----
  // A tracer of an eager value, as a new `Constant` node of `graph`.
  static TraceTensor capture(const GraphHandle& graph, tensor_ir::DynamicTensor value, bool weak);
  // TracerError unless every tracer's graph is a trace in progress.
  static void ensure_liftable(std::span<const TraceTensor> tracers);
  // The tracers brought into the innermost of their traces.
  static std::vector<TraceTensor> lifted_to_common_graph(std::span<const TraceTensor> tracers);
  // "cannot combine vmap tensors with different batch axes"
  static std::optional<uint64_t> merged_batch_axis(std::optional<uint64_t> a,
                                                   std::optional<uint64_t> b);
  static std::optional<uint64_t> merged_batch_axis(std::optional<uint64_t> a,
                                                   std::optional<uint64_t> b,
                                                   std::optional<uint64_t> c);

  // ---- arithmetic ----
  // "add", "sub", "mul", "div", "pow", "fmod", "atan2", "greater".
  static TraceTensor binary(const TraceTensor& lhs, const TraceTensor& rhs, std::string_view name);
  static TraceTensor scalar_binary(const TraceTensor& tensor, std::string_view name, double value);
  static TraceTensor scalar_left_binary(const TraceTensor& tensor, std::string_view name,
                                        double value);
  // Multiplication by the weak constant -1.0; refuses bool.
  static TraceTensor negative(const TraceTensor& tensor);

  // ---- comparisons, logic, selection, casts ----
  static TraceTensor compare_scalar(const TraceTensor& tensor, TensorComparison kind, double value);
  static TraceTensor compare_tensor(const TraceTensor& lhs, const TraceTensor& rhs,
                                    TensorComparison kind);
  static TraceTensor logical_tensor(const TraceTensor& lhs, const TraceTensor& rhs, bool is_and);
  static TraceTensor logical_not_tensor(const TraceTensor& tensor);
  static TraceTensor where_tensor(const TraceTensor& mask, const TraceTensor& on_true,
                                  const TraceTensor& on_false);
  // A weak rank-0 float64 constant in the tracer's graph, without batch axis.
  static TraceTensor scalar_tensor(const TraceTensor& tensor, double value);
  static TraceTensor astype_tensor(const TraceTensor& tensor, TensorDType dtype);
  static TraceTensor classify_tensor(const TraceTensor& tensor, bool isnan);

  // ---- elementwise math ----
  static TraceTensor exp_tensor(const TraceTensor& tensor);
  static TraceTensor log1p_tensor(const TraceTensor& tensor);
  static TraceTensor sqrt_tensor(const TraceTensor& tensor);
  static TraceTensor unary_math_tensor(const TraceTensor& tensor, UnaryMathKind kind);
  static TraceTensor powi_tensor(const TraceTensor& tensor, uint32_t exponent);
  static TraceTensor stop_gradient(const TraceTensor& tensor);

  // ---- shape and indexing (shapes and axes count per-example) ----
  static TraceTensor reshape_tensor(const TraceTensor& tensor, std::span<const uint64_t> shape);
  static TraceTensor broadcast_to_tensor(const TraceTensor& tensor,
                                         std::span<const uint64_t> shape);
  static TraceTensor transpose_tensor(const TraceTensor& tensor,
                                      const std::optional<std::vector<int64_t>>& axes);
  static TraceTensor slice_tensor(const TraceTensor& tensor, int64_t axis, uint64_t start,
                                  uint64_t stop);
  static TraceTensor gather_tensor(const TraceTensor& tensor, std::vector<uint64_t> positions,
                                   int64_t axis);
  static TraceTensor scatter_add_tensor(const TraceTensor& base, std::vector<uint64_t> positions,
                                        const TraceTensor& updates, int64_t axis);
  static TraceTensor cumsum_tensor(const TraceTensor& tensor, std::optional<int64_t> axis,
                                   bool reverse);
  static TraceTensor triangular_tensor(const TraceTensor& tensor, bool lower);
  static TraceTensor try_concat(std::span<const TraceTensor> tensors, uint64_t axis);
  static TraceTensor try_stack(std::span<const TraceTensor> tensors, int64_t axis);

  // ---- reductions ----
  static TraceTensor sum_tensor(const TraceTensor& tensor, std::optional<int64_t> axis);
  static TraceTensor mean_tensor(const TraceTensor& tensor, std::optional<int64_t> axis);
  static TraceTensor reduce_axes_tensor(const TraceTensor& tensor,
                                        const std::optional<std::vector<int64_t>>& axes,
                                        bool keepdims, bool mean);
  static TraceTensor prod_axes_tensor(const TraceTensor& tensor,
                                      const std::optional<std::vector<int64_t>>& axes,
                                      bool keepdims);
  static TraceTensor extrema_axes_tensor(const TraceTensor& tensor,
                                         const std::optional<std::vector<int64_t>>& axes,
                                         bool keepdims, bool maximum);
  static TraceTensor norm_tensor(const TraceTensor& tensor,
                                 const std::optional<std::vector<int64_t>>& axes, bool keepdims);
  static TraceTensor any_all_tensor(const TraceTensor& tensor,
                                    const std::optional<std::vector<int64_t>>& axes, bool keepdims,
                                    bool any);

  // ---- linear algebra ----
  static TraceTensor matmul_tensor(const TraceTensor& lhs, const TraceTensor& rhs);
  static TraceTensor solve_tensor(const TraceTensor& matrix, const TraceTensor& rhs);
  static TraceTensor solve_triangular_tensor(const TraceTensor& matrix, const TraceTensor& rhs,
                                             bool lower, bool transpose);
  static TraceTensor cholesky_tensor(const TraceTensor& tensor);
  static TraceTensor linalg_tensor(const TraceTensor& tensor, std::string_view kind);

  // Defined by the Python module (python/tensor_trace.cpp).
  static const binding::ClassDef& python_class();
};

// A derivative graph of one output: the graph, the output's node in it and
// the gradient node of every non-bool input.
struct SymbolicVjpGraph {
  GraphHandle graph;
  NodeId output = 0;
  std::map<std::string, NodeId, std::less<>> gradients;
};

// A traced output together with the graph it lives in.
struct TensorTraceResult {
  TraceTensor output;
  GraphHandle graph;

  // The derivative of the output along the all-ones direction of one input.
  static TensorTraceResult symbolic_jvp_result(const TensorTraceResult& result,
                                               std::string_view input_name);
  // One result per gradient, in name order, all over one new graph.
  static std::vector<std::pair<std::string, TensorTraceResult>> symbolic_vjp_results(
      const TensorTraceResult& result, std::string_view cotangent_name);
  static SymbolicVjpGraph symbolic_vjp_graph(NodeId output, const GraphHandle& graph,
                                             std::string_view cotangent_name);

  // Defined by the Python module (python/tensor_trace.cpp).
  static const binding::ClassDef& python_class();
};

// One converted binding of an inline or custom call.
struct InlineBinding {
  struct Traced {
    TraceTensor tracer;
  };
  struct Scalar {
    double value;
  };
  struct Constant {
    tensor_ir::DynamicTensor value;
  };
  std::variant<Traced, Scalar, Constant> value;
};

// The staged parts of a custom differentiation rule, as the transforms layer
// hands them over.
struct CustomRuleParts {
  std::string name;
  TensorTraceGraph forward;
  std::vector<std::string> operand_names;
  uint64_t output_count = 0;
  std::vector<TraceTensor> forward_outputs;  // outputs, then residuals
  TensorTraceGraph backward;
  std::vector<std::string> residual_names;
  std::vector<std::string> cotangent_names;
  std::vector<std::optional<TraceTensor>> backward_outputs;  // one per operand
  std::optional<TensorTraceGraph> tangent;
  std::vector<std::optional<std::string>> tangent_names;
  std::vector<TraceTensor> tangent_outputs;
  bool rematerialize = false;
  std::vector<std::string> output_names;
  std::optional<bool> prefer_reverse;
};

// The new graph of `_symbolic_vjp`, the retained tracers mapped into it, and
// the gradient of every non-bool input in name order.
struct SymbolicVjpTracers {
  TensorTraceGraph graph;
  std::vector<TraceTensor> retained;
  std::vector<std::pair<std::string, TraceTensor>> gradients;
};

// The new graph of `_symbolic_jvp` with one value and one tangent per output.
struct SymbolicJvpTracers {
  TensorTraceGraph graph;
  std::vector<TraceTensor> values;
  std::vector<TraceTensor> tangents;
};

// Signed axes made non-negative against `rank` and sorted ascending;
// "axis {} is out of bounds for rank {}", "reduction axes must be unique".
std::vector<uint64_t> normalize_reduction_axes(std::vector<int64_t> axes, uint64_t rank);

// One binary tracer operation named as a value, for code outside the tracer
// API (the eager tensor's operators and its one-operation graphs).
struct TracedBinary {
  struct Arithmetic {
    std::string_view name;  // one of the eight names of TraceTensor::binary
  };
  struct Compare {
    TensorComparison kind;
  };
  struct Maximum {};
  struct Minimum {};
  struct Matmul {};
  struct Solve {};
  struct SolveTriangular {
    bool lower;
    bool transpose;
  };
  struct Logical {
    bool is_and;
  };
  using Kind =
      std::variant<Arithmetic, Compare, Maximum, Minimum, Matmul, Solve, SolveTriangular, Logical>;
  Kind kind;

  TraceTensor apply(const TraceTensor& lhs, const TraceTensor& rhs) const;
};

// The operations without a node of their own, recorded as short sequences of
// elementwise nodes (shared by traced and eager tensors).
namespace composite {
TraceTensor abs(const TraceTensor& x);
TraceTensor exp_negative_abs(const TraceTensor& x);
TraceTensor nan_or(const TraceTensor& x, const TraceTensor& mask);
TraceTensor maximum(const TraceTensor& x, const TraceTensor& y);
TraceTensor minimum(const TraceTensor& x, const TraceTensor& y);
TraceTensor maximum_scalar(const TraceTensor& x, double s);
TraceTensor minimum_scalar(const TraceTensor& x, double s);
TraceTensor relu(const TraceTensor& x);
TraceTensor sigmoid(const TraceTensor& x);
TraceTensor softplus(const TraceTensor& x);
}  // namespace composite

}  // namespace karvel::tensor_trace
