// The value of each node on concrete matrices, and the two evaluation
// roads: every value up to an output (for the derivative passes), or the
// output alone with each value released after its last consumer.

#include <cmath>

#include <fmt/format.h>

#include "support/text.h"
#include "tensor_ir/overloaded.h"
#include "trace/trace.h"

namespace karvel::trace {
namespace {

// Runs one node's own computation; its failure names the node.
template <typename F>
PyMatrix wrapped(std::string_view name, NodeId id, F&& compute) {
  // Errors thrown inside compute get the node's name and id prefixed; errors from fetching
  // operands, which happen before this call, are not prefixed.
  return with_context(compute, [&](const char* inner) {
    return fmt::format("failed to evaluate {} node {}: {}", name, id, inner);
  });
}

double sqrt_of(double x) {
  return std::sqrt(x);
}

// `value(id)` gives an operand's value or throws "node {} has not been evaluated".
template <typename Value>
PyMatrix evaluate_node(const TraceNode& node, const MatrixMap& inputs, Value&& value) {
  using tensor_ir::Overloaded;
  const NodeId id = node.id;
  return std::visit(
      Overloaded{
          [&](const op::Input& o) { return named_matrix(inputs, node, o.name, "input"); },
          [&](const op::ScalarConstant& o) {
            return PyMatrix::filled(node.rows, node.cols, o.value);
          },
          [&]<int K>(const op::Binary<K>& o) {
            // Operands are fetched outside the wrapper, so a missing one reports "has not been
            // evaluated" unprefixed. K picks the operation: 2 add, 3 sub, 4 mul, 5 div, 6 gt, 9
            // matmul.
            const PyMatrix& a = value(o.lhs);
            const PyMatrix& b = value(o.rhs);
            return wrapped(trace_op_name(node.op), id, [&] {
              if constexpr (K == 2) return PyMatrix::try_add(a, b);
              if constexpr (K == 3) return PyMatrix::try_sub(a, b);
              if constexpr (K == 4) return PyMatrix::try_mul(a, b);
              if constexpr (K == 5) return PyMatrix::try_div(a, b);
              if constexpr (K == 6) return PyMatrix::try_gt(a, b);
              if constexpr (K == 9) return PyMatrix::try_matmul(a, b);
            });
          },
          [&](const op::Where& o) {
            const PyMatrix& mask = value(o.mask);
            const PyMatrix& on_true = value(o.on_true);
            const PyMatrix& on_false = value(o.on_false);
            return wrapped("where", id,
                           [&] { return PyMatrix::try_where(mask, on_true, on_false); });
          },
          [&](const op::Concat& o) {
            std::vector<PyMatrix> items;
            items.reserve(o.inputs.size());
            for (NodeId input : o.inputs) items.push_back(value(input));
            return wrapped("concat", id, [&] { return PyMatrix::try_concat(items, o.axis); });
          },
          [&]<int K>(const op::Reduce<K>& o) {
            const PyMatrix& x = value(o.input);
            // K 10 is sum; any other reduce kind is taken as mean.
            constexpr bool is_sum = K == 10;
            // Without an axis the whole matrix reduces to 1x1: a 2x3 matrix totalling 12 gives 12
            // for sum and 2 for mean. This path is not wrapped.
            if (!o.axis) {
              const double total = x.total();
              return PyMatrix::filled(1, 1, is_sum ? total : total / static_cast<double>(x.size()));
            }
            return wrapped(is_sum ? "sum" : "mean", id,
                           [&] { return is_sum ? x.sum_axis(*o.axis) : x.mean_axis(*o.axis); });
          },
          [&]<int K>(const op::Unary<K>& o) {
            const PyMatrix& x = value(o.input);
            // K picks the unary operation: 12 transpose, 13 reshape to the node's traced shape,
            // and 15 to 20 map tanh, exp, log, sqrt, sin and cos elementwise.
            if constexpr (K == 12) return x.transpose();
            if constexpr (K == 13) {
              return wrapped("reshape", id, [&] { return x.try_reshape(node.rows, node.cols); });
            }
            if constexpr (K == 15) return x.map(&::tanh);
            if constexpr (K == 16) return x.map(&::exp);
            if constexpr (K == 17) return x.map(&::log);
            if constexpr (K == 18) return x.map(&sqrt_of);
            if constexpr (K == 19) return x.map(&::sin);
            if constexpr (K == 20) return x.map(&::cos);
          },
          [&](const op::Powf& o) { return value(o.input).elementwise_powf(o.exponent); },
      },
      node.op);
}

void check_shape(const TraceNode& node, const PyMatrix& value) {
  // Each node's result must match the shape recorded at trace time, so a wrong shape is caught at
  // the node that produced it rather than at a later consumer.
  if (value.rows != node.rows || value.cols != node.cols) {
    throw Error(fmt::format("node {} evaluated shape {} does not match traced shape {}", node.id,
                            matrix::shape_text(value.rows, value.cols),
                            matrix::shape_text(node.rows, node.cols)));
  }
}

[[noreturn]] void not_evaluated(NodeId id) {
  throw Error(fmt::format("node {} has not been evaluated", id));
}

void check_output(std::span<const TraceNode> nodes, NodeId output) {
  // Both evaluators rely on this check to stop at the output without reading past the node list.
  if (output >= nodes.size()) throw Error(fmt::format("output node {} does not exist", output));
}

}  // namespace

const PyMatrix& named_matrix(const MatrixMap& map, const TraceNode& node, const std::string& name,
                             std::string_view role) {
  auto found = map.find(name);
  if (found == map.end()) {
    throw Error(fmt::format("missing {} matrix for {}", role, text::quoted(name)));
  }
  const PyMatrix& given = found->second;
  // An input must be found by name and also match the node's traced shape exactly; the returned
  // reference points into the caller's map.
  if (given.rows != node.rows || given.cols != node.cols) {
    throw Error(fmt::format("{} {} shape {} does not match traced shape {}", role,
                            text::quoted(name), matrix::shape_text(given.rows, given.cols),
                            matrix::shape_text(node.rows, node.cols)));
  }
  return given;
}

std::vector<PyMatrix> evaluate_nodes(std::span<const TraceNode> nodes, NodeId output,
                                     const MatrixMap& inputs) {
  check_output(nodes, output);
  std::vector<PyMatrix> values;
  // One value is kept for each node from 0 through output, in node order, for the derivative
  // passes.
  values.reserve(output + 1);
  auto value = [&](NodeId id) -> const PyMatrix& {
    // values grows by one per node, so only ids below the current node resolve; an operand at or
    // after its consumer fails as not evaluated.
    if (id >= values.size()) not_evaluated(id);
    return values[id];
  };
  for (NodeId p = 0; p <= output; ++p) {
    PyMatrix result = evaluate_node(nodes[p], inputs, value);
    check_shape(nodes[p], result);
    values.push_back(std::move(result));
  }
  return values;
}

PyMatrix evaluate_forward_nodes(std::span<const TraceNode> nodes, NodeId output,
                                const MatrixMap& inputs) {
  check_output(nodes, output);
  // uses[n] counts how many nodes up to the output read node n; an operand read twice by one node
  // counts twice.
  std::vector<uint64_t> uses(output + 1, 0);
  for (NodeId p = 0; p <= output; ++p) {
    for (NodeId operand : trace_op_inputs(nodes[p].op)) {
      if (operand <= output) ++uses[operand];
    }
  }
  std::vector<std::optional<PyMatrix>> slots(output + 1);
  auto value = [&](NodeId id) -> const PyMatrix& {
    // A released or never stored slot also reports not evaluated.
    if (id > output || !slots[id]) not_evaluated(id);
    return *slots[id];
  };
  // The loop has no bound because it always returns at the output, which check_output has
  // confirmed exists.
  for (NodeId p = 0;; ++p) {
    PyMatrix result = evaluate_node(nodes[p], inputs, value);
    check_shape(nodes[p], result);
    if (p == output) return result;
    for (NodeId operand : trace_op_inputs(nodes[p].op)) {
      // After a node runs, each operand's count drops; at zero its matrix is freed. For a node 0
      // read by nodes 1 and 3, uses[0] is 2, falls to 1 after node 1, and node 0's matrix is freed
      // after node 3.
      if (operand <= output && uses[operand] > 0 && --uses[operand] == 0) slots[operand].reset();
    }
    // A result is stored only when a later node reads it; the output itself is returned, not
    // stored.
    if (uses[p] > 0) slots[p] = std::move(result);
  }
}

}  // namespace karvel::trace
