#pragma once
// One table of plans that reaches every CUDA kernel generator, shared by the
// NVRTC compile check and the emulated-device differential test. Each plan is
// built in float32 or float64; its inputs get values by name: "pos*" lie in
// [0.5, 2.5], "unit*" in (-0.9, 0.9), "spd*" are batches of symmetric
// positive definite matrices, every other input in [-2, 2].

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cuda_loop_vjp_test_fixtures.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::cuda_testing {

using tensor_ir::NodeId;
using tensor_ir::Shape;
using tensor_ir::TensorDType;
using tensor_ir::TensorExecutionPlan;
using tensor_ir::TensorIr;

// A region kernel appended to the program: its root and its buffer inputs.
struct RegionSpec {
  NodeId output;
  std::vector<NodeId> inputs;
};

struct PlanCase {
  std::string name;
  std::function<TensorExecutionPlan(TensorDType)> plan;
  std::vector<RegionSpec> regions;
  // The unit is the single fused kernel instead of the per-node program.
  bool single_fused = false;
  std::vector<std::string> expected_kernels;

  std::string source(TensorDType dtype) const {
    TensorExecutionPlan p = plan(dtype);
    if (single_fused) return tensor_ir::cuda_source(p);
    std::string text = tensor_ir::cuda::cuda_program_source(p, {});
    for (const RegionSpec& region : regions) {
      text += tensor_ir::cuda_fusion_region_source_for(p, region.output, region.inputs);
    }
    return text;
  }
};

// Values of one input, by its name's convention.
inline std::vector<double> input_values(const std::string& name, const Shape& shape) {
  uint64_t count = tensor_ir::element_count(shape);
  std::vector<double> values(count);
  if (name.rfind("spd", 0) == 0) {
    uint64_t n = shape.back();
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t local = i % (n * n), row = local / n, col = local % n, batch = i / (n * n);
      double off = 0.25 * std::cos(static_cast<double>(row + col + batch));
      values[i] = row == col ? 2.0 + 0.5 * static_cast<double>(row + batch) : off;
    }
    return values;
  }
  for (uint64_t i = 0; i < count; ++i) {
    double t = std::sin(0.7 * static_cast<double>(i) + static_cast<double>(name.size()));
    if (name.rfind("pos", 0) == 0) {
      values[i] = 1.5 + t;
    } else if (name.rfind("unit", 0) == 0) {
      values[i] = 0.9 * t;
    } else {
      values[i] = 2.0 * t;
    }
  }
  return values;
}

inline TensorExecutionPlan over(const TensorIr& g, NodeId output) {
  return ::karvel::testing::plan_over(g, {output});
}

inline std::vector<PlanCase> plan_cases() {
  using tensor_ir::BinaryMathKind;
  using tensor_ir::CholeskyAdKind;
  using tensor_ir::TensorComparison;
  using tensor_ir::TensorExtremum;
  using tensor_ir::UnaryMathKind;
  std::vector<PlanCase> cases;

  cases.push_back({"elementwise",
                   [](TensorDType d) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3}, d);
                     NodeId y = g.input_typed("y", {3}, d);
                     NodeId pos = g.input_typed("pos", {2, 3}, d);
                     NodeId unit = g.input_typed("unit", {2, 1}, d);
                     NodeId last = g.add(x, y);
                     last = g.sub(last, x);
                     last = g.mul(x, y);
                     last = g.div(x, pos);
                     last = g.greater(x, y);
                     for (int k = 0; k < 6; ++k) {
                       last = g.compare(x, y, static_cast<TensorComparison>(k));
                     }
                     last = g.where_select(g.greater(x, y), x, pos);
                     last = g.sqrt(pos);
                     last = g.sqrt_derivative(pos, 2);
                     last = g.powi(x, 3);
                     for (int k = 0; k < tensor_ir::kUnaryMathKindCount; ++k) {
                       auto kind = static_cast<UnaryMathKind>(k);
                       NodeId operand = x;
                       if (kind == UnaryMathKind::Log || kind == UnaryMathKind::Log2 ||
                           kind == UnaryMathKind::Log10 || kind == UnaryMathKind::Log1p) {
                         operand = pos;
                       } else if (kind == UnaryMathKind::Arcsin || kind == UnaryMathKind::Arccos ||
                                  kind == UnaryMathKind::Arctanh) {
                         operand = unit;
                       } else if (kind == UnaryMathKind::Arccosh) {
                         operand = g.add(pos, g.scalar_constant(1.0));
                       }
                       last = g.unary_math(operand, kind);
                     }
                     last = g.pow(pos, x);
                     last = g.atan2(x, y);
                     last = g.fmod(x, y);
                     last = g.mul(g.exp(g.add(g.mul(x, g.scalar_constant(0.1)), y)),
                                  g.scalar_constant(0.25));
                     return over(g, last);
                   },
                   {},
                   false,
                   {"karvel_transpose_copy", "karvel_lu_slogdet", "karvel_svd_signs", "karvel_sgd",
                    "karvel_device_adam"}});

  cases.push_back({"reductions",
                   [](TensorDType d) {
                     TensorIr g;
                     NodeId small = g.input_typed("small", {2, 3, 4}, d);
                     NodeId wide = g.input_typed("wide", {2, 300}, d);
                     NodeId last = g.sum(small);
                     last = g.mean(wide);
                     last = g.sum_axis(small, 1);
                     last = g.mean_axis(small, 2);
                     last = g.extremum_axis(small, 0, TensorExtremum::Max);
                     last = g.extremum_axis(small, 2, TensorExtremum::Min);
                     last = g.sum_axis(wide, 1);
                     last = g.mean_axis(wide, 1);
                     last = g.extremum_axis(wide, 1, TensorExtremum::Max);
                     last = g.extremum_axis(wide, 1, TensorExtremum::Min);
                     return over(g, last);
                   },
                   {},
                   false,
                   {}});

  cases.push_back({"movement",
                   [](TensorDType d) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3, 4}, d);
                     NodeId m = g.input_typed("m", {3, 3}, d);
                     NodeId v = g.input_typed("v", {4}, d);
                     NodeId u = g.input_typed("u", {3, 3, 4}, d);
                     NodeId last = g.broadcast_to(v, {3, 4});
                     last = g.transpose(x, std::vector<int64_t>{2, 0, 1});
                     last = g.triangular(m, true);
                     last = g.triangular(m, false);
                     last = g.slice(x, 1, 1, 2);
                     last = g.pad_slice(x, {2, 5, 4}, 1, 1);
                     last = g.concat({x, u}, 0);
                     auto indices = ::karvel::testing::index_list({2, 0, 2});
                     last = g.gather(x, indices, 1);
                     last = g.scatter_add(g.mul(u, g.scalar_constant(0.5)), u, indices, 0);
                     last = g.cumsum(x, 1, false);
                     last = g.cumsum(x, 2, true);
                     return over(g, last);
                   },
                   {},
                   false,
                   {}});

  cases.push_back({"matmul",
                   [](TensorDType d) {
                     TensorIr g;
                     NodeId a = g.input_typed("a", {40, 33}, d);
                     NodeId b = g.input_typed("b", {33, 36}, d);
                     NodeId c = g.input_typed("c", {2, 3, 4, 5}, d);
                     NodeId e = g.input_typed("e", {3, 5, 2}, d);
                     NodeId last = g.matmul(a, b);
                     last = g.matmul(c, e);
                     last = g.matmul(g.input_typed("f", {3, 4}, d), g.input_typed("h", {4, 2}, d));
                     return over(g, last);
                   },
                   {},
                   false,
                   {}});

  cases.push_back({"cholesky",
                   [](TensorDType d) {
                     TensorIr g;
                     NodeId a = g.input_typed("spd", {2, 3, 3}, d);
                     NodeId t1 = g.input_typed("t1", {2, 3, 3}, d);
                     NodeId t2 = g.input_typed("t2", {2, 3, 3}, d);
                     NodeId t3 = g.input_typed("t3", {2, 3, 3}, d);
                     NodeId last = g.cholesky(a);
                     last = g.cholesky_ad({a, t1}, CholeskyAdKind::Jvp);
                     last = g.cholesky_ad({a, t1}, CholeskyAdKind::Vjp);
                     last = g.cholesky_ad({a, t1, t2, t3}, CholeskyAdKind::Mixed);
                     last = g.cholesky_ad({a, t1, t2, t3}, CholeskyAdKind::VjpJvp);
                     return over(g, last);
                   },
                   {},
                   false,
                   {}});

  // A chain run as fusion region kernels appended to its program.
  cases.push_back({"fusion_regions",
                   [](TensorDType d) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3}, d);          // 0
                     NodeId y = g.input_typed("y", {3}, d);             // 1
                     NodeId s = g.mul(x, y);                            // 2
                     NodeId t = g.where_select(g.greater(s, x), s, y);  // 3, 4
                     NodeId r = g.powi(g.sqrt(g.add(t, t)), 3);         // 5, 6, 7
                     return over(g, g.sum(r));                          // 8
                   },
                   {{7, {4}}, {4, {0, 1, 2}}},
                   false,
                   {"karvel_fused_region_7", "karvel_fused_region_4"}});

  cases.push_back({"single_fused",
                   [](TensorDType d) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3}, d);
                     NodeId y = g.input_typed("y", {3}, d);
                     g.input_typed("unused", {1}, d);
                     NodeId z = g.where_select(g.compare(x, y, TensorComparison::LessEqual),
                                               g.unary_math(x, UnaryMathKind::Round),
                                               g.pow(g.sqrt(g.mul(y, y)), x));
                     TensorExecutionPlan p = over(g, z);
                     p.fused_elementwise_output = true;
                     return p;
                   },
                   {},
                   true,
                   {"karvel_fused_elementwise"}});
  return cases;
}

// ---- Device loops ----
// Plans whose loop nodes lower to device kernels: fori (with captures of
// every broadcast kind), its forward mode, and scans (output lanes wider than
// the carry, equal-lane reshapes, and the packed halves of a [2, ...] carry).
// Body inputs take the plan's dtype; the loop index arrives as a float64
// scalar and is cast.

// The loop body over the carry "c" and the index "i"; captures "w" (carry
// shape), "v" (a row) and "s" (a scalar), all kept in the body plan.
inline NodeId loop_case_body(TensorIr& g, NodeId c, NodeId i, TensorDType d, const Shape& carry) {
  NodeId w = g.input_typed("w", carry, d);
  NodeId v = g.input_typed("v", {carry.back()}, d);
  NodeId s = g.input_typed("s", {}, d);
  NodeId step = g.div(g.cast(i, d), g.scalar_constant(8.0));
  NodeId damped = g.mul(c, g.scalar_constant(0.5));
  NodeId wave = g.mul(g.tanh(g.mul(w, c)), v);
  NodeId kick =
      g.where_select(g.greater(c, v), g.mul(g.powi(c, 2), g.scalar_constant(0.1)), g.sub(s, step));
  return g.add(g.add(damped, wave), g.mul(kick, g.scalar_constant(0.25)));
}

inline tensor_ir::TensorForiExecutionPlan loop_case_fori(TensorDType d, const Shape& carry) {
  TensorIr body;
  NodeId c = body.input_typed("c", carry, d);
  NodeId i = body.input_typed("i", {}, TensorDType::F64);
  NodeId next = loop_case_body(body, c, i, d, carry);
  return tensor_ir::TensorForiExecutionPlan::create(1, 6, over(body, next), "c", "i");
}

inline tensor_ir::TensorCaptureList loop_case_captures(TensorIr& g, TensorDType d,
                                                       const Shape& carry,
                                                       const std::string& prefix = "") {
  // Listed out of name order, so capture positions differ from name order.
  NodeId s = g.input_typed(prefix + "s", {}, d);
  NodeId w = g.input_typed(prefix + "w", carry, d);
  NodeId v = g.input_typed(prefix + "v", {carry.back()}, d);
  return {{"s", s}, {"w", w}, {"v", v}};
}

inline std::vector<PlanCase> loop_plan_cases() {
  std::vector<PlanCase> cases;
  cases.push_back({"fori_loop",
                   [](TensorDType d) {
                     TensorIr g;
                     Shape carry{2, 3};
                     NodeId x = g.input_typed("x", carry, d);
                     auto captures = loop_case_captures(g, d, carry);
                     NodeId loop = g.fori(x, loop_case_fori(d, carry), captures);
                     return over(g, loop);
                   },
                   {},
                   false,
                   {"karvel_node_4"}});

  cases.push_back({"fori_jvp",
                   [](TensorDType d) {
                     TensorIr g;
                     Shape carry{2, 3};
                     NodeId x = g.input_typed("x", carry, d);
                     NodeId xt = g.input_typed("unit_x", carry, d);
                     auto captures = loop_case_captures(g, d, carry);
                     auto tangents = loop_case_captures(g, d, carry, "unit_");
                     NodeId loop = g.fori_jvp(x, xt, loop_case_fori(d, carry), captures, tangents);
                     return over(g, loop);
                   },
                   {},
                   false,
                   {"karvel_node_8"}});

  // Every elementwise formula a device loop may use, each on an operand kept
  // in its domain, summed into the next carry.
  cases.push_back(
      {"fori_formulas",
       [](TensorDType d) {
         using tensor_ir::TensorComparison;
         using tensor_ir::UnaryMathKind;
         TensorIr body;
         Shape carry{2, 2};
         NodeId c = body.input_typed("c", carry, d);
         NodeId i = body.input_typed("i", {}, TensorDType::F64);
         NodeId p = body.input_typed("p", carry, d);
         auto k = [&](double v) { return body.scalar_constant(v); };
         NodeId u = body.tanh(c);  // in (-1, 1)
         NodeId positive = body.add(body.mul(u, u), p);
         NodeId terms = body.mul(u, k(0.5));
         auto add = [&](NodeId term) { terms = body.add(terms, body.mul(term, k(0.01))); };
         for (int kind = 0; kind < tensor_ir::kUnaryMathKindCount; ++kind) {
           auto math = static_cast<UnaryMathKind>(kind);
           if (math == UnaryMathKind::Erfc) continue;
           NodeId operand = u;
           if (math == UnaryMathKind::Log || math == UnaryMathKind::Log2 ||
               math == UnaryMathKind::Log10 || math == UnaryMathKind::Log1p) {
             operand = positive;
           } else if (math == UnaryMathKind::Arcsin || math == UnaryMathKind::Arccos ||
                      math == UnaryMathKind::Arctanh) {
             operand = body.mul(u, k(0.9));
           } else if (math == UnaryMathKind::Arccosh) {
             operand = body.add(positive, k(1.0));
           }
           add(body.unary_math(operand, math));
         }
         add(body.pow(positive, u));
         add(body.atan2(u, positive));
         add(body.fmod(positive, k(0.75)));
         add(body.sqrt(positive));
         add(body.sqrt_derivative(positive, 2));
         add(body.powi(u, 3));
         add(body.div(u, positive));
         add(body.sub(positive, body.cast(i, d)));
         for (int kind = 0; kind < 6; ++kind) {
           add(body.compare(u, p, static_cast<TensorComparison>(kind)));
         }
         add(body.where_select(body.greater(u, k(0.0)), positive, u));
         add(body.stop_gradient(body.reshape(u, carry)));
         auto plan = tensor_ir::TensorForiExecutionPlan::create(0, 3, over(body, terms), "c", "i");
         TensorIr g;
         NodeId x = g.input_typed("x", carry, d);
         NodeId pos = g.input_typed("pos", carry, d);
         return over(g, g.fori(x, plan, {{"p", pos}}));
       },
       {},
       false,
       {"karvel_node_2"}});

  // No step runs: the kernels store the initial carry.
  cases.push_back({"fori_empty_range",
                   [](TensorDType d) {
                     TensorIr body;
                     NodeId c = body.input_typed("c", {}, d);
                     NodeId i = body.input_typed("i", {}, TensorDType::F64);
                     auto plan = tensor_ir::TensorForiExecutionPlan::create(
                         3, 3, over(body, body.add(c, body.cast(i, d))), "c", "i");
                     TensorIr g;
                     return over(g, g.fori(g.input_typed("x", {}, d), plan, {}));
                   },
                   {},
                   false,
                   {"karvel_node_1"}});

  cases.push_back(
      {"scan_wide_output",
       [](TensorDType d) {
         TensorIr body;
         Shape carry{3};
         NodeId c = body.input_typed("c", carry, d);
         NodeId i = body.input_typed("i", {}, TensorDType::F64);
         NodeId next = loop_case_body(body, c, i, d, carry);
         NodeId out = body.sub(body.broadcast_to(body.mul(c, c), {2, 3}), body.input_node_id("v"));
         auto plan = tensor_ir::TensorScanExecutionPlan::create(
             2, 6, ::karvel::testing::plan_over(body, {next, out}), "c", "i");
         TensorIr g;
         NodeId x = g.input_typed("x", carry, d);
         auto captures = loop_case_captures(g, d, carry);
         auto [final_carry, outputs] = g.scan(x, plan, captures);
         return ::karvel::testing::plan_over(g, {final_carry, outputs});
       },
       {},
       false,
       {"karvel_node_4", "karvel_node_5"}});

  cases.push_back(
      {"scan_equal_lanes",
       [](TensorDType d) {
         TensorIr body;
         Shape carry{2, 3};
         NodeId c = body.input_typed("c", carry, d);
         NodeId i = body.input_typed("i", {}, TensorDType::F64);
         NodeId s = body.input_typed("s", {}, d);
         NodeId turned = body.reshape(c, {3, 2});
         NodeId next = body.reshape(body.add(body.mul(turned, s), body.cast(i, d)), {2, 3});
         NodeId out = body.sin(turned);
         auto plan = tensor_ir::TensorScanExecutionPlan::create(
             0, 3, ::karvel::testing::plan_over(body, {next, out}), "c", "i");
         TensorIr g;
         NodeId x = g.input_typed("x", carry, d);
         NodeId scale = g.input_typed("unit", {}, d);
         auto [final_carry, outputs] = g.scan(x, plan, {{"s", scale}});
         return ::karvel::testing::plan_over(g, {final_carry, outputs});
       },
       {},
       false,
       {"karvel_node_2", "karvel_node_3"}});

  cases.push_back({"scan_packed_halves",
                   [](TensorDType d) {
                     TensorIr body;
                     Shape carry{2, 3};
                     NodeId c = body.input_typed("c", carry, d);
                     NodeId i = body.input_typed("i", {}, TensorDType::F64);
                     NodeId w = body.input_typed("w", carry, d);
                     NodeId v = body.input_typed("v", {3}, d);
                     NodeId low = body.slice(c, 0, 0, 1);
                     NodeId high = body.slice(c, 0, 1, 1);
                     NodeId first = body.add(body.mul(high, body.scalar_constant(0.5)), v);
                     NodeId second = body.sub(body.mul(low, body.cos(high)), body.cast(i, d));
                     NodeId next = body.concat({first, second}, 0);
                     NodeId out = body.broadcast_to(body.mul(c, w), {4, 2, 3});
                     auto plan = tensor_ir::TensorScanExecutionPlan::create(
                         0, 4, ::karvel::testing::plan_over(body, {next, out}), "c", "i");
                     TensorIr g;
                     NodeId x = g.input_typed("x", carry, d);
                     NodeId wv = g.input_typed("w", carry, d);
                     NodeId vv = g.input_typed("v", {3}, d);
                     auto [final_carry, outputs] = g.scan(x, plan, {{"v", vv}, {"w", wv}});
                     return ::karvel::testing::plan_over(g, {final_carry, outputs});
                   },
                   {},
                   false,
                   {"karvel_node_3", "karvel_node_4"}});
  return cases;
}

// Reverse-mode and forward-over-reverse loop nodes, alone and in groups, with
// broadcast and carry-shaped captures, equal and broadcast scan outputs, and
// loops long enough for checkpoints. The loop bodies are float64 whatever the
// precision asked (the device text does not depend on it). Kept apart from
// `plan_cases` while the emulated node runner has no launch for loop nodes.
inline std::vector<PlanCase> reverse_loop_plan_cases() {
  namespace fx = tensor_ir::cuda::loop_vjp_testing;
  using tensor_ir::TensorForiVjpTarget;
  using tensor_ir::TensorScanVjpTarget;
  using F = TensorDType;
  std::vector<PlanCase> cases;
  cases.push_back(
      {"fori_vjp_loops",
       [](TensorDType) {
         TensorIr g;
         NodeId x = g.input_typed("x", {2, 3}, F::F64);        // 0
         NodeId cot = g.input_typed("cot", {2, 3}, F::F64);    // 1
         NodeId w = g.input_typed("w", {3}, F::F64);           // 2
         NodeId b = g.input_typed("b", {2, 3}, F::F64);        // 3
         NodeId s = g.input_typed("s", {}, F::F64);            // 4
         NodeId full = g.input_typed("full", {2, 3}, F::F64);  // 5
         tensor_ir::TensorCaptureList captures = {{"w", w}, {"b", b}, {"s", s}};
         auto plan = fx::fori_broadcast_plan(0, 3);
         g.fori_vjp(x, cot, plan, captures, TensorForiVjpTarget::carry(), 1);        // 6
         g.fori_vjp(x, cot, plan, captures, TensorForiVjpTarget::external("w"), 2);  // 7
         g.fori_vjp(x, cot, plan, captures, TensorForiVjpTarget::carry(), 2);        // 8
         g.fori_vjp(x, cot, plan, captures, TensorForiVjpTarget::external("s"), 2);  // 9
         auto long_plan = fx::fori_same_shape_plan(0, 12);
         g.fori_vjp(x, cot, long_plan, {{"w", full}}, TensorForiVjpTarget::external("w"),
                    3);  // 10
         auto second = tensor_ir::TensorForiVjpJvpExecutionPlan::create(long_plan, "ns");
         tensor_ir::TensorForiVjpJvpBindings bindings{{{"w", full}}, {{"w", b}}, x, x, cot, cot};
         g.fori_vjp_jvp(second, bindings, TensorForiVjpTarget::carry(), 4);  // 11
         NodeId last = g.fori_vjp_jvp(second, bindings, TensorForiVjpTarget::external("w"), 5);
         return over(g, last);  // 12
       },
       {},
       false,
       {"karvel_node_6", "karvel_node_7", "karvel_node_10", "karvel_node_11", "karvel_node_12"}});
  cases.push_back(
      {"scan_vjp_loops",
       [](TensorDType) {
         TensorIr g;
         NodeId x = g.input_typed("x", {2, 3}, F::F64);                    // 0
         NodeId cot = g.input_typed("cot", {2, 3}, F::F64);                // 1
         NodeId w = g.input_typed("w", {3}, F::F64);                       // 2
         NodeId s = g.input_typed("s", {}, F::F64);                        // 3
         NodeId stacked = g.input_typed("stacked", {3, 2, 3}, F::F64);     // 4
         NodeId v = g.input_typed("v", {3}, F::F64);                       // 5
         NodeId wide = g.input_typed("wide", {3, 2, 3}, F::F64);           // 6
         NodeId full = g.input_typed("full", {2, 3}, F::F64);              // 7
         NodeId long_stacked = g.input_typed("long", {12, 2, 3}, F::F64);  // 8
         tensor_ir::TensorCaptureList captures = {{"w", w}, {"s", s}};
         auto equal = fx::scan_equal_plan(0, 3);
         tensor_ir::TensorScanVjpBindings bindings{captures, x, cot, stacked};
         g.scan_vjp(equal, bindings, TensorScanVjpTarget::carry(), 1);        // 9
         g.scan_vjp(equal, bindings, TensorScanVjpTarget::external("s"), 2);  // 10
         g.scan_vjp(equal, bindings, TensorScanVjpTarget::external("w"), 2);  // 11
         g.scan_vjp(equal, bindings, TensorScanVjpTarget::carry(), 2);        // 12
         auto broadcast = fx::scan_broadcast_plan(0, 3);
         tensor_ir::TensorScanVjpBindings gathered{{{"w", v}}, v, v, wide};
         g.scan_vjp(broadcast, gathered, TensorScanVjpTarget::external("w"), 3);  // 13
         g.scan_vjp(broadcast, gathered, TensorScanVjpTarget::carry(), 4);        // 14
         g.scan_vjp(broadcast, gathered, TensorScanVjpTarget::external("w"), 4);  // 15
         auto long_plan = fx::scan_equal_plan(0, 12, {2, 3});
         g.scan_vjp(long_plan, {{{"w", full}, {"s", s}}, x, cot, long_stacked},
                    TensorScanVjpTarget::external("w"), 5);  // 16
         auto second = tensor_ir::TensorScanVjpJvpExecutionPlan::create(equal, "ns");
         tensor_ir::TensorScanVjpJvpBindings both{captures, captures, x,       x,
                                                  cot,      cot,      stacked, stacked};
         g.scan_vjp_jvp(second, both, TensorScanVjpTarget::external("w"), 6);  // 17
         g.scan_vjp_jvp(second, both, TensorScanVjpTarget::carry(), 6);        // 18
         auto direct = tensor_ir::TensorScanVjpJvpExecutionPlan::create(broadcast, "ns");
         tensor_ir::TensorScanVjpJvpBindings direct_both{{{"w", v}}, {{"w", v}}, v,    v,
                                                         v,          v,          wide, wide};
         NodeId last = g.scan_vjp_jvp(direct, direct_both, TensorScanVjpTarget::carry(), 7);
         return over(g, last);  // 19
       },
       {},
       false,
       {"karvel_node_9", "karvel_node_10", "karvel_node_13", "karvel_node_14", "karvel_node_16",
        "karvel_node_17", "karvel_node_19"}});
  return cases;
}

}  // namespace karvel::cuda_testing
