// Values without elements may still have an extent near 2^64 (a reshape of
// an empty matrix to (2^63, 0) is valid). Every operation must treat them as
// what they are: work on no elements finishes at once, a result that would
// need more elements than memory holds is a std::bad_alloc (MemoryError in
// Python), and an extent that would wrap around is refused.

#include <gtest/gtest.h>

#include <new>

#include "scalar_trace_test_util.h"

namespace karvel::matrix {
namespace {

using testing::message;

constexpr uint64_t kHuge = uint64_t{1} << 63;

PyMatrix tall() {
  return PyMatrix::filled(0, 0, 0.0).try_reshape(kHuge, 0);
}

void expect_shape(const PyMatrix& x, uint64_t rows, uint64_t cols) {
  EXPECT_EQ(x.rows, rows);
  EXPECT_EQ(x.cols, cols);
  EXPECT_TRUE(x.data.empty());
}

TEST(AuditMatrixExtents, WorkOnNoElementsFinishesAtOnce) {
  const PyMatrix a = tall();
  const PyMatrix one = PyMatrix::filled(1, 1, 2.0);
  expect_shape(PyMatrix::try_add(a, one), kHuge, 0);
  expect_shape(PyMatrix::try_div(one, a), kHuge, 0);
  expect_shape(PyMatrix::try_mul_scalar(a, 3.0), kHuge, 0);
  expect_shape(PyMatrix::div_scalar(a, 1e-310), kHuge, 0);
  expect_shape(PyMatrix::try_where(one, a, one), kHuge, 0);
  expect_shape(a.power(3), kHuge, 0);
  expect_shape(a.power(1000), kHuge, 0);
  expect_shape(PyMatrix::try_matmul(a, PyMatrix::filled(0, 0, 0.0)), kHuge, 0);
  expect_shape(a.transpose(), 0, kHuge);
  expect_shape(a.sum_axis(0), 1, 0);
  expect_shape(a.mean_axis(0), 1, 0);
  expect_shape(a.try_slice_cols(0, 0), kHuge, 0);
  expect_shape(a.try_slice_rows(1, kHuge - 1), kHuge - 1, 0);
  std::vector<PyMatrix> side_by_side{a, a};
  expect_shape(PyMatrix::try_concat(side_by_side, 1), kHuge, 0);
  expect_shape(trace::reduce_cotangent_to_shape(a, 1, 0), 1, 0);
  expect_shape(trace::broadcast_reduction_cotangent(PyMatrix::filled(1, 0, 0.0), kHuge, 0, 0),
               kHuge, 0);
}

TEST(AuditMatrixExtents, ResultsTooLargeToHoldAreAllocationFailures) {
  const PyMatrix a = tall();
  EXPECT_THROW(a.sum_axis(1), std::bad_alloc);
  EXPECT_THROW(a.to_rows(), std::bad_alloc);
  EXPECT_THROW(a.transpose().sum_axis(0), std::bad_alloc);
  // The zero extent of a mean is reported before any sum is made.
  EXPECT_EQ(message([&] { a.mean_axis(1); }), "division by zero scalar is not supported");
  EXPECT_EQ(message([&] { a.transpose().mean_axis(0); }),
            "division by zero scalar is not supported");
  EXPECT_THROW(PyMatrix::filled(uint64_t{1} << 62, 2, 0.0), std::bad_alloc);
  EXPECT_THROW(trace::reduce_cotangent_to_shape(a, kHuge, 1), std::bad_alloc);
  EXPECT_THROW(
      trace::broadcast_reduction_cotangent(PyMatrix::filled(1, 1, 1.0), kHuge, 1, std::nullopt),
      std::bad_alloc);
}

TEST(AuditMatrixExtents, ConcatenatedExtentsThatWrapAreRefused) {
  const PyMatrix a = tall();
  std::vector<PyMatrix> stacked{a, a};
  EXPECT_EQ(message([&] { PyMatrix::try_concat(stacked, 0); }),
            "concat extent along axis 0 overflows");
  std::vector<PyMatrix> wide{a.transpose(), a.transpose()};
  EXPECT_EQ(message([&] { PyMatrix::try_concat(wide, 1); }),
            "concat extent along axis 1 overflows");

  trace::TraceGraph graph;
  trace::TraceMatrix x = graph.add_input("x", kHuge, 0);
  std::vector<trace::TraceMatrix> items{x, x};
  EXPECT_EQ(message([&] { trace::TraceMatrix::try_concat(items, 0); }),
            "concat extent along axis 0 overflows");
  EXPECT_EQ(graph.nodes().size(), 1u);
}

}  // namespace
}  // namespace karvel::matrix

namespace karvel::trace {
namespace {

using matrix::testing::message;

constexpr uint64_t kSide = uint64_t{1} << 32;

// Element counts of declared shapes are products of two words; they are
// reported and divided by exactly, not modulo 2^64.
TEST(AuditMatrixExtents, ElementCountsOfDeclaredShapesDoNotWrap) {
  EXPECT_EQ(reduction_divisor(kSide, kSide, std::nullopt), 18446744073709551616.0);
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", kSide, kSide);
  EXPECT_EQ(message([&] { x.try_reshape(1, 1); }),
            "cannot reshape trace matrix with 18446744073709551616 elements to (1, 1)");
  TraceMatrix mean = x.try_mean(std::nullopt);
  std::vector<AdIrNode> listing = graph.vjp_ir_nodes(mean.node_id);
  ASSERT_EQ(listing.size(), 3u);
  // The divisor 2^64 in the shortest float text.
  EXPECT_EQ(listing[2].op, "scale_by_18446744073709552000_reciprocal");
}

// A spec the plan does not use gets a zero Jacobian of its declared size:
// one that cannot be held is an allocation failure, not a narrower matrix.
TEST(AuditMatrixExtents, ZeroJacobiansOfHugeSpecsAreAllocationFailures) {
  TraceGraph graph;
  TraceMatrix x = graph.add_input("x", 1, 1);
  CpuExecutionPlan plan = graph.compile_cpu(x.try_mul_scalar(2.0).node_id);
  MatrixMap values{{"x", PyMatrix::filled(1, 1, 3.0)}};
  for (uint64_t rows : {kSide, uint64_t{1} << 61}) {
    std::vector<InputSpec> specs{{"x", 1, 1}, {"unused", rows, rows == kSide ? kSide : 2}};
    EXPECT_THROW(dense_jacobians_for_inputs(plan, values, specs), std::bad_alloc) << rows;
  }
}

}  // namespace
}  // namespace karvel::trace
