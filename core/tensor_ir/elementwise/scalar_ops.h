#pragma once
// Per-element functions of the integer power and of the square root and its
// derivatives. The host kernels, the fused steps and the eager lanes all call
// these, so every road computes the same bits.

#include <cmath>
#include <cstdint>
#include <limits>

namespace karvel::tensor_ir::elementwise {

// x to the power exponent by square-and-multiply over the exponent's bits,
// lowest first: the running product starts as x when the exponent is odd and
// 1.0 when it is even; for each further bit the base is squared and, when the
// bit is set, the running product is multiplied by it (running product
// first). Exponent 0 gives 1.0 for every x, NaN and infinities included.
inline double powi(double x, uint32_t exponent) noexcept {
  double result = (exponent & 1u) != 0 ? x : 1.0;
  double base = x;
  for (uint32_t e = exponent >> 1; e != 0; e >>= 1) {
    base = base * base;
    if ((e & 1u) != 0) result = result * base;
  }
  return result;
}

// The order-th derivative of the square root, c_k · pow(x, 0.5 − k): 0.0 at
// either zero for every order, NaN below zero (−infinity included). Order 0
// is the square root computed as pow(x, 0.5). Build it once per kernel with
// `of` and apply it per element.
struct SqrtDerivative {
  // c_k = (0.5 − 0)(0.5 − 1)…(0.5 − (k − 1)), multiplied from 1.0 in order.
  double coefficient;
  // 0.5 − k.
  double exponent;

  static SqrtDerivative of(uint32_t order) noexcept {
    double c = 1.0;
    for (uint32_t i = 0; i < order; ++i) {
      c = c * (0.5 - static_cast<double>(i));
      if (std::isinf(c)) {
        // Every further factor is negative and only flips the sign, so the
        // rest of the product is counted instead of multiplied.
        if ((order - 1 - i) % 2 != 0) c = -c;
        break;
      }
    }
    return {c, 0.5 - static_cast<double>(order)};
  }

  double operator()(double x) const noexcept {
    if (x == 0.0) return 0.0;
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    return coefficient * std::pow(x, exponent);
  }
};

}  // namespace karvel::tensor_ir::elementwise
