// Reduction, broadcast and extremum host kernels, and the derivatives of a
// maximum or minimum over an axis.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "host_test_util.h"
#include "support/error.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using namespace host_test;  // NOLINT(google-build-using-namespace)

TEST(HostReduce, SumAllStartsAtNegativeZero) {
  const DynamicTensor z = DynamicTensor::filled(Shape{3}, -0.0);
  const DynamicTensor s = z.sum_all();
  EXPECT_EQ(s.shape(), Shape{});
  EXPECT_EQ(bits(values(s)[0]), bits(-0.0));
  // The axis sum starts at +0.0.
  EXPECT_EQ(bits(values(z.reduce_axis(0, 1.0))[0]), 0u);
  // float32 elements accumulate in float64.
  const DynamicTensor f = DynamicTensor::from_f32(Shape{3}, {16777216.0f, 1.0f, 1.0f});
  EXPECT_EQ(values(f.sum_all())[0], 16777218.0);
  // Strictly sequential: (1e17 + 1) + ... keeps the order of the elements.
  EXPECT_EQ(values(DynamicTensor(Shape{3}, {1e17, 1.0, -1e17}).sum_all())[0], 0.0);
  EXPECT_EQ(values(DynamicTensor(Shape{3}, {1e17, -1e17, 1.0}).sum_all())[0], 1.0);
}

TEST(HostReduce, MeanAll) {
  EXPECT_EQ(values(DynamicTensor(Shape{2}, {1, 2}).mean_all())[0], 1.5);
  EXPECT_EQ(values(DynamicTensor::from_bool(Shape{4}, {1, 0, 1, 1}).mean_all())[0], 0.75);
  // A multiplication by 1/n, not a division by n: 0.3 * (1/3) differs from 0.3 / 3.
  const double one_third = 1.0 / 3.0;
  EXPECT_EQ(bits(values(DynamicTensor(Shape{3}, {0.1, 0.1, 0.1}).mean_all())[0]),
            bits((((-0.0 + 0.1) + 0.1) + 0.1) * one_third));
}

TEST(HostReduce, ReduceAxis) {
  // np.arange(24).reshape(2,3,4).sum(axis=1)
  const DynamicTensor t = iota({2, 3, 4});
  const DynamicTensor s = t.reduce_axis(1, 1.0);
  EXPECT_EQ(s.shape(), (Shape{2, 4}));
  EXPECT_EQ(values(s), (std::vector<double>{12, 15, 18, 21, 48, 51, 54, 57}));
  EXPECT_EQ(values(t.reduce_axis(0, 1.0)).front(), 12.0);
  EXPECT_EQ(values(t.reduce_axis(2, 1.0)), (std::vector<double>{6, 22, 38, 54, 70, 86}));
  // Each element is scaled before it is added.
  const double f = 1.0 / 3.0;
  const DynamicTensor x(Shape{3}, {0.1, 0.7, 0.2});
  EXPECT_EQ(bits(values(x.reduce_axis(0, f))[0]), bits(((0.1 * f + 0.0) + 0.7 * f) + 0.2 * f));
  EXPECT_EQ(error_message([&] { t.reduce_axis(3, 1.0); }),
            "axis 3 is out of bounds for tensor shape [2, 3, 4]");
}

TEST(HostReduce, ReduceToShape) {
  const DynamicTensor t = iota({2, 3});
  EXPECT_EQ(values(t.reduce_to_shape(Shape{3})), (std::vector<double>{3, 5, 7}));
  EXPECT_EQ(values(t.reduce_to_shape(Shape{1, 3})), (std::vector<double>{3, 5, 7}));
  EXPECT_EQ(t.reduce_to_shape(Shape{1, 3}).shape(), (Shape{1, 3}));
  EXPECT_EQ(values(t.reduce_to_shape(Shape{2, 1})), (std::vector<double>{3, 12}));
  EXPECT_EQ(values(t.reduce_to_shape(Shape{})), (std::vector<double>{15}));
  EXPECT_EQ(values(t.reduce_to_shape(Shape{2, 3})), values(t));
  // np.arange(24).reshape(2,3,4) summed to [3, 1].
  EXPECT_EQ(values(iota({2, 3, 4}).reduce_to_shape(Shape{3, 1})),
            (std::vector<double>{60, 92, 124}));
  EXPECT_EQ(values(DynamicTensor(Shape{}, {2.5}).reduce_to_shape(Shape{})),
            (std::vector<double>{2.5}));
  EXPECT_EQ(error_message([&] { t.reduce_to_shape(Shape{2}); }),
            "cannot reduce tensor shape [2, 3] to [2]");
  EXPECT_EQ(error_message([&] {
              t.reduce_to_shape(Shape{1, 2, 3});
            }),
            "cannot reduce tensor shape [2, 3] to higher-rank shape [1, 2, 3]");
}

TEST(HostReduce, BroadcastToShape) {
  const DynamicTensor row(Shape{3}, {1, 2, 3});
  EXPECT_EQ(values(row.broadcast_to_shape(Shape{2, 3})), (std::vector<double>{1, 2, 3, 1, 2, 3}));
  const DynamicTensor col(Shape{2, 1}, {4, 5});
  EXPECT_EQ(values(col.broadcast_to_shape(Shape{2, 2, 3})),
            (std::vector<double>{4, 4, 4, 5, 5, 5, 4, 4, 4, 5, 5, 5}));
  EXPECT_EQ(values(DynamicTensor(Shape{}, {7}).broadcast_to_shape(Shape{})),
            (std::vector<double>{7}));
  EXPECT_EQ(DynamicTensor::from_bool(Shape{1}, {1}).broadcast_to_shape(Shape{2}).dtype(),
            TensorDType::F64);
  EXPECT_EQ(error_message([&] {
              row.broadcast_to_shape(Shape{3, 1});
            }),
            "cannot broadcast tensor shape [3] to [3, 1]");
  EXPECT_EQ(error_message([&] { row.broadcast_to_shape(Shape{2}); }),
            "cannot broadcast tensor shapes [3] and [2]");
}

TEST(HostReduce, ExpandReducedAxis) {
  const DynamicTensor r(Shape{2, 2}, {1, 2, 3, 4});
  const DynamicTensor e = r.expand_reduced_axis(Shape{2, 3, 2}, 1);
  EXPECT_EQ(values(e), (std::vector<double>{1, 2, 1, 2, 1, 2, 3, 4, 3, 4, 3, 4}));
  EXPECT_EQ(values(r.expand_reduced_axis(Shape{2, 2, 2}, 2)),
            (std::vector<double>{1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(error_message([&] {
              r.expand_reduced_axis(Shape{2, 3, 2}, 3);
            }),
            "axis 3 is out of bounds for tensor shape [2, 3, 2]");
  EXPECT_EQ(error_message([&] {
              r.expand_reduced_axis(Shape{2, 3, 2}, 0);
            }),
            "cannot expand reduced tensor shape [2, 2] along axis 0 to [2, 3, 2]");
}

TEST(HostReduce, ExtremumAxis) {
  const DynamicTensor t(Shape{2, 3}, {2, 2, 1, -5, 7, 7});
  EXPECT_EQ(values(t.reduce_extremum_axis(1, TensorExtremum::Max)), (std::vector<double>{2, 7}));
  EXPECT_EQ(values(t.reduce_extremum_axis(1, TensorExtremum::Min)), (std::vector<double>{1, -5}));
  EXPECT_EQ(values(t.reduce_extremum_axis(0, TensorExtremum::Max)), (std::vector<double>{2, 7, 7}));

  const DynamicTensor zeros(Shape{2}, {-0.0, 0.0});
  EXPECT_EQ(bits(values(zeros.reduce_extremum_axis(0, TensorExtremum::Max))[0]), 0u);
  EXPECT_EQ(bits(values(zeros.reduce_extremum_axis(0, TensorExtremum::Min))[0]), bits(-0.0));
  const DynamicTensor zeros2(Shape{2}, {0.0, -0.0});
  EXPECT_EQ(bits(values(zeros2.reduce_extremum_axis(0, TensorExtremum::Max))[0]), 0u);
  EXPECT_EQ(bits(values(zeros2.reduce_extremum_axis(0, TensorExtremum::Min))[0]), bits(-0.0));

  // The first NaN met wins, keeping its payload.
  const double nan1 = std::bit_cast<double>(0x7ff8000000000001ull);
  const double nan2 = std::bit_cast<double>(0x7ff8000000000002ull);
  const DynamicTensor n(Shape{4}, {1, nan1, 3, nan2});
  EXPECT_EQ(bits(values(n.reduce_extremum_axis(0, TensorExtremum::Max))[0]), bits(nan1));
  EXPECT_EQ(bits(values(n.reduce_extremum_axis(0, TensorExtremum::Min))[0]), bits(nan1));

  const DynamicTensor b = DynamicTensor::from_bool(Shape{3}, {0, 1, 0});
  EXPECT_EQ(values(b.reduce_extremum_axis(0, TensorExtremum::Max))[0], 1.0);
  EXPECT_EQ(values(b.reduce_extremum_axis(0, TensorExtremum::Min))[0], 0.0);
  EXPECT_EQ(error_message([&] { t.reduce_extremum_axis(2, TensorExtremum::Max); }),
            "axis 2 is out of bounds for tensor shape [2, 3]");
}

TEST(HostReduce, ExtremumDerivativesShareTies) {
  const DynamicTensor x(Shape{3}, {2, 2, 1});
  const DynamicTensor m = x.reduce_extremum_axis(0, TensorExtremum::Max);
  const auto [indicator, count] = x.extremum_axis_indicators(m, 0);
  EXPECT_EQ(values(indicator), (std::vector<double>{1, 1, 0}));
  EXPECT_EQ(values(count), (std::vector<double>{2}));
  const DynamicTensor tangent(Shape{3}, {0.5, 1.5, 9.0});
  EXPECT_EQ(values(x.extremum_axis_tangent(m, tangent, 0)), (std::vector<double>{1.0}));
  const DynamicTensor c(Shape{}, {3.0});
  EXPECT_EQ(values(x.extremum_axis_cotangent(m, c, 0)), (std::vector<double>{1.5, 1.5, 0.0}));

  // Both zeros count as tied.
  const DynamicTensor z(Shape{2}, {-0.0, 0.0});
  const auto [zi, zc] =
      z.extremum_axis_indicators(z.reduce_extremum_axis(0, TensorExtremum::Max), 0);
  EXPECT_EQ(values(zc), (std::vector<double>{2}));
}

TEST(HostReduce, ExtremumDerivativesOverAxisMatchFiniteDifferences) {
  // Without ties the tangent of the max over axis 0 is the tangent at the argmax.
  const DynamicTensor x(Shape{3, 2}, {0.3, 2.0, 1.7, -1.0, 0.9, 0.5});
  const DynamicTensor t(Shape{3, 2}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6});
  const DynamicTensor m = x.reduce_extremum_axis(0, TensorExtremum::Max);
  const double h = 1e-6;
  const DynamicTensor mp = x.add(t.scale(h)).reduce_extremum_axis(0, TensorExtremum::Max);
  const std::vector<double> fd = values(mp.sub(m).scale(1.0 / h));
  const std::vector<double> got = values(x.extremum_axis_tangent(m, t, 0));
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(got[i], fd[i], 1e-6);
  const DynamicTensor c(Shape{2}, {10.0, 20.0});
  EXPECT_EQ(values(x.extremum_axis_cotangent(m, c, 0)), (std::vector<double>{0, 20, 10, 0, 0, 0}));
}

TEST(HostReduce, ExtremumWithNaNGivesNaNDerivatives) {
  const DynamicTensor x(Shape{3}, {1, kNaN, 3});
  const DynamicTensor m = x.reduce_extremum_axis(0, TensorExtremum::Max);
  EXPECT_TRUE(std::isnan(values(m)[0]));
  const auto [indicator, count] = x.extremum_axis_indicators(m, 0);
  EXPECT_EQ(values(indicator), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(values(count), (std::vector<double>{0}));
  EXPECT_TRUE(
      std::isnan(values(x.extremum_axis_tangent(m, DynamicTensor(Shape{3}, {1, 1, 1}), 0))[0]));
  for (double v : values(x.extremum_axis_cotangent(m, DynamicTensor(Shape{}, {1.0}), 0)))
    EXPECT_TRUE(std::isnan(v));
}

TEST(HostReduce, ReduceToShapeStartsAtPositiveZeroInFlatOrder) {
  // out[g] <- x + out[g] from +0.0: a sum of -0.0 is +0.0, the rank-0 case included.
  EXPECT_EQ(bits(values(DynamicTensor::filled(Shape{2}, -0.0).reduce_to_shape(Shape{}))[0]), 0u);
  EXPECT_EQ(bits(values(DynamicTensor(Shape{}, {-0.0}).reduce_to_shape(Shape{}))[0]), 0u);
  // Increasing flat order: ((0 + 1e17) + 1) - 1e17 is 0, whereas 1 added last gives 1.
  const DynamicTensor a(Shape{3, 1}, {1e17, 1.0, -1e17});
  EXPECT_EQ(values(a.reduce_to_shape(Shape{1})), (std::vector<double>{0.0}));
  const DynamicTensor b(Shape{3, 1}, {1e17, -1e17, 1.0});
  EXPECT_EQ(values(b.reduce_to_shape(Shape{1, 1})), (std::vector<double>{1.0}));
}

TEST(HostReduce, ExtremumFoldTable) {
  const double nan_a = std::bit_cast<double>(0x7ff8000000000001ull);
  const double nan_b = std::bit_cast<double>(0xfff8000000000002ull);
  struct Case {
    std::vector<double> line;
    double max;
    double min;
    double max_ties;  // count of positions equal to the maximum
    double min_ties;
  };
  const Case cases[] = {
      {{-0.0, 0.0}, 0.0, -0.0, 2, 2},
      {{0.0, -0.0}, 0.0, -0.0, 2, 2},
      {{-0.0, -0.0}, -0.0, -0.0, 2, 2},
      {{0.0, 0.0, -0.0, 0.0}, 0.0, -0.0, 4, 4},
      {{nan_a, 1.0}, nan_a, nan_a, 0, 0},
      {{1.0, nan_b, nan_a}, nan_b, nan_b, 0, 0},
      {{-kInf, kInf, 0.0}, kInf, -kInf, 1, 1},
      {{3.0, 3.0, 3.0}, 3.0, 3.0, 3, 3},
      {{-1.0, 5.0, 5.0, -1.0}, 5.0, -1.0, 2, 2},
      {{7.0}, 7.0, 7.0, 1, 1},
  };
  for (const Case& c : cases) {
    const DynamicTensor x(Shape{c.line.size()}, c.line);
    const double expected[] = {c.max, c.min};
    const double ties[] = {c.max_ties, c.min_ties};
    int which = 0;
    for (TensorExtremum kind : {TensorExtremum::Max, TensorExtremum::Min}) {
      const DynamicTensor m = x.reduce_extremum_axis(0, kind);
      EXPECT_EQ(m.shape(), Shape{});
      EXPECT_EQ(bits(values(m)[0]), bits(expected[which]))
          << "line " << ::testing::PrintToString(c.line);
      EXPECT_EQ(values(x.extremum_axis_indicators(m, 0).second)[0], ties[which]);
      ++which;
    }
  }
}

TEST(HostReduce, ExtremumOfFloat32AndMiddleAxisIsFloat64) {
  // np.max / np.min of this float32 [2, 3, 2] array over axis 1, widened.
  const DynamicTensor x = DynamicTensor::from_f32(
      Shape{2, 3, 2},
      {0.1f, -0.0f, 0.3f, 0.0f, -0.2f, -0.0f, 5.0f, -1.5f, 2.5f, -1.5f, 5.0f, 0.7f});
  const DynamicTensor mx = x.reduce_extremum_axis(1, TensorExtremum::Max);
  const DynamicTensor mn = x.reduce_extremum_axis(1, TensorExtremum::Min);
  EXPECT_EQ(mx.dtype(), TensorDType::F64);
  EXPECT_EQ(mx.shape(), (Shape{2, 2}));
  EXPECT_EQ(values(mx), (std::vector<double>{static_cast<double>(0.3f), 0.0, 5.0, 0.7f}));
  EXPECT_EQ(bits(values(mx)[1]), 0u);
  EXPECT_EQ(values(mn), (std::vector<double>{static_cast<double>(-0.2f), -0.0, 2.5, -1.5}));
  EXPECT_EQ(bits(values(mn)[1]), bits(-0.0));
  // Ties along the axis: 5.0 twice in column 0 of the second block.
  EXPECT_EQ(values(x.extremum_axis_indicators(mx, 1).second), (std::vector<double>{1, 3, 2, 1}));
}

TEST(HostReduce, ExtremumDerivativeRoundingAndErrors) {
  // Zero ties share: the tangent is the mean, the cotangent is split.
  const DynamicTensor z(Shape{2}, {-0.0, 0.0});
  const DynamicTensor zm = z.reduce_extremum_axis(0, TensorExtremum::Min);
  EXPECT_EQ(values(z.extremum_axis_tangent(zm, DynamicTensor(Shape{2}, {1.0, 3.0}), 0)),
            (std::vector<double>{2.0}));
  EXPECT_EQ(values(z.extremum_axis_cotangent(zm, DynamicTensor(Shape{}, {4.0}), 0)),
            (std::vector<double>{2.0, 2.0}));
  // The multiplication by the indicator comes before the division: an untied
  // position receives (c * 0.0) / count, so -3 gives -0.0 and inf gives NaN.
  const DynamicTensor x(Shape{2}, {2.0, 1.0});
  const DynamicTensor m = x.reduce_extremum_axis(0, TensorExtremum::Max);
  const std::vector<double> neg =
      values(x.extremum_axis_cotangent(m, DynamicTensor(Shape{}, {-3.0}), 0));
  EXPECT_EQ(neg[0], -3.0);
  EXPECT_EQ(bits(neg[1]), bits(-0.0));
  const std::vector<double> inf =
      values(x.extremum_axis_cotangent(m, DynamicTensor(Shape{}, {kInf}), 0));
  EXPECT_EQ(inf[0], kInf);
  EXPECT_TRUE(std::isnan(inf[1]));
  // A failing step's message is passed on unchanged.
  EXPECT_EQ(error_message([&] { x.extremum_axis_indicators(x, 0); }),
            "cannot expand reduced tensor shape [2] along axis 0 to [2]");
  EXPECT_EQ(error_message([&] { x.extremum_axis_tangent(m, m, 1); }),
            "axis 1 is out of bounds for tensor shape [2]");
  EXPECT_EQ(error_message([&] {
              x.extremum_axis_tangent(m, DynamicTensor(Shape{3}, {1, 2, 3}), 0);
            }),
            "cannot broadcast tensor shapes [3] and [2]");
  EXPECT_EQ(error_message([&] {
              x.extremum_axis_cotangent(m, DynamicTensor(Shape{2}, {1, 2}), 0);
            }),
            "cannot expand reduced tensor shape [2] along axis 0 to [2]");
}

}  // namespace
}  // namespace karvel::tensor_ir
