// Queries, IR text lines and debug forms of region nodes.

#include "tensor_ir/region/region_node.h"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/structure_form.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

// Each of the three name tables is indexed by RegionKind::index(), so its order must follow the
// variant's alternatives, from Cond at 0 to ScanVjpJvp at 8. A new kind needs an entry at the same
// position in all three tables.
constexpr std::array<std::string_view, 9> kLabels = {"Cond",     "While",    "Fori",
                                                     "Fori JVP", "Fori VJP", "Fori VJP JVP",
                                                     "Scan",     "Scan VJP", "Scan VJP JVP"};
// op_name returns these spellings. lower_text writes the same words literally in its format
// strings, so renaming an op means changing both places.
constexpr std::array<std::string_view, 9> kOpNames = {"cond",     "while",    "fori",
                                                      "fori_jvp", "fori_vjp", "fori_vjp_jvp",
                                                      "scan",     "scan_vjp", "scan_vjp_jvp"};
// These names head the structure form that kind_debug builds. They match the struct names in
// region_kind, without spaces.
constexpr std::array<std::string_view, 9> kDebugNames = {
    "Cond", "While", "Fori", "ForiJvp", "ForiVjp", "ForiVjpJvp", "Scan", "ScanVjp", "ScanVjpJvp"};
// All three tables declare an extent of 9, so a kind added to RegionKind without growing the
// tables fails this assertion at build time.
static_assert(std::variant_size_v<RegionKind> == kLabels.size());

// A plan pointer is set by every constructor; a missing one is a broken node.
template <typename T>
const T& plan_of(const std::shared_ptr<const T>& plan) {
  // Every accessor below dereferences the plan. Throwing here turns a null plan into a reported
  // failure instead of a null dereference in regions, derived_regions or lower_text.
  if (!plan) throw Panic("region node without a plan");
  return *plan;
}

// The fori and scan VJP target overloads share this routine. A target naming an external capture w
// prints as External("w"); any other target prints as Carry.
template <typename Tag>
std::string vjp_target_text(const LoopVjpTarget<Tag>& target) {
  if (const std::string* name = target.external_name()) {
    return fmt::format("External({})", text::quoted(*name));
  }
  return "Carry";
}

// Unlike plan_of, a null plan prints None here instead of throwing, so the debug form of a node
// without a plan can still be printed.
template <typename Plan>
std::string plan_text(const std::shared_ptr<const Plan>& plan) {
  return plan ? plan_debug(*plan) : std::string("None");
}

// Hands every field of a region kind to the visitor in declaration order:
// node ids to `id`, plans to `plan`, targets to `target` and the group
// number to `group`. The operand list, its writable slots and the debug form
// are all read off this one listing.
template <class Kind, class Visitor>
void visit_fields(Kind& k, Visitor& v) {
  using K = std::remove_const_t<Kind>;
  // The chain is resolved per kind at compile time. The order of the v.id calls in each branch
  // fixes the operand order that operands and operands_mut both report.
  if constexpr (std::is_same_v<K, region_kind::Cond>) {
    // Cond has a single id field. Any other values its branches read reach them only through the
    // capture list.
    v.id("predicate", k.predicate);
    v.plan("branches", k.branches);
  } else if constexpr (std::is_same_v<K, region_kind::While> ||
                       std::is_same_v<K, region_kind::Fori>) {
    // While and Fori have the same field list, so one branch serves both.
    v.id("carry", k.carry);
    v.plan("loop_plan", k.loop_plan);
  } else if constexpr (std::is_same_v<K, region_kind::ForiJvp>) {
    v.id("carry", k.carry);
    v.id("carry_tangent", k.carry_tangent);
    v.plan("loop_plan", k.loop_plan);
  } else if constexpr (std::is_same_v<K, region_kind::ForiVjp>) {
    // The group is handed over only by ForiVjp, ForiVjpJvp, Scan, ScanVjp and ScanVjpJvp. For
    // Cond, While, Fori and ForiJvp, GroupFinder never fires and group_mut returns null.
    v.id("carry", k.carry);
    v.id("output_cotangent", k.output_cotangent);
    v.plan("loop_plan", k.loop_plan);
    v.target("target", k.target);
    v.group("group", k.group);
  } else if constexpr (std::is_same_v<K, region_kind::ForiVjpJvp>) {
    v.id("carry", k.carry);
    v.id("carry_tangent", k.carry_tangent);
    v.id("output_cotangent", k.output_cotangent);
    v.id("output_cotangent_tangent", k.output_cotangent_tangent);
    // The second-order kinds name their plan field plan, not loop_plan or scan_plan, and the debug
    // form prints it under that name.
    v.plan("plan", k.plan);
    v.target("target", k.target);
    v.group("group", k.group);
  } else if constexpr (std::is_same_v<K, region_kind::Scan>) {
    v.id("carry", k.carry);
    v.plan("scan_plan", k.scan_plan);
    v.target("target", k.target);
    v.group("group", k.group);
  } else if constexpr (std::is_same_v<K, region_kind::ScanVjp>) {
    v.id("carry", k.carry);
    v.id("final_carry_cotangent", k.final_carry_cotangent);
    v.id("output_cotangent", k.output_cotangent);
    v.plan("scan_plan", k.scan_plan);
    v.target("target", k.target);
    v.group("group", k.group);
  } else {
    // A region kind that reaches this final branch without being ScanVjpJvp is one not listed
    // above, so forgetting a new kind is a build error, not a silently empty field list.
    static_assert(std::is_same_v<K, region_kind::ScanVjpJvp>, "a region kind is not listed");
    v.id("carry", k.carry);
    v.id("carry_tangent", k.carry_tangent);
    v.id("final_carry_cotangent", k.final_carry_cotangent);
    v.id("final_carry_cotangent_tangent", k.final_carry_cotangent_tangent);
    v.id("output_cotangent", k.output_cotangent);
    v.id("output_cotangent_tangent", k.output_cotangent_tangent);
    v.plan("plan", k.plan);
    v.target("target", k.target);
    v.group("group", k.group);
  }
}

// Collects the node-id fields (pointers to them when `Slot` is a pointer).
template <class Slot>
struct IdCollector {
  std::vector<Slot>& out;
  template <class Id>
  void id(std::string_view, Id& value) {
    // With Slot = NodeId* the collector stores addresses of the fields inside the kind, which is
    // how operands_mut hands out writable slots. With Slot = NodeId it copies the values.
    if constexpr (std::is_pointer_v<Slot>) {
      out.push_back(&value);
    } else {
      out.push_back(value);
    }
  }
  // Plans, targets and the group are not operands, so the collector drops them.
  template <class T>
  void plan(std::string_view, const T&) {}
  template <class T>
  void target(std::string_view, const T&) {}
  void group(std::string_view, uint64_t) {}
};

// Finds the writable group field of a kind.
struct GroupFinder {
  // found stays null for any kind whose field list never calls group.
  uint64_t* found = nullptr;
  template <class Id>
  void id(std::string_view, Id&) {}
  template <class T>
  void plan(std::string_view, const T&) {}
  template <class T>
  void target(std::string_view, const T&) {}
  // The parameter is a non-const reference, so this finder only works on a mutable kind, as
  // group_mut provides.
  void group(std::string_view, uint64_t& value) { found = &value; }
};

struct DebugFields {
  StructureForm& form;
  void id(std::string_view name, NodeId value) { form.field(name, value); }
  template <class Plan>
  void plan(std::string_view name, const std::shared_ptr<const Plan>& plan) {
    form.field(name, plan_text(plan));
  }
  template <class T>
  void target(std::string_view name, const T& target) {
    form.field(name, target_text(target));
  }
  void group(std::string_view name, uint64_t value) { form.field(name, value); }
};

// The form is named from kDebugNames, then every field is added in visit order. For example, a
// Fori node gives a Fori form with carry and loop_plan, and the plan is printed through
// plan_debug.
std::string kind_debug(const RegionKind& kind) {
  StructureForm form(kDebugNames[kind.index()]);
  DebugFields fields{form};
  std::visit([&](const auto& k) { visit_fields(k, fields); }, kind);
  return form.finish();
}

}  // namespace

std::string target_text(TensorScanTarget target) {
  // Every value other than Carry prints as Outputs.
  return target == TensorScanTarget::Carry ? "Carry" : "Outputs";
}
std::string target_text(const TensorForiVjpTarget& target) {
  return vjp_target_text(target);
}
std::string target_text(const TensorScanVjpTarget& target) {
  return vjp_target_text(target);
}

std::string capture_list_text(const TensorCaptureList& captures) {
  // Each pair is printed as the quoted input name and the bound node id, in list order.
  return list_form(captures, [](const auto& capture) {
    return fmt::format("({}, {})", text::quoted(capture.first), capture.second);
  });
}

std::string_view RegionNode::label() const noexcept {
  return kLabels[kind.index()];
}

std::string_view RegionNode::op_name() const noexcept {
  return kOpNames[kind.index()];
}

// The pointer refers into this node's kind. It stays valid only while the node is not moved and
// kind keeps the same alternative.
uint64_t* RegionNode::group_mut() {
  GroupFinder finder;
  std::visit([&](auto& k) { visit_fields(k, finder); }, kind);
  return finder.found;
}

std::vector<NodeId*> RegionNode::operands_mut() {
  std::vector<NodeId*> slots;
  // Six is the largest number of id fields of any kind (ScanVjpJvp), so this reservation covers
  // every kind's fields plus both capture lists without reallocating.
  slots.reserve(6 + captures.size() + tangent_captures.size());
  IdCollector<NodeId*> collect{slots};
  std::visit([&](auto& k) { visit_fields(k, collect); }, kind);
  // The kind's ids come first, then the capture ids, then the tangent-capture ids. operands
  // follows the same order, so index i in both lists refers to the same slot.
  for (auto& capture : captures) slots.push_back(&capture.second);
  for (auto& capture : tangent_captures) slots.push_back(&capture.second);
  return slots;
}

std::vector<NodeId> RegionNode::operands() const {
  std::vector<NodeId> ids;
  ids.reserve(6 + captures.size() + tangent_captures.size());
  IdCollector<NodeId> collect{ids};
  // The same visitor as operands_mut is used here, but with the const kind, so the values are
  // copied and not addressed.
  std::visit([&](const auto& k) { visit_fields(k, collect); }, kind);
  for (const auto& capture : captures) ids.push_back(capture.second);
  for (const auto& capture : tangent_captures) ids.push_back(capture.second);
  return ids;
}

// Cond yields two plans (true branch, then false branch) and While yields two (predicate, then
// body). Every other kind yields one body. The second-order kinds reach their body through the
// inner fori or scan plan.
std::vector<const TensorExecutionPlan*> RegionNode::regions() const {
  return std::visit(
      Overloaded{
          [](const region_kind::Cond& k) {
            const auto& plan = plan_of(k.branches);
            return std::vector<const TensorExecutionPlan*>{&cond_branch_plan(plan, true),
                                                           &cond_branch_plan(plan, false)};
          },
          [](const region_kind::While& k) {
            const auto& plan = plan_of(k.loop_plan);
            return std::vector<const TensorExecutionPlan*>{&while_predicate_plan(plan),
                                                           &while_body_plan(plan)};
          },
          [](const region_kind::Fori& k) {
            return std::vector<const TensorExecutionPlan*>{&fori_body_plan(plan_of(k.loop_plan))};
          },
          [](const region_kind::ForiJvp& k) {
            return std::vector<const TensorExecutionPlan*>{&fori_body_plan(plan_of(k.loop_plan))};
          },
          [](const region_kind::ForiVjp& k) {
            return std::vector<const TensorExecutionPlan*>{&fori_body_plan(plan_of(k.loop_plan))};
          },
          [](const region_kind::ForiVjpJvp& k) {
            return std::vector<const TensorExecutionPlan*>{
                &fori_body_plan(fori_vjp_jvp_loop_plan(plan_of(k.plan)))};
          },
          [](const region_kind::Scan& k) {
            return std::vector<const TensorExecutionPlan*>{&scan_body_plan(plan_of(k.scan_plan))};
          },
          [](const region_kind::ScanVjp& k) {
            return std::vector<const TensorExecutionPlan*>{&scan_body_plan(plan_of(k.scan_plan))};
          },
          [](const region_kind::ScanVjpJvp& k) {
            return std::vector<const TensorExecutionPlan*>{
                &scan_body_plan(scan_vjp_jvp_scan_plan(plan_of(k.plan)))};
          },
      },
      kind);
}

// Only ForiVjpJvp and ScanVjpJvp have gradient-tangent plans. Every other kind returns an empty
// list.
std::vector<const TensorExecutionPlan*> RegionNode::derived_regions() const {
  if (auto* k = std::get_if<region_kind::ForiVjpJvp>(&kind)) {
    return fori_vjp_jvp_gradient_tangent_plans(plan_of(k->plan));
  }
  if (auto* k = std::get_if<region_kind::ScanVjpJvp>(&kind)) {
    return scan_vjp_jvp_gradient_tangent_plans(plan_of(k->plan));
  }
  return {};
}

// Every line has the form %id = op(...) : type_text. Kinds that carry a plan print the node counts
// of its bodies, not the bodies themselves.
std::string RegionNode::lower_text(NodeId id, std::string_view type_text) const {
  const std::string_view T = type_text;
  return std::visit(
      Overloaded{
          [&](const region_kind::Cond& k) {
            const auto& plan = plan_of(k.branches);
            return fmt::format("%{} = cond(%{}, captures={}, true_nodes={}, false_nodes={}) : {}",
                               id, k.predicate, capture_list_text(captures),
                               plan_node_count(cond_branch_plan(plan, true)),
                               plan_node_count(cond_branch_plan(plan, false)), T);
          },
          [&](const region_kind::While& k) {
            const auto& plan = plan_of(k.loop_plan);
            return fmt::format(
                "%{} = while(carry=%{}, captures={}, predicate_nodes={}, body_nodes={}) : {}", id,
                k.carry, capture_list_text(captures), plan_node_count(while_predicate_plan(plan)),
                plan_node_count(while_body_plan(plan)), T);
          },
          [&](const region_kind::Fori& k) {
            const auto& plan = plan_of(k.loop_plan);
            // Fori loop bounds are stored in the plan rather than as operands, so rewriting
            // operands through operands_mut never changes the printed bounds.
            auto [lower, upper] = fori_bounds(plan);
            return fmt::format(
                "%{} = fori(carry=%{}, lower={}, upper={}, captures={}, body_nodes={}) : {}", id,
                k.carry, lower, upper, capture_list_text(captures),
                plan_node_count(fori_body_plan(plan)), T);
          },
          [&](const region_kind::ForiJvp& k) {
            const auto& plan = plan_of(k.loop_plan);
            auto [lower, upper] = fori_bounds(plan);
            return fmt::format(
                "%{} = fori_jvp(carry=%{}, carry_tangent=%{}, lower={}, upper={}, captures={}, "
                "tangent_captures={}, body_nodes={}) : {}",
                id, k.carry, k.carry_tangent, lower, upper, capture_list_text(captures),
                capture_list_text(tangent_captures), plan_node_count(fori_body_plan(plan)), T);
          },
          [&](const region_kind::ForiVjp& k) {
            // The VJP kinds print only group and target. Their carry and cotangent operands and
            // their plan do not appear in the line.
            return fmt::format("%{} = fori_vjp(group={}, target={}) : {}", id, k.group,
                               target_text(k.target), T);
          },
          [&](const region_kind::ForiVjpJvp& k) {
            return fmt::format("%{} = fori_vjp_jvp(group={}, target={}) : {}", id, k.group,
                               target_text(k.target), T);
          },
          [&](const region_kind::Scan& k) {
            const auto& plan = plan_of(k.scan_plan);
            auto [lower, upper] = scan_bounds(plan);
            // Scan also prints group and target, which Fori does not.
            return fmt::format(
                "%{} = scan(group={}, target={}, lower={}, upper={}, captures={}, body_nodes={}) "
                ": {}",
                id, k.group, target_text(k.target), lower, upper, capture_list_text(captures),
                plan_node_count(scan_body_plan(plan)), T);
          },
          [&](const region_kind::ScanVjp& k) {
            return fmt::format("%{} = scan_vjp(group={}, target={}) : {}", id, k.group,
                               target_text(k.target), T);
          },
          [&](const region_kind::ScanVjpJvp& k) {
            return fmt::format("%{} = scan_vjp_jvp(group={}, target={}) : {}", id, k.group,
                               target_text(k.target), T);
          },
      },
      kind);
}

std::string region_node_debug(const RegionNode& node) {
  // The captures and both capture lists are printed through the same list form as lower_text, so
  // their order matches operands after the kind's ids.
  return StructureForm("RegionNode")
      .field("kind", kind_debug(node.kind))
      .field("captures", capture_list_text(node.captures))
      .field("tangent_captures", capture_list_text(node.tangent_captures))
      .finish();
}

NodeId TensorIr::retain_inputs(std::span<const std::string> names, NodeId anchor) {
  return symbolic_retain_region_inputs(*this, names, anchor);
}

}  // namespace karvel::tensor_ir
