/*
 * Tests the PyTensor record, slice validation and strided views. from_shape_data,
 * to_dynamic_tensor, astype and try_reshape are checked for when they share the underlying list
 * and how they carry the weak flag. sliced_layout is driven through each refusal in the order it
 * checks them. Views built by chained slice calls are read back as flat double vectors and
 * materialised into new tensors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tensor/py_tensor.h"
#include "tensor/tensor_view.h"
#include "test_util.h"

namespace karvel::tensor {
namespace {

using testing::error_message;
// This is used to push extent, start, step and offset arithmetic past the uint64 range.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(TensorRecord, FromShapeDataSharesTheListAndChecksLength) {
  std::vector<double> data{1, 2, 3, 4, 5, 6};
  const double* address = data.data();
  // The vector is moved in, so the storage must point at the same buffer and must not copy it.
  PyTensor t = PyTensor::from_shape_data({2, 3}, std::move(data));
  EXPECT_EQ(t.storage.f64()->data(), address);
  EXPECT_FALSE(t.weak);
  EXPECT_EQ(t.dtype, TensorDType::F64);
  EXPECT_EQ(error_message([] {
              PyTensor::from_shape_data({2, 3}, {1, 2, 3});
            }),
            "tensor data length 3 does not match shape [2, 3] with 6 elements");
  EXPECT_EQ(error_message([] {
              // Zero extents are refused even though the empty data matches their zero element
              // count.
              PyTensor::from_shape_data({3, 0, 2}, {});
            }),
            "tensor extents must be greater than zero");
}

TEST(TensorRecord, ConversionsShareStorage) {
  PyTensor t = PyTensor::from_shape_data({2}, {0.1, -0.0});
  t.weak = true;
  DynamicTensor value = t.to_dynamic_tensor();
  EXPECT_TRUE(value.storage().shares_list_with(t.storage));
  // The round trip through DynamicTensor keeps the same list but drops the weak flag.
  PyTensor back = PyTensor::from_dynamic_tensor(value);
  EXPECT_TRUE(back.storage.shares_list_with(t.storage));
  EXPECT_FALSE(back.weak);
  // astype to the same dtype shares storage yet clears weak. Narrowing to F32 copies, and Bool
  // maps nonzero to 1 and -0.0 to 0.
  PyTensor same = t.astype(TensorDType::F64);
  EXPECT_TRUE(same.storage.shares_list_with(t.storage));
  EXPECT_FALSE(same.weak);
  PyTensor narrow = t.astype(TensorDType::F32);
  EXPECT_EQ(narrow.storage.f32()->to_vector(), (std::vector<float>{0.1f, -0.0f}));
  PyTensor mask = t.astype(TensorDType::Bool);
  EXPECT_EQ(mask.storage.bools()->to_vector(), (std::vector<uint8_t>{1, 0}));
}

TEST(TensorRecord, ReshapeSharesAndChecksCount) {
  PyTensor t = PyTensor::from_shape_data({2, 3}, {1, 2, 3, 4, 5, 6});
  t.weak = true;
  // Reshape shares storage and, unlike astype, keeps weak.
  PyTensor r = t.try_reshape({3, 2});
  EXPECT_TRUE(r.storage.shares_list_with(t.storage));
  EXPECT_TRUE(r.weak);
  EXPECT_EQ(error_message([&] { t.try_reshape({4}); }),
            "cannot reshape tensor with 6 elements to shape [4]");
  EXPECT_EQ(error_message([&] {
              t.try_reshape({0, 6});
            }),
            "tensor extents must be greater than zero");
  EXPECT_EQ(error_message([&] {
              // kMax*2 overflows, and that is reported as its own error, not as a count mismatch.
              t.try_reshape({kMax, 2});
            }),
            "tensor element count overflows usize");
}

TEST(SlicedLayout, ChecksInOrder) {
  const std::vector<uint64_t> shape{5}, strides{1};
  struct Case {
    uint64_t axis, start, length, step, offset;
    const char* message;
  };
  // Each case passes every earlier check and fails on one, so the rows fix the order: axis,
  // length, step, bounds overflow, extent, offset. For example, start 1, length 3, step 2 reaches
  // index 1+2*2=5, which is not below extent 5.
  const Case cases[] = {
      {1, 0, 0, 0, 0, "slice axis 1 is out of bounds for rank 1"},
      {0, 0, 0, 0, 0, "slice length must be greater than zero"},
      {0, 0, 1, 0, 0, "slice step must be greater than zero"},
      {0, kMax, 2, 1, 0, "slice bounds overflow usize"},
      {0, 1, 2, kMax, 0, "slice bounds overflow usize"},
      {0, 1, 3, 2, 0, "slice start 1, length 3, step 2 is out of bounds for axis 0 with extent 5"},
      {0, 1, 1, 1, kMax, "slice offset overflows usize"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] {
                sliced_layout(shape, strides, c.offset, c.axis, c.start, c.length, c.step);
              }),
              c.message);
  }
  const std::vector<uint64_t> big_strides{kMax / 2};
  // Stride kMax/2 times step 3 overflows the new stride.
  EXPECT_EQ(error_message([&] { sliced_layout(shape, big_strides, 0, 0, 0, 2, 3); }),
            "slice stride overflows usize");
}

TEST(TensorViewTest, FlatReadFollowsStridesForEveryDtype) {
  PyTensor t = PyTensor::from_shape_data({3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  // The arguments are axis, start, length and step. Columns 1 and 3 are taken first, then rows 1
  // and 2, so the offset is 1*4+1=5 and the elements are 5, 7, 9 and 11.
  PyTensorView v = slice(t, 1, 1, 2, 2).slice(0, 1, 2, 1);
  EXPECT_EQ(v.offset, 5u);
  EXPECT_EQ(v.to_flat_vec(), (std::vector<double>{5, 7, 9, 11}));
  PyTensorView b = PyTensorView::of(t.astype(TensorDType::Bool)).slice(1, 0, 2, 1);
  // Columns 0 and 1 of the Bool tensor hold 0,1,4,5,8,9, which read back as 0,1,1,1,1,1.
  EXPECT_EQ(b.to_flat_vec(), (std::vector<double>{0, 1, 1, 1, 1, 1}));
  // Row 2 alone, materialised, keeps F32 and shape 1x4.
  PyTensor m = slice(t.astype(TensorDType::F32), 0, 2, 1, 1).materialize();
  EXPECT_EQ(m.dtype, TensorDType::F32);
  EXPECT_EQ(m.shape, (Shape{1, 4}));
  EXPECT_EQ(m.storage.f32()->to_vector(), (std::vector<float>{8, 9, 10, 11}));
  PyTensor scalar = PyTensor::from_shape_data({}, {7});
  EXPECT_EQ(PyTensorView::of(scalar).to_flat_vec(), (std::vector<double>{7}));
}

}  // namespace
}  // namespace karvel::tensor
