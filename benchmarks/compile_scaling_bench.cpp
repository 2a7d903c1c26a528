// Plan compilation time against graph size, for graph shapes that once made
// a compiler pass quadratic. Each case runs at N and 10 N nodes; a linear pass
// shows about ten times the time for ten times the nodes, and the fitted
// complexity line (`_BigO`) reads N. Run by hand (make bench); the graph is
// built outside the timed loop, only compile_cpu is timed. At the larger
// sizes the time grows by 13 to 20 times while the instructions executed grow
// by 10 (callgrind): the passes' hash tables outgrow the caches. A pass that
// turned quadratic again would show a hundredfold.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"

namespace {

using karvel::tensor_ir::DynamicTensor;
using karvel::tensor_ir::NodeId;
using karvel::tensor_ir::TensorDType;
using karvel::tensor_ir::TensorIr;

// A float32 chain (y * c, y - c alternating) read by a sine, which cannot run
// on floats: every float32 form of the chain is given up, from the end back.
TensorIr narrow_chain(int64_t nodes) {
  TensorIr ir;
  NodeId y = ir.input_typed("x", {64}, TensorDType::F32);
  const NodeId c = ir.scalar_constant(1.25);
  for (int64_t i = 0; i < nodes / 2; ++i) y = i % 2 == 0 ? ir.mul(y, c) : ir.sub(y, c);
  ir.sin(y);
  return ir;
}

// Many small fused regions, split by a reduction after each broadcast.
TensorIr small_regions(int64_t nodes) {
  TensorIr ir;
  NodeId x = ir.input_typed("x", {4}, TensorDType::F64);
  const NodeId c = ir.scalar_constant(0.25);
  const NodeId half = ir.scalar_constant(0.5);
  while (static_cast<int64_t>(ir.node_count()) < nodes) {
    x = ir.mul(ir.sum_axis(ir.broadcast_to(ir.add(x, c), {2, 4}), 0), half);
  }
  return ir;
}

// One shared tensor constant scaled again and again, each copy folded into a
// running constant and released.
TensorIr folded_copies(int64_t nodes) {
  TensorIr ir;
  auto tensor = [](double v) {
    return std::make_shared<const DynamicTensor>(DynamicTensor({4}, {v, v + 1, v + 2, v + 3}));
  };
  NodeId x = ir.constant(tensor(0.5), false);
  const NodeId k = ir.constant(tensor(2.0), false);
  const NodeId two = ir.scalar_constant(2.0);
  while (static_cast<int64_t>(ir.node_count()) < nodes) x = ir.add(x, ir.mul(k, two));
  return ir;
}

// A division by a zero constant (left to evaluation) followed by scalar
// steps: the plan keeps them all, and the fused program folds every one.
TensorIr unfolded_scalars(int64_t nodes) {
  TensorIr ir;
  NodeId y = ir.div(ir.scalar_constant(1.0), ir.scalar_constant(0.0));
  const NodeId c = ir.scalar_constant(0.75);
  for (int64_t i = 0; static_cast<int64_t>(ir.node_count()) < nodes; ++i)
    y = i % 2 == 0 ? ir.mul(y, c) : ir.add(y, c);
  return ir;
}

void compile_case(benchmark::State& state, TensorIr (*build)(int64_t)) {
  const TensorIr ir = build(state.range(0));
  const NodeId output = ir.node_count() - 1;
  for (auto _ : state) benchmark::DoNotOptimize(karvel::tensor_ir::compile_cpu(ir, output));
  state.SetComplexityN(static_cast<int64_t>(ir.node_count()));
  state.counters["nodes"] = static_cast<double>(ir.node_count());
}

// Each case at its base size and ten times it. KARVEL_SCALING_DIVISOR (an
// integer, default 1) shrinks the base, to time a build where the passes
// are still quadratic without waiting for minutes.
const int kRegistered = [] {
  int64_t divisor = 1;
  if (const char* text = std::getenv("KARVEL_SCALING_DIVISOR")) divisor = std::atoll(text);
  if (divisor < 1) divisor = 1;
  const struct {
    const char* name;
    TensorIr (*build)(int64_t);
    int64_t base;
  } cases[] = {
      {"BM_CompileNarrowChain", narrow_chain, 10'000},
      {"BM_CompileSmallRegions", small_regions, 100'000},
      {"BM_CompileFoldedCopies", folded_copies, 20'000},
      {"BM_CompileUnfoldedScalars", unfolded_scalars, 40'000},
  };
  for (const auto& c : cases) {
    benchmark::RegisterBenchmark(c.name, compile_case, c.build)
        ->Arg(c.base / divisor)
        ->Arg(10 * c.base / divisor)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);
  }
  return 0;
}();

}  // namespace
