// The graph handle, the operand lists of the operations, and the recording
// operations of `TraceMatrix` with their shape rules.

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "tensor_ir/overloaded.h"
#include "trace/trace.h"

namespace karvel::trace {
namespace {

// trace_op_name indexes this table by the variant's alternative index, so the names must follow
// TraceOp's alternatives one for one and in the same order, or every listing mislabels its nodes.
constexpr std::array<std::string_view, 21> kOpNames = {"input",     "scalar_constant",
                                                       "add",       "sub",
                                                       "mul",       "div",
                                                       "gt",        "where",
                                                       "concat",    "matmul",
                                                       "sum",       "mean",
                                                       "transpose", "reshape",
                                                       "powf",      "tanh",
                                                       "exp",       "log",
                                                       "sqrt",      "sin",
                                                       "cos"};

// The 2-D broadcast of two recorded shapes, or "incompatible trace {} shapes: {} and {}".
std::pair<uint64_t, uint64_t> broadcast_shape(std::string_view name, uint64_t left_rows,
                                              uint64_t left_cols, uint64_t right_rows,
                                              uint64_t right_cols) {
  // Each axis is broadcast on its own, and both results exist before the check, so a failure on
  // either axis reports both full shapes in one message.
  std::optional<uint64_t> rows = matrix::broadcast_extent(left_rows, right_rows);
  std::optional<uint64_t> cols = matrix::broadcast_extent(left_cols, right_cols);
  if (!rows || !cols) {
    throw Error(fmt::format("incompatible trace {} shapes: {} and {}", name,
                            matrix::shape_text(left_rows, left_cols),
                            matrix::shape_text(right_rows, right_cols)));
  }
  return {*rows, *cols};
}

// Node ids are positions in one graph's node list, so an operand from another graph would name an
// unrelated node; every multi-operand recorder runs this check before any shape work.
void require_same_graph(const TraceMatrix& left, const TraceMatrix& right, std::string_view name) {
  if (!left.same_graph(right)) {
    throw Error(fmt::format("trace {} operands must belong to the same trace graph", name));
  }
}

// Graph check, then shape, then the operation is built from the two node ids, so a rejected call
// records nothing; every caller's callback records into the left operand's graph.
template <typename Op, typename Record>
TraceMatrix elementwise(const TraceMatrix& left, const TraceMatrix& right, std::string_view name,
                        Record&& record) {
  require_same_graph(left, right, name);
  auto [rows, cols] = broadcast_shape(name, left.rows, left.cols, right.rows, right.cols);
  return record(Op{left.node_id, right.node_id}, rows, cols);
}

}  // namespace

std::string_view trace_op_name(const TraceOp& op) {
  return kOpNames[op.index()];
}

// Operand ids come in a fixed order (lhs, rhs; mask, on_true, on_false; concat inputs as given),
// and the list is empty for inputs and constants; forward-pass use counting and activity marking
// both walk it.
std::vector<NodeId> trace_op_inputs(const TraceOp& op) {
  return std::visit(tensor_ir::Overloaded{
                        [](const op::Input&) { return std::vector<NodeId>{}; },
                        [](const op::ScalarConstant&) { return std::vector<NodeId>{}; },
                        []<int K>(const op::Binary<K>& o) {
                          return std::vector<NodeId>{o.lhs, o.rhs};
                        },
                        [](const op::Where& o) {
                          return std::vector<NodeId>{o.mask, o.on_true, o.on_false};
                        },
                        [](const op::Concat& o) { return o.inputs; },
                        []<int K>(const op::Reduce<K>& o) { return std::vector<NodeId>{o.input}; },
                        []<int K>(const op::Unary<K>& o) { return std::vector<NodeId>{o.input}; },
                        [](const op::Powf& o) { return std::vector<NodeId>{o.input}; },
                    },
                    op);
}

// ---- TraceGraph ----

TraceMatrix TraceGraph::add_input(std::string name, uint64_t rows, uint64_t cols) const {
  // The new id is the list size read in the same lock_state call that appends, so ids stay dense
  // and equal each node's position; operands already exist, so every operand id is below its
  // consumer's.
  NodeId id = lock_state([&](TraceGraphState& state) {
    const NodeId next = state.nodes.size();
    state.nodes.push_back(TraceNode{op::Input{std::move(name)}, next, rows, cols});
    return next;
  });
  return TraceMatrix(*this, id, rows, cols);
}

std::vector<TraceNode> TraceGraph::nodes() const {
  return lock_state([](TraceGraphState& state) { return state.nodes; });
}

void check_trace_output(const TraceGraph& graph, const TraceMatrix& output) {
  if (!output.graph.same_graph(graph)) {
    throw Error(
        "a traced output belongs to a different trace graph; a TraceMatrix escaped from another "
        "trace");
  }
}

// ---- TraceMatrix recording ----

TraceMatrix TraceMatrix::record(TraceOp op, uint64_t new_rows, uint64_t new_cols) const {
  // Same append pattern as add_input; nothing here ties the shape to the operands, so each
  // recorder computes the shape before calling.
  NodeId id = graph.lock_state([&](TraceGraphState& state) {
    const NodeId next = state.nodes.size();
    state.nodes.push_back(TraceNode{std::move(op), next, new_rows, new_cols});
    return next;
  });
  return TraceMatrix(graph, id, new_rows, new_cols);
}

// The constant takes this matrix's shape but lists no operands, so it has no dependence on this
// node; on a 2x3 matrix it records a 2x3 constant.
TraceMatrix TraceMatrix::try_scalar_constant(double value) const {
  return record(op::ScalarConstant{value}, rows, cols);
}

TraceMatrix TraceMatrix::try_add(const TraceMatrix& other) const {
  return elementwise<op::Add>(
      *this, other, "add", [this](TraceOp o, uint64_t r, uint64_t c) { return record(o, r, c); });
}
TraceMatrix TraceMatrix::try_sub(const TraceMatrix& other) const {
  return elementwise<op::Sub>(
      *this, other, "sub", [this](TraceOp o, uint64_t r, uint64_t c) { return record(o, r, c); });
}
TraceMatrix TraceMatrix::try_mul(const TraceMatrix& other) const {
  return elementwise<op::Mul>(
      *this, other, "mul", [this](TraceOp o, uint64_t r, uint64_t c) { return record(o, r, c); });
}
TraceMatrix TraceMatrix::try_div(const TraceMatrix& other) const {
  return elementwise<op::Div>(
      *this, other, "div", [this](TraceOp o, uint64_t r, uint64_t c) { return record(o, r, c); });
}
TraceMatrix TraceMatrix::try_gt(const TraceMatrix& other) const {
  return elementwise<op::Gt>(*this, other, "gt",
                             [this](TraceOp o, uint64_t r, uint64_t c) { return record(o, r, c); });
}

TraceMatrix TraceMatrix::try_mul_scalar(double factor) const {
  TraceMatrix constant = try_scalar_constant(factor);
  return try_mul(constant);
}

TraceMatrix TraceMatrix::try_div_scalar(double divisor) const {
  // A finite reciprocal turns the division into a scalar multiply, e.g. divisor 4 records a mul by
  // 0.25; a divisor of 0, or one so small that 1/divisor overflows, records a real div instead.
  const double reciprocal = 1.0 / divisor;
  if (!std::isinf(reciprocal)) return try_mul_scalar(reciprocal);
  TraceMatrix constant = try_scalar_constant(divisor);
  return try_div(constant);
}

TraceMatrix TraceMatrix::try_matmul(const TraceMatrix& rhs) const {
  require_same_graph(*this, rhs, "matmul");
  // No broadcasting here: inner extents must match exactly, and (2, 3) x (3, 4) records a (2, 4)
  // node.
  if (cols != rhs.rows) {
    throw Error(fmt::format("incompatible trace matmul shapes: ({}, {}) x ({}, {})", rows, cols,
                            rhs.rows, rhs.cols));
  }
  return record(op::Matmul{node_id, rhs.node_id}, rows, rhs.cols);
}

TraceMatrix TraceMatrix::try_transpose() const {
  return record(op::Transpose{node_id}, cols, rows);
}

TraceMatrix TraceMatrix::try_reshape(uint64_t new_rows, uint64_t new_cols) const {
  // Both counts are compared exactly: a product that does not fit a word
  // never equals an element count that does.
  unsigned __int128 requested = static_cast<unsigned __int128>(new_rows) * new_cols;
  unsigned __int128 existing = static_cast<unsigned __int128>(rows) * cols;
  if (requested != existing) {
    throw Error(fmt::format("cannot reshape trace matrix with {} elements to ({}, {})", existing,
                            new_rows, new_cols));
  }
  return record(op::Reshape{node_id}, new_rows, new_cols);
}

namespace {
std::pair<uint64_t, uint64_t> reduced_shape(uint64_t rows, uint64_t cols,
                                            std::optional<uint64_t> axis) {
  // No axis gives 1x1, axis 0 collapses the rows and axis 1 the columns, so a 3x4 input gives (1,
  // 4) or (3, 1); any other axis goes to axis_error, with nothing after it.
  if (!axis) return {1, 1};
  if (*axis == 0) return {1, cols};
  if (*axis == 1) return {rows, 1};
  matrix::axis_error(*axis);
}
}  // namespace

TraceMatrix TraceMatrix::try_sum(std::optional<uint64_t> axis) const {
  auto [r, c] = reduced_shape(rows, cols, axis);
  return record(op::Sum{axis, node_id}, r, c);
}
// Mean keeps no divisor on the node; the rules that need it recompute it from the input's shape.
TraceMatrix TraceMatrix::try_mean(std::optional<uint64_t> axis) const {
  auto [r, c] = reduced_shape(rows, cols, axis);
  return record(op::Mean{axis, node_id}, r, c);
}

TraceMatrix TraceMatrix::try_powf(double exponent) const {
  // The exponent is stored on the node rather than as an operand, so it has no tangent; the shape
  // stays the input's.
  return record(op::Powf{node_id, exponent}, rows, cols);
}

TraceMatrix TraceMatrix::try_power(uint32_t n) const {
  // With n of 0 the result is a constant 1 of this shape with no link to this node, so its
  // derivative is zero everywhere; any other n is built from recorded mul nodes.
  if (n == 0) return try_scalar_constant(1.0);
  return matrix::power_by_products(
      *this, n, [](const TraceMatrix& a, const TraceMatrix& b) { return a.try_mul(b); });
}

TraceMatrix TraceMatrix::try_tanh() const {
  return record(op::Tanh{node_id}, rows, cols);
}
TraceMatrix TraceMatrix::try_exp() const {
  return record(op::Exp{node_id}, rows, cols);
}
TraceMatrix TraceMatrix::try_log() const {
  return record(op::Log{node_id}, rows, cols);
}
TraceMatrix TraceMatrix::try_sqrt() const {
  return record(op::Sqrt{node_id}, rows, cols);
}
TraceMatrix TraceMatrix::try_sin() const {
  return record(op::Sin{node_id}, rows, cols);
}
TraceMatrix TraceMatrix::try_cos() const {
  return record(op::Cos{node_id}, rows, cols);
}

TraceMatrix TraceMatrix::try_where(const TraceMatrix& mask, const TraceMatrix& on_true,
                                   const TraceMatrix& on_false) {
  // Checking both branches against the mask puts all three in one graph; the branches are
  // broadcast together first and that result is then broadcast with the mask, and the node goes
  // into the mask's graph.
  require_same_graph(mask, on_true, "where");
  require_same_graph(mask, on_false, "where");
  auto [branch_rows, branch_cols] =
      broadcast_shape("where", on_true.rows, on_true.cols, on_false.rows, on_false.cols);
  auto [rows, cols] = broadcast_shape("where", mask.rows, mask.cols, branch_rows, branch_cols);
  return mask.record(op::Where{mask.node_id, on_true.node_id, on_false.node_id}, rows, cols);
}

TraceMatrix TraceMatrix::try_concat(std::span<const TraceMatrix> items, uint64_t axis) {
  // An empty list is rejected first because the first item supplies the graph and the reference
  // shape; the graph check then precedes the axis check.
  if (items.empty()) throw Error("trace concat requires at least one input");
  const TraceMatrix& first = items.front();
  for (const TraceMatrix& item : items) require_same_graph(first, item, "concat");
  if (axis > 1) matrix::axis_error(axis);
  uint64_t rows = first.rows, cols = first.cols;
  // Along axis 0 the row counts add up and every column count must equal the first's, so (2, 3)
  // and (4, 3) give (6, 3); axis 1 swaps the roles.
  if (axis == 0) {
    rows = 0;
    for (const TraceMatrix& item : items) {
      if (item.cols != first.cols) throw Error("concat axis 0 requires matching column counts");
      rows = matrix::joined_extent(rows, item.rows, 0);
    }
  } else {
    cols = 0;
    for (const TraceMatrix& item : items) {
      if (item.rows != first.rows) throw Error("concat axis 1 requires matching row counts");
      cols = matrix::joined_extent(cols, item.cols, 1);
    }
  }
  // The ids keep the order of items, which is the order trace_op_inputs reports and the order the
  // tangent and slice rules rely on.
  std::vector<NodeId> ids;
  ids.reserve(items.size());
  for (const TraceMatrix& item : items) ids.push_back(item.node_id);
  return first.record(op::Concat{std::move(ids), axis}, rows, cols);
}

}  // namespace karvel::trace
