// Reverse mode over evaluated nodes: one sweep from the output down to node
// 0, one rule per operation handing the node's cotangent to its operands,
// contributions that meet at a node added in place.

#include <cmath>

#include <fmt/format.h>

#include "tensor_ir/overloaded.h"
#include "trace/trace.h"

namespace karvel::trace {

// Adds one contribution to a node's cotangent slot. The target must exist, must have exactly its
// recorded shape, and must lie within the slots, which run only from node 0 to the output. The
// first contribution is moved in, and later ones are added to it in place.
void accumulate_cotangent(std::vector<std::optional<PyMatrix>>& cotangents,
                          std::span<const TraceNode> nodes, NodeId target, PyMatrix cotangent) {
  if (target >= nodes.size()) {
    throw Error(fmt::format("cotangent target node {} does not exist", target));
  }
  const TraceNode& node = nodes[target];
  if (cotangent.rows != node.rows || cotangent.cols != node.cols) {
    throw Error(fmt::format("cotangent for node {} has shape {}, expected {}", target,
                            matrix::shape_text(cotangent.rows, cotangent.cols),
                            matrix::shape_text(node.rows, node.cols)));
  }
  if (target >= cotangents.size()) {
    throw Error(fmt::format("cotangent target node {} is outside the active graph", target));
  }
  std::optional<PyMatrix>& slot = cotangents[target];
  if (!slot) {
    slot = std::move(cotangent);
  } else {
    slot->accumulate(cotangent);
  }
}

// Undoes broadcasting by summing the cotangent over each axis where the target has extent 1.
// Example: target (1, 3) and cotangent (2, 3) give out[0][j] = g[0][j] + g[1][j]. A matching shape
// is returned unchanged.
PyMatrix reduce_cotangent_to_shape(const PyMatrix& cotangent, uint64_t rows, uint64_t cols) {
  if (cotangent.rows == rows && cotangent.cols == cols) return cotangent;
  std::optional<uint64_t> broadcast_rows = matrix::broadcast_extent(rows, cotangent.rows);
  std::optional<uint64_t> broadcast_cols = matrix::broadcast_extent(cols, cotangent.cols);
  if (!broadcast_rows || !broadcast_cols) {
    throw Error(fmt::format("incompatible trace {} shapes: {} and {}", "cotangent",
                            matrix::shape_text(rows, cols),
                            matrix::shape_text(cotangent.rows, cotangent.cols)));
  }
  // The cotangent must itself be the broadcast shape, so a target can only be summed down to,
  // never stretched up to.
  if (*broadcast_rows != cotangent.rows || *broadcast_cols != cotangent.cols) {
    throw Error(fmt::format("cannot reduce cotangent shape {} to target shape {}",
                            matrix::shape_text(cotangent.rows, cotangent.cols),
                            matrix::shape_text(rows, cols)));
  }
  PyMatrix out = PyMatrix::filled(rows, cols, 0.0);
  // A cotangent with no elements contributes nothing, so the result is zeros of the target shape.
  if (cotangent.data.empty()) return out;
  for (uint64_t i = 0; i < cotangent.rows; ++i) {
    for (uint64_t j = 0; j < cotangent.cols; ++j) {
      double& slot = out.data[(rows == 1 ? 0 : i) * cols + (cols == 1 ? 0 : j)];
      slot = cotangent.at(i, j) + slot;
    }
  }
  return out;
}

// Spreads a reduction's cotangent back over the reduced input's shape. A full reduction needs a 1
// x 1 cotangent whose single value fills the whole shape. An axis reduction relies on
// PyMatrix::try_add broadcasting the cotangent across a zero matrix of the input's shape.
PyMatrix broadcast_reduction_cotangent(const PyMatrix& cotangent, uint64_t rows, uint64_t cols,
                                       std::optional<uint64_t> axis) {
  if (!axis) {
    if (cotangent.rows != 1 || cotangent.cols != 1) {
      throw Error(fmt::format("expected scalar shape (1, 1), got {}",
                              matrix::shape_text(cotangent.rows, cotangent.cols)));
    }
    return PyMatrix::filled(rows, cols, cotangent.data[0]);
  }
  if (*axis > 1) matrix::axis_error(*axis);
  return PyMatrix::try_add(PyMatrix::filled(rows, cols, 0.0), cotangent);
}

double reduction_divisor(uint64_t rows, uint64_t cols, std::optional<uint64_t> axis) {
  // The exact count, rounded once: a declared shape may hold 2^64 or more.
  if (!axis) return static_cast<double>(static_cast<unsigned __int128>(rows) * cols);
  if (*axis == 0) return static_cast<double>(rows);
  if (*axis == 1) return static_cast<double>(cols);
  matrix::axis_error(*axis);
}

namespace {

// Holds the state of one reverse sweep: the recorded nodes, their values, and one optional
// cotangent slot per node from 0 to the output.
struct Sweep {
  std::span<const TraceNode> nodes;
  std::span<const PyMatrix> values;
  std::vector<std::optional<PyMatrix>> cotangents;

  const PyMatrix& v(NodeId id) const {
    if (id >= values.size()) throw Error(fmt::format("node {} has not been evaluated", id));
    return values[id];
  }
  const TraceNode& operand(NodeId id) const {
    if (id >= nodes.size()) {
      throw Error(fmt::format("cotangent target node {} does not exist", id));
    }
    return nodes[id];
  }
  // Sums a contribution down to an operand's recorded shape, for the elementwise rules whose
  // operands may have been broadcast.
  PyMatrix reduce(const PyMatrix& m, NodeId target) const {
    const TraceNode& node = operand(target);
    return reduce_cotangent_to_shape(m, node.rows, node.cols);
  }
  void give(NodeId target, PyMatrix m) {
    accumulate_cotangent(cotangents, nodes, target, std::move(m));
  }
  const TraceNode& checked_input(NodeId id, std::string_view kind) const {
    if (id >= nodes.size()) throw Error(fmt::format("{} input node {} does not exist", kind, id));
    return nodes[id];
  }

  // Applies the derivative rule of one node, given its accumulated cotangent g. Input,
  // ScalarConstant and Gt pass nothing on.
  void rule(const TraceNode& node, const PyMatrix& g) {
    using tensor_ir::Overloaded;
    const NodeId id = node.id;
    std::visit(
        Overloaded{
            [&](const op::Input&) {},
            [&](const op::ScalarConstant&) {},
            [&](const op::Add& o) {
              // Both contributions are built before either is given. When lhs and rhs are the same
              // node, as in x + x, the two gives add up, so x gets 2g.
              PyMatrix m1 = reduce(g, o.lhs);
              PyMatrix m2 = reduce(g, o.rhs);
              give(o.lhs, std::move(m1));
              give(o.rhs, std::move(m2));
            },
            [&](const op::Sub& o) {
              // The negation is built as 0 - g so the rhs receives -g.
              PyMatrix n = PyMatrix::try_sub(PyMatrix::filled(g.rows, g.cols, 0.0), g);
              PyMatrix m1 = reduce(g, o.lhs);
              PyMatrix m2 = reduce(n, o.rhs);
              give(o.lhs, std::move(m1));
              give(o.rhs, std::move(m2));
            },
            [&](const op::Mul& o) {
              // Each operand gets g times the other operand's value, reduced to its own shape.
              const PyMatrix& vb = v(o.rhs);
              PyMatrix m1 = reduce(PyMatrix::try_mul(g, vb), o.lhs);
              const PyMatrix& va = v(o.lhs);
              PyMatrix m2 = reduce(PyMatrix::try_mul(va, g), o.rhs);
              give(o.lhs, std::move(m1));
              give(o.rhs, std::move(m2));
            },
            [&](const op::Div& o) {
              const PyMatrix& va = v(o.lhs);
              const PyMatrix& vb = v(o.rhs);
              // The lhs gets g / b and the rhs gets -g * a / b^2. Example: a = 6, b = 2, g = 1
              // gives 0.5 and -1.5.
              PyMatrix m1 = reduce(PyMatrix::try_div(g, vb), o.lhs);
              PyMatrix d = PyMatrix::try_mul(vb, vb);
              PyMatrix q = PyMatrix::try_div(PyMatrix::try_mul(g, va), d);
              PyMatrix m2 = reduce(PyMatrix::try_mul_scalar(q, -1.0), o.rhs);
              give(o.lhs, std::move(m1));
              give(o.rhs, std::move(m2));
            },
            [&](const op::Gt&) {},
            [&](const op::Where& o) {
              // Each element of g goes to the branch the forward value took:
              // on_true where the condition is not 0.0 (NaN included), else
              // on_false; the condition itself gets nothing.
              const PyMatrix& mask = v(o.mask);
              const PyMatrix zeros = PyMatrix::filled(g.rows, g.cols, 0.0);
              PyMatrix m1 = reduce(PyMatrix::try_where(mask, g, zeros), o.on_true);
              PyMatrix m2 = reduce(PyMatrix::try_where(mask, zeros, g), o.on_false);
              give(o.on_true, std::move(m1));
              give(o.on_false, std::move(m2));
            },
            [&](const op::Concat& o) {
              // g is cut into consecutive slices along the axis, one per operand in operand order.
              // Example: operands with 2 and 3 rows on axis 0 get rows 0..1 and 2..4. The axis is
              // checked inside the loop, so an empty list is never checked.
              uint64_t offset = 0;
              for (NodeId input : o.inputs) {
                const TraceNode& item = checked_input(input, "concat");
                if (o.axis > 1) matrix::axis_error(o.axis);
                const uint64_t count = o.axis == 0 ? item.rows : item.cols;
                PyMatrix slice =
                    o.axis == 0 ? g.try_slice_rows(offset, count) : g.try_slice_cols(offset, count);
                give(input, std::move(slice));
                offset += count;
              }
            },
            [&](const op::Matmul& o) {
              const PyMatrix& va = v(o.lhs);
              const PyMatrix& vb = v(o.rhs);
              // The lhs gets g times the transposed rhs value, and the rhs gets the transposed lhs
              // value times g.
              PyMatrix m1 = PyMatrix::try_matmul(g, vb.transpose());
              PyMatrix m2 = PyMatrix::try_matmul(va.transpose(), g);
              give(o.lhs, std::move(m1));
              give(o.rhs, std::move(m2));
            },
            [&](const op::Sum& o) {
              const TraceNode& x = checked_input(o.input, "sum");
              give(o.input, broadcast_reduction_cotangent(g, x.rows, x.cols, o.axis));
            },
            [&](const op::Mean& o) {
              const TraceNode& x = checked_input(o.input, "mean");
              // Each input element gets g divided by the element count. Example: a full mean over
              // (2, 3) gives each element g / 6. An empty input has divisor 0 and throws.
              const double divisor = reduction_divisor(x.rows, x.cols, o.axis);
              PyMatrix m = broadcast_reduction_cotangent(g, x.rows, x.cols, o.axis);
              if (divisor == 0.0) throw Error("division by zero scalar is not supported");
              give(o.input, PyMatrix::try_mul_scalar(m, 1.0 / divisor));
            },
            [&](const op::Transpose& o) { give(o.input, g.transpose()); },
            [&](const op::Reshape& o) {
              const TraceNode& x = checked_input(o.input, "reshape");
              // The cotangent is reshaped back to the input's recorded shape.
              give(o.input, g.try_reshape(x.rows, x.cols));
            },
            [&](const op::Powf& o) {
              // The input gets g * p * x^(p - 1). Example: p = 3 and x = 2 give 12g.
              PyMatrix d = v(o.input).elementwise_powf(o.exponent + (-1.0));
              give(o.input, PyMatrix::try_mul(g, PyMatrix::try_mul_scalar(d, o.exponent)));
            },
            [&](const op::Tanh& o) {
              // The node's own output y is reused, giving a slope of 1 - y^2.
              const PyMatrix& y = v(id);
              PyMatrix slope = PyMatrix::try_add_scalar(
                  PyMatrix::try_mul_scalar(PyMatrix::try_mul(y, y), -1.0), 1.0);
              give(o.input, PyMatrix::try_mul(g, slope));
            },
            [&](const op::Exp& o) { give(o.input, PyMatrix::try_mul(g, v(id))); },
            [&](const op::Log& o) {
              PyMatrix r = v(o.input).map([](double e) { return 1.0 / e; });
              give(o.input, PyMatrix::try_mul(g, r));
            },
            [&](const op::Sqrt& o) {
              // The node's own output y = sqrt(x) is reused, giving 0.5 / y.
              PyMatrix r = v(id).map([](double e) { return 1.0 / e; });
              give(o.input, PyMatrix::try_mul(g, PyMatrix::try_mul_scalar(r, 0.5)));
            },
            [&](const op::Sin& o) { give(o.input, PyMatrix::try_mul(g, v(o.input).map(&::cos))); },
            [&](const op::Cos& o) {
              // The input gets -sin(x) times g.
              PyMatrix d = PyMatrix::try_mul_scalar(v(o.input).map(&::sin), -1.0);
              give(o.input, PyMatrix::try_mul(g, d));
            },
        },
        node.op);
  }
};

}  // namespace

MatrixMap evaluate_vjp_from_values(std::span<const TraceNode> nodes, NodeId output,
                                   std::span<const PyMatrix> values,
                                   const PyMatrix& output_cotangent) {
  // Slots cover nodes 0 through the output, and the output's slot is seeded with the given
  // cotangent. The loop starts at output + 1 and post-decrements, so it visits the output down to
  // 0 without unsigned wraparound.
  if (output >= nodes.size()) throw Error(fmt::format("output node {} does not exist", output));
  Sweep sweep{nodes, values, std::vector<std::optional<PyMatrix>>(output + 1)};
  sweep.cotangents[output] = output_cotangent;
  for (NodeId id = output + 1; id-- > 0;) {
    const TraceNode& node = nodes[id];
    // Input nodes keep their slots untouched, so the collection pass below still finds their
    // cotangents.
    if (std::holds_alternative<op::Input>(node.op)) continue;
    std::optional<PyMatrix> g = std::move(sweep.cotangents[id]);
    // Moving out leaves the optional engaged, so the slot is reset to hold nothing. A node whose
    // slot is empty gets no rule, which skips nodes the output never reached.
    sweep.cotangents[id].reset();
    if (!g) continue;
    sweep.rule(node, *g);
  }
  // Input nodes that share a name stand for one input: their cotangents add
  // up, as their tangents do in forward mode.
  MatrixMap gradients;
  // Collection walks the inputs in ascending id order. The first node with a name copies its
  // cotangent in, and later nodes with that name must match its shape before they are added. Names
  // whose nodes received nothing are absent from the result.
  for (NodeId id = 0; id <= output; ++id) {
    const auto* input = std::get_if<op::Input>(&nodes[id].op);
    if (!input || !sweep.cotangents[id]) continue;
    PyMatrix& cotangent = *sweep.cotangents[id];
    auto [entry, inserted] = gradients.try_emplace(input->name, cotangent);
    if (inserted) continue;
    if (entry->second.rows != cotangent.rows || entry->second.cols != cotangent.cols) {
      throw Error(fmt::format("cotangent for node {} has shape {}, expected {}", id,
                              matrix::shape_text(cotangent.rows, cotangent.cols),
                              matrix::shape_text(entry->second.rows, entry->second.cols)));
    }
    entry->second.accumulate(cotangent);
  }
  return gradients;
}

}  // namespace karvel::trace
