// The 2-D matrix value: broadcasting and its messages, the arithmetic with
// its signs of zero and summation orders, the structural operations, and
// the mended scalar division and large powers.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "scalar_trace_test_util.h"

namespace karvel::matrix {
namespace {

using testing::bits;
using testing::m;
using testing::message;

// Tests for the row-major PyMatrix value and the exact text of its thrown messages, which are
// caught through message. The areas covered are shape broadcasting, division by zero of either
// sign, NaN in comparisons and where, the summation order and starting zero of matmul and axis
// sums, and means and scalar division through a rounded reciprocal. Integer powers, reshape,
// slicing and concatenation are also covered. expect_shape checks that rows, cols and the flat
// data length agree, so each shape check also confirms that data holds exactly rows * cols values.
void expect_shape(const PyMatrix& x, uint64_t rows, uint64_t cols) {
  EXPECT_EQ(x.rows, rows);
  EXPECT_EQ(x.cols, cols);
  EXPECT_EQ(x.data.size(), rows * cols);
}

TEST(MatrixValue, ConstructionAndRows) {
  // An empty list gives a 0 x 0 matrix, but two empty rows keep their row count with zero columns,
  // and to_rows gives both rows back.
  expect_shape(m({}), 0, 0);
  expect_shape(m({{}, {}}), 2, 0);
  EXPECT_EQ(m({{}, {}}).to_rows().size(), 2u);
  EXPECT_EQ(message([] { m({{1, 2}, {3}}); }), "ragged matrix rows are not supported");
  EXPECT_EQ(m({{1, 2}, {3, 4}}).to_rows(), (std::vector<std::vector<double>>{{1, 2}, {3, 4}}));
}

TEST(MatrixValue, BroadcastingAndItsMessage) {
  // A (2, 1) and a (1, 3) broadcast to (2, 3), and element (i, j) is a[i] + b[j]. For example, the
  // last element is 2 + 30 = 32.
  PyMatrix sum = PyMatrix::try_add(m({{1}, {2}}), m({{10, 20, 30}}));
  expect_shape(sum, 2, 3);
  EXPECT_EQ(sum.data, (std::vector<double>{11, 21, 31, 12, 22, 32}));
  // Extents 2 against 3 and 3 against 2 differ and neither is 1, so the shapes are refused. The
  // message repeats the operator symbol between the two shapes.
  EXPECT_EQ(
      message([] { PyMatrix::try_add(PyMatrix::filled(2, 3, 0), PyMatrix::filled(3, 2, 0)); }),
      "incompatible + shapes: (2, 3) + (3, 2)");
  // Comparisons name themselves by word in the message, not by symbol.
  EXPECT_EQ(message([] { PyMatrix::try_gt(PyMatrix::filled(2, 3, 0), PyMatrix::filled(3, 2, 0)); }),
            "incompatible gt shapes: (2, 3) gt (3, 2)");
  // An empty extent broadcasts against 1 only.
  expect_shape(PyMatrix::try_mul(PyMatrix::filled(0, 3, 0), PyMatrix::filled(1, 3, 2)), 0, 3);
  // An extent of 0 broadcasts only against 1, so 0 against 2 is refused just like two unequal
  // nonzero extents.
  EXPECT_EQ(
      message([] { PyMatrix::try_sub(PyMatrix::filled(0, 3, 0), PyMatrix::filled(2, 3, 0)); }),
      "incompatible - shapes: (0, 3) - (2, 3)");
}

TEST(MatrixValue, DivisionRefusesZeroOfEitherSign) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The check compares by value, so -0.0 counts as zero even though its bits differ from +0.0.
  EXPECT_EQ(message([] {
              PyMatrix::try_div(m({{1, 2}}), m({{1, -0.0}}));
            }),
            "division by zero is not supported");
  // NaN and infinity are not zero, so they pass the check. -1 / inf gives -0.0, which is checked
  // by bits because -0.0 == 0.0 compares true.
  PyMatrix q = PyMatrix::try_div(m({{1, -1}}), m({{nan, inf}}));
  EXPECT_TRUE(std::isnan(q.data[0]));
  EXPECT_EQ(bits(q.data[1]), bits(-0.0));
  // No element, no divisor tested.
  expect_shape(PyMatrix::try_div(PyMatrix::filled(0, 2, 1), PyMatrix::filled(1, 2, 0.0)), 0, 2);
}

TEST(MatrixValue, ComparisonAndSelection) {
  const double nan = std::nan("");
  // Any comparison with NaN on either side yields 0. The results are stored as the doubles 1 and
  // 0.
  EXPECT_EQ(PyMatrix::try_gt(m({{nan, 2, 1, 3}}), m({{1, 1, 1, nan}})).data,
            (std::vector<double>{0, 1, 0, 0}));
  // A mask element counts as true when it is nonzero. NaN picks the first branch and -0.0 picks
  // the second, giving 1, 5, 1.
  PyMatrix chosen = PyMatrix::try_where(m({{nan, -0.0, 2}}), m({{1, 1, 1}}), m({{5, 5, 5}}));
  EXPECT_EQ(chosen.data, (std::vector<double>{1, 5, 1}));
  // The (1, 1) mask and the (1, 2) branch both broadcast up to the (2, 2) branch.
  PyMatrix broadcast = PyMatrix::try_where(m({{1}}), PyMatrix::filled(2, 2, 7), m({{8, 9}}));
  expect_shape(broadcast, 2, 2);
  // The branches are broadcast first; then the mask against them, mask first.
  EXPECT_EQ(
      message([] {
        // The branches (2, 2) and (1, 2) agree as (2, 2). The (3, 1) mask then fails against that,
        // and the message lists the mask shape first.
        PyMatrix::try_where(PyMatrix::filled(3, 1, 1), PyMatrix::filled(2, 2, 0), m({{1, 2}}));
      }),
      "incompatible where shapes: (3, 1) where (2, 2)");
  EXPECT_EQ(message([] {
              // Here the branches themselves disagree, so the message shows the two branch shapes
              // and not the mask.
              PyMatrix::try_where(m({{1}}), PyMatrix::filled(2, 2, 0), PyMatrix::filled(3, 2, 0));
            }),
            "incompatible where shapes: (2, 2) where (3, 2)");
}

TEST(MatrixValue, MatmulAccumulatesFromPositiveZeroWithoutFusedMultiplyAdd) {
  // With an inner extent of 0 every output element is the starting sum, +0.0 with all bits zero.
  PyMatrix empty_inner = PyMatrix::try_matmul(PyMatrix::filled(2, 0, 0), PyMatrix::filled(0, 3, 0));
  expect_shape(empty_inner, 2, 3);
  for (double x : empty_inner.data) EXPECT_EQ(bits(x), 0u);
  // 0.0 + (-0.0) is +0.0: the sum starts from +0.0.
  EXPECT_EQ(bits(PyMatrix::try_matmul(m({{-0.0}}), m({{1}})).data[0]), 0u);
  // (1 + 2^-30)(1 - 2^-30) rounds to 1 on its own; a fused multiply-add
  // would keep -2^-60 after adding the -1 of the first step.
  const double e = std::ldexp(1.0, -30);
  EXPECT_EQ(PyMatrix::try_matmul(m({{1, 1 + e}}), m({{-1}, {1 - e}})).data[0], 0.0);
  // Worked: row [1, 2, 3] dotted with columns [1, 0, 1] and [0, 1, 1] gives 4 and 5. Row [4, 5, 6]
  // gives 10 and 11.
  PyMatrix product = PyMatrix::try_matmul(m({{1, 2, 3}, {4, 5, 6}}), m({{1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(product.data, (std::vector<double>{4, 5, 10, 11}));
  // matmul needs the left column count to equal the right row count; here 3 and 2 differ. The
  // message joins the shapes with x.
  EXPECT_EQ(
      message([] { PyMatrix::try_matmul(PyMatrix::filled(2, 3, 0), PyMatrix::filled(2, 3, 0)); }),
      "incompatible matmul shapes: (2, 3) x (2, 3)");
}

TEST(MatrixValue, AxisSumsAndTheirStartingZeros) {
  // The summed axis stays as an extent of 1, so row sums of a (2, 0) matrix form a (2, 1) column.
  PyMatrix rows_of_empty = PyMatrix::filled(2, 0, 0).sum_axis(1);
  expect_shape(rows_of_empty, 2, 1);
  for (double x : rows_of_empty.data) EXPECT_EQ(bits(x), bits(-0.0));
  PyMatrix cols_of_empty = PyMatrix::filled(0, 2, 0).sum_axis(0);
  expect_shape(cols_of_empty, 1, 2);
  for (double x : cols_of_empty.data) EXPECT_EQ(bits(x), 0u);
  // Column sums of negative zeros start at +0.0; row sums stay -0.0.
  EXPECT_EQ(bits(PyMatrix::filled(2, 2, -0.0).sum_axis(0).data[0]), 0u);
  EXPECT_EQ(bits(PyMatrix::filled(2, 2, -0.0).sum_axis(1).data[0]), bits(-0.0));
  // The total of an empty matrix starts and ends at -0.0, like the row sums.
  EXPECT_EQ(bits(PyMatrix::filled(0, 0, 0).total()), bits(-0.0));
  // Strict order: top to bottom, left to right.
  EXPECT_EQ(m({{1e17}, {1}, {-1e17}}).sum_axis(0).data[0], 0.0);
  // Left to right, 1e17 - 1e17 is 0 first, so the 1 survives.
  EXPECT_EQ(m({{1e17, -1e17, 1}}).sum_axis(1).data[0], 1.0);
  EXPECT_EQ(message([] { PyMatrix::filled(1, 1, 0).sum_axis(2); }), "axis must be 0 or 1, got 2");
}

TEST(MatrixValue, AxisMeansMultiplyByTheRoundedReciprocal) {
  // 7 * (1/3) differs from 7 / 3 in the last bit.
  const double mean = m({{1, 2, 4}}).mean_axis(1).data[0];
  // The row 1, 2, 4 sums to 7, which is then multiplied by the rounded 1/3 for three columns.
  EXPECT_EQ(bits(mean), bits(7.0 * (1.0 / 3.0)));
  EXPECT_NE(bits(mean), bits(7.0 / 3.0));
  // Zero rows make the count 0, and the refusal comes from the scalar-division path that the mean
  // uses.
  EXPECT_EQ(message([] { PyMatrix::filled(0, 2, 0).mean_axis(0); }),
            "division by zero scalar is not supported");
  // Even with zero rows the axis message wins, so the axis is checked before the count.
  EXPECT_EQ(message([] { PyMatrix::filled(0, 2, 0).mean_axis(2); }), "axis must be 0 or 1, got 2");
}

TEST(MatrixValue, ScalarDivisionKeepsTheReciprocalUnlessItOverflows) {
  // Ordinary divisors keep the product by the reciprocal, bits included.
  EXPECT_EQ(bits(PyMatrix::div_scalar(m({{5}}), 3.0).data[0]), bits(5.0 * (1.0 / 3.0)));
  // 1/4 is exact in binary, so the reciprocal route gives exactly 0.75.
  EXPECT_EQ(PyMatrix::div_scalar(m({{3}}), 4.0).data[0], 0.75);
  // Below about 5.6e-309 the reciprocal is infinite; dividing directly keeps
  // finite quotients finite and zero a zero.
  EXPECT_EQ(PyMatrix::div_scalar(m({{1e-300}}), 1e-310).data[0], 1e-300 / 1e-310);
  // 0 times an infinite reciprocal would be NaN, while direct division keeps 0.
  EXPECT_EQ(PyMatrix::div_scalar(m({{0.0}}), 1e-310).data[0], 0.0);
  // The smallest subnormal divisor still keeps the sign of -0.0.
  EXPECT_EQ(bits(PyMatrix::div_scalar(m({{-0.0}}), 5e-324).data[0]), bits(-0.0));
  // A NaN divisor is not refused; it propagates into the result.
  EXPECT_TRUE(std::isnan(PyMatrix::div_scalar(m({{1}}), std::nan("")).data[0]));
}

TEST(MatrixValue, IntegerPowers) {
  const double nan = std::nan("");
  // Exponent 0 yields 1 for every element, NaN included.
  EXPECT_EQ(PyMatrix::filled(1, 2, nan).power(0).data, (std::vector<double>{1, 1}));
  // Small exponents multiply from the left, one product per step.
  const double x = 1.1;
  PyMatrix chain = m({{x}});
  double expected = x;
  // For each n up to kPowerChainLimit, expected is built as ((x * x) * x)..., one product per
  // step, and must match bit for bit. ASSERT stops at the first mismatch and reports n.
  for (uint32_t n = 2; n <= kPowerChainLimit; ++n) {
    expected = expected * x;
    chain = m({{x}}).power(n);
    ASSERT_EQ(bits(chain.data[0]), bits(expected)) << n;
  }
  // Large exponents square and multiply: close to pow, and fast even for
  // the largest 32-bit exponent.
  const double y = 1.0 + 1e-9;
  // Square-and-multiply groups the products differently from the chain, so this result is only
  // compared against pow within a tolerance.
  EXPECT_NEAR(m({{y}}).power(1000).data[0], std::pow(y, 1000), 1e-13);
  // An even power of -1 is 1, 1.5 raised to this exponent overflows to infinity, and 0.5
  // underflows to 0.
  EXPECT_EQ(m({{-1, 1.5, 0.5}}).power(4000000000U).data,
            (std::vector<double>{1, std::numeric_limits<double>::infinity(), 0}));
  // 4294967295 is odd, so -1 stays -1.
  EXPECT_EQ(m({{-1}}).power(4294967295U).data[0], -1.0);
}

TEST(MatrixValue, ShapeOperations) {
  PyMatrix a = m({{1, 2, 3}, {4, 5, 6}});
  // Transposing the row-major 2 x 3 reads it column by column.
  EXPECT_EQ(a.transpose().data, (std::vector<double>{1, 4, 2, 5, 3, 6}));
  PyMatrix r = a.try_reshape(3, 2);
  expect_shape(r, 3, 2);
  // Reshape keeps the flat element order and changes only the extents.
  EXPECT_EQ(r.data, a.data);
  EXPECT_EQ(message([&] { a.try_reshape(4, 2); }),
            "cannot reshape matrix with 6 elements to (4, 2)");
  // 2^32 * 2^32 does not fit in 64 bits and would wrap to 0, yet the reshape is still refused. The
  // message prints the requested extents in full.
  EXPECT_EQ(message([&] { a.try_reshape(uint64_t{1} << 32, uint64_t{1} << 32); }),
            "cannot reshape matrix with 6 elements to (4294967296, 4294967296)");
  // The arguments are a start and a count: from column 1, two columns, giving 2, 3 and 5, 6.
  EXPECT_EQ(a.try_slice_cols(1, 2).data, (std::vector<double>{2, 3, 5, 6}));
  // A start of 2 with a count of 1 asks for row 2, past the last of two rows.
  EXPECT_EQ(message([&] { a.try_slice_rows(2, 1); }),
            "row slice [2, 3) is out of bounds for 2 rows");
  EXPECT_EQ(message([&] { a.try_slice_cols(3, 1); }),
            "column slice [3, 4) is out of bounds for 3 columns");
  // A zero-length slice starting exactly at the end is allowed and yields 0 rows.
  expect_shape(a.try_slice_rows(2, 0), 0, 3);
}

TEST(MatrixValue, ConcatenationChecksInOrder) {
  // An empty list is refused before the invalid axis 5 is looked at.
  EXPECT_EQ(message([] { PyMatrix::try_concat({}, 5); }), "concat requires at least one matrix");
  std::vector<PyMatrix> one{PyMatrix::filled(2, 2, 0)};
  // With one matrix present, the axis check is reached next.
  EXPECT_EQ(message([&] { PyMatrix::try_concat(one, 5); }), "axis must be 0 or 1, got 5");
  std::vector<PyMatrix> joined{m({{1}, {2}}), m({{3, 4, 5}, {6, 7, 8}})};
  PyMatrix wide = PyMatrix::try_concat(joined, 1);
  expect_shape(wide, 2, 4);
  // Axis 1 joins row by row: row 0 is 1 followed by 3, 4, 5.
  EXPECT_EQ(wide.data, (std::vector<double>{1, 3, 4, 5, 2, 6, 7, 8}));
  // Along axis 0 the column counts 1 and 3 must match.
  EXPECT_EQ(message([&] { PyMatrix::try_concat(joined, 0); }),
            "concat axis 0 requires matching column counts");
  std::vector<PyMatrix> stacked{m({{1, 2}}), m({{3, 4}, {5, 6}})};
  // Along axis 0 the rows of the second matrix follow those of the first.
  EXPECT_EQ(PyMatrix::try_concat(stacked, 0).data, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // Along axis 1 the row counts 1 and 2 must match.
  EXPECT_EQ(message([&] { PyMatrix::try_concat(stacked, 1); }),
            "concat axis 1 requires matching row counts");
}

}  // namespace
}  // namespace karvel::matrix
