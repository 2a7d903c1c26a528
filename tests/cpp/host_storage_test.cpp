// Host tensor values: constructors, element conversions, buffer sharing and
// copy-on-write.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "host_test_util.h"
#include "support/error.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {
namespace {

using namespace host_test;  // NOLINT(google-build-using-namespace)

// The vector constructor makes a float64 tensor and takes ownership of the list.
TEST(HostStorage, NewBuildsF64TensorOverTheGivenList) {
  std::vector<double> data{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  // The data pointer is saved before the move so the test can check that the storage reuses the
  // same buffer.
  const double* list = data.data();
  DynamicTensor t(Shape{2, 3}, std::move(data));
  EXPECT_EQ(t.dtype(), TensorDType::F64);
  EXPECT_EQ(t.shape(), (Shape{2, 3}));
  // The list is moved in, not copied.
  EXPECT_EQ(t.storage().f64()->data(), list);

  // An empty shape is a scalar with exactly one element.
  DynamicTensor scalar(Shape{}, {7.0});
  EXPECT_EQ(scalar.element_count(), 1u);
  EXPECT_EQ(scalar.storage().get(0), 7.0);
}

TEST(HostStorage, ConstructorErrors) {
  EXPECT_EQ(error_message([] {
              DynamicTensor(Shape{2, 3}, {1, 2, 3, 4, 5});
            }),
            "tensor data length 5 does not match shape [2, 3] with 6 elements");
  EXPECT_EQ(error_message([] {
              DynamicTensor(Shape{2, 0}, {});
            }),
            "tensor extents must be greater than zero");
  EXPECT_EQ(error_message([] {
              // 2^40 * 2^40 = 2^80 elements, which exceeds a 64-bit count. This is reported before
              // any data check.
              DynamicTensor(Shape{1ull << 40, 1ull << 40}, {});
            }),
            "tensor element count overflows usize");
  EXPECT_EQ(error_message([] {
              // from_storage checks the storage length against the shape, just as the constructor
              // does.
              DynamicTensor::from_storage(Shape{4},
                                          HostTensorStorage::from_f32({1, 2}, TensorDType::F32));
            }),
            "tensor data length 2 does not match shape [4] with 4 elements");
  EXPECT_EQ(error_message([] {
              DynamicTensor::filled(Shape{3, 0}, 1.0);
            }),
            "tensor extents must be greater than zero");
  EXPECT_EQ(error_message([] {
              // The one-hot index is a flat position; [2, 2] has 4 elements, so index 4 is one
              // past the end.
              DynamicTensor::one_hot(Shape{2, 2}, 4);
            }),
            "one-hot index 4 is out of bounds for 4 elements");
}

// The storage tag follows the variant: 0 for float64, 1 for float32, 2 for bool, and the tensor
// dtype matches it.
TEST(HostStorage, FromStorageTakesDtypeFromVariant) {
  const DynamicTensor f = DynamicTensor::from_f32(Shape{2}, {1.5f, -2.0f});
  EXPECT_EQ(f.dtype(), TensorDType::F32);
  EXPECT_EQ(f.storage().tag(), 1u);
  // The input byte 2 is stored as 1, so get and to_vec read 1.0.
  const DynamicTensor b = DynamicTensor::from_bool(Shape{3}, {0, 1, 2});
  EXPECT_EQ(b.dtype(), TensorDType::Bool);
  EXPECT_EQ(b.storage().tag(), 2u);
  // Any non-zero byte reads as 1.0.
  EXPECT_EQ(b.storage().get(2), 1.0);
  EXPECT_EQ(b.storage().to_vec(), (std::vector<double>{0.0, 1.0, 1.0}));
  EXPECT_EQ(DynamicTensor(Shape{1}, {1.0}).storage().tag(), 0u);
}

TEST(HostStorage, ConversionTable) {
  // float64 to bool: NaN is true, both zeros false.
  const HostTensorStorage b =
      HostTensorStorage::from_f64({kNaN, -0.0, 0.0, 2.5}, TensorDType::Bool);
  EXPECT_EQ(*b.bools(), (std::vector<uint8_t>{1, 0, 0, 1}));
  // float64 to float32: nearest, overflow to infinity.
  const HostTensorStorage f =
      HostTensorStorage::from_f64({1e39, -1e39, 0.1, kNaN}, TensorDType::F32);
  EXPECT_EQ((*f.f32())[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ((*f.f32())[1], -std::numeric_limits<float>::infinity());
  // 0.1 narrows to the nearest float32, whose exact double value is shown.
  EXPECT_EQ(static_cast<double>((*f.f32())[2]), 0.100000001490116119384765625);
  EXPECT_TRUE(std::isnan((*f.f32())[3]));
  // Ties go to the even neighbour: 1 + 2^-24 lies halfway between 1 and 1 + 2^-23.
  const HostTensorStorage tie = HostTensorStorage::from_f64(
      {1.0 + std::ldexp(1.0, -24), 1.0 + 3 * std::ldexp(1.0, -24)}, TensorDType::F32);
  EXPECT_EQ((*tie.f32())[0], 1.0f);
  EXPECT_EQ((*tie.f32())[1], 1.0f + 2 * std::ldexp(1.0f, -23));
  // float32 to bool and to float64; bool to float32.
  const HostTensorStorage fb = HostTensorStorage::from_f32({-0.0f, 3.0f}, TensorDType::Bool);
  EXPECT_EQ(*fb.bools(), (std::vector<uint8_t>{0, 1}));
  const HostTensorStorage wide = HostTensorStorage::from_f32({0.1f}, TensorDType::F64);
  EXPECT_EQ((*wide.f64())[0], static_cast<double>(0.1f));
  const HostTensorStorage bf = HostTensorStorage::from_bool({0, 5}).into_dtype(TensorDType::F32);
  EXPECT_EQ(*bf.f32(), (std::vector<float>{0.0f, 1.0f}));
  // Narrowing a float64 signalling NaN gives a quiet float32 NaN, both as a
  // stored conversion and as a float32 read.
  const double snan = std::bit_cast<double>(0x7ff0000000000001ull);
  const HostTensorStorage wide_snan = HostTensorStorage::from_f64({snan}, TensorDType::F64);
  const HostTensorStorage narrow_snan = HostTensorStorage::from_f64({snan}, TensorDType::F32);
  for (float narrowed : {wide_snan.to_f32()[0], (*narrow_snan.f32())[0]}) {
    EXPECT_TRUE(std::isnan(narrowed));
    // Bit 22 is the float32 quiet-NaN bit in IEEE 754, so a set bit shows the NaN was quieted.
    EXPECT_NE(std::bit_cast<uint32_t>(narrowed) & 0x00400000u, 0u);
  }
  // Bool to bool keeps the list; a byte from outside was stored as 1.
  const HostTensorStorage outside = HostTensorStorage::from_bool({0, 5});
  // into_dtype runs on a copy, so afterwards the two storages hold one list.
  const HostTensorStorage same = HostTensorStorage(outside).into_dtype(TensorDType::Bool);
  EXPECT_TRUE(same.shares_list_with(outside));
  EXPECT_EQ(*same.bools(), (std::vector<uint8_t>{0, 1}));
}

TEST(HostStorage, IntoDtypeSameDtypeKeepsTheList) {
  HostTensorStorage s = HostTensorStorage::from_f32({1.0f, 2.0f}, TensorDType::F32);
  const float* list = s.f32()->data();
  // Converting to the same dtype keeps the buffer, and no extra holder remains after the move.
  HostTensorStorage same = std::move(s).into_dtype(TensorDType::F32);
  EXPECT_EQ(same.f32()->data(), list);
  EXPECT_EQ(same.use_count(), 1);

  // To another dtype: a new list; the old one survives for its other holders.
  HostTensorStorage other_holder = same;
  EXPECT_EQ(other_holder.use_count(), 2);
  // The temporary copy briefly adds a holder. The conversion builds a new float64 list and
  // releases that copy, so the old list is back to two holders.
  HostTensorStorage wide = HostTensorStorage(same).into_dtype(TensorDType::F64);
  EXPECT_EQ(wide.dtype(), TensorDType::F64);
  EXPECT_EQ(*wide.f64(), (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(other_holder.f32()->data(), list);
  EXPECT_EQ(other_holder.use_count(), 2);
}

TEST(HostStorage, AstypeSharesOrConverts) {
  const DynamicTensor t(Shape{2}, {0.5, -1.0});
  // The count is read first because astype to the same dtype shares the list and adds exactly one
  // holder.
  const long before = t.storage().use_count();
  const DynamicTensor same = t.astype(TensorDType::F64);
  EXPECT_TRUE(same.storage().shares_list_with(t.storage()));
  EXPECT_EQ(t.storage().use_count(), before + 1);

  const DynamicTensor narrow = t.astype(TensorDType::F32);
  EXPECT_EQ(narrow.dtype(), TensorDType::F32);
  EXPECT_FALSE(narrow.storage().shares_list_with(t.storage()));
  EXPECT_EQ(*narrow.storage().f32(), (std::vector<float>{0.5f, -1.0f}));

  // into_dtype consumes a temporary copy, so t keeps its float64 list. Both non-zero values become
  // true.
  DynamicTensor moved = DynamicTensor(t).into_dtype(TensorDType::Bool);
  EXPECT_EQ(moved.dtype(), TensorDType::Bool);
  EXPECT_EQ(*moved.storage().bools(), (std::vector<uint8_t>{1, 1}));
  // The source is untouched.
  EXPECT_EQ(t.dtype(), TensorDType::F64);
}

// to_f64 lends the stored list when it already holds float64, and copies otherwise.
TEST(HostStorage, ToF64AndToF32BorrowOrCopy) {
  const HostTensorStorage d = HostTensorStorage::from_f64({1.0, 2.0}, TensorDType::F64);
  const HostElements<double> view = d.to_f64();
  EXPECT_TRUE(view.is_borrowed());
  EXPECT_EQ(view.data(), d.f64()->data());
  // to_vec always copies.
  EXPECT_NE(d.to_vec().data(), d.f64()->data());

  const HostTensorStorage f = HostTensorStorage::from_f32({1.5f}, TensorDType::F32);
  // A float32 list read as float64 has to be widened into a new buffer.
  EXPECT_FALSE(f.to_f64().is_borrowed());
  EXPECT_EQ(f.to_f64()[0], 1.5);
  EXPECT_TRUE(f.to_f32().is_borrowed());
  EXPECT_EQ(f.to_f32().data(), f.f32()->data());
  // Narrowing float64 to float32 also needs a new buffer.
  EXPECT_FALSE(d.to_f32().is_borrowed());

  // A signalling NaN forces a copy in which it is quiet; other elements keep their bits.
  const float snan = std::bit_cast<float>(0x7f800001u);
  const HostTensorStorage s = HostTensorStorage::from_f32({2.0f, snan}, TensorDType::F32);
  const HostElements<float> quiet = s.to_f32();
  EXPECT_FALSE(quiet.is_borrowed());
  EXPECT_EQ(quiet[0], 2.0f);
  // The copy's NaN has the quiet bit set, while element 0 keeps its value.
  const uint32_t qbits = std::bit_cast<uint32_t>(quiet[1]);
  EXPECT_TRUE(std::isnan(quiet[1]));
  EXPECT_NE(qbits & 0x00400000u, 0u);
  // The stored list still holds the signalling NaN.
  EXPECT_EQ(std::bit_cast<uint32_t>((*s.f32())[1]), 0x7f800001u);
  // An already quiet NaN is no reason to copy.
  EXPECT_TRUE(
      HostTensorStorage::from_f32({std::numeric_limits<float>::quiet_NaN()}, TensorDType::F32)
          .to_f32()
          .is_borrowed());
}

TEST(HostStorage, IterAndGetReadAsF64) {
  const HostTensorStorage f = HostTensorStorage::from_f32({0.25f, -3.0f}, TensorDType::F32);
  std::vector<double> seen;
  // iter yields every element as a double, whatever the stored type; get(i) reads the same way.
  for (double x : f.iter()) seen.push_back(x);
  EXPECT_EQ(seen, (std::vector<double>{0.25, -3.0}));
  EXPECT_EQ(f.get(1), -3.0);
}

TEST(HostStorage, FilledKeepsTheSignOfZero) {
  const DynamicTensor neg = DynamicTensor::filled(Shape{3}, -0.0);
  // Bits are compared because -0.0 == 0.0 would pass even if the sign were lost.
  for (double x : *neg.storage().f64()) EXPECT_EQ(bits(x), bits(-0.0));
  const DynamicTensor pos = DynamicTensor::filled(Shape{3}, 0.0);
  // Positive zero has every bit clear.
  for (double x : *pos.storage().f64()) EXPECT_EQ(bits(x), 0u);
  const DynamicTensor nan = DynamicTensor::filled(Shape{2, 2}, kNaN);
  EXPECT_TRUE(std::isnan(nan.storage().get(3)));
  EXPECT_EQ(DynamicTensor::filled(Shape{}, kInf).storage().get(0), kInf);
}

TEST(HostStorage, UnservableSizesAreOutOfMemory) {
  // Counts that fit the element count but no allocation: std::bad_alloc, never an abort.
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator reports instead of failing
  EXPECT_THROW(DynamicTensor::filled(Shape{1ull << 50}, 1.0), std::bad_alloc);
#endif
  // 2^62 doubles would need 2^65 bytes, which no allocation can give.
  EXPECT_THROW(DynamicTensor::filled(Shape{1ull << 62}, 0.0), std::bad_alloc);
  // 2^62 float64 elements need 2^65 bytes.
  EXPECT_THROW(DynamicTensor::one_hot(Shape{1ull << 62}, 0), std::bad_alloc);
  // The broadcast target holds 2^62 elements, so it fails the same way.
  EXPECT_THROW(DynamicTensor(Shape{1}, {1.0}).broadcast_to_shape(Shape{1ull << 61, 2}),
               std::bad_alloc);
}

TEST(HostStorage, ForOverwriteHandsOutAPrivateList) {
  // for_overwrite returns the storage together with a writable span over its elements, and the
  // storage is the only holder.
  auto f = HostTensorStorage::for_overwrite_f64(3);
  // For i = 0, -0.5 * i is -0.0, which still equals 0.0 in the expected list.
  for (int i = 0; i < 3; ++i) f.elements[i] = -0.5 * i;
  EXPECT_EQ(f.storage.use_count(), 1);
  const DynamicTensor t = DynamicTensor::from_storage(Shape{3}, std::move(f.storage));
  EXPECT_EQ(t.dtype(), TensorDType::F64);
  EXPECT_EQ(values(t), (std::vector<double>{0.0, -0.5, -1.0}));

  auto g = HostTensorStorage::for_overwrite_f32(2);
  g.elements[0] = 1.5f;
  g.elements[1] = 2.5f;
  EXPECT_EQ(g.storage.dtype(), TensorDType::F32);
  EXPECT_EQ(*g.storage.f32(), (std::vector<float>{1.5f, 2.5f}));
  auto b = HostTensorStorage::for_overwrite_bool(1);
  b.elements[0] = 1;
  EXPECT_EQ(DynamicTensor::from_storage(Shape{}, std::move(b.storage)).dtype(), TensorDType::Bool);
  // 2^62 doubles need 2^65 bytes and fail like the counts above.
  EXPECT_THROW(HostTensorStorage::for_overwrite_f64(1ull << 62), std::bad_alloc);
}

TEST(HostStorage, ForOverwriteOfAnUnservableCountIsOutOfMemory) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Byte sizes beyond any address space.
  for (uint64_t n : {kMax, uint64_t{1} << 63}) {
    EXPECT_THROW(HostTensorStorage::for_overwrite_f64(n), std::bad_alloc) << n;
    EXPECT_THROW(HostTensorStorage::for_overwrite_f32(n), std::bad_alloc) << n;
    EXPECT_THROW(HostTensorStorage::for_overwrite_bool(n), std::bad_alloc) << n;
  }
  // At 8 or 4 bytes each, these counts need 2^63 to 2^65 bytes.
  for (uint64_t n : {uint64_t{1} << 62, uint64_t{1} << 61}) {
    EXPECT_THROW(HostTensorStorage::for_overwrite_f64(n), std::bad_alloc) << n;
    EXPECT_THROW(HostTensorStorage::for_overwrite_f32(n), std::bad_alloc) << n;
  }
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator reports instead of failing
  // Describable byte sizes that no allocation can serve.
  EXPECT_THROW(HostTensorStorage::for_overwrite_f64(1ull << 55), std::bad_alloc);
  EXPECT_THROW(HostTensorStorage::for_overwrite_f32(1ull << 56), std::bad_alloc);
  EXPECT_THROW(HostTensorStorage::for_overwrite_bool(1ull << 58), std::bad_alloc);
#endif
}

TEST(HostStorage, OneHot) {
  const DynamicTensor t = DynamicTensor::one_hot(Shape{2, 2}, 3);
  EXPECT_EQ(t.dtype(), TensorDType::F64);
  // Flat index 3 of a [2, 2] tensor is the last element; all others are 0.
  EXPECT_EQ(*t.storage().f64(), (std::vector<double>{0, 0, 0, 1}));
}

TEST(HostStorage, ReshapeSharesTheStorage) {
  const DynamicTensor t(Shape{2, 3}, {1, 2, 3, 4, 5, 6});
  // Reshape keeps the element count, 6 here, and shares the list rather than copying it.
  for (const Shape& s : {Shape{3, 2}, Shape{6}, Shape{1, 6, 1}}) {
    const DynamicTensor r = t.reshape(s);
    EXPECT_EQ(r.shape(), s);
    EXPECT_TRUE(r.storage().shares_list_with(t.storage()));
  }
  // 6 elements cannot fill shape [4]; the message prints both.
  EXPECT_EQ(error_message([&] { t.reshape(Shape{4}); }),
            "cannot reshape tensor with 6 elements to shape [4]");
  EXPECT_EQ(error_message([&] {
              // A zero extent is rejected before the element counts are compared.
              t.reshape(Shape{0, 6});
            }),
            "tensor extents must be greater than zero");
  const DynamicTensor b = DynamicTensor::from_bool(Shape{2}, {1, 0});
  EXPECT_EQ(b.reshape(Shape{2, 1}).dtype(), TensorDType::Bool);
}

TEST(HostStorage, CopyOnWriteMakesTheListPrivate) {
  DynamicTensor a(Shape{2}, {1.0, 2.0});
  const DynamicTensor shared = a;
  EXPECT_EQ(a.storage().use_count(), 2);
  // Copying the storage adds a third holder. make_f64_mut therefore copies the list before handing
  // out the span, and shared keeps 1.0.
  HostTensorStorage s = a.storage();
  const std::span<double> mine = s.make_f64_mut();
  mine[0] = 9.0;
  EXPECT_EQ(shared.storage().get(0), 1.0);
  EXPECT_EQ(s.get(0), 9.0);
  // A storage that is the only holder writes in place.
  const double* before = s.f64()->data();
  // Now that s is the only holder, the write goes into the existing buffer.
  s.make_f64_mut()[1] = 7.0;
  EXPECT_EQ(s.f64()->data(), before);
  // make_f64_mut on bool storage raises Panic rather than converting.
  EXPECT_THROW(HostTensorStorage::from_bool({1}).make_f64_mut(), Panic);
}

TEST(HostStorage, CopyOnWriteOfFloat32) {
  HostTensorStorage s = HostTensorStorage::from_f32({1.5f, 2.5f}, TensorDType::F32);
  const HostTensorStorage shared = s;
  // The list is shared with shared, so asking for a mutable span first gives s a private copy.
  const std::span<float> mine = s.make_f32_mut();
  ASSERT_EQ(mine.size(), 2u);
  mine[0] = -3.0f;
  EXPECT_FALSE(s.shares_list_with(shared));
  EXPECT_EQ(*shared.f32(), (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(*s.f32(), (std::vector<float>{-3.0f, 2.5f}));
  const float* before = s.f32()->data();
  s.make_f32_mut()[1] = 4.0f;
  EXPECT_EQ(s.f32()->data(), before);
  // After the private copy, s is the only holder of its list.
  EXPECT_EQ(s.use_count(), 1);
  EXPECT_THROW(HostTensorStorage::from_f64({1.0}, TensorDType::F64).make_f32_mut(), Panic);
}

TEST(HostStorage, ListsAreSharedByHolderNotByAddress) {
  // Two element-less lists are two lists, whatever their addresses.
  const HostTensorStorage a = HostTensorStorage::from_f64({}, TensorDType::F64);
  const HostTensorStorage b = HostTensorStorage::for_overwrite_f64(0).storage;
  const HostTensorStorage a2 = a;
  EXPECT_FALSE(a.shares_list_with(b));
  EXPECT_TRUE(a.shares_list_with(a2));
  EXPECT_EQ(a.use_count(), 2);
  // The same bytes under another variant are another list.
  const HostTensorStorage f = HostTensorStorage::from_f32({}, TensorDType::F32);
  EXPECT_FALSE(a.shares_list_with(f));

  const std::vector<double> source{1.0, -0.0};
  // copy_of makes a new buffer with the same bits and a single holder.
  const HostList<double> copy = HostList<double>::copy_of(source);
  EXPECT_NE(copy.data(), source.data());
  EXPECT_EQ(copy, source);
  EXPECT_EQ(std::bit_cast<uint64_t>(copy[1]), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(copy.use_count(), 1);
  // A default-constructed list has no holder.
  EXPECT_EQ(HostList<double>().use_count(), 0);
  EXPECT_EQ(HostList<uint8_t>::of({1, 0, 2}).to_vector(), (std::vector<uint8_t>{1, 0, 2}));
}

TEST(HostStorage, BoolBytesFromOutsideAreStoredAsZeroAndOne) {
  const std::vector<uint8_t> bytes{0, 2, 1, 255, 0x80};
  const std::vector<uint8_t> normal{0, 1, 1, 1, 1};
  // Every non-zero byte is stored as 1, whether it comes in through HostTensorStorage or
  // DynamicTensor.
  const HostTensorStorage from_bool = HostTensorStorage::from_bool(bytes);
  EXPECT_EQ(from_bool.bools()->to_vector(), normal);
  EXPECT_EQ(DynamicTensor::from_bool(Shape{5}, bytes).storage().bools()->to_vector(), normal);

  // A list someone else still holds is copied, not rewritten under them.
  const HostList<uint8_t> shared = HostList<uint8_t>::copy_of(bytes);
  // Building bool storage from a list that is still held elsewhere makes a normalized copy and
  // leaves the original bytes alone.
  const HostTensorStorage made(HostTensorStorage::Bool{shared});
  EXPECT_EQ(made.bools()->to_vector(), normal);
  EXPECT_EQ(shared.to_vector(), bytes);
  EXPECT_FALSE(made.bools()->same_list(shared));

  // Bytes already 0 and 1 keep their list.
  const HostList<uint8_t> clean = HostList<uint8_t>::of({1, 0});
  // A list whose bytes are already 0 or 1 needs no rewrite and is kept as it is.
  const HostTensorStorage kept(HostTensorStorage::Bool{clean});
  EXPECT_TRUE(kept.bools()->same_list(clean));
  // Reading and converting agree with the stored byte.
  EXPECT_EQ(from_bool.get(1), 1.0);
  EXPECT_EQ(HostTensorStorage(from_bool).into_dtype(TensorDType::F64).f64()->to_vector(),
            (std::vector<double>{0.0, 1.0, 1.0, 1.0, 1.0}));
}

TEST(HostStorage, DataBorrowsF64) {
  const DynamicTensor t(Shape{2}, {1.0, 2.0});
  // data() lends a float64 list; a bool tensor gets a converted copy of 1.0 and 0.0.
  EXPECT_TRUE(t.data().is_borrowed());
  const DynamicTensor b = DynamicTensor::from_bool(Shape{2}, {1, 0});
  const HostElements<double> d = b.data();
  EXPECT_FALSE(d.is_borrowed());
  EXPECT_EQ(std::vector<double>(d.begin(), d.end()), (std::vector<double>{1.0, 0.0}));
}

}  // namespace
}  // namespace karvel::tensor_ir
