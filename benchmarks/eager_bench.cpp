// Eager same-shape float64 arithmetic through EagerKernel::evaluate, next to
// a plain loop that makes a new result vector over the same data. Run by hand
// (make bench); the large case should stay within 1.2x of the plain loop.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tensor_ir/eager/eager_kernel.h"

namespace {

using karvel::tensor_ir::DynamicTensor;
using karvel::tensor_ir::EagerKernel;
using karvel::tensor_ir::EagerOperand;
using karvel::tensor_ir::Shape;

std::vector<double> ramp(int64_t n, double start) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = start + 0.001 * static_cast<double>(i);
  return v;
}

template <class Kernel>
void BM_EagerEvaluate(benchmark::State& state) {
  const int64_t n = state.range(0);
  const DynamicTensor a(Shape{static_cast<uint64_t>(n)}, ramp(n, 1.0));
  const DynamicTensor b(Shape{static_cast<uint64_t>(n)}, ramp(n, -0.5));
  const EagerKernel kernel = Kernel{};
  const EagerOperand operands[2] = {EagerOperand::tensor(a), EagerOperand::tensor(b)};
  for (auto _ : state) {
    DynamicTensor r = kernel.evaluate(operands);
    benchmark::DoNotOptimize(r.storage().f64()->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// A tensor with a Python number, and a comparison into a bool result.
void BM_EagerAddNumber(benchmark::State& state) {
  const int64_t n = state.range(0);
  const DynamicTensor a(Shape{static_cast<uint64_t>(n)}, ramp(n, 1.0));
  const EagerKernel kernel = EagerKernel::Add{};
  const EagerOperand operands[2] = {EagerOperand::tensor(a),
                                    EagerOperand::scalar(0.5, karvel::tensor_ir::TensorDType::F64)};
  for (auto _ : state) {
    DynamicTensor r = kernel.evaluate(operands);
    benchmark::DoNotOptimize(r.storage().f64()->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_EagerLess(benchmark::State& state) {
  const int64_t n = state.range(0);
  const DynamicTensor a(Shape{static_cast<uint64_t>(n)}, ramp(n, 1.0));
  const DynamicTensor b(Shape{static_cast<uint64_t>(n)}, ramp(n, -0.5));
  const EagerKernel kernel = EagerKernel::Compare{karvel::tensor_ir::TensorComparison::Less};
  const EagerOperand operands[2] = {EagerOperand::tensor(a), EagerOperand::tensor(b)};
  for (auto _ : state) {
    DynamicTensor r = kernel.evaluate(operands);
    benchmark::DoNotOptimize(r.storage().bools()->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

template <class Op>
void BM_PlainLoop(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<double> a = ramp(n, 1.0);
  const std::vector<double> b = ramp(n, -0.5);
  for (auto _ : state) {
    std::vector<double> out(a.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = Op{}(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

struct Plus {
  double operator()(double x, double y) const { return x + y; }
};
struct Times {
  double operator()(double x, double y) const { return x * y; }
};

BENCHMARK_TEMPLATE(BM_EagerEvaluate, EagerKernel::Add)
    ->Arg(16)
    ->Arg(1 << 10)
    ->Arg(1 << 16)
    ->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_PlainLoop, Plus)->Arg(16)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_EagerEvaluate, EagerKernel::Mul)->Arg(16)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_PlainLoop, Times)->Arg(16)->Arg(1 << 20);
BENCHMARK(BM_EagerAddNumber)->Arg(16)->Arg(1 << 20);
BENCHMARK(BM_EagerLess)->Arg(16)->Arg(1 << 20);

}  // namespace
