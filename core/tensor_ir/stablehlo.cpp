// StableHLO text of a small subset of graphs: inputs, conversions, additions,
// multiplications, hyperbolic tangents and powers. Every other operation is
// refused by name.

#include <optional>

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

// Input names go into a line comment, which ends at the first line break: a
// name holding one would let the rest of the name be parsed as module text.
// Control characters and the Unicode line breaks are therefore escaped; every
// other character is written as it is.
std::string comment_text(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto byte = static_cast<unsigned char>(name[i]);
    switch (byte) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
      continue;
    }
    // U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9) also break lines.
    if (byte == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x85) {
      out += "\\u{85}";
      ++i;
      continue;
    }
    if (byte == 0xe2 && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x80) {
      auto third = static_cast<unsigned char>(name[i + 2]);
      if (third == 0xa8 || third == 0xa9) {
        out += fmt::format("\\u{{{:x}}}", 0x2000 + third - 0x80);
        i += 2;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

}  // namespace

std::string TensorIr::stablehlo_text(NodeId output) const {
  const TensorNodeList& list = *nodes;
  if (output >= list.size()) throw Error(fmt::format("node {} does not exist", output));

  std::vector<std::optional<std::string>> values(list.size());
  std::vector<NodeId> inputs;
  for (NodeId id = 0; id < list.size(); ++id) {
    if (std::holds_alternative<ops::Input>(list[id].op)) inputs.push_back(id);
  }
  // One argument per line, the separating comma before the comment, so that
  // each comment is the last thing on its line.
  std::string arguments;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const TensorNode& n = list[inputs[k]];
    arguments += fmt::format("\n      %arg{}: {}{} // {}", k, format_tensor_type(n.shape, n.dtype),
                             k + 1 < inputs.size() ? "," : "",
                             comment_text(std::get<ops::Input>(n.op).name));
    values[inputs[k]] = fmt::format("%arg{}", k);
  }
  if (!inputs.empty()) arguments += "\n  ";

  auto value = [&](NodeId id) -> const std::string& {
    if (id >= list.size() || !values[id]) throw Panic(fmt::format("node {} has no value", id));
    return *values[id];
  };
  // The operations are written without an explicit broadcast, so operands
  // must already have the result's shape.
  auto require_same_shape = [&](NodeId id, std::string_view name, NodeId lhs, NodeId rhs) {
    const Shape& shape = list[id].shape;
    value(lhs);
    value(rhs);
    if (list[lhs].shape != shape || list[rhs].shape != shape) {
      throw Error(fmt::format(
          "StableHLO export cannot write {} node {}: broadcast operands are not exported", name,
          id));
    }
  };

  std::vector<std::string> body;
  for (NodeId id = 0; id < list.size(); ++id) {
    const TensorNode& n = list[id];
    std::string type = format_tensor_type(n.shape, n.dtype);
    std::optional<std::string> line;
    if (std::holds_alternative<ops::Input>(n.op)) continue;
    if (auto* cast = std::get_if<ops::Cast>(&n.op)) {
      const std::string& operand_value = value(cast->input);
      const TensorNode& operand = list[cast->input];
      line = fmt::format("%v{} = stablehlo.convert {} : ({}) -> {}", id, operand_value,
                         format_tensor_type(operand.shape, operand.dtype), type);
    } else if (auto* add = std::get_if<ops::Add>(&n.op)) {
      require_same_shape(id, "add", add->lhs, add->rhs);
      line = fmt::format("%v{} = stablehlo.add {}, {} : {}", id, value(add->lhs), value(add->rhs),
                         type);
    } else if (auto* mul = std::get_if<ops::Mul>(&n.op)) {
      require_same_shape(id, "mul", mul->lhs, mul->rhs);
      line = fmt::format("%v{} = stablehlo.multiply {}, {} : {}", id, value(mul->lhs),
                         value(mul->rhs), type);
    } else if (auto* unary = std::get_if<ops::UnaryMath>(&n.op);
               unary && unary->kind == UnaryMathKind::Tanh) {
      line = fmt::format("%v{} = {} {} : {}", id, "stablehlo.tanh", value(unary->input), type);
    } else if (auto* binary = std::get_if<ops::BinaryMath>(&n.op);
               binary && binary->kind == BinaryMathKind::Pow) {
      require_same_shape(id, "pow", binary->lhs, binary->rhs);
      line = fmt::format("%v{} = {} {}, {} : {}", id, "stablehlo.power", value(binary->lhs),
                         value(binary->rhs), type);
    } else {
      throw Error(fmt::format("StableHLO export does not yet support {}", tensor_op_name(n.op)));
    }
    values[id] = fmt::format("%v{}", id);
    body.push_back(std::move(*line));
  }

  if (!values[output]) throw Error(fmt::format("StableHLO output node {} has no value", output));
  const TensorNode& out = list[output];
  std::string out_type = format_tensor_type(out.shape, out.dtype);
  body.push_back(fmt::format("return {} : {}", *values[output], out_type));

  std::string joined;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i > 0) joined += "\n    ";
    joined += body[i];
  }
  return fmt::format("module {{\n  func.func @main({}) -> {} {{\n    {}\n  }}\n}}\n", arguments,
                     out_type, joined);
}

}  // namespace karvel::tensor_ir
