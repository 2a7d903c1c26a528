// Forward mode over evaluated nodes: one sweep in id order, one tangent rule
// per operation, each tangent released after its last consumer. A failure of
// a rule's outermost matrix operation names the operation and the node.

#include <cmath>

#include <fmt/format.h>

#include "tensor_ir/overloaded.h"
#include "trace/trace.h"

namespace karvel::trace {
namespace {

// Runs the last matrix operation of a rule; its failure names the node.
template <typename F>
PyMatrix wrapped(std::string_view name, NodeId id, F&& compute) {
  // Only the callback's failure is rewritten, into "failed to propagate <name> tangent at node
  // <id>: <inner>"; earlier work in a rule fails with its own message.
  return with_context(compute, [&](const char* inner) {
    return fmt::format("failed to propagate {} tangent at node {}: {}", name, id, inner);
  });
}

// State of one forward sweep: tangents is indexed by node id and holds an empty slot for nodes
// that are inactive, unused or already released.
struct Sweep {
  std::span<const TraceNode> nodes;
  std::span<const PyMatrix> values;
  const MatrixMap& tangent_map;
  std::vector<std::optional<PyMatrix>> tangents;

  // Returns a copy and throws on an empty slot, so a tangent must survive until its last consumer
  // has run its rule.
  PyMatrix t(NodeId id) const {
    if (id >= tangents.size() || !tangents[id]) {
      throw Error(fmt::format("node {} tangent has not been evaluated", id));
    }
    return *tangents[id];
  }
  const PyMatrix& v(NodeId id) const {
    if (id >= values.size()) throw Error(fmt::format("node {} has not been evaluated", id));
    return values[id];
  }

  // t(a) v(b) + v(a) t(b) of `mul` and `matmul`, reading t(a), v(b), v(a),
  // t(b) in that order; only the final sum is wrapped.
  template <int K>
  PyMatrix product_rule(NodeId id, std::string_view name, const op::Binary<K>& o,
                        PyMatrix (*product)(const PyMatrix&, const PyMatrix&)) const {
    // All four operands are fetched before either product, so a missing tangent or value fails
    // before any arithmetic; the two inner products are not wrapped and fail with their own
    // messages.
    PyMatrix ta = t(o.lhs);
    const PyMatrix& vb = v(o.rhs);
    const PyMatrix& va = v(o.lhs);
    PyMatrix tb = t(o.rhs);
    PyMatrix left = product(ta, vb);
    PyMatrix right = product(va, tb);
    return wrapped(name, id, [&] { return PyMatrix::try_add(left, right); });
  }

  PyMatrix rule(const TraceNode& node) const {
    using tensor_ir::Overloaded;
    const NodeId id = node.id;
    return std::visit(
        Overloaded{
            [&](const op::Input& o) { return named_matrix(tangent_map, node, o.name, "tangent"); },
            [&](const op::ScalarConstant&) { return PyMatrix::filled(node.rows, node.cols, 0.0); },
            [&](const op::Add& o) {
              PyMatrix ta = t(o.lhs), tb = t(o.rhs);
              return wrapped("add", id, [&] { return PyMatrix::try_add(ta, tb); });
            },
            [&](const op::Sub& o) {
              PyMatrix ta = t(o.lhs), tb = t(o.rhs);
              return wrapped("sub", id, [&] { return PyMatrix::try_sub(ta, tb); });
            },
            [&](const op::Mul& o) { return product_rule(id, "mul", o, &PyMatrix::try_mul); },
            [&](const op::Div& o) {
              // Quotient rule (ta vb - va tb) / vb^2: with a = 6, b = 2, ta = 1, tb = 0 the
              // tangent is (2 - 0) / 4 = 0.5.
              PyMatrix ta = t(o.lhs);
              const PyMatrix& vb = v(o.rhs);
              const PyMatrix& va = v(o.lhs);
              PyMatrix tb = t(o.rhs);
              PyMatrix numerator =
                  PyMatrix::try_sub(PyMatrix::try_mul(ta, vb), PyMatrix::try_mul(va, tb));
              PyMatrix denominator = PyMatrix::try_mul(vb, vb);
              return wrapped("div", id, [&] { return PyMatrix::try_div(numerator, denominator); });
            },
            [&](const op::Gt&) { return PyMatrix::filled(node.rows, node.cols, 0.0); },
            [&](const op::Where& o) {
              // The primal mask chooses between the branch tangents element by element; the mask's
              // own tangent is never read.
              const PyMatrix& mask = v(o.mask);
              PyMatrix ta = t(o.on_true), tb = t(o.on_false);
              return wrapped("where", id, [&] { return PyMatrix::try_where(mask, ta, tb); });
            },
            [&](const op::Concat& o) {
              std::vector<PyMatrix> items;
              items.reserve(o.inputs.size());
              for (NodeId input : o.inputs) items.push_back(t(input));
              return wrapped("concat", id, [&] { return PyMatrix::try_concat(items, o.axis); });
            },
            [&](const op::Matmul& o) {
              return product_rule(id, "matmul", o, &PyMatrix::try_matmul);
            },
            [&]<int K>(const op::Reduce<K>& o) {
              PyMatrix tx = t(o.input);
              constexpr bool is_sum = K == 10;
              // Without an axis the tangent is the 1x1 total, divided by the element count for
              // mean: a 2x3 tangent summing to 6 gives 6 for sum and 1 for mean.
              if (!o.axis) {
                const double total = tx.total();
                return PyMatrix::filled(1, 1,
                                        is_sum ? total : total / static_cast<double>(tx.size()));
              }
              return wrapped(is_sum ? "sum" : "mean", id,
                             [&] { return is_sum ? tx.sum_axis(*o.axis) : tx.mean_axis(*o.axis); });
            },
            [&](const op::Transpose& o) { return t(o.input).transpose(); },
            [&](const op::Reshape& o) {
              PyMatrix tx = t(o.input);
              // The target is the node's recorded shape, whose element count was checked when the
              // reshape was recorded.
              return wrapped("reshape", id, [&] { return tx.try_reshape(node.rows, node.cols); });
            },
            [&](const op::Powf& o) {
              const PyMatrix& vx = v(o.input);
              PyMatrix tx = t(o.input);
              // Power rule p x^(p-1) tx: for p = 3 and x = 2 the factor is 3 * 4 = 12.
              PyMatrix d = vx.elementwise_powf(o.exponent + (-1.0));
              PyMatrix scaled = PyMatrix::try_mul_scalar(d, o.exponent);
              return wrapped("powf", id, [&] { return PyMatrix::try_mul(tx, scaled); });
            },
            [&](const op::Tanh& o) {
              // The slope 1 - y^2 uses this node's own value y = tanh(x), so values must hold the
              // output of node id, not just its input.
              const PyMatrix& y = v(id);
              PyMatrix tx = t(o.input);
              PyMatrix slope = PyMatrix::try_add_scalar(
                  PyMatrix::try_mul_scalar(PyMatrix::try_mul(y, y), -1.0), 1.0);
              return wrapped("tanh", id, [&] { return PyMatrix::try_mul(tx, slope); });
            },
            [&](const op::Exp& o) {
              PyMatrix tx = t(o.input);
              // The derivative of exp equals its output, so the node's own value scales the
              // tangent.
              const PyMatrix& y = v(id);
              return wrapped("exp", id, [&] { return PyMatrix::try_mul(tx, y); });
            },
            [&](const op::Log& o) {
              PyMatrix tx = t(o.input);
              const PyMatrix& vx = v(o.input);
              return wrapped("log", id, [&] { return PyMatrix::try_div(tx, vx); });
            },
            [&](const op::Sqrt& o) {
              const PyMatrix& y = v(id);
              PyMatrix tx = t(o.input);
              // The slope 1/(2y) uses the output y = sqrt(x): for x = 4, y = 2 and the factor is
              // 0.25.
              PyMatrix r = y.map([](double e) { return 1.0 / e; });
              PyMatrix half = PyMatrix::try_mul_scalar(r, 0.5);
              return wrapped("sqrt", id, [&] { return PyMatrix::try_mul(tx, half); });
            },
            [&](const op::Sin& o) {
              PyMatrix tx = t(o.input);
              PyMatrix d = v(o.input).map(&::cos);
              return wrapped("sin", id, [&] { return PyMatrix::try_mul(tx, d); });
            },
            [&](const op::Cos& o) {
              const PyMatrix& vx = v(o.input);
              PyMatrix tx = t(o.input);
              // The factor is -sin of the input, so at x = 0 it is 0 and the tangent vanishes
              // there.
              PyMatrix d = PyMatrix::try_mul_scalar(vx.map(&::sin), -1.0);
              return wrapped("cos", id, [&] { return PyMatrix::try_mul(tx, d); });
            },
        },
        node.op);
  }
};

}  // namespace

PyMatrix evaluate_jvp_from_values(std::span<const TraceNode> nodes, NodeId output,
                                  std::span<const PyMatrix> values, const MatrixMap& tangents,
                                  const std::vector<bool>* mask) {
  if (output >= nodes.size()) throw Error(fmt::format("output node {} does not exist", output));
  // A null mask makes every node active; with a mask, ids beyond its length count as inactive.
  auto active = [&](NodeId id) { return !mask || (id < mask->size() && (*mask)[id]); };
  // A gt node's tangent is zero whatever its operands' tangents are: it
  // neither holds nor releases them.
  auto counts_operands = [&](const TraceNode& node) {
    return !std::holds_alternative<op::Gt>(node.op);
  };
  // uses[p] counts the active, non-gt consumers of p up to the output; operand ids above the
  // output are ignored.
  std::vector<uint64_t> uses(output + 1, 0);
  for (NodeId p = 0; p <= output; ++p) {
    if (!active(p) || !counts_operands(nodes[p])) continue;
    for (NodeId operand : trace_op_inputs(nodes[p].op)) {
      if (operand <= output) ++uses[operand];
    }
  }
  Sweep sweep{nodes, values, tangents, {}};
  sweep.tangents.reserve(output + 1);
  for (NodeId p = 0; p <= output; ++p) {
    if (!active(p)) {
      sweep.tangents.emplace_back();
      continue;
    }
    PyMatrix tangent = sweep.rule(nodes[p]);
    // The output's tangent is returned as soon as it is computed and is never stored or counted.
    if (p == output) return tangent;
    if (counts_operands(nodes[p])) {
      for (NodeId operand : trace_op_inputs(nodes[p].op)) {
        // The guard on uses keeps a zero count from wrapping; reaching zero frees the operand's
        // tangent, so memory holds only tangents still awaited.
        if (operand < sweep.tangents.size() && uses[operand] > 0 && --uses[operand] == 0) {
          sweep.tangents[operand].reset();
        }
      }
    }
    // A node that no active consumer reads, e.g. one feeding only a gt, keeps no tangent at all.
    if (uses[p] == 0) {
      sweep.tangents.emplace_back();
    } else {
      sweep.tangents.emplace_back(std::move(tangent));
    }
  }
  // Reached only when the loop skips the output, i.e. the mask marks the output inactive.
  throw Error(fmt::format("node {} tangent has not been evaluated", output));
}

}  // namespace karvel::trace
