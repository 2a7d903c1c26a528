// The symbolic forward-mode transform and its entry points. The transform is
// written once, generic over the seed that assigns tangents to inputs; each
// entry point checks its arguments, chooses a seed, runs it and unpacks the
// result. The per-operation rules live in jvp_rules.cpp.

#include "tensor_ir/jvp.h"

#include <set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cholesky/cholesky_expansion.h"
#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {
namespace {

using TangentNames = std::map<std::string, std::string, std::less<>>;
using Triple = std::tuple<TensorIr, NodeId, NodeId>;

// Reports whether any node is a CholeskyAd of kind Mixed or VjpJvp. Those are the kinds the
// Cholesky JVP rules build when a CholeskyAd node is differentiated again. One such node anywhere
// sends the whole transform through expand_all_cholesky.
bool has_second_order_cholesky(const TensorNodeList& nodes) {
  for (const TensorNode& node : nodes) {
    if (auto* ad = std::get_if<ops::CholeskyAd>(&node.op)) {
      if (ad->kind == CholeskyAdKind::Mixed || ad->kind == CholeskyAdKind::VjpJvp) return true;
    }
  }
  return false;
}

// Shared by symbolic_jvp and check_tangent_inputs, so both reject a bool input with the same
// message.
Error bool_input_error(std::string_view name) {
  return Error(
      fmt::format("cannot differentiate with respect to bool input {}; bool values have no tangent",
                  text::quoted(name)));
}

// A custom group's reachable members are re-pushed as one new group; their
// tangents come from the rule's tangent graph when an operand is active.
std::pair<NodeId, NodeId> custom_pair(
    jvp::Walk& w, const std::vector<TensorCustomGroup>& groups, const std::vector<bool>& reachable,
    const std::vector<bool>& active,
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::pair<NodeId, NodeId>>>& memo,
    const ops::Custom& custom) {
  // All members of group g share one memo entry. The first member visited builds the whole group
  // and records every reachable output; later members only look theirs up.
  const uint64_t g = custom.group;
  auto cached = memo.find(g);
  if (cached != memo.end()) return cached->second.at(custom.output);
  // The last group with a matching id is kept; no match at all is an error.
  const TensorCustomGroup* group = nullptr;
  for (const TensorCustomGroup& candidate : groups) {
    if (candidate.group == g) group = &candidate;
  }
  if (!group) throw Error(fmt::format("custom group {} has no members", g));
  TensorIr& ir = w.graph;
  const TensorNodeList& source = *w.source.nodes;
  std::vector<std::pair<uint64_t, NodeId>> outputs;
  // Members are (output index, source node) pairs. Unreachable members are left out, so the
  // rebuilt group has only the outputs the requested results need. Each member's value comes from
  // call->value's entry in w.pairs.
  for (const auto& [output, member] : group->members) {
    if (!reachable[member]) continue;
    auto* call = std::get_if<ops::Custom>(&source[member].op);
    if (!call) throw Error(fmt::format("custom group {} member {} is not custom", g, member));
    outputs.emplace_back(output, w.pairs[call->value].first);
  }
  std::vector<NodeId> operand_values;
  operand_values.reserve(custom.operands.size());
  bool any_active = false;
  // The group is active if any operand is; operand values and activity are read from pairs and
  // flags already built.
  for (NodeId operand : custom.operands) {
    operand_values.push_back(w.pairs[operand].first);
    any_active = any_active || active[operand];
  }
  // new_ids[i] is the rebuilt node for outputs[i], in the same order.
  std::vector<NodeId> new_ids = ir.push_custom_group(custom.rule, outputs, operand_values);
  const TensorCustomRule& rule = *custom.rule;
  std::vector<NodeId> tangents(new_ids.size());
  if (any_active) {
    std::vector<NodeId> operand_tangents;
    operand_tangents.reserve(custom.operands.size());
    for (NodeId operand : custom.operands) operand_tangents.push_back(w.pairs[operand].second);
    std::vector<NodeId> primal_outputs;
    // A tangent graph that names outputs is given the primal value of every rule output, not only
    // the reachable ones. For example, with output_count 3 and only output 1 reachable, slot 1
    // takes new_ids[0], and slots 0 and 2 come from a single splice_forward call.
    if (rule.tangent && !rule.tangent->output_names.empty()) {
      std::vector<std::optional<NodeId>> slots(rule.output_count);
      for (size_t i = 0; i < outputs.size(); ++i) slots[outputs[i].first] = new_ids[i];
      std::vector<NodeId> forward;
      for (size_t k = 0; k < slots.size(); ++k) {
        if (slots[k]) continue;
        // The outputs no requested node needs come from one forward splice.
        if (forward.empty()) forward = rule.splice_forward(ir, operand_values);
        slots[k] = forward[k];
      }
      for (const std::optional<NodeId>& slot : slots) primal_outputs.push_back(*slot);
    }
    // The tangent list is indexed by rule output, so each reachable output takes entry
    // outputs[i].first.
    std::vector<NodeId> output_tangents =
        rule.splice_tangent(ir, operand_values, operand_tangents, primal_outputs);
    for (size_t i = 0; i < outputs.size(); ++i) tangents[i] = output_tangents[outputs[i].first];
  } else {
    // No operand carries a tangent: zeros, without consulting the tangent
    // graph, so a reverse-only rule does not fail here.
    for (size_t i = 0; i < new_ids.size(); ++i)
      tangents[i] = symbolic_full_like(ir, new_ids[i], 0.0);
  }
  // Stores (value, tangent) under each reachable output index, so later members of group g reuse
  // them instead of splicing the rule again.
  auto& entry = memo[g];
  for (size_t i = 0; i < outputs.size(); ++i) {
    entry[outputs[i].first] = {new_ids[i], tangents[i]};
  }
  return entry.at(custom.output);
}

}  // namespace

namespace jvp {

// Keeps the last requested output's value and tangent. The one-output callers request exactly one
// output, so the last is the only one.
Triple unpack_single(SymbolicJvp result) {
  if (result.value_outputs.empty()) {
    throw Error("symbolic JVP transform has no requested value output");
  }
  if (result.tangent_outputs.empty()) {
    throw Error("symbolic JVP transform has no requested tangent output");
  }
  NodeId value = result.value_outputs.back();
  NodeId tangent = result.tangent_outputs.back();
  return {std::move(result.graph), value, tangent};
}

// The closure only ever sees Input nodes, so std::get on input.op holds. An input absent from the
// map gets nullopt and, in the transform, a zero tangent.
TensorIr::SymbolicJvpSeed tangent_input_seed(const TangentNames& tangent_inputs) {
  return [&tangent_inputs](TensorIr& graph, const TensorNode& input,
                           NodeId value) -> std::optional<NodeId> {
    const std::string& name = std::get<ops::Input>(input.op).name;
    auto found = tangent_inputs.find(name);
    if (found == tangent_inputs.end()) return std::nullopt;
    // The dtype is read from the rebuilt value node, so the tangent input matches the rebuilt
    // graph's type.
    TensorDType dtype = graph.node_dtype(value);
    return graph.input_typed(found->second, input.shape, dtype);
  };
}

}  // namespace jvp

namespace {

// Validates before any graph is built. There must be at least one entry, every key must name an
// existing non-bool input, and every tangent name must be new and distinct. For example, {x: dx,
// y: dx} fails on the second dx, and {x: y} fails when y is already an input.
void check_tangent_inputs(const TensorIr& ir, const TangentNames& tangent_inputs) {
  if (tangent_inputs.empty()) throw Error("symbolic JVP requires at least one tangent input");
  std::set<std::string, std::less<>> input_names;
  for (const TensorNode& node : *ir.nodes) {
    if (auto* input = std::get_if<ops::Input>(&node.op)) input_names.insert(input->name);
  }
  std::set<std::string, std::less<>> taken;
  for (const auto& [name, tangent] : tangent_inputs) {
    if (!input_names.contains(name)) {
      throw Error(fmt::format("input {} does not exist", text::quoted(name)));
    }
    // Only the first input carrying this name has its dtype checked.
    for (const TensorNode& node : *ir.nodes) {
      auto* input = std::get_if<ops::Input>(&node.op);
      if (input && input->name == name) {
        if (node.dtype == TensorDType::Bool) throw bool_input_error(name);
        break;
      }
    }
    if (input_names.contains(tangent)) {
      throw Error(fmt::format("tangent input name {} conflicts with an existing input",
                              text::quoted(tangent)));
    }
    if (!taken.insert(tangent).second) {
      throw Error(fmt::format("duplicate tangent input name {}", text::quoted(tangent)));
    }
  }
}

}  // namespace

// Builds the value and tangent graph in one pass over the source in id order. The pass appends to
// walk.pairs, so pairs[id] exists once node id is passed; rules read their operands' pairs from
// there.
SymbolicJvp TensorIr::symbolic_jvp_many_with_seed(std::span<const NodeId> outputs,
                                                  const SymbolicJvpSeed& seed) const {
  const TensorNodeList& source = *nodes;
  // Second-order Cholesky nodes are first expanded into other ops. The transform then reruns on
  // the expanded graph with outputs mapped through remap, and the empty and range checks below run
  // in that call.
  if (has_second_order_cholesky(source)) {
    TensorCholeskyExpansion expanded = expand_all_cholesky();
    std::vector<NodeId> remapped;
    remapped.reserve(outputs.size());
    for (NodeId output : outputs) {
      // Checked here because remap is indexed before the recursive call can check anything.
      if (output >= expanded.remap.size()) {
        throw Error(fmt::format("output node {} does not exist", output));
      }
      remapped.push_back(expanded.remap[output]);
    }
    return expanded.graph.symbolic_jvp_many_with_seed(remapped, seed);
  }
  if (outputs.empty()) throw Error("symbolic JVP requires at least one output");
  for (NodeId output : outputs) {
    if (output >= source.size()) throw Error(fmt::format("node {} does not exist", output));
  }
  // Nodes no requested output reaches are skipped. Inputs are not skipped: they are always rebuilt
  // and always offered to the seed.
  std::vector<bool> reachable = tensor_output_reachability(source, outputs);

  TensorIr graph;
  jvp::Walk walk{*this, graph};
  walk.pairs.reserve(source.size());
  std::vector<bool> active(source.size(), false);
  std::vector<TensorCustomGroup> groups = custom_groups(source);
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::pair<NodeId, NodeId>>> custom_memo;

  for (NodeId id = 0; id < source.size(); ++id) {
    const TensorNode& node = source[id];
    auto* input = std::get_if<ops::Input>(&node.op);
    // A pruned node still gets a placeholder pair, so pairs stays indexed by source id.
    if (!reachable[id] && !input) {
      walk.pairs.emplace_back(kNoSymbolicNode, kNoSymbolicNode);
      continue;
    }
    std::pair<NodeId, NodeId> pair;
    if (input) {
      NodeId value = graph.input_typed(input->name, node.shape, node.dtype);
      // Bool inputs never reach the seed; they get a float zero tangent.
      if (node.dtype == TensorDType::Bool) {
        pair = {value, symbolic_zero_tangent(graph, node.shape)};
      } else if (std::optional<NodeId> tangent = seed(graph, node, value)) {
        pair = {value, *tangent};
        active[id] = true;
      } else {
        pair = {value, symbolic_full_like(graph, value, 0.0)};
      }
    } else {
      bool any = false;
      // Activity spreads forward: a node is active if any operand is. Only custom_pair reads it,
      // to skip the tangent graph.
      for (NodeId operand : tensor_op_inputs(node.op)) any = any || active[operand];
      active[id] = any;
      if (auto* custom = std::get_if<ops::Custom>(&node.op)) {
        pair = custom_pair(walk, groups, reachable, active, custom_memo, *custom);
      } else {
        pair = jvp::apply_tangent_rule(walk, id);
      }
    }
    // Each rebuilt value must keep the source node's dtype. A rule that changes it stops the
    // transform with an error naming the node.
    TensorDType dtype = graph.node_dtype(pair.first);
    if (dtype != node.dtype) {
      throw Error(fmt::format("symbolic JVP rebuilt node {} with dtype {}, expected {}", id,
                              dtype_text(dtype), dtype_text(node.dtype)));
    }
    walk.pairs.push_back(pair);
  }

  SymbolicJvp result;
  // Results follow the request order, so a repeated output id appears twice.
  for (NodeId output : outputs) {
    result.value_outputs.push_back(walk.pairs[output].first);
    result.tangent_outputs.push_back(walk.pairs[output].second);
  }
  result.graph = std::move(graph);
  return result;
}

// The bool check runs before the transform, so a bool input reports the bool error rather than a
// later one.
Triple TensorIr::symbolic_jvp(NodeId output, std::string_view input_name) const {
  for (const TensorNode& node : *nodes) {
    auto* input = std::get_if<ops::Input>(&node.op);
    if (input && input->name == input_name && node.dtype == TensorDType::Bool) {
      throw bool_input_error(input_name);
    }
  }
  bool found = false;
  // Gives a tangent of ones only to inputs named input_name. found records whether the seed saw
  // one.
  SymbolicJvpSeed ones = [&](TensorIr& graph, const TensorNode& input,
                             NodeId value) -> std::optional<NodeId> {
    if (std::get<ops::Input>(input.op).name != input_name) return std::nullopt;
    found = true;
    return symbolic_full_like(graph, value, 1.0);
  };
  std::vector<NodeId> outputs{output};
  Triple result = jvp::unpack_single(symbolic_jvp_many_with_seed(outputs, ones));
  // Checked after the run because the seed is the only place names are matched. A name that
  // matches nothing still runs the full transform first.
  if (!found) throw Error(fmt::format("input {} does not exist", text::quoted(input_name)));
  return result;
}

Triple TensorIr::symbolic_jvp_with_tangent_inputs(NodeId output,
                                                  const TangentNames& tangent_inputs) const {
  // Names are validated up front, unlike symbolic_jvp, which finds a missing input only after the
  // run.
  check_tangent_inputs(*this, tangent_inputs);
  std::vector<NodeId> outputs{output};
  return jvp::unpack_single(
      symbolic_jvp_many_with_seed(outputs, jvp::tangent_input_seed(tangent_inputs)));
}

SymbolicJvp TensorIr::symbolic_jvp_many_with_tangent_inputs(
    std::span<const NodeId> outputs, const TangentNames& tangent_inputs) const {
  // The same checks as the one-output form, but every requested output is returned.
  check_tangent_inputs(*this, tangent_inputs);
  return symbolic_jvp_many_with_seed(outputs, jvp::tangent_input_seed(tangent_inputs));
}

}  // namespace karvel::tensor_ir
