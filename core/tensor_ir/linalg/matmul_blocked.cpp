#include "tensor_ir/linalg/matmul_blocked.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "tensor_ir/elementwise/wide_lanes.h"
#include "tensor_ir/host_storage/element_access.h"

#if KARVEL_HOST_WIDE_LANES
#include <immintrin.h>
#endif

namespace karvel::tensor_ir::linalg_detail {

namespace {

using host_detail::load;

// Inner indices per packed run, and columns per packed block of the right
// operand (kKc·kNc float64 values, sized for the second-level cache).
constexpr uint64_t kKc = 256;
constexpr uint64_t kNc = 512;

typedef double Lanes2 __attribute__((vector_size(16)));
#if KARVEL_HOST_WIDE_LANES
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));
#endif

// Packing space that grows and stays with its thread: a product on the
// training path would otherwise map and unmap its panels on every call.
// Products never nest, so one pair of buffers per thread serves them all.
class PackSpace {
 public:
  double* get(std::size_t count) {
    if (count > size_) {
      data_.reset();
      data_.reset(new (std::align_val_t{64}) double[count]);
      size_ = count;
    }
    return data_.get();
  }

 private:
  struct AlignedFree {
    void operator()(double* p) const noexcept { ::operator delete[](p, std::align_val_t{64}); }
  };
  std::unique_ptr<double[], AlignedFree> data_;
  std::size_t size_ = 0;
};

thread_local PackSpace right_pack;
thread_local PackSpace left_pack;

// Whether every product of an L element by an R element, both widened to
// float64, is exact: two float32 significands multiply into at most 48 bits
// and their exponents stay far inside the float64 range, and a bool is 0.0
// or 1.0. Then the rounded product is the exact one, and a fused
// multiply-add (the exact product added with one rounding) gives the bits of
// the multiplication followed by the addition.
template <class L, class R>
constexpr bool kExactProducts = std::is_same_v<L, uint8_t> || std::is_same_v<R, uint8_t> ||
                                (std::is_same_v<L, float> && std::is_same_v<R, float>);

// acc = b · x + acc on every lane: the multiplication then the addition, or,
// with kFused (exact products only), the one fused instruction that gives the
// same bits. Only the AVX-512 form fuses. The vectors pass by reference: by
// value, a call between functions built for different instruction sets
// (one not inlined, as in an unoptimised build) would pass them under
// different conventions.
template <bool kFused, class V>
__attribute__((always_inline)) inline void multiply_add(V& acc, const V& b, double x) {
  acc = b * x + acc;
}
#if KARVEL_HOST_WIDE_LANES
typedef double Lanes8Fma __attribute__((vector_size(64)));
// Called only from the AVX-512 form, which is flattened (see wide512_product);
// it cannot be always_inline, since the helper that calls it is compiled for
// the baseline before it is inlined there.
__attribute__((target("avx512f"))) inline void fused_multiply_add(Lanes8Fma& acc,
                                                                  const Lanes8Fma& b, double x) {
  acc = _mm512_fmadd_pd(b, _mm512_set1_pd(x), acc);
}
template <>
__attribute__((always_inline)) inline void multiply_add<true, Lanes8Fma>(Lanes8Fma& acc,
                                                                         const Lanes8Fma& b,
                                                                         double x) {
  fused_multiply_add(acc, b, x);
}
#endif

// A tile of kMr rows by kNr columns of out (row stride ldc) gains, for every
// p in [0, kc), the products b[p][j] · a[p][i] in increasing p. V holds W
// float64 lanes; a scalar operand of a vector operation is broadcast. With
// `zero` the tile starts from +0.0 instead of from what c holds.
template <class V, int W, int kMr, int kNr, bool kFused = false>
__attribute__((always_inline)) inline void micro_kernel(const double* a, const double* b, double* c,
                                                        uint64_t ldc, uint64_t kc, bool zero) {
  constexpr int kNv = kNr / W;
  V acc[kMr][kNv];
  for (int i = 0; i < kMr; ++i)
    for (int v = 0; v < kNv; ++v) {
      if (zero)
        acc[i][v] = V{};
      else
        std::memcpy(&acc[i][v], c + i * ldc + v * W, sizeof(V));
    }
  for (uint64_t p = 0; p < kc; ++p) {
    V bv[kNv];
    for (int v = 0; v < kNv; ++v) std::memcpy(&bv[v], b + p * kNr + v * W, sizeof(V));
    for (int i = 0; i < kMr; ++i) {
      const double x = a[p * kMr + i];
      for (int v = 0; v < kNv; ++v) multiply_add<kFused>(acc[i][v], bv[v], x);
    }
  }
  for (int i = 0; i < kMr; ++i)
    for (int v = 0; v < kNv; ++v) std::memcpy(c + i * ldc + v * W, &acc[i][v], sizeof(V));
}

// kc rows of the right operand from (pc, col) on, `cols` wide, as one panel
// of kNr values per row; columns past `cols` are 0.0 and their sums are
// never stored.
template <int kNr, class R>
__attribute__((always_inline)) inline void pack_panel(MatrixRead<R> right, uint64_t pc,
                                                      uint64_t col, uint64_t kc, uint64_t cols,
                                                      double* dst) {
  if (right.col_step == 1) {
    for (uint64_t p = 0; p < kc; ++p) {
      const R* src = right.data + (pc + p) * right.row_step + col;
      double* row = dst + p * kNr;
      uint64_t j = 0;
      for (; j < cols; ++j) row[j] = load(src[j]);
      for (; j < kNr; ++j) row[j] = 0.0;
    }
    return;
  }
  // A transposed operand: each column is a contiguous run of the source.
  for (uint64_t j = 0; j < static_cast<uint64_t>(kNr); ++j) {
    if (j < cols) {
      const R* src = right.data + (col + j) * right.col_step + pc * right.row_step;
      for (uint64_t p = 0; p < kc; ++p) dst[p * kNr + j] = load(src[p * right.row_step]);
    } else {
      for (uint64_t p = 0; p < kc; ++p) dst[p * kNr + j] = 0.0;
    }
  }
}

// kMr rows of the left operand from (row, pc) on, interleaved by column;
// rows past `rows` are 0.0.
template <int kMr, class L>
__attribute__((always_inline)) inline void pack_strip(MatrixRead<L> left, uint64_t row, uint64_t pc,
                                                      uint64_t kc, uint64_t rows, double* dst) {
  for (uint64_t i = 0; i < static_cast<uint64_t>(kMr); ++i) {
    if (i < rows) {
      const L* src = left.data + (row + i) * left.row_step + pc * left.col_step;
      for (uint64_t p = 0; p < kc; ++p) dst[p * kMr + i] = load(src[p * left.col_step]);
    } else {
      for (uint64_t p = 0; p < kc; ++p) dst[p * kMr + i] = 0.0;
    }
  }
}

template <class V, int W, int kMr, int kNr, bool kFused, class L, class R>
__attribute__((always_inline)) inline void product(MatrixRead<L> left, MatrixRead<R> right,
                                                   double* out, uint64_t m, uint64_t k, uint64_t n,
                                                   bool unwritten) {
  constexpr uint64_t nr = kNr;
  constexpr uint64_t mr = kMr;
  // Column blocks hold whole panels, so that only the last panel is ragged.
  constexpr uint64_t nc_block = kNc / nr * nr;
  const uint64_t kc_max = std::min(k, kKc);
  const uint64_t nc_max = std::min((n + nr - 1) / nr * nr, nc_block);
  double* bpack = right_pack.get(kc_max * nc_max);
  double* apack = left_pack.get(kc_max * mr);
  for (uint64_t jc = 0; jc < n; jc += nc_block) {
    const uint64_t nc = std::min(nc_block, n - jc);
    for (uint64_t pc = 0; pc < k; pc += kKc) {
      const uint64_t kc = std::min(kKc, k - pc);
      const bool zero = unwritten && pc == 0;
      for (uint64_t jr = 0; jr < nc; jr += nr)
        pack_panel<kNr>(right, pc, jc + jr, kc, std::min(nr, nc - jr), bpack + jr * kc);
      for (uint64_t ic = 0; ic < m; ic += mr) {
        const uint64_t rows = std::min(mr, m - ic);
        pack_strip<kMr>(left, ic, pc, kc, rows, apack);
        for (uint64_t jr = 0; jr < nc; jr += nr) {
          const uint64_t cols = std::min(nr, nc - jr);
          const double* panel = bpack + jr * kc;
          double* c = out + ic * n + jc + jr;
          if (rows == mr && cols == nr) {
            micro_kernel<V, W, kMr, kNr, kFused>(apack, panel, c, n, kc, zero);
            continue;
          }
          // A ragged edge runs on a full tile that holds the edge's values.
          double tile[kMr * kNr] = {};
          if (!zero)
            for (uint64_t i = 0; i < rows; ++i)
              for (uint64_t j = 0; j < cols; ++j) tile[i * nr + j] = c[i * n + j];
          micro_kernel<V, W, kMr, kNr, kFused>(apack, panel, tile, nr, kc, false);
          for (uint64_t i = 0; i < rows; ++i)
            for (uint64_t j = 0; j < cols; ++j) c[i * n + j] = tile[i * nr + j];
        }
      }
    }
  }
}

template <class L, class R>
void baseline_product(MatrixRead<L> left, MatrixRead<R> right, double* out, uint64_t m, uint64_t k,
                      uint64_t n, bool unwritten) {
  product<Lanes2, 2, 2, 8, false>(left, right, out, m, k, n, unwritten);
}

#if KARVEL_HOST_WIDE_LANES
template <class L, class R>
KARVEL_WIDE_TARGET void wide_product(MatrixRead<L> left, MatrixRead<R> right, double* out,
                                     uint64_t m, uint64_t k, uint64_t n, bool unwritten) {
  product<Lanes4, 4, 6, 8, false>(left, right, out, m, k, n, unwritten);
}

// Flattened, so that the fused multiply-add (compiled for AVX-512 on its own)
// is inlined into the micro-kernel.
template <class L, class R>
__attribute__((flatten)) KARVEL_WIDE512_TARGET void wide512_product(MatrixRead<L> left,
                                                                    MatrixRead<R> right,
                                                                    double* out, uint64_t m,
                                                                    uint64_t k, uint64_t n,
                                                                    bool unwritten) {
  product<Lanes8, 8, 6, 32, kExactProducts<L, R>>(left, right, out, m, k, n, unwritten);
}
#endif

}  // namespace

bool blocked_product_pays(uint64_t m, uint64_t k, uint64_t n) noexcept {
  return m >= 2 && k >= 4 && n >= 8 && m * k * n >= 4096;
}

template <class L, class R>
void blocked_product(MatrixRead<L> left, MatrixRead<R> right, double* out, uint64_t m, uint64_t k,
                     uint64_t n, bool unwritten) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (unwritten) std::fill(out, out + m * n, 0.0);
    return;
  }
#if KARVEL_HOST_WIDE_LANES
  switch (host_lane_form()) {
    case HostLaneForm::Avx512:
      return wide512_product(left, right, out, m, k, n, unwritten);
    case HostLaneForm::Avx2:
      return wide_product(left, right, out, m, k, n, unwritten);
    case HostLaneForm::Baseline:
      break;
  }
#endif
  baseline_product(left, right, out, m, k, n, unwritten);
}

#define KARVEL_BLOCKED_PRODUCT(L, R)                                                             \
  template void blocked_product<L, R>(MatrixRead<L>, MatrixRead<R>, double*, uint64_t, uint64_t, \
                                      uint64_t, bool);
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
