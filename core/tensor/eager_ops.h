#pragma once
// Eager tensor operations: each tries the kernel road where the operation
// has an eager kernel and its operands allow it, and otherwise (or when the
// kernel refuses) takes the graph road (one_op.h), which decides the result
// and the error. Operands are never changed; each call makes a new tensor.
// Failures throw karvel::Error with the message a traced function would get.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tensor/py_tensor.h"
#include "tensor_ir/eager/eager_kernel.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor {

using tensor_ir::EagerKernel;
using tensor_ir::TensorComparison;
using tensor_ir::UnaryMathKind;
using tensor_trace::TracedBinary;
using Axes = std::optional<std::vector<int64_t>>;

// ---- dispatch ----

// Two tensors: the kernel when given and the dtypes match, else the graph
// road recording `op`.
PyTensor binary_op(const PyTensor& left, const PyTensor& right,
                   const std::optional<EagerKernel>& kernel, const TracedBinary& op);
// A tensor and a Python number; `number_left` puts the number on the left.
PyTensor scalar_arithmetic(const PyTensor& tensor, std::string_view name, bool number_left,
                           double value);
PyTensor unary_math(const PyTensor& tensor, UnaryMathKind kind);

// ---- elementwise ----

PyTensor sqrt(const PyTensor& tensor);
PyTensor powi(const PyTensor& tensor, uint32_t exponent);
// fmod or atan2 with a number on the right; a bool tensor is refused by name.
PyTensor scalar_math(const PyTensor& tensor, std::string_view name, double value);
// Unary minus: multiplication by -1.0; a bool tensor is refused as "negative".
PyTensor negative(const PyTensor& tensor);
PyTensor compare_scalar(const PyTensor& tensor, TensorComparison kind, double value);
PyTensor logical(const PyTensor& left, const PyTensor& right, bool is_and);
PyTensor logical_not(const PyTensor& tensor);
PyTensor isnan(const PyTensor& tensor);
PyTensor isfinite(const PyTensor& tensor);

// ---- reductions ----

PyTensor reduction(const PyTensor& tensor, Axes axes, bool keepdims, bool mean);
PyTensor extrema(const PyTensor& tensor, Axes axes, bool keepdims, bool maximum);
PyTensor norm(const PyTensor& tensor, Axes axes, bool keepdims);
PyTensor prod(const PyTensor& tensor, Axes axes, bool keepdims);
PyTensor any_all(const PyTensor& tensor, Axes axes, bool keepdims, bool any);

// ---- shape, selection, indexing ----

PyTensor broadcast_to(const PyTensor& tensor, Shape shape);
PyTensor transpose(const PyTensor& tensor, const Axes& axes);
PyTensor gather(const PyTensor& tensor, std::vector<uint64_t> positions, uint64_t axis);
PyTensor scatter_add(const PyTensor& base, std::vector<uint64_t> positions, const PyTensor& updates,
                     uint64_t axis);
PyTensor cumsum(const PyTensor& tensor, std::optional<int64_t> axis, bool reverse);
PyTensor try_concat(std::span<const PyTensor* const> tensors, uint64_t axis);
PyTensor try_stack(std::span<const PyTensor* const> tensors, int64_t axis);
PyTensor try_where(const PyTensor& mask, const PyTensor& on_true, const PyTensor& on_false);

// ---- linear algebra ----

PyTensor triangular(const PyTensor& tensor, bool lower);
PyTensor cholesky(const PyTensor& tensor);
PyTensor linalg(const PyTensor& tensor, std::string_view kind);

}  // namespace karvel::tensor
