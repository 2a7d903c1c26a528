// Field access, shape queries and structure forms of the region plans, and the
// routine that keeps named inputs of a region body alive through pruning.

#include "tensor_ir/region/region_plans.h"

#include <fmt/format.h>

#include "support/text.h"

namespace karvel::tensor_ir {
namespace {

// "Name { a: 1, b: 2 }", the structure form every diagnostic text uses.
class StructText {
 public:
  explicit StructText(std::string_view name) : out_(name) {}
  StructText& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// "{\"a\": <value>, \"b\": <value>}" in the map's (name) order.
template <class Map, class Format>
std::string map_text(const Map& map, Format&& format) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += text::quoted(name);
    out += ": ";
    out += format(value);
  }
  out += "}";
  return out;
}

std::string captures_text(const TensorCaptureShapes& captures) {
  return map_text(captures, [](const Shape& shape) { return text::shape(shape); });
}

std::string plans_text(const TensorPlanMap& plans) {
  return map_text(plans, [](const TensorExecutionPlan& plan) { return plan.debug_text(); });
}

std::string names_text(const TensorNameMap& names) {
  return map_text(names, [](const std::string& name) { return text::quoted(name); });
}

template <class T>
std::string cell_text(const TensorOnceCell<T>& cell) {
  const auto* result = cell.get();
  if (result == nullptr) return "<uninit>";
  if (const T* value = std::get_if<0>(result)) return fmt::format("Ok({})", plan_debug(*value));
  return fmt::format("Err({})", text::quoted(std::get<1>(*result)));
}

std::vector<const TensorExecutionPlan*> plan_pointers(const TensorPlanMap& plans) {
  std::vector<const TensorExecutionPlan*> out;
  out.reserve(plans.size());
  for (const auto& entry : plans) out.push_back(&entry.second);
  return out;
}

}  // namespace

// ---- Shape queries ----

Shape TensorCondExecutionPlan::output_shape() const {
  return on_true.plan.output_shape();
}

Shape TensorForiExecutionPlan::carry_shape() const {
  auto it = body.captures.find(carry_name);
  if (it == body.captures.end()) throw Error("fori loop carry capture is missing");
  return it->second;
}

Shape TensorScanExecutionPlan::output_shape() const {
  if (body.output_shapes.size() < 2) throw Error("scan body output is missing");
  // The plan's constructor guarantees upper >= lower.
  Shape shape{upper - lower};
  const Shape& step = body.output_shapes[1];
  shape.insert(shape.end(), step.begin(), step.end());
  return shape;
}

// ---- Services the region node reads its plans through ----

uint64_t plan_node_count(const TensorExecutionPlan& plan) {
  return plan.node_count();
}

const TensorExecutionPlan& cond_branch_plan(const TensorCondExecutionPlan& plan, bool on_true) {
  return on_true ? plan.on_true.plan : plan.on_false.plan;
}

const TensorExecutionPlan& while_predicate_plan(const TensorWhileExecutionPlan& plan) {
  return plan.predicate.plan;
}

const TensorExecutionPlan& while_body_plan(const TensorWhileExecutionPlan& plan) {
  return plan.body.plan;
}

const TensorExecutionPlan& fori_body_plan(const TensorForiExecutionPlan& plan) {
  return plan.body.plan;
}

std::pair<uint64_t, uint64_t> fori_bounds(const TensorForiExecutionPlan& plan) {
  return {plan.lower, plan.upper};
}

const TensorExecutionPlan& scan_body_plan(const TensorScanExecutionPlan& plan) {
  return plan.body.plan;
}

std::pair<uint64_t, uint64_t> scan_bounds(const TensorScanExecutionPlan& plan) {
  return {plan.lower, plan.upper};
}

const TensorForiExecutionPlan& fori_vjp_jvp_loop_plan(const TensorForiVjpJvpExecutionPlan& plan) {
  return plan.loop_plan;
}

const TensorScanExecutionPlan& scan_vjp_jvp_scan_plan(const TensorScanVjpJvpExecutionPlan& plan) {
  return plan.scan_plan;
}

std::vector<const TensorExecutionPlan*> fori_vjp_jvp_gradient_tangent_plans(
    const TensorForiVjpJvpExecutionPlan& plan) {
  return plan_pointers(plan.gradient_tangent_plans);
}

std::vector<const TensorExecutionPlan*> scan_vjp_jvp_gradient_tangent_plans(
    const TensorScanVjpJvpExecutionPlan& plan) {
  std::vector<const TensorExecutionPlan*> out = plan_pointers(plan.carry_gradient_tangent_plans);
  for (const auto& entry : plan.output_gradient_tangent_plans) out.push_back(&entry.second);
  return out;
}

// ---- Structure forms ----

std::string plan_debug(const TensorRegion& region) {
  return StructText("TensorRegion")
      .field("plan", region.plan.debug_text())
      .field("captures", captures_text(region.captures))
      .finish();
}

std::string plan_debug(const TensorMultiRegion& region) {
  std::string shapes = "[";
  for (size_t i = 0; i < region.output_shapes.size(); ++i) {
    if (i > 0) shapes += ", ";
    shapes += text::shape(region.output_shapes[i]);
  }
  shapes += "]";
  return StructText("TensorMultiRegion")
      .field("plan", region.plan.debug_text())
      .field("captures", captures_text(region.captures))
      .field("output_shapes", shapes)
      .finish();
}

std::string plan_debug(const TensorRegionVjpPlan& plan) {
  std::string names = "[";
  for (size_t i = 0; i < plan.cotangent_names.size(); ++i) {
    if (i > 0) names += ", ";
    names += text::quoted(plan.cotangent_names[i]);
  }
  names += "]";
  return StructText("TensorRegionVjpPlan")
      .field("plan", plan.plan.debug_text())
      .field("cotangent_names", names)
      .field("gradient_node_ids",
             map_text(plan.gradient_node_ids, [](NodeId id) { return fmt::format("{}", id); }))
      .finish();
}

std::string plan_debug(const TensorRegionJvpPlan& plan) {
  return StructText("TensorRegionJvpPlan")
      .field("plan", plan.plan.debug_text())
      .field("tangent_names", names_text(plan.tangent_names))
      .finish();
}

std::string plan_debug(const TensorLoopDerivatives& derivatives) {
  return StructText("TensorLoopDerivatives")
      .field("vjp", cell_text(derivatives.vjp))
      .field("forward_jvp", cell_text(derivatives.forward_jvp))
      .finish();
}

std::string plan_debug(const TensorCondExecutionPlan& plan) {
  return StructText("TensorCondExecutionPlan")
      .field("on_true", plan_debug(plan.on_true))
      .field("on_false", plan_debug(plan.on_false))
      .finish();
}

std::string plan_debug(const TensorWhileExecutionPlan& plan) {
  return StructText("TensorWhileExecutionPlan")
      .field("predicate", plan_debug(plan.predicate))
      .field("body", plan_debug(plan.body))
      .field("carry_name", text::quoted(plan.carry_name))
      .field("external_captures", captures_text(plan.external_captures))
      .finish();
}

std::string plan_debug(const TensorForiExecutionPlan& plan) {
  return StructText("TensorForiExecutionPlan")
      .field("lower", fmt::format("{}", plan.lower))
      .field("upper", fmt::format("{}", plan.upper))
      .field("body", plan_debug(plan.body))
      .field("carry_name", text::quoted(plan.carry_name))
      .field("index_name", text::quoted(plan.index_name))
      .field("external_captures", captures_text(plan.external_captures))
      .field("derivatives", plan.derivatives ? plan_debug(*plan.derivatives) : "None")
      .finish();
}

std::string plan_debug(const TensorScanExecutionPlan& plan) {
  return StructText("TensorScanExecutionPlan")
      .field("lower", fmt::format("{}", plan.lower))
      .field("upper", fmt::format("{}", plan.upper))
      .field("body", plan_debug(plan.body))
      .field("carry_name", text::quoted(plan.carry_name))
      .field("index_name", text::quoted(plan.index_name))
      .field("external_captures", captures_text(plan.external_captures))
      .field("derivatives", plan.derivatives ? plan_debug(*plan.derivatives) : "None")
      .finish();
}

std::string plan_debug(const TensorForiVjpJvpExecutionPlan& plan) {
  return StructText("TensorForiVjpJvpExecutionPlan")
      .field("loop_plan", plan_debug(plan.loop_plan))
      .field("namespace", text::quoted(plan.name_space))
      .field("cotangent_name", text::quoted(plan.cotangent_name))
      .field("tangent_names", names_text(plan.tangent_names))
      .field("gradient_tangent_plans", plans_text(plan.gradient_tangent_plans))
      .finish();
}

std::string plan_debug(const TensorScanVjpJvpExecutionPlan& plan) {
  return StructText("TensorScanVjpJvpExecutionPlan")
      .field("scan_plan", plan_debug(plan.scan_plan))
      .field("namespace", text::quoted(plan.name_space))
      .field("carry_cotangent_name", text::quoted(plan.carry_cotangent_name))
      .field("output_cotangent_name", text::quoted(plan.output_cotangent_name))
      .field("tangent_names", names_text(plan.tangent_names))
      .field("carry_gradient_tangent_plans", plans_text(plan.carry_gradient_tangent_plans))
      .field("output_gradient_tangent_plans", plans_text(plan.output_gradient_tangent_plans))
      .field("forward_jvp", plan_debug(plan.forward_jvp))
      .finish();
}

// ---- Graph routines ----

NodeId symbolic_full_like(TensorIr& ir, NodeId node, double value) {
  const TensorNode& like = ir.node(node);
  Shape shape = like.shape;
  NodeId constant = ir.push_node(ops::ScalarConstant{value}, {}, like.dtype, like.weak);
  if (shape.empty()) return constant;
  return ir.broadcast_to(constant, std::move(shape));
}

NodeId symbolic_retain_region_inputs(TensorIr& ir, std::span<const std::string> names,
                                     NodeId anchor) {
  for (const std::string& name : names) {
    NodeId input = ir.input_node_id(name);
    // where(0, input, 0) always selects the zero yet reads the input, so the
    // anchor's value is unchanged while reachability keeps the input.
    NodeId zero = ir.push_node(ops::ScalarConstant{0.0}, {}, TensorDType::F64, true);
    NodeId selected = ir.where_select(zero, input, zero);
    NodeId total = ir.push_derived(ops::Sum{selected}, {});
    TensorDType anchor_dtype = ir.node_dtype(anchor);
    if (ir.node_dtype(total) != anchor_dtype) total = ir.cast(total, anchor_dtype);
    NodeId ones = symbolic_full_like(ir, anchor, 1.0);
    NodeId product = ir.mul(total, ones);
    anchor = ir.add(anchor, product);
  }
  return anchor;
}

}  // namespace karvel::tensor_ir
