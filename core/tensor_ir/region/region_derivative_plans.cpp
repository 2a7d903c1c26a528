// The derivative body plans of loop bodies: the compiled gradient and
// forward-mode programs that the loop reverse and forward passes evaluate at
// every step, and the names of the cotangent and tangent inputs they add.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

// Appends underscores until the name clashes with no capture name; for example, with captures "x"
// and "x_", the name "x" becomes "x__". A name that already clashes with nothing comes back
// unchanged. Only capture names are checked, not other names generated here.
std::string unique_region_input_name(std::string name, const TensorCaptureShapes& captures) {
  while (captures.contains(name)) name.push_back('_');
  return name;
}

// Binds each cotangent to the input of the same position in cotangent_names, overwriting any input
// with that name. It then runs the gradient program and pairs its outputs with gradient_node_ids
// in that map's iteration order.
TensorValueMap TensorRegionVjpPlan::evaluate(TensorValueMap inputs,
                                             std::span<DynamicTensor> cotangents) const {
  // Cotangents or names past the shorter list are ignored.
  const size_t count = std::min(cotangent_names.size(), cotangents.size());
  for (size_t i = 0; i < count; ++i) {
    inputs.insert_or_assign(cotangent_names[i], std::move(cotangents[i]));
  }
  std::vector<DynamicTensor> outputs = plan.evaluate_many(inputs);
  TensorValueMap gradients;
  auto output = outputs.begin();
  // Output i is taken as the gradient of the i-th entry. The node id is not used here, and names
  // left over once the outputs run out get no entry.
  for (const auto& [name, node] : gradient_node_ids) {
    if (output == outputs.end()) break;
    gradients.emplace(name, std::move(*output++));
  }
  return gradients;
}

// Gives one name per loop result; for example, results = 2 gives "__karvel_loop_cotangent_0" and
// "__karvel_loop_cotangent_1", each with underscores added if a capture already uses it.
std::vector<std::string> loop_cotangent_names(size_t results, const TensorCaptureShapes& captures) {
  std::vector<std::string> names;
  names.reserve(results);
  for (size_t i = 0; i < results; ++i) {
    names.push_back(
        unique_region_input_name(fmt::format("__karvel_loop_cotangent_{}", i), captures));
  }
  return names;
}

TensorNameMap loop_tangent_names(const TensorExecutionPlan& body,
                                 const TensorCaptureShapes& captures, std::string_view index_name) {
  TensorNameMap tangent_names;
  uint64_t k = 0;
  for (const auto& [name, shape] : captures) {
    // Every capture uses up its position, with or without a tangent.
    const uint64_t position = k++;
    if (name == index_name) continue;
    if (body.input_dtype(name) == TensorDType::Bool) continue;
    // For example, with captures a, i (the index) and b, the name a maps to tangent_0 and b to
    // tangent_2, because i still used up position 1.
    tangent_names.emplace(name, unique_region_input_name(
                                    fmt::format("__karvel_loop_tangent_{}", position), captures));
  }
  return tangent_names;
}

TensorRegionJvpPlan TensorRegionJvpPlan::for_loop_body(const TensorExecutionPlan& body,
                                                       NodeId result,
                                                       const TensorCaptureShapes& captures,
                                                       std::string_view index_name) {
  return create(body, result, loop_tangent_names(body, captures, index_name));
}

// Fills every tangent input: the carry's tangent input gets carry_tangent, and each other capture
// gets its entry in capture_tangents. The carry tangent is then moved out and dropped before the
// program runs.
std::pair<DynamicTensor, DynamicTensor> TensorRegionJvpPlan::evaluate(
    TensorValueMap inputs, std::string_view carry_name, DynamicTensor carry_tangent,
    const TensorValueMap& capture_tangents) const {
  for (const auto& [name, tangent_name] : tangent_names) {
    if (name == carry_name) {
      inputs.insert_or_assign(tangent_name, carry_tangent);
      continue;
    }
    auto it = capture_tangents.find(name);
    if (it == capture_tangents.end()) {
      // Each capture listed in tangent_names except the carry must have a tangent here.
      throw Error(fmt::format("loop JVP lacks a tangent for capture {}", text::quoted(name)));
    }
    inputs.insert_or_assign(tangent_name, it->second);
  }
  { DynamicTensor consumed = std::move(carry_tangent); }
  std::vector<DynamicTensor> outputs = plan.evaluate_many(inputs);
  // Output 0 is the next value and output 1 its tangent; any further outputs are ignored.
  if (outputs.size() < 2) throw Error("loop JVP plan did not return a value and a tangent");
  return {std::move(outputs[0]), std::move(outputs[1])};
}

}  // namespace karvel::tensor_ir
