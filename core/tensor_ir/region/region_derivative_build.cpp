// Building the derivative plans of loop bodies: the body graph is
// differentiated once with the symbolic transforms and the result compiled
// into ordinary CPU plans, which the loop passes then run at every step.

#include <set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {

namespace {

// The one output of a compiled derivative: the tangent node of a forward
// transform of `graph` at `output` along `tangent_inputs`.
TensorExecutionPlan compile_tangent(const TensorIr& graph, NodeId output,
                                    const TensorNameMap& tangent_inputs) {
  // The forward transform returns the transformed graph with the value and tangent nodes. Only the
  // tangent is compiled.
  auto [transformed, value, tangent] =
      graph.symbolic_jvp_with_tangent_inputs(output, tangent_inputs);
  static_cast<void>(value);
  // Compiled with the tangent as its only output, and only the plan is kept.
  return compile_plan(transformed, std::span<const NodeId>(&tangent, 1), false).plan;
}

// Names made while building the forward-over-reverse plans: "_" is appended
// while a name equals a body capture, a cotangent name or an earlier made
// name.
class NameMaker {
 public:
  // `captures` is held by reference and must outlive the maker. The reserved names seed the taken
  // set.
  NameMaker(const TensorCaptureShapes& captures, std::initializer_list<std::string> reserved)
      : captures_(captures), taken_(reserved) {}

  // If "s_tangent_0" is already a capture, it becomes "s_tangent_0_", and this repeats until the
  // name is free.
  std::string make(std::string name) {
    while (captures_.contains(name) || taken_.contains(name)) name.push_back('_');
    // Recording the name keeps any later `make` from returning it again.
    taken_.insert(name);
    return name;
  }

 private:
  const TensorCaptureShapes& captures_;
  std::set<std::string, std::less<>> taken_;
};

// The tangent input of every body capture but the index, numbered by the
// capture's position in name order (the index uses up its position).
void name_capture_tangents(NameMaker& maker, const std::string& name_space,
                           const TensorCaptureShapes& captures, const std::string& index_name,
                           TensorNameMap& tangent_names) {
  // The position counts every capture, the index included. For sorted captures {a, i, x} with
  // index i, a gets "ns_tangent_0" and x gets "ns_tangent_2".
  uint64_t position = 0;
  for (const auto& [name, shape] : captures) {
    const uint64_t i = position++;
    if (name == index_name) continue;
    tangent_names.emplace(name, maker.make(fmt::format("{}_tangent_{}", name_space, i)));
  }
}

// The gradient-tangent plan of the carry and of every external capture of a
// loop body whose reverse transform is `vjp`; `kind` ("Fori", "Scan") names
// the loop in the error for a capture without a gradient.
TensorPlanMap loop_gradient_tangent_plans(const SymbolicVjp& vjp, const std::string& carry_name,
                                          const TensorCaptureShapes& external_captures,
                                          const TensorNameMap& tangent_inputs,
                                          std::string_view kind) {
  // The carry's plan is added first, then one plan for each external capture, keyed by capture
  // name.
  TensorPlanMap plans;
  auto add_plan = [&](const std::string& name) {
    auto gradient = vjp.gradients.find(name);
    // A capture the reverse transform produced no gradient for is refused, rather than given an
    // empty plan.
    if (gradient == vjp.gradients.end()) {
      throw Error(
          fmt::format("{} body VJP has no gradient for capture {}", kind, text::quoted(name)));
    }
    // Each gradient node is differentiated forward along the same tangent inputs and compiled on
    // its own.
    plans.emplace(name, compile_tangent(vjp.graph, gradient->second, tangent_inputs));
  };
  add_plan(carry_name);
  for (const auto& [name, shape] : external_captures) add_plan(name);
  return plans;
}

}  // namespace

TensorRegionVjpPlan TensorRegionVjpPlan::create(const TensorExecutionPlan& body,
                                                std::span<const NodeId> results,
                                                const TensorCaptureShapes& captures,
                                                std::string_view index_name) {
  // One cotangent name per result, kept in the plan so each step knows which inputs carry the
  // cotangents.
  std::vector<std::string> cotangent_names = loop_cotangent_names(results.size(), captures);
  const TensorIr graph = body.graph_view();
  TensorIr transformed;
  SymbolicGradients gradients;
  // A single result uses the plain reverse transform. Several results are differentiated together,
  // each with its own named cotangent.
  if (results.size() == 1) {
    SymbolicVjp vjp = graph.symbolic_vjp(results[0], cotangent_names[0]);
    transformed = std::move(vjp.graph);
    gradients = std::move(vjp.gradients);
  } else {
    std::vector<std::pair<NodeId, SymbolicCotangent>> requests;
    requests.reserve(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      requests.emplace_back(results[i], SymbolicCotangent::named(cotangent_names[i]));
    }
    SymbolicVjpMany vjp = graph.symbolic_vjp_many_impl(std::move(requests), false);
    transformed = std::move(vjp.graph);
    gradients = std::move(vjp.gradients);
  }
  // No step needs the index's gradient: drop it before compiling.
  if (auto index = gradients.find(index_name); index != gradients.end()) gradients.erase(index);
  std::vector<NodeId> outputs;
  outputs.reserve(gradients.size());
  // Outputs follow the gradient map's iteration order.
  for (const auto& [name, node] : gradients) outputs.push_back(node);
  CompiledPlan compiled = compile_plan(transformed, outputs, false);
  std::map<std::string, NodeId, std::less<>> gradient_node_ids;
  size_t k = 0;
  // Iterates in the same order as above, so the k-th compiled output pairs with the k-th gradient
  // name.
  for (const auto& [name, node] : gradients) {
    gradient_node_ids.emplace(name, compiled.output_node_ids[k++]);
  }
  return TensorRegionVjpPlan{std::move(compiled.plan), std::move(cotangent_names),
                             std::move(gradient_node_ids)};
}

TensorRegionJvpPlan TensorRegionJvpPlan::create(const TensorExecutionPlan& body, NodeId result,
                                                TensorNameMap tangent_names) {
  auto [transformed, value, tangent] =
      body.graph_view().symbolic_jvp_with_tangent_inputs(result, tangent_names);
  // Value then tangent, compiled together as the plan's two outputs.
  const NodeId outputs[] = {value, tangent};
  CompiledPlan compiled = compile_plan(transformed, outputs, false);
  return TensorRegionJvpPlan{std::move(compiled.plan), std::move(tangent_names)};
}

TensorForiVjpJvpExecutionPlan TensorForiVjpJvpExecutionPlan::create(
    TensorForiExecutionPlan loop_plan, const std::string& name_space) {
  const TensorExecutionPlan& body = loop_plan.body.plan;
  const TensorCaptureShapes& captures = loop_plan.body.captures;
  const TensorIr graph = body.graph_view();
  // The cotangent name is reserved in the maker, so no tangent name can take it.
  std::string cotangent_name = fmt::format("{}_cotangent", name_space);
  SymbolicVjp vjp = graph.symbolic_vjp(body.output_node_id, cotangent_name);

  TensorNameMap tangent_names;
  NameMaker maker(captures, {cotangent_name});
  // Tangent names are made first for the body captures other than the index, then for the
  // cotangent.
  name_capture_tangents(maker, name_space, captures, loop_plan.index_name, tangent_names);
  tangent_names.emplace(cotangent_name,
                        maker.make(fmt::format("{}_cotangent_tangent", name_space)));

  // One gradient-tangent plan for the carry and for each external capture, all differentiated
  // along the capture and cotangent tangents.
  TensorPlanMap tangent_plans = loop_gradient_tangent_plans(
      vjp, loop_plan.carry_name, loop_plan.external_captures, tangent_names, "Fori");

  TensorForiVjpJvpExecutionPlan plan;
  plan.loop_plan = std::move(loop_plan);
  plan.name_space = name_space;
  plan.cotangent_name = std::move(cotangent_name);
  plan.tangent_names = std::move(tangent_names);
  plan.gradient_tangent_plans = std::move(tangent_plans);
  return plan;
}

TensorScanVjpJvpExecutionPlan TensorScanVjpJvpExecutionPlan::create(
    TensorScanExecutionPlan scan_plan, const std::string& name_space) {
  const TensorExecutionPlan& body = scan_plan.body.plan;
  const TensorCaptureShapes& captures = scan_plan.body.captures;
  const TensorIr graph = body.graph_view();
  // Two cotangents, one for the next carry and one for the step output, both reserved before any
  // tangent name is made.
  std::string carry_cotangent_name = fmt::format("{}_carry_cotangent", name_space);
  std::string output_cotangent_name = fmt::format("{}_output_cotangent", name_space);

  TensorNameMap tangent_names;
  NameMaker maker(captures, {carry_cotangent_name, output_cotangent_name});
  name_capture_tangents(maker, name_space, captures, scan_plan.index_name, tangent_names);
  tangent_names.emplace(carry_cotangent_name,
                        maker.make(fmt::format("{}_carry_cotangent_tangent", name_space)));
  tangent_names.emplace(output_cotangent_name,
                        maker.make(fmt::format("{}_output_cotangent_tangent", name_space)));

  // The scan body has exactly two outputs: the next carry and the step output.
  SymbolicVjp carry_vjp = graph.symbolic_vjp(body.output_node_ids.at(0), carry_cotangent_name);
  SymbolicVjp output_vjp = graph.symbolic_vjp(body.output_node_ids.at(1), output_cotangent_name);

  // Selects the capture tangents plus this VJP's own cotangent tangent. The other cotangent's
  // tangent is left out because that graph never reads it.
  auto tangent_plans = [&](const SymbolicVjp& vjp, const std::string& cotangent_name) {
    TensorNameMap tangent_inputs;
    for (const auto& [name, tangent_name] : tangent_names) {
      if (captures.contains(name) || name == cotangent_name) {
        tangent_inputs.emplace(name, tangent_name);
      }
    }
    return loop_gradient_tangent_plans(vjp, scan_plan.carry_name, scan_plan.external_captures,
                                       tangent_inputs, "Scan");
  };
  TensorPlanMap carry_plans = tangent_plans(carry_vjp, carry_cotangent_name);
  TensorPlanMap output_plans = tangent_plans(output_vjp, output_cotangent_name);

  // Cotangent names are excluded: the forward JVP is of the body alone.
  TensorNameMap body_tangents;
  for (const auto& [name, tangent_name] : tangent_names) {
    if (captures.contains(name)) body_tangents.emplace(name, tangent_name);
  }
  // The forward JVP of the next carry, along the capture tangents.
  TensorRegionJvpPlan forward =
      TensorRegionJvpPlan::create(body, body.output_node_ids.at(0), std::move(body_tangents));

  TensorScanVjpJvpExecutionPlan plan;
  plan.scan_plan = std::move(scan_plan);
  plan.name_space = name_space;
  plan.carry_cotangent_name = std::move(carry_cotangent_name);
  plan.output_cotangent_name = std::move(output_cotangent_name);
  plan.tangent_names = std::move(tangent_names);
  plan.carry_gradient_tangent_plans = std::move(carry_plans);
  plan.output_gradient_tangent_plans = std::move(output_plans);
  plan.forward_jvp = std::move(forward);
  return plan;
}

}  // namespace karvel::tensor_ir
