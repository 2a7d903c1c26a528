#pragma once
// The dense 2-D float64 value of the scalar matrix layer: row-major elements
// and two extents, either of which may be zero. Every operation reads its
// operands and returns a new value, or throws karvel::Error with its message;
// the one exception is `accumulate`, which the reverse pass uses on values it
// owns. Summation orders and the places where a product by a rounded
// reciprocal stands for a division are part of each result's bits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvel::binding {
struct ClassDef;
}

namespace karvel::matrix {

struct PyMatrix {
  std::vector<double> data;
  uint64_t rows = 0;
  uint64_t cols = 0;

  PyMatrix() = default;
  PyMatrix(std::vector<double> data, uint64_t rows, uint64_t cols)
      : data(std::move(data)), rows(rows), cols(cols) {}

  uint64_t size() const { return data.size(); }
  double at(uint64_t i, uint64_t j) const { return data[i * cols + j]; }

  static PyMatrix from_rows(std::vector<std::vector<double>> rows);
  static PyMatrix filled(uint64_t rows, uint64_t cols, double value);
  std::vector<std::vector<double>> to_rows() const;

  // The broadcast (rows, cols) of two operands; `name` is the operator shown
  // in "incompatible {} shapes: ({}, {}) {} ({}, {})".
  static std::pair<uint64_t, uint64_t> elementwise_broadcast_shape(const PyMatrix& left,
                                                                   const PyMatrix& right,
                                                                   std::string_view name);

  static PyMatrix try_add(const PyMatrix& left, const PyMatrix& right);
  static PyMatrix try_sub(const PyMatrix& left, const PyMatrix& right);
  static PyMatrix try_mul(const PyMatrix& left, const PyMatrix& right);
  static PyMatrix try_div(const PyMatrix& left, const PyMatrix& right);
  static PyMatrix try_gt(const PyMatrix& left, const PyMatrix& right);
  static PyMatrix try_add_scalar(const PyMatrix& matrix, double scalar);
  static PyMatrix try_mul_scalar(const PyMatrix& matrix, double scalar);
  // The matrix divided by a nonzero number: a product by the rounded
  // reciprocal, or a true division where that reciprocal overflows (a
  // divisor below about 5.6e-309), so that tiny divisors keep finite results.
  static PyMatrix div_scalar(const PyMatrix& matrix, double divisor);
  static PyMatrix try_where(const PyMatrix& mask, const PyMatrix& on_true,
                            const PyMatrix& on_false);
  static PyMatrix try_matmul(const PyMatrix& left, const PyMatrix& right);
  PyMatrix transpose() const;
  PyMatrix try_reshape(uint64_t rows, uint64_t cols) const;
  static PyMatrix try_concat(std::span<const PyMatrix> matrices, uint64_t axis);
  PyMatrix try_slice_rows(uint64_t start, uint64_t count) const;
  PyMatrix try_slice_cols(uint64_t start, uint64_t count) const;
  PyMatrix sum_axis(uint64_t axis) const;
  PyMatrix mean_axis(uint64_t axis) const;
  // The sum of every element in row-major order, starting from -0.0.
  double total() const;
  PyMatrix elementwise_powf(double exponent) const;
  // Each element through `f` (the maths library functions of the layer).
  PyMatrix map(double (*f)(double)) const;
  // x ** n for an unsigned 32-bit n, elementwise: ones for 0, else the
  // product of n copies multiplied from the left (square and multiply for
  // large n, see `kPowerChainLimit`).
  PyMatrix power(uint32_t n) const;
  // Adds `incoming` (of the same shape, checked by the caller) into this
  // value, element by element: incoming + accumulated.
  void accumulate(const PyMatrix& incoming);

  bool all_finite() const;

  static const binding::ClassDef& python_class();
};

// Exponents up to this bound are multiplied out left to right, one product
// per step, as written; larger ones square and multiply, so that huge
// exponents cost about 2 log2 n products instead of n - 1.
inline constexpr uint32_t kPowerChainLimit = 64;

// x ** n for n >= 1 as the products `mul(a, b)` makes: n - 1 of them from
// the left, ((x x) x) ..., up to kPowerChainLimit, else square and multiply.
// The value and the trace recorder share it, so both take the same steps.
template <typename T, typename Mul>
T power_by_products(const T& x, uint32_t n, Mul&& mul) {
  if (n <= kPowerChainLimit) {
    T product = x;
    for (uint32_t k = 1; k < n; ++k) product = mul(product, x);
    return product;
  }
  std::optional<T> product;
  T base = x;
  for (uint32_t rest = n;;) {
    if (rest & 1U) product = product ? mul(*product, base) : base;
    rest >>= 1U;
    if (rest == 0) break;
    base = mul(base, base);
  }
  return std::move(*product);
}

// "({}, {})" with rows and cols.
std::string shape_text(uint64_t rows, uint64_t cols);

// One dimension of a 2-D broadcast: equal extents, else the other extent
// where one side is 1 (so 1 against 0 gives 0), else nothing.
std::optional<uint64_t> broadcast_extent(uint64_t left, uint64_t right);

// Throws "axis must be 0 or 1, got {}".
[[noreturn]] void axis_error(uint64_t axis);

// `total` + `extent`: the running extent of a concatenation along `axis`;
// "concat extent along axis {} overflows" when the sum does not fit a word.
uint64_t joined_extent(uint64_t total, uint64_t extent, uint64_t axis);

}  // namespace karvel::matrix
