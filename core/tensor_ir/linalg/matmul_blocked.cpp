#include "tensor_ir/linalg/matmul_blocked.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tensor_ir/elementwise/wide_lanes.h"
#include "tensor_ir/host_storage/element_access.h"

namespace karvel::tensor_ir::linalg_detail {

namespace {

using host_detail::load;

// Columns per packed panel, inner indices per packed run, and columns per
// packed block of the right operand (kKc·kNc float64 values, sized for the
// second-level cache).
constexpr uint64_t kNr = 8;
constexpr uint64_t kKc = 256;
constexpr uint64_t kNc = 512;

typedef double Lanes2 __attribute__((vector_size(16)));
#if KARVEL_HOST_WIDE_LANES
typedef double Lanes4 __attribute__((vector_size(32)));
#endif

// A tile of kMr rows by kNr columns of out (row stride ldc) gains, for every
// p in [0, kc), the products b[p][j] · a[p][i] in increasing p. V holds W
// float64 lanes; a scalar operand of a vector operation is broadcast.
template <class V, int W, int kMr>
__attribute__((always_inline)) inline void micro_kernel(const double* a, const double* b, double* c,
                                                        uint64_t ldc, uint64_t kc) {
  constexpr int kNv = static_cast<int>(kNr) / W;
  V acc[kMr][kNv];
  for (int i = 0; i < kMr; ++i)
    for (int v = 0; v < kNv; ++v) std::memcpy(&acc[i][v], c + i * ldc + v * W, sizeof(V));
  for (uint64_t p = 0; p < kc; ++p) {
    V bv[kNv];
    for (int v = 0; v < kNv; ++v) std::memcpy(&bv[v], b + p * kNr + v * W, sizeof(V));
    for (int i = 0; i < kMr; ++i) {
      const double x = a[p * kMr + i];
      for (int v = 0; v < kNv; ++v) acc[i][v] = bv[v] * x + acc[i][v];
    }
  }
  for (int i = 0; i < kMr; ++i)
    for (int v = 0; v < kNv; ++v) std::memcpy(c + i * ldc + v * W, &acc[i][v], sizeof(V));
}

template <class V, int W, int kMr, class L, class R>
__attribute__((always_inline)) inline void product(const L* left, const R* right, double* out,
                                                   uint64_t m, uint64_t k, uint64_t n) {
  const uint64_t kc_max = std::min(k, kKc);
  const uint64_t nc_max = std::min((n + kNr - 1) / kNr * kNr, kNc);
  std::vector<double> bpack(kc_max * nc_max);
  std::vector<double> apack(kc_max * kMr);
  for (uint64_t jc = 0; jc < n; jc += kNc) {
    const uint64_t nc = std::min(kNc, n - jc);
    for (uint64_t pc = 0; pc < k; pc += kKc) {
      const uint64_t kc = std::min(kKc, k - pc);
      // Panels of kNr columns, each kc rows of kNr values; columns past n are
      // 0.0 and their sums are never stored.
      for (uint64_t jr = 0; jr < nc; jr += kNr) {
        const uint64_t cols = std::min(kNr, nc - jr);
        double* panel = bpack.data() + jr * kc;
        for (uint64_t p = 0; p < kc; ++p) {
          const R* src = right + (pc + p) * n + jc + jr;
          double* dst = panel + p * kNr;
          uint64_t j = 0;
          for (; j < cols; ++j) dst[j] = load(src[j]);
          for (; j < kNr; ++j) dst[j] = 0.0;
        }
      }
      for (uint64_t ic = 0; ic < m; ic += kMr) {
        const uint64_t rows = std::min<uint64_t>(kMr, m - ic);
        for (uint64_t p = 0; p < kc; ++p) {
          for (uint64_t i = 0; i < static_cast<uint64_t>(kMr); ++i)
            apack[p * kMr + i] = i < rows ? load(left[(ic + i) * k + pc + p]) : 0.0;
        }
        for (uint64_t jr = 0; jr < nc; jr += kNr) {
          const uint64_t cols = std::min(kNr, nc - jr);
          const double* panel = bpack.data() + jr * kc;
          double* c = out + ic * n + jc + jr;
          if (rows == static_cast<uint64_t>(kMr) && cols == kNr) {
            micro_kernel<V, W, kMr>(apack.data(), panel, c, n, kc);
            continue;
          }
          // A ragged edge runs on a full tile that holds the edge's values.
          double tile[kMr * kNr] = {};
          for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) tile[i * kNr + j] = c[i * n + j];
          micro_kernel<V, W, kMr>(apack.data(), panel, tile, kNr, kc);
          for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) c[i * n + j] = tile[i * kNr + j];
        }
      }
    }
  }
}

template <class L, class R>
void baseline_product(const L* left, const R* right, double* out, uint64_t m, uint64_t k,
                      uint64_t n) {
  product<Lanes2, 2, 2>(left, right, out, m, k, n);
}

#if KARVEL_HOST_WIDE_LANES
template <class L, class R>
KARVEL_WIDE_TARGET void wide_product(const L* left, const R* right, double* out, uint64_t m,
                                     uint64_t k, uint64_t n) {
  product<Lanes4, 4, 6>(left, right, out, m, k, n);
}
#endif

}  // namespace

bool blocked_product_pays(uint64_t m, uint64_t k, uint64_t n) noexcept {
  return m >= 2 && k >= 4 && n >= kNr && m * k * n >= 4096;
}

template <class L, class R>
void blocked_product(const L* left, const R* right, double* out, uint64_t m, uint64_t k,
                     uint64_t n) {
  if (m == 0 || k == 0 || n == 0) return;
#if KARVEL_HOST_WIDE_LANES
  if (host_wide_lanes()) return wide_product(left, right, out, m, k, n);
#endif
  baseline_product(left, right, out, m, k, n);
}

#define KARVEL_BLOCKED_PRODUCT(L, R) \
  template void blocked_product<L, R>(const L*, const R*, double*, uint64_t, uint64_t, uint64_t);
#define KARVEL_BLOCKED_PRODUCT_ROW(L) \
  KARVEL_BLOCKED_PRODUCT(L, double)   \
  KARVEL_BLOCKED_PRODUCT(L, float)    \
  KARVEL_BLOCKED_PRODUCT(L, uint8_t)
KARVEL_BLOCKED_PRODUCT_ROW(double)
KARVEL_BLOCKED_PRODUCT_ROW(float)
KARVEL_BLOCKED_PRODUCT_ROW(uint8_t)
#undef KARVEL_BLOCKED_PRODUCT_ROW
#undef KARVEL_BLOCKED_PRODUCT

}  // namespace karvel::tensor_ir::linalg_detail
