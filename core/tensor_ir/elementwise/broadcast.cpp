// Broadcasting elementwise kernels. Every operand element is read as float64
// and every result is a float64 tensor. The storage variants and the element
// function are resolved once per call; the loops below are then plain
// contiguous loops the compiler can vectorise without reassociating.

#include <cmath>
#include <limits>

#include "support/error.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/host_storage/element_access.h"

namespace karvel::tensor_ir {

namespace {

using host_detail::load;
using host_detail::with_elements;

// Per output axis: the extent and the step each operand takes along it (its
// row-major stride, or 0 when it lacks the axis or has extent 1 there).
struct AxisSteps {
  std::vector<uint64_t> extent;
  std::vector<std::vector<uint64_t>> step;  // step[operand][axis]
};

AxisSteps axis_steps(const Shape& out, std::initializer_list<const Shape*> operands) {
  AxisSteps s;
  const uint64_t rank = out.size();
  s.extent = out;
  for (const Shape* shape : operands) {
    std::vector<uint64_t> step(rank, 0);
    const uint64_t r = shape->size();
    const std::vector<uint64_t> strides = contiguous_strides(*shape);
    for (uint64_t d = 0; d < r; ++d) {
      const uint64_t out_axis = rank - r + d;
      if ((*shape)[d] != 1) step[out_axis] = strides[d];
    }
    s.step.push_back(std::move(step));
  }
  return s;
}

// Two-operand walk. The equal-shape and one-element paths give exactly what
// the general walk gives; the general walk keeps one running offset per
// operand and runs the last axis as an inner loop.
template <class A, class B, class F>
void binary_walk(const A* a, const Shape& a_shape, uint64_t a_len, const B* b, const Shape& b_shape,
                 uint64_t b_len, const Shape& out_shape, uint64_t n, double* out, F f) {
  if (a_shape == b_shape) {
    for (uint64_t i = 0; i < n; ++i) out[i] = f(load(a[i]), load(b[i]));
    return;
  }
  if (a_len == 1 && b_len == n) {
    const double a0 = load(a[0]);
    for (uint64_t i = 0; i < n; ++i) out[i] = f(a0, load(b[i]));
    return;
  }
  if (b_len == 1 && a_len == n) {
    const double b0 = load(b[0]);
    for (uint64_t i = 0; i < n; ++i) out[i] = f(load(a[i]), b0);
    return;
  }
  const AxisSteps s = axis_steps(out_shape, {&a_shape, &b_shape});
  const uint64_t rank = out_shape.size();
  // rank >= 1 here: two rank-0 shapes are equal.
  const uint64_t inner = s.extent[rank - 1];
  const uint64_t sa = s.step[0][rank - 1];
  const uint64_t sb = s.step[1][rank - 1];
  std::vector<uint64_t> coord(rank, 0);
  uint64_t oa = 0;
  uint64_t ob = 0;
  for (uint64_t i = 0; i < n; i += inner) {
    double* row = out + i;
    if (sa == 1 && sb == 1) {
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(load(a[oa + j]), load(b[ob + j]));
    } else if (sa == 0 && sb == 1) {
      const double a0 = load(a[oa]);
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(a0, load(b[ob + j]));
    } else if (sa == 1 && sb == 0) {
      const double b0 = load(b[ob]);
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(load(a[oa + j]), b0);
    } else {
      const double a0 = load(a[oa]);
      const double b0 = load(b[ob]);
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(a0, b0);
    }
    // Odometer over the outer axes, from the last but one to the first.
    for (uint64_t d = rank - 1; d-- > 0;) {
      if (++coord[d] < s.extent[d]) {
        oa += s.step[0][d];
        ob += s.step[1][d];
        break;
      }
      coord[d] = 0;
      oa -= (s.extent[d] - 1) * s.step[0][d];
      ob -= (s.extent[d] - 1) * s.step[1][d];
    }
  }
}

template <class F>
DynamicTensor binary_kernel(const DynamicTensor& lhs, const DynamicTensor& rhs, F f) {
  Shape out_shape = broadcast_shape(lhs.shape(), rhs.shape());
  const uint64_t n = tensor_ir::element_count(out_shape);
  std::vector<double> out = host_detail::result_list(n);
  with_elements(lhs.storage(), [&](const auto* a) {
    with_elements(rhs.storage(), [&](const auto* b) {
      binary_walk(a, lhs.shape(), lhs.element_count(), b, rhs.shape(), rhs.element_count(),
                  out_shape, n, out.data(), f);
    });
  });
  return DynamicTensor(std::move(out_shape), std::move(out));
}

template <class F>
DynamicTensor unary_kernel(const DynamicTensor& x, F f) {
  const uint64_t n = x.element_count();
  std::vector<double> out = host_detail::result_list(n);
  with_elements(x.storage(), [&](const auto* a) {
    for (uint64_t i = 0; i < n; ++i) out[i] = f(load(a[i]));
  });
  return DynamicTensor(x.shape(), std::move(out));
}

double sqrt_derivative_element(double x, uint32_t order, double coefficient) {
  if (x == 0.0) return 0.0;
  if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  return coefficient * std::pow(x, 0.5 - static_cast<double>(order));
}

template <class Src>
bool holds_nan(const Src* p, uint64_t n) {
  if constexpr (std::is_same_v<Src, uint8_t>) {
    return false;
  } else {
    bool found = false;
    for (uint64_t i = 0; i < n; ++i) found |= std::isnan(p[i]);
    return found;
  }
}

}  // namespace

DynamicTensor DynamicTensor::add(const DynamicTensor& rhs) const {
  return binary_kernel(*this, rhs, [](double a, double b) { return a + b; });
}

DynamicTensor DynamicTensor::sub(const DynamicTensor& rhs) const {
  return binary_kernel(*this, rhs, [](double a, double b) { return a - b; });
}

DynamicTensor DynamicTensor::mul(const DynamicTensor& rhs) const {
  return binary_kernel(*this, rhs, [](double a, double b) { return a * b; });
}

DynamicTensor DynamicTensor::div(const DynamicTensor& rhs) const {
  return binary_kernel(*this, rhs, [](double a, double b) { return a / b; });
}

DynamicTensor DynamicTensor::compare(const DynamicTensor& rhs, TensorComparison kind) const {
  // IEEE comparisons: every one with a NaN operand is false, except NotEqual.
  switch (kind) {
    case TensorComparison::Greater:
      return binary_kernel(*this, rhs, [](double a, double b) { return a > b ? 1.0 : 0.0; });
    case TensorComparison::GreaterEqual:
      return binary_kernel(*this, rhs, [](double a, double b) { return a >= b ? 1.0 : 0.0; });
    case TensorComparison::Less:
      return binary_kernel(*this, rhs, [](double a, double b) { return a < b ? 1.0 : 0.0; });
    case TensorComparison::LessEqual:
      return binary_kernel(*this, rhs, [](double a, double b) { return a <= b ? 1.0 : 0.0; });
    case TensorComparison::Equal:
      return binary_kernel(*this, rhs, [](double a, double b) { return a == b ? 1.0 : 0.0; });
    case TensorComparison::NotEqual:
      return binary_kernel(*this, rhs, [](double a, double b) { return a == b ? 0.0 : 1.0; });
  }
  throw Panic("unknown tensor comparison kind");
}

DynamicTensor DynamicTensor::greater(const DynamicTensor& rhs) const {
  return binary_kernel(*this, rhs, [](double a, double b) { return a > b ? 1.0 : 0.0; });
}

DynamicTensor DynamicTensor::elementwise(const DynamicTensor& rhs, BinaryElementFn f) const {
  return binary_kernel(*this, rhs, f);
}

DynamicTensor DynamicTensor::where_select(const DynamicTensor& condition,
                                          const DynamicTensor& on_true,
                                          const DynamicTensor& on_false) {
  const Shape s1 = broadcast_shape(condition.shape(), on_true.shape());
  Shape out_shape = broadcast_shape(s1, on_false.shape());
  const uint64_t n = tensor_ir::element_count(out_shape);
  std::vector<double> out = host_detail::result_list(n);
  const AxisSteps s =
      axis_steps(out_shape, {&condition.shape(), &on_true.shape(), &on_false.shape()});
  const uint64_t rank = out_shape.size();
  with_elements(condition.storage(), [&](const auto* c) {
    with_elements(on_true.storage(), [&](const auto* t) {
      with_elements(on_false.storage(), [&](const auto* f) {
        std::vector<uint64_t> coord(rank, 0);
        uint64_t oc = 0, ot = 0, of = 0;
        for (uint64_t i = 0; i < n; ++i) {
          // Only the selected operand's element is read; NaN selects on_true.
          out[i] = load(c[oc]) != 0.0 ? load(t[ot]) : load(f[of]);
          for (uint64_t d = rank; d-- > 0;) {
            if (++coord[d] < s.extent[d]) {
              oc += s.step[0][d];
              ot += s.step[1][d];
              of += s.step[2][d];
              break;
            }
            coord[d] = 0;
            oc -= (s.extent[d] - 1) * s.step[0][d];
            ot -= (s.extent[d] - 1) * s.step[1][d];
            of -= (s.extent[d] - 1) * s.step[2][d];
          }
        }
      });
    });
  });
  return DynamicTensor(std::move(out_shape), std::move(out));
}

void DynamicTensor::add_assign(const DynamicTensor& other) {
  // Without NaN operands the order of the two addends cannot change the sum,
  // so accumulating in place gives the bits of add(). With a NaN, the payload
  // that survives depends on the order, so the general road is taken.
  if (shape_ == other.shape_ && storage_.f64() != nullptr &&
      !holds_nan(storage_.f64()->data(), storage_.len()) &&
      !with_elements(other.storage_,
                     [&](const auto* p) { return holds_nan(p, other.element_count()); })) {
    std::vector<double>& r = storage_.make_f64_mut();
    const uint64_t n = std::min<uint64_t>(r.size(), other.element_count());
    with_elements(other.storage_, [&](const auto* o) {
      double* rp = r.data();
      for (uint64_t i = 0; i < n; ++i) rp[i] = load(o[i]) + rp[i];
    });
    return;
  }
  *this = add(other);
}

DynamicTensor DynamicTensor::neg() const {
  return unary_kernel(*this, [](double x) { return -x; });
}

DynamicTensor DynamicTensor::scale(double factor) const {
  return unary_kernel(*this, [factor](double x) { return x * factor; });
}

DynamicTensor DynamicTensor::powi(uint32_t exponent) const {
  if (exponent >= (uint32_t{1} << 31)) {
    throw Error("powi exponent must fit in a signed 32-bit integer");
  }
  // Square-and-multiply over the exponent's bits, lowest first.
  return unary_kernel(*this, [exponent](double x) {
    uint32_t e = exponent;
    double result = (e & 1u) != 0 ? x : 1.0;
    double base = x;
    e >>= 1;
    while (e != 0) {
      base = base * base;
      if ((e & 1u) != 0) result = result * base;
      e >>= 1;
    }
    return result;
  });
}

DynamicTensor DynamicTensor::sqrt() const {
  return sqrt_derivative(0);
}

DynamicTensor DynamicTensor::sqrt_derivative(uint32_t order) const {
  // c_k = (0.5 - 0)(0.5 - 1)...(0.5 - (k - 1)), multiplied from 1.0 in order.
  double coefficient = 1.0;
  for (uint32_t i = 0; i < order; ++i) {
    coefficient = coefficient * (0.5 - static_cast<double>(i));
    if (std::isinf(coefficient)) {
      // Every further factor is negative, so the rest of the product only
      // flips the sign; stopping here keeps huge orders cheap.
      if ((order - 1 - i) % 2 != 0) coefficient = -coefficient;
      break;
    }
  }
  return unary_kernel(*this, [order, coefficient](double x) {
    return sqrt_derivative_element(x, order, coefficient);
  });
}

DynamicTensor DynamicTensor::map_f64(UnaryElementFn f) const {
  return unary_kernel(*this, f);
}

}  // namespace karvel::tensor_ir
