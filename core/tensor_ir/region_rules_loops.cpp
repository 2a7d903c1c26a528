// The rules of fori and scan loops in both transforms. None of them unrolls a
// loop or differentiates its body here: they emit derivative region nodes
// (ForiJvp, ForiVjp, ScanVjp and the second-order kinds) over the loop's own
// plan, whose body derivative plans are built once and cached.
//
// A rule that pushes several members of one group adds their contributions
// to the cotangent slots only after all members are pushed. The reverse
// transform handles a whole group when it meets its highest member; an Add
// pushed between two members would consume the lower member after that
// point, and a later reverse pass over this graph would lose that cotangent.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/region_rules.h"

namespace karvel::tensor_ir {
namespace {

using Contributions = std::vector<std::pair<NodeId, NodeId>>;

// Accumulates the contributions in the order they were collected; callers invoke it only after
// pushing all group members.
void apply(TensorIr& ir, SymbolicCotangentTable& table, const Contributions& contributions) {
  for (const auto& [slot, contribution] : contributions) {
    symbolic_accumulate(ir, table, slot, contribution);
  }
}

// The rebuilt value of a source node a second-order rule needs.
NodeId value_of(const SymbolicValueMap& values, NodeId id) {
  // Both an index past the map and an unset entry mean the node has not been rebuilt.
  if (id >= values.size() || values[id] == kNoSymbolicNode) {
    throw Error(fmt::format("node {} has no symbolic value", id));
  }
  return values[id];
}

// The (value, tangent) pair of a loop-derivative operand in forward mode.
std::pair<NodeId, NodeId> pair_of(const SymbolicPairTable& pairs, NodeId id, std::string_view kind,
                                  std::string_view role) {
  // Only the range is checked, so an entry holding `kNoSymbolicNode` passes through.
  if (id >= pairs.size()) {
    throw Error(fmt::format("{} {} node {} has no symbolic pair", kind, role, id));
  }
  return pairs[id];
}

// The value group, the tangent group and the forward-over-reverse plan of a
// loop group, made by `make` at the group's first member: the two group
// numbers are the ids of the two nodes that member appends next.
template <class Memo, class Make>
const typename Memo::mapped_type& vjp_jvp_memo_entry(const TensorIr& ir, Memo& memo, uint64_t group,
                                                     Make make) {
  // The first member of a group builds the plan and fixes its two group numbers at that point;
  // later members reuse both. For example, with 100 nodes in `ir` at the first member, the value
  // group is 100 and the tangent group is 101.
  auto cached = memo.find(group);
  if (cached == memo.end()) {
    auto plan = make();
    const NodeId m = ir.node_count();
    cached = memo.emplace(group, std::make_tuple(m, m + 1, std::move(plan))).first;
  }
  return cached->second;
}

// The captures bound to the values, and to the tangents, of their pairs.
std::pair<TensorCaptureList, TensorCaptureList> split_capture_pairs(
    const TensorCaptureList& captures, const SymbolicPairTable& pairs, std::string_view kind) {
  TensorCaptureList values, tangents;
  // Both lists keep the order of `captures`.
  for (const auto& [capture, id] : captures) {
    auto [value, tangent] = pair_of(pairs, id, kind, "capture");
    values.emplace_back(capture, value);
    tangents.emplace_back(capture, tangent);
  }
  return {std::move(values), std::move(tangents)};
}

}  // namespace

// ---- First-order rules ----

std::pair<NodeId, NodeId> symbolic_jvp_fori(TensorIr& ir, const TensorForiExecutionPlan& plan,
                                            NodeId carry, const TensorCaptureList& captures,
                                            const SymbolicPairTable& pairs) {
  // Both the carry and every capture must have a forward pair before either loop node is pushed.
  if (carry >= pairs.size()) {
    throw Error(fmt::format("fori carry node {} has no symbolic JVP pair", carry));
  }
  TensorCaptureList primal, tangent;
  for (const auto& [name, id] : captures) {
    if (id >= pairs.size()) {
      throw Error(fmt::format("fori capture node {} has no symbolic JVP pair", id));
    }
    primal.emplace_back(name, pairs[id].first);
    tangent.emplace_back(name, pairs[id].second);
  }
  auto [carry_value, carry_tangent] = pairs[carry];
  // The value is the plain loop over primal inputs; the tangent is a separate ForiJvp node over
  // the same plan and primals.
  NodeId value = ir.fori(carry_value, plan, primal);
  NodeId derivative = ir.fori_jvp(carry_value, carry_tangent, plan, primal, tangent);
  return {value, derivative};
}

void symbolic_vjp_fori(TensorIr& ir, const TensorForiExecutionPlan& plan,
                       const TensorCaptureList& captures, const SymbolicValueMap& values,
                       NodeId carry, NodeId rebuilt_carry, NodeId cotangent,
                       SymbolicCotangentTable& table, uint64_t group) {
  // Captures are translated to rebuilt nodes once and shared by all targets.
  TensorCaptureList mapped = symbolic_map_captures(captures, values, "fori");
  Contributions contributions;
  // One ForiVjp node per target, the carry first and then each capture, all tagged with the same
  // group so that the reverse transform can treat them as one group.
  contributions.emplace_back(carry, ir.fori_vjp(rebuilt_carry, cotangent, plan, mapped,
                                                TensorForiVjpTarget::carry(), group));
  for (const auto& [name, id] : captures) {
    contributions.emplace_back(id, ir.fori_vjp(rebuilt_carry, cotangent, plan, mapped,
                                               TensorForiVjpTarget::external(name), group));
  }
  apply(ir, table, contributions);
}

void symbolic_vjp_scan(TensorIr& ir, const TensorScanExecutionPlan& plan,
                       const TensorCaptureList& captures, const SymbolicValueMap& values,
                       NodeId carry, NodeId rebuilt_carry, NodeId carry_cotangent,
                       NodeId output_cotangent, SymbolicCotangentTable& table, uint64_t group) {
  TensorCaptureList mapped = symbolic_map_captures(captures, values, "scan");
  // One binding set is shared by every target node of this scan.
  TensorScanVjpBindings bindings{mapped, rebuilt_carry, carry_cotangent, output_cotangent};
  Contributions contributions;
  contributions.emplace_back(carry,
                             ir.scan_vjp(plan, bindings, TensorScanVjpTarget::carry(), group));
  for (const auto& [name, id] : captures) {
    contributions.emplace_back(
        id, ir.scan_vjp(plan, bindings, TensorScanVjpTarget::external(name), group));
  }
  apply(ir, table, contributions);
}

// ---- Forward mode over loop reverse passes ----

std::pair<NodeId, NodeId> symbolic_jvp_fori_vjp(TensorIr& ir, const region_kind::ForiVjp& kind,
                                                const TensorCaptureList& captures,
                                                const SymbolicPairTable& pairs,
                                                SymbolicForiVjpMemo& memo, std::string_view name) {
  // The plan and both group numbers are cached per source group, so every member of one ForiVjp
  // group maps to members of the same two new groups.
  const auto& [value_group, tangent_group, plan] = vjp_jvp_memo_entry(ir, memo, kind.group, [&] {
    return std::make_shared<const TensorForiVjpJvpExecutionPlan>(
        TensorForiVjpJvpExecutionPlan::create(*kind.loop_plan, std::string(name)));
  });
  auto [carry, carry_tangent] = pair_of(pairs, kind.carry, "Fori VJP", "carry");
  auto [cotangent, cotangent_tangent] =
      pair_of(pairs, kind.output_cotangent, "Fori VJP", "output cotangent");
  auto [values, tangents] = split_capture_pairs(captures, pairs, "Fori VJP");
  // The value is the same reverse pass rebuilt over the primal halves of the pairs.
  NodeId value = ir.fori_vjp(carry, cotangent, *kind.loop_plan, values, kind.target, value_group);
  TensorForiVjpJvpBindings bindings{values,        tangents,  carry,
                                    carry_tangent, cotangent, cotangent_tangent};
  NodeId tangent = ir.fori_vjp_jvp(*plan, std::move(bindings), kind.target, tangent_group);
  return {value, tangent};
}

std::pair<NodeId, NodeId> symbolic_jvp_scan_vjp(TensorIr& ir, const region_kind::ScanVjp& kind,
                                                const TensorCaptureList& captures,
                                                const SymbolicPairTable& pairs,
                                                SymbolicScanVjpMemo& memo, std::string_view name) {
  // Same caching as the fori case, keyed by the scan-VJP group.
  const auto& [value_group, tangent_group, plan] = vjp_jvp_memo_entry(ir, memo, kind.group, [&] {
    return std::make_shared<const TensorScanVjpJvpExecutionPlan>(
        TensorScanVjpJvpExecutionPlan::create(*kind.scan_plan, std::string(name)));
  });
  auto [carry, carry_tangent] = pair_of(pairs, kind.carry, "Scan VJP", "carry");
  auto [final_cotangent, final_cotangent_tangent] =
      pair_of(pairs, kind.final_carry_cotangent, "Scan VJP", "final carry cotangent");
  auto [cotangent, cotangent_tangent] =
      pair_of(pairs, kind.output_cotangent, "Scan VJP", "output cotangent");
  auto [values, tangents] = split_capture_pairs(captures, pairs, "Scan VJP");
  // The value is the scan reverse pass rebuilt over the primal halves, under the cached value
  // group.
  NodeId value =
      ir.scan_vjp(*kind.scan_plan, TensorScanVjpBindings{values, carry, final_cotangent, cotangent},
                  kind.target, value_group);
  TensorScanVjpJvpBindings bindings{values,        tangents,         carry,
                                    carry_tangent, final_cotangent,  final_cotangent_tangent,
                                    cotangent,     cotangent_tangent};
  NodeId tangent = ir.scan_vjp_jvp(*plan, std::move(bindings), kind.target, tangent_group);
  return {value, tangent};
}

// ---- Reverse mode over loop derivative nodes ----

Error symbolic_loop_vjp_reverse_error(std::string_view message) {
  // Wraps an error so that it says reverse mode over a loop's reverse pass needs the body in
  // forward mode.
  return Error(fmt::format(
      "reverse mode over a loop's reverse pass (a Hessian through the loop) differentiates the "
      "loop body in forward mode: {}",
      message));
}

// Collects, for one loop group, the cotangents the table holds for that group's ForiVjp or ScanVjp
// nodes, per target. The reverse pass is then differentiated along these as tangent directions.
SymbolicLoopDirection symbolic_loop_vjp_direction(TensorIr& ir, const TensorIr& source,
                                                  const SymbolicValueMap& values, uint64_t group,
                                                  NodeId carry, const TensorCaptureList& captures,
                                                  const SymbolicCotangentTable& table) {
  std::optional<NodeId> carry_direction;
  std::map<std::string, NodeId, std::less<>> external;
  const TensorNodeList& nodes = *source.nodes;
  // Nodes are visited in id order, so for a repeated target the highest id wins.
  for (NodeId id = 0; id < nodes.size(); ++id) {
    auto* op = std::get_if<ops::Region>(&nodes[id].op);
    // Only region nodes that already have a cotangent in the table contribute.
    if (!op || !table[id]) continue;
    const RegionKind& kind = op->region->kind;
    const std::string* name = nullptr;
    bool is_carry = false;
    if (auto* fori = std::get_if<region_kind::ForiVjp>(&kind)) {
      if (fori->group != group) continue;
      is_carry = fori->target.is_carry();
      name = fori->target.external_name();
    } else if (auto* scan = std::get_if<region_kind::ScanVjp>(&kind)) {
      if (scan->group != group) continue;
      is_carry = scan->target.is_carry();
      name = scan->target.external_name();
    } else {
      continue;
    }
    // A later member of the same target replaces an earlier one.
    if (is_carry) {
      carry_direction = *table[id];
    } else {
      external.insert_or_assign(*name, *table[id]);
    }
  }
  SymbolicLoopDirection direction;
  // A target with no collected cotangent gets a zero direction shaped like its value.
  direction.carry_direction =
      carry_direction ? *carry_direction : symbolic_full_like(ir, value_of(values, carry), 0.0);
  // The value and direction lists follow the order of `captures`, which `symbolic_vjp_scan_vjp`
  // relies on when indexing them in step.
  for (const auto& [name, id] : captures) {
    NodeId value = value_of(values, id);
    auto found = external.find(name);
    NodeId along = found != external.end() ? found->second : symbolic_full_like(ir, value, 0.0);
    direction.capture_values.emplace_back(name, value);
    direction.capture_directions.emplace_back(name, along);
  }
  return direction;
}

// A ForiJvp output depends linearly on the tangents, so their cotangents are plain reverse passes
// of the node's cotangent. The primal operands get theirs from the reverse pass differentiated
// along the tangents.
void symbolic_vjp_fori_jvp(TensorIr& ir, std::string_view name_space,
                           const TensorCaptureList& captures,
                           const TensorCaptureList& tangent_captures,
                           const SymbolicValueMap& values, NodeId carry, NodeId carry_tangent,
                           NodeId cotangent, const TensorForiExecutionPlan& plan,
                           SymbolicCotangentTable& table) {
  NodeId c = value_of(values, carry);
  NodeId c_dot = value_of(values, carry_tangent);
  TensorCaptureList capture_values, tangent_values;
  for (const auto& [name, id] : captures) capture_values.emplace_back(name, value_of(values, id));
  for (const auto& [name, id] : tangent_captures) {
    tangent_values.emplace_back(name, value_of(values, id));
  }
  // Maps a capture name to its tangent's source node, so that each primal capture can find where
  // its tangent's cotangent belongs.
  std::map<std::string, NodeId, std::less<>> tangent_sources;
  for (const auto& [name, id] : tangent_captures) tangent_sources.insert_or_assign(name, id);

  // The cotangents of the tangents: reverse passes with the node's cotangent.
  Contributions contributions;
  // The group number is the node count before these reverse nodes are pushed, shared by all of
  // them.
  const NodeId reverse_group = ir.node_count();
  contributions.emplace_back(
      carry_tangent,
      ir.fori_vjp(c, cotangent, plan, capture_values, TensorForiVjpTarget::carry(), reverse_group));
  for (const auto& [name, id] : captures) {
    auto source = tangent_sources.find(name);
    if (source == tangent_sources.end()) {
      throw Error(fmt::format("fori JVP capture {} has no tangent", text::quoted(name)));
    }
    contributions.emplace_back(source->second,
                               ir.fori_vjp(c, cotangent, plan, capture_values,
                                           TensorForiVjpTarget::external(name), reverse_group));
  }
  // The cotangents of the primal operands: the reverse pass differentiated
  // along the tangents, with a zero tangent of its output cotangent.
  TensorForiVjpJvpExecutionPlan second =
      TensorForiVjpJvpExecutionPlan::create(plan, std::string(name_space));
  // The output cotangent is held fixed, so its tangent is zero.
  NodeId zero = symbolic_full_like(ir, cotangent, 0.0);
  TensorForiVjpJvpBindings bindings{capture_values, tangent_values, c, c_dot, cotangent, zero};
  // Taken after the reverse nodes are pushed, so this group number differs from `reverse_group`.
  const NodeId second_group = ir.node_count();
  contributions.emplace_back(
      carry, ir.fori_vjp_jvp(second, bindings, TensorForiVjpTarget::carry(), second_group));
  for (const auto& [name, id] : captures) {
    contributions.emplace_back(
        id, ir.fori_vjp_jvp(second, bindings, TensorForiVjpTarget::external(name), second_group));
  }
  apply(ir, table, contributions);
}

void symbolic_vjp_fori_vjp(TensorIr& ir, std::string_view name_space, const TensorIr& source,
                           const SymbolicValueMap& values, uint64_t group, NodeId carry,
                           NodeId output_cotangent, const TensorForiExecutionPlan& plan,
                           const TensorCaptureList& captures, SymbolicCotangentTable& table) {
  // The direction is built from the cotangents already accumulated for this group's reverse-pass
  // nodes.
  SymbolicLoopDirection direction =
      symbolic_loop_vjp_direction(ir, source, values, group, carry, captures, table);
  NodeId c = value_of(values, carry);
  NodeId y_bar = value_of(values, output_cotangent);
  NodeId zero = symbolic_full_like(ir, y_bar, 0.0);
  try {
    // Building the forward plan here turns its failure into the Hessian-through-loop error before
    // any node is pushed.
    plan.forward_jvp_plan();
  } catch (const Error& error) {
    throw symbolic_loop_vjp_reverse_error(error.what());
  }
  std::optional<TensorForiVjpJvpExecutionPlan> second;
  try {
    second = TensorForiVjpJvpExecutionPlan::create(plan, std::string(name_space));
  } catch (const Error& error) {
    throw symbolic_loop_vjp_reverse_error(error.what());
  }
  // The direction serves as the tangent of the captures and the carry; the output cotangent gets a
  // zero tangent.
  TensorForiVjpJvpBindings bindings{direction.capture_values,
                                    direction.capture_directions,
                                    c,
                                    direction.carry_direction,
                                    y_bar,
                                    zero};
  Contributions contributions;
  // All second-order nodes share the node count taken before the first of them is pushed.
  const NodeId second_group = ir.node_count();
  contributions.emplace_back(
      carry, ir.fori_vjp_jvp(*second, bindings, TensorForiVjpTarget::carry(), second_group));
  for (const auto& [name, id] : captures) {
    contributions.emplace_back(
        id, ir.fori_vjp_jvp(*second, bindings, TensorForiVjpTarget::external(name), second_group));
  }
  // The cotangent of the output cotangent: the forward pass along the direction.
  contributions.emplace_back(
      output_cotangent, ir.fori_jvp(c, direction.carry_direction, plan, direction.capture_values,
                                    direction.capture_directions));
  apply(ir, table, contributions);
}

void symbolic_vjp_scan_vjp(TensorIr& ir, std::string_view name_space, const TensorIr& source,
                           const SymbolicValueMap& values, uint64_t group, NodeId carry,
                           NodeId final_carry_cotangent, NodeId output_cotangent,
                           const TensorScanExecutionPlan& plan, const TensorCaptureList& captures,
                           SymbolicCotangentTable& table) {
  SymbolicLoopDirection direction =
      symbolic_loop_vjp_direction(ir, source, values, group, carry, captures, table);
  NodeId c = value_of(values, carry);
  NodeId c_bar = value_of(values, final_carry_cotangent);
  NodeId y_bar = value_of(values, output_cotangent);
  // Both cotangent inputs get zero tangents, so only the direction drives the derivative.
  NodeId c_zero = symbolic_full_like(ir, c_bar, 0.0);
  NodeId y_zero = symbolic_full_like(ir, y_bar, 0.0);
  std::optional<TensorScanVjpJvpExecutionPlan> second;
  try {
    second = TensorScanVjpJvpExecutionPlan::create(plan, std::string(name_space));
  } catch (const Error& error) {
    throw symbolic_loop_vjp_reverse_error(error.what());
  }
  TensorScanVjpJvpBindings bindings{direction.capture_values,
                                    direction.capture_directions,
                                    c,
                                    direction.carry_direction,
                                    c_bar,
                                    c_zero,
                                    y_bar,
                                    y_zero};
  Contributions contributions;
  const NodeId second_group = ir.node_count();
  contributions.emplace_back(
      carry, ir.scan_vjp_jvp(*second, bindings, TensorScanVjpTarget::carry(), second_group));
  for (const auto& [name, id] : captures) {
    contributions.emplace_back(
        id, ir.scan_vjp_jvp(*second, bindings, TensorScanVjpTarget::external(name), second_group));
  }
  // The cotangents of the two output cotangents: the scan's forward pass
  // along the direction.
  SymbolicPairTable pairs(source.node_count(), {kNoSymbolicNode, kNoSymbolicNode});
  pairs[carry] = {c, direction.carry_direction};
  // Index i of the direction lists matches captures[i] because both were built in capture order.
  for (size_t i = 0; i < captures.size(); ++i) {
    pairs[captures[i].second] = {direction.capture_values[i].second,
                                 direction.capture_directions[i].second};
  }
  std::pair<std::pair<NodeId, NodeId>, std::pair<NodeId, NodeId>> forward;
  try {
    // The scan's forward-mode rule is reused; its errors are reported as reverse-over-loop errors.
    forward = symbolic_jvp_scan(ir, plan, carry, captures, pairs, name_space);
  } catch (const Error& error) {
    throw symbolic_loop_vjp_reverse_error(error.what());
  }
  // `forward.first.second` is the tangent of the final carry and `forward.second.second` is the
  // tangent of the stacked outputs.
  contributions.emplace_back(final_carry_cotangent, forward.first.second);
  contributions.emplace_back(output_cotangent, forward.second.second);
  apply(ir, table, contributions);
}

}  // namespace karvel::tensor_ir
