// Timings of the host kernels: the 256×256 float64 matrix product and the
// broadcasting binary kernel over one million elements. Run by hand
// (`make bench`), never in CI.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/linalg/matmul.h"

namespace {

using karvel::tensor_ir::DynamicTensor;
using karvel::tensor_ir::Shape;

// Deterministic, non-trivial values without a random number generator.
DynamicTensor ramp(Shape shape, double scale) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  std::vector<double> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<double>((i * 7919) % 1009) * scale - 1.0;
  return DynamicTensor(std::move(shape), std::move(v));
}

void BM_MatmulF64_256(benchmark::State& state) {
  const DynamicTensor a = ramp({256, 256}, 0.001);
  const DynamicTensor b = ramp({256, 256}, 0.002);
  for (auto _ : state) {
    DynamicTensor c = a.matmul(b);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 2 * 256 * 256 * 256);
}
BENCHMARK(BM_MatmulF64_256)->Unit(benchmark::kMicrosecond);

void BM_MatmulBlockF64_256(benchmark::State& state) {
  const DynamicTensor a = ramp({256, 256}, 0.001);
  const DynamicTensor b = ramp({256, 256}, 0.002);
  std::vector<double> out(256 * 256);
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0.0);
    karvel::tensor_ir::matmul_host_float_block(*a.storage().f64(), *b.storage().f64(), out,
                                               {256, 256, 256});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * 256 * 256 * 256);
}
BENCHMARK(BM_MatmulBlockF64_256)->Unit(benchmark::kMicrosecond);

void BM_AddSameShape_1M(benchmark::State& state) {
  const DynamicTensor a = ramp({1000, 1000}, 0.5);
  const DynamicTensor b = ramp({1000, 1000}, 0.25);
  for (auto _ : state) {
    DynamicTensor c = a.add(b);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 1000 * 1000);
}
BENCHMARK(BM_AddSameShape_1M)->Unit(benchmark::kMicrosecond);

void BM_AddRowBroadcast_1M(benchmark::State& state) {
  const DynamicTensor a = ramp({1000, 1000}, 0.5);
  const DynamicTensor row = ramp({1000}, 0.25);
  for (auto _ : state) {
    DynamicTensor c = a.add(row);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 1000 * 1000);
}
BENCHMARK(BM_AddRowBroadcast_1M)->Unit(benchmark::kMicrosecond);

void BM_MulColumnBroadcast_1M(benchmark::State& state) {
  const DynamicTensor a = ramp({1000, 1000}, 0.5);
  const DynamicTensor col = ramp({1000, 1}, 0.25);
  for (auto _ : state) {
    DynamicTensor c = a.mul(col);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 1000 * 1000);
}
BENCHMARK(BM_MulColumnBroadcast_1M)->Unit(benchmark::kMicrosecond);

void BM_AddF32Scalar_1M(benchmark::State& state) {
  const DynamicTensor a = ramp({1000, 1000}, 0.5).astype(karvel::tensor_ir::TensorDType::F32);
  const DynamicTensor s(Shape{}, {2.0});
  for (auto _ : state) {
    DynamicTensor c = a.add(s);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 1000 * 1000);
}
BENCHMARK(BM_AddF32Scalar_1M)->Unit(benchmark::kMicrosecond);

}  // namespace
