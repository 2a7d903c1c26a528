// The fori-loop plan: a body mapping (carry, index, external captures) to the
// next carry, run for every index in [lower, upper), and its forward mode.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

// Checks the bounds and names first, then wraps the body in a region and checks it. The region
// must capture the carry, its output must have the carry's shape and dtype, and its loop inputs
// must pass check_loop_region_inputs. The external captures are derived last.
TensorForiExecutionPlan TensorForiExecutionPlan::create(uint64_t lower, uint64_t upper,
                                                        TensorExecutionPlan body,
                                                        std::string carry_name,
                                                        std::string index_name) {
  // lower == upper is accepted and runs zero steps; for example, lower = upper = 3 returns the
  // initial carry.
  if (upper < lower) {
    throw Error(fmt::format("fori loop requires upper >= lower, got {} < {}", upper, lower));
  }
  // Both values are bound into the same input map at every step, so equal names would collide.
  if (carry_name == index_name) {
    throw Error("fori loop carry and index captures must have different names");
  }
  TensorForiExecutionPlan plan;
  plan.lower = lower;
  plan.upper = upper;
  plan.body = TensorRegion::create(std::move(body));
  plan.carry_name = std::move(carry_name);
  plan.index_name = std::move(index_name);
  const TensorRegion& region = plan.body;
  auto carry = region.captures.find(plan.carry_name);
  if (carry == region.captures.end()) {
    throw Error(
        fmt::format("fori loop body does not capture carry {}", text::quoted(plan.carry_name)));
  }
  const Shape output_shape = region.output_shape();
  if (output_shape != carry->second) {
    throw Error(fmt::format("fori loop body output shape {} does not match carry shape {}",
                            text::shape(output_shape), text::shape(carry->second)));
  }
  check_loop_region_inputs(region.plan, "fori loop");
  check_region_output_dtype(region.plan, region.plan.output_node_id, plan.carry_name, "fori loop");
  auto index = region.captures.find(plan.index_name);
  // The body need not read the index, but if it captures it, the shape must be empty, meaning a
  // scalar.
  if (index != region.captures.end() && !index->second.empty()) {
    throw Error(fmt::format("fori loop index capture must be scalar, got shape {}",
                            text::shape(index->second)));
  }
  // Externals are every capture other than the carry and the index; callers must supply exactly
  // these, checked by shape.
  plan.external_captures =
      loop_external_captures(region.captures, plan.carry_name, plan.index_name);
  return plan;
}

// Reruns all of create's checks with the same bounds and names, so a replacement body must still
// capture the carry with a matching output shape.
TensorForiExecutionPlan TensorForiExecutionPlan::with_body(TensorExecutionPlan new_body) const {
  return create(lower, upper, std::move(new_body), carry_name, index_name);
}

// Each declared external must be present with exactly its declared shape; extra entries in the map
// are not checked. Tangent maps also pass through here, so each tangent must share its capture's
// shape.
void TensorForiExecutionPlan::validate_external_inputs(const TensorValueMap& externals) const {
  for (const auto& [name, shape] : external_captures) {
    auto it = externals.find(name);
    if (it == externals.end()) {
      throw Error(fmt::format("missing fori loop external capture {}", text::quoted(name)));
    }
    if (it->second.shape() != shape) {
      throw Error(fmt::format("fori loop external capture {} has shape {}, expected {}",
                              text::quoted(name), text::shape(it->second.shape()),
                              text::shape(shape)));
    }
  }
}

// Checks that every external is present and that the initial carry has the carry capture's shape,
// before any step runs.
void TensorForiExecutionPlan::validate_start(const DynamicTensor& carry,
                                             const TensorValueMap& externals) const {
  validate_external_inputs(externals);
  const Shape expected = carry_shape();
  if (carry.shape() != expected) {
    throw Error(fmt::format("fori initial carry shape {} does not match {}",
                            text::shape(carry.shape()), text::shape(expected)));
  }
}

// Builds one step's input map: the externals, the carry under carry_name and the index under
// index_name.
TensorValueMap TensorForiExecutionPlan::body_inputs(DynamicTensor carry, uint64_t index,
                                                    const TensorValueMap& externals) const {
  return loop_step_inputs(externals, carry_name, std::move(carry), index_name, index);
}

// The step's tangent map; the index is named here and gets no tangent.
TensorValueMap TensorForiExecutionPlan::body_tangents(
    DynamicTensor carry_tangent, const TensorValueMap& external_tangents) const {
  return loop_step_tangents(external_tangents, carry_name, std::move(carry_tangent), index_name);
}

DynamicTensor TensorForiExecutionPlan::evaluate(DynamicTensor carry,
                                                const TensorValueMap& externals) const {
  validate_start(carry, externals);
  for (uint64_t index = lower; index < upper; ++index) {
    // The carry is moved into the inputs and replaced by the body's output, so only one carry is
    // alive per step.
    carry = body.plan.execute_cpu(body_inputs(std::move(carry), index, externals));
  }
  return carry;
}

namespace {

// The loop of both forward modes; `step` maps (inputs, carry tangent) to the
// next (carry, carry tangent).
template <class Step>
std::pair<DynamicTensor, DynamicTensor> fori_jvp_with(const TensorForiExecutionPlan& plan,
                                                      DynamicTensor carry, DynamicTensor tangent,
                                                      const TensorValueMap& externals,
                                                      const TensorValueMap& external_tangents,
                                                      Step&& step) {
  // Both maps are checked against the primal capture shapes.
  plan.validate_external_inputs(externals);
  plan.validate_external_inputs(external_tangents);
  const Shape expected = plan.carry_shape();
  if (carry.shape() != expected || tangent.shape() != expected) {
    throw Error(
        fmt::format("fori carry and tangent must both have shape {}", text::shape(expected)));
  }
  // Walks the same indices as evaluate, so value and tangent advance together through every step.
  for (uint64_t index = plan.lower; index < plan.upper; ++index) {
    TensorValueMap inputs = plan.body_inputs(std::move(carry), index, externals);
    std::tie(carry, tangent) = step(std::move(inputs), std::move(tangent));
  }
  return {std::move(carry), std::move(tangent)};
}

}  // namespace

// Passes carry_name to the body's forward plan, which routes the carry tangent to its input; every
// other capture tangent comes from external_tangents.
std::pair<DynamicTensor, DynamicTensor> TensorForiExecutionPlan::jvp(
    DynamicTensor carry, DynamicTensor carry_tangent, const TensorValueMap& externals,
    const TensorValueMap& external_tangents) const {
  return fori_jvp_with(*this, std::move(carry), std::move(carry_tangent), externals,
                       external_tangents, [&](TensorValueMap inputs, DynamicTensor tangent) {
                         return forward_jvp_plan().evaluate(std::move(inputs), carry_name,
                                                            std::move(tangent), external_tangents);
                       });
}

// Differentiates each step with the body plan's numeric JVP, using a tangent map that
// loop_step_tangents builds fresh for every step.
std::pair<DynamicTensor, DynamicTensor> TensorForiExecutionPlan::runtime_jvp(
    DynamicTensor carry, DynamicTensor carry_tangent, const TensorValueMap& externals,
    const TensorValueMap& external_tangents) const {
  return fori_jvp_with(*this, std::move(carry), std::move(carry_tangent), externals,
                       external_tangents, [&](TensorValueMap inputs, DynamicTensor tangent) {
                         TensorValueMap tangents =
                             body_tangents(std::move(tangent), external_tangents);
                         return body.plan.jvp(inputs, tangents);
                       });
}

const TensorRegionJvpPlan& TensorForiExecutionPlan::forward_jvp_plan() const {
  // Built on the first call and cached in derivatives, so later calls reuse it even through a
  // const plan.
  return derivatives->forward_jvp.get_or_build([&] {
    return TensorRegionJvpPlan::for_loop_body(body.plan, body.plan.output_node_id, body.captures,
                                              index_name);
  });
}

const TensorRegionVjpPlan& TensorForiExecutionPlan::vjp_plan() const {
  return derivatives->vjp.get_or_build([&] {
    // The body has one output, the next carry, so the gradient plan takes a single cotangent for
    // that node.
    const NodeId result = body.plan.output_node_id;
    return TensorRegionVjpPlan::create(body.plan, std::span<const NodeId>(&result, 1),
                                       body.captures, index_name);
  });
}

}  // namespace karvel::tensor_ir
