#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "tensor/composite.h"
#include "tensor/one_op.h"
#include "test_util.h"

namespace karvel::tensor {
namespace {

using testing::error_message;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PyTensor make(Shape shape, std::vector<double> data, TensorDType dtype = TensorDType::F64,
              bool weak = false) {
  PyTensor t = PyTensor::from_shape_data(std::move(shape), std::move(data)).astype(dtype);
  t.weak = weak;
  return t;
}

PyTensor run(CompositeKind kind, const PyTensor& x, double scalar = 0.0) {
  const PyTensor* operands[1] = {&x};
  return composite({kind, std::bit_cast<uint64_t>(scalar)}, operands, scalar);
}

PyTensor run(CompositeKind kind, const PyTensor& x, const PyTensor& y) {
  const PyTensor* operands[2] = {&x, &y};
  return composite({kind}, operands);
}

// The unfused reference: the same formula evaluated by the graph evaluator.
PyTensor unfused(CompositeKind kind, const PyTensor& x, double s = 0.0) {
  return evaluate_eager(x, [&](const TraceTensor& t) {
    switch (kind) {
      case CompositeKind::Abs:
        return tensor_trace::composite::abs(t);
      case CompositeKind::Sigmoid:
        return tensor_trace::composite::sigmoid(t);
      case CompositeKind::Softplus:
        return tensor_trace::composite::softplus(t);
      case CompositeKind::MinimumScalar:
        return tensor_trace::composite::minimum_scalar(t, s);
      default:
        return tensor_trace::composite::maximum_scalar(t, s);
    }
  });
}

void expect_bits(const PyTensor& a, const PyTensor& b) {
  ASSERT_EQ(a.dtype, b.dtype);
  EXPECT_EQ(a.weak, b.weak);
  ASSERT_EQ(a.shape, b.shape);
  const auto x = a.storage.to_vec(), y = b.storage.to_vec();
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::isnan(x[i]) && std::isnan(y[i])) continue;
    EXPECT_EQ(std::bit_cast<uint64_t>(x[i]), std::bit_cast<uint64_t>(y[i])) << i;
  }
}

// Each test runs on its own thread so that it starts from an empty cache.
template <class F>
void on_fresh_thread(F&& body) {
  std::thread worker([&] {
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  worker.join();
}

TEST(CompositeCache, HitsReuseTheKernelAndMatchTheUnfusedRoad) {
  on_fresh_thread([] {
    const std::vector<double> values{-1000, -0.0, 0.0, kNaN, 1000, 0.5, -2.5, 1e-300};
    // (A weak float32 tensor meeting a weak number is refused by the graph.)
    for (auto [dtype, weak] :
         {std::pair{TensorDType::F32, false}, std::pair{TensorDType::F64, false},
          std::pair{TensorDType::F64, true}}) {
      {
        PyTensor x = make({2, 4}, values, dtype, weak);
        for (CompositeKind kind :
             {CompositeKind::Abs, CompositeKind::Sigmoid, CompositeKind::Softplus,
              CompositeKind::MaximumScalar, CompositeKind::MinimumScalar}) {
          const size_t before = composite_cache().size();
          PyTensor first = run(kind, x, 0.25);
          EXPECT_EQ(composite_cache().size(), before + 1);
          PyTensor second = run(kind, x, 0.25);
          EXPECT_EQ(composite_cache().size(), before + 1);
          expect_bits(first, unfused(kind, x, 0.25));
          expect_bits(second, first);
        }
      }
    }
  });
}

TEST(CompositeCache, KeysCompareScalarBitsAndSignatures) {
  on_fresh_thread([] {
    PyTensor x = make({3}, {-1, 0, 1});
    run(CompositeKind::MaximumScalar, x, 0.0);
    run(CompositeKind::MaximumScalar, x, -0.0);
    run(CompositeKind::Relu, x);
    EXPECT_EQ(composite_cache().size(), 3u);
    run(CompositeKind::Sigmoid, make({3, 4}, std::vector<double>(12, 1.0)));
    run(CompositeKind::Sigmoid, make({4, 3}, std::vector<double>(12, 1.0)));
    run(CompositeKind::Sigmoid, make({4, 3}, std::vector<double>(12, 1.0), TensorDType::F64, true));
    EXPECT_EQ(composite_cache().size(), 6u);
    PyTensor again = run(CompositeKind::Sigmoid, make({3, 4}, std::vector<double>(12, 0.0)));
    EXPECT_EQ(composite_cache().size(), 6u);
    EXPECT_EQ(again.storage.get(0), 0.5);
    EXPECT_EQ(run(CompositeKind::MaximumScalar, make({2}, {-0.0, 0.0}), -0.0).storage.to_vec(),
              (std::vector<double>{-0.0, 0.0}));
  });
}

TEST(CompositeCache, EvictsTheOldestOfSixtyFourFirstInFirstOut) {
  on_fresh_thread([] {
    PyTensor x = make({2}, {1, 2});
    for (int i = 0; i < 65; ++i) run(CompositeKind::MaximumScalar, x, static_cast<double>(i));
    ASSERT_EQ(composite_cache().size(), kCompositeCacheCapacity);
    EXPECT_EQ(composite_cache().front().key.scalar_bits, std::bit_cast<uint64_t>(1.0));
    run(CompositeKind::MaximumScalar, x, 0.0);  // a miss again: rebuilt, evicting 1.0
    EXPECT_EQ(composite_cache().back().key.scalar_bits, std::bit_cast<uint64_t>(0.0));
    EXPECT_EQ(composite_cache().front().key.scalar_bits, std::bit_cast<uint64_t>(2.0));
    run(CompositeKind::MaximumScalar, x, 64.0);  // a hit does not move the entry
    EXPECT_EQ(composite_cache().size(), kCompositeCacheCapacity);
    EXPECT_EQ(composite_cache().back().key.scalar_bits, std::bit_cast<uint64_t>(0.0));
  });
}

TEST(CompositeCache, TwoOperandsPromoteAndFailWithoutCaching) {
  on_fresh_thread([] {
    PyTensor f32 = make({2}, {1, 2}, TensorDType::F32);
    PyTensor f64 = make({2}, {3, 0});
    EXPECT_EQ(error_message([&] { run(CompositeKind::Maximum, f32, f64); }),
              "greater operands have mismatched dtypes f32 and f64; convert one of them "
              "explicitly with astype");
    EXPECT_EQ(error_message([&] { run(CompositeKind::Minimum, f32, f64); }),
              "greater operands have mismatched dtypes f64 and f32; convert one of them "
              "explicitly with astype");
    EXPECT_EQ(error_message([&] { run(CompositeKind::Relu, make({1}, {1}, TensorDType::Bool)); }),
              tensor_trace::bool_refusal("relu"));
    EXPECT_TRUE(composite_cache().empty());
    PyTensor column = make({3, 1}, {1, kNaN, 3});
    PyTensor row = make({4}, {kNaN, 2, 2, 2}, TensorDType::F64, true);
    PyTensor m = run(CompositeKind::Maximum, column, row);
    EXPECT_EQ(m.shape, (Shape{3, 4}));
    EXPECT_FALSE(m.weak);
    const auto v = m.storage.to_vec();
    EXPECT_TRUE(std::isnan(v[0]) && std::isnan(v[4]) && std::isnan(v[5]));
    EXPECT_EQ(v[1], 2.0);
    EXPECT_EQ(v[9], 3.0);
    PyTensor mask = run(CompositeKind::MaximumScalar, make({2}, {1, 0}, TensorDType::Bool), 0.5);
    EXPECT_EQ(mask.dtype, TensorDType::F64);
    EXPECT_TRUE(mask.weak);
    EXPECT_EQ(mask.storage.to_vec(), (std::vector<double>{1.0, 0.5}));
  });
}

TEST(CompositeCache, ThreadsDoNotShareEntries) {
  on_fresh_thread([] {
    run(CompositeKind::Abs, make({1}, {-1}));
    EXPECT_EQ(composite_cache().size(), 1u);
    on_fresh_thread([] { EXPECT_TRUE(composite_cache().empty()); });
  });
}

}  // namespace
}  // namespace karvel::tensor
