// Batched recorders against the same recorders on each example alone: a
// vmapped operation must give, for every example, what the operation gives
// that example by itself, and refuse what it refuses. The batch extent is 3,
// equal to the matrix extents, so that an operation that takes the batch axis
// for a matrix axis still finds compatible shapes and mixes examples instead
// of failing.

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"
#include "test_util.h"

namespace karvel::tensor_trace {
namespace {

using karvel::testing::error_message;
using tensor_ir::DynamicTensor;

// Copies the shared graph into a snapshot, compiles a CPU plan for just `t`'s node, and returns
// its value as a flat row-major list. Nodes recorded after the snapshot do not affect the result.
std::vector<double> values(const TraceTensor& t, const tensor_ir::TensorValueMap& inputs) {
  TensorIr snapshot = TensorTraceGraph(t.graph).snapshot();
  return tensor_ir::compile_cpu(snapshot, t.node_id).evaluate(inputs).data().into_vec();
}

using Op = std::function<TraceTensor(const TraceTensor&)>;

// Runs `op` on a batched input and on each example alone; the results (or
// the messages) must agree.
void check(const char* label, const Op& op, Shape example, uint64_t batch = 3) {
  // Product of the example extents. An empty example (the rank-0 cases) leaves it at 1, so each
  // example still holds one element.
  size_t count = 1;
  for (uint64_t e : example) count *= e;
  std::vector<double> data(count * batch);
  // A fixed formula of the index, so every run sees the same numbers and each example's slice
  // differs from the others.
  for (size_t i = 0; i < data.size(); ++i) data[i] = std::sin(1.0 + i) * 3 + (i % 5);
  // Prepends the batch extent to the example shape, e.g. example {2, 4} with batch 3 gives {3, 2,
  // 4}.
  Shape full{batch};
  full.insert(full.end(), example.begin(), example.end());
  TensorTraceGraph graph;
  TraceTensor x = graph.add_batched_input("x", full, TensorDType::F64);
  TraceTensor y;
  std::string err;
  // Only `Error` is caught. Its message is kept so the per-example run below must refuse with the
  // very same words; any other exception escapes and fails the test.
  try {
    y = op(x);
  } catch (const Error& e) {
    err = e.what();
  }
  std::vector<double> got;
  // The batched values are computed only when tracing succeeded, and the batch axis must still
  // lead the result.
  if (err.empty()) {
    EXPECT_EQ(y.batch_axis, 0u) << label;
    got = values(y, {{"x", DynamicTensor(full, data)}});
  }
  // Each example is traced in a fresh unbatched graph, so nothing recorded for one example or for
  // the batched run can leak in.
  for (uint64_t b = 0; b < batch; ++b) {
    TensorTraceGraph g1;
    TraceTensor xe = g1.add_input("x", example, TensorDType::F64);
    std::string err1;
    TraceTensor ye;
    try {
      ye = op(xe);
    } catch (const Error& e) {
      err1 = e.what();
    }
    // Either both runs fail with identical messages or both succeed.
    EXPECT_EQ(err, err1) << label;
    // On any refusal, the comparison for the first example decides the case. Every example has the
    // same shape, so the rest would repeat it.
    if (!err.empty() || !err1.empty()) return;
    // Row-major layout with the batch axis first puts example b at elements [b*count,
    // (b+1)*count). With example {2, 4}, example 1 is elements 8 to 15.
    std::vector<double> slice(data.begin() + b * count, data.begin() + (b + 1) * count);
    std::vector<double> want = values(ye, {{"x", DynamicTensor(example, slice)}});
    Shape expect_shape{batch};
    expect_shape.insert(expect_shape.end(), ye.shape.begin(), ye.shape.end());
    // The batched shape must be the batch extent followed by the example result's shape. ASSERT
    // stops here, so `got` is never indexed past its end.
    ASSERT_EQ(y.shape, expect_shape) << label;
    for (size_t i = 0; i < want.size(); ++i) {
      // Example b's i-th value sits at b * want.size() + i, because the batch axis is outermost in
      // the result.
      EXPECT_NEAR(got[b * want.size() + i], want[i], 1e-12) << label << " b=" << b << " i=" << i;
    }
  }
}

using Op2 = std::function<TraceTensor(const TraceTensor&, const TraceTensor&)>;

// Same formula as the data in `check`. The phase lets `x` (phase 1.0) and the shared `w` (phase
// 7.0) hold different values.
std::vector<double> ramp(size_t count, double phase) {
  std::vector<double> data(count);
  for (size_t i = 0; i < count; ++i) data[i] = std::sin(phase + i) * 3 + (i % 5);
  return data;
}

// The same with a second, unbatched operand `w` shared by every example.
void check_shared(const char* label, const Op2& op, Shape example, Shape shared,
                  uint64_t batch = 3) {
  size_t count = 1;
  for (uint64_t e : example) count *= e;
  size_t shared_count = 1;
  for (uint64_t e : shared) shared_count *= e;
  std::vector<double> data = ramp(count * batch, 1.0);
  // One tensor for `w` is bound both in the batched run and in every per-example run.
  DynamicTensor w(shared, ramp(shared_count, 7.0));
  Shape full{batch};
  full.insert(full.end(), example.begin(), example.end());
  TensorTraceGraph graph;
  TraceTensor x = graph.add_batched_input("x", full, TensorDType::F64);
  // `w` joins the batched graph as a plain input with no batch axis, so every example sees all of
  // it.
  TraceTensor wx = graph.add_input("w", shared, TensorDType::F64);
  std::string err;
  TraceTensor y;
  try {
    y = op(x, wx);
  } catch (const Error& e) {
    err = e.what();
  }
  std::vector<double> got;
  if (err.empty()) got = values(y, {{"x", DynamicTensor(full, data)}, {"w", w}});
  for (uint64_t b = 0; b < batch; ++b) {
    TensorTraceGraph g1;
    TraceTensor xe = g1.add_input("x", example, TensorDType::F64);
    TraceTensor we = g1.add_input("w", shared, TensorDType::F64);
    std::string err1;
    TraceTensor ye;
    try {
      ye = op(xe, we);
    } catch (const Error& e) {
      err1 = e.what();
    }
    EXPECT_EQ(err, err1) << label;
    if (!err.empty() || !err1.empty()) return;
    // Checked only once both runs succeeded: a refused case has no result whose batch axis could
    // be read.
    EXPECT_EQ(y.batch_axis, 0u) << label;
    std::vector<double> slice(data.begin() + b * count, data.begin() + (b + 1) * count);
    // The per-example graph gets the full `w`, matching how the batched run shares it.
    std::vector<double> want = values(ye, {{"x", DynamicTensor(example, slice)}, {"w", w}});
    Shape expect_shape{batch};
    expect_shape.insert(expect_shape.end(), ye.shape.begin(), ye.shape.end());
    ASSERT_EQ(y.shape, expect_shape) << label;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(got[b * want.size() + i], want[i], 1e-12) << label << " b=" << b << " i=" << i;
    }
  }
}

TEST(BatchedRecorders, UnbatchedOperandsAreSharedByEveryExample) {
  using T = TraceTensor;
  // Builds a bool mask by comparing with 2.0, for the `where` cases.
  auto positive = [](const T& t) { return T::compare_scalar(t, TensorComparison::Greater, 2.0); };
  // Batched {3} against shared {3}: the plain elementwise case.
  check_shared("add", [](auto& x, auto& w) { return T::binary(x, w, "add"); }, {3}, {3});
  // `w` has more per-example axes than `x`. Each example result is {2, 3} and the batched one {3,
  // 2, 3}, so `w` must line up with the example, not the batch axis.
  check_shared("add wider", [](auto& x, auto& w) { return T::binary(x, w, "sub"); }, {3}, {2, 3});
  // Shared operand on the left of a non-commutative op, with the batched operand of higher rank.
  check_shared("add left", [](auto& x, auto& w) { return T::binary(w, x, "div"); }, {2, 3}, {3});
  // The mask and one branch are batched, and the other branch is a shared {2, 3}.
  check_shared("where", [&](auto& x, auto& w) { return T::where_tensor(positive(x), x, w); }, {3},
               {2, 3});
  // Here the mask comes from the unbatched `w`, and only the `x` branch carries the batch axis.
  check_shared("where mask", [&](auto& x, auto& w) { return T::where_tensor(positive(w), x, w); },
               {3}, {3, 3});
  // Bool result of comparing a batched {3} with a shared {3, 3}.
  check_shared("compare",
               [](auto& x, auto& w) { return T::compare_tensor(x, w, TensorComparison::Less); },
               {3}, {3, 3});
  check_shared("maximum", [](auto& x, auto& w) { return composite::maximum(x, w); }, {3}, {3, 3});
  // Concatenating along example axis 0: {2, 3} and {1, 3} give {3, 3} per example. The shared part
  // must be repeated for every example.
  check_shared("concat",
               [](auto& x, auto& w) {
                 T a[2] = {x, w};
                 return T::try_concat(a, 0);
               },
               {2, 3}, {1, 3});
  // Shared operand first, joined along axis 1: {2, 2} and {2, 3} give {2, 5} per example.
  check_shared("concat1",
               [](auto& x, auto& w) {
                 T a[2] = {w, x};
                 return T::try_concat(a, 1);
               },
               {2, 3}, {2, 2});
  // Stacking two {2, 3} operands at example axis 1 gives {2, 2, 3} per example.
  check_shared("stack",
               [](auto& x, auto& w) {
                 T a[2] = {x, w};
                 return T::try_stack(a, 1);
               },
               {2, 3}, {2, 3});
  // Shapes {3} and {3, 3} cannot be stacked. The batched run must refuse with the per-example
  // message even though its full input {3, 3, 3} has extents of 3 throughout.
  check_shared("stack mismatch",
               [](auto& x, auto& w) {
                 T a[2] = {w, x};
                 return T::try_stack(a, 0);
               },
               {3, 3}, {3});
  // Rows 2 and 0 of each example's base receive the two rows of the shared updates.
  check_shared("scatter",
               [](auto& x, auto& w) {
                 return T::scatter_add_tensor(x, {2, 0}, w, 0);
               },
               {3, 2}, {2, 2});
  // Unbatched base and batched updates along the last axis. Column 2 receives two updates, so
  // duplicates must add, and the result still gets a batch axis.
  check_shared("scatter base",
               [](auto& x, auto& w) {
                 return T::scatter_add_tensor(w, {2, 0, 2}, x, -1);
               },
               {2, 3}, {2, 3});
  // Updates {2, 3} against base rows of extent 2: a shape mismatch like the one the scatter
  // message in the recorder tests reports. Batched and per-example outcomes must agree.
  check_shared("scatter shape",
               [](auto& x, auto& w) {
                 return T::scatter_add_tensor(x, {2, 0}, w, 0);
               },
               {3, 2}, {2, 3});
  // {2, 3} times {3, 3} gives {2, 3} per example.
  check_shared("matmul", [](auto& x, auto& w) { return T::matmul_tensor(x, w); }, {2, 3}, {3, 3});
  check_shared("matmul left", [](auto& x, auto& w) { return T::matmul_tensor(w, x); }, {3, 2},
               {3, 3});
  // A shared stack of four matrices: each example gives {4, 2, 3}, so the batched result is {3, 4,
  // 2, 3}.
  check_shared("matmul stack", [](auto& x, auto& w) { return T::matmul_tensor(x, w); }, {2, 3},
               {4, 3, 3});
  // Vector times matrix: {3} times {3, 3}.
  check_shared("matmul vec", [](auto& x, auto& w) { return T::matmul_tensor(x, w); }, {3}, {3, 3});
  // Shared matrix with a batched right-hand side of two columns.
  check_shared("solve", [](auto& x, auto& w) { return T::solve_tensor(w, x); }, {3, 2}, {3, 3});
  // Batched matrix with a shared one-column right-hand side.
  check_shared("solve rhs", [](auto& x, auto& w) { return T::solve_tensor(x, w); }, {3, 3}, {3, 1});
  check_shared("solve vec", [](auto& x, auto& w) { return T::solve_tensor(w, x); }, {3}, {3, 3});
  // A shared stack of two right-hand sides, broadcast against each example's matrix.
  check_shared("solve stack", [](auto& x, auto& w) { return T::solve_tensor(x, w); }, {3, 3},
               {2, 3, 1});
  // Same flags as the upper, transposed solve in the recorder tests: shared triangle, batched
  // right-hand side.
  check_shared("solve_tri",
               [](auto& x, auto& w) { return T::solve_triangular_tensor(w, x, false, true); },
               {3, 2}, {3, 3});
}

using V = std::vector<int64_t>;
TEST(BatchedRecorders, MatchEachExampleAlone) {
  // The third flag keeps reduced axes and the fourth takes the mean, as the shapes in the recorder
  // tests show. Here: a plain sum of every example axis, giving {3} batched.
  check("sum all",
        [](auto& t) { return TraceTensor::reduce_axes_tensor(t, std::nullopt, false, false); },
        {2, 4});
  // Axis 0 means the example's first axis, so each example gives {4} and the batch axis survives.
  check("sum 0", [](auto& t) { return TraceTensor::reduce_axes_tensor(t, V{0}, false, false); },
        {2, 4});
  check("mean -1 keep",
        [](auto& t) { return TraceTensor::reduce_axes_tensor(t, V{-1}, true, true); }, {2, 4});
  // Keeping all reduced axes gives {1, 1} per example. The batched result is {3, 1, 1}, not a
  // single element.
  check("mean all keep",
        [](auto& t) { return TraceTensor::reduce_axes_tensor(t, std::nullopt, true, true); },
        {2, 4});
  check("sum_tensor none", [](auto& t) { return TraceTensor::sum_tensor(t, std::nullopt); },
        {2, 4});
  check("sum_tensor 1", [](auto& t) { return TraceTensor::sum_tensor(t, 1); }, {2, 4});
  check("mean_tensor none", [](auto& t) { return TraceTensor::mean_tensor(t, std::nullopt); },
        {2, 4});
  // The third argument keeps reduced axes, as for the sums.
  check("prod all", [](auto& t) { return TraceTensor::prod_axes_tensor(t, std::nullopt, false); },
        {2, 3});
  check("prod 1 keep", [](auto& t) { return TraceTensor::prod_axes_tensor(t, V{1}, true); },
        {2, 3});
  // The fourth flag picks the maximum, matching the max_axis node the recorder tests see.
  check("max all",
        [](auto& t) { return TraceTensor::extrema_axes_tensor(t, std::nullopt, false, true); },
        {2, 3, 2});
  // Minimum over example axes 0 and 2, kept: {1, 3, 1} per example.
  check("min 0,2",
        [](auto& t) {
          return TraceTensor::extrema_axes_tensor(t, V{0, 2}, true, false);
        },
        {2, 3, 2});
  check("norm all", [](auto& t) { return TraceTensor::norm_tensor(t, std::nullopt, false); },
        {2, 3});
  check("norm 0 keep", [](auto& t) { return TraceTensor::norm_tensor(t, V{0}, true); }, {2, 3});
  // The mask from comparing with 2.0 is bool, which any/all require.
  check("any 1",
        [](auto& t) {
          return TraceTensor::any_all_tensor(
              TraceTensor::compare_scalar(t, TensorComparison::Greater, 2.0), V{1}, false, true);
        },
        {2, 3});
  check("all none",
        [](auto& t) {
          return TraceTensor::any_all_tensor(
              TraceTensor::compare_scalar(t, TensorComparison::Greater, 2.0), std::nullopt, true,
              false);
        },
        {2, 3});
  // With no permutation the example axes are reversed, {2, 3, 4} to {4, 3, 2}. The batch axis
  // stays first.
  check("transpose", [](auto& t) { return TraceTensor::transpose_tensor(t, std::nullopt); },
        {2, 3, 4});
  check("transpose perm",
        [](auto& t) {
          return TraceTensor::transpose_tensor(t, V{1, 0, 2});
        },
        {2, 3, 4});
  // Reshape acts only on the example, {2, 3} to {3, 2}. The batch extent is kept ahead of it.
  check("reshape",
        [](auto& t) {
          return TraceTensor::reshape_tensor(t, std::vector<uint64_t>{3, 2});
        },
        {2, 3});
  // Broadcasting adds a leading example axis: {2, 3} to {4, 2, 3}, so {3, 4, 2, 3} batched.
  check("broadcast",
        [](auto& t) {
          return TraceTensor::broadcast_to_tensor(t, std::vector<uint64_t>{4, 2, 3});
        },
        {2, 3});
  // Axis 1 from 1 up to 2, so each example becomes {2, 1}.
  check("slice", [](auto& t) { return TraceTensor::slice_tensor(t, 1, 1, 2); }, {2, 4});
  // Repeated index 2 is allowed: columns 2, 0, 2 of each example.
  check("gather", [](auto& t) { return TraceTensor::gather_tensor(t, {2, 0, 2}, 1); }, {2, 3});
  check("gather0", [](auto& t) { return TraceTensor::gather_tensor(t, {1, 0}, 0); }, {2, 3});
  // With no axis the example is flattened to {6} first. The batched result is {3, 6}, never one
  // running sum across examples.
  check("cumsum none", [](auto& t) { return TraceTensor::cumsum_tensor(t, std::nullopt, false); },
        {2, 3});
  // Reversed cumulative sum down example axis 0.
  check("cumsum 0 rev", [](auto& t) { return TraceTensor::cumsum_tensor(t, 0, true); }, {2, 3});
  check("cumsum -1", [](auto& t) { return TraceTensor::cumsum_tensor(t, -1, false); }, {2, 3});
  check("tril", [](auto& t) { return TraceTensor::triangular_tensor(t, true); }, {3, 3});
  // A non-square example for the triangular projection.
  check("triu rect", [](auto& t) { return TraceTensor::triangular_tensor(t, false); }, {2, 3});
  // Concatenating an operand with itself along axis 1 gives {2, 6}.
  check("concat",
        [](auto& t) {
          TraceTensor a[2] = {t, t};
          return TraceTensor::try_concat(a, 1);
        },
        {2, 3});
  // Axis -1 counts from the stacked result's rank, giving {2, 3, 2} per example.
  check("stack",
        [](auto& t) {
          TraceTensor a[2] = {t, t};
          return TraceTensor::try_stack(a, -1);
        },
        {2, 3});
  check("stack0",
        [](auto& t) {
          TraceTensor a[2] = {t, t};
          return TraceTensor::try_stack(a, 0);
        },
        {2, 3});
  // {2, 3} times its transpose gives {2, 2} per example.
  check("matmul self T",
        [](auto& t) {
          return TraceTensor::matmul_tensor(t, TraceTensor::transpose_tensor(t, std::nullopt));
        },
        {2, 3});
  // Two rank-1 operands from the same batched input.
  check("matmul vec", [](auto& t) { return TraceTensor::matmul_tensor(t, t); }, {3});
  // Each example's matrix is t times its own transpose, so it is symmetric.
  check("cholesky",
        [](auto& t) {
          TraceTensor s =
              TraceTensor::matmul_tensor(t, TraceTensor::transpose_tensor(t, std::nullopt));
          return TraceTensor::cholesky_tensor(s);
        },
        {3, 3});
  // The same batched matrix serves as both the system and the right-hand side.
  check("solve self", [](auto& t) { return TraceTensor::solve_tensor(t, t); }, {3, 3});
  check("solve_tri", [](auto& t) { return TraceTensor::solve_triangular_tensor(t, t, true, true); },
        {3, 3});
  // det_sign turns each {3, 3} example into one value, as the {5, 3, 3} to {5} shape in the
  // recorder tests shows.
  check("det_sign", [](auto& t) { return TraceTensor::linalg_tensor(t, "det_sign"); }, {3, 3});
  check("svd_s", [](auto& t) { return TraceTensor::linalg_tensor(t, "svd_s"); }, {3, 2});
  check("qr_r", [](auto& t) { return TraceTensor::linalg_tensor(t, "qr_r"); }, {3, 2});
  // Updates are the first two rows of t (slice of axis 0 from 0 to 2). Both indices are 0, so row
  // 0 receives both rows added.
  check(
      "scatter",
      [](auto& t) {
        return TraceTensor::scatter_add_tensor(t, {0, 0}, TraceTensor::slice_tensor(t, 0, 0, 2), 0);
      },
      {3, 2});
  // Column 1 of each example receives its column 0.
  check("scatter1",
        [](auto& t) {
          return TraceTensor::scatter_add_tensor(t, {1}, TraceTensor::slice_tensor(t, 1, 0, 1), 1);
        },
        {3, 2});
  // Rank-0 examples: the batched input is {3}, and it must act as three scalars, not one vector.
  check("sum of rank0",
        [](auto& t) { return TraceTensor::reduce_axes_tensor(t, std::nullopt, true, false); }, {});
  check("cumsum rank0", [](auto& t) { return TraceTensor::cumsum_tensor(t, std::nullopt, false); },
        {});
  check("transpose rank0", [](auto& t) { return TraceTensor::transpose_tensor(t, std::nullopt); },
        {});
  check("norm rank0", [](auto& t) { return TraceTensor::norm_tensor(t, std::nullopt, true); }, {});
  // An empty axis list on a rank-0 example.
  check("max rank0", [](auto& t) { return TraceTensor::extrema_axes_tensor(t, V{}, true, true); },
        {});
  // A rank-1 example passed as the matrix. With batch 3 equal to its length, counting the batch
  // axis would make it look square, so the batched answer must match the per-example one.
  check("solve vec", [](auto& t) { return TraceTensor::solve_tensor(t, t); }, {3});
  check(
      "solve vec rhs",
      [](auto& t) {
        // A {3, 3} outer product built by reshaping t to a column and a row, solved against t
        // itself as the right-hand side.
        return TraceTensor::solve_tensor(
            TraceTensor::matmul_tensor(TraceTensor::reshape_tensor(t, std::vector<uint64_t>{3, 1}),
                                       TraceTensor::reshape_tensor(t, std::vector<uint64_t>{1, 3})),
            t);
      },
      {3});
  // Broadcasting {1, 3} to {2, 1, 3}, which keeps the existing unit axis.
  check("broadcast2",
        [](auto& t) {
          return TraceTensor::broadcast_to_tensor(t, std::vector<uint64_t>{2, 1, 3});
        },
        {1, 3});
  check("softplus", [](auto& t) { return composite::softplus(t); }, {2});
  // Both operands come from the same batched input, t and t times -1.
  check("maximum self",
        [](auto& t) { return composite::maximum(t, TraceTensor::scalar_binary(t, "mul", -1.0)); },
        {2});
}

}  // namespace
}  // namespace karvel::tensor_trace
