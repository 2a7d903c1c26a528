#include "tensor/dispatch.h"

#include <utility>

#include "support/error.h"

namespace karvel::tensor {

using tensor_ir::BinaryMathKind;

std::optional<EagerKernel> scalar_kernel(std::string_view name) {
  if (name == "add") return EagerKernel(EagerKernel::Add{});
  if (name == "sub") return EagerKernel(EagerKernel::Sub{});
  if (name == "mul") return EagerKernel(EagerKernel::Mul{});
  if (name == "div") return EagerKernel(EagerKernel::Div{});
  if (name == "pow") return EagerKernel(EagerKernel::BinaryMath{BinaryMathKind::Pow});
  if (name == "fmod") return EagerKernel(EagerKernel::BinaryMath{BinaryMathKind::Fmod});
  if (name == "atan2") return EagerKernel(EagerKernel::BinaryMath{BinaryMathKind::Atan2});
  if (name == "greater") return EagerKernel(EagerKernel::Greater{});
  return std::nullopt;
}

std::optional<PyTensor> run_kernel(const EagerKernel& kernel,
                                   std::span<const EagerOperand> operands, bool weak) {
  try {
    DynamicTensor value = kernel.evaluate(operands);
    PyTensor result = PyTensor::from_dynamic_tensor(std::move(value));
    result.weak = weak;
    return result;
  } catch (const Error&) {
    // A kernel refusal is never shown: the graph road decides the outcome.
    return std::nullopt;
  }
}

namespace {

// Kernels that take bool operands: Compare (two of one dtype) and Where.
bool accepts_bool(const EagerKernel& kernel) {
  return std::holds_alternative<EagerKernel::Compare>(kernel.kernel) ||
         std::holds_alternative<EagerKernel::Where>(kernel.kernel);
}

}  // namespace

std::optional<PyTensor> binary_kernel(const PyTensor& left, const PyTensor& right,
                                      const EagerKernel& kernel) {
  if (left.dtype != right.dtype) return std::nullopt;
  if (left.dtype == TensorDType::Bool && !accepts_bool(kernel)) return std::nullopt;
  const bool compare = std::holds_alternative<EagerKernel::Compare>(kernel.kernel);
  const EagerOperand operands[2] = {operand_of(left), operand_of(right)};
  return run_kernel(kernel, operands, !compare && left.weak && right.weak);
}

std::optional<PyTensor> scalar_kernel_road(const PyTensor& tensor, const EagerKernel& kernel,
                                           bool number_left, double value, bool never_weak) {
  if (tensor.dtype == TensorDType::Bool) return std::nullopt;
  if (tensor.dtype == TensorDType::F32 && tensor.weak) return std::nullopt;
  const EagerOperand scalar = EagerOperand::scalar(scalar_in(tensor.dtype, value), tensor.dtype);
  const EagerOperand self = operand_of(tensor);
  const EagerOperand operands[2] = {number_left ? scalar : self, number_left ? self : scalar};
  return run_kernel(kernel, operands, !never_weak && tensor.weak);
}

std::optional<PyTensor> unary_kernel(const PyTensor& tensor, const EagerKernel& kernel) {
  if (tensor.dtype == TensorDType::Bool) return std::nullopt;
  const EagerOperand operands[1] = {operand_of(tensor)};
  return run_kernel(kernel, operands, tensor.weak);
}

std::optional<EagerOperand> scalar_cast_to(const PyTensor& tensor, bool other_weak,
                                           TensorDType target) {
  if (!tensor.weak || !tensor.shape.empty() || tensor.dtype != TensorDType::F64) {
    return std::nullopt;
  }
  if (target == TensorDType::Bool || other_weak) return std::nullopt;
  return EagerOperand::scalar(scalar_in(target, tensor.storage.get(0)), target);
}

}  // namespace karvel::tensor
