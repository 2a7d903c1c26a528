#pragma once
// The register-blocked form of the host matrix product: the right operand is
// packed into panels of eight columns (widened to float64), a few rows of the
// left operand into a column-interleaved strip, and a micro-kernel keeps a
// tile of outputs in registers over a run of inner indices. Every output
// element still accumulates its products in increasing inner index, each a
// float64 multiplication (right element times left element) followed by a
// float64 addition onto the running value, starting from what the output
// holds: the same operations in the same order as the i-k-j loop, so the
// same bits.

#include <cstdint>

namespace karvel::tensor_ir::linalg_detail {

// Whether the blocked form pays for its packing at these dimensions.
bool blocked_product_pays(uint64_t m, uint64_t k, uint64_t n) noexcept;

// Adds left (m×k) · right (k×n) into out (m×n), all row-major and dense; the
// AVX2 or baseline form as host_wide_lanes() chooses. L and R are double,
// float or uint8_t (bool, read as 1.0 / 0.0).
template <class L, class R>
void blocked_product(const L* left, const R* right, double* out, uint64_t m, uint64_t k,
                     uint64_t n);

}  // namespace karvel::tensor_ir::linalg_detail
