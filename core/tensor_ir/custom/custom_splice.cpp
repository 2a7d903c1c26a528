// Building a custom rule with its checks, and copying its forward, tangent and
// backward graphs into a caller graph.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/remap.h"

namespace karvel::tensor_ir {
namespace {

using custom::aval_text;
using custom::TensorAval;

// Pairs names with nodes position by position, keeps the names the rule
// graph reads (a repeated name keeps its last node) and inlines the graph.
// A name the graph does not read is dropped; an input no name covers makes
// the inline fail with its own message.
std::vector<NodeId> splice_rule_graph(TensorIr& graph, const TensorIr& rule_graph,
                                      const std::vector<std::string>& names,
                                      const std::vector<NodeId>& nodes,
                                      std::span<const NodeId> outputs) {
  // The shorter of the two lists sets the count, so any extra names or nodes are ignored.
  TensorInlineBindings bindings;
  const size_t count = std::min(names.size(), nodes.size());
  for (size_t i = 0; i < count; ++i) {
    // Skipping unread names lets callers bind optional inputs without checking first whether the
    // graph declares them.
    if (rule_graph.input_nodes->count(names[i]) == 0) continue;
    bindings.insert_or_assign(names[i], nodes[i]);
  }
  return graph.inline_graph(rule_graph, bindings, outputs);
}

}  // namespace

namespace custom {

// An absent input passes, because a graph that never reads a value needs no type for it. A present
// input must match shape and dtype exactly.
void check_input(const TensorIr& graph, std::string_view name, const TensorAval& expected,
                 std::string_view role) {
  auto it = graph.input_nodes->find(name);
  if (it == graph.input_nodes->end()) return;
  const TensorAval found = aval(graph, it->second);
  if (found != expected) {
    throw Error(fmt::format("custom rule {} input {} is {}, expected {}", role, text::quoted(name),
                            aval_text(found), aval_text(expected)));
  }
}

}  // namespace custom

// Returns a full copy, graph included, with only the primal-output input names replaced.
TensorCustomTangent TensorCustomTangent::with_output_inputs(std::vector<std::string> names) const {
  TensorCustomTangent copy = *this;
  copy.output_names = std::move(names);
  return copy;
}

// Builds the rule with `prefer_reverse` false and then checks it in stages: operands, output
// counts and dtypes, backward inputs and outputs, and finally the tangent record. The first
// failure throws.
TensorCustomRule TensorCustomRule::create(
    std::string name, TensorIr forward, std::vector<std::string> operand_names,
    uint64_t output_count, std::vector<NodeId> forward_outputs, TensorIr backward,
    std::vector<std::string> residual_names, std::vector<std::string> cotangent_names,
    std::vector<std::optional<NodeId>> backward_outputs, std::optional<TensorCustomTangent> tangent,
    bool rematerialize) {
  TensorCustomRule rule{std::move(name),
                        std::move(operand_names),
                        output_count,
                        std::move(forward),
                        std::move(forward_outputs),
                        std::move(residual_names),
                        std::move(cotangent_names),
                        std::move(backward),
                        std::move(backward_outputs),
                        std::move(tangent),
                        rematerialize,
                        false};
  const std::string& n = rule.name;

  // Computed first, so an operand with no forward input fails before any count check.
  const std::vector<TensorAval> operands = rule.operand_avals();
  if (rule.output_count == 0) throw Error(fmt::format("custom rule {} has no outputs", n));
  const size_t residual_count = rule.residual_names.size();
  // For example, 2 outputs and 1 residual need exactly 3 forward outputs.
  if (rule.forward_outputs.size() != rule.output_count + residual_count) {
    throw Error(fmt::format("custom rule {} has {} forward outputs for {} outputs and {} residuals",
                            n, rule.forward_outputs.size(), rule.output_count, residual_count));
  }
  // The count check above guarantees that this call cannot hit its panic.
  const std::vector<TensorAval> outputs = rule.output_avals();
  for (size_t k = 0; k < outputs.size(); ++k) {
    // Bool is the only dtype rejected here.
    if (outputs[k].dtype == TensorDType::Bool) {
      throw Error(fmt::format(
          "custom rule {} output {} is not floating-point; a custom differentiation rule needs "
          "floating-point outputs",
          n, k));
    }
  }
  if (rule.cotangent_names.size() != rule.output_count) {
    throw Error(fmt::format("custom rule {} has {} cotangent inputs for {} outputs", n,
                            rule.cotangent_names.size(), rule.output_count));
  }
  // Residual k is `forward_outputs[output_count + k]`: with 2 outputs, residual 0 is entry 2. The
  // backward input with its name must carry the same type.
  for (size_t k = 0; k < residual_count; ++k) {
    const TensorAval residual =
        custom::aval(rule.forward, rule.forward_outputs[rule.output_count + k]);
    custom::check_input(rule.backward, rule.residual_names[k], residual, "backward residual");
  }
  // The cotangent for output k must have output k's shape and dtype.
  for (size_t k = 0; k < outputs.size(); ++k) {
    custom::check_input(rule.backward, rule.cotangent_names[k], outputs[k], "backward cotangent");
  }
  if (rule.backward_outputs.size() != operands.size()) {
    throw Error(fmt::format("custom rule {} has {} backward outputs for {} operands", n,
                            rule.backward_outputs.size(), operands.size()));
  }
  // Every present cotangent must match its operand exactly, and a Bool operand may not receive one
  // at all; absent cotangents are skipped.
  for (size_t j = 0; j < operands.size(); ++j) {
    if (!rule.backward_outputs[j]) continue;
    const TensorAval cotangent = custom::aval(rule.backward, *rule.backward_outputs[j]);
    if (cotangent != operands[j] || operands[j].dtype == TensorDType::Bool) {
      throw Error(fmt::format("custom rule {} returns a {} cotangent for operand {}, which is {}",
                              n, aval_text(cotangent), j, aval_text(operands[j])));
    }
  }

  if (rule.tangent) {
    const TensorCustomTangent& t = *rule.tangent;
    // The tangent record needs one entry per operand and one output per rule output.
    if (t.tangent_names.size() != operands.size() || t.outputs.size() != rule.output_count) {
      throw Error(fmt::format(
          "custom rule {} has a tangent graph with {} tangent inputs and {} outputs for {} "
          "operands and {} outputs",
          n, t.tangent_names.size(), t.outputs.size(), operands.size(), rule.output_count));
    }
    // The tangent graph reads primals under the operand names themselves.
    for (size_t k = 0; k < operands.size(); ++k) {
      custom::check_input(t.graph, rule.operand_names[k], operands[k], "tangent primal");
    }
    for (size_t k = 0; k < operands.size(); ++k) {
      if (t.tangent_names[k]) {
        custom::check_input(t.graph, *t.tangent_names[k], operands[k], "tangent");
      }
    }
    // Output inputs are optional, but when given there must be one per rule output.
    if (!t.output_names.empty() && t.output_names.size() != rule.output_count) {
      throw Error(
          fmt::format("custom rule {} has a tangent graph with {} output inputs for {} outputs", n,
                      t.output_names.size(), rule.output_count));
    }
    for (size_t k = 0; k < t.output_names.size(); ++k) {
      custom::check_input(t.graph, t.output_names[k], outputs[k], "tangent output");
    }
    // Every tangent must have exactly the shape and dtype of its primal output.
    for (size_t k = 0; k < outputs.size(); ++k) {
      const TensorAval tangent = custom::aval(t.graph, t.outputs[k]);
      if (tangent != outputs[k]) {
        throw Error(fmt::format("custom rule {} returns a {} tangent for output {}, which is {}", n,
                                aval_text(tangent), k, aval_text(outputs[k])));
      }
    }
  }

  // A rule with no tangent can only be differentiated in reverse mode.
  rule.prefer_reverse = !rule.tangent.has_value();
  return rule;
}

// Binds operands to operand names by position and returns the caller ids of every forward output,
// residuals included.
std::vector<NodeId> TensorCustomRule::splice_forward(TensorIr& graph,
                                                     std::span<const NodeId> operands) const {
  return splice_rule_graph(graph, forward, operand_names,
                           std::vector<NodeId>(operands.begin(), operands.end()), forward_outputs);
}

std::vector<NodeId> TensorCustomRule::splice_tangent(TensorIr& graph,
                                                     std::span<const NodeId> operands,
                                                     std::span<const NodeId> operand_tangents,
                                                     std::span<const NodeId> outputs) const {
  if (!tangent) {
    throw Error(fmt::format(
        "forward-mode differentiation (jvp, or jacobian in forward mode) of {} is not supported: "
        "it defines only a reverse-mode rule; use karvel.custom_jvp, or a reverse-mode transform",
        name));
  }
  // Builds the name and node lists in parallel: operands first, then the present tangents, then
  // primal outputs if the graph reads them. Because a repeated name keeps its last node, later
  // entries win.
  std::vector<std::string> names = operand_names;
  std::vector<NodeId> nodes(operands.begin(), operands.end());
  // Operand tangents beyond the tangent name list, or names beyond the given tangents, are
  // ignored.
  const size_t tangent_count = std::min(operand_tangents.size(), tangent->tangent_names.size());
  for (size_t i = 0; i < tangent_count; ++i) {
    if (!tangent->tangent_names[i]) continue;
    names.push_back(*tangent->tangent_names[i]);
    nodes.push_back(operand_tangents[i]);
  }
  // When the tangent graph reads no outputs, the `outputs` argument is never checked or bound.
  if (!tangent->output_names.empty()) {
    if (outputs.size() != tangent->output_names.size()) {
      throw Error(fmt::format("custom rule {} tangent reads {} outputs, got {}", name,
                              tangent->output_names.size(), outputs.size()));
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
      names.push_back(tangent->output_names[k]);
      nodes.push_back(outputs[k]);
    }
  }
  return splice_rule_graph(graph, tangent->graph, names, nodes, tangent->outputs);
}

// Binds residuals and then cotangents under `residual_names` and `cotangent_names` in that order,
// inlines the backward graph, and spreads the results back over `backward_outputs`.
std::vector<std::optional<NodeId>> TensorCustomRule::splice_backward(
    TensorIr& graph, std::span<const NodeId> residuals, std::span<const NodeId> cotangents) const {
  std::vector<NodeId> nodes;
  nodes.reserve(residuals.size() + cotangents.size());
  for (NodeId residual : residuals) {
    // Residuals pass through unchanged when the rule does not rematerialize, and Bool residuals
    // always do.
    if (!rematerialize || graph.node_dtype(residual) == TensorDType::Bool) {
      nodes.push_back(residual);
      continue;
    }
    // A product with a fresh 1.0 that no other node shares: the backward
    // graph reads its own copy of the residual, which plan compilation keeps.
    const NodeId one = graph.push_node(ops::ScalarConstant{1.0}, Shape{}, TensorDType::F64, true);
    nodes.push_back(graph.mul(residual, one));
  }
  // Cotangents follow the residuals, matching the name list built next.
  nodes.insert(nodes.end(), cotangents.begin(), cotangents.end());
  std::vector<std::string> names = residual_names;
  names.insert(names.end(), cotangent_names.begin(), cotangent_names.end());

  std::vector<NodeId> requested;
  for (const std::optional<NodeId>& output : backward_outputs) {
    if (output) requested.push_back(*output);
  }
  const std::vector<NodeId> spliced = splice_rule_graph(graph, backward, names, nodes, requested);

  std::vector<std::optional<NodeId>> result;
  result.reserve(backward_outputs.size());
  // `next` moves only on present outputs: [None, Some(a)] takes the single spliced result and
  // places it second.
  size_t next = 0;
  for (const std::optional<NodeId>& output : backward_outputs) {
    if (output) {
      result.emplace_back(spliced[next++]);
    } else {
      result.emplace_back(std::nullopt);
    }
  }
  return result;
}

}  // namespace karvel::tensor_ir
