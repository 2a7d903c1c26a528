#pragma once
// The scalar trace graph: an append-only list of nodes over dense 2-D
// float64 matrices, independent of the Tensor IR, with its own closed set of
// 21 operations. A `TraceGraph` is a shared handle on one mutex-guarded node
// list; a `TraceMatrix` names one node of one graph and records new nodes
// into that graph (there is no per-thread trace state: the operands carry
// their graph). Values are computed by the evaluator, differentiated by the
// forward and reverse passes, and frozen into a `CpuExecutionPlan`.
//
// Every failing call throws karvel::Error with its message (TypeError for an
// operand of the wrong kind). Nothing here touches a Python object.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/matrix.h"
#include "support/error.h"

namespace karvel::binding {
struct ClassDef;
}

namespace karvel::trace {

using matrix::PyMatrix;
using NodeId = uint64_t;

// ---- operations, in their fixed order (the variant index is the kind) ----

namespace op {
struct Input {
  std::string name;
};
struct ScalarConstant {
  double value;
};
// The two-operand kinds share one layout; the tag keeps them apart.
template <int Kind>
struct Binary {
  NodeId lhs;
  NodeId rhs;
};
using Add = Binary<2>;
using Sub = Binary<3>;
using Mul = Binary<4>;
using Div = Binary<5>;
using Gt = Binary<6>;
struct Where {
  NodeId mask;
  NodeId on_true;
  NodeId on_false;
};
struct Concat {
  std::vector<NodeId> inputs;
  uint64_t axis;
};
using Matmul = Binary<9>;
template <int Kind>
struct Reduce {
  std::optional<uint64_t> axis;
  NodeId input;
};
using Sum = Reduce<10>;
using Mean = Reduce<11>;
// The single-operand kinds without payload.
template <int Kind>
struct Unary {
  NodeId input;
};
using Transpose = Unary<12>;
using Reshape = Unary<13>;  // the target shape is the node's own shape
struct Powf {
  NodeId input;
  double exponent;
};
using Tanh = Unary<15>;
using Exp = Unary<16>;
using Log = Unary<17>;
using Sqrt = Unary<18>;
using Sin = Unary<19>;
using Cos = Unary<20>;
}  // namespace op

using TraceOp =
    std::variant<op::Input, op::ScalarConstant, op::Add, op::Sub, op::Mul, op::Div, op::Gt,
                 op::Where, op::Concat, op::Matmul, op::Sum, op::Mean, op::Transpose, op::Reshape,
                 op::Powf, op::Tanh, op::Exp, op::Log, op::Sqrt, op::Sin, op::Cos>;

// The lower-case name of an operation ("input", "scalar_constant", ...).
std::string_view trace_op_name(const TraceOp& op);
// The operand ids in operand order, repeats kept.
std::vector<NodeId> trace_op_inputs(const TraceOp& op);

struct TraceNode {
  TraceOp op;
  NodeId id = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

struct TraceGraphState {
  std::vector<TraceNode> nodes;
};

// Names to matrices: the inputs and tangents of an evaluation, and the
// gradients and Jacobians it returns.
using MatrixMap = std::map<std::string, PyMatrix, std::less<>>;

// One declared input of a traced function.
struct InputSpec {
  std::string name;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

struct CpuExecutionPlan;
struct IrNode;
struct AdIrNode;
class TraceMatrix;

// The node list behind its mutex. A panic that escapes while the lock is held
// poisons it; every later use fails with "trace graph lock was poisoned".
class SharedTraceGraph {
 public:
  template <typename F>
  decltype(auto) with(F&& body) {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) throw Error("trace graph lock was poisoned");
    try {
      return std::forward<F>(body)(state_);
    } catch (const Panic&) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  TraceGraphState state_;
};

class TraceGraph {
 public:
  TraceGraph() : state_(std::make_shared<SharedTraceGraph>()) {}

  // Runs `body(TraceGraphState&)` under the graph lock.
  template <typename F>
  decltype(auto) lock_state(F&& body) const {
    return state_->with(std::forward<F>(body));
  }
  bool same_graph(const TraceGraph& other) const { return state_ == other.state_; }

  TraceMatrix add_input(std::string name, uint64_t rows, uint64_t cols) const;
  // A copy of the node list, taken under the lock.
  std::vector<TraceNode> nodes() const;
  CpuExecutionPlan compile_cpu(NodeId output_node_id) const;
  std::vector<IrNode> ir_nodes() const;
  std::vector<std::string> describe() const;
  std::vector<AdIrNode> vjp_ir_nodes(NodeId output_node_id) const;

  static const binding::ClassDef& python_class();

 private:
  std::shared_ptr<SharedTraceGraph> state_;
};

// A symbolic matrix: one node of one graph with its traced shape. Every
// operation checks its operands without the lock, then appends one node
// (two when a number first becomes a constant) and names the result.
class TraceMatrix {
 public:
  TraceMatrix(TraceGraph graph, NodeId node_id, uint64_t rows, uint64_t cols)
      : graph(std::move(graph)), node_id(node_id), rows(rows), cols(cols) {}

  TraceGraph graph;
  NodeId node_id;
  uint64_t rows;
  uint64_t cols;

  bool same_graph(const TraceMatrix& other) const { return graph.same_graph(other.graph); }

  TraceMatrix try_scalar_constant(double value) const;
  TraceMatrix try_add(const TraceMatrix& other) const;
  TraceMatrix try_sub(const TraceMatrix& other) const;
  TraceMatrix try_mul(const TraceMatrix& other) const;
  TraceMatrix try_div(const TraceMatrix& other) const;
  TraceMatrix try_gt(const TraceMatrix& other) const;
  TraceMatrix try_mul_scalar(double factor) const;
  // Division by a nonzero number: a product by the recorded reciprocal, or a
  // `div` by a recorded constant where that reciprocal overflows.
  TraceMatrix try_div_scalar(double divisor) const;
  TraceMatrix try_matmul(const TraceMatrix& rhs) const;
  TraceMatrix try_transpose() const;
  TraceMatrix try_reshape(uint64_t rows, uint64_t cols) const;
  TraceMatrix try_sum(std::optional<uint64_t> axis) const;
  TraceMatrix try_mean(std::optional<uint64_t> axis) const;
  TraceMatrix try_powf(double exponent) const;
  // x ** n for an unsigned 32-bit n: a constant of ones for 0, x itself for
  // 1, else n - 1 products from the left (square and multiply beyond
  // matrix::kPowerChainLimit, the same sequence `PyMatrix::power` computes).
  TraceMatrix try_power(uint32_t n) const;
  TraceMatrix try_tanh() const;
  TraceMatrix try_exp() const;
  TraceMatrix try_log() const;
  TraceMatrix try_sqrt() const;
  TraceMatrix try_sin() const;
  TraceMatrix try_cos() const;
  static TraceMatrix try_where(const TraceMatrix& mask, const TraceMatrix& on_true,
                               const TraceMatrix& on_false);
  static TraceMatrix try_concat(std::span<const TraceMatrix> items, uint64_t axis);

  static const binding::ClassDef& python_class();

 private:
  TraceMatrix record(TraceOp op, uint64_t rows, uint64_t cols) const;
};

struct TraceResult {
  TraceGraph graph;
  TraceMatrix output;

  static const binding::ClassDef& python_class();
};

// "a traced output belongs to a different trace graph; ..." for a function
// that returned a TraceMatrix of another trace.
void check_trace_output(const TraceGraph& graph, const TraceMatrix& output);

// ---- evaluation ----

// Runs `compute`; a karvel::Error it throws is rethrown with the message
// `context(inner message)` makes (the evaluator and the forward pass name
// the failing node this way).
template <typename Compute, typename Context>
PyMatrix with_context(Compute&& compute, Context&& context) {
  try {
    return compute();
  } catch (const Error& error) {
    throw Error(context(error.what()));
  }
}

// The entry of `map` for the input node `node` named `name`, of the node's
// traced shape; `role` ("input" or "tangent") names the map in "missing {}
// matrix for {}" and "{} {} shape {} does not match traced shape {}".
const PyMatrix& named_matrix(const MatrixMap& map, const TraceNode& node, const std::string& name,
                             std::string_view role);

// The values of nodes 0 through `output` (every one of them), each checked
// against its traced shape.
std::vector<PyMatrix> evaluate_nodes(std::span<const TraceNode> nodes, NodeId output,
                                     const MatrixMap& inputs);
// The value of `output` alone, releasing every value after its last consumer.
PyMatrix evaluate_forward_nodes(std::span<const TraceNode> nodes, NodeId output,
                                const MatrixMap& inputs);

// ---- derivatives at a point ----

// The value pass over nodes 0..output, then one derivative pass: the shared
// road of a plan's entry points and a graph's methods (on a copy of its
// nodes). The reverse forms check that the output exists and the
// cotangent's shape ("output cotangent shape {} does not match output shape
// {}") before anything is evaluated.
std::pair<PyMatrix, PyMatrix> evaluate_value_and_jvp(std::span<const TraceNode> nodes,
                                                     NodeId output, const MatrixMap& inputs,
                                                     const MatrixMap& tangents);
MatrixMap evaluate_vjp(std::span<const TraceNode> nodes, NodeId output, const MatrixMap& inputs,
                       const PyMatrix& output_cotangent);
std::pair<PyMatrix, MatrixMap> evaluate_value_and_vjp(std::span<const TraceNode> nodes,
                                                      NodeId output, const MatrixMap& inputs,
                                                      const PyMatrix& output_cotangent);

// ---- the CPU plan ----

struct CpuExecutionPlan {
  std::vector<TraceNode> nodes;
  uint64_t output_index = 0;
  NodeId output_node_id = 0;

  const TraceNode& output_node() const { return nodes[output_index]; }
  PyMatrix evaluate(const MatrixMap& inputs) const;
  std::pair<PyMatrix, PyMatrix> evaluate_jvp_cpu(const MatrixMap& inputs,
                                                 const MatrixMap& input_tangents) const;
  MatrixMap evaluate_vjp_cpu(const MatrixMap& inputs, const PyMatrix& output_cotangent) const;
  std::pair<PyMatrix, MatrixMap> evaluate_value_and_vjp_cpu(const MatrixMap& inputs,
                                                            const PyMatrix& output_cotangent) const;

  static const binding::ClassDef& python_class();
};

// The operation with its operand ids renumbered through `ids` (source id to
// plan id); "trace node {} was not remapped before its consumer" otherwise.
TraceOp remap_trace_op(const TraceOp& op, const std::map<NodeId, NodeId>& ids);

// ---- derivatives ----

// Forward mode: the tangent of `output` from the values of nodes 0..output
// and one tangent per input name. With a mask, nodes whose flag is false get
// no tangent.
PyMatrix evaluate_jvp_from_values(std::span<const TraceNode> nodes, NodeId output,
                                  std::span<const PyMatrix> values, const MatrixMap& tangents,
                                  const std::vector<bool>* mask = nullptr);

// Reverse mode: the cotangent accumulated at each input name reached from
// `output` (inputs that share a name add up).
MatrixMap evaluate_vjp_from_values(std::span<const TraceNode> nodes, NodeId output,
                                   std::span<const PyMatrix> values,
                                   const PyMatrix& output_cotangent);
void accumulate_cotangent(std::vector<std::optional<PyMatrix>>& cotangents,
                          std::span<const TraceNode> nodes, NodeId target, PyMatrix cotangent);
PyMatrix reduce_cotangent_to_shape(const PyMatrix& cotangent, uint64_t rows, uint64_t cols);
PyMatrix broadcast_reduction_cotangent(const PyMatrix& cotangent, uint64_t rows, uint64_t cols,
                                       std::optional<uint64_t> axis);
// Elements averaged by a mean: rows * cols, rows (axis 0) or cols (axis 1).
double reduction_divisor(uint64_t rows, uint64_t cols, std::optional<uint64_t> axis);

// The dense Jacobian of the plan's output with respect to each spec's input,
// (output elements) x (input elements), by forward or reverse passes.
MatrixMap dense_jacobians_for_inputs(const CpuExecutionPlan& plan, const MatrixMap& values,
                                     std::span<const InputSpec> specs);

// ---- listings ----

using IrAttrValue = std::variant<uint64_t, double>;

struct IrNode {
  NodeId id = 0;
  std::string op;
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<NodeId> inputs;
  std::optional<std::string> name;
  std::vector<std::pair<std::string, IrAttrValue>> attrs;  // ascending by name
};

struct AdIrNode {
  uint64_t id = 0;
  std::string op;
  std::vector<uint64_t> inputs;
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::optional<NodeId> target;
};

IrNode ir_node(const TraceNode& node);
std::string describe_node(const TraceNode& node);
std::string format_backend_text_node(const IrNode& node);
std::string format_backend_text_attr(const IrAttrValue& value);
// The lines of every node joined by "\n", no newline after the last.
std::string lower_text(std::span<const IrNode> nodes);
std::vector<AdIrNode> vjp_ir_nodes(std::span<const TraceNode> nodes, NodeId output);

}  // namespace karvel::trace
