// Forward mode of scans and while loops. Neither loop is unrolled: each rule
// builds one new loop whose carry packs the primal carry and its tangent into
// one tensor [2, carry...], whose body is assembled from the forward-mode
// derivative of the old body, and whose extra captures carry the tangents of
// the captured values.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/region_rules.h"

namespace karvel::tensor_ir {
namespace {

using Replacements = std::map<std::string, NodeId, std::less<>>;
using SourceCaptures = std::map<std::string, NodeId, std::less<>>;

// Prepends an axis of length 2 for the primal and tangent halves; for example [3, 4] becomes [2,
// 3, 4].
Shape packed_shape(const Shape& shape) {
  Shape out{2};
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

// "{region}_tangent_{i}" per input in name order, made unique against the
// inputs and the names already chosen; `skip` names an input that takes no
// tangent but still consumes its number.
SymbolicTangentNames loop_tangent_names(const TensorCaptureShapes& inputs, std::string_view region,
                                        const std::string* skip) {
  SymbolicTangentNames names;
  // A candidate is taken if it is an input name or a tangent name already chosen, checked
  // linearly.
  auto taken = [&](const std::string& candidate) {
    if (inputs.contains(candidate)) return true;
    for (const auto& [input, tangent] : names) {
      if (tangent == candidate) return true;
    }
    return false;
  };
  uint64_t i = 0;
  for (const auto& [name, shape] : inputs) {
    const uint64_t k = i++;
    // The number is taken before the skip, so the inputs a, i and x with i skipped and region "r"
    // give a→"r_tangent_0" and x→"r_tangent_2".
    if (skip && name == *skip) continue;
    std::string candidate = fmt::format("{}_tangent_{}", region, k);
    while (taken(candidate)) candidate += "_";
    names.emplace(name, std::move(candidate));
  }
  return names;
}

// The forward-mode graph of one body output with a tangent input per named
// body input: (graph, value, tangent).
std::tuple<TensorIr, NodeId, NodeId> derive_body(const TensorExecutionPlan& body, NodeId output,
                                                 const SymbolicTangentNames& tangent_names) {
  // The body is differentiated in a graph view of the plan, with the tangent of each named input
  // seeded from its tangent-name input.
  TensorIr graph = body.graph_view();
  std::vector<NodeId> outputs{output};
  return jvp::unpack_single(
      graph.symbolic_jvp_many_with_seed(outputs, jvp::tangent_input_seed(tangent_names)));
}

// Binds the external captures of a new loop plan: source captures to their
// values, tangent names to their captures' tangents.
TensorCaptureList bind_jvp_captures(const TensorCaptureShapes& externals,
                                    const TensorCaptureList& captures,
                                    const SymbolicTangentNames& tangent_names,
                                    const SymbolicPairTable& pairs, std::string_view loop,
                                    std::string_view label) {
  // A repeated capture name keeps its last node.
  SourceCaptures sources;
  for (const auto& [name, id] : captures) sources.insert_or_assign(name, id);
  TensorCaptureList bindings;
  // Every external of the new plan is either an original capture name, bound to its value, or a
  // tangent name, bound through its parent's pair.
  for (const auto& [name, shape] : externals) {
    auto source = sources.find(name);
    if (source != sources.end()) {
      if (source->second >= pairs.size()) {
        throw Error(
            fmt::format("{} capture node {} has no symbolic JVP value", loop, source->second));
      }
      bindings.emplace_back(name, pairs[source->second].first);
      continue;
    }
    const std::string* parent = nullptr;
    // Reverse lookup from a tangent name to the input it belongs to.
    for (const auto& [input, tangent] : tangent_names) {
      if (tangent == name) {
        parent = &input;
        break;
      }
    }
    if (!parent) {
      throw Error(fmt::format("symbolic {} JVP has unknown capture {}", label, text::quoted(name)));
    }
    auto parent_source = sources.find(*parent);
    if (parent_source == sources.end()) {
      throw Error(fmt::format("symbolic {} JVP tangent capture {} has no parent binding", label,
                              text::quoted(*parent)));
    }
    if (parent_source->second >= pairs.size()) {
      throw Error(fmt::format("{} capture node {} has no symbolic JVP tangent", loop,
                              parent_source->second));
    }
    bindings.emplace_back(name, pairs[parent_source->second].second);
  }
  return bindings;
}

}  // namespace

std::pair<std::pair<NodeId, NodeId>, std::pair<NodeId, NodeId>> symbolic_jvp_scan(
    TensorIr& ir, const TensorScanExecutionPlan& plan, NodeId carry,
    const TensorCaptureList& captures, const SymbolicPairTable& pairs, std::string_view name) {
  // Output 0 of the scan body is the next carry and output 1 is the per-step output; each is
  // derived separately.
  const TensorExecutionPlan& body = plan.body.plan;
  // The derived bodies: one per body output.
  Shape carry_shape = plan.carry_shape();
  Shape stacked_shape = plan.output_shape();
  const TensorCaptureShapes& inputs = plan.body.captures;
  // The loop index takes no tangent, but it still consumes a number in the tangent naming.
  SymbolicTangentNames tangent_names = loop_tangent_names(inputs, name, &plan.index_name);
  auto [carry_graph, carry_value, carry_tangent] =
      derive_body(body, body.output_node_ids[0], tangent_names);
  auto [output_graph, output_value, output_tangent] =
      derive_body(body, body.output_node_ids[1], tangent_names);

  // The new body over a packed carry.
  carry_shape = plan.carry_shape();
  // The per-step output shape is needed to pack that output's value and tangent at each step.
  if (plan.body.output_shapes.size() < 2) throw Error("scan body output is missing");
  const Shape step_shape = plan.body.output_shapes[1];
  const std::string packed_carry = "__karvel_scan_jvp_carry";
  TensorIr g;
  NodeId packed =
      g.input_typed(packed_carry, packed_shape(carry_shape), body.input_dtype(plan.carry_name));
  // The packed input is split into the primal carry, which replaces the old carry input, and its
  // tangent.
  auto [primal, tangent] = symbolic_unpack_tensor_pair(g, packed, carry_shape);
  Replacements replacements;
  for (const auto& [input, shape] : inputs) {
    if (input == plan.carry_name) {
      replacements.insert_or_assign(input, primal);
    } else if (input == plan.index_name) {
      // The index is re-declared as a scalar input of its original dtype.
      replacements.insert_or_assign(input, g.input_typed(input, Shape{}, body.input_dtype(input)));
    } else {
      replacements.insert_or_assign(input, g.input_typed(input, shape, body.input_dtype(input)));
    }
  }
  // The carry's tangent comes from the packed input; every other tangent becomes a fresh input
  // with the shape and dtype of its primal.
  for (const auto& [input, tangent_name] : tangent_names) {
    if (input == plan.carry_name) {
      replacements.insert_or_assign(tangent_name, tangent);
      continue;
    }
    auto shape = inputs.find(input);
    if (shape == inputs.end()) {
      throw Error(fmt::format("scan body capture {} is missing", text::quoted(input)));
    }
    replacements.insert_or_assign(
        tangent_name, g.input_typed(tangent_name, shape->second, body.input_dtype(input)));
  }
  // All four clones share one replacement map, so each body input becomes the same node of `g` in
  // every derived output.
  NodeId next_value =
      symbolic_clone_with_input_replacements(g, *carry_graph.nodes, carry_value, replacements);
  NodeId next_tangent =
      symbolic_clone_with_input_replacements(g, *carry_graph.nodes, carry_tangent, replacements);
  NodeId step_value =
      symbolic_clone_with_input_replacements(g, *output_graph.nodes, output_value, replacements);
  NodeId step_tangent =
      symbolic_clone_with_input_replacements(g, *output_graph.nodes, output_tangent, replacements);
  // The next carry is packed again as [2, carry...], so the loop's carry keeps the packed layout
  // across iterations.
  NodeId next = symbolic_pack_tensor_pair(g, next_value, next_tangent, carry_shape);
  NodeId step = symbolic_pack_tensor_pair(g, step_value, step_tangent, step_shape);
  std::vector<NodeId> outputs{next, step};
  CompiledPlan compiled = compile_region_many(g, outputs);
  // Bounds and index name are kept, so the new scan runs the same iterations as the old one.
  TensorScanExecutionPlan new_plan = TensorScanExecutionPlan::create(
      plan.lower, plan.upper, std::move(compiled.plan), packed_carry, plan.index_name);

  // The new scan in the result graph.
  if (carry >= pairs.size()) {
    throw Error(fmt::format("scan carry node {} has no symbolic JVP pair", carry));
  }
  // The initial carry is the packed pair of the incoming carry's value and tangent.
  NodeId initial =
      symbolic_pack_tensor_pair(ir, pairs[carry].first, pairs[carry].second, carry_shape);
  TensorCaptureList bindings =
      bind_jvp_captures(new_plan.external_captures, captures, tangent_names, pairs, "scan", "Scan");
  // The new scan yields the packed final carry and the stacked packed step outputs.
  auto [final_carry, stacked] = ir.scan(initial, std::move(new_plan), std::move(bindings));
  auto carry_pair = symbolic_unpack_tensor_pair(ir, final_carry, carry_shape);
  // Each step's output was packed with a leading 2, so after stacking, the pair lies on an inner
  // axis; the original stacked shape is used to split it back.
  auto outputs_pair = symbolic_unpack_tensor_pair_axis(ir, stacked, stacked_shape);
  return {carry_pair, outputs_pair};
}

std::pair<NodeId, NodeId> symbolic_jvp_while(TensorIr& ir, const TensorWhileExecutionPlan& plan,
                                             NodeId carry, const TensorCaptureList& captures,
                                             const SymbolicPairTable& pairs,
                                             std::string_view name) {
  const TensorExecutionPlan& body = plan.body.plan;
  // The carry shape is read from the body's captures; a body without the carry capture is an
  // error.
  auto carry_shape_of = [&] {
    auto found = plan.body.captures.find(plan.carry_name);
    if (found == plan.body.captures.end()) throw Error("while loop carry capture is missing");
    return found->second;
  };
  Shape carry_shape = carry_shape_of();
  // The while plan's externals plus the carry form the set of inputs that get tangents; no input
  // is skipped.
  TensorCaptureShapes inputs = plan.external_captures;
  inputs.insert_or_assign(plan.carry_name, carry_shape);
  SymbolicTangentNames tangent_names = loop_tangent_names(inputs, name, nullptr);
  auto [derived, value, derivative] = derive_body(body, body.output_node_id, tangent_names);

  carry_shape = carry_shape_of();
  // The packed carry name is derived from `name`.
  const std::string carry_name = fmt::format("{}_carry", name);
  // The body's dtype for an input, or the predicate's when the body does
  // not read it.
  auto dtype_of = [&](std::string_view input) {
    // An input read only by the predicate takes the predicate plan's dtype.
    if (body.input_nodes->contains(input)) return body.input_dtype(input);
    return plan.predicate.plan.input_dtype(input);
  };
  TensorIr g;
  NodeId packed = g.input_typed(carry_name, packed_shape(carry_shape), dtype_of(plan.carry_name));
  auto [primal, tangent] = symbolic_unpack_tensor_pair(g, packed, carry_shape);
  Replacements replacements;
  for (const auto& [input, shape] : inputs) {
    // The carry is bound to the primal half of the packed input; every other input is re-declared
    // with its shape.
    NodeId bound = input == plan.carry_name ? primal : g.input_typed(input, shape, dtype_of(input));
    replacements.insert_or_assign(input, bound);
  }
  for (const auto& [input, tangent_name] : tangent_names) {
    // `inputs.at` finds every input here, because the tangent names were built from `inputs`.
    NodeId bound = input == plan.carry_name
                       ? tangent
                       : g.input_typed(tangent_name, inputs.at(input), dtype_of(input));
    replacements.insert_or_assign(tangent_name, bound);
  }
  NodeId next_value =
      symbolic_clone_with_input_replacements(g, *derived.nodes, value, replacements);
  NodeId next_tangent =
      symbolic_clone_with_input_replacements(g, *derived.nodes, derivative, replacements);
  NodeId next = symbolic_pack_tensor_pair(g, next_value, next_tangent, carry_shape);
  // The predicate reads only the primal half of the packed carry.
  NodeId predicate = symbolic_clone_with_input_replacements(
      g, *plan.predicate.plan.nodes, plan.predicate.plan.output_node_id, replacements);
  // Predicate and body are compiled from the same graph `g`, each from its own output node.
  TensorExecutionPlan predicate_plan = compile_region(g, predicate);
  TensorExecutionPlan body_plan = compile_region(g, next);
  TensorWhileExecutionPlan new_plan =
      TensorWhileExecutionPlan::create(std::move(predicate_plan), std::move(body_plan), carry_name);

  if (carry >= pairs.size()) {
    throw Error(fmt::format("while carry node {} has no symbolic JVP pair", carry));
  }
  // The loop starts from the packed value and tangent of the incoming carry, and its result is
  // unpacked back into that pair.
  NodeId initial =
      symbolic_pack_tensor_pair(ir, pairs[carry].first, pairs[carry].second, carry_shape);
  TensorCaptureList bindings = bind_jvp_captures(new_plan.external_captures, captures,
                                                 tangent_names, pairs, "while", "While");
  NodeId result = ir.while_loop(initial, std::move(new_plan), std::move(bindings));
  return symbolic_unpack_tensor_pair(ir, result, carry_shape);
}

}  // namespace karvel::tensor_ir
