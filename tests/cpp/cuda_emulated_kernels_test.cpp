// The fixed kernels of every program (linear-algebra helpers, transpose copy,
// optimizer kernels) and the edge values of the reductions, run on the host
// emulation against values worked out by hand.

#ifdef KARVEL_CUDA_EMULATOR

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "emulator.h"
#include "test_util.h"

#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/cuda_real/cuda_real.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::cuda {
namespace {

using cuda_emulator::Dim3;
using cuda_emulator::EmulatedModule;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The header of every program (a plan of one input has no node kernel).
const EmulatedModule& header_module() {
  static const EmulatedModule module([] {
    TensorIr g;
    NodeId x = g.input_typed("x", {1}, TensorDType::F32);
    return cuda_program_source(::karvel::testing::plan_over(g, {x}), {});
  }());
  return module;
}

template <typename... Args>
std::vector<void*> args(Args&... values) {
  return {static_cast<void*>(&values)...};
}

void expect_floats(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << i;
    } else {
      EXPECT_EQ(actual[i], expected[i]) << i;
      EXPECT_EQ(std::signbit(actual[i]), std::signbit(expected[i])) << i;
    }
  }
}

TEST(CudaEmulatedHeader, LuSlogdetSignsLogsSingularAndInvalid) {
  // Identity with pivots [1, 2] and [2, 2], a zero pivot, a NaN, diag(-2, 3).
  std::vector<float> factor{1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, kNan, 0, 0, 1, -2, 0, 0, 3};
  std::vector<int> pivots{1, 2, 2, 2, 1, 2, 1, 2, 1, 2};
  std::vector<float> out(5);
  float* f = factor.data();
  int* p = pivots.data();
  float* o = out.data();
  unsigned long long batch = 5, n = 2;
  for (int want_sign : {1, 0}) {
    header_module().launch("karvel_lu_slogdet", {1}, {1024}, args(f, p, o, batch, n, want_sign));
    if (want_sign) {
      expect_floats(out, {1, -1, 0, kNan, -1});
    } else {
      expect_floats(out, {0, 0, -kInf, kNan, static_cast<float>(std::log(2.0) + std::log(3.0))});
    }
  }
}

TEST(CudaEmulatedHeader, SymmetricPartAndEigenvectorSigns) {
  std::vector<float> a{1, 2, 4, 3, 0, 1, 1, 0};
  std::vector<float> sym(8);
  float* in = a.data();
  float* out = sym.data();
  unsigned long long batch = 2, n = 2;
  header_module().launch("karvel_symmetric_part", {1}, {1024}, args(in, out, batch, n));
  expect_floats(sym, {1, 3, 3, 3, 0, 1, 1, 0});

  // Column 0 has its largest entry negative and is negated; column 1 ties
  // in magnitude and the first row (positive) decides.
  std::vector<float> vectors{1, 2, -3, -2};
  float* v = vectors.data();
  unsigned long long one = 1;
  header_module().launch("karvel_eigenvector_signs", {1}, {1024}, args(v, one, n));
  expect_floats(vectors, {-1, 2, 3, -2});
}

TEST(CudaEmulatedHeader, QrLoadSignsAndFactors) {
  // Row-major 3 x 2 into a column-major buffer with matrices 8 apart.
  std::vector<float> a{1, 2, 3, 4, 5, 6};
  std::vector<float> factor(8, -7);
  float* in = a.data();
  float* f = factor.data();
  unsigned long long batch = 1, m = 3, n = 2, k = 2, stride = 8;
  header_module().launch("karvel_column_major_load", {1}, {1024}, args(in, f, batch, m, n, stride));
  expect_floats(factor, {1, 3, 5, 2, 4, 6, -7, -7});

  factor = {-2, 1, 1, 5, 3, 1, 0, 0};  // diagonal -2 and 3
  std::vector<float> signs(2);
  float* s = signs.data();
  header_module().launch("karvel_qr_signs", {1}, {1024}, args(f, s, batch, m, k, stride));
  expect_floats(signs, {-1, 1});

  std::vector<float> r(4);
  float* ro = r.data();
  header_module().launch("karvel_qr_r", {1}, {1024}, args(f, s, ro, batch, m, n, k, stride));
  expect_floats(r, {2, -5, 0, 3});

  // Q with three columns: the third (index k) is left unscaled.
  std::vector<float> q_factor{1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<float> q(9);
  float* qf = q_factor.data();
  float* qo = q.data();
  unsigned long long columns = 3, q_stride = 9;
  header_module().launch("karvel_qr_q", {1}, {1024},
                         args(qf, s, qo, batch, m, columns, k, q_stride));
  expect_floats(q, {-1, 4, 7, -2, 5, 8, -3, 6, 9});
}

TEST(CudaEmulatedHeader, SvdSignsNegateAColumnOfUWithTheRowOfVh) {
  std::vector<float> u{1, 2, -5, 1};        // 2 x 2; column 0 peaks at -5
  std::vector<float> vh{1, 2, 3, 4, 5, 6};  // 2 x 3
  float* up = u.data();
  float* vp = vh.data();
  unsigned long long batch = 1, m = 2, u_columns = 2, n = 3, vh_rows = 2, k = 2;
  header_module().launch("karvel_svd_signs", {1}, {1024},
                         args(up, vp, batch, m, u_columns, n, vh_rows, k));
  expect_floats(u, {-1, 2, 5, 1});
  expect_floats(vh, {-1, -2, -3, 4, 5, 6});
}

TEST(CudaEmulatedHeader, TransposeCopyOfABatch) {
  std::vector<float> in{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<float> out(12);
  float* i = in.data();
  float* o = out.data();
  unsigned long long batch = 2, rows = 2, columns = 3;
  header_module().launch("karvel_transpose_copy", {1}, {1024}, args(i, o, batch, rows, columns));
  expect_floats(out, {1, 4, 2, 5, 3, 6, 7, 10, 8, 11, 9, 12});
}

// The global norm in float64, as a float64 program runs it.
TEST(CudaEmulatedHeader, GlobalNormClipFactorAndStickyFlag) {
  TensorIr g;
  NodeId x = g.input_typed("x", {1}, TensorDType::F64);
  EmulatedModule module(CudaReal<double>::program_source(
      cuda_program_source(::karvel::testing::plan_over(g, {x}), {})));
  auto clip = [&](std::vector<double> gradient, double max_norm) {
    std::vector<double> scalars{0, 0, 0}, partials(1);
    double* grad = gradient.data();
    double* sc = scalars.data();
    double* part = partials.data();
    unsigned long long count = gradient.size(), offset = 0, one = 1;
    for (int square : {0, 1}) {
      module.launch("karvel_global_norm_partials", {1}, {256},
                    args(grad, count, sc, part, offset, square));
      module.launch("karvel_global_norm_reduce", {1}, {256}, args(part, one, sc, max_norm, square));
    }
    return scalars;
  };
  std::vector<double> fits = clip({3, -4}, 10);
  EXPECT_EQ(fits[0], 4.0);  // the peak
  EXPECT_EQ(fits[1], 1.0);
  EXPECT_EQ(fits[2], 0.0);
  EXPECT_DOUBLE_EQ(clip({3, -4}, 1)[1], 0.2);
  std::vector<double> zeros = clip({0, 0}, 1);
  EXPECT_EQ(zeros[1], 1.0);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::vector<double> scalars = clip({1, bad}, 1);
    EXPECT_TRUE(std::isnan(scalars[1])) << bad;
    EXPECT_EQ(scalars[2], 1.0) << bad;
  }
}

TEST(CudaEmulatedHeader, DeviceAdamFormsTheDecayOnlyWhenNonzero) {
  auto step = [](float weight_decay) {
    std::vector<float> parameter{kInf}, gradient{0.5f}, first{0}, second{0};
    float* p = parameter.data();
    float* gr = gradient.data();
    float* m = first.data();
    float* v = second.data();
    float lr = 0.1f, b1 = 0.9f, b2 = 0.99f, omb1 = 0.1f, omb2 = 0.01f, eps = 1e-8f, c1 = 0.1f,
          c2 = 0.01f, wd = weight_decay;
    double scalars[3] = {0, 1, 0};
    double* sc = scalars;
    int clipped = 0;
    unsigned long long count = 1;
    header_module().launch(
        "karvel_device_adam", {1}, {1024},
        args(p, gr, m, v, lr, b1, b2, omb1, omb2, eps, c1, c2, wd, sc, clipped, count));
    return parameter[0];
  };
  EXPECT_EQ(step(0.0f), kInf);
  EXPECT_TRUE(std::isnan(step(0.01f)));
}

// Reductions at their edge values, through the node kernels of a program.
TEST(CudaEmulatedReductions, SignedZerosNansAndTheOverflowFallback) {
  TensorIr g;
  NodeId x = g.input_typed("x", {2, 2}, TensorDType::F32);
  NodeId max = g.extremum_axis(x, 1, TensorExtremum::Max);
  NodeId min = g.extremum_axis(x, 1, TensorExtremum::Min);
  NodeId wide = g.input_typed("wide", {1, 1000}, TensorDType::F32);
  NodeId sum = g.sum_axis(wide, 1);
  NodeId mean = g.mean_axis(wide, 1);
  EmulatedModule module(
      cuda_program_source(::karvel::testing::plan_over(g, {max, min, sum, mean}), {}));

  std::vector<float> lines{-0.0f, 0.0f, 1.0f, kNan};
  std::vector<float> out(2);
  float* in = lines.data();
  float* o = out.data();
  unsigned long long count = 2;
  module.launch(cuda_node_function_name(max), {1}, {1024}, args(in, o, count));
  expect_floats(out, {0.0f, kNan});
  module.launch(cuda_node_function_name(min), {1}, {1024}, args(in, o, count));
  expect_floats(out, {-0.0f, kNan});

  // A float sum in order overflows where the double tree would not: the
  // fallback keeps the overflow of the short form.
  std::vector<float> big(1000, 0.0f);
  big[0] = 3e38f;
  big[1] = 3e38f;
  big[2] = -3e38f;
  float* b = big.data();
  unsigned long long one = 1;
  module.launch(cuda_node_function_name(sum), {1}, {256}, args(b, o, one));
  EXPECT_EQ(out[0], kInf);
  // No lane near the limit: the double tree, divided in double.
  for (size_t k = 0; k < big.size(); ++k) big[k] = 0.25f * static_cast<float>(k);
  module.launch(cuda_node_function_name(mean), {1}, {256}, args(b, o, one));
  EXPECT_EQ(out[0], 124.875f);
}

}  // namespace
}  // namespace karvel::tensor_ir::cuda

#endif  // KARVEL_CUDA_EMULATOR
