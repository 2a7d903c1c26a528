// The broadcasting elementwise and reduction host kernels in their AVX2 form
// against their baseline form, bit for bit, over broadcast shapes, mixed
// element types, ragged lengths and special values.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "speed_test_util.h"
#include "support/text.h"
#include "tensor_ir/elementwise/wide_lanes.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using namespace speed_test;  // NOLINT(google-build-using-namespace)

struct BaselineHostLanes {
  BaselineHostLanes() { force_host_baseline_lanes(true); }
  ~BaselineHostLanes() { force_host_baseline_lanes(false); }
};

DynamicTensor random_tensor(std::mt19937_64& rng, const Shape& shape, TensorDType dtype) {
  const uint64_t n = element_count(shape);
  if (dtype == TensorDType::F32) {
    return DynamicTensor::from_storage(
        shape, HostTensorStorage::from_f32(random_floats(rng, n, 0.15), TensorDType::F32));
  }
  std::vector<double> v = random_doubles(rng, n, 0.15);
  if (dtype == TensorDType::Bool)
    for (double& x : v) x = x > 0 ? 1.0 : 0.0;
  return DynamicTensor(shape, std::move(v)).into_dtype(dtype);
}

std::vector<double> values(const DynamicTensor& t) {
  const HostElements<double> e = t.data();
  return std::vector<double>(e.begin(), e.end());
}

// Runs `fn` in both forms. Where a binary operation meets two NaNs the
// payload is the compiler's operand order in either form, so `exact`
// results are compared exactly and the others with NaN matching NaN.
void both_forms(const std::function<DynamicTensor()>& fn, bool exact, const std::string& where) {
  const DynamicTensor wide = fn();
  std::vector<double> baseline;
  {
    BaselineHostLanes forced;
    baseline = values(fn());
  }
  const std::vector<double> got = values(wide);
  const size_t at = exact ? first_difference(got, baseline) : first_nan_difference(got, baseline);
  EXPECT_EQ(at, got.size()) << where << " element " << at;
}

const std::pair<Shape, Shape> kShapes[] = {
    {{1031}, {1031}}, {{7, 33}, {33}}, {{7, 1}, {1, 45}},         {{3, 5, 17}, {5, 1}},
    {{1}, {257}},     {{300}, {}},     {{2, 3, 129}, {2, 3, 129}}};

TEST(HostKernelSpeed, BinaryKernelsAgreeAcrossForms) {
  std::mt19937_64 rng(31);
  const std::vector<TensorDType> dtypes = {TensorDType::F64, TensorDType::F32, TensorDType::Bool};
  for (const auto& [sa, sb] : kShapes) {
    for (TensorDType da : dtypes) {
      for (TensorDType db : dtypes) {
        const DynamicTensor a = random_tensor(rng, sa, da);
        const DynamicTensor b = random_tensor(rng, sb, db);
        const std::string where = text::shape(sa) + " " + text::shape(sb);
        both_forms([&] { return a.add(b); }, false, where + " add");
        both_forms([&] { return a.sub(b); }, false, where + " sub");
        both_forms([&] { return a.mul(b); }, false, where + " mul");
        both_forms([&] { return b.div(a); }, false, where + " div");
        both_forms([&] { return a.compare(b, TensorComparison::LessEqual); }, true, where + " le");
        both_forms([&] { return a.compare(b, TensorComparison::NotEqual); }, true, where + " ne");
        both_forms([&] { return a.greater(b); }, true, where + " gt");
      }
    }
  }
}

TEST(HostKernelSpeed, UnaryAndReductionKernelsAgreeAcrossForms) {
  std::mt19937_64 rng(32);
  const Shape shapes[] = {{1}, {1031}, {7, 33}, {3, 5, 17}, {2, 256, 3}};
  for (const Shape& shape : shapes) {
    for (TensorDType dtype : {TensorDType::F64, TensorDType::F32, TensorDType::Bool}) {
      const DynamicTensor x = random_tensor(rng, shape, dtype);
      const std::string where = text::shape(shape);
      both_forms([&] { return x.neg(); }, true, where + " neg");
      both_forms([&] { return x.scale(-0.3); }, true, where + " scale");
      both_forms([&] { return x.powi(3); }, true, where + " powi");
      both_forms([&] { return x.sqrt(); }, true, where + " sqrt");
      both_forms([&] { return x.sqrt_derivative(2); }, true, where + " sqrt''");
      for (uint64_t axis = 0; axis < shape.size(); ++axis) {
        both_forms([&] { return x.reduce_axis(axis, 1.0); }, false, where + " sum axis");
        both_forms([&] { return x.reduce_axis(axis, 0.125); }, false, where + " mean axis");
      }
      // In-place accumulation into an unshared list of the same shape.
      const DynamicTensor y = random_tensor(rng, shape, TensorDType::F64);
      both_forms(
          [&] {
            DynamicTensor acc = DynamicTensor(shape, values(y));
            acc.add_assign(x);
            return acc;
          },
          false, where + " add_assign");
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
