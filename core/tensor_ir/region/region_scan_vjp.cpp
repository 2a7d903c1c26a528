// The scan reverse pass: a forward replay that keeps the carries at
// square-root checkpoints (or all of them for short scans), then a sweep
// from the last step to the first that differentiates one body step at a
// time against the carry cotangent and its row of the output cotangent.

#include <array>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/checkpoints.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

TensorScanVjpResult TensorScanExecutionPlan::value_and_vjp_internal(
    DynamicTensor carry, const TensorValueMap& captures, DynamicTensor carry_cotangent,
    DynamicTensor output_cotangent, const TensorScanStepGradient& step_gradient) const {
  validate(carry, captures);
  if (lower == upper) throw Error("scan requires at least one output");
  const uint64_t n = upper - lower;
  auto forward_step = [&](DynamicTensor c, uint64_t j) {
    std::vector<DynamicTensor> values =
        body.plan.evaluate_many(inputs(std::move(c), lower + j, captures));
    if (values.empty()) throw Error("scan body has no carry");
    return std::move(values[0]);
  };
  auto [final_carry, blocks] =
      TensorCarryBlocks<DynamicTensor>::record(std::move(carry), n, forward_step);

  if (carry_cotangent.shape() != final_carry.shape()) {
    throw Error("scan cotangent shapes do not match outputs");
  }
  if (output_cotangent.shape() != output_shape()) {
    throw Error("scan cotangent shapes do not match outputs");
  }
  { DynamicTensor dropped = std::move(final_carry); }

  TensorValueMap accumulators = zero_gradient_accumulators(external_captures);
  const Shape step_shape = body.output_shapes.at(1);
  DynamicTensor cotangent = std::move(carry_cotangent);
  while (auto block = blocks.next(forward_step)) {
    auto& [start, carries] = *block;
    for (uint64_t p = carries.size(); p-- > 0;) {
      const uint64_t j = start + p;
      DynamicTensor row = output_cotangent.slice_axis(0, j, 1).reshape(step_shape);
      TensorValueMap step_inputs = inputs(std::move(carries[p]), lower + j, captures);
      TensorValueMap gradients =
          step_gradient(std::move(step_inputs), std::move(cotangent), std::move(row));
      auto carry_gradient = gradients.find(carry_name);
      if (carry_gradient == gradients.end()) throw Error("scan body has no carry gradient");
      cotangent = carry_gradient->second;
      accumulate_step_gradients(accumulators, gradients, external_captures, "scan gradient");
    }
  }
  return TensorScanVjpResult{std::move(cotangent), std::move(accumulators)};
}

TensorScanVjpResult TensorScanExecutionPlan::vjp(DynamicTensor carry,
                                                 const TensorValueMap& captures,
                                                 DynamicTensor carry_cotangent,
                                                 DynamicTensor output_cotangent) const {
  return value_and_vjp_internal(
      std::move(carry), captures, std::move(carry_cotangent), std::move(output_cotangent),
      [&](TensorValueMap step_inputs, DynamicTensor next_cotangent, DynamicTensor row) {
        const TensorRegionVjpPlan& plan = vjp_plan();
        std::array<DynamicTensor, 2> cotangents{std::move(next_cotangent), std::move(row)};
        return plan.evaluate(std::move(step_inputs), cotangents);
      });
}

TensorScanVjpResult TensorScanExecutionPlan::runtime_vjp(DynamicTensor carry,
                                                         const TensorValueMap& captures,
                                                         DynamicTensor carry_cotangent,
                                                         DynamicTensor output_cotangent) const {
  return value_and_vjp_internal(
      std::move(carry), captures, std::move(carry_cotangent), std::move(output_cotangent),
      [&](TensorValueMap step_inputs, DynamicTensor next_cotangent, DynamicTensor row) {
        std::vector<DynamicTensor> cotangents;
        cotangents.reserve(2);
        cotangents.push_back(std::move(next_cotangent));
        cotangents.push_back(std::move(row));
        return body.plan.value_and_vjp_many(step_inputs, std::move(cotangents)).second;
      });
}

}  // namespace karvel::tensor_ir
