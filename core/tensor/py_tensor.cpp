/*
 * Builds PyTensor values from data or host values, converts their dtype and reshapes them. Each
 * result wraps a host storage. The stride and count helpers forward to tensor_ir.
 */
#include "tensor/py_tensor.h"

#include <fmt/format.h>

#include <utility>

#include "support/error.h"
#include "support/text.h"

namespace karvel::tensor {

std::vector<uint64_t> contiguous_strides(std::span<const uint64_t> shape) {
  return tensor_ir::contiguous_strides(shape);
}

uint64_t element_count(std::span<const uint64_t> shape) {
  return tensor_ir::element_count(shape);
}

PyTensor PyTensor::from_shape_data(Shape shape, std::vector<double> data) {
  // element_count throws for a zero extent or an overflowing count before the lengths are
  // compared.
  const uint64_t count = tensor::element_count(shape);
  if (data.size() != count) {
    throw Error(fmt::format("tensor data length {} does not match shape {} with {} elements",
                            data.size(), text::shape(shape), count));
  }
  // The result is always float64 and strong, whatever produced the data.
  return PyTensor{HostTensorStorage::from_f64(std::move(data), TensorDType::F64), std::move(shape),
                  false, TensorDType::F64};
}

PyTensor PyTensor::from_dynamic_tensor(DynamicTensor value) {
  const TensorDType dtype = value.dtype();
  Shape shape = value.shape();
  // The weak flag starts false; evaluate_eager_all sets it afterwards from the graph.
  return PyTensor{value.storage(), std::move(shape), false, dtype};
}

DynamicTensor PyTensor::to_dynamic_tensor() const {
  return DynamicTensor::from_storage(shape, storage);
}

PyTensor PyTensor::astype(TensorDType target) const {
  // into_dtype takes an rvalue, so a local handle is moved into it and the member storage is left
  // untouched.
  HostTensorStorage copy = storage;
  return PyTensor{std::move(copy).into_dtype(target), shape, false, target};
}

PyTensor PyTensor::try_reshape(Shape new_shape) const {
  const uint64_t count = tensor::element_count(new_shape);
  // The new count is compared with the storage length, so any shape with the same element count is
  // accepted.
  if (count != storage.len()) {
    throw Error(fmt::format("cannot reshape tensor with {} elements to shape {}", storage.len(),
                            text::shape(new_shape)));
  }
  return PyTensor{storage, std::move(new_shape), weak, dtype};
}

}  // namespace karvel::tensor
