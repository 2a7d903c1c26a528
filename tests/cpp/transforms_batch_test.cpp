// Batch specialisation without Python: builder checks, the per-call
// signature and the bounded cache with its fixed non-batch shapes.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/error.h"
#include "transforms/batch.h"

namespace karvel::transforms {
namespace {

using tensor_ir::DynamicTensor;

std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error.what();
  }
  return "<no error>";
}

// validate_batch_builder checks in a fixed order: input count, then max_specializations, then
// in_axes length, then that some axis is mapped. Each failing case passes every earlier check, so
// the message shows which check comes next.
TEST(TransformsBatchBuilder, ChecksInOrder) {
  const char* f = "tensor_jit_batch_fn";
  // Zero inputs is reported first, even though max_specializations is also zero here.
  EXPECT_EQ(message_of([&] { validate_batch_builder(f, 0, BatchInAxes{}, 0, 0); }),
            "tensor_jit_batch_fn requires at least one input name");
  // One input passes the count check, so the zero max_specializations is reported before anything
  // about in_axes.
  EXPECT_EQ(message_of([&] { validate_batch_builder(f, 1, BatchInAxes{}, 0, 0); }),
            "tensor_jit_batch_fn max_specializations must be positive");
  EXPECT_EQ(message_of([&] { validate_batch_builder(f, 2, BatchInAxes{0}, 0, 4); }),
            "tensor_jit_batch_fn in_axes has length 1, expected 2");
  EXPECT_EQ(message_of([&] {
              validate_batch_builder(f, 2, BatchInAxes{std::nullopt, std::nullopt}, 0, 4);
            }),
            "tensor_jit_batch_fn requires at least one mapped input axis");
  // An absent in_axes repeats the given axis for every input: two inputs with axis -1 give {-1,
  // -1}. Explicit in_axes come back unchanged.
  EXPECT_EQ(validate_batch_builder(f, 2, std::nullopt, -1, 4), (BatchInAxes{-1, -1}));
  EXPECT_EQ(validate_batch_builder(f, 2, BatchInAxes{std::nullopt, 1}, 5, 4),
            (BatchInAxes{std::nullopt, 1}));
}

// Inputs are read in the order of names (x, y, w), not the map's order, and each name is paired
// with the in_axes entry at the same position.
TEST(TransformsBatchSignature, ReadsBatchSizeAndStaticShapes) {
  TensorValueMap values;
  values.emplace("x", DynamicTensor::filled({2, 3, 4}, 0.0));
  values.emplace("w", DynamicTensor::filled({5}, 0.0));
  values.emplace("y", DynamicTensor::filled({3, 7}, 0.0));
  std::vector<std::string> names = {"x", "y", "w"};
  // Worked: x has shape [2, 3, 4] and axis -2 resolves to 1, so batch size is 3 and the static
  // shape is [2, 4]. For y [3, 7] on axis 0 the static shape is [7]. The unmapped w keeps [5].
  // input_specs still carry the full shapes.
  BatchSignature signature =
      batch_specialization_signature(values, names, {-2, 0, std::nullopt}, "f");
  EXPECT_EQ(signature.batch_size, 3u);
  EXPECT_EQ(signature.static_shapes, (std::vector<Shape>{{2, 4}, {7}, {5}}));
  ASSERT_EQ(signature.input_specs.size(), 3u);
  EXPECT_EQ(signature.input_specs[1].name, "y");
  EXPECT_EQ(signature.input_specs[1].shape, (Shape{3, 7}));
  // DynamicTensor::filled with a double value yields F64, and the spec copies that dtype.
  EXPECT_EQ(signature.input_specs[1].dtype, tensor_ir::TensorDType::F64);

  // names must match the map's keys exactly. Leaving out w or naming an absent v are both rejected
  // with the same message form.
  EXPECT_EQ(message_of([&] {
              batch_specialization_signature(values, {"x", "y"}, {0, 0}, "f");
            }),
            "f expects exactly inputs [\"x\", \"y\"]");
  EXPECT_EQ(message_of([&] {
              batch_specialization_signature(values, {"x", "y", "v"}, {0, 0, 0}, "f");
            }),
            "f expects exactly inputs [\"x\", \"y\", \"v\"]");
  // y on axis 1 has size 7, while x on axis 1 already gave 3. The first mapped input sets the
  // expected batch size.
  EXPECT_EQ(message_of([&] {
              batch_specialization_signature(values, names, {1, 1, 0}, "f");
            }),
            "mapped input \"y\" has batch size 7, expected 3");
  // For rank 3 the valid axes are -3 to 2, so -4 fails before any size comparison.
  EXPECT_EQ(message_of([&] {
              batch_specialization_signature(values, names, {-4, 0, 0}, "f");
            }),
            "batch axis -4 is out of bounds for input \"x\" rank 3");
  EXPECT_EQ(message_of([&] {
              batch_specialization_signature(values, names,
                                             {std::nullopt, std::nullopt, std::nullopt}, "f");
            }),
            "f requires at least one mapped input axis");
}

// Capacity 1 means a single batch size can be specialised at a time.
TEST(TransformsBatchCache, CapacityAndFixedShapes) {
  BatchCache<int> cache("tensor_jit_batch_fn", 1);
  // A miss returns nullptr while there is still room.
  EXPECT_EQ(cache.find_or_check_capacity(8), nullptr);
  cache.insert(8, 42);
  EXPECT_EQ(*cache.find_or_check_capacity(8), 42);
  // When the cache is full, an unseen batch size throws instead of evicting the cached one.
  EXPECT_EQ(message_of([&] { cache.find_or_check_capacity(16); }),
            "tensor_jit_batch_fn reached max_specializations=1 before batch size 16");
  std::vector<Shape> shapes = {{3}, {3, 1}};
  EXPECT_NO_THROW(cache.check_static_shapes({{9}}));  // nothing fixed yet
  cache.commit_static_shapes(shapes);
  cache.commit_static_shapes({{1}});  // the first commit holds
  EXPECT_NO_THROW(cache.check_static_shapes(shapes));
  EXPECT_EQ(message_of([&] {
              // The shapes differ in one dimension of the second entry.
              cache.check_static_shapes({{3}, {3, 2}});
            }),
            "tensor_jit_batch_fn only specializes mapped batch axes; expected non-batch shapes "
            "[[3], [3, 1]], got [[3], [3, 2]]");
  // The shapes differ in their number of entries, which is also rejected.
  EXPECT_EQ(message_of([&] { cache.check_static_shapes({{3}}); }),
            "tensor_jit_batch_fn only specializes mapped batch axes; expected non-batch shapes "
            "[[3], [3, 1]], got [[3]]");
  EXPECT_EQ(cache.specialization_count(), 1u);
  // Erasing frees the slot and leaves the committed static shapes as they are.
  cache.erase(8);
  EXPECT_EQ(cache.specialization_count(), 0u);
}

}  // namespace
}  // namespace karvel::transforms
