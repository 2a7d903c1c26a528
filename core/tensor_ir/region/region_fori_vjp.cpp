// The fori-loop reverse pass: a forward pass that keeps the carries at
// square-root checkpoints (or all of them for short loops), then a sweep from
// the last step to the first that pulls the cotangent back through every
// step and sums each external capture's gradient.

#include <array>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/region/checkpoints.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

// Runs the loop while recording every carry. The tape holds the initial carry and then one carry
// per step, n + 1 entries in all; for example, lower = 2 and upper = 5 give c0, c1, c2 and c3,
// with c3 the final carry.
std::pair<DynamicTensor, std::vector<DynamicTensor>> TensorForiExecutionPlan::evaluate_with_tape(
    DynamicTensor carry, const TensorValueMap& externals) const {
  validate_start(carry, externals);
  std::vector<DynamicTensor> tape;
  tape.reserve(static_cast<size_t>(upper - lower) + 1);
  // This copy must be pushed before the carry is moved into the first step.
  tape.push_back(carry);
  for (uint64_t index = lower; index < upper; ++index) {
    carry = body.plan.execute_cpu(body_inputs(std::move(carry), index, externals));
    tape.push_back(carry);
  }
  return {std::move(carry), std::move(tape)};
}

// Records the forward pass, then walks the recorded blocks from the last step back to the first.
// Each step maps its input carry and the cotangent of its output to gradients. The carry gradient
// becomes the next cotangent, and the external gradients are summed into accumulators.
TensorForiVjpResult TensorForiExecutionPlan::value_and_vjp_with(
    DynamicTensor carry, const TensorValueMap& externals, DynamicTensor output_cotangent,
    const TensorForiStepGradient& step_gradient) const {
  validate_external_inputs(externals);
  auto capture = body.captures.find(carry_name);
  if (capture == body.captures.end()) throw Error("fori loop carry capture is missing");
  const Shape& expected = capture->second;
  if (carry.shape() != expected || output_cotangent.shape() != expected) {
    throw Error(fmt::format("fori carry and output cotangent must both have shape {}",
                            text::shape(expected)));
  }

  // create guarantees upper >= lower, so this subtraction cannot wrap.
  const uint64_t n = upper - lower;
  // Takes k as the step's offset from lower, so step k runs with index lower + k.
  auto forward_step = [&](DynamicTensor c, uint64_t k) {
    return body.plan.execute_cpu(body_inputs(std::move(c), lower + k, externals));
  };
  auto record = [&]() -> std::pair<DynamicTensor, TensorCarryBlocks<DynamicTensor>> {
    // When block_size returns nothing, the loop is short enough to keep every carry on a full
    // tape.
    if (std::optional<uint64_t> b = TensorCarryCheckpoints<DynamicTensor>::block_size(n)) {
      auto [final_carry, checkpoints] =
          TensorCarryCheckpoints<DynamicTensor>::forward(std::move(carry), n, *b, forward_step);
      return {std::move(final_carry),
              TensorCarryBlocks<DynamicTensor>::from_checkpoints(std::move(checkpoints))};
    }
    auto [final_carry, tape] = evaluate_with_tape(std::move(carry), externals);
    tape.pop_back();  // the final carry entered no step
    return {std::move(final_carry), TensorCarryBlocks<DynamicTensor>::from_tape(std::move(tape))};
  };
  auto [value, blocks] = record();

  // The accumulators start at zero for each external capture and gain one step's gradient per
  // iteration.
  TensorValueMap accumulators = zero_gradient_accumulators(external_captures);
  DynamicTensor cotangent = std::move(output_cotangent);
  // next receives forward_step so it can recompute the carries between two checkpoints before
  // returning a block.
  while (auto block = blocks.next(forward_step)) {
    auto& [start, carries] = *block;
    // Counts i down from size - 1 to 0; testing before the decrement stops an unsigned wrap at
    // zero.
    for (uint64_t i = carries.size(); i-- > 0;) {
      const uint64_t k = start + i;
      TensorValueMap inputs = body_inputs(std::move(carries[i]), lower + k, externals);
      TensorValueMap gradients = step_gradient(std::move(inputs), std::move(cotangent));
      auto carry_gradient = gradients.find(carry_name);
      if (carry_gradient == gradients.end()) {
        throw Error("fori loop body did not return a carry gradient");
      }
      // The gradient of this step's input carry is the output cotangent of the step before it.
      cotangent = carry_gradient->second;
      accumulate_step_gradients(accumulators, gradients, external_captures,
                                "fori loop external gradient");
    }
  }
  return TensorForiVjpResult{std::move(value), std::move(cotangent), std::move(accumulators)};
}

TensorForiVjpResult TensorForiExecutionPlan::value_and_vjp(DynamicTensor carry,
                                                           const TensorValueMap& externals,
                                                           DynamicTensor output_cotangent) const {
  // Each step binds its single cotangent to the body's cached symbolic gradient plan.
  return value_and_vjp_with(std::move(carry), externals, std::move(output_cotangent),
                            [&](TensorValueMap inputs, DynamicTensor cotangent) {
                              const TensorRegionVjpPlan& plan = vjp_plan();
                              std::array<DynamicTensor, 1> cotangents{std::move(cotangent)};
                              return plan.evaluate(std::move(inputs), cotangents);
                            });
}

TensorForiVjpResult TensorForiExecutionPlan::runtime_value_and_vjp(
    DynamicTensor carry, const TensorValueMap& externals, DynamicTensor output_cotangent) const {
  // The graph view is taken once and shared by every step. Only the gradient map of each pair is
  // kept, and the step's value is discarded.
  const TensorIr graph = body.plan.graph_view();
  return value_and_vjp_with(std::move(carry), externals, std::move(output_cotangent),
                            [&](TensorValueMap inputs, DynamicTensor cotangent) {
                              return numeric_value_and_vjp(graph, body.plan.output_node_id, inputs,
                                                           std::move(cotangent))
                                  .second;
                            });
}

}  // namespace karvel::tensor_ir
