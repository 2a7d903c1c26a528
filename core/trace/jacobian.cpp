// Dense Jacobians of a compiled scalar trace: column by column with forward
// passes when the inputs have fewer elements than the output and the graph
// is one the forward pass handles exactly, otherwise row by row with
// reverse passes.

#include <new>

#include <fmt/format.h>

#include "trace/trace.h"

namespace karvel::trace {
namespace {

// Operations whose forward tangent only copies, moves or zeroes tangent elements; a graph made
// entirely of them may take the forward path without the finiteness and mask checks.
bool is_structural(const TraceOp& op) {
  return std::holds_alternative<op::Input>(op) || std::holds_alternative<op::ScalarConstant>(op) ||
         std::holds_alternative<op::Concat>(op) || std::holds_alternative<op::Transpose>(op) ||
         std::holds_alternative<op::Reshape>(op);
}

bool is_scalar_constant(std::span<const TraceNode> nodes, NodeId id) {
  return id < nodes.size() && std::holds_alternative<op::ScalarConstant>(nodes[id].op);
}

// The nodes the output depends on through operations the masked forward
// pass may run, or nothing when some other operation is met on the way.
std::optional<std::vector<bool>> activity_mask(std::span<const TraceNode> nodes, NodeId output) {
  // Walks ids downward from the output; because operands always have lower ids, every flagged
  // node's operands are flagged before the loop reaches them, and nodes above the output are never
  // looked at.
  std::vector<bool> flags(output + 1, false);
  flags[output] = true;
  for (NodeId id = output + 1; id-- > 0;) {
    if (!flags[id]) continue;
    const TraceOp& op = nodes[id].op;
    bool allowed = is_structural(op) || std::holds_alternative<op::Gt>(op) ||
                   std::holds_alternative<op::Tanh>(op) || std::holds_alternative<op::Sin>(op) ||
                   std::holds_alternative<op::Cos>(op);
    if (const auto* add = std::get_if<op::Add>(&op)) {
      // Add and sub qualify only when one side is a scalar constant; this assignment overrides the
      // default refusal for those two kinds.
      allowed = is_scalar_constant(nodes, add->lhs) || is_scalar_constant(nodes, add->rhs);
    } else if (const auto* sub = std::get_if<op::Sub>(&op)) {
      allowed = is_scalar_constant(nodes, sub->lhs) || is_scalar_constant(nodes, sub->rhs);
    }
    if (!allowed) return std::nullopt;
    // A gt node's tangent is zero, so its operands are not marked active through it.
    if (std::holds_alternative<op::Gt>(op)) continue;
    for (NodeId operand : trace_op_inputs(op)) {
      if (operand <= output) flags[operand] = true;
    }
  }
  return flags;
}

PyMatrix unit(uint64_t rows, uint64_t cols, uint64_t index) {
  // A one-hot seed: element index of the data vector is 1 and every other element is 0.
  PyMatrix m = PyMatrix::filled(rows, cols, 0.0);
  m.data[index] = 1.0;
  return m;
}

std::vector<double> row_of(const PyMatrix& m) {
  return m.data;
}

}  // namespace

MatrixMap dense_jacobians_for_inputs(const CpuExecutionPlan& plan, const MatrixMap& values,
                                     std::span<const InputSpec> specs) {
  const TraceNode& output = plan.output_node();
  uint64_t m = 0;
  // m is the output element count; a product that overflows is treated as an allocation failure
  // before any work.
  if (__builtin_mul_overflow(output.rows, output.cols, &m)) throw std::bad_alloc();
  std::vector<std::vector<std::vector<double>>> rows(specs.size());

  auto convert = [&] {
    MatrixMap result;
    for (size_t i = 0; i < specs.size(); ++i) {
      result.insert_or_assign(specs[i].name, PyMatrix::from_rows(std::move(rows[i])));
    }
    return result;
  };
  // With no inputs or an empty output each named input gets a matrix built from its still-empty
  // row list.
  if (specs.empty() || m == 0) return convert();

  const std::span<const TraceNode> nodes = plan.nodes;
  const NodeId out = plan.output_index;
  std::vector<PyMatrix> node_values = evaluate_nodes(nodes, out, values);

  // Mode choice.
  bool forward = false;
  std::optional<std::vector<bool>> mask;
  uint64_t total = 0;
  bool overflow = false;
  for (const InputSpec& spec : specs) {
    uint64_t n = 0;
    overflow = overflow || __builtin_mul_overflow(spec.rows, spec.cols, &n) ||
               __builtin_add_overflow(total, n, &total);
  }
  bool structural = true;
  // Forward mode needs fewer input elements in total than output elements, e.g. inputs of 1x1 and
  // 2x1 (total 3) against a 4x1 output, and then either an all-structural graph or all finite
  // primal values with a successful activity mask.
  if (!overflow && total < m) {
    for (const TraceNode& node : nodes) structural = structural && is_structural(node.op);
    bool finite = true;
    for (const PyMatrix& value : node_values) finite = finite && value.all_finite();
    if (finite) mask = activity_mask(nodes, out);
    forward = mask.has_value() || structural;
  }

  if (forward) {
    MatrixMap tangents;
    for (const TraceNode& node : nodes) {
      if (const auto* input = std::get_if<op::Input>(&node.op)) {
        tangents.insert_or_assign(input->name, PyMatrix::filled(node.rows, node.cols, 0.0));
      }
    }
    MatrixMap result;
    bool abandoned = false;
    for (const InputSpec& spec : specs) {
      const uint64_t n = spec.rows * spec.cols;
      std::vector<std::vector<double>> jacobian(m, std::vector<double>(n, 0.0));
      for (uint64_t j = 0; j < n && !abandoned; ++j) {
        tangents.insert_or_assign(spec.name, unit(spec.rows, spec.cols, j));
        PyMatrix t =
            evaluate_jvp_from_values(nodes, out, node_values, tangents, mask ? &*mask : nullptr);
        // In a non-structural graph a non-finite tangent abandons forward mode for every input,
        // discarding columns already built, and the reverse loop below recomputes the whole
        // result.
        if (!structural && !t.all_finite()) {
          abandoned = true;
          break;
        }
        for (uint64_t k = 0; k < m && k < t.size(); ++k) jacobian[k][j] = t.data[k];
      }
      if (abandoned) break;
      // Zeroing this input's tangent again keeps its seed out of the next input's columns.
      tangents.insert_or_assign(spec.name, PyMatrix::filled(spec.rows, spec.cols, 0.0));
      result.insert_or_assign(spec.name, PyMatrix::from_rows(std::move(jacobian)));
    }
    if (!abandoned) return result;
  }

  // Reverse mode: cotangent unit k yields row k of every input's Jacobian at once; an input absent
  // from the gradients gets a zero row of its own element count.
  for (uint64_t k = 0; k < m; ++k) {
    PyMatrix cotangent = unit(output.rows, output.cols, k);
    MatrixMap gradients = evaluate_vjp_from_values(nodes, out, node_values, cotangent);
    for (size_t i = 0; i < specs.size(); ++i) {
      auto found = gradients.find(specs[i].name);
      rows[i].push_back(found != gradients.end()
                            ? row_of(found->second)
                            : PyMatrix::filled(specs[i].rows, specs[i].cols, 0.0).data);
    }
  }
  return convert();
}

}  // namespace karvel::trace
