// Broadcasting elementwise kernels. Every operand element is read as float64
// and every result is a float64 tensor. The storage variants and the element
// function are resolved once per call; the loops below are then plain
// contiguous loops the compiler can vectorise without reassociating.

#include <array>
#include <cmath>

#include "support/error.h"
#include "tensor_ir/elementwise/scalar_ops.h"
#include "tensor_ir/elementwise/wide_lanes.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/host_storage/element_access.h"

namespace karvel::tensor_ir {

namespace {

using host_detail::load;
using host_detail::with_elements;

// The general broadcast walk over N operands: per output axis the extent and
// the step each operand takes along it (its row-major stride, or 0 when it
// lacks the axis or has extent 1 there), and one running offset per operand.
// The last axis runs as an inner loop of `inner` elements in which each
// operand steps by 0 or 1; between runs the offsets advance like an odometer
// over the outer axes, so no coordinates are computed per element.
template <size_t N>
class BroadcastWalk {
 public:
  BroadcastWalk(const Shape& out, const std::array<const Shape*, N>& operands)
      : extent_(out), coord_(out.size(), 0) {
    const uint64_t rank = out.size();
    for (size_t k = 0; k < N; ++k) {
      const Shape& shape = *operands[k];
      const uint64_t r = shape.size();
      const std::vector<uint64_t> strides = contiguous_strides(shape);
      step_[k].assign(rank, 0);
      for (uint64_t d = 0; d < r; ++d) {
        if (shape[d] != 1) step_[k][rank - r + d] = strides[d];
      }
      inner_step_[k] = rank == 0 ? 0 : step_[k][rank - 1];
    }
    inner_ = rank == 0 ? 1 : extent_[rank - 1];
  }

  uint64_t inner() const noexcept { return inner_; }
  // Step of operand k along the last axis: 0 or 1.
  uint64_t inner_step(size_t k) const noexcept { return inner_step_[k]; }
  // Offset of operand k at the start of the current run.
  uint64_t offset(size_t k) const noexcept { return offset_[k]; }

  // Moves to the start of the next run of the last axis.
  void next_run() noexcept {
    for (uint64_t d = coord_.size() > 0 ? coord_.size() - 1 : 0; d-- > 0;) {
      if (++coord_[d] < extent_[d]) {
        for (size_t k = 0; k < N; ++k) offset_[k] += step_[k][d];
        return;
      }
      coord_[d] = 0;
      for (size_t k = 0; k < N; ++k) offset_[k] -= (extent_[d] - 1) * step_[k][d];
    }
  }

 private:
  const Shape& extent_;
  std::vector<uint64_t> coord_;
  std::array<std::vector<uint64_t>, N> step_;
  std::array<uint64_t, N> inner_step_{};
  std::array<uint64_t, N> offset_{};
  uint64_t inner_ = 1;
};

// Two-operand walk. The equal-shape and one-element paths give exactly what
// the general walk gives; they only avoid it.
template <class A, class B, class F>
KARVEL_HOST_LOOP inline void binary_walk_body(const A* a, const Shape& a_shape, uint64_t a_len,
                                              const B* b, const Shape& b_shape, uint64_t b_len,
                                              const Shape& out_shape, uint64_t n, double* out,
                                              F f) {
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
  BroadcastWalk<2> walk(out_shape, {&a_shape, &b_shape});
  const uint64_t inner = walk.inner();
  const uint64_t sa = walk.inner_step(0);
  const uint64_t sb = walk.inner_step(1);
  for (uint64_t i = 0; i < n; i += inner, walk.next_run()) {
    double* row = out + i;
    const A* ra = a + walk.offset(0);
    const B* rb = b + walk.offset(1);
    if (sa == 1 && sb == 1) {
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(load(ra[j]), load(rb[j]));
    } else if (sa == 0 && sb == 1) {
      const double a0 = load(ra[0]);
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(a0, load(rb[j]));
    } else if (sa == 1 && sb == 0) {
      const double b0 = load(rb[0]);
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(load(ra[j]), b0);
    } else {
      const double a0 = load(ra[0]);
      const double b0 = load(rb[0]);
      for (uint64_t j = 0; j < inner; ++j) row[j] = f(a0, b0);
    }
  }
}

// The walk in the AVX2 or the baseline form (host_wide_lanes); both give the
// same value at every element.
template <class A, class B, class F>
void binary_walk(const A* a, const Shape& a_shape, uint64_t a_len, const B* b, const Shape& b_shape,
                 uint64_t b_len, const Shape& out_shape, uint64_t n, double* out, F f) {
  run_host_lanes(
      [](const A* a, const Shape* a_shape, uint64_t a_len, const B* b, const Shape* b_shape,
         uint64_t b_len, const Shape* out_shape, uint64_t n, double* out, F f) KARVEL_HOST_LOOP {
        binary_walk_body(a, *a_shape, a_len, b, *b_shape, b_len, *out_shape, n, out, f);
      },
      a, &a_shape, a_len, b, &b_shape, b_len, &out_shape, n, out, f);
}

template <class F>
DynamicTensor binary_kernel(const DynamicTensor& lhs, const DynamicTensor& rhs, F f) {
  Shape out_shape = broadcast_shape(lhs.shape(), rhs.shape());
  const uint64_t n = tensor_ir::element_count(out_shape);
  // The walk writes every element once, so the list starts unwritten.
  auto out = HostTensorStorage::for_overwrite_f64(n);
  with_elements(lhs.storage(), [&](const auto* a) {
    with_elements(rhs.storage(), [&](const auto* b) {
      binary_walk(a, lhs.shape(), lhs.element_count(), b, rhs.shape(), rhs.element_count(),
                  out_shape, n, out.elements, f);
    });
  });
  return DynamicTensor::from_storage(std::move(out_shape), std::move(out.storage));
}

template <class F>
DynamicTensor unary_kernel(const DynamicTensor& x, F f) {
  const uint64_t n = x.element_count();
  auto out = HostTensorStorage::for_overwrite_f64(n);
  double* p = out.elements;
  with_elements(x.storage(), [&](const auto* a) {
    run_host_lanes(
        [](const auto* a, double* p, uint64_t n, F f) KARVEL_HOST_LOOP {
          for (uint64_t i = 0; i < n; ++i) p[i] = f(load(a[i]));
        },
        a, p, n, f);
  });
  return DynamicTensor::from_storage(x.shape(), std::move(out.storage));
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
  if (const BinaryElementFn::Plain plain = f.plain()) return binary_kernel(*this, rhs, plain);
  return binary_kernel(*this, rhs, f);
}

DynamicTensor DynamicTensor::where_select(const DynamicTensor& condition,
                                          const DynamicTensor& on_true,
                                          const DynamicTensor& on_false) {
  const Shape s1 = broadcast_shape(condition.shape(), on_true.shape());
  Shape out_shape = broadcast_shape(s1, on_false.shape());
  const uint64_t n = tensor_ir::element_count(out_shape);
  auto result = HostTensorStorage::for_overwrite_f64(n);
  double* out = result.elements;
  BroadcastWalk<3> walk(out_shape, {&condition.shape(), &on_true.shape(), &on_false.shape()});
  const uint64_t inner = walk.inner();
  const uint64_t sc = walk.inner_step(0);
  const uint64_t st = walk.inner_step(1);
  const uint64_t sf = walk.inner_step(2);
  with_elements(condition.storage(), [&](const auto* c) {
    with_elements(on_true.storage(), [&](const auto* t) {
      with_elements(on_false.storage(), [&](const auto* f) {
        for (uint64_t i = 0; i < n; i += inner, walk.next_run()) {
          const auto* rc = c + walk.offset(0);
          const auto* rt = t + walk.offset(1);
          const auto* rf = f + walk.offset(2);
          // Only the selected operand's element is read; NaN selects on_true.
          for (uint64_t j = 0; j < inner; ++j) {
            out[i + j] = load(rc[j * sc]) != 0.0 ? load(rt[j * st]) : load(rf[j * sf]);
          }
        }
      });
    });
  });
  return DynamicTensor::from_storage(std::move(out_shape), std::move(result.storage));
}

void DynamicTensor::add_assign(const DynamicTensor& other) {
  // Without NaN operands the order of the two addends cannot change the sum,
  // so accumulating in place gives the bits of add(). With a NaN, the payload
  // that survives depends on the order, so the general road is taken.
  if (shape_ == other.shape_ && storage_.f64() != nullptr &&
      !holds_nan(storage_.f64()->data(), storage_.len()) &&
      !with_elements(other.storage_,
                     [&](const auto* p) { return holds_nan(p, other.element_count()); })) {
    const std::span<double> r = storage_.make_f64_mut();
    const uint64_t n = std::min<uint64_t>(r.size(), other.element_count());
    with_elements(other.storage_, [&](const auto* o) {
      run_host_lanes(
          [](const auto* o, double* rp, uint64_t n) KARVEL_HOST_LOOP {
            for (uint64_t i = 0; i < n; ++i) rp[i] = load(o[i]) + rp[i];
          },
          o, r.data(), n);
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
  return unary_kernel(*this, [exponent](double x) { return elementwise::powi(x, exponent); });
}

DynamicTensor DynamicTensor::sqrt() const {
  return sqrt_derivative(0);
}

DynamicTensor DynamicTensor::sqrt_derivative(uint32_t order) const {
  return unary_kernel(*this, elementwise::SqrtDerivative::of(order));
}

DynamicTensor DynamicTensor::map_f64(UnaryElementFn f) const {
  if (const UnaryElementFn::Plain plain = f.plain()) return unary_kernel(*this, plain);
  return unary_kernel(*this, f);
}

}  // namespace karvel::tensor_ir
