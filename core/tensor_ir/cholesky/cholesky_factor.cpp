/*
 * Computes on the host the lower Cholesky factor of each trailing n×n matrix of a tensor, with
 * per-element rounding chosen by dtype. DynamicTensor::cholesky checks that the last two extents
 * are equal and slices the flattened float64 data into consecutive n*n blocks. It hands each block
 * to factor_block, which zeroes the output block and runs the templated factor loop with the rule
 * struct for the element type. Each rule supplies only the running subtraction and the final
 * rounding; the loop handles pivot division and zero or negative pivots.
 */
#include "tensor_ir/cholesky/cholesky_factor.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {

namespace cholesky {

namespace {

// Element rules of the factorisation: float64 as written; float32 rounds each
// product, difference and result; bool works on 1.0 / 0.0 truth values.
struct F64Rule {
  static double subtract_product(double x, double a, double b) { return x - a * b; }
  static double finish(double x) { return x; }
};

struct F32Rule {
  // Rounds to the nearest float32 and widens back, so each later step starts from a
  // float32-representable value.
  static double r(double x) { return static_cast<double>(static_cast<float>(x)); }
  static double subtract_product(double x, double a, double b) { return r(x - r(a * b)); }
  static double finish(double x) { return r(x); }
};

struct BoolRule {
  static double subtract_product(double x, double a, double b) {
    // The product becomes an AND of truth values and the subtraction an inequality test, so x=1,
    // a=b=1 gives 0.
    const double product = a * b != 0.0 ? 1.0 : 0.0;
    return x != product ? 1.0 : 0.0;
  }
  static double finish(double x) { return x != 0.0 ? 1.0 : 0.0; }  // NaN counts as true
};

template <class Rule>
void factor(const double* a, double* l, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t j = 0; j <= i; ++j) {
      double x = a[i * n + j];  // only the lower triangle is read
      // Subtracts L[i][q]*L[j][q] one term at a time in increasing q, so a rounding rule applies
      // after every term rather than once to the whole sum.
      for (uint64_t q = 0; q < j; ++q) x = Rule::subtract_product(x, l[i * n + q], l[j * n + q]);
      if (i != j) {
        // L[j][j] was finished in row j, an earlier pass of the outer loop; a zero pivot yields an
        // infinite or NaN entry here.
        x = x / l[j * n + j];
      } else if (x == 0.0) {
        x = 0.0;
      } else if (x < 0.0) {
        x = std::numeric_limits<double>::quiet_NaN();
      } else {
        x = std::fabs(std::sqrt(x));  // a NaN stays NaN
      }
      l[i * n + j] = Rule::finish(x);
    }
  }
}

}  // namespace

void factor_block(std::span<const double> a, std::span<double> l, uint64_t n,
                  TensorDType element_type) {
  // The spans may be longer than n*n; only their first n*n elements are used.
  if (a.size() < n * n || l.size() < n * n) {
    throw Panic("cholesky block lists are shorter than their dimensions");
  }
  // factor writes only entries with j <= i, so this fill is what leaves the upper triangle at 0.0.
  std::fill(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(n * n), 0.0);
  switch (element_type) {
    case TensorDType::F64:
      factor<F64Rule>(a.data(), l.data(), n);
      return;
    case TensorDType::F32:
      factor<F32Rule>(a.data(), l.data(), n);
      return;
    case TensorDType::Bool:
      factor<BoolRule>(a.data(), l.data(), n);
      return;
  }
}

}  // namespace cholesky

DynamicTensor DynamicTensor::cholesky() const {
  if (rank() < 2 || shape_[rank() - 1] != shape_[rank() - 2]) {
    throw Error(
        fmt::format("cholesky reference tracing requires a square unbatched rank-2 tensor, got {}",
                    text::shape(shape_)));
  }
  const uint64_t n = shape_[rank() - 1];
  const uint64_t total = element_count();
  const HostElements<double> a = data();
  std::vector<double> out(total);
  // For shape [3,2,2], total is 12 and n*n is 4, so blocks start at 0, 4 and 8; for a single
  // rank-2 matrix the loop runs once.
  for (uint64_t base = 0; base < total; base += n * n) {
    cholesky::factor_block(a.span().subspan(base, n * n), std::span(out).subspan(base, n * n), n,
                           dtype_);
  }
  // The float64 results are converted back to the input dtype, so a bool input yields a bool
  // factor.
  return DynamicTensor(shape_, std::move(out)).into_dtype(dtype_);
}

}  // namespace karvel::tensor_ir
