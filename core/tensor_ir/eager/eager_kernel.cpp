/*
 * Evaluates one eager kernel on the host over tensor or scalar operands. evaluate first checks the
 * operand count and dtypes to fix the result dtype, then tries the lane kernels, then, for Matmul
 * only, a direct product of two same-type float matrices read in place. Otherwise it converts each
 * operand to a DynamicTensor, runs the matching DynamicTensor method, and converts the result to
 * the checked dtype. debug supplies the kernel names used in the error messages.
 */
#include "tensor_ir/eager/eager_kernel.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/eager/lane_kernels.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/linalg/matmul.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir {

TensorDType EagerOperand::dtype() const noexcept {
  // A tensor operand takes its dtype from its storage; a scalar carries its own dtype.
  if (const auto* t = std::get_if<Tensor>(&operand)) return t->storage->dtype();
  return std::get<Scalar>(operand).dtype;
}

DynamicTensor EagerOperand::to_tensor() const {
  if (const auto* t = std::get_if<Tensor>(&operand)) {
    return DynamicTensor::from_storage(Shape(t->shape.begin(), t->shape.end()), *t->storage);
  }
  const auto& s = std::get<Scalar>(operand);
  // A scalar becomes a rank-0 float64 tensor and is then converted to the scalar's dtype.
  return DynamicTensor(Shape{}, std::vector<double>{s.value}).into_dtype(s.dtype);
}

std::string EagerKernel::debug() const {
  return std::visit(
      Overloaded{
          [](const Add&) -> std::string { return "Add"; },
          [](const Sub&) -> std::string { return "Sub"; },
          [](const Mul&) -> std::string { return "Mul"; },
          [](const Div&) -> std::string { return "Div"; },
          [](const Greater&) -> std::string { return "Greater"; },
          [](const Compare& k) { return fmt::format("Compare({})", comparison_debug(k.kind)); },
          [](const Where&) -> std::string { return "Where"; },
          [](const Sqrt&) -> std::string { return "Sqrt"; },
          [](const UnaryMath& k) { return fmt::format("UnaryMath({})", unary_math_debug(k.kind)); },
          [](const BinaryMath& k) {
            return fmt::format("BinaryMath({})", binary_math_debug(k.kind));
          },
          [](const Sum&) -> std::string { return "Sum"; },
          [](const SumAxis& k) { return fmt::format("SumAxis({})", k.axis); },
          [](const Mean&) -> std::string { return "Mean"; },
          [](const MeanAxis& k) { return fmt::format("MeanAxis({})", k.axis); },
          [](const Matmul&) -> std::string { return "Matmul"; },
      },
      kernel);
}

namespace {

enum class OperandRule { Compare, Where, FloatBinary, FloatUnary };

// The catch-all lambda maps Add, Sub, Mul, Div, Greater, BinaryMath and Matmul to FloatBinary. So
// Greater refuses Bool operands, whereas Compare accepts them.
OperandRule operand_rule(const EagerKernel::Variant& kernel) {
  return std::visit(Overloaded{
                        [](const EagerKernel::Compare&) { return OperandRule::Compare; },
                        [](const EagerKernel::Where&) { return OperandRule::Where; },
                        [](const EagerKernel::Sqrt&) { return OperandRule::FloatUnary; },
                        [](const EagerKernel::UnaryMath&) { return OperandRule::FloatUnary; },
                        [](const EagerKernel::Sum&) { return OperandRule::FloatUnary; },
                        [](const EagerKernel::SumAxis&) { return OperandRule::FloatUnary; },
                        [](const EagerKernel::Mean&) { return OperandRule::FloatUnary; },
                        [](const EagerKernel::MeanAxis&) { return OperandRule::FloatUnary; },
                        [](const auto&) { return OperandRule::FloatBinary; },
                    },
                    kernel);
}

// The operand count and dtype check; the result dtype, or no value when the
// kernel refuses the operands.
std::optional<TensorDType> result_dtype(const EagerKernel& kernel,
                                        std::span<const EagerOperand> operands) {
  switch (operand_rule(kernel.kernel)) {
    case OperandRule::Compare:
      // Compare needs two operands of one dtype, which may be Bool, and always yields Bool.
      if (operands.size() != 2 || operands[0].dtype() != operands[1].dtype()) return std::nullopt;
      return TensorDType::Bool;
    case OperandRule::Where:
      // Where needs three operands; only the two branches must match, and operand 0's dtype is not
      // checked here.
      if (operands.size() != 3 || operands[1].dtype() != operands[2].dtype()) return std::nullopt;
      return operands[1].dtype();
    case OperandRule::FloatBinary: {
      if (operands.size() != 2) return std::nullopt;
      const TensorDType dtype = operands[0].dtype();
      if (dtype != operands[1].dtype() || dtype == TensorDType::Bool) return std::nullopt;
      return dtype;
    }
    case OperandRule::FloatUnary: {
      // Reductions keep the input dtype, so for example Mean of an F32 tensor is F32.
      if (operands.size() != 1 || operands[0].dtype() == TensorDType::Bool) return std::nullopt;
      return operands[0].dtype();
    }
  }
  return std::nullopt;
}

uint8_t payload_byte(const EagerKernel::Variant& kernel) {
  // The Compare, UnaryMath and BinaryMath kinds pass their enum value; every other kernel passes
  // 0. The byte goes to evaluate_lanes alongside tag().
  return std::visit(
      Overloaded{
          [](const EagerKernel::Compare& k) { return static_cast<uint8_t>(k.kind); },
          [](const EagerKernel::UnaryMath& k) { return static_cast<uint8_t>(k.kind); },
          [](const EagerKernel::BinaryMath& k) { return static_cast<uint8_t>(k.kind); },
          [](const auto&) { return uint8_t{0}; },
      },
      kernel);
}

// Both storages' lists in one element type, or no value.
template <class T>
std::optional<DynamicTensor> direct_matmul_of(const HostList<T>& left, const HostList<T>& right,
                                              MatmulDims dims, TensorDType result) {
  Shape shape{dims.m, dims.n};
  // The block starts at +0.0: the product accumulates into it.
  auto block = eager::detail::output_buffer<double>(element_count(shape));
  // The product is accumulated in a float64 block whatever the input element type.
  matmul_host_float_block(left.span(), right.span(), std::span<double>(block), dims);
  // An F64 result moves the block straight into storage; any other result dtype is converted by
  // eager::store.
  HostTensorStorage storage = result == TensorDType::F64
                                  ? HostTensorStorage::from_f64(std::move(block), TensorDType::F64)
                                  : eager::store(block, result);
  return DynamicTensor::from_storage(std::move(shape), std::move(storage));
}

// The matrix product of two plain matrices of one float element type, read in
// place; no value for every other Matmul.
std::optional<DynamicTensor> direct_matmul(std::span<const EagerOperand> operands,
                                           TensorDType result) {
  const auto* lhs = std::get_if<EagerOperand::Tensor>(&operands[0].operand);
  const auto* rhs = std::get_if<EagerOperand::Tensor>(&operands[1].operand);
  // A scalar operand skips the direct path and falls through to the generic path.
  if (lhs == nullptr || rhs == nullptr) return std::nullopt;
  // Operands that are not rank 2, or whose inner extents differ, also fall through to the generic
  // path.
  if (lhs->shape.size() != 2 || rhs->shape.size() != 2 || lhs->shape[1] != rhs->shape[0]) {
    return std::nullopt;
  }
  // For a 2×3 left by a 3×4 right, the dims are {2, 3, 4} and the result is 2×4.
  const MatmulDims dims{lhs->shape[0], lhs->shape[1], rhs->shape[1]};
  // Both storages must hold the same list type; a mixed f32/f64 pair falls through.
  if (lhs->storage->f64() && rhs->storage->f64()) {
    return direct_matmul_of(*lhs->storage->f64(), *rhs->storage->f64(), dims, result);
  }
  if (lhs->storage->f32() && rhs->storage->f32()) {
    return direct_matmul_of(*lhs->storage->f32(), *rhs->storage->f32(), dims, result);
  }
  return std::nullopt;
}

// t is indexed by position without a size check, so this relies on result_dtype having validated
// the operand count.
DynamicTensor host_kernel(const EagerKernel::Variant& kernel, const std::vector<DynamicTensor>& t) {
  using K = EagerKernel;
  return std::visit(
      Overloaded{
          [&](const K::Add&) { return t[0].add(t[1]); },
          [&](const K::Sub&) { return t[0].sub(t[1]); },
          [&](const K::Mul&) { return t[0].mul(t[1]); },
          [&](const K::Div&) { return t[0].div(t[1]); },
          [&](const K::Greater&) { return t[0].greater(t[1]); },
          [&](const K::Compare& k) { return t[0].compare(t[1], k.kind); },
          [&](const K::Where&) { return DynamicTensor::where_select(t[0], t[1], t[2]); },
          [&](const K::Sqrt&) { return t[0].sqrt(); },
          [&](const K::UnaryMath& k) { return t[0].map_f64(unary_math::value_function(k.kind)); },
          [&](const K::BinaryMath& k) {
            return t[0].elementwise(t[1], binary_math::value_function(k.kind));
          },
          [&](const K::Sum&) { return t[0].sum_all(); },
          [&](const K::SumAxis& k) { return t[0].reduce_axis(k.axis, 1.0); },
          [&](const K::Mean&) { return t[0].mean_all(); },
          [&](const K::MeanAxis& k) {
            // The bounds check must come first, because the extent at the axis is read to form the
            // scale. For shape [2, 4] and axis 1, the scale is 0.25.
            if (k.axis >= t[0].rank()) {
              throw Error(fmt::format("axis {} is out of bounds for shape {}", k.axis,
                                      text::shape(t[0].shape())));
            }
            return t[0].reduce_axis(k.axis, 1.0 / static_cast<double>(t[0].shape()[k.axis]));
          },
          [&](const K::Matmul&) { return t[0].matmul(t[1]); },
      },
      kernel);
}

}  // namespace

DynamicTensor EagerKernel::evaluate(std::span<const EagerOperand> operands) const {
  // The dtype check runs before any evaluation, so a refused kernel evaluates nothing.
  const std::optional<TensorDType> result = result_dtype(*this, operands);
  if (!result) {
    throw Error(fmt::format("eager kernel {} does not accept these operand dtypes", debug()));
  }
  // A lane result is returned as is, without the into_dtype conversion of the generic path.
  if (auto lanes = evaluate_lanes(tag(), payload_byte(kernel), operands, *result)) {
    return std::move(*lanes);
  }
  if (std::holds_alternative<Matmul>(kernel)) {
    if (auto product = direct_matmul(operands, *result)) return std::move(*product);
  }
  std::vector<DynamicTensor> tensors;
  tensors.reserve(operands.size());
  for (const EagerOperand& operand : operands) tensors.push_back(operand.to_tensor());
  // The generic result is converted to the dtype fixed by result_dtype.
  return host_kernel(kernel, tensors).into_dtype(*result);
}

}  // namespace karvel::tensor_ir
