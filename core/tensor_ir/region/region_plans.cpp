// Field access, shape queries and structure forms of the region plans, and the
// routine that keeps named inputs of a region body alive through pruning.

#include "tensor_ir/region/region_plans.h"

#include <fmt/format.h>

#include "support/text.h"
#include "tensor_ir/structure_form.h"

namespace karvel::tensor_ir {
namespace {

// Entries are printed in the map's name order, each shape through text::shape.
std::string captures_text(const TensorCaptureShapes& captures) {
  return map_form(captures, [](const Shape& shape) { return text::shape(shape); });
}

std::string plans_text(const TensorPlanMap& plans) {
  return map_form(plans, [](const TensorExecutionPlan& plan) { return plan.debug_text(); });
}

std::string names_text(const TensorNameMap& names) {
  return map_form(names, [](const std::string& name) { return text::quoted(name); });
}

// The cell is read without building anything, so printing never triggers a derivative build. An
// empty cell prints <uninit>, a stored plan prints Ok(...), and a stored build failure prints Err
// with the quoted message.
template <class T>
std::string cell_text(const TensorOnceCell<T>& cell) {
  const auto* result = cell.get();
  if (result == nullptr) return "<uninit>";
  if (const T* value = std::get_if<0>(result)) return fmt::format("Ok({})", plan_debug(*value));
  return fmt::format("Err({})", text::quoted(std::get<1>(*result)));
}

// The fori and scan plans share their field list; only the body differs.
template <class LoopPlan>
std::string loop_plan_debug(std::string_view name, const LoopPlan& plan) {
  // A null derivatives pointer prints None rather than being dereferenced.
  return StructureForm(name)
      .field("lower", plan.lower)
      .field("upper", plan.upper)
      .field("body", plan_debug(plan.body))
      .field("carry_name", text::quoted(plan.carry_name))
      .field("index_name", text::quoted(plan.index_name))
      .field("external_captures", captures_text(plan.external_captures))
      .field("derivatives", plan.derivatives ? plan_debug(*plan.derivatives) : "None")
      .finish();
}

// The pointers refer into the map's values in ascending key order. They stay valid only while that
// map lives.
std::vector<const TensorExecutionPlan*> plan_pointers(const TensorPlanMap& plans) {
  std::vector<const TensorExecutionPlan*> out;
  out.reserve(plans.size());
  for (const auto& entry : plans) out.push_back(&entry.second);
  return out;
}

}  // namespace

// ---- Shape queries ----

Shape TensorCondExecutionPlan::output_shape() const {
  // Only the true branch is consulted. The cond plan's contract gives both branches the same
  // output shape.
  return on_true.plan.output_shape();
}

Shape TensorForiExecutionPlan::carry_shape() const {
  // The carry's shape is looked up among the body's own input shapes, not supplied separately.
  auto it = body.captures.find(carry_name);
  if (it == body.captures.end()) throw Error("fori loop carry capture is missing");
  return it->second;
}

Shape TensorScanExecutionPlan::output_shape() const {
  // Output 1 is the per-step output, so a body with fewer than two outputs cannot form the stacked
  // scan output.
  if (body.output_shapes.size() < 2) throw Error("scan body output is missing");
  // The plan's constructor guarantees upper >= lower.
  Shape shape{upper - lower};
  // For example, lower=2, upper=5 and a per-step output of shape [4, 3] give [3, 4, 3]. A scalar
  // step output gives [3].
  const Shape& step = body.output_shapes[1];
  shape.insert(shape.end(), step.begin(), step.end());
  return shape;
}

// ---- Services the region node reads its plans through ----

uint64_t plan_node_count(const TensorExecutionPlan& plan) {
  return plan.node_count();
}

// These services return references into the plan, valid as long as the plan object that the region
// node holds through its shared pointer.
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
  // The carry plans come first, then the output plans, each in ascending key order. Both maps are
  // appended in full, with no merging of equal keys.
  std::vector<const TensorExecutionPlan*> out = plan_pointers(plan.carry_gradient_tangent_plans);
  for (const auto& entry : plan.output_gradient_tangent_plans) out.push_back(&entry.second);
  return out;
}

// ---- Structure forms ----

std::string plan_debug(const TensorRegion& region) {
  return StructureForm("TensorRegion")
      .field("plan", region.plan.debug_text())
      .field("captures", captures_text(region.captures))
      .finish();
}

std::string plan_debug(const TensorMultiRegion& region) {
  return StructureForm("TensorMultiRegion")
      .field("plan", region.plan.debug_text())
      .field("captures", captures_text(region.captures))
      .field("output_shapes",
             list_form(region.output_shapes, [](const Shape& shape) { return text::shape(shape); }))
      .finish();
}

// Gradient node ids are printed as plain numbers, keyed by input name in map order.
std::string plan_debug(const TensorRegionVjpPlan& plan) {
  return StructureForm("TensorRegionVjpPlan")
      .field("plan", plan.plan.debug_text())
      .field("cotangent_names", list_form(plan.cotangent_names, text::quoted))
      .field("gradient_node_ids",
             map_form(plan.gradient_node_ids, [](NodeId id) { return std::to_string(id); }))
      .finish();
}

std::string plan_debug(const TensorRegionJvpPlan& plan) {
  return StructureForm("TensorRegionJvpPlan")
      .field("plan", plan.plan.debug_text())
      .field("tangent_names", names_text(plan.tangent_names))
      .finish();
}

// Both cells are printed through cell_text, so the debug form shows whether each derivative was
// built, failed or never requested.
std::string plan_debug(const TensorLoopDerivatives& derivatives) {
  return StructureForm("TensorLoopDerivatives")
      .field("vjp", cell_text(derivatives.vjp))
      .field("forward_jvp", cell_text(derivatives.forward_jvp))
      .finish();
}

std::string plan_debug(const TensorCondExecutionPlan& plan) {
  return StructureForm("TensorCondExecutionPlan")
      .field("on_true", plan_debug(plan.on_true))
      .field("on_false", plan_debug(plan.on_false))
      .finish();
}

std::string plan_debug(const TensorWhileExecutionPlan& plan) {
  return StructureForm("TensorWhileExecutionPlan")
      .field("predicate", plan_debug(plan.predicate))
      .field("body", plan_debug(plan.body))
      .field("carry_name", text::quoted(plan.carry_name))
      .field("external_captures", captures_text(plan.external_captures))
      .finish();
}

std::string plan_debug(const TensorForiExecutionPlan& plan) {
  return loop_plan_debug("TensorForiExecutionPlan", plan);
}

std::string plan_debug(const TensorScanExecutionPlan& plan) {
  return loop_plan_debug("TensorScanExecutionPlan", plan);
}

std::string plan_debug(const TensorForiVjpJvpExecutionPlan& plan) {
  return StructureForm("TensorForiVjpJvpExecutionPlan")
      .field("loop_plan", plan_debug(plan.loop_plan))
      .field("namespace", text::quoted(plan.name_space))
      .field("cotangent_name", text::quoted(plan.cotangent_name))
      .field("tangent_names", names_text(plan.tangent_names))
      .field("gradient_tangent_plans", plans_text(plan.gradient_tangent_plans))
      .finish();
}

std::string plan_debug(const TensorScanVjpJvpExecutionPlan& plan) {
  return StructureForm("TensorScanVjpJvpExecutionPlan")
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
  // The shape is copied out, and dtype and weak are read as call arguments, so nothing from like
  // is used after push_node adds a node.
  const TensorNode& like = ir.node(node);
  Shape shape = like.shape;
  NodeId constant = ir.push_node(ops::ScalarConstant{value}, {}, like.dtype, like.weak);
  // A rank-0 node needs no broadcast, because the scalar constant already has its shape.
  if (shape.empty()) return constant;
  return ir.broadcast_to(constant, std::move(shape));
}

NodeId symbolic_retain_region_inputs(TensorIr& ir, std::span<const std::string> names,
                                     NodeId anchor) {
  // Each name adds its own zero-valued term to the running anchor, so three names add three terms.
  // An empty list returns the anchor unchanged.
  for (const std::string& name : names) {
    NodeId input = ir.input_node_id(name);
    // where(0, input, 0) always selects the zero yet reads the input, so the
    // anchor's value is unchanged while reachability keeps the input.
    NodeId zero = ir.push_node(ops::ScalarConstant{0.0}, {}, TensorDType::F64, true);
    NodeId selected = ir.where_select(zero, input, zero);
    NodeId total = ir.push_derived(ops::Sum{selected}, {});
    TensorDType anchor_dtype = ir.node_dtype(anchor);
    // The cast happens only when the dtypes differ, so the addition below keeps the anchor's
    // dtype.
    if (ir.node_dtype(total) != anchor_dtype) total = ir.cast(total, anchor_dtype);
    // Multiplying by ones shaped like the anchor gives the term the anchor's shape and dtype
    // before it is added.
    NodeId ones = symbolic_full_like(ir, anchor, 1.0);
    NodeId product = ir.mul(total, ones);
    anchor = ir.add(anchor, product);
  }
  return anchor;
}

}  // namespace karvel::tensor_ir
