#include "tensor_ir/custom/custom_rule.h"

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir {
namespace {

std::string aval_text(const custom::TensorAval& aval) {
  return fmt::format("{}{}", dtype_text(aval.dtype), text::shape(aval.shape));
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::quoted(names[i]);
  }
  return out + "]";
}

template <class T, class Format>
std::string optional_list(const std::vector<std::optional<T>>& values, Format&& format) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i] ? fmt::format("Some({})", format(*values[i])) : std::string("None");
  }
  return out + "]";
}

std::string tangent_debug(const TensorCustomTangent& tangent) {
  return fmt::format(
      "TensorCustomTangent {{ graph: {}, tangent_names: {}, outputs: {}, output_names: {} }}",
      ir_debug(tangent.graph),
      optional_list(tangent.tangent_names, [](const std::string& s) { return text::quoted(s); }),
      text::list(tangent.outputs), quoted_list(tangent.output_names));
}

}  // namespace

namespace custom {

TensorAval aval(const TensorIr& graph, NodeId node) {
  const TensorNode& n = graph.node(node);
  return TensorAval{n.shape, n.dtype};
}

bool nodes_prefer_reverse(const TensorNodeList& nodes) {
  // Region bodies nest; an explicit stack keeps the walk flat whatever the depth.
  std::vector<const TensorNodeList*> pending{&nodes};
  while (!pending.empty()) {
    const TensorNodeList* list = pending.back();
    pending.pop_back();
    // Bodies found in this list are searched after it, in the order listed.
    std::vector<const TensorNodeList*> bodies;
    for (const TensorNode& node : *list) {
      if (const auto* call = std::get_if<ops::Custom>(&node.op)) {
        if (call->rule && call->rule->prefer_reverse) return true;
      } else if (const auto* region = std::get_if<ops::Region>(&node.op)) {
        if (!region->region) continue;
        for (const TensorExecutionPlan* plan : region->region->regions()) {
          if (plan != nullptr && plan->nodes) bodies.push_back(plan->nodes.get());
        }
      }
    }
    pending.insert(pending.end(), bodies.rbegin(), bodies.rend());
  }
  return false;
}

}  // namespace custom

void TensorCustomRule::check_call(const TensorIr& graph, std::span<const NodeId> values,
                                  std::span<const NodeId> operands) const {
  std::vector<custom::TensorAval> operand_avals;
  operand_avals.reserve(operand_names.size());
  for (const std::string& operand : operand_names) {
    auto it = forward.input_nodes->find(operand);
    if (it == forward.input_nodes->end()) {
      throw Error(fmt::format("custom rule {} has no forward input for operand {}", name,
                              text::quoted(operand)));
    }
    operand_avals.push_back(custom::aval(forward, it->second));
  }
  if (operands.size() != operand_names.size() || values.size() != output_count) {
    throw Error(fmt::format("custom rule {} takes {} operands and {} outputs, got {} and {}", name,
                            operand_names.size(), output_count, operands.size(), values.size()));
  }
  for (size_t j = 0; j < operands.size(); ++j) {
    custom::TensorAval given = custom::aval(graph, operands[j]);
    if (given != operand_avals[j]) {
      throw Error(fmt::format("custom rule {} operand {} is {}, expected {}", name, j,
                              aval_text(given), aval_text(operand_avals[j])));
    }
  }
  std::vector<custom::TensorAval> output_avals;
  output_avals.reserve(values.size());
  for (size_t k = 0; k < values.size(); ++k) {
    if (k >= forward_outputs.size()) {
      // A rule built by its validating constructor always lists every output.
      throw Panic(fmt::format("custom rule {} lists no forward output {}", name, k));
    }
    output_avals.push_back(custom::aval(forward, forward_outputs[k]));
  }
  for (size_t k = 0; k < values.size(); ++k) {
    custom::TensorAval given = custom::aval(graph, values[k]);
    if (given != output_avals[k]) {
      throw Error(fmt::format("custom rule {} output {} is {}, but its rule computes {}", name, k,
                              aval_text(given), aval_text(output_avals[k])));
    }
  }
}

std::string custom_rule_debug(const TensorCustomRule& rule) {
  return fmt::format(
      "TensorCustomRule {{ name: {}, operand_names: {}, output_count: {}, forward: {}, "
      "forward_outputs: {}, residual_names: {}, cotangent_names: {}, backward: {}, "
      "backward_outputs: {}, tangent: {}, rematerialize: {}, prefer_reverse: {} }}",
      text::quoted(rule.name), quoted_list(rule.operand_names), rule.output_count,
      ir_debug(rule.forward), text::list(rule.forward_outputs), quoted_list(rule.residual_names),
      quoted_list(rule.cotangent_names), ir_debug(rule.backward),
      optional_list(rule.backward_outputs, [](NodeId id) { return fmt::format("{}", id); }),
      rule.tangent ? fmt::format("Some({})", tangent_debug(*rule.tangent)) : std::string("None"),
      rule.rematerialize ? "true" : "false", rule.prefer_reverse ? "true" : "false");
}

}  // namespace karvel::tensor_ir
