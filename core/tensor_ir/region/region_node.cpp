// Queries, IR text lines and debug forms of region nodes.

#include "tensor_ir/region/region_node.h"

#include <array>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

constexpr std::array<std::string_view, 9> kLabels = {"Cond",     "While",    "Fori",
                                                     "Fori JVP", "Fori VJP", "Fori VJP JVP",
                                                     "Scan",     "Scan VJP", "Scan VJP JVP"};
constexpr std::array<std::string_view, 9> kOpNames = {"cond",     "while",    "fori",
                                                      "fori_jvp", "fori_vjp", "fori_vjp_jvp",
                                                      "scan",     "scan_vjp", "scan_vjp_jvp"};
constexpr std::array<std::string_view, 9> kDebugNames = {
    "Cond", "While", "Fori", "ForiJvp", "ForiVjp", "ForiVjpJvp", "Scan", "ScanVjp", "ScanVjpJvp"};
static_assert(std::variant_size_v<RegionKind> == kLabels.size());

// A plan pointer is set by every constructor; a missing one is a broken node.
template <typename T>
const T& plan_of(const std::shared_ptr<const T>& plan) {
  if (!plan) throw Panic("region node without a plan");
  return *plan;
}

template <typename Tag>
std::string vjp_target_text(const LoopVjpTarget<Tag>& target) {
  if (const std::string* name = target.external_name()) {
    return fmt::format("External({})", text::quoted(*name));
  }
  return "Carry";
}

// "Name { a: 1, b: 2 }"
class StructForm {
 public:
  explicit StructForm(std::string_view name) : out_(name) {}
  StructForm& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  StructForm& id(std::string_view name, uint64_t value) {
    return field(name, fmt::format("{}", value));
  }
  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

template <typename Plan>
std::string plan_text(const std::shared_ptr<const Plan>& plan) {
  return plan ? plan_debug(*plan) : std::string("None");
}

std::string kind_debug(const RegionKind& kind) {
  std::string_view name = kDebugNames[kind.index()];
  return std::visit(Overloaded{
                        [&](const region_kind::Cond& k) {
                          return StructForm(name)
                              .id("predicate", k.predicate)
                              .field("branches", plan_text(k.branches))
                              .finish();
                        },
                        [&](const region_kind::While& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .field("loop_plan", plan_text(k.loop_plan))
                              .finish();
                        },
                        [&](const region_kind::Fori& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .field("loop_plan", plan_text(k.loop_plan))
                              .finish();
                        },
                        [&](const region_kind::ForiJvp& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .id("carry_tangent", k.carry_tangent)
                              .field("loop_plan", plan_text(k.loop_plan))
                              .finish();
                        },
                        [&](const region_kind::ForiVjp& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .id("output_cotangent", k.output_cotangent)
                              .field("loop_plan", plan_text(k.loop_plan))
                              .field("target", target_text(k.target))
                              .id("group", k.group)
                              .finish();
                        },
                        [&](const region_kind::ForiVjpJvp& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .id("carry_tangent", k.carry_tangent)
                              .id("output_cotangent", k.output_cotangent)
                              .id("output_cotangent_tangent", k.output_cotangent_tangent)
                              .field("plan", plan_text(k.plan))
                              .field("target", target_text(k.target))
                              .id("group", k.group)
                              .finish();
                        },
                        [&](const region_kind::Scan& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .field("scan_plan", plan_text(k.scan_plan))
                              .field("target", target_text(k.target))
                              .id("group", k.group)
                              .finish();
                        },
                        [&](const region_kind::ScanVjp& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .id("final_carry_cotangent", k.final_carry_cotangent)
                              .id("output_cotangent", k.output_cotangent)
                              .field("scan_plan", plan_text(k.scan_plan))
                              .field("target", target_text(k.target))
                              .id("group", k.group)
                              .finish();
                        },
                        [&](const region_kind::ScanVjpJvp& k) {
                          return StructForm(name)
                              .id("carry", k.carry)
                              .id("carry_tangent", k.carry_tangent)
                              .id("final_carry_cotangent", k.final_carry_cotangent)
                              .id("final_carry_cotangent_tangent", k.final_carry_cotangent_tangent)
                              .id("output_cotangent", k.output_cotangent)
                              .id("output_cotangent_tangent", k.output_cotangent_tangent)
                              .field("plan", plan_text(k.plan))
                              .field("target", target_text(k.target))
                              .id("group", k.group)
                              .finish();
                        },
                    },
                    kind);
}

}  // namespace

std::string target_text(TensorScanTarget target) {
  return target == TensorScanTarget::Carry ? "Carry" : "Outputs";
}
std::string target_text(const TensorForiVjpTarget& target) {
  return vjp_target_text(target);
}
std::string target_text(const TensorScanVjpTarget& target) {
  return vjp_target_text(target);
}

std::string capture_list_text(const TensorCaptureList& captures) {
  std::string out = "[";
  for (size_t i = 0; i < captures.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", text::quoted(captures[i].first), captures[i].second);
  }
  out += "]";
  return out;
}

std::string_view RegionNode::label() const noexcept {
  return kLabels[kind.index()];
}

std::string_view RegionNode::op_name() const noexcept {
  return kOpNames[kind.index()];
}

std::vector<NodeId*> RegionNode::operands_mut() {
  std::vector<NodeId*> slots = std::visit(
      Overloaded{
          [](region_kind::Cond& k) { return std::vector<NodeId*>{&k.predicate}; },
          [](region_kind::While& k) { return std::vector<NodeId*>{&k.carry}; },
          [](region_kind::Fori& k) { return std::vector<NodeId*>{&k.carry}; },
          [](region_kind::ForiJvp& k) {
            return std::vector<NodeId*>{&k.carry, &k.carry_tangent};
          },
          [](region_kind::ForiVjp& k) {
            return std::vector<NodeId*>{&k.carry, &k.output_cotangent};
          },
          [](region_kind::ForiVjpJvp& k) {
            return std::vector<NodeId*>{&k.carry, &k.carry_tangent, &k.output_cotangent,
                                        &k.output_cotangent_tangent};
          },
          [](region_kind::Scan& k) { return std::vector<NodeId*>{&k.carry}; },
          [](region_kind::ScanVjp& k) {
            return std::vector<NodeId*>{&k.carry, &k.final_carry_cotangent, &k.output_cotangent};
          },
          [](region_kind::ScanVjpJvp& k) {
            return std::vector<NodeId*>{&k.carry,
                                        &k.carry_tangent,
                                        &k.final_carry_cotangent,
                                        &k.final_carry_cotangent_tangent,
                                        &k.output_cotangent,
                                        &k.output_cotangent_tangent};
          },
      },
      kind);
  slots.reserve(slots.size() + captures.size() + tangent_captures.size());
  for (auto& capture : captures) slots.push_back(&capture.second);
  for (auto& capture : tangent_captures) slots.push_back(&capture.second);
  return slots;
}

std::vector<NodeId> RegionNode::operands() const {
  std::vector<NodeId> ids = std::visit(
      Overloaded{
          [](const region_kind::Cond& k) { return std::vector<NodeId>{k.predicate}; },
          [](const region_kind::While& k) { return std::vector<NodeId>{k.carry}; },
          [](const region_kind::Fori& k) { return std::vector<NodeId>{k.carry}; },
          [](const region_kind::ForiJvp& k) {
            return std::vector<NodeId>{k.carry, k.carry_tangent};
          },
          [](const region_kind::ForiVjp& k) {
            return std::vector<NodeId>{k.carry, k.output_cotangent};
          },
          [](const region_kind::ForiVjpJvp& k) {
            return std::vector<NodeId>{k.carry, k.carry_tangent, k.output_cotangent,
                                       k.output_cotangent_tangent};
          },
          [](const region_kind::Scan& k) { return std::vector<NodeId>{k.carry}; },
          [](const region_kind::ScanVjp& k) {
            return std::vector<NodeId>{k.carry, k.final_carry_cotangent, k.output_cotangent};
          },
          [](const region_kind::ScanVjpJvp& k) {
            return std::vector<NodeId>{k.carry,
                                       k.carry_tangent,
                                       k.final_carry_cotangent,
                                       k.final_carry_cotangent_tangent,
                                       k.output_cotangent,
                                       k.output_cotangent_tangent};
          },
      },
      kind);
  ids.reserve(ids.size() + captures.size() + tangent_captures.size());
  for (const auto& capture : captures) ids.push_back(capture.second);
  for (const auto& capture : tangent_captures) ids.push_back(capture.second);
  return ids;
}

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

std::vector<const TensorExecutionPlan*> RegionNode::derived_regions() const {
  if (auto* k = std::get_if<region_kind::ForiVjpJvp>(&kind)) {
    return fori_vjp_jvp_gradient_tangent_plans(plan_of(k->plan));
  }
  if (auto* k = std::get_if<region_kind::ScanVjpJvp>(&kind)) {
    return scan_vjp_jvp_gradient_tangent_plans(plan_of(k->plan));
  }
  return {};
}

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
  return StructForm("RegionNode")
      .field("kind", kind_debug(node.kind))
      .field("captures", capture_list_text(node.captures))
      .field("tangent_captures", capture_list_text(node.tangent_captures))
      .finish();
}

NodeId TensorIr::retain_inputs(std::span<const std::string> names, NodeId anchor) {
  return symbolic_retain_region_inputs(*this, names, anchor);
}

}  // namespace karvel::tensor_ir
