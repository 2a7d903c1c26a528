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

// ---- One table of small loop bodies, shared by every loop-derivative test ----

struct LoopBody {
  const char* name;
  // (graph, carry [2], index [], w [2], s []) -> (next carry, per-step output)
  std::function<std::pair<NodeId, NodeId>(TensorIr&, NodeId, NodeId, NodeId, NodeId)> build;
};

inline const std::vector<LoopBody>& loop_bodies() {
  static const std::vector<LoopBody> bodies = {
      {"affine",
       [](TensorIr& g, NodeId c, NodeId i, NodeId w, NodeId s) {
         NodeId next = g.add(g.mul(c, w), g.mul(i, s));
         return std::make_pair(next, g.mul(g.sum(c), i));
       }},
      {"sine",
       [](TensorIr& g, NodeId c, NodeId, NodeId w, NodeId s) {
         NodeId next = g.add(g.mul(g.sin(c), w), s);
         return std::make_pair(next, g.mul(c, s));
       }},
      {"coupled",
       [](TensorIr& g, NodeId c, NodeId i, NodeId w, NodeId s) {
         // Each element depends on both: c * sum(c) * s / 4 - w + i / 10.
         NodeId scale = g.mul(g.sum(c), s);
         NodeId next = g.sub(g.mul(c, g.div(scale, g.scalar_constant(4.0))), w);
         next = g.add(next, g.div(i, g.scalar_constant(10.0)));
         return std::make_pair(next, g.sum(g.mul(next, w)));
       }},
      {"ignores s",
       [](TensorIr& g, NodeId c, NodeId, NodeId w, NodeId) {
         NodeId next = g.div(c, g.add(g.scalar_constant(1.0), g.mul(w, w)));
         return std::make_pair(next, g.tanh(c));
       }},
  };
  return bodies;
}

// Every input ("c", "i", "w", "s") stays in the plan, also when unread.
inline TensorExecutionPlan loop_plan_body(const LoopBody& body, bool scan) {
  TensorIr graph;
  NodeId c = graph.input_typed("c", {2}, F::F64);
  NodeId i = graph.input_typed("i", {}, F::F64);
  NodeId w = graph.input_typed("w", {2}, F::F64);
  NodeId s = graph.input_typed("s", {}, F::F64);
  auto [next, output] = body.build(graph, c, i, w, s);
  if (scan) return plan_over(graph, {next, output});
  return plan_over(graph, {next});
}

// The values and directions of the captures w and s.
inline const TensorValueMap& loop_captures() {
  static const TensorValueMap map = bind({{"w", f64({2}, {0.9, -0.7})}, {"s", scalar(0.6)}});
  return map;
}
inline const TensorValueMap& loop_capture_tangents() {
  static const TensorValueMap map = bind({{"w", f64({2}, {-0.5, 0.3})}, {"s", scalar(0.9)}});
  return map;
}

}  // namespace karvel::tensor_ir::region_test
