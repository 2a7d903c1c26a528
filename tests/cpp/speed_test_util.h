#pragma once
// Random operands for comparing the fast forms of the host kernels with their
// baseline forms bit for bit: ordinary values mixed with NaNs of several
// payloads and both signs, infinities, signed zeros and denormals.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace karvel::tensor_ir::speed_test {

// One value: mostly ordinary, with probability `special` one of the special
// kinds; negative `special` leaves the NaNs out (infinities and zeros still
// make the default NaN inside the kernels).
inline double random_value(std::mt19937_64& rng, double special = 0.1) {
  const bool nans = special >= 0;
  if (!nans) special = -special;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (unit(rng) >= special) {
    std::normal_distribution<double> normal(0.0, 2.0);
    return normal(rng);
  }
  switch (nans ? rng() % 9 : 3 + rng() % 6) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return -std::numeric_limits<double>::quiet_NaN();
    case 2:
      return std::bit_cast<double>(uint64_t{0x7ff8000000012345} | (rng() & 0xfff));
    case 3:
      return std::numeric_limits<double>::infinity();
    case 4:
      return -std::numeric_limits<double>::infinity();
    case 5:
      return 0.0;
    case 6:
      return -0.0;
    case 7:
      return std::numeric_limits<double>::denorm_min() * static_cast<double>(rng() % 1000 + 1);
    default:
      return -1e-310 * static_cast<double>(rng() % 7 + 1);
  }
}

inline std::vector<double> random_doubles(std::mt19937_64& rng, uint64_t n, double special = 0.1) {
  std::vector<double> out(n);
  for (double& x : out) x = random_value(rng, special);
  return out;
}

// Float32 operands: the same kinds, with float32 denormals and NaN payloads.
inline std::vector<float> random_floats(std::mt19937_64& rng, uint64_t n, double special = 0.1) {
  std::vector<float> out(n);
  for (float& x : out) {
    const double v = random_value(rng, special);
    if (v != 0.0 && std::abs(v) < 1e-300) {
      x = std::numeric_limits<float>::denorm_min() * static_cast<float>(rng() % 1000 + 1);
      if (v < 0) x = -x;
    } else if (v != v && (rng() & 1)) {
      x = std::bit_cast<float>(uint32_t{0x7fc00123} | static_cast<uint32_t>(rng() & 0xff));
    } else {
      x = static_cast<float>(v);
    }
  }
  return out;
}

// Where two NaNs meet in one addition or multiplication, which payload comes
// out is the compiler's choice of operand order (the plain loops differ
// between two compilations of the same source), so NaN matches NaN in
// first_nan_difference; every other bit is compared exactly.
template <class T>
size_t first_nan_difference(const std::vector<T>& a, const std::vector<T>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != a[i] && b[i] != b[i]) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return i;
  }
  return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Index of the first element whose bits differ, or a.size().
template <class T>
size_t first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return i;
  return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

}  // namespace karvel::tensor_ir::speed_test
