#include "tensor/composite.h"

#include <memory>
#include <utility>

#include "support/error.h"
#include "tensor/one_op.h"

namespace karvel::tensor {

using tensor_ir::fusion::FusedKernel;
using tensor_ir::fusion::ResolvedInput;
namespace composite_ops = tensor_trace::composite;

bool CompositeKey::operator==(const CompositeKey& other) const noexcept {
  if (kind != other.kind) return false;
  const bool scalar = kind == CompositeKind::MaximumScalar || kind == CompositeKind::MinimumScalar;
  return !scalar || scalar_bits == other.scalar_bits;
}

namespace {

// One list per thread; it holds no Python object, so it can be destroyed at
// thread exit without the interpreter.
std::vector<CompositeKernel>& cache() {
  thread_local std::vector<CompositeKernel> entries;
  return entries;
}

bool matches(const CompositeKernel& entry, const CompositeKey& key,
             std::span<const PyTensor* const> operands) {
  if (!(entry.key == key) || entry.operands.size() != operands.size()) return false;
  for (size_t i = 0; i < operands.size(); ++i) {
    const OperandSignature& s = entry.operands[i];
    const PyTensor& t = *operands[i];
    if (s.dtype != t.dtype || s.weak != t.weak || s.shape != t.shape) return false;
  }
  return true;
}

// Runs a kernel on the operands read in place; no value when it declines.
std::optional<DynamicTensor> run(const FusedKernel& kernel,
                                 std::span<const PyTensor* const> operands) {
  std::optional<ResolvedInput> inputs[2];
  for (size_t i = 0; i < operands.size(); ++i) {
    inputs[i] = ResolvedInput::of(operands[i]->shape, operands[i]->storage);
  }
  return kernel.evaluate(std::span<const std::optional<ResolvedInput>>(inputs, operands.size()));
}

// The composite's formula on the operand tracers.
TraceTensor record(const CompositeKey& key, double scalar, std::span<const TraceTensor> t) {
  switch (key.kind) {
    case CompositeKind::Relu:
      if (t[0].dtype() == TensorDType::Bool) throw Error(tensor_trace::bool_refusal("relu"));
      return composite_ops::maximum_scalar(t[0], 0.0);
    case CompositeKind::Abs:
      return composite_ops::abs(t[0]);
    case CompositeKind::Sigmoid:
      return composite_ops::sigmoid(t[0]);
    case CompositeKind::Softplus:
      return composite_ops::softplus(t[0]);
    case CompositeKind::Maximum:
      return composite_ops::maximum(t[0], t[1]);
    case CompositeKind::Minimum:
      return composite_ops::minimum(t[0], t[1]);
    case CompositeKind::MaximumScalar:
      return composite_ops::maximum_scalar(t[0], scalar);
    case CompositeKind::MinimumScalar:
      return composite_ops::minimum_scalar(t[0], scalar);
  }
  throw Panic("unknown composite kind");
}

struct FusedResult {
  PyTensor value;
  std::optional<FusedKernel> kernel;
};

// The private graph of the composite, evaluated through a fused kernel when
// the fusion layer builds one for the whole graph, else by the evaluator.
FusedResult evaluate_eager_fused(const CompositeKey& key, double scalar,
                                 std::span<const PyTensor* const> operands) {
  auto graph = std::make_shared<tensor_trace::SharedTraceGraph>();
  std::vector<TraceTensor> tracers;
  std::vector<tensor_ir::NodeId> ids;
  tracers.reserve(operands.size());
  for (const PyTensor* operand : operands) {
    tracers.push_back(TraceTensor::capture(graph, operand->to_dynamic_tensor(), operand->weak));
    ids.push_back(tracers.back().node_id);
  }
  const TraceTensor output = record(key, scalar, tracers);
  tracers.clear();
  return graph->with([&](tensor_ir::TensorIr& ir) {
    const bool weak = ir.node_weak(output.node_id);
    std::optional<FusedKernel> kernel = ir.fused_kernel(output.node_id, ids);
    std::optional<DynamicTensor> value;
    if (kernel) value = run(*kernel, operands);
    if (!value) value = ir.evaluate(output.node_id, {});
    PyTensor result = PyTensor::from_dynamic_tensor(std::move(*value));
    result.weak = weak;
    return FusedResult{std::move(result), std::move(kernel)};
  });
}

}  // namespace

const std::vector<CompositeKernel>& composite_cache() {
  return cache();
}

PyTensor composite(CompositeKey key, std::span<const PyTensor* const> operands, double scalar) {
  std::vector<CompositeKernel>& entries = cache();
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (!matches(*entry, key, operands)) continue;
    if (std::optional<DynamicTensor> value = run(entry->kernel, operands)) {
      PyTensor result = PyTensor::from_dynamic_tensor(std::move(*value));
      result.weak = entry->weak;
      return result;
    }
    // Declined: the unfused graph decides, and the cache stays as it is.
    return evaluate_eager_all(
        operands, [&](std::span<const TraceTensor> t) { return record(key, scalar, t); });
  }
  FusedResult fused = evaluate_eager_fused(key, scalar, operands);
  if (fused.kernel) {
    if (entries.size() >= kCompositeCacheCapacity) entries.erase(entries.begin());
    std::vector<OperandSignature> signature;
    signature.reserve(operands.size());
    for (const PyTensor* t : operands) signature.push_back({t->shape, t->dtype, t->weak});
    entries.push_back({std::move(*fused.kernel), key, std::move(signature), fused.value.weak});
  }
  return std::move(fused.value);
}

}  // namespace karvel::tensor
