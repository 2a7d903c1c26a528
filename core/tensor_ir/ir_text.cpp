// The IR listing: one line per node in id order, "%id = op(...) : type".
// Plans print through a graph view over their node list, so this is also the
// listing of every frozen plan.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/text.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

// Element types as the IR writes them: bool is a one-bit integer.
std::string_view element_text(TensorDType dtype) {
  // Only Bool is rewritten; every other dtype prints as dtype_text gives it. So a bool tensor of
  // shape {2} appears as tensor<2xi1>.
  return dtype == TensorDType::Bool ? "i1" : dtype_text(dtype);
}

// Operand lists of Concat and Custom: "%1, %2".
std::string operand_list(std::span<const NodeId> ids) {
  // Each id gets a % prefix, with ", " only between entries. So {1, 2} gives "%1, %2", and an
  // empty span gives an empty string, printing for example as concat().
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("%{}", ids[i]);
  }
  return out;
}

// Writes CumSum's reverse flag as the word true or false.
std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

// Builds one listing line for node id. The type suffix is computed once, then the visitor supplies
// the op-specific text between "%id = " and " : type". std::visit needs a lambda for every
// alternative of the op variant, so adding an op means adding a case here. Operands print as %n
// with their own node ids.
std::string node_line(NodeId id, const TensorNode& node) {
  // The node's own shape and dtype, for example shape {2, 3} with a bool dtype gives
  // tensor<2x3xi1>.
  std::string type = format_tensor_type(node.shape, node.dtype);
  return std::visit(
      Overloaded{
          // Input names are written raw: the listing is for people reading it.
          [&](const ops::Input& o) {
            return fmt::format("%{} = input[name={}] : {}", id, o.name, type);
          },
          [&](const ops::ScalarConstant& o) {
            // The scalar is written through text::float_text, not fmt's default float formatting.
            return fmt::format("%{} = constant[value={}] : {}", id, text::float_text(o.value),
                               type);
          },
          [&](const ops::Constant&) { return fmt::format("%{} = constant[dense] : {}", id, type); },
          [&](const ops::Cast& o) {
            // Only the result type is shown; the source dtype is found on the operand's own line.
            return fmt::format("%{} = cast(%{}) : {}", id, o.input, type);
          },
          [&](const ops::Add& o) {
            return fmt::format("%{} = add(%{}, %{}) : {}", id, o.lhs, o.rhs, type);
          },
          [&](const ops::Sub& o) {
            return fmt::format("%{} = sub(%{}, %{}) : {}", id, o.lhs, o.rhs, type);
          },
          [&](const ops::Div& o) {
            return fmt::format("%{} = div(%{}, %{}) : {}", id, o.lhs, o.rhs, type);
          },
          [&](const ops::Mul& o) {
            return fmt::format("%{} = mul(%{}, %{}) : {}", id, o.lhs, o.rhs, type);
          },
          [&](const ops::Greater& o) {
            return fmt::format("%{} = greater(%{}, %{}) : {}", id, o.lhs, o.rhs, type);
          },
          [&](const ops::Compare& o) {
            // The comparison kind is printed as an attribute after both operands, by its
            // comparison_name.
            return fmt::format("%{} = compare(%{}, %{}, kind={}) : {}", id, o.lhs, o.rhs,
                               comparison_name(o.kind), type);
          },
          [&](const ops::Where& o) {
            return fmt::format("%{} = where(%{}, %{}, %{}) : {}", id, o.condition, o.on_true,
                               o.on_false, type);
          },
          [&](const ops::Region& o) { return region_payload(o).lower_text(id, type); },
          [&](const ops::Sum& o) { return fmt::format("%{} = sum(%{}) : {}", id, o.input, type); },
          [&](const ops::SumAxis& o) {
            return fmt::format("%{} = sum(%{}, axis={}) : {}", id, o.input, o.axis, type);
          },
          [&](const ops::ExtremumAxis& o) {
            // The kind chooses the op name: Max prints max, and every other kind prints min.
            return fmt::format("%{} = {}(%{}, axis={}) : {}", id,
                               o.kind == TensorExtremum::Max ? "max" : "min", o.input, o.axis,
                               type);
          },
          [&](const ops::Matmul& o) {
            return fmt::format("%{} = matmul(%{}, %{}) : {}", id, o.lhs, o.rhs, type);
          },
          [&](const ops::Solve& o) {
            return fmt::format("%{} = solve(%{}, %{}) : {}", id, o.matrix, o.rhs, type);
          },
          [&](const ops::Cholesky& o) {
            return fmt::format("%{} = cholesky(%{}) : {}", id, o.input, type);
          },
          [&](const ops::CholeskyAd& o) {
            // The Cholesky AD kind becomes part of the op name after cholesky_. The inputs are
            // printed by text::list, not as %-prefixed ids like other operands.
            return fmt::format("%{} = cholesky_{}({}) : {}", id, cholesky_ad_debug(o.kind),
                               text::list(o.inputs), type);
          },
          [&](const ops::Triangular& o) {
            // lower true prints tril and false prints triu, with no attribute block.
            return fmt::format("%{} = {}(%{}) : {}", id, o.lower ? "tril" : "triu", o.input, type);
          },
          [&](const ops::Linalg& o) {
            return fmt::format("%{} = {}(%{}) : {}", id, linalg_name(o.kind), o.input, type);
          },
          [&](const ops::Sqrt& o) {
            return fmt::format("%{} = sqrt(%{}) : {}", id, o.input, type);
          },
          [&](const ops::SqrtDerivative& o) {
            return fmt::format("%{} = sqrt_derivative(%{}, order={}) : {}", id, o.input, o.order,
                               type);
          },
          [&](const ops::Reshape& o) {
            return fmt::format("%{} = reshape(%{}) : {}", id, o.input, type);
          },
          [&](const ops::Mean& o) {
            return fmt::format("%{} = mean(%{}) : {}", id, o.input, type);
          },
          [&](const ops::MeanAxis& o) {
            return fmt::format("%{} = mean(%{}, axis={}) : {}", id, o.input, o.axis, type);
          },
          [&](const ops::Powi& o) {
            // The exponent is an attribute, so it prints bare after the operand, as in powi(%3,
            // 2).
            return fmt::format("%{} = powi(%{}, {}) : {}", id, o.input, o.exponent, type);
          },
          [&](const ops::Transpose& o) {
            return fmt::format("%{} = transpose(%{}, axes={}) : {}", id, o.input,
                               text::list(o.axes), type);
          },
          [&](const ops::UnaryMath& o) {
            return fmt::format("%{} = {}(%{}) : {}", id, unary_math_name(o.kind), o.input, type);
          },
          [&](const ops::BinaryMath& o) {
            return fmt::format("%{} = {}(%{}, %{}) : {}", id, binary_math_name(o.kind), o.lhs,
                               o.rhs, type);
          },
          [&](const ops::StopGradient& o) {
            return fmt::format("%{} = stop_gradient(%{}) : {}", id, o.input, type);
          },
          [&](const ops::CumSum& o) {
            // Both axis and the reverse flag are always printed, even when reverse is false.
            return fmt::format("%{} = cumsum(%{}, axis={}, reverse={}) : {}", id, o.input, o.axis,
                               bool_text(o.reverse), type);
          },
          [&](const ops::Concat& o) {
            // Unlike the other ops, the axis sits after the closing parenthesis, as in "%5 =
            // concat(%1, %2) axis=0 : ...".
            return fmt::format("%{} = concat({}) axis={} : {}", id, operand_list(o.inputs), o.axis,
                               type);
          },
          [&](const ops::Slice& o) {
            return fmt::format("%{} = slice(%{}, axis={}, start={}, length={}) : {}", id, o.input,
                               o.axis, o.start, o.length, type);
          },
          [&](const ops::PadSlice& o) {
            // No length is printed; the padded extent can be read from the result type.
            return fmt::format("%{} = pad_slice(%{}, axis={}, start={}) : {}", id, o.input, o.axis,
                               o.start, type);
          },
          [&](const ops::Gather& o) {
            // When o.indices tests false the span stays empty, so the list prints as [].
            std::span<const uint64_t> indices;
            if (o.indices) indices = *o.indices;
            return fmt::format("%{} = gather(%{}, axis={}, indices={}) : {}", id, o.input, o.axis,
                               format_index_list(indices), type);
          },
          [&](const ops::ScatterAdd& o) {
            std::span<const uint64_t> indices;
            if (o.indices) indices = *o.indices;
            // The same empty-index handling as gather; base comes before updates, as in the op.
            return fmt::format("%{} = scatter_add(%{}, %{}, axis={}, indices={}) : {}", id, o.base,
                               o.updates, o.axis, format_index_list(indices), type);
          },
          [&](const ops::Broadcast& o) {
            return fmt::format("%{} = broadcast(%{}) : {}", id, o.input, type);
          },
          [&](const ops::Custom& o) {
            // Doubled braces are fmt escapes for literal { and }. A node with no rule prints an
            // empty quoted name. o.value is the lone parenthesized operand, and the full operand
            // list follows inside the attribute block.
            return fmt::format(
                "%{} = custom(%{}) {{rule = {}, output = {}, group = {}, operands = [{}]}} : {}",
                id, o.value, text::quoted(o.rule ? std::string_view(o.rule->name) : ""), o.output,
                o.group, operand_list(o.operands), type);
          },
      },
      node.op);
}

}  // namespace

// Each extent is followed by an x, then the element type. So {2, 3} becomes tensor<2x3x...> with
// the element text last. A rank-0 shape returns early as tensor<elem> with no x.
std::string format_tensor_type(std::span<const uint64_t> shape, TensorDType dtype) {
  if (shape.empty()) return fmt::format("tensor<{}>", element_text(dtype));
  std::string out = "tensor<";
  // The trailing x of the last extent is what separates it from the element type.
  for (uint64_t extent : shape) {
    out += fmt::format("{}x", extent);
  }
  out += element_text(dtype);
  out += ">";
  return out;
}

// At most eight indices are printed. Eight or fewer print in full, such as [0, 2, 4]. Ten indices
// print the first eight, then ", ...] (10 total)".
std::string format_index_list(std::span<const uint64_t> indices) {
  constexpr size_t kShown = 8;
  if (indices.size() <= kShown) return fmt::format("[{}]", fmt::join(indices, ", "));
  return fmt::format("[{}, ...] ({} total)", fmt::join(indices.first(kShown), ", "),
                     indices.size());
}

// Joins node_line over every node of the list in id order, with newlines between lines and none at
// the end. An empty list gives an empty string. nodes is dereferenced unchecked.
std::string TensorIr::lower_text() const {
  const TensorNodeList& list = *nodes;
  std::string out;
  // The separator goes before every line but the first, so no trailing newline is written.
  for (NodeId id = 0; id < list.size(); ++id) {
    if (id > 0) out += '\n';
    out += node_line(id, list[id]);
  }
  return out;
}

}  // namespace karvel::tensor_ir
