#pragma once
// Fixtures shared by the region plan tests: small bodies built with the
// graph builders, and host tensors.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host_test_util.h"
#include "test_util.h"

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::region_test {

using host_test::values;
using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using F = TensorDType;

inline DynamicTensor f64(Shape shape, std::vector<double> data) {
  return DynamicTensor(std::move(shape), std::move(data));
}
inline DynamicTensor scalar(double value) {
  return DynamicTensor({}, {value});
}

// A body compiled as region bodies are (Custom nodes kept); inputs that the
// outputs do not read are pruned away.
inline TensorExecutionPlan compiled(const TensorIr& graph, std::vector<NodeId> outputs) {
  return compile_plan(graph, outputs, true).plan;
}

// A fori body over the carry "c" (shape `shape`) and the index "i": the
// builder receives (graph, carry, index) and returns the next carry. Every
// input the builder adds stays in the plan.
inline TensorExecutionPlan fori_body(const Shape& shape,
                                     const std::function<NodeId(TensorIr&, NodeId, NodeId)>& build,
                                     F dtype = F::F64) {
  TensorIr graph;
  NodeId carry = graph.input_typed("c", shape, dtype);
  NodeId index = graph.input_typed("i", {}, F::F64);
  NodeId next = build(graph, carry, index);
  return plan_over(graph, {next});
}

// A scan body over "c" and "i" returning (next carry, per-step output).
inline TensorExecutionPlan scan_body(
    const Shape& shape,
    const std::function<std::pair<NodeId, NodeId>(TensorIr&, NodeId, NodeId)>& build) {
  TensorIr graph;
  NodeId carry = graph.input_typed("c", shape, F::F64);
  NodeId index = graph.input_typed("i", {}, F::F64);
  auto [next, output] = build(graph, carry, index);
  return plan_over(graph, {next, output});
}

inline TensorValueMap bind(std::vector<std::pair<std::string, DynamicTensor>> entries) {
  TensorValueMap map;
  for (auto& [name, value] : entries) map.insert_or_assign(name, std::move(value));
  return map;
}

}  // namespace karvel::tensor_ir::region_test
