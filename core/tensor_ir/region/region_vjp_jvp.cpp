// Forward over reverse through fori loops and scans: the tangent of a loop's
// reverse pass. A forward pass steps the carry with its tangent (kept at
// square-root checkpoints or on a tape); a backward sweep steps the cotangent
// with the body's gradient plan and its tangent with the compiled gradient
// tangent plans, summing each capture's contributions from the last step to
// the first.

#include <array>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/checkpoints.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

namespace {

using CarryPair = std::pair<DynamicTensor, DynamicTensor>;

// Maps a primal input name to the name of its tangent input in the gradient tangent plans. It
// throws the given message when the map has no entry, so a required tangent slot fails by name
// before any plan runs.
const std::string& tangent_input(const TensorNameMap& names, const std::string& name,
                                 const char* missing) {
  auto it = names.find(name);
  if (it == names.end()) throw Error(missing);
  return it->second;
}

// Returns a reference into the map, so the plan lives as long as the map does. A missing name
// throws the caller's message, which carries the quoted capture name when there is one.
const TensorExecutionPlan& named_plan(const TensorPlanMap& plans, const std::string& name,
                                      const std::string& missing) {
  auto it = plans.find(name);
  if (it == plans.end()) throw Error(missing);
  return it->second;
}

// Returns the running sum for one capture so it can be added to in place. `kind` only labels the
// loop in the error message. The map is filled from the external captures, so a miss means the
// capture list and the accumulator map disagree.
DynamicTensor& accumulator_of(TensorValueMap& accumulators, const std::string& name,
                              std::string_view kind) {
  auto it = accumulators.find(name);
  if (it == accumulators.end()) {
    throw Error(fmt::format("{} VJP JVP gradient {} is missing", kind, text::quoted(name)));
  }
  return it->second;
}

}  // namespace

// Returns the tangent of the reverse pass. Each external capture maps to the tangent of its
// gradient, and the carry name maps to the tangent of the cotangent of the initial carry.
TensorValueMap TensorForiVjpJvpExecutionPlan::jvp(DynamicTensor carry, DynamicTensor carry_tangent,
                                                  const TensorValueMap& captures,
                                                  const TensorValueMap& capture_tangents,
                                                  DynamicTensor output_cotangent,
                                                  DynamicTensor output_cotangent_tangent) const {
  const TensorForiExecutionPlan& loop = loop_plan;
  // Captures and their tangents are checked by the same rule against the loop's external inputs.
  loop.validate_external_inputs(captures);
  loop.validate_external_inputs(capture_tangents);
  auto capture = loop.body.captures.find(loop.carry_name);
  if (capture == loop.body.captures.end()) throw Error("fori loop carry capture is missing");
  const Shape& carry_shape = capture->second;
  // The fori result is the carry itself, so the carry, its tangent, the output cotangent and that
  // cotangent's tangent must all have the carry's shape.
  for (const DynamicTensor* value :
       {&carry, &carry_tangent, &output_cotangent, &output_cotangent_tangent}) {
    if (value->shape() != carry_shape) {
      throw Error("Fori VJP JVP carry or cotangent shape does not match carry shape");
    }
  }

  // Step count. For example, lower 2 and upper 7 give n = 5, so local steps k run 0..4 and the
  // body sees indices 2..6.
  const uint64_t n = loop.upper - loop.lower;
  // Advances a (carry, carry tangent) pair through one step with the forward JVP plan. It is used
  // both to record the pass and to recompute pairs inside blocks during the backward sweep, so it
  // captures by reference.
  auto forward_step = [&](CarryPair pair, uint64_t k) {
    TensorValueMap inputs = loop.body_inputs(std::move(pair.first), loop.lower + k, captures);
    const TensorRegionJvpPlan& plan = loop.forward_jvp_plan();
    return plan.evaluate(std::move(inputs), loop.carry_name, std::move(pair.second),
                         capture_tangents);
  };
  // Runs all n forward steps and keeps what `blocks` needs to hand back the pair that entered each
  // step. The final pair is not used, because the reverse sweep starts from the output cotangent,
  // so it is released right away.
  auto [final_pair, blocks] = TensorCarryBlocks<CarryPair>::record(
      CarryPair{std::move(carry), std::move(carry_tangent)}, n, forward_step);
  { CarryPair dropped = std::move(final_pair); }

  // One zero accumulator per external capture; each step adds its contribution to the tangent of
  // that capture's gradient.
  TensorValueMap accumulators = zero_gradient_accumulators(loop.external_captures);
  DynamicTensor cotangent = std::move(output_cotangent);
  DynamicTensor cotangent_tangent = std::move(output_cotangent_tangent);
  // Each block holds the pairs that enter steps start through start + size - 1, recomputed with
  // forward_step when needed. Walking j downward inside a block keeps the sweep running from later
  // steps to earlier ones.
  while (auto block = blocks.next(forward_step)) {
    auto& [start, pairs] = *block;
    // Counts down without unsigned underflow: for a size of 3, j takes 2, 1 and 0, then the test
    // fails at 0 before decrementing.
    for (uint64_t j = pairs.size(); j-- > 0;) {
      const uint64_t k = start + j;
      auto& [c, c_tangent] = pairs[j];
      // The stored carry is moved out because each pair is visited exactly once.
      TensorValueMap inputs = loop.body_inputs(std::move(c), loop.lower + k, captures);
      const TensorRegionVjpPlan& vjp = loop.vjp_plan();
      // The cotangent is copied because it is still needed below, both as a JVP plan input and
      // until it is replaced by the carry gradient.
      std::array<DynamicTensor, 1> cotangents{cotangent};
      TensorValueMap gradients = vjp.evaluate(inputs, cotangents);

      // The gradient tangent plans read the same primal inputs as the VJP plus the cotangent, so
      // the input map is reused rather than rebuilt.
      TensorValueMap jvp_inputs = std::move(inputs);
      jvp_inputs.insert_or_assign(cotangent_name, cotangent);
      TensorValueMap tangents;
      tangents.insert_or_assign(
          tangent_input(tangent_names, loop.carry_name, "Fori VJP JVP has no carry tangent input"),
          std::move(c_tangent));
      // Captures with a supplied tangent get their tangent slot. A capture with no tangent gets no
      // entry at all. The carry and cotangent are skipped here because they are bound explicitly.
      for (const auto& [name, tangent_name] : tangent_names) {
        if (name == loop.carry_name || name == cotangent_name) continue;
        auto tangent = capture_tangents.find(name);
        if (tangent != capture_tangents.end())
          tangents.insert_or_assign(tangent_name, tangent->second);
      }
      tangents.insert_or_assign(tangent_input(tangent_names, cotangent_name,
                                              "Fori VJP JVP has no cotangent tangent input"),
                                cotangent_tangent);
      // Tangents are gathered first and merged last, so a tangent name can override a primal entry
      // of the same name.
      for (auto& [name, tangent] : tangents) jvp_inputs.insert_or_assign(name, std::move(tangent));

      // The carry plan gives the tangent of the cotangent that flows into the previous step, that
      // is, the tangent of this step's carry gradient.
      DynamicTensor next_tangent = named_plan(gradient_tangent_plans, loop.carry_name,
                                              "Fori VJP JVP has no carry gradient plan")
                                       .execute_cpu(jvp_inputs);
      // Every external capture must have a plan. Its output is this step's share of the capture's
      // gradient tangent, summed over all steps.
      for (const auto& [name, shape] : loop.external_captures) {
        const TensorExecutionPlan& plan =
            named_plan(gradient_tangent_plans, name,
                       fmt::format("Fori VJP JVP has no gradient plan for {}", text::quoted(name)));
        DynamicTensor contribution = plan.execute_cpu(jvp_inputs);
        accumulator_of(accumulators, name, "Fori").add_assign(contribution);
      }
      // The cotangent and its tangent are replaced only after every plan has read the current
      // values. The carry gradient of step k becomes the cotangent for step k - 1.
      auto carry_gradient = gradients.find(loop.carry_name);
      if (carry_gradient == gradients.end()) throw Error("Fori body VJP has no carry gradient");
      cotangent = carry_gradient->second;
      cotangent_tangent = std::move(next_tangent);
    }
  }
  // After step 0 the pair describes the initial carry. When n is 0 the loops never run, and this
  // is just the output cotangent tangent.
  accumulators.insert_or_assign(loop.carry_name, std::move(cotangent_tangent));
  return accumulators;
}

// The same sweep as the fori case, except that each step receives two cotangents: the carry's, and
// one row of the stacked per-step outputs' cotangent.
TensorValueMap TensorScanVjpJvpExecutionPlan::jvp(DynamicTensor carry, DynamicTensor carry_tangent,
                                                  const TensorValueMap& captures,
                                                  const TensorValueMap& capture_tangents,
                                                  DynamicTensor final_carry_cotangent,
                                                  DynamicTensor final_carry_cotangent_tangent,
                                                  DynamicTensor output_cotangent,
                                                  DynamicTensor output_cotangent_tangent) const {
  const TensorScanExecutionPlan& scan = scan_plan;
  // The tangents are checked the same way as the primal carry and captures.
  scan.validate(carry, captures);
  scan.validate(carry_tangent, capture_tangents);
  auto capture = scan.body.captures.find(scan.carry_name);
  if (capture == scan.body.captures.end()) throw Error("scan carry capture is missing");
  const Shape& carry_shape = capture->second;
  // The stacked shape of all per-step outputs. The output cotangent and its tangent must match it,
  // while the three carry-side tensors must match the carry shape.
  const Shape outputs_shape = scan.output_shape();
  const std::pair<const DynamicTensor*, const Shape*> checked[] = {
      {&carry_tangent, &carry_shape},
      {&final_carry_cotangent, &carry_shape},
      {&final_carry_cotangent_tangent, &carry_shape},
      {&output_cotangent, &outputs_shape},
      {&output_cotangent_tangent, &outputs_shape},
  };
  for (const auto& [value, shape] : checked) {
    if (value->shape() != *shape) {
      throw Error("Scan VJP JVP input shapes do not match the Scan result shapes");
    }
  }

  const uint64_t n = scan.upper - scan.lower;
  auto forward_step = [&](CarryPair pair, uint64_t k) {
    TensorValueMap inputs = scan.inputs(std::move(pair.first), scan.lower + k, captures);
    return forward_jvp.evaluate(std::move(inputs), scan.carry_name, std::move(pair.second),
                                capture_tangents);
  };
  auto [final_pair, blocks] = TensorCarryBlocks<CarryPair>::record(
      CarryPair{std::move(carry), std::move(carry_tangent)}, n, forward_step);
  { CarryPair dropped = std::move(final_pair); }

  TensorValueMap accumulators = zero_gradient_accumulators(scan.external_captures);
  // The body's second output is the per-step output. at() throws if the body has fewer than two
  // outputs.
  const Shape step_shape = scan.body.output_shapes.at(1);
  DynamicTensor cotangent = std::move(final_carry_cotangent);
  DynamicTensor cotangent_tangent = std::move(final_carry_cotangent_tangent);
  while (auto block = blocks.next(forward_step)) {
    auto& [start, pairs] = *block;
    for (uint64_t j = pairs.size(); j-- > 0;) {
      const uint64_t k = start + j;
      auto& [c, c_tangent] = pairs[j];
      TensorValueMap inputs = scan.inputs(std::move(c), scan.lower + k, captures);
      // Row k of the stacked cotangent. For a [5, 3] cotangent, slice_axis gives [1, 3], and the
      // reshape to a step shape of [3] drops the length-1 axis.
      DynamicTensor row = output_cotangent.slice_axis(0, k, 1).reshape(step_shape);
      DynamicTensor row_tangent = output_cotangent_tangent.slice_axis(0, k, 1).reshape(step_shape);
      const TensorRegionVjpPlan& vjp = scan.vjp_plan();
      // Order follows the body outputs: carry first, then the per-step output.
      std::array<DynamicTensor, 2> cotangents{cotangent, row};
      TensorValueMap gradients = vjp.evaluate(inputs, cotangents);

      TensorValueMap jvp_inputs = std::move(inputs);
      jvp_inputs.insert_or_assign(carry_cotangent_name, cotangent);
      jvp_inputs.insert_or_assign(output_cotangent_name, std::move(row));
      TensorValueMap tangents;
      tangents.insert_or_assign(
          tangent_input(tangent_names, scan.carry_name, "Scan VJP JVP has no carry tangent input"),
          std::move(c_tangent));
      // Unlike the fori case, a capture that has a tangent but no tangent input name is an error
      // rather than skipped.
      for (const auto& [name, shape] : scan.external_captures) {
        auto tangent = capture_tangents.find(name);
        if (tangent == capture_tangents.end()) continue;
        auto tangent_name = tangent_names.find(name);
        if (tangent_name == tangent_names.end()) {
          throw Error(fmt::format("Scan VJP JVP has no tangent input for {}", text::quoted(name)));
        }
        tangents.insert_or_assign(tangent_name->second, tangent->second);
      }
      tangents.insert_or_assign(tangent_input(tangent_names, carry_cotangent_name,
                                              "Scan VJP JVP has no carry cotangent tangent input"),
                                cotangent_tangent);
      tangents.insert_or_assign(tangent_input(tangent_names, output_cotangent_name,
                                              "Scan VJP JVP has no output cotangent tangent input"),
                                std::move(row_tangent));
      for (auto& [name, tangent] : tangents) jvp_inputs.insert_or_assign(name, std::move(tangent));

      // A step's gradient tangent has two parts, one through the carry cotangent and one through
      // the output row's cotangent. Each part has its own plan, and the parts are added.
      auto step_tangent = [&](const std::string& name) {
        const std::string quoted = text::quoted(name);
        const TensorExecutionPlan& carry_part =
            named_plan(carry_gradient_tangent_plans, name,
                       fmt::format("Scan VJP JVP has no carry gradient plan for {}", quoted));
        DynamicTensor first = carry_part.execute_cpu(jvp_inputs);
        const TensorExecutionPlan& output_part =
            named_plan(output_gradient_tangent_plans, name,
                       fmt::format("Scan VJP JVP has no output gradient plan for {}", quoted));
        DynamicTensor second = output_part.execute_cpu(jvp_inputs);
        return first.add(second);
      };
      DynamicTensor next_tangent = step_tangent(scan.carry_name);
      for (const auto& [name, shape] : scan.external_captures) {
        DynamicTensor contribution = step_tangent(name);
        accumulator_of(accumulators, name, "Scan").add_assign(contribution);
      }
      auto carry_gradient = gradients.find(scan.carry_name);
      if (carry_gradient == gradients.end()) throw Error("Scan body VJP has no carry gradient");
      cotangent = carry_gradient->second;
      cotangent_tangent = std::move(next_tangent);
    }
  }
  // With n = 0 this is the final carry cotangent tangent unchanged.
  accumulators.insert_or_assign(scan.carry_name, std::move(cotangent_tangent));
  return accumulators;
}

}  // namespace karvel::tensor_ir
