// Timings of the host kernels: the 256×256 float64 matrix product and the
// broadcasting binary kernel over one million elements. Run by hand
// (`make bench`), never in CI.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/linalg/matmul.h"

namespace {

using karvel::tensor_ir::DynamicTensor;
using karvel::tensor_ir::Shape;
using karvel::tensor_ir::TensorDType;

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
    karvel::tensor_ir::matmul_host_float_block(a.storage().f64()->span(), b.storage().f64()->span(),
                                               out, {256, 256, 256});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * 256 * 256 * 256);
}
BENCHMARK(BM_MatmulBlockF64_256)->Unit(benchmark::kMicrosecond);

// One broadcasting kernel over a million output elements.
void BM_Binary(benchmark::State& state,
               DynamicTensor (DynamicTensor::*op)(const DynamicTensor&) const, Shape lhs_shape,
               Shape rhs_shape, TensorDType lhs_dtype) {
  const DynamicTensor a = ramp(std::move(lhs_shape), 0.5).astype(lhs_dtype);
  const DynamicTensor b = ramp(std::move(rhs_shape), 0.25);
  for (auto _ : state) {
    DynamicTensor c = (a.*op)(b);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 1000 * 1000);
}
BENCHMARK_CAPTURE(BM_Binary, AddSameShape_1M, &DynamicTensor::add, Shape{1000, 1000},
                  Shape{1000, 1000}, TensorDType::F64)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Binary, AddRowBroadcast_1M, &DynamicTensor::add, Shape{1000, 1000},
                  Shape{1000}, TensorDType::F64)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Binary, MulColumnBroadcast_1M, &DynamicTensor::mul, Shape{1000, 1000},
                  Shape{1000, 1}, TensorDType::F64)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Binary, AddF32Scalar_1M, &DynamicTensor::add, Shape{1000, 1000}, Shape{},
                  TensorDType::F32)
    ->Unit(benchmark::kMicrosecond);

void BM_WhereSelectBroadcast_1M(benchmark::State& state) {
  const DynamicTensor condition = ramp({1000, 1}, 1.0);
  const DynamicTensor on_true = ramp({1000, 1000}, 0.5);
  const DynamicTensor on_false = ramp({1000}, 0.25);
  for (auto _ : state) {
    DynamicTensor c = DynamicTensor::where_select(condition, on_true, on_false);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 1000 * 1000);
}
BENCHMARK(BM_WhereSelectBroadcast_1M)->Unit(benchmark::kMicrosecond);

}  // namespace
