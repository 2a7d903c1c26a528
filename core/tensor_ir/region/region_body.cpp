// Region bodies (a compiled plan with the name and shape of every input it
// takes) and the checks and helpers that the loop plans share.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

// Maps each Input's name to its shape; a plan without nodes yields an empty map, and for a
// repeated name the later node's shape wins.
TensorCaptureShapes region_captures(const TensorExecutionPlan& plan) {
  TensorCaptureShapes captures;
  if (!plan.nodes) return captures;
  for (const TensorNode& node : *plan.nodes) {
    if (const auto* input = std::get_if<ops::Input>(&node.op)) {
      captures.insert_or_assign(input->name, node.shape);
    }
  }
  return captures;
}

TensorRegion TensorRegion::create(TensorExecutionPlan plan) {
  TensorCaptureShapes captures = region_captures(plan);
  return TensorRegion{std::move(plan), std::move(captures)};
}

Shape TensorRegion::output_shape() const {
  return plan.output_shape();
}

// Checks each output id against the node count and records the output shapes in the same order as
// output_node_ids.
TensorMultiRegion TensorMultiRegion::create(TensorExecutionPlan plan) {
  if (plan.output_node_ids.empty()) {
    throw Error("multi-result region requires at least one output");
  }
  TensorCaptureShapes captures = region_captures(plan);
  std::vector<Shape> output_shapes;
  output_shapes.reserve(plan.output_node_ids.size());
  for (NodeId id : plan.output_node_ids) {
    if (id >= plan.node_count()) {
      throw Error(fmt::format("multi-result region output node {} is missing", id));
    }
    output_shapes.push_back((*plan.nodes)[id].shape);
  }
  return TensorMultiRegion{std::move(plan), std::move(captures), std::move(output_shapes)};
}

// Leaves out the carry and index inputs because the loop itself supplies them at every step; all
// other captures come from outside.
TensorCaptureShapes loop_external_captures(const TensorCaptureShapes& captures,
                                           std::string_view carry_name,
                                           std::string_view index_name) {
  TensorCaptureShapes external;
  for (const auto& [name, shape] : captures) {
    if (name != carry_name && name != index_name) external.emplace(name, shape);
  }
  return external;
}

// Starts from the external values and then overrides the carry and index entries; the index
// becomes a rank-0 tensor holding the step number as a double.
TensorValueMap loop_step_inputs(const TensorValueMap& externals, const std::string& carry_name,
                                DynamicTensor carry, const std::string& index_name,
                                uint64_t index) {
  TensorValueMap inputs = externals;
  inputs.insert_or_assign(carry_name, std::move(carry));
  inputs.insert_or_assign(index_name, DynamicTensor({}, {static_cast<double>(index)}));
  return inputs;
}

TensorValueMap loop_step_tangents(const TensorValueMap& external_tangents,
                                  const std::string& carry_name, DynamicTensor carry_tangent,
                                  const std::string& index_name) {
  TensorValueMap tangents = external_tangents;
  tangents.insert_or_assign(carry_name, std::move(carry_tangent));
  // The step index has no derivative, so its tangent is a rank-0 zero.
  tangents.insert_or_assign(index_name, DynamicTensor::filled({}, 0.0));
  return tangents;
}

// Creates one zero tensor per capture, shaped like that capture, so that per-step gradients can be
// added in place.
TensorValueMap zero_gradient_accumulators(const TensorCaptureShapes& captures) {
  TensorValueMap accumulators;
  for (const auto& [name, shape] : captures) {
    accumulators.emplace(name, DynamicTensor::filled(shape, 0.0));
  }
  return accumulators;
}

// A capture with no gradient from this step is skipped. A gradient without a matching accumulator
// throws an error whose message begins with the caller's `missing` text.
void accumulate_step_gradients(TensorValueMap& accumulators, const TensorValueMap& gradients,
                               const TensorCaptureShapes& captures, std::string_view missing) {
  for (const auto& [name, shape] : captures) {
    auto gradient = gradients.find(name);
    if (gradient == gradients.end()) continue;
    auto accumulator = accumulators.find(name);
    if (accumulator == accumulators.end()) {
      throw Error(fmt::format("{} {} is missing", missing, text::quoted(name)));
    }
    accumulator->second.add_assign(gradient->second);
  }
}

// Rejects any Bool input, so loop carries and captures are floating; a plan without nodes passes
// unchecked.
void check_loop_region_inputs(const TensorExecutionPlan& plan, std::string_view label) {
  if (!plan.nodes) return;
  for (const TensorNode& node : *plan.nodes) {
    const auto* input = std::get_if<ops::Input>(&node.op);
    if (input != nullptr && node.dtype == TensorDType::Bool) {
      throw Error(fmt::format(
          "{} input {} has dtype {}; loop regions accept only floating values, so convert masks "
          "explicitly with astype",
          label, text::quoted(input->name), dtype_text(node.dtype)));
    }
  }
}

// The body's output replaces the carry at the next step, so its dtype must equal the carry input's
// dtype.
void check_region_output_dtype(const TensorExecutionPlan& plan, NodeId output,
                               std::string_view carry_name, std::string_view label) {
  const TensorDType output_dtype = plan.node_dtype(output);
  const TensorDType carry_dtype = plan.input_dtype(carry_name);
  if (output_dtype != carry_dtype) {
    throw Error(fmt::format(
        "{} body returns dtype {} for carry {} of dtype {}; convert it explicitly with astype",
        label, dtype_text(output_dtype), text::quoted(carry_name), dtype_text(carry_dtype)));
  }
}

// Reshapes each step value to a leading axis of length 1 and then concatenates along axis 0, using
// the first value's shape. For example, three values of shape [2] become shape [3, 2].
DynamicTensor stack_scan_outputs(std::vector<DynamicTensor> values) {
  if (values.empty()) throw Error("scan requires at least one output");
  Shape stacked{1};
  const Shape& step = values.front().shape();
  stacked.insert(stacked.end(), step.begin(), step.end());
  for (DynamicTensor& value : values) value = value.reshape(stacked);
  return DynamicTensor::concat(values, 0);
}

}  // namespace karvel::tensor_ir
