// Shape and indexing host kernels: slice, triangular, cumulative sum, gather,
// scatter-add, concatenation, pad-slice and transposes.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "host_test_util.h"
#include "support/error.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using namespace host_test;  // NOLINT(google-build-using-namespace)

// slice_axis takes (axis, start, length), not an end: on [2, 4, 3], start 1 and length 2 keep rows
// 1 and 2 of axis 1. Batch 0 yields flat offsets 3..8 and batch 1 yields 15..20, because each
// batch spans 4 * 3 = 12 elements.
TEST(HostShapeKernels, SliceAxis) {
  const DynamicTensor t = iota({2, 4, 3});
  const DynamicTensor s = t.slice_axis(1, 1, 2);
  EXPECT_EQ(s.shape(), (Shape{2, 2, 3}));
  // numpy: np.arange(24).reshape(2,4,3)[:,1:3,:]
  EXPECT_EQ(values(s), (std::vector<double>{3, 4, 5, 6, 7, 8, 15, 16, 17, 18, 19, 20}));
  // On a rank-1 tensor, start 1 with length 2 covers the half-open range [1..3) and yields the
  // last two elements.
  EXPECT_EQ(values(iota({3}).slice_axis(0, 1, 2)), (std::vector<double>{1, 2}));
  // Start 1 plus length 3 gives end 4, which passes extent 3. The message prints the range as
  // [start..start+length).
  EXPECT_EQ(error_message([] { iota({3}).slice_axis(0, 1, 3); }),
            "invalid slice [1..4) on axis 0 for shape [3]");
  EXPECT_EQ(error_message([] { iota({3}).slice_axis(1, 0, 1); }),
            "invalid slice [0..1) on axis 1 for shape [3]");
  // A zero length is rejected with the generic extents message rather than a slice message, since
  // the result would have a zero extent.
  EXPECT_EQ(error_message([] { iota({3}).slice_axis(0, 1, 0); }),
            "tensor extents must be greater than zero");
  // An overflowing end shows the sum modulo 2^64, like the graph builder.
  EXPECT_EQ(error_message([] { iota({3}).slice_axis(0, 2, UINT64_MAX); }),
            "invalid slice [2..1) on axis 0 for shape [3]");
  // A bad axis wins over a bad range.
  EXPECT_EQ(error_message([] { iota({3}).slice_axis(2, 5, 9); }),
            "invalid slice [5..14) on axis 2 for shape [3]");
}

// Slice and gather only move elements, so the result keeps the stored element type. Bool and
// float32 values come back in their own lists rather than as float64.
TEST(HostShapeKernels, SliceAndGatherKeepTheDtype) {
  const DynamicTensor f = DynamicTensor::from_f32(Shape{3}, {0.1f, 0.2f, 0.3f});
  const DynamicTensor fs = f.slice_axis(0, 1, 2);
  EXPECT_EQ(fs.dtype(), TensorDType::F32);
  EXPECT_EQ(*fs.storage().f32(), (std::vector<float>{0.2f, 0.3f}));
  const DynamicTensor b = DynamicTensor::from_bool(Shape{3}, {1, 0, 1});
  EXPECT_EQ(b.slice_axis(0, 0, 2).dtype(), TensorDType::Bool);
  // Indices may repeat and come in any order. Index 2 picked twice then index 1 gives bytes 1, 1,
  // 0 from {1, 0, 1}.
  const uint64_t idx[] = {2, 2, 1};
  EXPECT_EQ(*b.gather_axis(idx, 0).storage().bools(), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(f.gather_axis(idx, 0).dtype(), TensorDType::F32);
  // Every other kernel returns float64, even for bool input.
  const DynamicTensor bm = DynamicTensor::from_bool(Shape{2, 2}, {1, 1, 1, 1});
  // Lower triangle of an all-true 2x2: the upper-right entry becomes 0, giving 1, 0, 1, 1, stored
  // as float64.
  const DynamicTensor tri = bm.triangular(true);
  EXPECT_EQ(tri.dtype(), TensorDType::F64);
  EXPECT_EQ(values(tri), (std::vector<double>{1, 0, 1, 1}));
}

// triangular(true) keeps entries with column <= row and zeroes the rest; false keeps column >=
// row. It works on the last two axes of each batch.
TEST(HostShapeKernels, Triangular) {
  const DynamicTensor ones = DynamicTensor::filled(Shape{3, 3}, 1.0);
  // Lower triangle of a 3x3 of ones, row by row: 1 0 0 / 1 1 0 / 1 1 1.
  EXPECT_EQ(values(ones.triangular(true)), (std::vector<double>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(values(ones.triangular(false)), (std::vector<double>{1, 1, 1, 0, 1, 1, 0, 0, 1}));
  // Batched, non-square: np.tril(np.arange(12).reshape(2,2,3)).
  EXPECT_EQ(values(iota({2, 2, 3}).triangular(true)),
            (std::vector<double>{0, 0, 0, 3, 4, 0, 6, 0, 0, 9, 10, 0}));
  // Each batch is a 3x2 matrix; batch 0 is [[0,1],[2,3],[4,5]]. Keeping column >= row leaves 0,1 /
  // 0,3 / 0,0.
  EXPECT_EQ(values(iota({2, 3, 2}).triangular(false)),
            (std::vector<double>{0, 1, 0, 3, 0, 0, 6, 7, 0, 9, 0, 0}));
  // A rank-1 input has no matrix to project, so it is rejected and its shape is printed.
  EXPECT_EQ(error_message([] { iota({3}).triangular(true); }),
            "triangular projection requires at least rank two, got [3]");
}

// The dtype argument of cumsum_axis sets the type each partial sum is rounded to; it is not the
// result type.
TEST(HostShapeKernels, CumsumRoundsEachPartialSum) {
  const DynamicTensor f = DynamicTensor::from_f32(Shape{3}, {16777216.0f, 1.0f, 1.0f});
  // In float32, 2^24 + 1 = 16777217 lies halfway between 2^24 and 2^24 + 2, and rounding to even
  // keeps 2^24. Every later step therefore stays at 16777216.
  EXPECT_EQ(values(f.cumsum_axis(0, false, TensorDType::F32)),
            (std::vector<double>{16777216.0, 16777216.0, 16777216.0}));
  // Float64 holds these integers exactly, so the sums grow 16777216, 16777217, 16777218.
  EXPECT_EQ(values(f.cumsum_axis(0, false, TensorDType::F64)),
            (std::vector<double>{16777216.0, 16777217.0, 16777218.0}));
  // Reverse accumulates from the end and stores in place: slot 2 is 3, slot 1 is 3 + 2 = 5, slot 0
  // is 5 + 1 = 6.
  EXPECT_EQ(values(DynamicTensor(Shape{3}, {1, 2, 3}).cumsum_axis(0, true, TensorDType::F64)),
            (std::vector<double>{6, 5, 3}));
  // With Bool, each partial sum collapses to 0 or 1: 0, then 0 + 1 = 1, then 1 + 0 = 1.
  EXPECT_EQ(values(DynamicTensor(Shape{3}, {0, 1, 0}).cumsum_axis(0, false, TensorDType::Bool)),
            (std::vector<double>{0, 1, 1}));
  // An extent of 1 still converts.
  EXPECT_EQ(values(DynamicTensor(Shape{2, 1}, {0.1, 2.0}).cumsum_axis(1, false, TensorDType::F32)),
            (std::vector<double>{static_cast<double>(0.1f), 2.0}));
  // Middle axis of a [2, 3, 2] tensor: np.cumsum(np.arange(12).reshape(2,3,2), axis=1).
  EXPECT_EQ(values(iota({2, 3, 2}).cumsum_axis(1, false, TensorDType::F64)),
            (std::vector<double>{0, 1, 2, 4, 6, 9, 6, 7, 14, 16, 24, 27}));
  // Reverse along the middle axis, batch 0, column 0 holds 0, 2, 4. The sums are 0+2+4 = 6, 2+4 =
  // 6 and 4. Column 1 holds 1, 3, 5 and gives 9, 8, 5.
  EXPECT_EQ(values(iota({2, 3, 2}).cumsum_axis(1, true, TensorDType::F64)),
            (std::vector<double>{6, 9, 6, 8, 4, 5, 24, 27, 18, 20, 10, 11}));
  // The axis must be below the rank; the message names the axis and the full shape.
  EXPECT_EQ(error_message([] {
              iota({2, 3}).cumsum_axis(2, false, TensorDType::F64);
            }),
            "cumsum axis 2 is out of bounds for [2, 3]");
}

// gather_axis replaces the extent of the chosen axis with the number of indices and leaves the
// other axes as they are.
TEST(HostShapeKernels, Gather) {
  const DynamicTensor t = iota({3, 2});
  const uint64_t rows[] = {2, 0, 2};
  // Rows 2, 0, 2 of [[0,1],[2,3],[4,5]] give 4,5 / 0,1 / 4,5. Three indices keep the extent at 3.
  const DynamicTensor g = t.gather_axis(rows, 0);
  EXPECT_EQ(g.shape(), (Shape{3, 2}));
  EXPECT_EQ(values(g), (std::vector<double>{4, 5, 0, 1, 4, 5}));
  // Column 1 taken twice for each of the six rows of the [2, 3, 2] tensor repeats each odd value:
  // 1,1,3,3,...
  const uint64_t cols[] = {1, 1};
  // np.arange(12).reshape(2,3,2)[:, :, [1, 1]]
  EXPECT_EQ(values(iota({2, 3, 2}).gather_axis(cols, 2)),
            (std::vector<double>{1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11}));
  // Index 3 is named and 7 is not, so the first bad index in list order is reported.
  const uint64_t bad[] = {0, 3, 7};
  EXPECT_EQ(error_message([&] { t.gather_axis(bad, 0); }),
            "gather index 3 is out of bounds for axis 0 with extent 3");
  EXPECT_EQ(error_message([&] { t.gather_axis(rows, 2); }),
            "gather axis 2 is out of bounds for [3, 2]");
  // An empty index list would give axis 0 an extent of zero, so the extents check rejects it.
  EXPECT_EQ(error_message([&] { t.gather_axis({}, 0); }),
            "tensor extents must be greater than zero");
}

// scatter_add_axis takes (updates, indices, axis, dtype, reverse). Slice i of the updates along
// the axis is added into slot indices[i] of a copy of the base.
TEST(HostShapeKernels, ScatterAdd) {
  const DynamicTensor zero = DynamicTensor::filled(Shape{2}, 0.0);
  const uint64_t same[] = {0, 0};
  const DynamicTensor upd(Shape{2}, {1, 2});
  // Both updates go to slot 0: 0 + 1 + 2 = 3. Slot 1 is untouched.
  EXPECT_EQ(values(zero.scatter_add_axis(upd, same, 0, TensorDType::F64, false)),
            (std::vector<double>{3, 0}));
  // Along axis 1 of a [2, 3] base.
  const uint64_t idx[] = {2, 0};
  const DynamicTensor base = iota({2, 3});
  const DynamicTensor u2(Shape{2, 2}, {10, 20, 30, 40});
  // Update column 0 goes to base column 2 and update column 1 to base column 0. Row 0 gives 0+20,
  // 1, 2+10 = 20, 1, 12; row 1 gives 3+40, 4, 5+30 = 43, 4, 35.
  EXPECT_EQ(values(base.scatter_add_axis(u2, idx, 1, TensorDType::F64, false)),
            (std::vector<double>{20, 1, 12, 43, 4, 35}));
  // Every sum is rounded at once: 2^24 + 1 + 1 in float32 stays 2^24.
  const DynamicTensor big(Shape{1}, {16777216.0});
  const DynamicTensor ones(Shape{2}, {1.0, 1.0});
  // Each add is rounded to float32: 2^24 + 1 rounds back to 2^24 at both steps.
  EXPECT_EQ(values(big.scatter_add_axis(ones, same, 0, TensorDType::F32, false)),
            (std::vector<double>{16777216.0}));
  // In float64 both ones survive, giving 2^24 + 2. Reverse order makes no difference for two equal
  // updates.
  EXPECT_EQ(values(big.scatter_add_axis(ones, same, 0, TensorDType::F64, true)),
            (std::vector<double>{16777218.0}));
  // Slot order decides the float64 rounding: ((1 + 1e17) - 1e17) is 0, while the
  // reverse order ((-1e17 + 1e17) + 1) is 1.
  const DynamicTensor z1 = DynamicTensor::filled(Shape{1}, 0.0);
  const uint64_t three[] = {0, 0, 0};
  const DynamicTensor seq(Shape{3}, {1.0, 1e17, -1e17});
  // Forward order: 0 + 1 = 1, then 1 + 1e17 rounds to 1e17, because doubles near 1e17 are spaced
  // 16 apart. Subtracting 1e17 then leaves 0.
  EXPECT_EQ(values(z1.scatter_add_axis(seq, three, 0, TensorDType::F64, false)),
            (std::vector<double>{0.0}));
  // Reverse order: 0 - 1e17 + 1e17 = 0 exactly, then + 1 = 1.
  EXPECT_EQ(values(z1.scatter_add_axis(seq, three, 0, TensorDType::F64, true)),
            (std::vector<double>{1.0}));

  // Index 2 passes extent 2, but the error is the general shape message rather than a per-index
  // one.
  const uint64_t out_of_range[] = {0, 2};
  EXPECT_EQ(
      error_message([&] { zero.scatter_add_axis(upd, out_of_range, 0, TensorDType::F64, false); }),
      "cannot scatter updates of shape [2] into [2] along axis 0 at 2 indices");
  // Updates must have the index count along the axis and match the base on every other axis. [3,
  // 2] fails on axis 0 (3 vs 2).
  EXPECT_EQ(error_message([&] {
              base.scatter_add_axis(DynamicTensor(Shape{3, 2}, {1, 2, 3, 4, 5, 6}), idx, 1,
                                    TensorDType::F64, false);
            }),
            "cannot scatter updates of shape [3, 2] into [2, 3] along axis 1 at 2 indices");
  // Axis 1 on a rank-1 base is reported with its own message.
  EXPECT_EQ(error_message([&] { zero.scatter_add_axis(upd, same, 1, TensorDType::F64, false); }),
            "scatter axis 1 is out of bounds for [2]");
}

TEST(HostShapeKernels, Concat) {
  const DynamicTensor f = DynamicTensor::from_f32(Shape{2}, {1.5f, 2.5f});
  const DynamicTensor b = DynamicTensor::from_bool(Shape{1}, {1});
  const DynamicTensor both[] = {f, b};
  const DynamicTensor c = DynamicTensor::concat(both, 0);
  EXPECT_EQ(c.dtype(), TensorDType::F64);
  EXPECT_EQ(values(c), (std::vector<double>{1.5, 2.5, 1.0}));
  // np.concatenate([arange(4).reshape(2,2), arange(6).reshape(2,3)], axis=1)
  const DynamicTensor parts[] = {iota({2, 2}), iota({2, 3})};
  // Along axis 1 each output row is the matching row of the first part followed by the matching
  // row of the second: 2 + 3 = 5 columns.
  const DynamicTensor c2 = DynamicTensor::concat(parts, 1);
  EXPECT_EQ(c2.shape(), (Shape{2, 5}));
  EXPECT_EQ(values(c2), (std::vector<double>{0, 1, 0, 1, 2, 2, 3, 3, 4, 5}));
  // Every axis but the concat axis must agree. Along axis 0 the column counts 2 and 3 differ.
  EXPECT_EQ(error_message([&] { DynamicTensor::concat(parts, 0); }),
            "cannot concatenate shapes [2, 2] and [2, 3] along axis 0");
  // An empty input list has no shape to start from, so it is rejected.
  EXPECT_EQ(error_message([] { DynamicTensor::concat({}, 0); }),
            "concat requires at least one input");
}

// pad_slice(target, axis, offset) writes the input into a zero tensor of the target shape,
// starting at offset along the axis.
TEST(HostShapeKernels, PadSlice) {
  const DynamicTensor x(Shape{2}, {7, 8});
  const uint64_t four[] = {4};
  // Two elements at offset 2 in length 4 fill slots 2 and 3; slots 0 and 1 stay 0.
  EXPECT_EQ(values(x.pad_slice(four, 0, 2)), (std::vector<double>{0, 0, 7, 8}));
  // Offset 3 plus extent 2 reaches 5, past the target extent 4.
  EXPECT_EQ(error_message([&] { x.pad_slice(four, 0, 3); }),
            "cannot pad tensor shape [2] into [4] along axis 0");
  const uint64_t target[] = {2, 3};
  const DynamicTensor col(Shape{2, 1}, {5, 6});
  // The [2, 1] column goes to column 1 of a [2, 3] zero tensor: 0,5,0 / 0,6,0.
  EXPECT_EQ(values(col.pad_slice(target, 1, 1)), (std::vector<double>{0, 5, 0, 0, 6, 0}));
  // Padding along axis 0 needs axis 1 to match, but 1 differs from 3.
  EXPECT_EQ(error_message([&] { col.pad_slice(target, 0, 0); }),
            "cannot pad tensor shape [2, 1] into [2, 3] along axis 0");
  // Ranks must match: a rank-1 input cannot pad into a rank-2 target.
  EXPECT_EQ(error_message([&] { x.pad_slice(target, 0, 0); }),
            "cannot pad tensor shape [2] into [2, 3] along axis 0");
  // An axis past the rank gets the same pad message, with the axis printed.
  EXPECT_EQ(error_message([&] { x.pad_slice(four, 1, 0); }),
            "cannot pad tensor shape [2] into [4] along axis 1");
  // An offset so large that adding the extent 2 overflows is still rejected with the pad message.
  EXPECT_EQ(error_message([&] { x.pad_slice(four, 0, UINT64_MAX); }),
            "cannot pad tensor shape [2] into [4] along axis 0");
}

TEST(HostShapeKernels, Transpose) {
  const DynamicTensor s(Shape{}, {3.5});
  // A rank-0 tensor with an empty permutation comes back with its single value.
  EXPECT_EQ(values(s.transpose({})), (std::vector<double>{3.5}));
  const DynamicTensor m = iota({2, 3});
  const uint64_t swap[] = {1, 0};
  // On rank 2, swapping the two axes gives the same result as transpose_last_two.
  EXPECT_EQ(values(m.transpose(swap)), values(m.transpose_last_two()));
  // [[0,1,2],[3,4,5]] transposed reads each column top to bottom: 0,3 / 1,4 / 2,5.
  EXPECT_EQ(values(m.transpose(swap)), (std::vector<double>{0, 3, 1, 4, 2, 5}));
  // np.transpose(np.arange(24).reshape(2,3,4), (2,0,1)).ravel()
  const uint64_t perm[] = {2, 0, 1};
  // Output axis i takes input axis perm[i], giving shape [4, 2, 3]. Output (k, i, j) holds input
  // (i, j, k) = 12i + 4j + k, so the first output row is 0, 4, 8, 12, 16, 20.
  const DynamicTensor t = iota({2, 3, 4}).transpose(perm);
  EXPECT_EQ(t.shape(), (Shape{4, 2, 3}));
  EXPECT_EQ(values(t), (std::vector<double>{0, 4, 8,  12, 16, 20, 1, 5, 9,  13, 17, 21,
                                            2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23}));
  // A repeated axis is not a permutation; the message prints the axes and the valid range.
  const uint64_t bad[] = {0, 0};
  EXPECT_EQ(error_message([&] { m.transpose(bad); }),
            "transpose axes [0, 0] are not a permutation of 0..2");
  // The length of the axes list is checked against the rank; here 3 is given for rank 2.
  EXPECT_EQ(error_message([&] { m.transpose(perm); }), "transpose axes must have length 2, got 3");
}

// transpose_last_two swaps the last two axes of each leading batch.
TEST(HostShapeKernels, TransposeLastTwoAndPermute) {
  const DynamicTensor t = iota({2, 2, 3}).transpose_last_two();
  EXPECT_EQ(t.shape(), (Shape{2, 3, 2}));
  // Batch 0 is [[0,1,2],[3,4,5]] and batch 1 starts at 6; each is transposed on its own.
  EXPECT_EQ(values(t), (std::vector<double>{0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11}));
  EXPECT_EQ(error_message([] { iota({4}).transpose_last_two(); }),
            "transpose_last_two requires a tensor with at least two dimensions, got [4]");
  // transpose returns float64, while permute keeps float32 and bool.
  const DynamicTensor f = DynamicTensor::from_f32(Shape{1, 2}, {0.1f, 0.2f});
  const uint64_t swap[] = {1, 0};
  EXPECT_EQ(f.transpose(swap).dtype(), TensorDType::F64);
  const DynamicTensor p = f.permute(swap);
  EXPECT_EQ(p.dtype(), TensorDType::F32);
  // A [1, 2] to [2, 1] permute keeps the flat order, because one of the extents is 1.
  EXPECT_EQ(*p.storage().f32(), (std::vector<float>{0.1f, 0.2f}));
  EXPECT_EQ(DynamicTensor::from_bool(Shape{1, 2}, {1, 0}).permute(swap).dtype(), TensorDType::Bool);
}

// Each row of five float32 values is summed in float32 after every step, and the results are
// compared as exact doubles.
TEST(HostShapeKernels, CumsumFloat32MatchesNumpy) {
  // x = float32 values; references from np.cumsum(x, axis=1, dtype=np.float32)
  // and its flipped form, which add in float32 step by step.
  const std::vector<double> x = {12.301533699035645,    0.0002987455518450588, -0.27413785457611084,
                                 -890591.8125,          -1.364012360572815,    -9916.4658203125,
                                 6.014360405970365e-05, 1.3402152061462402,    -492206.53125,
                                 -1.8614246845245361};
  std::vector<float> xf(x.begin(), x.end());
  // The float64 literals are narrowed into float32 storage: row 0 takes x[0..4] and row 1 takes
  // x[5..9].
  const DynamicTensor t = DynamicTensor::from_f32(Shape{2, 5}, xf);
  struct Case {
    bool reverse;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {false,
       {12.301533699035645, 12.30183219909668, 12.027694702148438, -890579.8125, -890581.1875,
        -9916.4658203125, -9916.4658203125, -9915.1259765625, -502121.65625, -502123.53125}},
      {true,
       {-890581.125, -890593.4375, -890593.4375, -890593.1875, -1.364012360572815, -502123.53125,
        -492207.0625, -492207.0625, -492208.40625, -1.8614246845245361}},
  };
  for (const Case& c : cases) {
    // F32 sets only the rounding of each partial sum; the result tensor is still float64.
    const DynamicTensor y = t.cumsum_axis(1, c.reverse, TensorDType::F32);
    EXPECT_EQ(y.dtype(), TensorDType::F64);
    EXPECT_EQ(values(y), c.expected) << "reverse=" << c.reverse;
  }
}

// For both directions, a cumsum of two -0.0 must keep the sign bit. The test compares bits because
// -0.0 == 0.0 as values.
TEST(HostShapeKernels, CumsumSignedZeroAndNaNAsTrue) {
  // The first value is taken as it is, not added to +0.0, so -0.0 survives.
  const DynamicTensor z(Shape{2}, {-0.0, -0.0});
  for (bool reverse : {false, true}) {
    for (double v : values(z.cumsum_axis(0, reverse, TensorDType::F64))) {
      EXPECT_EQ(bits(v), bits(-0.0));
    }
  }
  // Bool element type: NaN counts as true, -0.0 as false.
  struct Case {
    std::vector<double> x;
    bool reverse;
    std::vector<double> expected;
  };
  // With Bool, a NaN makes the running value true, and it stays 1. In reverse, 2.0 becomes 1
  // first, so every earlier slot is also 1, while the forward pass stays 0 until 2.0.
  const Case cases[] = {
      {{kNaN, 0.0, 0.0}, false, {1, 1, 1}},
      {{0.0, kNaN}, true, {1, 1}},
      {{-0.0, 0.0, 2.0}, false, {0, 0, 1}},
      {{-0.0, 0.0, 2.0}, true, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const DynamicTensor t(Shape{c.x.size()}, c.x);
    EXPECT_EQ(values(t.cumsum_axis(0, c.reverse, TensorDType::Bool)), c.expected);
  }
}

// Gather's error order and bit-exact copying: the table lists inputs with the message each must
// produce.
TEST(HostShapeKernels, GatherCheckOrderAndExactBits) {
  const DynamicTensor t = iota({3, 2});
  struct Case {
    std::vector<uint64_t> indices;
    uint64_t axis;
    std::string message;
  };
  // UINT64_MAX is printed in full decimal, not wrapped or signed.
  const Case cases[] = {
      // A bad axis wins over bad indices.
      {{9, 9}, 2, "gather axis 2 is out of bounds for [3, 2]"},
      // The first bad index in list order is named.
      {{1, 5, 3}, 0, "gather index 5 is out of bounds for axis 0 with extent 3"},
      {{UINT64_MAX},
       1,
       "gather index 18446744073709551615 is out of bounds for axis 1 with extent 2"},
      {{2}, 1, "gather index 2 is out of bounds for axis 1 with extent 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] { t.gather_axis(c.indices, c.axis); }), c.message);
  }
  // Values move bit for bit: signed zeros and NaN payloads survive.
  const double payload = std::bit_cast<double>(0x7ff8000000000123ull);
  // Bits are compared rather than values because NaN never equals itself and -0.0 equals 0.0.
  const DynamicTensor v(Shape{3}, {-0.0, payload, 1.0});
  const uint64_t idx[] = {1, 0, 1};
  const std::vector<double> g = values(v.gather_axis(idx, 0));
  EXPECT_EQ(bits(g[0]), bits(payload));
  EXPECT_EQ(bits(g[1]), bits(-0.0));
  EXPECT_EQ(bits(g[2]), bits(payload));
}

// Float32 scatter-add checked against float32 reference sums.
TEST(HostShapeKernels, ScatterAddFloat32MatchesNumpy) {
  // base, updates: float32; reference: np.add.at(base, [3, 1, 3, 3, 0], updates)
  // in float32 (and with both lists reversed for the reverse slot order).
  const std::vector<float> base = {48.98420333862305f,   35.68870162963867f,  10.541424751281738f,
                                   -93.04680633544922f,  -2.925182342529297f, 69.53031921386719f,
                                   -134.42144775390625f, -45.76157760620117f};
  const std::vector<float> upd = {
      -1901.2227783203125f, -0.012895377352833748f, -1841.7349853515625f, -0.0023509112652391195f,
      -1267.446533203125f,  0.0027126434724777937f, 156.75108337402344f,  -0.0018693094607442617f,
      -2516.759765625f,     -0.005386929027736187f};
  const std::vector<double> expected = {-2467.775634765625, 35.68331527709961,  -1831.193603515625,
                                        -93.04915618896484, -2.925182342529297, 69.53031921386719,
                                        -3146.33984375,     -45.77362823486328};
  const DynamicTensor b = DynamicTensor::from_f32(Shape{4, 2}, base);
  const DynamicTensor u = DynamicTensor::from_f32(Shape{5, 2}, upd);
  // Slot 3 receives update rows 0, 2 and 3, slot 1 row 1, and slot 0 row 4. Slot 2 gets nothing
  // and keeps its base values -2.925... and 69.53....
  const uint64_t idx[] = {3, 1, 3, 3, 0};
  // The same expected list serves both slot orders, so for this data forward and reverse
  // accumulation round to the same float32 results.
  for (bool reverse : {false, true}) {
    const DynamicTensor r = b.scatter_add_axis(u, idx, 0, TensorDType::F32, reverse);
    EXPECT_EQ(r.dtype(), TensorDType::F64);
    EXPECT_EQ(values(r), expected) << "reverse=" << reverse;
  }
}

TEST(HostShapeKernels, ScatterAddCheckOrderAndBool) {
  const DynamicTensor base = iota({2, 3});
  const DynamicTensor good(Shape{2, 2}, {1, 2, 3, 4});
  struct Case {
    DynamicTensor updates;
    std::vector<uint64_t> indices;
    uint64_t axis;
    std::string message;
  };
  // An index of UINT64_MAX or 3 (past extent 3) and a one-index list against updates of extent 2
  // all produce the same shape message.
  const Case cases[] = {
      // A bad axis wins over a bad updates shape and bad indices.
      {DynamicTensor(Shape{1}, {1}), {7}, 2, "scatter axis 2 is out of bounds for [2, 3]"},
      {good,
       {0, UINT64_MAX},
       1,
       "cannot scatter updates of shape [2, 2] into [2, 3] along axis 1 at 2 indices"},
      {good,
       {0, 3},
       1,
       "cannot scatter updates of shape [2, 2] into [2, 3] along axis 1 at 2 indices"},
      {good,
       {0},
       1,
       "cannot scatter updates of shape [2, 2] into [2, 3] along axis 1 at 1 indices"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] {
                base.scatter_add_axis(c.updates, c.indices, c.axis, TensorDType::F64, false);
              }),
              c.message);
  }
  // Bool element type: each sum becomes 1.0 or 0.0 at once (NaN counts as true);
  // updates of another dtype are read as float64.
  const DynamicTensor zero = DynamicTensor::filled(Shape{3}, 0.0);
  const DynamicTensor flags = DynamicTensor::from_bool(Shape{3}, {1, 1, 0});
  const uint64_t idx[] = {0, 0, 1};
  // Slot 0 gets 1 then 1 + 1 = 2, which becomes 1. Slot 1 gets 0 + 0 = 0. Slot 2 is untouched.
  EXPECT_EQ(values(zero.scatter_add_axis(flags, idx, 0, TensorDType::Bool, false)),
            (std::vector<double>{1, 0, 0}));
  const DynamicTensor nan_upd(Shape{3}, {kNaN, 2.0, -0.0});
  // Slot 0: 0 + NaN is NaN, which counts as true and becomes 1; 1 + 2 = 3 becomes 1. Slot 1: 0 +
  // -0.0 is a zero, so it is 0.
  EXPECT_EQ(values(zero.scatter_add_axis(nan_upd, idx, 0, TensorDType::Bool, false)),
            (std::vector<double>{1, 0, 0}));
}

TEST(HostShapeKernels, ConcatAxisMessage) {
  const DynamicTensor parts[] = {iota({2}), iota({3})};
  // Axis 1 on rank-1 parts gets its own message, checked before any shape comparison.
  EXPECT_EQ(error_message([&] { DynamicTensor::concat(parts, 1); }),
            "axis 1 is out of bounds for rank 1");
  // Along axis 0 the extents may differ: 2 + 3 gives five elements.
  EXPECT_EQ(values(DynamicTensor::concat(parts, 0)), (std::vector<double>{0, 1, 0, 1, 2}));
}

// Every kernel runs on a float32 input and a bool input, and the result dtype is compared with
// what the table expects.
TEST(HostShapeKernels, ResultDtypeOfEveryKernel) {
  // Only slice, gather and permute convert back to the input's dtype.
  static constexpr uint64_t kSwap[] = {1, 0};
  static constexpr uint64_t kRows[] = {1};
  static constexpr uint64_t kTarget[] = {2, 3};
  using Kernel = DynamicTensor (*)(const DynamicTensor&);
  // Captureless lambdas convert to the Kernel function pointer. The static constexpr index arrays
  // can be used inside them without capture.
  struct Case {
    const char* name;
    Kernel run;
    bool keeps_dtype;
  };
  const Case cases[] = {
      {"slice", [](const DynamicTensor& t) { return t.slice_axis(0, 1, 1); }, true},
      {"gather", [](const DynamicTensor& t) { return t.gather_axis(kRows, 0); }, true},
      {"permute", [](const DynamicTensor& t) { return t.permute(kSwap); }, true},
      {"triangular", [](const DynamicTensor& t) { return t.triangular(false); }, false},
      {"cumsum", [](const DynamicTensor& t) { return t.cumsum_axis(0, false, t.dtype()); }, false},
      {"scatter",
       [](const DynamicTensor& t) {
         // The first row serves as the update and is added into row 1 in the input's own dtype.
         return t.scatter_add_axis(t.slice_axis(0, 0, 1), kRows, 0, t.dtype(), false);
       },
       false},
      {"concat",
       [](const DynamicTensor& t) {
         const DynamicTensor both[] = {t, t};
         return DynamicTensor::concat(both, 0);
       },
       false},
      {"pad_slice", [](const DynamicTensor& t) { return t.pad_slice(kTarget, 1, 1); }, false},
      {"transpose", [](const DynamicTensor& t) { return t.transpose(kSwap); }, false},
      {"transpose_last_two", [](const DynamicTensor& t) { return t.transpose_last_two(); }, false},
  };
  const DynamicTensor inputs[] = {DynamicTensor::from_f32(Shape{2, 2}, {1.5f, -0.0f, 2.0f, 0.25f}),
                                  DynamicTensor::from_bool(Shape{2, 2}, {1, 0, 0, 1})};
  for (const DynamicTensor& in : inputs) {
    for (const Case& c : cases) {
      // Kernels that keep the dtype must return the input's dtype; all the others must return
      // float64.
      const TensorDType expected = c.keeps_dtype ? in.dtype() : TensorDType::F64;
      EXPECT_EQ(c.run(in).dtype(), expected) << c.name << " of " << dtype_text(in.dtype());
    }
  }
}

}  // namespace
}  // namespace karvel::tensor_ir
