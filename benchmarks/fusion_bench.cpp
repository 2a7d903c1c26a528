// A chain of eight element-wise operations over 1M elements, evaluated as a
// compiled plan with its fused region and as the same plan with fusion off.
// Run by hand (make bench). BM_FusionSpeedup times both roads back to back and
// reports their ratio as the counter `speedup` (unfused time / fused time).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tensor_ir/fusion/fusion.h"
#include "tensor_ir/plan.h"

namespace {

using karvel::tensor_ir::DynamicTensor;
using karvel::tensor_ir::NodeId;
using karvel::tensor_ir::TensorDType;
using karvel::tensor_ir::TensorExecutionPlan;
using karvel::tensor_ir::TensorIr;
using karvel::tensor_ir::TensorValueMap;

constexpr uint64_t kElements = uint64_t{1} << 20;

// ((((((x * 1.5 + 0.25) * x - 0.5) * 0.75 + x) ^ 2) + 1): eight operations,
// no NaN anywhere, so the fused program never falls back.
TensorExecutionPlan chain_plan(TensorDType dtype) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {kElements}, dtype);
  NodeId t = ir.mul(x, ir.scalar_constant(1.5));
  t = ir.add(t, ir.scalar_constant(0.25));
  t = ir.mul(t, x);
  t = ir.sub(t, ir.scalar_constant(0.5));
  t = ir.mul(t, ir.scalar_constant(0.75));
  t = ir.add(t, x);
  t = ir.mul(t, t);
  t = ir.add(t, ir.scalar_constant(1.0));
  return karvel::tensor_ir::compile_cpu(ir, t);
}

TensorValueMap chain_inputs(TensorDType dtype) {
  std::vector<double> data(kElements);
  for (uint64_t i = 0; i < kElements; ++i) data[i] = static_cast<double>(i % 1000) / 1000.0;
  TensorValueMap inputs;
  inputs.emplace("x", DynamicTensor({kElements}, std::move(data)).into_dtype(dtype));
  return inputs;
}

TensorExecutionPlan without_fusion(TensorExecutionPlan plan) {
  plan.cpu_fusion.reset();
  return plan;
}

void run_plan(benchmark::State& state, TensorDType dtype, bool fused) {
  TensorExecutionPlan plan = chain_plan(dtype);
  if (!fused) plan = without_fusion(plan);
  const TensorValueMap inputs = chain_inputs(dtype);
  for (auto _ : state) benchmark::DoNotOptimize(plan.evaluate(inputs));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
  state.counters["regions"] = plan.cpu_fusion ? plan.cpu_fusion->regions.size() : 0;
}

void BM_ChainFusedF32(benchmark::State& state) {
  run_plan(state, TensorDType::F32, true);
}
void BM_ChainUnfusedF32(benchmark::State& state) {
  run_plan(state, TensorDType::F32, false);
}
void BM_ChainFusedF64(benchmark::State& state) {
  run_plan(state, TensorDType::F64, true);
}
void BM_ChainUnfusedF64(benchmark::State& state) {
  run_plan(state, TensorDType::F64, false);
}

// Both roads timed alternately; the ratio is the figure to watch (aim >= 2).
void BM_FusionSpeedup(benchmark::State& state) {
  const TensorDType dtype = state.range(0) == 32 ? TensorDType::F32 : TensorDType::F64;
  const TensorExecutionPlan fused = chain_plan(dtype);
  const TensorExecutionPlan unfused = without_fusion(fused);
  const TensorValueMap inputs = chain_inputs(dtype);
  using Clock = std::chrono::steady_clock;
  Clock::duration fused_time{}, unfused_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(fused.evaluate(inputs));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(unfused.evaluate(inputs));
    auto t2 = Clock::now();
    fused_time += t1 - t0;
    unfused_time += t2 - t1;
  }
  const double f = std::chrono::duration<double>(fused_time).count();
  const double u = std::chrono::duration<double>(unfused_time).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["fused_ms"] = 1e3 * f / n;
  state.counters["unfused_ms"] = 1e3 * u / n;
  state.counters["speedup"] = f > 0 ? u / f : 0.0;
}

BENCHMARK(BM_ChainFusedF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainUnfusedF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainFusedF64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainUnfusedF64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FusionSpeedup)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
