// Host matrix product, linear solve and Cholesky factor, checked against
// numpy reference values, exact small cases and residuals.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "host_test_util.h"
#include "support/error.h"
#include "tensor_ir/cholesky/cholesky_factor.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/linalg/matmul.h"

namespace karvel::tensor_ir {
namespace {

using namespace host_test;  // NOLINT(google-build-using-namespace)

void expect_near(const std::vector<double>& got, const std::vector<double>& expected, double tol) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tol) << "element " << i;
}

TEST(HostMatmul, MatchesNumpy) {
  const DynamicTensor a(Shape{3, 4}, {0.001, 0.299, -0.274, -0.891, -0.455, -0.992, 0.06, 1.34,
                                      -0.492, -0.62, 0.49, 0.357});
  const DynamicTensor b(
      Shape{4, 5}, {0.105,  -0.93, -0.029, 0.695,  -1.344, -0.458, -1.901, -1.29, -1.842, -0.235,
                    -1.267, 0.271, 0.157,  -0.187, -2.517, -0.539, -0.049, 0.113, -1.53,  -0.478});
  const DynamicTensor c = a.matmul(b);
  EXPECT_EQ(c.shape(), (Shape{3, 5}));
  EXPECT_EQ(c.dtype(), TensorDType::F64);
  expect_near(values(c),
              {0.69057, -0.599924, -0.52944, 0.8644050000000001, 1.043947, -0.39171900000000004,
               2.259542, 1.453715, -0.5503810000000001, 0.0531, -0.5809529999999999, 1.751477,
               0.931339, 0.16226000000000007, -0.5970279999999999},
              1e-15);
}

TEST(HostMatmul, IntegerProductsAreExactForEveryDtypeMix) {
  // np.arange(6).reshape(2,3) @ np.arange(1,7).reshape(3,2)
  const std::vector<double> expected{13, 16, 40, 52};
  const DynamicTensor a = iota({2, 3});
  const DynamicTensor b = iota({3, 2}, 1.0);
  EXPECT_EQ(values(a.matmul(b)), expected);
  const DynamicTensor af = a.astype(TensorDType::F32);
  const DynamicTensor bf = b.astype(TensorDType::F32);
  EXPECT_EQ(values(af.matmul(bf)), expected);
  EXPECT_EQ(values(af.matmul(b)), expected);
  EXPECT_EQ(values(a.matmul(bf)), expected);
  EXPECT_EQ(af.matmul(bf).dtype(), TensorDType::F64);
  const DynamicTensor bools = DynamicTensor::from_bool(Shape{2, 2}, {1, 0, 1, 1});
  EXPECT_EQ(values(bools.matmul(DynamicTensor(Shape{2, 1}, {3, 4}))), (std::vector<double>{3, 7}));
}

TEST(HostMatmul, Float32AccumulatesInFloat64) {
  const DynamicTensor a = DynamicTensor::from_f32(Shape{1, 3}, {16777216.0f, 1.0f, 1.0f});
  const DynamicTensor b = DynamicTensor::from_f32(Shape{3, 1}, {1.0f, 1.0f, 1.0f});
  EXPECT_EQ(values(a.matmul(b)), (std::vector<double>{16777218.0}));
}

TEST(HostMatmul, BatchAxesBroadcast) {
  const DynamicTensor a = iota({2, 1, 3, 4});
  const DynamicTensor b = iota({5, 4, 2}, 0.5);
  const DynamicTensor c = a.matmul(b);
  EXPECT_EQ(c.shape(), (Shape{2, 5, 3, 2}));
  const std::vector<double> got = values(c);
  // Block (i, j) is left block i times right block j.
  for (uint64_t i = 0; i < 2; ++i) {
    const DynamicTensor li = a.reshape({2, 3, 4}).slice_axis(0, i, 1).reshape({3, 4});
    for (uint64_t j = 0; j < 5; ++j) {
      const DynamicTensor rj = b.slice_axis(0, j, 1).reshape({4, 2});
      const std::vector<double> block = values(li.matmul(rj));
      for (size_t e = 0; e < 6; ++e) EXPECT_EQ(got[(i * 5 + j) * 6 + e], block[e]);
    }
  }
  EXPECT_EQ(error_message([] {
              iota({3}).matmul(iota({3, 1}));
            }),
            "matmul requires tensors with at least two dimensions, got [3] and [3, 1]");
  EXPECT_EQ(error_message([] {
              iota({2, 3}).matmul(iota({2, 3}));
            }),
            "cannot matmul tensor shapes [2, 3] and [2, 3]: inner dimensions 3 and 2 differ");
  EXPECT_EQ(error_message([] {
              iota({2, 2, 2}).matmul(iota({3, 2, 2}));
            }),
            "cannot broadcast tensor shapes [2] and [3]");
}

TEST(HostMatmul, BlockKernelAddsIntoItsOutput) {
  const std::vector<double> l{1, 2, 3, 4};
  const std::vector<double> r{5, 6, 7, 8};
  std::vector<double> out(4, 0.0);
  matmul_host_float_block(l, r, out, {2, 2, 2});
  EXPECT_EQ(out, (std::vector<double>{19, 22, 43, 50}));
  matmul_host_float_block(l, r, out, {2, 2, 2});
  EXPECT_EQ(out, (std::vector<double>{38, 44, 86, 100}));
  // The float32 instance widens on load; longer lists are fine, short ones are a fault.
  const std::vector<float> lf{1, 2, 3, 4, 99};
  const std::vector<float> rf{5, 6, 7, 8};
  std::vector<double> out2(5, 0.0);
  matmul_host_float_block(lf, rf, out2, {2, 2, 2});
  EXPECT_EQ(out2, (std::vector<double>{19, 22, 43, 50, 0}));
  EXPECT_THROW(matmul_host_float_block(std::span(l).first(3), r, out, {2, 2, 2}), Panic);
  // Wide rows run through the vector body and the scalar tail alike.
  std::vector<double> wide_r(7);
  std::iota(wide_r.begin(), wide_r.end(), 1.0);
  std::vector<double> wide_out(7, 0.0);
  matmul_host_float_block(std::vector<double>{2.0}, wide_r, wide_out, {1, 1, 7});
  EXPECT_EQ(wide_out, (std::vector<double>{2, 4, 6, 8, 10, 12, 14}));
}

TEST(HostSolve, TriangularSystems) {
  const DynamicTensor lower(Shape{2, 2}, {2, 0, 1, 4});
  EXPECT_EQ(values(lower.solve(DynamicTensor(Shape{2, 1}, {2, 9}))), (std::vector<double>{1, 2}));
  const DynamicTensor upper(Shape{2, 2}, {2, 1, 0, 4});
  EXPECT_EQ(values(upper.solve(DynamicTensor(Shape{2, 1}, {4, 8}))), (std::vector<double>{1, 2}));
  const DynamicTensor u3(Shape{3, 3}, {2, 1, -1, 0, 3, 0.5, 0, 0, -4});
  expect_near(values(u3.solve(DynamicTensor(Shape{3, 1}, {1, 2, 3}))),
              {-0.2708333333333333, 0.7916666666666666, -0.75}, 1e-16);
  const DynamicTensor diag(Shape{2, 2}, {4, 0, 0, 0.5});
  EXPECT_EQ(values(diag.solve(DynamicTensor(Shape{2, 2}, {1, 2, 3, 4}))),
            (std::vector<double>{0.25, 0.5, 6, 8}));
}

TEST(HostSolve, GeneralPathPivots) {
  const DynamicTensor swap(Shape{2, 2}, {0, 1, 1, 0});
  EXPECT_EQ(values(swap.solve(DynamicTensor(Shape{2, 1}, {3, 5}))), (std::vector<double>{5, 3}));
  const DynamicTensor m(Shape{4, 4}, {-0.979, -0.809, 1.061, -0.808, -0.033, 0.884, -0.584, -0.112,
                                      0.11, 0.064, -1.225, 0.076, 1.359, -1.547, 0.859, 0.119});
  const DynamicTensor r(Shape{4, 2}, {-0.641, 2.0, 0.762, -1.199, 0.075, 0.577, -0.189, 0.683});
  const DynamicTensor x = m.solve(r);
  EXPECT_EQ(x.shape(), (Shape{4, 2}));
  expect_near(
      values(x),
      {0.820736347633943, -1.1773091310506325, 0.7635057270897047, -1.8587053654052637,
       -0.008209738393481969, -0.678750432430616, -0.9763459777038191, -0.07905436744734565},
      1e-14);
  expect_near(values(m.matmul(x)), values(r), 1e-14);
  // float32 operands are solved in float64.
  EXPECT_EQ(m.astype(TensorDType::F32).solve(r).dtype(), TensorDType::F64);
}

TEST(HostSolve, SingularAndNonFinite) {
  const std::string singular = "solve requires a non-singular coefficient matrix";
  EXPECT_EQ(error_message([] {
              DynamicTensor(Shape{2, 2}, {1, 2, 2, 4}).solve(DynamicTensor(Shape{2, 1}, {1, 1}));
            }),
            singular);
  EXPECT_EQ(error_message([] {
              DynamicTensor(Shape{3, 3}, {1, 0, 2, 3, 0, 1, 4, 0, 5})
                  .solve(DynamicTensor(Shape{3, 1}, {1, 1, 1}));
            }),
            singular);
  // A NaN in the first column ranks above every number: it becomes the pivot
  // instead of an error, and the result holds NaN.
  const DynamicTensor with_nan(Shape{2, 2}, {0, 1, kNaN, 1});
  const std::vector<double> x = values(with_nan.solve(DynamicTensor(Shape{2, 1}, {1, 1})));
  EXPECT_TRUE(std::isnan(x[0]) || std::isnan(x[1]));
  // An infinite right-hand side skips the fast path but is no error: elimination
  // gives x1 = -inf, and 0 · (-inf) makes x0 NaN.
  const DynamicTensor lower(Shape{2, 2}, {2, 0, 1, 4});
  const std::vector<double> inf =
      values(lower.solve(DynamicTensor(Shape{2, 1}, {std::numeric_limits<double>::infinity(), 1})));
  EXPECT_TRUE(std::isnan(inf[0]));
  EXPECT_EQ(inf[1], -std::numeric_limits<double>::infinity());
}

TEST(HostSolve, BatchedAndShapeErrors) {
  const DynamicTensor m(Shape{2, 3, 3}, {0.03, 1.36, 1.22, -0.51, -0.3, -0.53, 0.57, -0.06, 0.75,
                                         -1.85, 1.57, -0.1, 0.68, -0.14, -0.38, 0.46, 0.82, -0.2});
  const DynamicTensor r(Shape{2, 3, 2}, {-0.15, 0.69, -0.87, -1.51, 0.39, -0.67, -1.92, -0.81,
                                         -0.47, -1.19, -1.49, 0.04});
  expect_near(values(m.solve(r)),
              {2.448940136712007, 4.923174296301411, 0.9692570600013808, 4.251467237450805,
               -1.2636539391010149, -4.2948284195263415, -0.1979328591810225, 0.7660345818870977,
               -1.3678451268073506, 0.658062008901003, 1.3865894039735098, 4.259933774834437},
              1e-13);
  // The second matrix is singular: the whole call fails.
  const DynamicTensor bad(Shape{2, 2, 2}, {1, 0, 0, 1, 1, 2, 2, 4});
  EXPECT_EQ(error_message([&] {
              bad.solve(DynamicTensor::filled(Shape{2, 2, 1}, 1.0));
            }),
            "solve requires a non-singular coefficient matrix");
  EXPECT_EQ(error_message([] {
              iota({2, 2}).solve(iota({2}));
            }),
            "solve requires matrix and right-hand side tensors of the same rank, at least two, got "
            "[2, 2] and [2]");
  EXPECT_EQ(error_message([] {
              iota({2, 3}).solve(iota({2, 1}));
            }),
            "solve requires square coefficient matrices, got [2, 3]");
  EXPECT_EQ(error_message([] {
              iota({2, 2}).solve(iota({3, 1}));
            }),
            "solve requires matrix shape [2, 2] and right-hand side shape [3, 1] to agree on rows");
  EXPECT_EQ(
      error_message([] {
        iota({2, 2, 2}).solve(iota({3, 2, 1}));
      }),
      "solve requires matrix shape [2, 2, 2] and right-hand side shape [3, 2, 1] to have the same "
      "batch axes");
}

TEST(HostCholesky, SmallCases) {
  const std::vector<double> expected{2, 0, 1, std::sqrt(2.0)};
  EXPECT_EQ(values(DynamicTensor(Shape{2, 2}, {4, 2, 2, 3}).cholesky()), expected);
  // The upper triangle is never read.
  EXPECT_EQ(values(DynamicTensor(Shape{2, 2}, {4, 99, 2, 3}).cholesky()), expected);
  EXPECT_TRUE(std::isnan(values(DynamicTensor(Shape{1, 1}, {-1}).cholesky())[0]));
  EXPECT_EQ(values(DynamicTensor(Shape{1, 1}, {0}).cholesky()), (std::vector<double>{0}));
  // A zero pivot: 0.0 on the diagonal, a division by zero below it.
  const std::vector<double> z = values(DynamicTensor(Shape{2, 2}, {0, 0, 1, 1}).cholesky());
  EXPECT_EQ(z[0], 0.0);
  EXPECT_TRUE(std::isinf(z[2]));
  EXPECT_EQ(error_message([] {
              iota({2, 3}).cholesky();
            }),
            "cholesky reference tracing requires a square unbatched rank-2 tensor, got [2, 3]");
}

TEST(HostCholesky, PivotUsesTheCorrectlyRoundedSquareRoot) {
  // pow(x, 0.5) is one unit in the last place above the square root here;
  // the factor takes the IEEE square root, as the Cholesky derivative rules do.
  const double x = 0x1.8c39f36234463p-55;
  const double l = values(DynamicTensor(Shape{1, 1}, {x}).cholesky())[0];
  EXPECT_EQ(std::bit_cast<uint64_t>(l), std::bit_cast<uint64_t>(std::sqrt(x)));
}

TEST(HostCholesky, MatchesNumpyAndBatches) {
  const std::vector<double> s{6.989800000000001,
                              0.6742,
                              0.4205999999999999,
                              1.8523,
                              0.6742,
                              5.6846,
                              -1.2754999999999999,
                              2.552,
                              0.4205999999999999,
                              -1.2754999999999999,
                              6.5089,
                              -0.7798999999999999,
                              1.8523,
                              2.552,
                              -0.7798999999999999,
                              10.7491};
  const std::vector<double> l{2.643822989536176,
                              0.0,
                              0.0,
                              0.0,
                              0.25500950807537975,
                              2.370563256019791,
                              0.0,
                              0.0,
                              0.1590878064320746,
                              -0.5551713922490863,
                              2.485030340875709,
                              0.0,
                              0.7006142269475317,
                              1.0011699559624339,
                              -0.13502380903418829,
                              3.0393530553837915};
  expect_near(values(DynamicTensor(Shape{4, 4}, s).cholesky()), l, 1e-15);
  std::vector<double> two = s;
  two.insert(two.end(), {4, 2, 0, 0, 2, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 9});
  const DynamicTensor batch = DynamicTensor(Shape{2, 4, 4}, two).cholesky();
  const std::vector<double> got = values(batch);
  expect_near(std::vector<double>(got.begin(), got.begin() + 16), l, 1e-15);
  EXPECT_EQ(std::vector<double>(got.begin() + 16, got.end()),
            (std::vector<double>{2, 0, 0, 0, 1, std::sqrt(2.0), 0, 0, 0, 0, 1, 0, 0, 0, 0, 3}));
}

TEST(HostCholesky, Float32RoundsEveryStep) {
  const DynamicTensor a = DynamicTensor::from_f32(
      Shape{3, 3}, {4.1f, 0.3f, 0.2f, 0.3f, 3.7f, -0.4f, 0.2f, -0.4f, 5.3f});
  const DynamicTensor l = a.cholesky();
  EXPECT_EQ(l.dtype(), TensorDType::F32);
  // numpy's float64 factor of the same (widened) matrix, to float32 accuracy.
  expect_near(values(l),
              {2.0248456495823497, 0.0, 0.0, 0.14815944710788587, 1.9178239819953242, 0.0,
               0.09877296228553757, -0.21620031730467157, 2.289869322789744},
              1e-6);
  // Entry (2, 2) rounded per step: every product and difference is a float32 value.
  const std::vector<double> v = values(l);
  const float l20 = static_cast<float>(v[6]);
  const float l21 = static_cast<float>(v[7]);
  float x = 5.3f;
  x = x - static_cast<float>(static_cast<double>(l20) * l20);
  x = x - static_cast<float>(static_cast<double>(l21) * l21);
  EXPECT_EQ(v[8], static_cast<double>(static_cast<float>(std::sqrt(static_cast<double>(x)))));
}

TEST(HostCholesky, FactorBlockDirectly) {
  std::vector<double> out(4, 7.0);
  cholesky::factor_block(std::vector<double>{9, 0, 3, 5}, out, 2, TensorDType::F64);
  EXPECT_EQ(out, (std::vector<double>{3, 0, 1, 2}));
  // Bool rule: 1/0 truth values throughout.
  cholesky::factor_block(std::vector<double>{1, 0, 1, 1}, out, 2, TensorDType::Bool);
  EXPECT_EQ(out, (std::vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(DynamicTensor::from_bool(Shape{2, 2}, {1, 0, 1, 1}).cholesky().dtype(),
            TensorDType::Bool);
}

}  // namespace
}  // namespace karvel::tensor_ir
