// The read-only listings of a scalar graph: one descriptive line per node,
// the `IrNode` records behind `ir` and the backend text, and the symbolic
// listing of one node's reverse-mode rule.

#include <fmt/format.h>

#include "support/text.h"
#include "tensor_ir/overloaded.h"
#include "trace/trace.h"

namespace karvel::trace {
namespace {

// Renders an optional axis as "Some(1)" or "None" for describe_node.
std::string optional_axis(const std::optional<uint64_t>& axis) {
  return axis ? fmt::format("Some({})", *axis) : std::string("None");
}

}  // namespace

// One line per node, "<id> <kind> ... shape=(rows, cols)", e.g. an add of nodes 1 and 2 with shape
// 2x2 prints "3 add inputs=[1, 2] shape=(2, 2)".
std::string describe_node(const TraceNode& node) {
  using tensor_ir::Overloaded;
  const NodeId id = node.id;
  const uint64_t r = node.rows, c = node.cols;
  const std::string_view name = trace_op_name(node.op);
  return std::visit(Overloaded{
                        [&](const op::Input& o) {
                          return fmt::format("{} input {} shape=({}, {})", id, o.name, r, c);
                        },
                        [&](const op::ScalarConstant& o) {
                          return fmt::format("{} scalar_constant {} shape=({}, {})", id,
                                             text::float_text(o.value), r, c);
                        },
                        [&]<int K>(const op::Binary<K>& o) {
                          // Binary, reduce and unary kinds share one format each, with the kind's
                          // name taken from trace_op_name.
                          return fmt::format("{} {} inputs=[{}, {}] shape=({}, {})", id, name,
                                             o.lhs, o.rhs, r, c);
                        },
                        [&](const op::Where& o) {
                          return fmt::format("{} where inputs=[{}, {}, {}] shape=({}, {})", id,
                                             o.mask, o.on_true, o.on_false, r, c);
                        },
                        [&](const op::Concat& o) {
                          return fmt::format("{} concat axis={} inputs={} shape=({}, {})", id,
                                             o.axis, text::list(o.inputs), r, c);
                        },
                        [&]<int K>(const op::Reduce<K>& o) {
                          return fmt::format("{} {} axis={} inputs=[{}] shape=({}, {})", id, name,
                                             optional_axis(o.axis), o.input, r, c);
                        },
                        [&]<int K>(const op::Unary<K>& o) {
                          return fmt::format("{} {} inputs=[{}] shape=({}, {})", id, name, o.input,
                                             r, c);
                        },
                        [&](const op::Powf& o) {
                          return fmt::format("{} powf exponent={} inputs=[{}] shape=({}, {})", id,
                                             text::float_text(o.exponent), o.input, r, c);
                        },
                    },
                    node.op);
}

IrNode ir_node(const TraceNode& node) {
  IrNode record;
  // Id, kind name, shape and operand list come from the same helpers as the description, so the
  // two listings agree on them.
  record.id = node.id;
  record.op = std::string(trace_op_name(node.op));
  record.rows = node.rows;
  record.cols = node.cols;
  record.inputs = trace_op_inputs(node.op);
  // Each kind has at most one attribute, so the list is in key order.
  std::visit(tensor_ir::Overloaded{
                 [&](const op::Input& o) { record.name = o.name; },
                 [&](const op::ScalarConstant& o) { record.attrs.emplace_back("value", o.value); },
                 [&](const op::Concat& o) { record.attrs.emplace_back("axis", o.axis); },
                 [&]<int K>(const op::Reduce<K>& o) {
                   // A reduce over everything carries no attribute, which format_backend_text_node
                   // prints as no brace block.
                   if (o.axis) record.attrs.emplace_back("axis", *o.axis);
                 },
                 [&](const op::Powf& o) { record.attrs.emplace_back("exponent", o.exponent); },
                 [](const auto&) {},
             },
             node.op);
  return record;
}

std::string format_backend_text_attr(const IrAttrValue& value) {
  // Integer attributes print in decimal; the rest go through float_text.
  if (const auto* integer = std::get_if<uint64_t>(&value)) return fmt::format("{}", *integer);
  return text::float_text(std::get<double>(value));
}

std::string format_backend_text_node(const IrNode& node) {
  const std::string type = fmt::format("tensor<{}x{}xf64>", node.rows, node.cols);
  // Inputs print only their name and type, e.g. "%0 = input[name=x] : tensor<2x3xf64>", with no
  // operands or attributes.
  if (node.op == "input") {
    if (node.name) return fmt::format("%{} = input[name={}] : {}", node.id, *node.name, type);
    return fmt::format("%{} = input : {}", node.id, type);
  }
  std::string operands;
  for (size_t i = 0; i < node.inputs.size(); ++i) {
    if (i > 0) operands += ", ";
    operands += fmt::format("%{}", node.inputs[i]);
  }
  std::string attrs;
  if (!node.attrs.empty()) {
    attrs = " {";
    for (size_t i = 0; i < node.attrs.size(); ++i) {
      if (i > 0) attrs += ", ";
      attrs +=
          fmt::format("{}={}", node.attrs[i].first, format_backend_text_attr(node.attrs[i].second));
    }
    attrs += "}";
  }
  // Other nodes print as "%4 = sum(%3) {axis=0} : tensor<1x3xf64>", with the brace block only when
  // attributes exist.
  return fmt::format("%{} = {}({}){} : {}", node.id, node.op, operands, attrs, type);
}

std::string lower_text(std::span<const IrNode> nodes) {
  // Lines are joined by newlines with no trailing newline; an empty list gives an empty string.
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += "\n";
    out += format_backend_text_node(nodes[i]);
  }
  return out;
}

// Lists the reverse-mode rule of the output node alone. Entry 0 is the cotangent seed with the
// output's shape; each later entry is numbered by its position, and its inputs mix earlier entry
// numbers with trace node ids of primal values, as each rule below fixes. The last field names the
// node whose cotangent the entry yields, or is empty for an intermediate.
std::vector<AdIrNode> vjp_ir_nodes(std::span<const TraceNode> nodes, NodeId output) {
  using tensor_ir::Overloaded;
  if (output >= nodes.size()) throw Error(fmt::format("output node {} does not exist", output));
  const TraceNode& out = nodes[output];
  const uint64_t r = out.rows, c = out.cols;
  std::vector<AdIrNode> entries;
  entries.push_back({0, "cotangent_seed", {}, r, c, out.id});
  auto add = [&](std::string op, std::vector<uint64_t> inputs, std::optional<NodeId> target,
                 uint64_t rows, uint64_t cols) {
    entries.push_back({entries.size(), std::move(op), std::move(inputs), rows, cols, target});
  };
  // same gives an entry the output's shape; add is used where a result takes an operand's shape.
  auto same = [&](std::string op, std::vector<uint64_t> inputs, std::optional<NodeId> target) {
    add(std::move(op), std::move(inputs), target, r, c);
  };
  // Looks up an operand when its shape is needed, rejecting ids past the list.
  auto existing = [&](NodeId id, std::string_view what) -> const TraceNode& {
    if (id >= nodes.size()) throw Error(fmt::format("{} node {} does not exist", what, id));
    return nodes[id];
  };
  const NodeId self = out.id;
  std::visit(Overloaded{
                 [&](const op::Add& o) {
                   same("identity", {0}, o.lhs);
                   same("identity", {0}, o.rhs);
                 },
                 [&](const op::Sub& o) {
                   same("identity", {0}, o.lhs);
                   same("neg", {0}, o.rhs);
                 },
                 [&](const op::Mul& o) {
                   same("mul", {0, o.rhs}, o.lhs);
                   same("mul", {o.lhs, 0}, o.rhs);
                 },
                 [&](const op::Div& o) {
                   // Entry 1 is seed / b for a; entries 2 to 5 build -(seed * a) / b^2 for b, with
                   // the numbers 2, 3 and 4 naming those earlier entries.
                   same("div", {0, o.rhs}, o.lhs);
                   same("square", {o.rhs}, std::nullopt);
                   same("mul", {0, o.lhs}, std::nullopt);
                   same("div", {3, 2}, std::nullopt);
                   same("neg", {4}, o.rhs);
                 },
                 [&](const op::Where& o) {
                   // Mask times seed goes to on_true, and entry 2, the negated mask, times the
                   // seed goes to on_false.
                   same("mul", {0, o.mask}, o.on_true);
                   same("logical_not", {o.mask}, std::nullopt);
                   same("mul", {0, 2}, o.on_false);
                 },
                 [&](const op::Matmul& o) {
                   const TraceNode& lhs = existing(o.lhs, "lhs");
                   const TraceNode& rhs = existing(o.rhs, "rhs");
                   // seed · rhs^T gives the lhs cotangent and lhs^T · seed the rhs one: with lhs
                   // (2, 3) and rhs (3, 4), the seed is (2, 4), entry 1 is (4, 3) and entry 2 is
                   // (2, 3).
                   add("transpose", {o.rhs}, std::nullopt, rhs.cols, rhs.rows);
                   add("matmul", {0, 1}, o.lhs, lhs.rows, lhs.cols);
                   add("transpose", {o.lhs}, std::nullopt, lhs.cols, lhs.rows);
                   add("matmul", {3, 0}, o.rhs, rhs.rows, rhs.cols);
                 },
                 [&](const op::Sum& o) {
                   const TraceNode& x = existing(o.input, "sum input");
                   // The seed is broadcast back to the input's shape, whatever the axis.
                   add("broadcast", {0}, o.input, x.rows, x.cols);
                 },
                 [&](const op::Mean& o) {
                   const TraceNode& x = existing(o.input, "mean input");
                   // The divisor is written into the op name, so it must be known here; its value
                   // comes from reduction_divisor.
                   const double divisor = reduction_divisor(x.rows, x.cols, o.axis);
                   add("broadcast", {0}, std::nullopt, x.rows, x.cols);
                   add(fmt::format("scale_by_{}_reciprocal", text::float_text(divisor)), {1},
                       o.input, x.rows, x.cols);
                 },
                 [&](const op::Transpose& o) {
                   const TraceNode& x = existing(o.input, "transpose input");
                   // The transposed seed takes the input's shape, undoing the forward swap.
                   add("transpose", {0}, o.input, x.rows, x.cols);
                 },
                 [&](const op::Reshape& o) {
                   const TraceNode& x = existing(o.input, "reshape input");
                   add("reshape", {0}, o.input, x.rows, x.cols);
                 },
                 [&](const op::Concat& o) {
                   // One slice entry per input, in input order, each with that input's shape and
                   // the axis in its name.
                   for (NodeId input : o.inputs) {
                     const TraceNode& x = existing(input, "concat input");
                     add(fmt::format("slice_axis_{}", o.axis), {0}, input, x.rows, x.cols);
                   }
                 },
                 [&](const op::Powf& o) {
                   // Entry 1 computes the local derivative from a primal node and entry 2
                   // multiplies the seed by it; the tanh and sqrt rules read self, the output's
                   // own value, rather than the input.
                   same("powf_derivative", {o.input}, std::nullopt);
                   same("mul", {0, 1}, o.input);
                 },
                 [&](const op::Tanh& o) {
                   same("tanh_derivative", {self}, std::nullopt);
                   same("mul", {0, 1}, o.input);
                 },
                 [&](const op::Exp& o) {
                   // A single entry suffices because the derivative of exp is the output node
                   // itself.
                   same("mul", {0, self}, o.input);
                 },
                 [&](const op::Log& o) {
                   same("reciprocal", {o.input}, std::nullopt);
                   same("mul", {0, 1}, o.input);
                 },
                 [&](const op::Sqrt& o) {
                   // Entry 1 is 1/y for the output y, entry 2 halves it and entry 3 scales the
                   // seed, giving seed / (2 sqrt(x)).
                   same("reciprocal", {self}, std::nullopt);
                   same("scale_by_half", {1}, std::nullopt);
                   same("mul", {0, 2}, o.input);
                 },
                 [&](const op::Sin& o) {
                   same("cos", {o.input}, std::nullopt);
                   same("mul", {0, 1}, o.input);
                 },
                 [&](const op::Cos& o) {
                   // Three entries: sin of the input, its negation, then the product with the
                   // seed.
                   same("sin", {o.input}, std::nullopt);
                   same("neg", {1}, std::nullopt);
                   same("mul", {0, 2}, o.input);
                 },
                 [&](const auto&) {
                   // Reached by any kind without a rule above, such as input, scalar_constant and
                   // gt outputs.
                   throw Error(
                       "VJP is only implemented for add, sub, mul, div, where, matmul, sum, mean, "
                       "transpose, reshape, powf, tanh, exp, log, sqrt, sin, and cos outputs");
                 },
             },
             out.op);
  return entries;
}

std::vector<IrNode> TraceGraph::ir_nodes() const {
  // Works on the node list inside one lock_state call, like nodes(), rather than on a returned
  // copy.
  return lock_state([](TraceGraphState& state) {
    std::vector<IrNode> records;
    records.reserve(state.nodes.size());
    for (const TraceNode& node : state.nodes) records.push_back(ir_node(node));
    return records;
  });
}

std::vector<std::string> TraceGraph::describe() const {
  return lock_state([](TraceGraphState& state) {
    std::vector<std::string> lines;
    lines.reserve(state.nodes.size());
    for (const TraceNode& node : state.nodes) lines.push_back(describe_node(node));
    return lines;
  });
}

std::vector<AdIrNode> TraceGraph::vjp_ir_nodes(NodeId output_node_id) const {
  // The rule is built inside lock_state from the live node list; the free function bounds-checks
  // output_node_id.
  return lock_state(
      [&](TraceGraphState& state) { return trace::vjp_ir_nodes(state.nodes, output_node_id); });
}

}  // namespace karvel::trace
