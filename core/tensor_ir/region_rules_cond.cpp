// Region bodies differentiated into plans, the copies of region nodes that
// the reverse transform's forward clone makes, and the rules of conditionals:
// the derivative of a `Cond` node is again a `Cond` node over the same
// predicate, so the branch that ran forward is the branch whose derivative
// runs.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/region_rules.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

using SourceCaptures = std::map<std::string, NodeId, std::less<>>;

// Later entries with the same name overwrite earlier ones, so the last binding of a repeated
// capture name is the one looked up.
SourceCaptures capture_map(const TensorCaptureList& captures) {
  SourceCaptures out;
  for (const auto& [name, id] : captures) out.insert_or_assign(name, id);
  return out;
}

// A body graph's derivative output compiled so that every input of that
// graph stays an input of the plan.
TensorExecutionPlan compile_retaining(TensorIr& graph, NodeId output,
                                      const std::vector<std::string>& names) {
  NodeId retained = symbolic_retain_region_inputs(graph, names, output);
  // The plan is compiled from the retained node, not from the raw output, so captures bound by
  // name still find an input even when the derivative does not read it.
  return compile_region(graph, retained);
}

// Binds the captures of a forward-mode conditional plan: source captures to
// their values, tangent inputs to their captures' tangents.
TensorCaptureList jvp_cond_captures(const TensorCondExecutionPlan& plan,
                                    const SourceCaptures& sources,
                                    const SymbolicTangentNames& tangent_names,
                                    const SymbolicPairTable& pairs) {
  // Names come from the true branch's captures only, so the list binds the names that branch's
  // plan declares; the false branch is expected to be bound through the same list.
  TensorCaptureList bindings;
  for (const auto& [name, shape] : plan.on_true.captures) {
    auto source = sources.find(name);
    if (source != sources.end()) {
      // The pair table is indexed by source node id, so a capture node past its end has no
      // forward-mode pair yet.
      if (source->second >= pairs.size()) {
        throw Error(
            fmt::format("conditional capture node {} has no symbolic JVP value", source->second));
      }
      // An ordinary capture takes the value half of its pair.
      bindings.emplace_back(name, pairs[source->second].first);
      continue;
    }
    // Any other name must be a tangent name, so the capture it belongs to is found by a linear
    // reverse search over the tangent-name map.
    const std::string* parent = nullptr;
    for (const auto& [capture, tangent] : tangent_names) {
      if (tangent == name) {
        parent = &capture;
        break;
      }
    }
    if (!parent) {
      throw Error(fmt::format("symbolic JVP region has unknown capture {}", text::quoted(name)));
    }
    auto parent_source = sources.find(*parent);
    if (parent_source == sources.end()) {
      throw Error(
          fmt::format("symbolic JVP tangent capture {} has no parent binding", text::quoted(name)));
    }
    if (parent_source->second >= pairs.size()) {
      throw Error(fmt::format("conditional capture node {} has no symbolic JVP tangent",
                              parent_source->second));
    }
    // A tangent capture takes the tangent half of the pair of the capture it belongs to.
    bindings.emplace_back(name, pairs[parent_source->second].second);
  }
  return bindings;
}

// Binds each capture of a reverse-mode gradient plan: the cotangent input to the incoming
// cotangent node, every other name to the rebuilt value of its source capture.
TensorCaptureList vjp_cond_captures(const TensorCondExecutionPlan& plan,
                                    const SourceCaptures& sources, std::string_view cotangent_name,
                                    NodeId cotangent, const SymbolicValueMap& values) {
  TensorCaptureList bindings;
  for (const auto& [name, shape] : plan.on_true.captures) {
    // This test comes first because the cotangent name was chosen so that it does not clash with
    // any capture of the true branch.
    if (name == cotangent_name) {
      bindings.emplace_back(name, cotangent);
      continue;
    }
    auto source = sources.find(name);
    if (source == sources.end()) {
      throw Error(fmt::format("symbolic VJP region has unknown capture {}", text::quoted(name)));
    }
    if (source->second >= values.size()) {
      throw Error(fmt::format("conditional capture node {} has no symbolic value", source->second));
    }
    bindings.emplace_back(name, values[source->second]);
  }
  return bindings;
}

}  // namespace

// ---- Region body differentiation ----

std::vector<std::string> symbolic_region_input_names(const TensorNodeList& nodes) {
  // Names are returned in node-list order, and only `ops::Input` nodes contribute one.
  std::vector<std::string> names;
  for (const TensorNode& node : nodes) {
    if (auto* input = std::get_if<ops::Input>(&node.op)) names.push_back(input->name);
  }
  return names;
}

// Bool inputs get no tangent and do not consume a number. For example, captures flag (Bool), x and
// y with prefix "p" give x→"p_tangent_0" and y→"p_tangent_1". A capture that has no input node is
// not skipped.
SymbolicTangentNames symbolic_cond_tangent_names(const TensorRegion& region,
                                                 std::string_view prefix) {
  SymbolicTangentNames names;
  uint64_t k = 0;
  const TensorInputMap& inputs = *region.plan.input_nodes;
  for (const auto& [name, shape] : region.captures) {
    auto input = inputs.find(name);
    if (input != inputs.end() && (*region.plan.nodes)[input->second].dtype == TensorDType::Bool) {
      continue;
    }
    std::string candidate = fmt::format("{}_tangent_{}", prefix, k++);
    while (region.captures.contains(candidate)) candidate += "_";
    names.emplace(name, std::move(candidate));
  }
  return names;
}

std::pair<TensorExecutionPlan, TensorExecutionPlan> symbolic_jvp_region(
    const TensorExecutionPlan& plan, const SymbolicTangentNames& tangent_names) {
  // Without tangent names, the seed callback returns nullopt for every node, so no input is seeded
  // with a tangent.
  TensorIr body = plan.graph_view();
  std::vector<NodeId> outputs{plan.output_node_id};
  auto [graph, value, tangent] =
      tangent_names.empty()
          ? jvp::unpack_single(body.symbolic_jvp_many_with_seed(
                outputs, [](TensorIr&, const TensorNode&, NodeId) { return std::nullopt; }))
          : body.symbolic_jvp_with_tangent_inputs(plan.output_node_id, tangent_names);
  std::vector<std::string> names = symbolic_region_input_names(*graph.nodes);
  // Value and tangent are retained against the same input names, so both plans expose identical
  // inputs and one capture-binding routine serves both.
  NodeId retained_value = symbolic_retain_region_inputs(graph, names, value);
  NodeId retained_tangent = symbolic_retain_region_inputs(graph, names, tangent);
  TensorExecutionPlan value_plan = compile_region(graph, retained_value);
  TensorExecutionPlan tangent_plan = compile_region(graph, retained_tangent);
  return {std::move(value_plan), std::move(tangent_plan)};
}

SymbolicPlanMap symbolic_vjp_region(const TensorExecutionPlan& plan,
                                    std::string_view cotangent_name) {
  TensorIr body = plan.graph_view();
  // The reverse graph reads the cotangent through an input named `cotangent_name` and gives one
  // gradient node per differentiated input name.
  SymbolicVjp vjp = body.symbolic_vjp(plan.output_node_id, cotangent_name);
  std::vector<std::string> names = symbolic_region_input_names(*vjp.graph.nodes);
  SymbolicPlanMap plans;
  for (const auto& [name, gradient] : vjp.gradients) {
    // Every gradient plan keeps all body inputs, including the cotangent input, so each can be
    // bound by the same capture lookup.
    plans.emplace(name, compile_retaining(vjp.graph, gradient, names));
  }
  return plans;
}

// ---- Region-node copies for the reverse transform's forward clone ----

NodeId symbolic_clone_cond(TensorIr& ir, NodeId predicate, const TensorCondExecutionPlan& plan,
                           const TensorCaptureList& captures, const SymbolicValueMap& values) {
  // The predicate is used as given, so it must already be a node of `ir`; only the captures are
  // translated through `values`.
  TensorCaptureList mapped = symbolic_map_captures(captures, values, "conditional");
  return ir.cond_with_captures(predicate, plan, std::move(mapped));
}

NodeId symbolic_clone_fori(TensorIr& ir, NodeId carry, const TensorForiExecutionPlan& plan,
                           const TensorCaptureList& captures, const SymbolicValueMap& values) {
  // Only the range is checked here; the fori and while clones look their carry up in `values`,
  // unlike the conditional clone.
  if (carry >= values.size()) {
    throw Error(fmt::format("fori carry node {} has no symbolic value", carry));
  }
  TensorCaptureList mapped = symbolic_map_captures(captures, values, "fori");
  return ir.fori(values[carry], plan, std::move(mapped));
}

NodeId symbolic_clone_while(TensorIr& ir, NodeId carry, const TensorWhileExecutionPlan& plan,
                            const TensorCaptureList& captures, const SymbolicValueMap& values) {
  if (carry >= values.size()) {
    throw Error(fmt::format("while carry node {} has no symbolic value", carry));
  }
  TensorCaptureList mapped = symbolic_map_captures(captures, values, "while");
  return ir.while_loop(values[carry], plan, std::move(mapped));
}

NodeId symbolic_clone_region(TensorIr& ir, const TensorNode& node, const RegionNode& region,
                             const SymbolicValueMap& values, SymbolicGroupMap& groups) {
  // The region is copied so that the operands can be rewritten to rebuilt ids without touching the
  // source graph's shared node.
  RegionNode copy = region;
  for (NodeId* operand : copy.operands_mut()) {
    // An operand past the map or still marked `kNoSymbolicNode` has not been rebuilt yet, so the
    // copy cannot refer to it.
    if (*operand >= values.size() || values[*operand] == kNoSymbolicNode) {
      throw Error(fmt::format("region operand node {} has no symbolic value", *operand));
    }
    *operand = values[*operand];
  }
  // The first copy of a source group fixes its new number as the node count at that moment, and
  // later members of the same group reuse it. For example, source group 7 first met when `ir`
  // holds 40 nodes becomes 40 for every member.
  if (uint64_t* group = copy.group_mut()) {
    *group = groups.try_emplace(*group, ir.node_count()).first->second;
  }
  // Shape, dtype and weak flag are taken from the source node unchanged.
  Shape shape = node.shape;
  return ir.push_node(ops::Region{std::make_shared<const RegionNode>(std::move(copy))},
                      std::move(shape), node.dtype, node.weak);
}

// ---- Conditional rules ----

std::pair<NodeId, NodeId> symbolic_jvp_cond(TensorIr& ir, NodeId predicate,
                                            const region_kind::Cond& kind,
                                            const TensorCaptureList& captures,
                                            const SymbolicPairTable& pairs, std::string_view name) {
  const TensorCondExecutionPlan& plan = *kind.branches;
  // Tangent names are derived from the true branch and reused for the false one, so both derived
  // branches take the same tangent inputs.
  SymbolicTangentNames tangent_names = symbolic_cond_tangent_names(plan.on_true, name);
  auto [value_true, tangent_true] = symbolic_jvp_region(plan.on_true.plan, tangent_names);
  auto [value_false, tangent_false] = symbolic_jvp_region(plan.on_false.plan, tangent_names);
  // The value and the tangent are two separate conditionals over the one predicate, each pairing
  // the true and false derived plans.
  TensorCondExecutionPlan value_plan =
      TensorCondExecutionPlan::create(std::move(value_true), std::move(value_false));
  TensorCondExecutionPlan tangent_plan =
      TensorCondExecutionPlan::create(std::move(tangent_true), std::move(tangent_false));
  SourceCaptures sources = capture_map(captures);
  TensorCaptureList value_bindings = jvp_cond_captures(value_plan, sources, tangent_names, pairs);
  NodeId value = ir.cond_with_captures(predicate, value_plan, std::move(value_bindings));
  TensorCaptureList tangent_bindings =
      jvp_cond_captures(tangent_plan, sources, tangent_names, pairs);
  NodeId tangent = ir.cond_with_captures(predicate, tangent_plan, std::move(tangent_bindings));
  return {value, tangent};
}

void symbolic_vjp_cond(TensorIr& ir, NodeId predicate, const TensorCondExecutionPlan& plan,
                       const TensorCaptureList& captures, const SymbolicValueMap& values,
                       NodeId cotangent, SymbolicCotangentTable& table, NodeId node) {
  // The node id makes the name distinct per conditional; underscores are added while it clashes
  // with a true-branch capture.
  std::string cotangent_name = fmt::format("__karvel_cond_vjp_cotangent_{}", node);
  while (plan.on_true.captures.contains(cotangent_name)) cotangent_name += "_";
  SymbolicPlanMap on_true = symbolic_vjp_region(plan.on_true.plan, cotangent_name);
  SymbolicPlanMap on_false = symbolic_vjp_region(plan.on_false.plan, cotangent_name);
  SourceCaptures sources = capture_map(captures);
  // Each capture of the conditional gets its own gradient conditional, and the gradient is
  // accumulated into the slot of that capture's source node.
  for (const auto& [name, id] : captures) {
    // Bool captures carry no gradient, matching the tangent naming that skips them.
    if (plan.on_true.plan.input_dtype(name) == TensorDType::Bool) continue;
    auto gradient_true = on_true.find(name);
    if (gradient_true == on_true.end()) {
      throw Error(fmt::format("true conditional region has no gradient for capture {}",
                              text::quoted(name)));
    }
    auto gradient_false = on_false.find(name);
    if (gradient_false == on_false.end()) {
      throw Error(fmt::format("false conditional region has no gradient for capture {}",
                              text::quoted(name)));
    }
    TensorCondExecutionPlan gradient_plan =
        TensorCondExecutionPlan::create(gradient_true->second, gradient_false->second);
    TensorCaptureList bindings =
        vjp_cond_captures(gradient_plan, sources, cotangent_name, cotangent, values);
    NodeId gradient = ir.cond_with_captures(predicate, gradient_plan, std::move(bindings));
    symbolic_accumulate(ir, table, id, gradient);
  }
}

}  // namespace karvel::tensor_ir
