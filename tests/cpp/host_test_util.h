#pragma once
// Small helpers shared by the host kernel tests.

#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "test_util.h"

namespace karvel::tensor_ir::host_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

using ::karvel::testing::error_message;

inline uint64_t bits(double x) {
  return std::bit_cast<uint64_t>(x);
}

// Every element read as float64.
inline std::vector<double> values(const DynamicTensor& t) {
  return t.storage().to_vec();
}

// start, start + 1, ... in the given shape.
inline DynamicTensor iota(Shape shape, double start = 0.0) {
  std::vector<double> v(element_count(shape));
  std::iota(v.begin(), v.end(), start);
  return DynamicTensor(std::move(shape), std::move(v));
}

}  // namespace karvel::tensor_ir::host_test
