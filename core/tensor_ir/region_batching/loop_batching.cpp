// Batching of loop region nodes: the loop still runs once, on batched values,
// over a body plan rebuilt with a leading batch axis, and the region node is
// re-emitted by the ordinary region builders. Reverse-mode and scan kinds
// come in groups that share one loop; a group is batched once, at its first
// member, and every later member reads its node from the loop group table.

#include <fmt/format.h>

#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region_batching/region_batching.h"

namespace karvel::tensor_ir {
namespace {

// Fori reverse-mode targets name either an external capture or the carry. This converts one into
// the kind-neutral key that the group tables use.
template <class Target>
LoopTarget loop_target(const Target& target) {
  if (const std::string* name = target.external_name()) {
    return LoopTarget{LoopTarget::External{*name}};
  }
  return LoopTarget{LoopTarget::Carry{}};
}

// Scan targets are either the final carry or the stacked outputs.
LoopTarget loop_target(TensorScanTarget target) {
  if (target == TensorScanTarget::Carry) return LoopTarget{LoopTarget::Carry{}};
  return LoopTarget{LoopTarget::Outputs{}};
}

// The inverse of loop_target for reverse-mode targets. An External becomes Target::external, and
// any other alternative becomes Target::carry().
template <class Target>
Target vjp_target(const LoopTarget& target) {
  if (const auto* external = std::get_if<LoopTarget::External>(&target.value)) {
    return Target::external(external->name);
  }
  return Target::carry();
}

// Batches one loop region node. run() dispatches on the region kind, and grouped kinds build their
// whole group once and share it through context_.loop_groups.
class LoopBatcher {
 public:
  LoopBatcher(TensorIr& graph, const RegionNode& region, BatchingContext& context)
      : graph_(graph), region_(region), context_(context), batch_(context.batch_size) {}

  TensorBatched run() {
    return std::visit(Overloaded{
                          [&](const region_kind::Cond&) -> TensorBatched {
                            // push_batched_loop rejects Cond before a LoopBatcher is built.
                            throw Panic("conditionals are batched apart from loops");
                          },
                          [&](const region_kind::While& k) { return batch_while(k); },
                          [&](const region_kind::Fori& k) { return batch_fori(k); },
                          [&](const region_kind::ForiJvp& k) { return batch_fori_jvp(k); },
                          [&](const region_kind::ForiVjp& k) {
                            // Grouped kinds key their result by target so that each member node of
                            // the group gets its own batched node.
                            return grouped("fori_vjp", k.group, loop_target(k.target),
                                           [&] { return batch_fori_vjp(k); });
                          },
                          [&](const region_kind::ForiVjpJvp& k) {
                            return grouped("fori_vjp_jvp", k.group, loop_target(k.target),
                                           [&] { return batch_fori_vjp_jvp(k); });
                          },
                          [&](const region_kind::Scan& k) {
                            return grouped("scan", k.group, loop_target(k.target),
                                           [&] { return batch_scan(k); });
                          },
                          [&](const region_kind::ScanVjp& k) {
                            return grouped("scan_vjp", k.group, loop_target(k.target),
                                           [&] { return batch_scan_vjp(k); });
                          },
                          [&](const region_kind::ScanVjpJvp& k) {
                            return grouped("scan_vjp_jvp", k.group, loop_target(k.target),
                                           [&] { return batch_scan_vjp_jvp(k); });
                          },
                      },
                      region_.kind);
  }

 private:
  // The names of the captures whose callee node is mapped.
  TensorNameSet mapped_captures(const TensorCaptureList& captures) const {
    TensorNameSet names;
    for (const auto& [name, callee] : captures) {
      if (mapped(callee)) names.insert(name);
    }
    return names;
  }

  // A callee with an index beyond the mapped table counts as unmapped.
  bool mapped(NodeId callee) const {
    return callee < context_.mapped.size() && context_.mapped[callee];
  }

  // Gives the callee's batched value the layout the body expects: mapped when `input_mapped`,
  // unmapped otherwise.
  NodeId bind(NodeId callee, bool input_mapped) {
    const TensorBatched value = context_.lookup(callee);
    return graph_.bind_batched(value.node, value.mapped, input_mapped, batch_);
  }

  // The operand with the batch axis, broadcast when it is unmapped.
  NodeId broadcast_unmapped(NodeId callee) {
    // Reverse-mode bodies treat these inputs as mapped, so an unmapped value is broadcast to
    // [batch, ...].
    const TensorBatched value = context_.lookup(callee);
    if (value.mapped) return value.node;
    return graph_.broadcast_to(value.node, with_batch(batch_, graph_.node_shape(value.node)));
  }

  TensorCaptureList bind_captures(const TensorCaptureList& captures,
                                  const TensorNameSet& mapped_names) {
    return graph_.bind_batched_captures(
        captures, [&](NodeId callee) { return context_.lookup(callee); }, mapped_names, batch_);
  }

  template <class Build>
  TensorBatched grouped(const char* label, uint64_t group, const LoopTarget& target, Build build) {
    // The key pairs the kind label with the group number, so groups of different kinds that share
    // a number stay apart.
    LoopGroupKey key{label, group};
    auto it = context_.loop_groups.find(key);
    if (it == context_.loop_groups.end()) {
      // build runs only for the first member seen. Later members of the same group only look up
      // their target.
      LoopGroupMembers members = build();
      it = context_.loop_groups.emplace(std::move(key), std::move(members)).first;
    }
    auto member = it->second.find(target);
    if (member == it->second.end()) {
      throw Error(
          fmt::format("batched {} group has no member {}", label, loop_target_text(target)));
    }
    return member->second;
  }

  // One reverse-mode group: a node per target the captures allow, all sharing
  // the group number of the first, so they run as one loop.
  template <class Target, class Emit>
  LoopGroupMembers emit_group(const TensorCaptureList& captures, Emit emit) {
    LoopGroupMembers members;
    // Taken before any member is pushed, so every member of this group carries the same number.
    const uint64_t group = graph_.node_count();
    for (const LoopTarget& target : fori_targets(captures)) {
      const NodeId id = emit(vjp_target<Target>(target), group);
      members.insert_or_assign(target, TensorBatched{id, true});
    }
    return members;
  }

  // batch_loop_body returns the names it treats as mapped. This set can grow beyond the incoming
  // one, for example a carry that becomes mapped through a mapped capture. The carry and captures
  // are then bound to that final set.
  TensorBatched batch_fori(const region_kind::Fori& k) {
    const TensorForiExecutionPlan& plan = *k.loop_plan;
    TensorNameSet names = mapped_captures(region_.captures);
    if (mapped(k.carry)) names.insert(plan.carry_name);
    BatchedBody body = batch_loop_body(plan.body.plan, plan.carry_name, names, batch_, false);
    const bool m = body.mapped_names.contains(plan.carry_name);
    const NodeId carry = bind(k.carry, m);
    TensorCaptureList captures = bind_captures(region_.captures, body.mapped_names);
    TensorForiExecutionPlan batched = plan.with_body(std::move(body.plan));
    return {graph_.fori(carry, std::move(batched), std::move(captures)), m};
  }

  TensorBatched batch_fori_jvp(const region_kind::ForiJvp& k) {
    const TensorForiExecutionPlan& plan = *k.loop_plan;
    TensorNameSet names = mapped_captures(region_.captures);
    // A capture counts as mapped when its value or its tangent is.
    names.merge(mapped_captures(region_.tangent_captures));
    // The carry is batched as mapped if either its value or its tangent is mapped, so both are
    // bound with the same layout.
    if (mapped(k.carry) || mapped(k.carry_tangent)) names.insert(plan.carry_name);
    BatchedBody body = batch_loop_body(plan.body.plan, plan.carry_name, names, batch_, false);
    const bool m = body.mapped_names.contains(plan.carry_name);
    const NodeId carry = bind(k.carry, m);
    const NodeId carry_tangent = bind(k.carry_tangent, m);
    TensorCaptureList captures = bind_captures(region_.captures, body.mapped_names);
    TensorCaptureList tangents = bind_captures(region_.tangent_captures, body.mapped_names);
    TensorForiExecutionPlan batched = plan.with_body(std::move(body.plan));
    return {graph_.fori_jvp(carry, carry_tangent, std::move(batched), std::move(captures),
                            std::move(tangents)),
            m};
  }

  // Every input of a reverse-mode body but the index is batched as mapped.
  BatchedBody reverse_body(const TensorExecutionPlan& body, const std::string& carry_name,
                           const std::string& index_name) {
    // Reverse-mode bodies are batched with every input except the index treated as mapped. The
    // last argument passed is true, whereas the forward-mode kinds pass false.
    return batch_loop_body(body, carry_name, body_inputs_except(body, index_name), batch_, true);
  }

  LoopGroupMembers batch_fori_vjp(const region_kind::ForiVjp& k) {
    const TensorForiExecutionPlan& plan = *k.loop_plan;
    BatchedBody body = reverse_body(plan.body.plan, plan.carry_name, plan.index_name);
    // The carry and output cotangent are broadcast, so every bound input matches the all-mapped
    // body.
    const NodeId carry = broadcast_unmapped(k.carry);
    const NodeId cotangent = broadcast_unmapped(k.output_cotangent);
    TensorCaptureList captures = bind_captures(region_.captures, body.mapped_names);
    const TensorForiExecutionPlan batched = plan.with_body(std::move(body.plan));
    return emit_group<TensorForiVjpTarget>(captures, [&](auto target, uint64_t group) {
      return graph_.fori_vjp(carry, cotangent, batched, captures, target, group);
    });
  }

  LoopGroupMembers batch_fori_vjp_jvp(const region_kind::ForiVjpJvp& k) {
    const TensorForiExecutionPlan& plan = k.plan->loop_plan;
    BatchedBody body = reverse_body(plan.body.plan, plan.carry_name, plan.index_name);
    TensorForiVjpJvpBindings bindings;
    bindings.carry = broadcast_unmapped(k.carry);
    bindings.carry_tangent = broadcast_unmapped(k.carry_tangent);
    bindings.output_cotangent = broadcast_unmapped(k.output_cotangent);
    bindings.output_cotangent_tangent = broadcast_unmapped(k.output_cotangent_tangent);
    bindings.captures = bind_captures(region_.captures, body.mapped_names);
    bindings.tangent_captures = bind_captures(region_.tangent_captures, body.mapped_names);
    // The pair plan is rebuilt around the batched loop plan while keeping the original name space.
    const TensorForiVjpJvpExecutionPlan batched = TensorForiVjpJvpExecutionPlan::create(
        plan.with_body(std::move(body.plan)), k.plan->name_space);
    return emit_group<TensorForiVjpTarget>(bindings.captures, [&](auto target, uint64_t group) {
      return graph_.fori_vjp_jvp(batched, bindings, target, group);
    });
  }

  LoopGroupMembers batch_scan(const region_kind::Scan& k) {
    const TensorScanExecutionPlan& plan = *k.scan_plan;
    TensorNameSet names = mapped_captures(region_.captures);
    if (mapped(k.carry)) names.insert(plan.carry_name);
    BatchedBody body = batch_loop_body(plan.body.plan, plan.carry_name, names, batch_, false);
    const bool carry_mapped = body.mapped_names.contains(plan.carry_name);
    // The body's second output is the per-step output. It is mapped only if the batched body says
    // so.
    const bool outputs_mapped = body.mapped.size() > 1 && body.mapped[1];
    const NodeId carry = bind(k.carry, carry_mapped);
    TensorCaptureList captures = bind_captures(region_.captures, body.mapped_names);
    TensorScanExecutionPlan batched = plan.with_body(std::move(body.plan));
    auto [final_carry, stacked] = graph_.scan(carry, std::move(batched), std::move(captures));
    // Per-step outputs [B, ...] stack to [steps, B, ...]; the batch goes first.
    if (outputs_mapped) stacked = graph_.swap_leading_axes(stacked);
    LoopGroupMembers members;
    members.insert_or_assign(LoopTarget{LoopTarget::Carry{}},
                             TensorBatched{final_carry, carry_mapped});
    members.insert_or_assign(LoopTarget{LoopTarget::Outputs{}},
                             TensorBatched{stacked, outputs_mapped});
    return members;
  }

  // Binds a stacked per-step cotangent in the layout the batched scan expects.
  NodeId stacked_cotangent(NodeId callee) {
    const TensorBatched value = context_.lookup(callee);
    return graph_.bind_stacked_cotangent(value.node, value.mapped, batch_);
  }

  LoopGroupMembers batch_scan_vjp(const region_kind::ScanVjp& k) {
    const TensorScanExecutionPlan& plan = *k.scan_plan;
    BatchedBody body = reverse_body(plan.body.plan, plan.carry_name, plan.index_name);
    TensorScanVjpBindings bindings;
    bindings.carry = broadcast_unmapped(k.carry);
    bindings.final_carry_cotangent = broadcast_unmapped(k.final_carry_cotangent);
    bindings.output_cotangent = stacked_cotangent(k.output_cotangent);
    bindings.captures = bind_captures(region_.captures, body.mapped_names);
    const TensorScanExecutionPlan batched = plan.with_body(std::move(body.plan));
    return emit_group<TensorScanVjpTarget>(bindings.captures, [&](auto target, uint64_t group) {
      return graph_.scan_vjp(batched, bindings, target, group);
    });
  }

  LoopGroupMembers batch_scan_vjp_jvp(const region_kind::ScanVjpJvp& k) {
    const TensorScanExecutionPlan& plan = k.plan->scan_plan;
    BatchedBody body = reverse_body(plan.body.plan, plan.carry_name, plan.index_name);
    TensorScanVjpJvpBindings bindings;
    bindings.carry = broadcast_unmapped(k.carry);
    bindings.carry_tangent = broadcast_unmapped(k.carry_tangent);
    bindings.final_carry_cotangent = broadcast_unmapped(k.final_carry_cotangent);
    bindings.final_carry_cotangent_tangent = broadcast_unmapped(k.final_carry_cotangent_tangent);
    bindings.output_cotangent = stacked_cotangent(k.output_cotangent);
    bindings.output_cotangent_tangent = stacked_cotangent(k.output_cotangent_tangent);
    bindings.captures = bind_captures(region_.captures, body.mapped_names);
    bindings.tangent_captures = bind_captures(region_.tangent_captures, body.mapped_names);
    const TensorScanVjpJvpExecutionPlan batched = TensorScanVjpJvpExecutionPlan::create(
        plan.with_body(std::move(body.plan)), k.plan->name_space);
    return emit_group<TensorScanVjpTarget>(bindings.captures, [&](auto target, uint64_t group) {
      return graph_.scan_vjp_jvp(batched, bindings, target, group);
    });
  }

  TensorBatched batch_while(const region_kind::While& k) {
    const TensorWhileExecutionPlan& plan = *k.loop_plan;
    TensorNameSet names = mapped_captures(region_.captures);
    if (mapped(k.carry)) names.insert(plan.carry_name);
    // The predicate and the body are batched together, sharing one set of mapped names.
    auto [batched, body] = batch_while_plan(plan, std::move(names), batch_);
    const bool m = body.mapped_names.contains(plan.carry_name);
    const NodeId carry = bind(k.carry, m);
    // The predicate was batched with the body's names, so a capture only the
    // predicate reads is bound consistently.
    TensorCaptureList captures = bind_captures(region_.captures, body.mapped_names);
    return {graph_.while_loop(carry, std::move(batched), std::move(captures)), m};
  }

  TensorIr& graph_;
  const RegionNode& region_;
  BatchingContext& context_;
  const uint64_t batch_;
};

}  // namespace

TensorBatched TensorIr::push_batched_loop(const TensorNode& node, BatchingContext& context) {
  return as_batching_error([&] {
    const auto* region = std::get_if<ops::Region>(&node.op);
    if (!region || !region->region ||
        std::holds_alternative<region_kind::Cond>(region->region->kind)) {
      throw Error(fmt::format("{} is not a loop region node", tensor_op_name(node.op)));
    }
    // Held here: the node may live in a list this graph replaces as it grows.
    const std::shared_ptr<const RegionNode> held = region->region;
    // Every batched node is built from `held`, so the region stays alive even if the graph's node
    // list is replaced during batching.
    return LoopBatcher(*this, *held, context).run();
  });
}

}  // namespace karvel::tensor_ir
