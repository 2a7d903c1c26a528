// Maximum and minimum over one axis and their derivatives. NaN propagates
// (the first NaN met on a line wins), +0.0 is the maximum of the two zeros
// and -0.0 the minimum. Tied positions share the derivative equally.

#include <fmt/format.h>

#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/host_storage/element_access.h"

namespace karvel::tensor_ir {

namespace {

using host_detail::extent_product;
using host_detail::load;
using host_detail::with_elements;

inline double max_step(double acc, double x) {
  if (std::isnan(acc)) return acc;
  if (std::isnan(x)) return x;
  if (x > acc) return x;
  if (x == acc && std::signbit(acc) && !std::signbit(x)) return x;
  return acc;
}

inline double min_step(double acc, double x) {
  if (std::isnan(acc)) return acc;
  if (std::isnan(x)) return x;
  if (x < acc) return x;
  if (x == acc && !std::signbit(acc) && std::signbit(x)) return x;
  return acc;
}

// Bool lines hold only 1.0 and 0.0, where these folds are the plain maximum
// and minimum (logical or, logical and).
template <class Src, class Step>
void fold_lines(const Src* x, uint64_t outer, uint64_t extent, uint64_t inner, double* out,
                Step step) {
  for (uint64_t o = 0; o < outer; ++o) {
    double* acc = out + o * inner;
    const Src* first = x + o * extent * inner;
    for (uint64_t i = 0; i < inner; ++i) acc[i] = load(first[i]);
    for (uint64_t k = 1; k < extent; ++k) {
      const Src* src = first + k * inner;
      for (uint64_t i = 0; i < inner; ++i) acc[i] = step(acc[i], load(src[i]));
    }
  }
}

}  // namespace

DynamicTensor DynamicTensor::reduce_extremum_axis(uint64_t axis, TensorExtremum kind) const {
  if (axis >= rank()) {
    throw Error(
        fmt::format("axis {} is out of bounds for tensor shape {}", axis, text::shape(shape_)));
  }
  const uint64_t extent = shape_[axis];
  if (extent == 0) throw Error("max/min reduction requires a non-empty reduced axis");
  Shape out_shape = shape_;
  out_shape.erase(out_shape.begin() + static_cast<std::ptrdiff_t>(axis));
  const uint64_t n = tensor_ir::element_count(out_shape);
  const uint64_t outer = extent_product(shape_, 0, axis);
  const uint64_t inner = extent_product(shape_, axis + 1, rank());
  std::vector<double> out = host_detail::result_list(n);
  with_elements(storage_, [&](const auto* x) {
    // Lambdas rather than function pointers, so each fold gets its own
    // instantiation with the step inlined instead of an indirect call per element.
    if (kind == TensorExtremum::Max) {
      fold_lines(x, outer, extent, inner, out.data(),
                 [](double acc, double v) { return max_step(acc, v); });
    } else {
      fold_lines(x, outer, extent, inner, out.data(),
                 [](double acc, double v) { return min_step(acc, v); });
    }
  });
  return DynamicTensor(std::move(out_shape), std::move(out));
}

std::pair<DynamicTensor, DynamicTensor> DynamicTensor::extremum_axis_indicators(
    const DynamicTensor& reduced, uint64_t axis) const {
  const DynamicTensor spread = reduced.expand_reduced_axis(shape_, axis);
  DynamicTensor indicator = compare(spread, TensorComparison::Equal);
  DynamicTensor count = indicator.reduce_axis(axis, 1.0);
  return {std::move(indicator), std::move(count)};
}

DynamicTensor DynamicTensor::extremum_axis_tangent(const DynamicTensor& reduced,
                                                   const DynamicTensor& tangent,
                                                   uint64_t axis) const {
  const auto [indicator, count] = extremum_axis_indicators(reduced, axis);
  return tangent.mul(indicator).reduce_axis(axis, 1.0).div(count);
}

DynamicTensor DynamicTensor::extremum_axis_cotangent(const DynamicTensor& reduced,
                                                     const DynamicTensor& cotangent,
                                                     uint64_t axis) const {
  const auto [indicator, count] = extremum_axis_indicators(reduced, axis);
  // The multiplication comes first: an untied position receives (c · 0.0) / count.
  return cotangent.expand_reduced_axis(shape_, axis)
      .mul(indicator)
      .div(count.expand_reduced_axis(shape_, axis));
}

}  // namespace karvel::tensor_ir
