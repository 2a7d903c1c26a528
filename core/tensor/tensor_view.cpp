/*
 * Builds and reads strided views over a tensor's host storage. sliced_layout does all bounds and
 * overflow checking. Both slicing entry points copy its layout into a view over the same storage,
 * so slicing a view composes by multiplying strides and adding to the offset. to_flat_vec and
 * materialize both walk the view with gather_strided: the first widens each element to float64,
 * the second copies the elements in their own type into a fresh contiguous storage.
 */
#include "tensor/tensor_view.h"

#include <fmt/format.h>

#include <utility>

#include "support/error.h"

namespace karvel::tensor {

StridedLayout sliced_layout(std::span<const uint64_t> shape, std::span<const uint64_t> strides,
                            uint64_t offset, uint64_t axis, uint64_t start, uint64_t length,
                            uint64_t step) {
  if (axis >= shape.size()) {
    throw Error(fmt::format("slice axis {} is out of bounds for rank {}", axis, shape.size()));
  }
  if (length == 0) throw Error("slice length must be greater than zero");
  if (step == 0) throw Error("slice step must be greater than zero");
  // `last` is the final position on the axis, start + step * (length - 1). For start 1, length 3,
  // step 2 it is 5, so the extent must be at least 6. length - 1 cannot underflow because zero was
  // rejected above.
  uint64_t span = 0;
  uint64_t last = 0;
  if (__builtin_mul_overflow(step, length - 1, &span) ||
      __builtin_add_overflow(start, span, &last)) {
    throw Error("slice bounds overflow usize");
  }
  if (last >= shape[axis]) {
    throw Error(fmt::format(
        "slice start {}, length {}, step {} is out of bounds for axis {} with extent {}", start,
        length, step, axis, shape[axis]));
  }
  // The offset moves by start times the axis stride: with strides (4, 1), slicing axis 0 from 2
  // adds 8.
  uint64_t moved = 0;
  uint64_t new_offset = 0;
  if (__builtin_mul_overflow(start, strides[axis], &moved) ||
      __builtin_add_overflow(offset, moved, &new_offset)) {
    throw Error("slice offset overflows usize");
  }
  StridedLayout layout{Shape(shape.begin(), shape.end()),
                       std::vector<uint64_t>(strides.begin(), strides.end()), new_offset};
  layout.shape[axis] = length;
  // Only the sliced axis changes stride, to the old stride times the step; every other axis keeps
  // its stride.
  if (__builtin_mul_overflow(strides[axis], step, &layout.strides[axis])) {
    throw Error("slice stride overflows usize");
  }
  return layout;
}

PyTensorView PyTensorView::of(const PyTensor& tensor) {
  return PyTensorView{tensor.storage, tensor.shape, contiguous_strides(tensor.shape), 0,
                      tensor.dtype};
}

PyTensorView PyTensorView::slice(uint64_t axis, uint64_t start, uint64_t length,
                                 uint64_t step) const {
  StridedLayout layout = sliced_layout(shape, strides, offset, axis, start, length, step);
  return PyTensorView{storage, std::move(layout.shape), std::move(layout.strides), layout.offset,
                      dtype};
}

namespace {

// Copies the view's elements in row-major order of its shape, each through
// `read`. An odometer over the view's indices: one addition per element
// instead of a division per axis.
template <class T, class Out, class Read>
void gather_strided(const PyTensorView& view, uint64_t count, Out* out, const T* elements,
                    Read read) {
  const size_t rank = view.shape.size();
  // A rank-0 view has a count of 1 and holds its single element at the offset.
  if (rank == 0) {
    out[0] = read(elements[view.offset]);
    return;
  }
  // Walks like an odometer. For shape (2, 3) and strides (3, 1), the inner loop writes positions
  // 0..2. Axis 0 then moves to 3 and the next row is written. Its next increment reaches 2, the
  // carry subtracts 6 and resets the index, and the loop ends because written equals count.
  std::vector<uint64_t> index(rank, 0);
  uint64_t position = view.offset;
  const uint64_t inner_extent = view.shape[rank - 1];
  const uint64_t inner_stride = view.strides[rank - 1];
  uint64_t written = 0;
  // This relies on count being the product of the view's extents. Otherwise the walk would run
  // past the view's elements.
  while (written < count) {
    uint64_t p = position;
    for (uint64_t i = 0; i < inner_extent; ++i, p += inner_stride)
      out[written++] = read(elements[p]);
    size_t axis = rank - 1;
    while (axis > 0) {
      --axis;
      position += view.strides[axis];
      if (++index[axis] < view.shape[axis]) break;
      // By the time an axis carries, it has been advanced extent times in total, so subtracting
      // stride * extent returns it to its base before the next outer axis steps.
      position -= view.strides[axis] * view.shape[axis];
      index[axis] = 0;
    }
  }
}

// The identity read, used when the element type is copied unchanged.
constexpr auto kSame = [](auto x) { return x; };

}  // namespace

std::vector<double> PyTensorView::to_flat_vec() const {
  // A length mismatch breaks the layout's own invariant rather than any user input, hence Panic.
  if (strides.size() != shape.size()) throw Panic("tensor view strides do not match its shape");
  const uint64_t count = element_count(shape);
  std::vector<double> out(count);
  std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        const auto* elements = variant.values.data();
        // Any nonzero bool byte reads as 1.0, so stored bytes other than 0 and 1 still give 0 or
        // 1.
        if constexpr (std::is_same_v<V, HostTensorStorage::Bool>) {
          gather_strided(*this, count, out.data(), elements,
                         [](uint8_t b) { return b != 0 ? 1.0 : 0.0; });
        } else {
          gather_strided(*this, count, out.data(), elements,
                         [](auto x) { return static_cast<double>(x); });
        }
      },
      storage.variant());
  return out;
}

PyTensor PyTensorView::materialize() const {
  if (strides.size() != shape.size()) throw Panic("tensor view strides do not match its shape");
  const uint64_t count = element_count(shape);
  // Reading through float64 and storing back in the view's dtype gives back
  // every element exactly (float32 widens exactly; a bool byte reads as 0 or
  // 1 and is stored as 0 or 1), so the elements are copied in their own type.
  HostTensorStorage result = std::visit(
      [&](const auto& variant) -> HostTensorStorage {
        using V = std::decay_t<decltype(variant)>;
        const auto* elements = variant.values.data();
        if constexpr (std::is_same_v<V, HostTensorStorage::F64>) {
          auto out = HostTensorStorage::for_overwrite_f64(count);
          gather_strided(*this, count, out.elements, elements, kSame);
          return std::move(out.storage);
        } else if constexpr (std::is_same_v<V, HostTensorStorage::F32>) {
          auto out = HostTensorStorage::for_overwrite_f32(count);
          gather_strided(*this, count, out.elements, elements, kSame);
          return std::move(out.storage);
        } else {
          auto out = HostTensorStorage::for_overwrite_bool(count);
          gather_strided(*this, count, out.elements, elements,
                         [](uint8_t b) { return static_cast<uint8_t>(b != 0 ? 1 : 0); });
          return std::move(out.storage);
        }
      },
      storage.variant());
  // The result is always strong and contiguous, whatever the weak flag of the tensor the view came
  // from.
  return PyTensor{std::move(result).into_dtype(dtype), shape, false, dtype};
}

PyTensorView slice(const PyTensor& tensor, uint64_t axis, uint64_t start, uint64_t length,
                   uint64_t step) {
  // Starts from contiguous strides and offset 0, so the result equals slicing
  // PyTensorView::of(tensor).
  StridedLayout layout =
      sliced_layout(tensor.shape, contiguous_strides(tensor.shape), 0, axis, start, length, step);
  return PyTensorView{tensor.storage, std::move(layout.shape), std::move(layout.strides),
                      layout.offset, tensor.dtype};
}

}  // namespace karvel::tensor
