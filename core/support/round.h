#pragma once
// Round to the nearest integer, ties to the even neighbour, whatever the
// current rounding mode; the sign of a zero result follows x.

#include <cmath>

#if defined(__has_builtin)
#if __has_builtin(__builtin_roundeven)
#define KARVEL_HAS_BUILTIN_ROUNDEVEN 1
#endif
#endif

namespace karvel::support {

inline double round_ties_even(double x) {
#ifdef KARVEL_HAS_BUILTIN_ROUNDEVEN
  return __builtin_roundeven(x);
#else
  // Compilers without the builtin: round halves away from zero, then move a
  // tie to its even neighbour. x - r is exact below 2^52 and x / 2 always is.
  const double r = std::round(x);
  return std::fabs(r - x) == 0.5 ? 2.0 * std::round(x * 0.5) : r;
#endif
}

}  // namespace karvel::support
