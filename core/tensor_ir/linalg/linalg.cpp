#include "tensor_ir/linalg/linalg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tensor_ir/linalg/decompositions.h"
#include "tensor_ir/linalg/linalg_kind.h"

namespace karvel::tensor_ir::linalg {
namespace {

double quiet_nan() {
  return std::bit_cast<double>(uint64_t{0x7ff8000000000000});
}

// Magnitudes compared as the bit patterns of the absolute values, so that a
// NaN would rank above infinity and infinity above every finite value.
uint64_t magnitude_bits(double value) {
  return std::bit_cast<uint64_t>(value) & ~(uint64_t{1} << 63);
}

void append(std::vector<double>& out, const std::vector<double>& values) {
  out.insert(out.end(), values.begin(), values.end());
}

}  // namespace

Determinant determinant(std::span<const double> x, uint64_t n) {
  std::vector<double> a(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n * n));
  double sign = 1.0;
  double log_abs = 0.0;
  for (uint64_t c = 0; c < n; ++c) {
    uint64_t p = c;
    for (uint64_t r = c + 1; r < n; ++r) {
      if (magnitude_bits(a[r * n + c]) >= magnitude_bits(a[p * n + c])) p = r;
    }
    double pivot = a[p * n + c];
    if (pivot == 0.0) return {0.0, -std::numeric_limits<double>::infinity()};
    if (p != c) {
      std::swap_ranges(a.begin() + static_cast<std::ptrdiff_t>(p * n),
                       a.begin() + static_cast<std::ptrdiff_t>((p + 1) * n),
                       a.begin() + static_cast<std::ptrdiff_t>(c * n));
      sign = -sign;
    }
    if (pivot < 0.0) sign = -sign;
    log_abs = log_abs + std::log(std::fabs(pivot));
    for (uint64_t r = c + 1; r < n; ++r) {
      double f = a[r * n + c] / pivot;
      for (uint64_t j = c + 1; j < n; ++j) a[r * n + j] = a[r * n + j] - a[c * n + j] * f;
    }
  }
  return {sign, log_abs};
}

DynamicTensor evaluate(LinalgKind kind, const DynamicTensor& input) {
  Shape out_shape = linalg_output_shape(kind, input.shape());
  const Shape& shape = input.shape();
  uint64_t m = shape[shape.size() - 2];
  uint64_t n = shape[shape.size() - 1];
  uint64_t k = std::min(m, n);
  uint64_t batch = element_count(std::span<const uint64_t>(shape.data(), shape.size() - 2));
  HostElements<double> values = input.data();
  uint64_t out_count = element_count(out_shape);
  std::vector<double> out;
  out.reserve(out_count);

  for (uint64_t t = 0; t < batch; ++t) {
    std::span<const double> x = values.span().subspan(t * m * n, m * n);
    switch (kind) {
      case LinalgKind::DetSign:
      case LinalgKind::LogAbsDet: {
        bool finite = std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
        if (!finite) {
          out.push_back(quiet_nan());
          break;
        }
        Determinant det = determinant(x, n);
        out.push_back(kind == LinalgKind::DetSign ? det.sign : det.log_abs);
        break;
      }
      case LinalgKind::EighValues:
        append(out, eigh_values(x, n));
        break;
      case LinalgKind::EighVectors:
        append(out, eigh(x, n).vectors);
        break;
      case LinalgKind::QrR:
        append(out, qr_r(x, m, n));
        break;
      case LinalgKind::QrQ:
      case LinalgKind::QrQComplete: {
        QrResult r = qr(x, m, n, kind == LinalgKind::QrQComplete);
        append(out, r.q);
        break;
      }
      case LinalgKind::SvdS:
        append(out, svd_values(x, m, n));
        break;
      case LinalgKind::SvdU:
      case LinalgKind::SvdVh: {
        SvdResult r = svd(x, m, n, k, k);
        append(out, kind == LinalgKind::SvdU ? r.u : r.vh);
        break;
      }
      // Each full kind completes only its own side: the first k vectors of
      // the other side, which the sign convention reads, are the same for any
      // completion count.
      case LinalgKind::SvdUFull:
        append(out, svd(x, m, n, m, k).u);
        break;
      case LinalgKind::SvdVhFull:
        append(out, svd(x, m, n, k, n).vh);
        break;
    }
  }
  return DynamicTensor(std::move(out_shape), std::move(out));
}

}  // namespace karvel::tensor_ir::linalg
