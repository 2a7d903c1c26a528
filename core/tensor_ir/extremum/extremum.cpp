// Maximum and minimum over one axis and their derivatives. NaN propagates
// (the first NaN met on a line wins), +0.0 is the maximum of the two zeros
// and -0.0 the minimum. Tied positions share the derivative equally.

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/elementwise/wide_lanes.h"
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

// Four-lane helpers, always inlined into the lane loops below. They take
// their vectors by reference: a 32-byte vector passed by value goes in
// memory under the baseline ABI and in a register under AVX2, so a call
// between the two forms that is not inlined would garble it.
typedef double Quad __attribute__((vector_size(32)));
typedef int64_t QuadMask __attribute__((vector_size(32)));

template <class Src>
KARVEL_HOST_LOOP inline void load4(Quad& v, const Src* x) {
  if constexpr (std::is_same_v<Src, double>) {
    std::memcpy(&v, x, sizeof(v));
  } else {
    v = Quad{load(x[0]), load(x[1]), load(x[2]), load(x[3])};
  }
}

// max_step (kMax) or min_step in each of four lanes of acc, without a
// branch: the larger (smaller) value; of two equal ones the bits of both
// ANDed (ORed), which keeps equal values and makes +0.0 (-0.0) of the two
// zeros; a NaN accumulator stays, a NaN operand is taken.
template <bool kMax>
KARVEL_HOST_LOOP inline void step4(Quad& acc, const Quad& x) {
  const QuadMask ax = reinterpret_cast<QuadMask>(x);
  const QuadMask aa = reinterpret_cast<QuadMask>(acc);
  const QuadMask take = kMax ? (x > acc) : (x < acc);
  const QuadMask tie = x == acc;
  const QuadMask nan_only_x = (x != x) & ~(acc != acc);
  const QuadMask both = kMax ? (ax & aa) : (ax | aa);
  QuadMask r = (take & ax) | (~take & aa);
  r = (tie & both) | (~tie & r);
  r = (nan_only_x & ax) | (~nan_only_x & r);
  acc = reinterpret_cast<Quad>(r);
}

// step4 for lanes known to hold no NaN (the caller checks afterwards).
template <bool kMax>
KARVEL_HOST_LOOP inline void ordered_step4(Quad& acc, const Quad& x) {
  const QuadMask ax = reinterpret_cast<QuadMask>(x);
  const QuadMask aa = reinterpret_cast<QuadMask>(acc);
  const QuadMask take = kMax ? (x > acc) : (x < acc);
  const QuadMask tie = x == acc;
  const QuadMask both = kMax ? (ax & aa) : (ax | aa);
  QuadMask r = (take & ax) | (~take & aa);
  r = (tie & both) | (~tie & r);
  acc = reinterpret_cast<Quad>(r);
}

// Folds every line of `extent` elements (stride `inner`) from its first
// element, in order. Lines across the inner axis run four at a time, each
// lane its own line. A contiguous line (inner 1) without NaN has the same
// maximum (minimum) in any grouping, since the tie rule makes the fold the
// maximum of a total order, so it runs in sixteen lanes; a line with a NaN is
// folded again element by element, so the first NaN wins.
template <bool kMax, class Src>
void fold_lines(const Src* x, uint64_t outer, uint64_t extent, uint64_t inner, double* out) {
  const auto step = [](double acc, double v) { return kMax ? max_step(acc, v) : min_step(acc, v); };
  run_host_lanes(
      [](const Src* x, uint64_t outer, uint64_t extent, uint64_t inner, double* out,
         decltype(step) step) KARVEL_HOST_LOOP {
        for (uint64_t o = 0; o < outer; ++o) {
          double* acc = out + o * inner;
          const Src* first = x + o * extent * inner;
          if (inner == 1) {
            double value = load(first[0]);
            uint64_t k = 1;
            if (extent >= 17) {
              Quad lanes[4];
              for (int r = 0; r < 4; ++r) {
                Quad v;
                load4(v, first + 1 + 4 * r);
                lanes[r] = v;
              }
              QuadMask nan = (lanes[0] != lanes[0]) | (lanes[1] != lanes[1]) |
                             (lanes[2] != lanes[2]) | (lanes[3] != lanes[3]);
              for (k = 17; k + 16 <= extent; k += 16) {
                for (int r = 0; r < 4; ++r) {
                  Quad v;
                  load4(v, first + k + 4 * r);
                  nan |= v != v;
                  ordered_step4<kMax>(lanes[r], v);
                }
              }
              bool any_nan = false;
              for (int l = 0; l < 4; ++l) any_nan |= nan[l] != 0;
              if (any_nan) {
                k = 1;  // element by element from the start
              } else {
                for (int r = 0; r < 4; ++r)
                  for (int l = 0; l < 4; ++l) value = step(value, lanes[r][l]);
              }
            }
            for (; k < extent; ++k) value = step(value, load(first[k]));
            acc[0] = value;
            continue;
          }
          for (uint64_t i = 0; i < inner; ++i) acc[i] = load(first[i]);
          for (uint64_t k = 1; k < extent; ++k) {
            const Src* src = first + k * inner;
            uint64_t i = 0;
            for (; i + 4 <= inner; i += 4) {
              Quad a;
              Quad v;
              std::memcpy(&a, acc + i, sizeof(a));
              load4(v, src + i);
              step4<kMax>(a, v);
              std::memcpy(acc + i, &a, sizeof(a));
            }
            for (; i < inner; ++i) acc[i] = step(acc[i], load(src[i]));
          }
        }
      },
      x, outer, extent, inner, out, step);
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
    if (kind == TensorExtremum::Max) {
      fold_lines<true>(x, outer, extent, inner, out.data());
    } else {
      fold_lines<false>(x, outer, extent, inner, out.data());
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
