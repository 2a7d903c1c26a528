/*
 * Supplies the shared checks and text forms behind custom rules. `operand_avals` and
 * `output_avals` read a rule's operand and output types back out of its forward graph, and
 * `check_call` compares a call's nodes against them by position. `nodes_prefer_reverse` searches a
 * node list and every nested region body for a rule flagged `prefer_reverse`. The anonymous
 * helpers and `custom_rule_debug` build the debug text field by field, with graphs in their
 * `ir_debug` form and absent values written as `None`.
 */
#include "tensor_ir/custom/custom_rule.h"

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/structure_form.h"

namespace karvel::tensor_ir {
namespace {

// Formats names as a quoted list, for example ["a", "b"].
std::string quoted_list(const std::vector<std::string>& names) {
  return list_form(names, text::quoted);
}

// "[Some(x), None]"
template <class T, class Format>
std::string optional_list(const std::vector<std::optional<T>>& values, Format&& format) {
  return list_form(values, [&](const std::optional<T>& value) {
    return value ? fmt::format("Some({})", format(*value)) : std::string("None");
  });
}

// Lists the tangent record's fields in declaration order for the rule's debug text.
std::string tangent_debug(const TensorCustomTangent& tangent) {
  return StructureForm("TensorCustomTangent")
      .field("graph", ir_debug(tangent.graph))
      .field("tangent_names", optional_list(tangent.tangent_names, text::quoted))
      .field("outputs", text::list(tangent.outputs))
      .field("output_names", quoted_list(tangent.output_names))
      .finish();
}

}  // namespace

namespace custom {

TensorAval aval(const TensorIr& graph, NodeId node) {
  const TensorNode& n = graph.node(node);
  return TensorAval{n.shape, n.dtype};
}

std::string aval_text(const TensorAval& aval) {
  return fmt::format("{}{}", dtype_text(aval.dtype), text::shape(aval.shape));
}

// Searches depth first and stops at the first matching rule, so lists after it are never visited.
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
        // A region node without a region is skipped, and so are null plans and plans without
        // nodes.
        if (!region->region) continue;
        for (const TensorExecutionPlan* plan : region->region->regions()) {
          if (plan != nullptr && plan->nodes) bodies.push_back(plan->nodes.get());
        }
      }
    }
    // Bodies are pushed in reverse so that the first one listed is popped first: bodies [A, B] go
    // on the stack as B, A, and A is searched next.
    pending.insert(pending.end(), bodies.rbegin(), bodies.rend());
  }
  return false;
}

}  // namespace custom

// Looks up each operand name among the forward graph's inputs and throws, naming the rule and the
// operand, on the first name it cannot find.
std::vector<custom::TensorAval> TensorCustomRule::operand_avals() const {
  std::vector<custom::TensorAval> avals;
  avals.reserve(operand_names.size());
  for (const std::string& operand : operand_names) {
    auto it = forward.input_nodes->find(operand);
    if (it == forward.input_nodes->end()) {
      throw Error(fmt::format("custom rule {} has no forward input for operand {}", name,
                              text::quoted(operand)));
    }
    avals.push_back(custom::aval(forward, it->second));
  }
  return avals;
}

// Residual entries after the first `output_count` are ignored here.
std::vector<custom::TensorAval> TensorCustomRule::output_avals() const {
  if (forward_outputs.size() < output_count) {
    // A rule built by its validating constructor always lists every output.
    throw Panic(fmt::format("custom rule {} lists {} forward outputs for {} outputs", name,
                            forward_outputs.size(), output_count));
  }
  std::vector<custom::TensorAval> avals;
  avals.reserve(output_count);
  for (uint64_t k = 0; k < output_count; ++k) {
    avals.push_back(custom::aval(forward, forward_outputs[k]));
  }
  return avals;
}

// The operand types are computed first, so a rule that is missing a forward input throws before
// the counts are compared. Equality covers shape and dtype only.
void TensorCustomRule::check_call(const TensorIr& graph, std::span<const NodeId> values,
                                  std::span<const NodeId> operands) const {
  const std::vector<custom::TensorAval> operand_avals = this->operand_avals();
  if (operands.size() != operand_names.size() || values.size() != output_count) {
    throw Error(fmt::format("custom rule {} takes {} operands and {} outputs, got {} and {}", name,
                            operand_names.size(), output_count, operands.size(), values.size()));
  }
  for (size_t j = 0; j < operands.size(); ++j) {
    custom::TensorAval given = custom::aval(graph, operands[j]);
    if (given != operand_avals[j]) {
      throw Error(fmt::format("custom rule {} operand {} is {}, expected {}", name, j,
                              custom::aval_text(given), custom::aval_text(operand_avals[j])));
    }
  }
  const std::vector<custom::TensorAval> output_avals = this->output_avals();
  for (size_t k = 0; k < values.size(); ++k) {
    custom::TensorAval given = custom::aval(graph, values[k]);
    if (given != output_avals[k]) {
      throw Error(fmt::format("custom rule {} output {} is {}, but its rule computes {}", name, k,
                              custom::aval_text(given), custom::aval_text(output_avals[k])));
    }
  }
}

// An absent tangent is written as None; a present one is written as Some(...) around its own
// structure form.
std::string custom_rule_debug(const TensorCustomRule& rule) {
  return StructureForm("TensorCustomRule")
      .field("name", text::quoted(rule.name))
      .field("operand_names", quoted_list(rule.operand_names))
      .field("output_count", rule.output_count)
      .field("forward", ir_debug(rule.forward))
      .field("forward_outputs", text::list(rule.forward_outputs))
      .field("residual_names", quoted_list(rule.residual_names))
      .field("cotangent_names", quoted_list(rule.cotangent_names))
      .field("backward", ir_debug(rule.backward))
      .field("backward_outputs",
             optional_list(rule.backward_outputs, [](NodeId id) { return std::to_string(id); }))
      .field("tangent", rule.tangent ? fmt::format("Some({})", tangent_debug(*rule.tangent))
                                     : std::string("None"))
      .field("rematerialize", bool_form(rule.rematerialize))
      .field("prefer_reverse", bool_form(rule.prefer_reverse))
      .finish();
}

}  // namespace karvel::tensor_ir
