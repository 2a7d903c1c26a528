// The tracer recorders: the nodes they append, their shapes, batch axes and
// messages, and the values of the traced composites.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"
#include "test_util.h"

namespace karvel::tensor_trace {
namespace {

using karvel::testing::error_message;
using tensor_ir::DynamicTensor;
using tensor_ir::TensorOp;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads the operation name of node `id` while holding the graph's lock.
std::string op_name(const TraceTensor& t, NodeId id) {
  return std::string(
      t.graph->with([&](TensorIr& ir) { return tensor_ir::tensor_op_name(ir.node(id).op); }));
}

// The operation names of the nodes appended since `first`.
std::vector<std::string> ops_since(const TraceTensor& t, NodeId first) {
  std::vector<std::string> names;
  // The count is read once. Ids are dense and appended in order, so names run from `first` to the
  // newest node.
  size_t count = t.graph->with([](TensorIr& ir) { return ir.node_count(); });
  for (NodeId id = first; id < count; ++id) names.push_back(op_name(t, id));
  return names;
}

// The value of `t` with the graph's inputs bound.
std::vector<double> values(const TraceTensor& t, const tensor_ir::TensorValueMap& inputs) {
  // Snapshots the graph and compiles a CPU plan for `t` alone, returning its values flat in
  // row-major order.
  TensorIr snapshot = TensorTraceGraph(t.graph).snapshot();
  return tensor_ir::compile_cpu(snapshot, t.node_id).evaluate(inputs).data().into_vec();
}

// Builds a one-axis input as long as `inputs`, applies `op`, and evaluates it on those values.
std::vector<double> unary_values(TraceTensor (*op)(const TraceTensor&),
                                 std::vector<double> inputs) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {inputs.size()}, TensorDType::F64);
  TraceTensor y = op(x);
  return values(y, {{"x", DynamicTensor({inputs.size()}, inputs)}});
}

void expect_same_bits(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    // Any NaN matches an expected NaN, since NaNs never compare equal.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << i;
    } else {
      EXPECT_EQ(actual[i], expected[i]) << i;
      // == treats 0.0 and -0.0 as equal, so the sign bit is compared separately.
      EXPECT_EQ(std::signbit(actual[i]), std::signbit(expected[i])) << i;
    }
  }
}

TEST(TraceArithmetic, ScalarsAreWeakConstantsOnTheirSide) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2}, TensorDType::F32);
  // A scalar combined with an F32 tracer keeps the result F32.
  TraceTensor y = TraceTensor::scalar_binary(x, "add", 1.0);
  EXPECT_EQ(y.dtype(), TensorDType::F32);
  // The weak constant takes the tracer's dtype through the builder's cast.
  EXPECT_EQ(ops_since(x, 1), (std::vector<std::string>{"constant", "cast", "add"}));
  // The scalar goes on the left, computing 3 - x: lhs is the constant and rhs is `x`.
  TraceTensor z = TraceTensor::scalar_left_binary(x, "sub", 3.0);
  graph.graph->with([&](TensorIr& ir) {
    const auto& sub = std::get<tensor_ir::ops::Sub>(ir.node(z.node_id).op);
    EXPECT_EQ(sub.rhs, x.node_id);
    EXPECT_EQ(ir.scalar_constant_value(sub.lhs), 3.0);
  });
  // Each entry point reports an unknown op in its own wording.
  EXPECT_EQ(error_message([&] { TraceTensor::scalar_binary(x, "max", 1.0); }),
            "unsupported trace tensor scalar op max");
  EXPECT_EQ(error_message([&] { TraceTensor::scalar_left_binary(x, "fmod", 1.0); }),
            "unsupported left scalar trace op fmod");
  EXPECT_EQ(error_message([&] { TraceTensor::binary(x, x, "hypot"); }),
            "unsupported trace tensor binary op hypot");
  TraceTensor m = TraceTensor::compare_scalar(x, TensorComparison::Greater, 0.0);
  // Negation refuses a bool mask and points to the logical operators.
  EXPECT_EQ(error_message([&] { TraceTensor::negative(m); }),
            "negative is not defined for bool tensors; use logical_and/logical_or/logical_not "
            "(& | ~) or convert explicitly with astype");
  // -0.0 from negating 0.0.
  expect_same_bits(unary_values(&TraceTensor::negative, {0.0, 2.0}), {-0.0, -2.0});
}

TEST(TraceArithmetic, BatchAxesMergeAndConflict) {
  TensorTraceGraph graph;
  TraceTensor b = graph.add_batched_input("b", {4, 3}, TensorDType::F64);
  TraceTensor u = graph.add_input("u", {3}, TensorDType::F64);
  // Batched and unbatched operands merge to the batched operand's axis 0.
  EXPECT_EQ(TraceTensor::binary(b, u, "add").batch_axis, 0u);
  // A copy whose batch axis is forced to 1, giving two operands that disagree.
  TraceTensor other = b;
  other.batch_axis = 1;
  EXPECT_EQ(error_message([&] { TraceTensor::binary(b, other, "add"); }),
            "cannot combine vmap tensors with different batch axes");
  // A scalar built from a batched tracer has no batch axis.
  EXPECT_EQ(TraceTensor::scalar_tensor(b, 1.0).batch_axis, std::nullopt);
}

// An unbatched operand with more per-example axes than a batched one must
// broadcast against the example, never against the batch axis.
TEST(TraceArithmetic, UnbatchedOperandOfHigherRankLinesUpWithTheExample) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_batched_input("x", {2, 3}, TensorDType::F64);
  TraceTensor w = graph.add_input("w", {2, 3}, TensorDType::F64);
  // `x` is batch 2 of {3} examples, while `w` is an unbatched {2, 3}. Each example result is {2,
  // 3}, so the full shape is {2, 2, 3}.
  TraceTensor sum = TraceTensor::binary(x, w, "add");
  EXPECT_EQ(sum.shape, (Shape{2, 2, 3}));
  EXPECT_EQ(sum.batch_axis, 0u);
  // E.g. example 1 is x[1] = {4, 5, 6} added to each row of w: {14, 25, 36} and {44, 55, 66}.
  std::vector<double> got = values(sum, {{"x", DynamicTensor({2, 3}, {1, 2, 3, 4, 5, 6})},
                                         {"w", DynamicTensor({2, 3}, {10, 20, 30, 40, 50, 60})}});
  // Example b is x[b] + w (both rows of w), not x[b] + w[b].
  EXPECT_EQ(got, (std::vector<double>{11, 22, 33, 41, 52, 63, 14, 25, 36, 44, 55, 66}));

  TraceTensor mask = TraceTensor::compare_scalar(x, TensorComparison::Greater, 2.0);
  // The mask is batched and both branches unbatched {2, 3}, so the selection still gets example
  // shape {2, 3} and a batch axis.
  TraceTensor selected = TraceTensor::where_tensor(mask, w, TraceTensor::scalar_tensor(w, 0.0));
  EXPECT_EQ(selected.shape, (Shape{2, 2, 3}));
  EXPECT_EQ(selected.batch_axis, 0u);

  TraceTensor m = graph.add_batched_input("m", {5, 2, 3}, TensorDType::F64);
  TraceTensor stack = graph.add_input("stack", {4, 3, 7}, TensorDType::F64);
  // Each example {2, 3} meets a stack of four {3, 7} matrices: {4, 2, 7} per example, {5, 4, 2, 7}
  // in all.
  TraceTensor product = TraceTensor::matmul_tensor(m, stack);
  EXPECT_EQ(product.shape, (Shape{5, 4, 2, 7}));
  // The plain cases need no alignment.
  TraceTensor k = graph.add_input("k", {3, 4}, TensorDType::F64);
  // {2, 3} times {3, 4} gives {2, 4} for each of the five examples.
  EXPECT_EQ(TraceTensor::matmul_tensor(m, k).shape, (Shape{5, 2, 4}));
}

TEST(TraceLogic, ComparisonsSelectionAndCasts) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2}, TensorDType::F32);
  TraceTensor y = graph.add_input("y", {2}, TensorDType::F64);
  // A comparison yields Bool, while "greater" through scalar_binary keeps F32.
  TraceTensor m = TraceTensor::compare_scalar(x, TensorComparison::Greater, 0.5);
  EXPECT_EQ(m.dtype(), TensorDType::Bool);
  EXPECT_EQ(TraceTensor::scalar_binary(x, "greater", 0.5).dtype(), TensorDType::F32);
  // Logical operators need bool operands; the message names the operator and the dtype found.
  EXPECT_EQ(error_message([&] { TraceTensor::logical_tensor(x, m, true); }),
            "logical_and requires bool operands, got dtype f32; build a mask with a comparison "
            "or convert explicitly with astype");
  EXPECT_EQ(error_message([&] { TraceTensor::logical_not_tensor(y); }),
            "logical_not requires bool operands, got dtype f64; build a mask with a comparison "
            "or convert explicitly with astype");
  // The branches of `where` must share a dtype; nothing converts them.
  EXPECT_EQ(error_message([&] { TraceTensor::where_tensor(m, x, y); }),
            "where operands have mismatched dtypes f32 and f64; convert one of them explicitly "
            "with astype");
  // The true flag asks for isnan, which needs a floating operand.
  EXPECT_EQ(error_message([&] { TraceTensor::classify_tensor(m, true); }),
            "isnan requires a floating operand, got dtype bool");
  // Converting to the dtype already held still records a cast node.
  TraceTensor same = TraceTensor::astype_tensor(x, TensorDType::F32);
  EXPECT_EQ(op_name(same, same.node_id), "cast");
  TraceTensor flag = TraceTensor::astype_tensor(y, TensorDType::Bool);
  // Through bool and back, NaN becomes 1 and 0.0 becomes 0.
  EXPECT_EQ(values(TraceTensor::astype_tensor(flag, TensorDType::F64),
                   {{"y", DynamicTensor({2}, {kNaN, 0.0})}, {"x", DynamicTensor({2}, {0, 0})}}),
            (std::vector<double>{1.0, 0.0}));
}

TEST(TraceMath, BoolRefusalsAppendNothing) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2}, TensorDType::F64);
  TraceTensor m = TraceTensor::compare_scalar(x, TensorComparison::Greater, 0.0);
  // Every refusal below must leave the node count unchanged, as the check at the end confirms.
  size_t before = graph.node_count();
  EXPECT_EQ(error_message([&] { TraceTensor::unary_math_tensor(m, UnaryMathKind::Log); }),
            tensor_trace::bool_refusal("log"));
  EXPECT_EQ(error_message([&] { TraceTensor::sqrt_tensor(m); }), bool_refusal("sqrt"));
  // Each composite refuses a bool operand.
  for (auto* op : {&composite::abs, &composite::sigmoid, &composite::softplus, &composite::relu}) {
    EXPECT_NE(error_message([&] { op(m); }), "<no error>");
  }
  EXPECT_EQ(error_message([&] { composite::sigmoid(m); }), bool_refusal("sigmoid"));
  // 2147483648 is 2^31, one more than the largest signed 32-bit value.
  EXPECT_EQ(error_message([&] { TraceTensor::powi_tensor(x, 2147483648u); }),
            "powi exponent must fit in a signed 32-bit integer");
  EXPECT_EQ(graph.node_count(), before);
  // stop_gradient accepts bool and keeps the dtype.
  EXPECT_EQ(TraceTensor::stop_gradient(m).dtype(), TensorDType::Bool);
  // maximum on bools refuses with the greater comparison's message.
  EXPECT_EQ(error_message([&] { composite::maximum(m, m); }), bool_refusal("greater"));
}

TEST(TraceComposite, AbsRecordsItsFixedSequence) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {3}, TensorDType::F64);
  composite::abs(x);
  // After input `x` (id 0), abs always records exactly these five nodes, whatever the values.
  EXPECT_EQ(ops_since(x, 1),
            (std::vector<std::string>{"constant", "greater", "constant", "sub", "where"}));
}

TEST(TraceComposite, ValuesAtTheEdges) {
  // -0.0 becomes +0.0 and -inf becomes inf, while NaN stays NaN.
  expect_same_bits(unary_values(&composite::abs, {-0.0, -kInf, kNaN, -2.5}),
                   {0.0, kInf, kNaN, 2.5});
  // Negative inputs and -0.0 map to +0.0, while NaN passes through.
  expect_same_bits(unary_values(&composite::relu, {-0.0, kNaN, -3.0, 2.0}), {0.0, kNaN, 0.0, 2.0});
  // Large inputs land on exactly 0.0 and 1.0, and 0 gives exactly 0.5.
  expect_same_bits(unary_values(&composite::sigmoid, {0.0, -1000.0, 1000.0, kNaN}),
                   {0.5, 0.0, 1.0, kNaN});
  std::vector<double> s = unary_values(&composite::sigmoid, {2.0, -2.0});
  EXPECT_NEAR(s[0], 1.0 / (1.0 + std::exp(-2.0)), 1e-15);
  EXPECT_NEAR(s[1], 1.0 / (1.0 + std::exp(2.0)), 1e-15);
  // At 0, softplus is log(2); it gives exactly 0 at -inf and exactly 1000 at 1000.
  expect_same_bits(unary_values(&composite::softplus, {0.0, -kInf, 1000.0}),
                   {std::log1p(1.0), 0.0, 1000.0});
  EXPECT_NEAR(unary_values(&composite::softplus, {3.0})[0], std::log(1.0 + std::exp(3.0)), 1e-14);
}

TEST(TraceComposite, ExtremaPropagateNaNAndTakeTheSecondOnTies) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {3}, TensorDType::F64);
  TraceTensor y = graph.add_input("y", {3}, TensorDType::F64);
  tensor_ir::TensorValueMap inputs{{"x", DynamicTensor({3}, {kNaN, 1.0, 0.0})},
                                   {"y", DynamicTensor({3}, {1.0, kNaN, -0.0})}};
  // A NaN in either operand gives NaN. At index 2, 0.0 and -0.0 tie, and the second operand's -0.0
  // wins.
  expect_same_bits(values(composite::maximum(x, y), inputs), {kNaN, kNaN, -0.0});
  expect_same_bits(values(composite::minimum(x, y), inputs), {kNaN, kNaN, -0.0});
  tensor_ir::TensorValueMap ties{{"x", DynamicTensor({3}, {-0.0, 2.0, 5.0})},
                                 {"y", DynamicTensor({3}, {0.0, 3.0, 4.0})}};
  // minimum(-0.0, 0.0) ties and returns the second, +0.0. The others are ordinary: 2 against 3, 5
  // against 4.
  expect_same_bits(values(composite::minimum(x, y), ties), {0.0, 2.0, 4.0});
  // Against scalar 3, maximum lifts -0.0 and 2 to 3, and minimum keeps -0.0 with its sign.
  expect_same_bits(values(composite::maximum_scalar(x, 3.0), ties), {3.0, 3.0, 5.0});
  expect_same_bits(values(composite::minimum_scalar(x, 3.0), ties), {-0.0, 2.0, 3.0});
  // A NaN scalar turns every element NaN.
  expect_same_bits(values(composite::maximum_scalar(x, kNaN), ties), {kNaN, kNaN, kNaN});
}

TEST(TraceShape, ReshapeTransposeAndSlices) {
  TensorTraceGraph graph;
  TraceTensor b = graph.add_batched_input("b", {8, 2, 3}, TensorDType::F64);
  // Reshape works on the example {2, 3} only, so {8, 6}.
  EXPECT_EQ(TraceTensor::reshape_tensor(b, Shape{6}).shape, (Shape{8, 6}));
  EXPECT_EQ(TraceTensor::transpose_tensor(b, std::nullopt).shape, (Shape{8, 3, 2}));
  // A permutation of example axes {1, 0} becomes full axes {0, 2, 1}, leaving the batch axis in
  // place.
  TraceTensor swapped = TraceTensor::transpose_tensor(b, std::vector<int64_t>{1, 0});
  graph.graph->with([&](TensorIr& ir) {
    EXPECT_EQ(std::get<tensor_ir::ops::Transpose>(ir.node(swapped.node_id).op).axes,
              (std::vector<uint64_t>{0, 2, 1}));
  });
  EXPECT_EQ(error_message([&] {
              // Three entries for a rank-2 example: entry 2 is out of range.
              TraceTensor::transpose_tensor(b, std::vector<int64_t>{0, 1, 2});
            }),
            "axis 2 is out of bounds for rank 2");
  EXPECT_EQ(error_message([&] {
              // The message shows the full-axis list (batch axis 0 prepended) and the full rank 3.
              TraceTensor::transpose_tensor(b, std::vector<int64_t>{0, 0});
            }),
            "transpose axes [0, 1, 1] are not a permutation of 0..3");
  TraceTensor u = graph.add_input("u", {4, 5}, TensorDType::F64);
  // Axis -1 is the last, and 1 up to 3 keeps two of its five entries.
  EXPECT_EQ(TraceTensor::slice_tensor(u, -1, 1, 3).shape, (Shape{4, 2}));
  // The message allows stop equal to start, so only a smaller stop is refused.
  EXPECT_EQ(error_message([&] { TraceTensor::slice_tensor(u, 0, 3, 1); }),
            "slice stop 1 must be greater than or equal to start 3");
  // With no axis the tensor is flattened first: 4 * 5 = 20.
  EXPECT_EQ(TraceTensor::cumsum_tensor(u, std::nullopt, false).shape, (Shape{20}));
  EXPECT_EQ(TraceTensor::cumsum_tensor(u, -1, true).shape, (Shape{4, 5}));
}

TEST(TraceShape, GatherScatterConcatStack) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {3, 4}, TensorDType::F64);
  // Three indices along axis 0, with row 2 repeated, give {3, 4}.
  EXPECT_EQ(TraceTensor::gather_tensor(x, {2, 0, 2}, 0).shape, (Shape{3, 4}));
  EXPECT_EQ(error_message([&] { TraceTensor::gather_tensor(x, {}, 0); }),
            "gather indices must not be empty");
  // Index 4 equals the extent 4, one past the last valid index.
  EXPECT_EQ(error_message([&] { TraceTensor::gather_tensor(x, {4}, -1); }),
            "gather index is out of bounds for axis -1 with extent 4");
  TraceTensor u = graph.add_input("u", {2, 4}, TensorDType::F64);
  // Both update rows land on row 0 and add up.
  TraceTensor scattered = TraceTensor::scatter_add_tensor(x, {0, 0}, u, 0);
  std::vector<double> got =
      values(scattered, {{"x", DynamicTensor::filled({3, 4}, 0.0)},
                         {"u", DynamicTensor({2, 4}, {1, 2, 3, 4, 10, 20, 30, 40})}});
  // Row 0 = 0 + {1, 2, 3, 4} + {10, 20, 30, 40}; the other rows stay 0.
  EXPECT_EQ(got, (std::vector<double>{11, 22, 33, 44, 0, 0, 0, 0, 0, 0, 0, 0}));
  TraceTensor wide = graph.add_input("wide", {2, 5}, TensorDType::F64);
  EXPECT_EQ(error_message([&] {
              TraceTensor::scatter_add_tensor(x, {0, 1}, wide, 0);
            }),
            "scatter updates shape [2, 5] is incompatible with base shape [3, 4], axis 0, and 2 "
            "indices");

  TraceTensor b = graph.add_batched_input("b", {7, 2}, TensorDType::F64);
  TraceTensor v = graph.add_input("v", {2}, TensorDType::F64);
  TraceTensor pair[] = {b, v};
  // Example {2} joined with v {2} gives {4}, repeated for each of the 7 examples.
  TraceTensor joined = TraceTensor::try_concat(pair, 0);
  EXPECT_EQ(joined.shape, (Shape{7, 4}));
  EXPECT_EQ(joined.batch_axis, 0u);
  EXPECT_EQ(error_message([] { TraceTensor::try_concat({}, 0); }),
            "concat requires at least one TraceTensor");
  TraceTensor same[] = {u, u};
  // Two {2, 4} stacked at the last position of the rank-3 result give {2, 4, 2}.
  EXPECT_EQ(TraceTensor::try_stack(same, -1).shape, (Shape{2, 4, 2}));
  // The result has rank 3, so 3 is one past its last axis.
  EXPECT_EQ(error_message([&] { TraceTensor::try_stack(same, 3); }),
            "axis 3 is out of bounds for rank 3");
  TraceTensor mixed[] = {u, x};
  EXPECT_EQ(error_message([&] { TraceTensor::try_stack(mixed, 0); }),
            "stack requires TraceTensor values with identical shapes");
}

// The batch axis is a stack axis, never a matrix axis: a per-example vector
// is refused exactly as an unbatched vector is.
TEST(TraceLinalg, BatchedMatrixChecksUseTheExampleShape) {
  TensorTraceGraph graph;
  // Batched {4, 5} has example {5}, a vector. It is refused with the same message as the plain {5}
  // input.
  TraceTensor vectors = graph.add_batched_input("v", {4, 5}, TensorDType::F64);
  EXPECT_EQ(error_message([&] { TraceTensor::triangular_tensor(vectors, true); }),
            "triangular projection requires at least rank two, got [5]");
  TraceTensor plain = graph.add_input("p", {5}, TensorDType::F64);
  EXPECT_EQ(error_message([&] { TraceTensor::triangular_tensor(plain, true); }),
            "triangular projection requires at least rank two, got [5]");
  // The full shape {3, 3} looks square, but the example is the vector {3}.
  TraceTensor square = graph.add_batched_input("s", {3, 3}, TensorDType::F64);
  EXPECT_EQ(error_message([&] { TraceTensor::cholesky_tensor(square); }),
            "cholesky requires a stack of square matrices [..., n, n], got [3]");
  EXPECT_EQ(error_message([&] { TraceTensor::linalg_tensor(vectors, "svd_s"); }),
            "svd_s requires a stack of matrices [..., m, n], got [5]");
  EXPECT_EQ(error_message([&] { TraceTensor::linalg_tensor(square, "det_sign"); }),
            "det_sign requires a stack of matrices [..., m, n], got [3]");
  TraceTensor stack = graph.add_batched_input("stack", {5, 3, 3}, TensorDType::F64);
  // Each example is {3, 3}, so cholesky keeps the shape and det_sign leaves one value per example.
  EXPECT_EQ(TraceTensor::cholesky_tensor(stack).shape, (Shape{5, 3, 3}));
  EXPECT_EQ(TraceTensor::linalg_tensor(stack, "det_sign").shape, (Shape{5}));
  EXPECT_EQ(error_message([&] { TraceTensor::linalg_tensor(stack, "svd"); }),
            "unknown linalg kind \"svd\"");
  TraceTensor rect = graph.add_input("rect", {4, 3}, TensorDType::F64);
  // The complete Q of a {4, 3} matrix is {4, 4}.
  EXPECT_EQ(TraceTensor::linalg_tensor(rect, "qr_q_complete").shape, (Shape{4, 4}));
  EXPECT_EQ(error_message([&] { TraceTensor::cholesky_tensor(rect); }),
            "cholesky requires a stack of square matrices [..., n, n], got [4, 3]");
}

TEST(TraceLinalg, SolvesBroadcastTheUnbatchedOperand) {
  TensorTraceGraph graph;
  TraceTensor a = graph.add_batched_input("a", {8, 3, 3}, TensorDType::F64);
  TraceTensor r = graph.add_input("r", {3, 2}, TensorDType::F64);
  size_t before = graph.node_count();
  TraceTensor x = TraceTensor::solve_tensor(a, r);
  EXPECT_EQ(x.shape, (Shape{8, 3, 2}));
  // The unbatched right-hand side is first broadcast to {8, 3, 2}, then one solve node follows.
  EXPECT_EQ(ops_since(a, before), (std::vector<std::string>{"broadcast", "solve"}));
  TraceTensor m = graph.add_input("m", {3, 3}, TensorDType::F64);
  // The triangular solve only ever reads the chosen triangle.
  TraceTensor lower = TraceTensor::solve_triangular_tensor(m, r, true, false);
  TraceTensor upper_t = TraceTensor::solve_triangular_tensor(m, r, false, true);
  // Off-triangle entries are filled on purpose: the 9s above the diagonal for the lower solve, and
  // 1, 3, 5 below it for the upper one. Reading them would change the answers.
  DynamicTensor matrix({3, 3}, {2, 9, 9, 1, 4, 9, 3, 5, 8});
  DynamicTensor rhs({3, 2}, {2, 4, 9, 6, 21, 19});
  tensor_ir::TensorValueMap inputs{{"m", matrix}, {"r", rhs}};
  // L = [[2,0,0],[1,4,0],[3,5,8]]; L x = rhs.
  std::vector<double> got = values(lower, inputs);
  // E.g. row 1: 1*1 + 4*2 = 9 and 1*2 + 4*1 = 6, matching rhs.
  std::vector<double> expected{1, 2, 2, 1, 1, 1};
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-12);
  // U^T with U = [[2,9,9],[0,4,9],[0,0,8]]: U^T x = rhs.
  got = values(upper_t, {{"m", matrix}, {"r", DynamicTensor({3, 2}, {2, 4, 17, 22, 35, 35})}});
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expected[i], 1e-12);
}

TEST(TraceReduce, NodeChainsAndShapes) {
  TensorTraceGraph graph;
  TraceTensor b = graph.add_batched_input("b", {8, 3, 4}, TensorDType::F64);
  size_t before = graph.node_count();
  // Summing every example axis records one sum_axis per example axis, leaving {8}.
  TraceTensor total = TraceTensor::reduce_axes_tensor(b, std::nullopt, false, false);
  EXPECT_EQ(total.shape, (Shape{8}));
  EXPECT_EQ(total.batch_axis, 0u);
  EXPECT_EQ(ops_since(b, before), (std::vector<std::string>{"sum_axis", "sum_axis"}));
  // The fourth flag takes the mean; reducing the last example axis gives {8, 3}.
  EXPECT_EQ(TraceTensor::reduce_axes_tensor(b, std::vector<int64_t>{-1}, false, true).shape,
            (Shape{8, 3}));
  EXPECT_EQ(error_message(
                [&] { TraceTensor::reduce_axes_tensor(b, std::vector<int64_t>{2}, false, false); }),
            "axis 2 is out of bounds for rank 2");

  TraceTensor x = graph.add_input("x", {2, 3, 4}, TensorDType::F64);
  // The third flag keeps reduced axes: {2, 3, 4} reduced over 0 and 2 gives {1, 3, 1}.
  EXPECT_EQ(TraceTensor::reduce_axes_tensor(x, std::vector<int64_t>{0, 2}, true, false).shape,
            (Shape{1, 3, 1}));
  EXPECT_EQ(error_message([&] {
              // In rank 3, -2 is axis 1, so the list repeats an axis.
              TraceTensor::reduce_axes_tensor(x, std::vector<int64_t>{1, -2}, false, false);
            }),
            "reduction axes must be unique");
  // An empty axis list records nothing and returns the input node itself.
  TraceTensor none = TraceTensor::reduce_axes_tensor(x, std::vector<int64_t>{}, false, false);
  EXPECT_EQ(none.node_id, x.node_id);
  before = graph.node_count();
  // Extrema over several axes record a transpose, a reshape and a single max_axis, not one node
  // per axis.
  TraceTensor peak = TraceTensor::extrema_axes_tensor(x, std::vector<int64_t>{0, 2}, false, true);
  EXPECT_EQ(peak.shape, (Shape{3}));
  EXPECT_EQ(ops_since(x, before), (std::vector<std::string>{"transpose", "reshape", "max_axis"}));
  EXPECT_EQ(TraceTensor::extrema_axes_tensor(x, std::vector<int64_t>{0, 2}, true, false).shape,
            (Shape{1, 3, 1}));
  EXPECT_EQ(TraceTensor::prod_axes_tensor(x, std::nullopt, true).shape, (Shape{1, 1, 1}));
  TraceTensor m = TraceTensor::compare_scalar(x, TensorComparison::Greater, 0.0);
  EXPECT_EQ(error_message([&] { TraceTensor::prod_axes_tensor(m, std::nullopt, false); }),
            bool_refusal("prod"));
  // any and all refuse non-bool operands.
  EXPECT_EQ(error_message([&] { TraceTensor::any_all_tensor(x, std::nullopt, false, true); }),
            bool_operand_required("any", TensorDType::F64));
  // Reducing axis 1 of {2, 3, 4} gives {2, 4}.
  EXPECT_EQ(TraceTensor::any_all_tensor(m, std::vector<int64_t>{1}, false, false).shape,
            (Shape{2, 4}));
}

TEST(TraceReduce, ValuesAgainstDirectSums) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2, 3}, TensorDType::F64);
  tensor_ir::TensorValueMap inputs{{"x", DynamicTensor({2, 3}, {1, -2, 3, 4, 0.5, -6})}};
  // Row products: 1 * -2 * 3 = -6 and 4 * 0.5 * -6 = -12.
  EXPECT_EQ(values(TraceTensor::prod_axes_tensor(x, std::vector<int64_t>{1}, false), inputs),
            (std::vector<double>{-6, -12}));
  // With the fourth flag false, the extremum is the minimum over everything: -6.
  EXPECT_EQ(values(TraceTensor::extrema_axes_tensor(x, std::nullopt, false, false), inputs),
            (std::vector<double>{-6}));
  std::vector<double> norms =
      values(TraceTensor::norm_tensor(x, std::vector<int64_t>{1}, false), inputs);
  // Row norms: sqrt(1 + 4 + 9) and sqrt(16 + 0.25 + 36).
  EXPECT_NEAR(norms[0], std::sqrt(14.0), 1e-14);
  EXPECT_NEAR(norms[1], std::sqrt(52.25), 1e-14);
  EXPECT_EQ(values(TraceTensor::norm_tensor(x, std::nullopt, false),
                   {{"x", DynamicTensor::filled({2, 3}, 0.0)}}),
            (std::vector<double>{0.0}));
  // Mask rows {1, 0, 1} and {1, 1, 0}. Down axis 0, all gives {1, 0, 0} and any gives {1, 1, 1},
  // so the fourth flag selects any.
  TraceTensor m = TraceTensor::compare_scalar(x, TensorComparison::Greater, 0.0);
  EXPECT_EQ(values(TraceTensor::any_all_tensor(m, std::vector<int64_t>{0}, false, false), inputs),
            (std::vector<double>{1, 0, 0}));
  EXPECT_EQ(values(TraceTensor::any_all_tensor(m, std::vector<int64_t>{0}, false, true), inputs),
            (std::vector<double>{1, 1, 1}));
}

TEST(TracedBinary, AppliesEachVariantInOperandOrder) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2, 2}, TensorDType::F64);
  TraceTensor y = graph.add_input("y", {2, 2}, TensorDType::F64);
  // apply passes its operands in order, so y is the left side of the subtraction.
  TraceTensor d = TracedBinary{TracedBinary::Arithmetic{"sub"}}.apply(y, x);
  graph.graph->with([&](TensorIr& ir) {
    EXPECT_EQ(std::get<tensor_ir::ops::Sub>(ir.node(d.node_id).op).lhs, y.node_id);
  });
  EXPECT_EQ(TracedBinary{TracedBinary::Compare{TensorComparison::Less}}.apply(x, y).dtype(),
            TensorDType::Bool);
  EXPECT_EQ(TracedBinary{TracedBinary::Matmul{}}.apply(x, y).shape, (Shape{2, 2}));
  TracedBinary triangular{TracedBinary::SolveTriangular{true, true}};
  EXPECT_EQ(triangular.apply(x, y).shape, (Shape{2, 2}));
  // The true flag makes this logical_and, which refuses F64 operands.
  EXPECT_EQ(error_message([&] { TracedBinary{TracedBinary::Logical{true}}.apply(x, y); }),
            bool_operand_required("logical_and", TensorDType::F64));
}

}  // namespace
}  // namespace karvel::tensor_trace
