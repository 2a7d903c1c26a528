// The host evaluation of region nodes, as the CPU plan interpreter calls it:
// each service runs the plan the node holds and keeps the part of its
// result that the interpreter caches per group.

#include "tensor_ir/region/region_eval.h"

namespace karvel::tensor_ir {

namespace {

// The loop's value apart from what the interpreter caches for the group.
std::pair<DynamicTensor, TensorForiVjpEvaluation> split_fori_vjp(TensorForiVjpResult result) {
  // The aggregate fills its fields in declaration order, so the carry cotangent becomes
  // carry_gradient and the summed gradients become capture_gradients.
  return {std::move(result.value),
          TensorForiVjpEvaluation{std::move(result.carry_cotangent), std::move(result.gradients)}};
}

// Unlike the fori split, this keeps no loop value.
TensorScanVjpEvaluation scan_vjp_evaluation(TensorScanVjpResult result) {
  return TensorScanVjpEvaluation{std::move(result.carry_cotangent), std::move(result.gradients)};
}

}  // namespace

// Every service here moves its tensors into the plan and returns the plan's result; each error
// comes from the plan itself.
DynamicTensor evaluate_while_plan(const TensorWhileExecutionPlan& plan, DynamicTensor carry,
                                  const TensorValueMap& captures) {
  return plan.evaluate(std::move(carry), captures);
}

// The fori plan checks the captures and the carry shape, then runs the body once per index. With
// lower == upper, the initial carry comes back unchanged.
DynamicTensor evaluate_fori_plan(const TensorForiExecutionPlan& plan, DynamicTensor carry,
                                 const TensorValueMap& captures) {
  return plan.evaluate(std::move(carry), captures);
}

// Uses the symbolic forward plan of the body, built on the first call. Both capture maps must hold
// every external capture at its declared shape.
std::pair<DynamicTensor, DynamicTensor> fori_plan_jvp(const TensorForiExecutionPlan& plan,
                                                      DynamicTensor carry,
                                                      DynamicTensor carry_tangent,
                                                      const TensorValueMap& captures,
                                                      const TensorValueMap& tangent_captures) {
  return plan.jvp(std::move(carry), std::move(carry_tangent), captures, tangent_captures);
}

// Runs the checkpointed reverse pass with the body's symbolic gradient plan, then splits off the
// final carry.
std::pair<DynamicTensor, TensorForiVjpEvaluation> fori_plan_value_and_vjp(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorValueMap& captures,
    DynamicTensor output_cotangent) {
  TensorForiVjpResult result =
      plan.value_and_vjp(std::move(carry), captures, std::move(output_cotangent));
  return split_fori_vjp(std::move(result));
}

// Wraps the plan's map of gradient tangents so that fori and scan forward-over-reverse share one
// result type.
TensorForiVjpJvpEvaluation fori_vjp_jvp_plan_jvp(const TensorForiVjpJvpExecutionPlan& plan,
                                                 DynamicTensor carry, DynamicTensor carry_tangent,
                                                 const TensorValueMap& captures,
                                                 const TensorValueMap& tangent_captures,
                                                 DynamicTensor output_cotangent,
                                                 DynamicTensor output_cotangent_tangent) {
  return TensorForiVjpJvpEvaluation{plan.jvp(std::move(carry), std::move(carry_tangent), captures,
                                             tangent_captures, std::move(output_cotangent),
                                             std::move(output_cotangent_tangent))};
}

// The scan result is moved field by field, so the caller gets the final carry and the stacked
// per-step outputs.
TensorScanEvaluation evaluate_scan_plan(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                        const TensorValueMap& captures) {
  TensorScanResult result = plan.evaluate(std::move(carry), captures);
  return TensorScanEvaluation{std::move(result.final_carry), std::move(result.outputs)};
}

// Only the gradients are kept; the scan's primal results are not returned by this service.
TensorScanVjpEvaluation scan_plan_vjp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                      const TensorValueMap& captures,
                                      DynamicTensor final_carry_cotangent,
                                      DynamicTensor output_cotangent) {
  TensorScanVjpResult result = plan.vjp(
      std::move(carry), captures, std::move(final_carry_cotangent), std::move(output_cotangent));
  return scan_vjp_evaluation(std::move(result));
}

// Returns the fori result type as well, keyed the same way: by capture name, with the carry's
// entry under the carry name.
TensorForiVjpJvpEvaluation scan_vjp_jvp_plan_jvp(
    const TensorScanVjpJvpExecutionPlan& plan, DynamicTensor carry, DynamicTensor carry_tangent,
    const TensorValueMap& captures, const TensorValueMap& tangent_captures,
    DynamicTensor final_carry_cotangent, DynamicTensor final_carry_cotangent_tangent,
    DynamicTensor output_cotangent, DynamicTensor output_cotangent_tangent) {
  return TensorForiVjpJvpEvaluation{
      plan.jvp(std::move(carry), std::move(carry_tangent), captures, tangent_captures,
               std::move(final_carry_cotangent), std::move(final_carry_cotangent_tangent),
               std::move(output_cotangent), std::move(output_cotangent_tangent))};
}

std::pair<DynamicTensor, DynamicTensor> while_plan_jvp(const TensorWhileExecutionPlan& plan,
                                                       DynamicTensor carry,
                                                       DynamicTensor carry_tangent,
                                                       const TensorValueMap& captures,
                                                       const TensorValueMap& tangent_captures) {
  return plan.jvp(std::move(carry), std::move(carry_tangent), captures, tangent_captures);
}

// The scan evaluation type is reused for tangents here: final_carry holds the final carry's
// tangent and outputs holds the stacked output tangents. No primal values are returned.
TensorScanEvaluation scan_plan_jvp(const TensorScanExecutionPlan& plan, DynamicTensor carry,
                                   DynamicTensor carry_tangent, const TensorValueMap& captures,
                                   const TensorValueMap& tangent_captures) {
  TensorScanJvpResult result =
      plan.jvp(std::move(carry), std::move(carry_tangent), captures, tangent_captures);
  return TensorScanEvaluation{std::move(result.final_carry_tangent),
                              std::move(result.output_tangents)};
}

// Each step runs the body plan's own numeric JVP, so the body's symbolic forward plan is never
// built.
std::pair<DynamicTensor, DynamicTensor> fori_plan_runtime_jvp(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, DynamicTensor carry_tangent,
    const TensorValueMap& captures, const TensorValueMap& tangent_captures) {
  return plan.runtime_jvp(std::move(carry), std::move(carry_tangent), captures, tangent_captures);
}

// Each step's gradient comes from numeric_value_and_vjp on the body graph, and the same
// checkpointed sweep is used as in the symbolic path.
std::pair<DynamicTensor, TensorForiVjpEvaluation> fori_plan_runtime_value_and_vjp(
    const TensorForiExecutionPlan& plan, DynamicTensor carry, const TensorValueMap& captures,
    DynamicTensor output_cotangent) {
  TensorForiVjpResult result =
      plan.runtime_value_and_vjp(std::move(carry), captures, std::move(output_cotangent));
  return split_fori_vjp(std::move(result));
}

// Numeric counterpart of scan_plan_vjp, with the same result layout.
TensorScanVjpEvaluation scan_plan_runtime_vjp(const TensorScanExecutionPlan& plan,
                                              DynamicTensor carry, const TensorValueMap& captures,
                                              DynamicTensor final_carry_cotangent,
                                              DynamicTensor output_cotangent) {
  TensorScanVjpResult result = plan.runtime_vjp(
      std::move(carry), captures, std::move(final_carry_cotangent), std::move(output_cotangent));
  return scan_vjp_evaluation(std::move(result));
}

}  // namespace karvel::tensor_ir
