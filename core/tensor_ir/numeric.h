#pragma once
// Numeric differentiation and reference evaluation on host values: what the
// plan interpreter and the plan entry points use. Derivatives take a graph
// (a plan's graph view shares the plan's lists) and evaluate it without
// CPU fusion.
//
// Every failing call throws karvel::Error with its message.

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"

namespace karvel::tensor_ir {

// A conditional's predicate: true for a nonzero element. "conditional
// predicate must be scalar, got shape {}", "conditional predicate must be finite".
bool tensor_scalar_predicate(const DynamicTensor& predicate);
// Each capture name to a copy of its node's value; "conditional capture node
// {} has no evaluated value".
TensorValueMap tensor_forward_capture_values(const TensorCaptureList& captures,
                                             std::span<const std::optional<DynamicTensor>> values);

// (value, tangent) of `output`; "output node {} has no value".
std::pair<DynamicTensor, DynamicTensor> numeric_jvp(const TensorIr& graph, NodeId output,
                                                    const TensorValueMap& inputs,
                                                    const TensorValueMap& input_tangents);
// One (value, tangent) pair per requested output, in request order.
std::vector<std::pair<DynamicTensor, DynamicTensor>> numeric_jvp_many(
    const TensorIr& graph, std::span<const NodeId> outputs, const TensorValueMap& inputs,
    const TensorValueMap& input_tangents);
// (value, gradients by input name); "single-output VJP produced no value".
std::pair<DynamicTensor, TensorValueMap> numeric_value_and_vjp(const TensorIr& graph, NodeId output,
                                                               const TensorValueMap& inputs,
                                                               DynamicTensor output_cotangent);
// "multi-output VJP requires at least one output".
std::pair<std::vector<DynamicTensor>, TensorValueMap> numeric_value_and_vjp_many(
    const TensorIr& graph, std::vector<std::pair<NodeId, DynamicTensor>> cotangents,
    const TensorValueMap& inputs);
DynamicTensor numeric_hvp_scalar(const TensorIr& graph, NodeId output, std::string_view input_name,
                                 const TensorValueMap& inputs, DynamicTensor input_tangent);
std::vector<std::vector<double>> numeric_hessian_scalar(const TensorIr& graph, NodeId output,
                                                        std::string_view input_name,
                                                        const TensorValueMap& inputs);

}  // namespace karvel::tensor_ir
