#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"
#include "tensor_ir/shape.h"
#include "test_util.h"

namespace karvel::tensor_ir {
namespace {

using karvel::testing::error_message;

TEST(ElementCount, CountsAndRefuses) {
  EXPECT_EQ(element_count(Shape{}), 1u);
  EXPECT_EQ(element_count(Shape{2, 3, 4}), 24u);
  EXPECT_EQ(error_message([] {
              element_count(Shape{3, 0});
            }),
            "tensor extents must be greater than zero");
  EXPECT_EQ(error_message([] {
              element_count(Shape{1ull << 32, 1ull << 32});
            }),
            "tensor element count overflows usize");
  // The zero test covers the whole shape before any product is formed.
  EXPECT_EQ(error_message([] {
              element_count(Shape{1ull << 32, 1ull << 32, 0});
            }),
            "tensor extents must be greater than zero");
}

TEST(BroadcastShape, Rules) {
  EXPECT_EQ(broadcast_shape(Shape{3, 1}, Shape{4}), (Shape{3, 4}));
  EXPECT_EQ(broadcast_shape(Shape{}, Shape{5}), (Shape{5}));
  EXPECT_EQ(error_message([] {
              broadcast_shape(Shape{2, 3}, Shape{3, 2});
            }),
            "cannot broadcast tensor shapes [2, 3] and [3, 2]");
}

TEST(MatmulShape, Rules) {
  EXPECT_EQ(matmul_shape(Shape{1, 3, 4}, Shape{7, 4, 6}), (Shape{7, 3, 6}));
  EXPECT_EQ(error_message([] {
              matmul_shape(Shape{2, 3, 4}, Shape{5, 4, 6});
            }),
            "cannot broadcast tensor shapes [2] and [5]");
  EXPECT_EQ(error_message([] {
              matmul_shape(Shape{3}, Shape{3, 4});
            }),
            "matmul requires tensors with at least two dimensions, got [3] and [3, 4]");
  EXPECT_EQ(error_message([] {
              matmul_shape(Shape{2, 3}, Shape{4, 5});
            }),
            "cannot matmul tensor shapes [2, 3] and [4, 5]: inner dimensions 3 and 4 differ");
}

TEST(SolveShape, Rules) {
  EXPECT_EQ(solve_shape(Shape{2, 3, 3}, Shape{2, 3, 5}), (Shape{2, 3, 5}));
  EXPECT_EQ(error_message([] {
              solve_shape(Shape{3, 3}, Shape{3});
            }),
            "solve requires matrix and right-hand side tensors of the same rank, at least two, got "
            "[3, 3] and [3]");
  EXPECT_EQ(error_message([] {
              solve_shape(Shape{3, 4}, Shape{3, 1});
            }),
            "solve requires square coefficient matrices, got [3, 4]");
  EXPECT_EQ(error_message([] {
              solve_shape(Shape{3, 3}, Shape{2, 1});
            }),
            "solve requires matrix shape [3, 3] and right-hand side shape [2, 1] to agree on rows");
  EXPECT_EQ(error_message([] {
              solve_shape(Shape{2, 3, 3}, Shape{1, 3, 5});
            }),
            "solve requires matrix shape [2, 3, 3] and right-hand side shape [1, 3, 5] to have the "
            "same batch axes");
}

TEST(ConcatShape, Rules) {
  std::vector<Shape> ok = {{2, 3}, {4, 3}};
  EXPECT_EQ(concat_shape(ok, 0), (Shape{6, 3}));
  std::vector<Shape> bad = {{2, 3}, {2, 4}};
  EXPECT_EQ(error_message([&] { concat_shape(bad, 0); }),
            "cannot concatenate shapes [2, 3] and [2, 4] along axis 0");
  EXPECT_EQ(error_message([&] { concat_shape(ok, 2); }), "axis 2 is out of bounds for rank 2");
  EXPECT_EQ(error_message([] { concat_shape({}, 0); }), "concat requires at least one input");
  std::vector<Shape> huge = {{~0ull}, {1}};
  EXPECT_EQ(error_message([&] { concat_shape(huge, 0); }),
            "concatenated tensor extent overflows usize");
}

TEST(Axes, NormalizeAndPermute) {
  EXPECT_EQ(normalize_axis(-1, 3), 2u);
  EXPECT_EQ(error_message([] { normalize_axis(-4, 3); }), "axis -4 is out of bounds for rank 3");
  EXPECT_EQ(error_message([] { normalize_axis(0, 0); }), "axis 0 is out of bounds for rank 0");
  EXPECT_EQ(normalize_permutation(std::nullopt, 3), (std::vector<uint64_t>{2, 1, 0}));
  EXPECT_EQ(normalize_permutation(std::vector<int64_t>{-1, 0}, 2), (std::vector<uint64_t>{1, 0}));
  EXPECT_EQ(error_message([] { normalize_permutation(std::vector<int64_t>{0}, 2); }),
            "transpose axes must have length 2, got 1");
  EXPECT_EQ(error_message([] {
              validate_permutation(std::vector<uint64_t>{0, 0}, 2);
            }),
            "transpose axes [0, 0] are not a permutation of 0..2");
  EXPECT_EQ(error_message([] { validate_permutation(std::vector<uint64_t>{0}, 2); }),
            "transpose axes must have length 2, got 1");
  EXPECT_EQ(inverse_permutation(std::vector<uint64_t>{2, 0, 1}), (std::vector<uint64_t>{1, 2, 0}));
  EXPECT_EQ(contiguous_strides(Shape{2, 3, 4}), (std::vector<uint64_t>{12, 4, 1}));
  EXPECT_TRUE(contiguous_strides(Shape{}).empty());
}

}  // namespace
}  // namespace karvel::tensor_ir
