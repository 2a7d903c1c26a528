#pragma once
// The kernel road of eager tensor operations: when an operation has an eager
// kernel and its operands allow it, the kernel runs directly on the operands'
// storage (no graph, no copy of an operand, one result allocation).
//
// Every function here answers "no value" when the kernel road does not apply
// or the kernel refuses; the caller then takes the graph road, which gives the
// result (or the error) a traced function would get. The conditions are
// tested before anything is allocated, so the common cases never unwind.

#include <optional>
#include <span>
#include <string_view>

#include "tensor/py_tensor.h"
#include "tensor_ir/eager/eager_kernel.h"

namespace karvel::tensor {

using tensor_ir::EagerKernel;
using tensor_ir::EagerOperand;

// The kernel of a scalar arithmetic name: "add" Add, "sub" Sub, "mul" Mul,
// "div" Div, "pow" BinaryMath(Pow), "fmod" BinaryMath(Fmod), "atan2"
// BinaryMath(Atan2), "greater" Greater; none for any other name.
std::optional<EagerKernel> scalar_kernel(std::string_view name);

// The operand view of a tensor (borrowed for one call).
inline EagerOperand operand_of(const PyTensor& tensor) {
  return EagerOperand::tensor(tensor.shape, tensor.storage);
}

// Runs the kernel; its result with `weak`, or no value when it refuses.
std::optional<PyTensor> run_kernel(const EagerKernel& kernel,
                                   std::span<const EagerOperand> operands, bool weak);

// Two tensors of one dtype: the kernel's result, weak when both are (never
// for Compare). No value for different dtypes, or bool operands of a kernel
// that refuses them.
std::optional<PyTensor> binary_kernel(const PyTensor& left, const PyTensor& right,
                                      const EagerKernel& kernel);

// A tensor and a Python number (the number on the left when `number_left`):
// not for a bool tensor or a weak float32 one. The number takes the tensor's
// dtype (rounded to float32 for float32); the result keeps the tensor's weak
// flag unless `never_weak`.
std::optional<PyTensor> scalar_kernel_road(const PyTensor& tensor, const EagerKernel& kernel,
                                           bool number_left, double value, bool never_weak = false);

// One non-bool tensor: the result keeps its weak flag.
std::optional<PyTensor> unary_kernel(const PyTensor& tensor, const EagerKernel& kernel);

// A tensor that came from a Python number (weak, rank 0, float64) as a scalar
// operand of `target`, when the other operand is strong and `target` is not
// bool; otherwise no value.
std::optional<EagerOperand> scalar_cast_to(const PyTensor& tensor, bool other_weak,
                                           TensorDType target);

// The number as the scalar operand of a `dtype` tensor: rounded to float32 for F32.
inline double scalar_in(TensorDType dtype, double value) {
  return dtype == TensorDType::F32 ? static_cast<double>(static_cast<float>(value)) : value;
}

}  // namespace karvel::tensor
