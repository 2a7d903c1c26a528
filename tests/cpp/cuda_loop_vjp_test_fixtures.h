#pragma once
// Small fori and scan loops for the reverse-mode device-loop tests: bodies
// built with the graph builders, graphs holding their reverse-mode nodes, and
// the values the differential tests feed them.

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::cuda::loop_vjp_testing {

using ::karvel::testing::plan_over;
using F = TensorDType;

// c' = sin(c) * w + b * s + i / 10 over a carry c [2, 3]: w broadcasts (shape
// `w_shape`), b has the carry's shape, s is a scalar.
inline TensorForiExecutionPlan fori_broadcast_plan(uint64_t lower, uint64_t upper,
                                                   Shape w_shape = {3}) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", std::move(w_shape), F::F64);
  NodeId b = g.input_typed("b", {2, 3}, F::F64);
  NodeId s = g.input_typed("s", {}, F::F64);
  NodeId next = g.add(g.add(g.mul(g.sin(c), w), g.mul(b, s)), g.mul(i, g.scalar_constant(0.1)));
  return TensorForiExecutionPlan::create(lower, upper, plan_over(g, {next}), "c", "i");
}

// c' = c * w + tanh(c) / 2 + i / 100: every capture has the carry's shape, so
// long loops take checkpoints.
inline TensorForiExecutionPlan fori_same_shape_plan(uint64_t lower, uint64_t upper) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", {2, 3}, F::F64);
  NodeId next = g.add(g.add(g.mul(c, w), g.mul(g.tanh(c), g.scalar_constant(0.5))),
                      g.mul(i, g.scalar_constant(0.01)));
  return TensorForiExecutionPlan::create(lower, upper, plan_over(g, {next}), "c", "i");
}

// Carry [2, 3]; next c * w + s, step output tanh(c * w) * s (the carry's shape).
inline TensorScanExecutionPlan scan_equal_plan(uint64_t lower, uint64_t upper,
                                               Shape w_shape = {3}) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, F::F64);
  g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", std::move(w_shape), F::F64);
  NodeId s = g.input_typed("s", {}, F::F64);
  NodeId next = g.add(g.mul(c, w), s);
  NodeId out = g.mul(g.tanh(g.mul(c, w)), s);
  return TensorScanExecutionPlan::create(lower, upper, plan_over(g, {next, out}), "c", "i");
}

// Carry [2, 3]; next c * w + tanh(c) / 2, step output tanh(c * w): every
// capture and the step output have the carry's shape, so long scans take
// checkpoints.
inline TensorScanExecutionPlan scan_same_shape_plan(uint64_t lower, uint64_t upper) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, F::F64);
  g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", {2, 3}, F::F64);
  NodeId next = g.add(g.mul(c, w), g.mul(g.tanh(c), g.scalar_constant(0.5)));
  NodeId out = g.tanh(g.mul(c, w));
  return TensorScanExecutionPlan::create(lower, upper, plan_over(g, {next, out}), "c", "i");
}

// Carry [3]; next sin(c) * w + i / 10, step output c * w broadcast to [2, 3]:
// more output lanes than carry lanes.
inline TensorScanExecutionPlan scan_broadcast_plan(uint64_t lower, uint64_t upper,
                                                   Shape w_shape = {3}) {
  TensorIr g;
  NodeId c = g.input_typed("c", {3}, F::F64);
  NodeId i = g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", std::move(w_shape), F::F64);
  NodeId next = g.add(g.mul(g.sin(c), w), g.mul(i, g.scalar_constant(0.1)));
  NodeId out = g.broadcast_to(g.mul(c, w), {2, 3});
  return TensorScanExecutionPlan::create(lower, upper, plan_over(g, {next, out}), "c", "i");
}

// Carry [6]; next c * s + w, step output tanh(c) * s reshaped to [1, 6]:
// as many output lanes as carry lanes, in another shape.
inline TensorScanExecutionPlan scan_reshaped_plan(uint64_t lower, uint64_t upper) {
  TensorIr g;
  NodeId c = g.input_typed("c", {6}, F::F64);
  g.input_typed("i", {}, F::F64);
  NodeId w = g.input_typed("w", {6}, F::F64);
  NodeId s = g.input_typed("s", {}, F::F64);
  NodeId next = g.add(g.mul(c, s), w);
  NodeId out = g.reshape(g.mul(g.tanh(c), s), {1, 6});
  return TensorScanExecutionPlan::create(lower, upper, plan_over(g, {next, out}), "c", "i");
}

// Deterministic values in (-0.9, 0.9), different per name.
inline std::vector<double> values_for(const std::string& name, uint64_t count) {
  std::vector<double> values(count);
  for (uint64_t k = 0; k < count; ++k) {
    values[k] =
        0.9 * std::sin(1.3 * static_cast<double>(k) + 0.7 * static_cast<double>(name.size()) +
                       static_cast<double>(name.empty() ? 0 : name[0]));
  }
  return values;
}

}  // namespace karvel::tensor_ir::cuda::loop_vjp_testing
