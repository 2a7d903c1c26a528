#include "tensor/eager_ops.h"

#include <cmath>
#include <utility>

#include "support/error.h"
#include "tensor/dispatch.h"
#include "tensor/one_op.h"

namespace karvel::tensor {

using tensor_trace::bool_refusal;

// ---- dispatch ----

PyTensor binary_op(const PyTensor& left, const PyTensor& right,
                   const std::optional<EagerKernel>& kernel, const TracedBinary& op) {
  if (kernel) {
    if (auto result = binary_kernel(left, right, *kernel)) return std::move(*result);
  }
  return evaluate_eager(left, right,
                        [&](const TraceTensor& l, const TraceTensor& r) { return op.apply(l, r); });
}

PyTensor scalar_arithmetic(const PyTensor& tensor, std::string_view name, bool number_left,
                           double value) {
  // The graph has no fmod or atan2 with the number on the left, so neither
  // may the kernel road.
  const bool recordable = !number_left || (name != "fmod" && name != "atan2");
  std::optional<EagerKernel> kernel = recordable ? scalar_kernel(name) : std::nullopt;
  if (kernel) {
    if (auto result = scalar_kernel_road(tensor, *kernel, number_left, value)) {
      return std::move(*result);
    }
  }
  return evaluate_eager(tensor, [&](const TraceTensor& t) {
    return number_left ? TraceTensor::scalar_left_binary(t, name, value)
                       : TraceTensor::scalar_binary(t, name, value);
  });
}

PyTensor unary_math(const PyTensor& tensor, UnaryMathKind kind) {
  if (auto result = unary_kernel(tensor, EagerKernel::UnaryMath{kind})) return std::move(*result);
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::unary_math_tensor(t, kind); });
}

// ---- elementwise ----

PyTensor sqrt(const PyTensor& tensor) {
  if (auto result = unary_kernel(tensor, EagerKernel::Sqrt{})) return std::move(*result);
  return evaluate_eager(tensor, [](const TraceTensor& t) { return TraceTensor::sqrt_tensor(t); });
}

PyTensor powi(const PyTensor& tensor, uint32_t exponent) {
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::powi_tensor(t, exponent); });
}

PyTensor scalar_math(const PyTensor& tensor, std::string_view name, double value) {
  if (std::optional<EagerKernel> kernel = scalar_kernel(name)) {
    if (auto result = scalar_kernel_road(tensor, *kernel, false, value)) return std::move(*result);
  }
  return evaluate_eager(tensor, [&](const TraceTensor& t) {
    if (t.dtype() == TensorDType::Bool) throw Error(bool_refusal(name));
    return TraceTensor::scalar_binary(t, name, value);
  });
}

PyTensor negative(const PyTensor& tensor) {
  if (tensor.dtype != TensorDType::Bool) return scalar_arithmetic(tensor, "mul", false, -1.0);
  return evaluate_eager(tensor, [](const TraceTensor& t) { return TraceTensor::negative(t); });
}

PyTensor compare_scalar(const PyTensor& tensor, TensorComparison kind, double value) {
  if (auto result = scalar_kernel_road(tensor, EagerKernel::Compare{kind}, false, value, true)) {
    return std::move(*result);
  }
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::compare_scalar(t, kind, value); });
}

PyTensor logical(const PyTensor& left, const PyTensor& right, bool is_and) {
  if (left.dtype == TensorDType::Bool && right.dtype == TensorDType::Bool) {
    // and: left ? right : left; or: left ? left : right.
    const EagerOperand l = operand_of(left);
    const EagerOperand r = operand_of(right);
    const EagerOperand operands[3] = {l, is_and ? r : l, is_and ? l : r};
    if (auto result = run_kernel(EagerKernel::Where{}, operands, left.weak && right.weak)) {
      return std::move(*result);
    }
  }
  return evaluate_eager(left, right, [&](const TraceTensor& l, const TraceTensor& r) {
    return TraceTensor::logical_tensor(l, r, is_and);
  });
}

PyTensor logical_not(const PyTensor& tensor) {
  return evaluate_eager(tensor,
                        [](const TraceTensor& t) { return TraceTensor::logical_not_tensor(t); });
}

PyTensor isnan(const PyTensor& tensor) {
  if (tensor.dtype != TensorDType::Bool) {
    const EagerOperand self = operand_of(tensor);
    const EagerOperand operands[2] = {self, self};
    if (auto result =
            run_kernel(EagerKernel::Compare{TensorComparison::NotEqual}, operands, false)) {
      return std::move(*result);
    }
  }
  return evaluate_eager(tensor,
                        [](const TraceTensor& t) { return TraceTensor::classify_tensor(t, true); });
}

PyTensor isfinite(const PyTensor& tensor) {
  return evaluate_eager(
      tensor, [](const TraceTensor& t) { return TraceTensor::classify_tensor(t, false); });
}

// ---- reductions ----

PyTensor reduction(const PyTensor& tensor, Axes axes, bool keepdims, bool mean) {
  const uint64_t rank = tensor.shape.size();
  std::optional<EagerKernel> kernel;
  std::optional<uint64_t> axis;
  if (!axes) {
    kernel = mean ? EagerKernel(EagerKernel::Mean{}) : EagerKernel(EagerKernel::Sum{});
  } else if (axes->size() == 1) {
    const int64_t a = (*axes)[0];
    const int64_t r = static_cast<int64_t>(rank);
    const int64_t normal = a < 0 ? a + r : a;
    if (normal >= 0 && normal < r) {
      axis = static_cast<uint64_t>(normal);
      kernel = mean ? EagerKernel(EagerKernel::MeanAxis{*axis})
                    : EagerKernel(EagerKernel::SumAxis{*axis});
    }
  }
  if (kernel) {
    if (auto result = unary_kernel(tensor, *kernel)) {
      if (!keepdims) return std::move(*result);
      Shape kept;
      if (axis) {
        kept = result->shape;
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(*axis), 1);
      } else {
        kept.assign(rank, 1);
      }
      return result->try_reshape(std::move(kept));
    }
  }
  return evaluate_eager(tensor, [&](const TraceTensor& t) {
    return TraceTensor::reduce_axes_tensor(t, axes, keepdims, mean);
  });
}

PyTensor extrema(const PyTensor& tensor, Axes axes, bool keepdims, bool maximum) {
  return evaluate_eager(tensor, [&](const TraceTensor& t) {
    return TraceTensor::extrema_axes_tensor(t, axes, keepdims, maximum);
  });
}

PyTensor norm(const PyTensor& tensor, Axes axes, bool keepdims) {
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::norm_tensor(t, axes, keepdims); });
}

PyTensor prod(const PyTensor& tensor, Axes axes, bool keepdims) {
  return evaluate_eager(tensor, [&](const TraceTensor& t) {
    return TraceTensor::prod_axes_tensor(t, axes, keepdims);
  });
}

PyTensor any_all(const PyTensor& tensor, Axes axes, bool keepdims, bool any) {
  return evaluate_eager(tensor, [&](const TraceTensor& t) {
    return TraceTensor::any_all_tensor(t, axes, keepdims, any);
  });
}

// ---- shape, selection, indexing ----

PyTensor broadcast_to(const PyTensor& tensor, Shape shape) {
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::broadcast_to_tensor(t, shape); });
}

PyTensor transpose(const PyTensor& tensor, const Axes& axes) {
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::transpose_tensor(t, axes); });
}

PyTensor gather(const PyTensor& tensor, std::vector<uint64_t> positions, uint64_t axis) {
  return evaluate_eager(tensor, [&](const TraceTensor& t) {
    return TraceTensor::gather_tensor(t, positions, static_cast<int64_t>(axis));
  });
}

PyTensor scatter_add(const PyTensor& base, std::vector<uint64_t> positions, const PyTensor& updates,
                     uint64_t axis) {
  return evaluate_eager(base, updates, [&](const TraceTensor& b, const TraceTensor& u) {
    return TraceTensor::scatter_add_tensor(b, positions, u, static_cast<int64_t>(axis));
  });
}

PyTensor cumsum(const PyTensor& tensor, std::optional<int64_t> axis, bool reverse) {
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::cumsum_tensor(t, axis, reverse); });
}

PyTensor try_concat(std::span<const PyTensor* const> tensors, uint64_t axis) {
  if (tensors.empty()) throw Error("concat requires at least one tensor");
  return evaluate_eager_all(
      tensors, [&](std::span<const TraceTensor> t) { return TraceTensor::try_concat(t, axis); });
}

PyTensor try_stack(std::span<const PyTensor* const> tensors, int64_t axis) {
  if (tensors.empty()) throw Error("stack requires at least one tensor");
  for (const PyTensor* t : tensors) {
    if (t->shape != tensors[0]->shape) throw Error("stack requires tensors with identical shapes");
  }
  return evaluate_eager_all(
      tensors, [&](std::span<const TraceTensor> t) { return TraceTensor::try_stack(t, axis); });
}

PyTensor try_where(const PyTensor& mask, const PyTensor& on_true, const PyTensor& on_false) {
  std::optional<PyTensor> result;
  if (on_true.dtype == on_false.dtype) {
    const EagerOperand operands[3] = {operand_of(mask), operand_of(on_true), operand_of(on_false)};
    result = run_kernel(EagerKernel::Where{}, operands, on_true.weak && on_false.weak);
  } else if (auto cast = scalar_cast_to(on_false, on_true.weak, on_true.dtype)) {
    const EagerOperand operands[3] = {operand_of(mask), operand_of(on_true), *cast};
    result = run_kernel(EagerKernel::Where{}, operands, false);
  } else if (auto swapped = scalar_cast_to(on_true, on_false.weak, on_false.dtype)) {
    const EagerOperand operands[3] = {operand_of(mask), *swapped, operand_of(on_false)};
    result = run_kernel(EagerKernel::Where{}, operands, false);
  }
  if (result) return std::move(*result);
  return evaluate_eager(mask, on_true, on_false,
                        [](const TraceTensor& m, const TraceTensor& t, const TraceTensor& f) {
                          return TraceTensor::where_tensor(m, t, f);
                        });
}

// ---- linear algebra ----

PyTensor triangular(const PyTensor& tensor, bool lower) {
  return evaluate_eager(
      tensor, [&](const TraceTensor& t) { return TraceTensor::triangular_tensor(t, lower); });
}

PyTensor cholesky(const PyTensor& tensor) {
  const Shape& shape = tensor.shape;
  const size_t rank = shape.size();
  const auto factor = [](const TraceTensor& t) { return TraceTensor::cholesky_tensor(t); };
  if (rank < 2 || shape[rank - 1] != shape[rank - 2] || tensor.dtype == TensorDType::Bool) {
    return evaluate_eager(tensor, factor);
  }
  const uint64_t n = shape[rank - 1];
  const auto a = tensor.storage.to_f64();
  const uint64_t matrices = tensor.element_count() / (n * n);
  for (uint64_t b = 0; b < matrices; ++b) {
    const double* m = a.data() + b * n * n;
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t j = 0; j < i; ++j) {
        const double x = m[i * n + j];
        const double y = m[j * n + i];
        double scale = std::fmax(std::fabs(x), std::fabs(y));  // a NaN one is ignored
        const double tolerance = 1e-12 * (std::isnan(scale) ? 1.0 : std::fmax(scale, 1.0));
        if (std::fabs(x - y) > tolerance) {
          throw Error("cholesky requires a symmetric coefficient matrix");
        }
      }
    }
  }
  PyTensor result = evaluate_eager(tensor, factor);
  const auto l = result.storage.to_f64();
  for (uint64_t b = 0; b < matrices; ++b) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!(l[b * n * n + i * n + i] > 0.0)) {
        throw Error("cholesky requires a positive-definite coefficient matrix");
      }
    }
  }
  return result;
}

PyTensor linalg(const PyTensor& tensor, std::string_view kind) {
  return evaluate_eager(tensor,
                        [&](const TraceTensor& t) { return TraceTensor::linalg_tensor(t, kind); });
}

}  // namespace karvel::tensor
