// The symbolic reverse-mode transform: forward clone, seeding, reverse sweep
// and gradient collection. The per-operation rules of the sweep live in
// vjp_rules.cpp.

#include "tensor_ir/vjp.h"

#include <set>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cholesky/cholesky_expansion.h"
#include "tensor_ir/derivative_builders.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {
namespace {

using Requests = std::vector<std::pair<NodeId, SymbolicCotangent>>;

// Scans the node list and reports true at the first CholeskyAd whose kind is Mixed or VjpJvp;
// CholeskyAd nodes of any other kind, and graphs without CholeskyAd nodes, yield false and take
// the direct path in symbolic_vjp_many_impl.
bool has_second_order_cholesky(const TensorNodeList& nodes) {
  for (const TensorNode& node : nodes) {
    if (auto* ad = std::get_if<ops::CholeskyAd>(&node.op)) {
      if (ad->kind == CholeskyAdKind::Mixed || ad->kind == CholeskyAdKind::VjpJvp) return true;
    }
  }
  return false;
}

// Returns a pointer into the cotangent's own Named seed, so it is valid only while that cotangent
// lives; any other seed alternative gives nullptr, which callers read as a ones seed.
const std::string* seed_name(const SymbolicCotangent& cotangent) {
  auto* named = std::get_if<SymbolicCotangent::Named>(&cotangent.seed);
  return named ? &named->name : nullptr;
}

// One `TensorIr::scan` call serves every node of a scan group.
NodeId rebuild_scan(vjp::Sweep& sweep, const region_kind::Scan& scan,
                    const TensorCaptureList& captures) {
  // The group id is the cache key: the first member visited builds the scan and stores both result
  // ids, and later members of the same group reuse that pair instead of emitting a second scan.
  auto found = sweep.scan_groups.find(scan.group);
  if (found == sweep.scan_groups.end()) {
    // The carry and every capture must already have a clone; indexing past sweep.values would mean
    // the forward clone has not yet reached that source node.
    if (scan.carry >= sweep.values.size()) {
      throw Error(fmt::format("scan carry node {} has no symbolic value", scan.carry));
    }
    TensorCaptureList mapped;
    mapped.reserve(captures.size());
    for (const auto& [name, id] : captures) {
      if (id >= sweep.values.size()) {
        throw Error(fmt::format("scan capture node {} has no symbolic value", id));
      }
      mapped.emplace_back(name, sweep.values[id]);
    }
    std::pair<NodeId, NodeId> results =
        sweep.graph.scan(sweep.values[scan.carry], *scan.scan_plan, std::move(mapped));
    // Cached as (carry result, second result), so a group with one Carry-target node and one other
    // node resolves to first and second of the same call.
    found = sweep.scan_groups.emplace(scan.group, results).first;
  }
  return scan.target == TensorScanTarget::Carry ? found->second.first : found->second.second;
}

// The whole custom group is spliced once, at its first rebuilt member.
NodeId rebuild_custom(vjp::Sweep& sweep, const ops::Custom& custom) {
  // Keyed by group like the scan cache; splice_forward runs once per group and returns every
  // forward output, indexed by each member's custom.output.
  auto found = sweep.custom_forward.find(custom.group);
  if (found == sweep.custom_forward.end()) {
    std::vector<NodeId> operands;
    operands.reserve(custom.operands.size());
    // Operands are source ids, translated to their clones through sweep.values before the rule
    // sees them.
    for (NodeId id : custom.operands) operands.push_back(sweep.values[id]);
    std::vector<NodeId> forward = custom.rule->splice_forward(sweep.graph, operands);
    found = sweep.custom_forward.emplace(custom.group, std::move(forward)).first;
  }
  return found->second[custom.output];
}

// Dispatches on the region kind: plain Cond, While and Fori are cloned from their plans with
// remapped captures, derivative regions go through symbolic_clone_region with the sweep's group
// renumbering, and Scan shares one call per group.
NodeId rebuild_region(vjp::Sweep& sweep, const TensorNode& node, const ops::Region& op) {
  const RegionNode& region = *op.region;
  TensorIr& g = sweep.graph;
  const SymbolicValueMap& values = sweep.values;
  return std::visit(
      Overloaded{
          [&](const region_kind::Cond& k) {
            return symbolic_clone_cond(g, values[k.predicate], *k.branches, region.captures,
                                       values);
          },
          [&](const region_kind::While& k) {
            return symbolic_clone_while(g, k.carry, *k.loop_plan, region.captures, values);
          },
          [&](const region_kind::Fori& k) {
            return symbolic_clone_fori(g, k.carry, *k.loop_plan, region.captures, values);
          },
          [&](const region_kind::ForiJvp&) {
            return symbolic_clone_region(g, node, region, values, sweep.group_renumbering);
          },
          [&](const region_kind::ForiVjp&) {
            return symbolic_clone_region(g, node, region, values, sweep.group_renumbering);
          },
          [&](const region_kind::ForiVjpJvp&) -> NodeId {
            // Both VJP-of-JVP region kinds stop the whole transform with an error rather than
            // producing a graph.
            throw Error("symbolic VJP through a Fori VJP JVP result is not implemented");
          },
          [&](const region_kind::Scan& k) { return rebuild_scan(sweep, k, region.captures); },
          [&](const region_kind::ScanVjp&) {
            return symbolic_clone_region(g, node, region, values, sweep.group_renumbering);
          },
          [&](const region_kind::ScanVjpJvp&) -> NodeId {
            throw Error("symbolic VJP through a Scan VJP JVP result is not implemented");
          },
      },
      region.kind);
}

// The forward clone of one source node, operands remapped.
NodeId rebuild(vjp::Sweep& sweep, const TensorNode& node) {
  TensorIr& g = sweep.graph;
  // v maps a source node id to its clone in the new graph; axis widens stored unsigned axes to the
  // signed form the builders take.
  auto v = [&](NodeId id) { return sweep.values[id]; };
  auto axis = [](uint64_t a) { return static_cast<int64_t>(a); };
  return std::visit(
      Overloaded{
          [&](const ops::Input& o) { return g.input_typed(o.name, node.shape, node.dtype); },
          [&](const ops::ScalarConstant& o) {
            // Constants are re-pushed with the source weak flag so later type promotion in the
            // clone sees the same weakness.
            return g.push_node(ops::ScalarConstant{o.value}, Shape{}, node.dtype, node.weak);
          },
          [&](const ops::Constant& o) {
            return g.push_node(ops::Constant{o.value}, node.shape, node.dtype, node.weak);
          },
          [&](const ops::Cast& o) { return g.cast(v(o.input), node.dtype); },
          [&](const ops::Add& o) { return g.add(v(o.lhs), v(o.rhs)); },
          [&](const ops::Sub& o) { return g.sub(v(o.lhs), v(o.rhs)); },
          [&](const ops::Div& o) { return g.div(v(o.lhs), v(o.rhs)); },
          [&](const ops::Mul& o) { return g.mul(v(o.lhs), v(o.rhs)); },
          [&](const ops::Greater& o) { return g.greater(v(o.lhs), v(o.rhs)); },
          [&](const ops::Compare& o) { return g.compare(v(o.lhs), v(o.rhs), o.kind); },
          [&](const ops::Where& o) {
            return g.where_select(v(o.condition), v(o.on_true), v(o.on_false));
          },
          [&](const ops::Region& o) { return rebuild_region(sweep, node, o); },
          [&](const ops::Sum& o) { return g.sum(v(o.input)); },
          [&](const ops::SumAxis& o) { return g.sum_axis(v(o.input), axis(o.axis)); },
          [&](const ops::ExtremumAxis& o) {
            return g.extremum_axis(v(o.input), axis(o.axis), o.kind);
          },
          [&](const ops::Matmul& o) { return g.matmul(v(o.lhs), v(o.rhs)); },
          [&](const ops::Solve& o) { return g.solve(v(o.matrix), v(o.rhs)); },
          [&](const ops::Cholesky& o) { return g.cholesky(v(o.input)); },
          [&](const ops::CholeskyAd& o) {
            std::vector<NodeId> inputs;
            inputs.reserve(o.inputs.size());
            for (NodeId id : o.inputs) inputs.push_back(v(id));
            return g.cholesky_ad(std::move(inputs), o.kind);
          },
          [&](const ops::Triangular& o) { return g.triangular(v(o.input), o.lower); },
          [&](const ops::Linalg& o) { return g.linalg(v(o.input), o.kind); },
          [&](const ops::Sqrt& o) { return g.sqrt(v(o.input)); },
          [&](const ops::SqrtDerivative& o) { return g.sqrt_derivative(v(o.input), o.order); },
          [&](const ops::Reshape& o) { return g.reshape(v(o.input), node.shape); },
          [&](const ops::Mean& o) { return g.mean(v(o.input)); },
          [&](const ops::MeanAxis& o) { return g.mean_axis(v(o.input), axis(o.axis)); },
          [&](const ops::Powi& o) { return g.powi(v(o.input), o.exponent); },
          [&](const ops::Transpose& o) {
            std::vector<int64_t> axes(o.axes.begin(), o.axes.end());
            return g.transpose(v(o.input), axes);
          },
          [&](const ops::UnaryMath& o) { return g.unary_math(v(o.input), o.kind); },
          [&](const ops::BinaryMath& o) { return g.binary_math(v(o.lhs), v(o.rhs), o.kind); },
          [&](const ops::StopGradient& o) { return g.stop_gradient(v(o.input)); },
          [&](const ops::CumSum& o) { return g.cumsum(v(o.input), axis(o.axis), o.reverse); },
          [&](const ops::Concat& o) {
            std::vector<NodeId> inputs;
            inputs.reserve(o.inputs.size());
            for (NodeId id : o.inputs) inputs.push_back(v(id));
            return g.concat(std::move(inputs), axis(o.axis));
          },
          [&](const ops::Slice& o) { return g.slice(v(o.input), o.axis, o.start, o.length); },
          [&](const ops::PadSlice& o) {
            return g.pad_slice(v(o.input), node.shape, o.axis, o.start);
          },
          [&](const ops::Gather& o) { return g.gather(v(o.input), o.indices, o.axis); },
          [&](const ops::ScatterAdd& o) {
            return g.scatter_add(v(o.base), v(o.updates), o.indices, o.axis);
          },
          [&](const ops::Broadcast& o) { return g.broadcast_to(v(o.input), node.shape); },
          [&](const ops::Custom& o) { return rebuild_custom(sweep, o); },
      },
      node.op);
}

}  // namespace

// Runs in four stages over a fresh TensorIr: validate requests, clone the forward graph, seed each
// requested output, then walk nodes in reverse applying per-op rules, finally collecting one
// gradient per non-bool input.
SymbolicVjpMany TensorIr::symbolic_vjp_many_impl(Requests requests, bool prune) const {
  const TensorNodeList& source = *nodes;
  // Second-order Cholesky nodes have no reverse rule of their own: the whole
  // graph is rewritten into primitive operations first.
  if (has_second_order_cholesky(source)) {
    // The expanded graph has its own node numbering; remap translates each source id to its id
    // there, so requests are remapped before recursing.
    TensorCholeskyExpansion expanded = expand_all_cholesky();
    Requests remapped;
    remapped.reserve(requests.size());
    for (const auto& [output, seed] : requests) {
      if (output >= expanded.remap.size()) {
        throw Error(fmt::format("output node {} does not exist", output));
      }
      remapped.emplace_back(expanded.remap[output], seed);
    }
    SymbolicVjpMany result = expanded.graph.symbolic_vjp_many_impl(std::move(remapped), prune);
    std::vector<NodeId> composed;
    composed.reserve(source.size());
    // Rebuilds value_nodes in source order, so value_nodes[id] still answers for source node id
    // after the expansion; e.g. if source node 3 became expanded node 7, entry 3 takes the
    // result's entry 7.
    for (NodeId id = 0; id < source.size(); ++id) {
      composed.push_back(result.value_nodes[expanded.remap[id]]);
    }
    result.value_nodes = std::move(composed);
    return result;
  }

  if (requests.empty()) throw Error("symbolic VJP requires at least one output");
  std::set<std::string, std::less<>> used_names;
  for (const auto& [output, seed] : requests) {
    if (output >= source.size()) throw Error(fmt::format("node {} does not exist", output));
    // A bool output has no cotangent space, so it is rejected up front instead of failing inside a
    // reverse rule.
    if (source[output].dtype == TensorDType::Bool) {
      throw Error("cannot differentiate a bool output; convert it explicitly with astype");
    }
    // A named seed becomes a new graph input, so its name must differ from every source input name
    // and from every other request's seed name, or two inputs would share a name.
    if (const std::string* name = seed_name(seed)) {
      for (const TensorNode& node : source) {
        auto* input = std::get_if<ops::Input>(&node.op);
        if (input && input->name == *name) {
          throw Error(fmt::format("cotangent input name {} conflicts with an existing input",
                                  text::quoted(*name)));
        }
      }
      if (!used_names.insert(*name).second) {
        throw Error(fmt::format("duplicate cotangent input name {}", text::quoted(*name)));
      }
    }
  }

  std::vector<NodeId> outputs;
  outputs.reserve(requests.size());
  for (const auto& request : requests) outputs.push_back(request.first);
  // Marks which nodes can affect some requested output; only consulted when prune is true.
  std::vector<bool> reachable = tensor_output_reachability(source, outputs);

  TensorIr graph;
  vjp::Sweep sweep{*this, graph};
  sweep.values.reserve(source.size());
  // One optional slot per source node; an empty slot means no cotangent reached that node.
  sweep.cotangents.assign(source.size(), std::nullopt);
  sweep.custom_groups = custom_groups(source);

  // Forward clone.
  for (NodeId id = 0; id < source.size(); ++id) {
    const TensorNode& node = source[id];
    // Unreachable non-input nodes get kNoSymbolicNode instead of a clone; inputs are always cloned
    // so each one can still receive a gradient, even a zero one.
    if (prune && !reachable[id] && !std::holds_alternative<ops::Input>(node.op)) {
      sweep.values.push_back(kNoSymbolicNode);
      continue;
    }
    NodeId rebuilt_id = rebuild(sweep, node);
    // The clone must reproduce the source dtype exactly; a builder that promotes differently makes
    // the transform throw here rather than emit mismatched gradients.
    TensorDType dtype = graph.node_dtype(rebuilt_id);
    if (dtype != node.dtype) {
      throw Error(fmt::format("symbolic VJP rebuilt node {} with dtype {}, expected {}", id,
                              dtype_text(dtype), dtype_text(node.dtype)));
    }
    sweep.values.push_back(rebuilt_id);
  }

  // Seeding.
  std::vector<NodeId> seeds;
  seeds.reserve(requests.size());
  for (const auto& [output, cotangent] : requests) {
    const TensorNode& node = source[output];
    NodeId seed;
    if (const std::string* name = seed_name(cotangent)) {
      // A named seed is an input with the output's shape and dtype; otherwise the seed is a ones
      // scalar, broadcast to the output shape unless the output is itself a scalar.
      seed = graph.input_typed(*name, node.shape, node.dtype);
    } else {
      seed = graph.push_node(ops::ScalarConstant{1.0}, Shape{}, node.dtype, false);
      if (!node.shape.empty()) seed = graph.broadcast_to(seed, node.shape);
    }
    seeds.push_back(seed);
    // The seed enters the output's cotangent slot through acc, and seeds lists each request's seed
    // in request order.
    sweep.acc(output, seed);
  }

  // Reverse sweep: operands precede their users, so a node's slot is complete
  // when it is visited.
  for (NodeId id = source.size(); id-- > 0;) {
    if (!sweep.cotangents[id]) continue;
    vjp::apply_reverse_rule(sweep, id, *sweep.cotangents[id]);
  }

  SymbolicGradients gradients;
  for (NodeId id = 0; id < source.size(); ++id) {
    const TensorNode& node = source[id];
    auto* input = std::get_if<ops::Input>(&node.op);
    // Gradients exist only for non-bool inputs; an input that no cotangent reached gets zeros
    // shaped like its clone, and a repeated input name keeps the last one.
    if (!input || node.dtype == TensorDType::Bool) continue;
    NodeId gradient = sweep.cotangents[id] ? *sweep.cotangents[id]
                                           : symbolic_full_like(graph, sweep.values[id], 0.0);
    gradients.insert_or_assign(input->name, gradient);
  }
  return SymbolicVjpMany{std::move(graph), std::move(sweep.values), std::move(seeds),
                         std::move(gradients)};
}

SymbolicVjpMany TensorIr::symbolic_vjp_many(Requests requests) const {
  // The many-output form never prunes, so every source node keeps a clone in value_nodes.
  return symbolic_vjp_many_impl(std::move(requests), false);
}

SymbolicVjp TensorIr::symbolic_vjp(NodeId output, std::string_view cotangent_name) const {
  Requests requests;
  requests.emplace_back(output, SymbolicCotangent::named(std::string(cotangent_name)));
  // Single-output form: one named seed, pruning on, and the result picks that output's clone and
  // the lone seed from the many-output result.
  SymbolicVjpMany result = symbolic_vjp_many_impl(std::move(requests), true);
  return SymbolicVjp{std::move(result.graph), result.value_nodes[output],
                     result.cotangent_nodes.front(), std::move(result.gradients)};
}

}  // namespace karvel::tensor_ir
