// Operations without an IR node of their own, recorded as short elementwise
// sequences. The recipes fix the numerics of both the traced and the eager
// operations: NaN propagates, ties take the second operand, and exp is only
// ever evaluated at non-positive arguments, so nothing overflows.

#include "support/error.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace {

namespace composite {
namespace {

// Raises the shared bool refusal message before anything is recorded, so a refused call appends no
// nodes.
void refuse_bool(const TraceTensor& x, std::string_view name) {
  if (x.dtype() == TensorDType::Bool) throw Error(bool_refusal(name));
}

}  // namespace

// Records where(x > 0, x, 0 - x); a NaN fails the comparison and takes the negated branch, where 0
// - NaN is still NaN, and both zeros come out as 0 - 0.
TraceTensor abs(const TraceTensor& x) {
  refuse_bool(x, "abs");
  TraceTensor positive = TraceTensor::scalar_binary(x, "greater", 0.0);
  TraceTensor negated = TraceTensor::scalar_left_binary(x, "sub", 0.0);
  return TraceTensor::where_tensor(positive, x, negated);
}

// Records exp(-|x|), whose argument is never positive, so the result stays in (0, 1] for non-NaN
// x; x = 800 gives exp(-800) rather than an overflowing exp(800).
TraceTensor exp_negative_abs(const TraceTensor& x) {
  TraceTensor magnitude = abs(x);
  TraceTensor negated = TraceTensor::scalar_binary(magnitude, "mul", -1.0);
  return TraceTensor::exp_tensor(negated);
}

// The mask becomes isnan(x) OR mask, so positions where x is NaN always select x.
TraceTensor nan_or(const TraceTensor& x, const TraceTensor& mask) {
  TraceTensor nan = TraceTensor::classify_tensor(x, true);
  return TraceTensor::logical_tensor(nan, mask, false);
}

namespace {

// x where `first > second` (or x is NaN), else y.
TraceTensor select_extremum(const TraceTensor& x, const TraceTensor& y, bool maximum) {
  // For maximum the mask is x > y, for minimum it is y > x; a tie leaves the mask false and picks
  // y. A NaN in x selects x through nan_or, and a NaN only in y fails the comparison and selects
  // y, so NaN from either side reaches the result.
  const TraceTensor& first = maximum ? x : y;
  const TraceTensor& second = maximum ? y : x;
  TraceTensor mask;
  // Bool tensors cannot hold NaN, so their mask is only the arithmetic "greater" builder, with no
  // NaN test.
  if (x.dtype() == TensorDType::Bool) {
    mask = TraceTensor::binary(first, second, "greater");
  } else {
    mask = nan_or(x, TraceTensor::compare_tensor(first, second, TensorComparison::Greater));
  }
  return TraceTensor::where_tensor(mask, x, y);
}

TraceTensor select_extremum_scalar(const TraceTensor& x, double s, bool maximum) {
  TraceTensor mask;
  if (x.dtype() == TensorDType::Bool) {
    // For minimum the scalar sits on the left, so the mask records s > x, that is x < s.
    mask = maximum ? TraceTensor::scalar_binary(x, "greater", s)
                   : TraceTensor::scalar_left_binary(x, "greater", s);
  } else {
    mask = nan_or(x, TraceTensor::compare_scalar(
                         x, maximum ? TensorComparison::Greater : TensorComparison::Less, s));
  }
  // A rank-0 unbatched constant that where_tensor broadcasts against x; a tie x == s selects this
  // constant.
  TraceTensor constant = TraceTensor::scalar_tensor(x, s);
  return TraceTensor::where_tensor(mask, x, constant);
}

}  // namespace

TraceTensor maximum(const TraceTensor& x, const TraceTensor& y) {
  return select_extremum(x, y, true);
}

TraceTensor minimum(const TraceTensor& x, const TraceTensor& y) {
  return select_extremum(x, y, false);
}

TraceTensor maximum_scalar(const TraceTensor& x, double s) {
  return select_extremum_scalar(x, s, true);
}

TraceTensor minimum_scalar(const TraceTensor& x, double s) {
  return select_extremum_scalar(x, s, false);
}

// max(x, 0): NaN stays NaN, and x equal to zero takes the constant 0.
TraceTensor relu(const TraceTensor& x) {
  refuse_bool(x, "relu");
  return maximum_scalar(x, 0.0);
}

// With e = exp(-|x|), x > 0 uses 1 / (1 + e) and all other x use e / (1 + e); both equal 1 / (1 +
// exp(-x)). For x = -3, e is about 0.0498 and the result about 0.0474. A NaN x fails the
// comparison and takes the second branch, which is NaN.
TraceTensor sigmoid(const TraceTensor& x) {
  refuse_bool(x, "sigmoid");
  TraceTensor e = exp_negative_abs(x);
  TraceTensor d = TraceTensor::scalar_binary(e, "add", 1.0);
  TraceTensor p = TraceTensor::scalar_left_binary(d, "div", 1.0);
  TraceTensor n = TraceTensor::binary(e, d, "div");
  TraceTensor m = TraceTensor::compare_scalar(x, TensorComparison::Greater, 0.0);
  return TraceTensor::where_tensor(m, p, n);
}

// log(1 + exp(x)) rewritten as max(x, 0) + log1p(exp(-|x|)); x = 1000 gives 1000 + log1p(about 0),
// so nothing overflows.
TraceTensor softplus(const TraceTensor& x) {
  refuse_bool(x, "softplus");
  TraceTensor a = maximum_scalar(x, 0.0);
  TraceTensor e = exp_negative_abs(x);
  TraceTensor l = TraceTensor::log1p_tensor(e);
  return TraceTensor::binary(a, l, "add");
}

}  // namespace composite

// Dispatches on the operation variant: Maximum and Minimum go through the composite recipes above,
// every other alternative maps to a single recorder.
TraceTensor TracedBinary::apply(const TraceTensor& lhs, const TraceTensor& rhs) const {
  struct Visitor {
    const TraceTensor& lhs;
    const TraceTensor& rhs;
    TraceTensor operator()(const Arithmetic& op) const {
      return TraceTensor::binary(lhs, rhs, op.name);
    }
    TraceTensor operator()(const Compare& op) const {
      return TraceTensor::compare_tensor(lhs, rhs, op.kind);
    }
    TraceTensor operator()(const Maximum&) const { return composite::maximum(lhs, rhs); }
    TraceTensor operator()(const Minimum&) const { return composite::minimum(lhs, rhs); }
    TraceTensor operator()(const Matmul&) const { return TraceTensor::matmul_tensor(lhs, rhs); }
    TraceTensor operator()(const Solve&) const { return TraceTensor::solve_tensor(lhs, rhs); }
    TraceTensor operator()(const SolveTriangular& op) const {
      return TraceTensor::solve_triangular_tensor(lhs, rhs, op.lower, op.transpose);
    }
    TraceTensor operator()(const Logical& op) const {
      return TraceTensor::logical_tensor(lhs, rhs, op.is_and);
    }
  };
  return std::visit(Visitor{lhs, rhs}, kind);
}

}  // namespace karvel::tensor_trace
