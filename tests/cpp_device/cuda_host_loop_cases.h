#pragma once
// Loop plans whose loop nodes run host-driven on CUDA: every body holds a
// reduction (which no device-loop kernel takes), so each loop kind, and each
// derivative form, goes through the host-driven road. `n` is the trip count.
// Every execution in these tests goes through `checked`.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../cpp/test_util.h"
#include "cuda_loops_device_support.h"

#include "tensor_ir/cuda_host_loop/host_loop.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::cuda_testing::host_loops {

using ::karvel::testing::plan_over;
using tensor_ir::NodeId;
using tensor_ir::TensorDType;

// Runs one execution (of a plan, a loop or a region) and checks that nothing
// fell back silently: a region that starts allocating or synchronising while
// it is recorded has its capture invalidated by the driver, and the loop then
// runs it directly with the same results, so only the emulator's counter and
// fault show it. Checked when `run` returns or throws.
template <typename Run>
decltype(auto) checked(Run&& run) {
  struct Check {
    long long invalidated = karvel_emu_counter("capture_invalidated");
    std::string fault = karvel_emu_last_fault();
    ~Check() {
      EXPECT_EQ(karvel_emu_counter("capture_invalidated"), invalidated)
          << "a capture was invalidated: a region fell back to direct runs";
      EXPECT_EQ(karvel_emu_last_fault(), fault) << "the emulator recorded a fault";
    }
  } check;
  return std::forward<Run>(run)();
}

// c' = c * w * 0.5 + sin(c) * (sum(c) * 0.05) + i * 0.01, c of shape [2, 3].
inline tensor_ir::TensorExecutionPlan fori_body(TensorDType d) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, d);
  NodeId i = g.input_typed("i", {}, d);
  NodeId w = g.input_typed("w", {3}, d);
  NodeId step = g.mul(g.mul(c, w), g.scalar_constant(0.5));
  NodeId mixed = g.mul(g.sin(c), g.mul(g.sum(c), g.scalar_constant(0.05)));
  NodeId next = g.add(g.add(step, mixed), g.mul(i, g.scalar_constant(0.01)));
  return plan_over(g, {next});
}

inline tensor_ir::TensorForiExecutionPlan fori_plan(TensorDType d, uint64_t n) {
  return tensor_ir::TensorForiExecutionPlan::create(2, 2 + n, fori_body(d), "c", "i");
}

// Carry as above; the step output is c * w + sum(c) * i, of the carry's shape.
inline tensor_ir::TensorScanExecutionPlan scan_plan(TensorDType d, uint64_t n) {
  TensorIr g;
  NodeId c = g.input_typed("c", {2, 3}, d);
  NodeId i = g.input_typed("i", {}, d);
  NodeId w = g.input_typed("w", {3}, d);
  NodeId next = g.add(g.mul(g.mul(c, w), g.scalar_constant(0.5)),
                      g.mul(g.sin(c), g.mul(g.sum(c), g.scalar_constant(0.05))));
  NodeId out = g.add(g.mul(c, w), g.mul(g.sum(c), i));
  return tensor_ir::TensorScanExecutionPlan::create(1, 1 + n, plan_over(g, {next, out}), "c", "i");
}

struct LoopCase {
  std::string name;
  std::function<tensor_ir::TensorExecutionPlan(TensorDType, uint64_t)> plan;
  bool scan;  // a scan needs at least one step
};

inline std::vector<LoopCase> loop_cases() {
  std::vector<LoopCase> cases;
  cases.push_back({"fori",
                   [](TensorDType d, uint64_t n) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3}, d);
                     NodeId w = g.input_typed("w", {3}, d);
                     return plan_over(g, {g.fori(x, fori_plan(d, n), {{"w", w}})});
                   },
                   false});
  cases.push_back(
      {"fori_jvp",
       [](TensorDType d, uint64_t n) {
         TensorIr g;
         NodeId x = g.input_typed("x", {2, 3}, d);
         NodeId xt = g.input_typed("xt", {2, 3}, d);
         NodeId w = g.input_typed("w", {3}, d);
         NodeId wt = g.input_typed("wt", {3}, d);
         return plan_over(g, {g.fori_jvp(x, xt, fori_plan(d, n), {{"w", w}}, {{"w", wt}})});
       },
       false});
  cases.push_back({"fori_vjp",
                   [](TensorDType d, uint64_t n) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3}, d);
                     NodeId cot = g.input_typed("cot", {2, 3}, d);
                     NodeId w = g.input_typed("w", {3}, d);
                     auto plan = fori_plan(d, n);
                     NodeId a = g.fori_vjp(x, cot, plan, {{"w", w}},
                                           tensor_ir::TensorForiVjpTarget::carry(), 1);
                     NodeId b = g.fori_vjp(x, cot, plan, {{"w", w}},
                                           tensor_ir::TensorForiVjpTarget::external("w"), 1);
                     return plan_over(g, {a, b});
                   },
                   false});
  cases.push_back(
      {"fori_vjp_jvp",
       [](TensorDType d, uint64_t n) {
         TensorIr g;
         NodeId x = g.input_typed("x", {2, 3}, d);
         NodeId xt = g.input_typed("xt", {2, 3}, d);
         NodeId cot = g.input_typed("cot", {2, 3}, d);
         NodeId cott = g.input_typed("cott", {2, 3}, d);
         NodeId w = g.input_typed("w", {3}, d);
         NodeId wt = g.input_typed("wt", {3}, d);
         auto plan = tensor_ir::TensorForiVjpJvpExecutionPlan::create(fori_plan(d, n), "ns");
         tensor_ir::TensorForiVjpJvpBindings b{{{"w", w}}, {{"w", wt}}, x, xt, cot, cott};
         NodeId first = g.fori_vjp_jvp(plan, b, tensor_ir::TensorForiVjpTarget::carry(), 1);
         NodeId second = g.fori_vjp_jvp(plan, b, tensor_ir::TensorForiVjpTarget::external("w"), 1);
         return plan_over(g, {first, second});
       },
       false});
  cases.push_back({"scan",
                   [](TensorDType d, uint64_t n) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3}, d);
                     NodeId w = g.input_typed("w", {3}, d);
                     auto [carry, outputs] = g.scan(x, scan_plan(d, n), {{"w", w}});
                     return plan_over(g, {carry, outputs});
                   },
                   true});
  cases.push_back({"scan_vjp",
                   [](TensorDType d, uint64_t n) {
                     TensorIr g;
                     NodeId x = g.input_typed("x", {2, 3}, d);
                     NodeId cot = g.input_typed("cot", {2, 3}, d);
                     NodeId w = g.input_typed("w", {3}, d);
                     NodeId stacked = g.input_typed("stacked", {n, 2, 3}, d);
                     auto plan = scan_plan(d, n);
                     tensor_ir::TensorScanVjpBindings b{{{"w", w}}, x, cot, stacked};
                     NodeId first = g.scan_vjp(plan, b, tensor_ir::TensorScanVjpTarget::carry(), 1);
                     NodeId second =
                         g.scan_vjp(plan, b, tensor_ir::TensorScanVjpTarget::external("w"), 1);
                     return plan_over(g, {first, second});
                   },
                   true});
  cases.push_back(
      {"scan_vjp_jvp",
       [](TensorDType d, uint64_t n) {
         TensorIr g;
         NodeId x = g.input_typed("x", {2, 3}, d);
         NodeId xt = g.input_typed("xt", {2, 3}, d);
         NodeId cot = g.input_typed("cot", {2, 3}, d);
         NodeId cott = g.input_typed("cott", {2, 3}, d);
         NodeId w = g.input_typed("w", {3}, d);
         NodeId wt = g.input_typed("wt", {3}, d);
         NodeId stacked = g.input_typed("stacked", {n, 2, 3}, d);
         NodeId stackedt = g.input_typed("stackedt", {n, 2, 3}, d);
         auto plan = tensor_ir::TensorScanVjpJvpExecutionPlan::create(scan_plan(d, n), "ns");
         tensor_ir::TensorScanVjpJvpBindings b{{{"w", w}}, {{"w", wt}}, x,       xt,
                                               cot,        cott,        stacked, stackedt};
         NodeId first = g.scan_vjp_jvp(plan, b, tensor_ir::TensorScanVjpTarget::carry(), 1);
         NodeId second = g.scan_vjp_jvp(plan, b, tensor_ir::TensorScanVjpTarget::external("w"), 1);
         return plan_over(g, {first, second});
       },
       true});
  return cases;
}

// carry' = carry * 2 while sum(carry * carry) < s: the predicate reduces, the
// body is elementwise. Returns the plan; `limit_for` gives the s that makes
// the loop run n times from x.
inline tensor_ir::TensorExecutionPlan while_plan(TensorDType d) {
  TensorIr p;
  NodeId pc = p.input_typed("c", {2, 3}, d);
  NodeId ps = p.input_typed("s", {}, d);
  NodeId test = p.compare(p.sum(p.mul(pc, pc)), ps, tensor_ir::TensorComparison::Less);
  TensorIr b;
  NodeId bc = b.input_typed("c", {2, 3}, d);
  NodeId next = b.mul(bc, b.scalar_constant(2.0));
  auto loop =
      tensor_ir::TensorWhileExecutionPlan::create(plan_over(p, {test}), plan_over(b, {next}), "c");
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 3}, d);
  NodeId s = g.input_typed("s", {}, d);
  return plan_over(g, {g.while_loop(x, std::move(loop), {{"s", s}})});
}

}  // namespace karvel::cuda_testing::host_loops
