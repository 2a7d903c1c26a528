#pragma once
// Strided windows on an eager tensor's storage. A view copies nothing when it
// is made; positive steps only (a reversal is a gather in the indexing path),
// so every element of a view lies inside its storage.

#include <cstdint>
#include <vector>

#include "tensor/py_tensor.h"

namespace karvel::tensor {

struct StridedLayout {
  Shape shape;
  std::vector<uint64_t> strides;
  uint64_t offset = 0;
};

// Narrows `axis` to `length` elements from `start` every `step`. Checks in
// this order: "slice axis {} is out of bounds for rank {}", "slice length
// must be greater than zero", "slice step must be greater than zero", "slice
// bounds overflow usize", "slice start {}, length {}, step {} is out of bounds
// for axis {} with extent {}", "slice offset overflows usize", "slice stride
// overflows usize".
StridedLayout sliced_layout(std::span<const uint64_t> shape, std::span<const uint64_t> strides,
                            uint64_t offset, uint64_t axis, uint64_t start, uint64_t length,
                            uint64_t step);

// The record behind the Python class `TensorView`.
struct PyTensorView {
  HostTensorStorage storage;
  Shape shape;
  std::vector<uint64_t> strides;
  uint64_t offset = 0;
  TensorDType dtype = TensorDType::F64;

  // A view of the whole tensor: contiguous strides, offset 0.
  static PyTensorView of(const PyTensor& tensor);

  PyTensorView slice(uint64_t axis, uint64_t start, uint64_t length, uint64_t step) const;
  // The elements in row-major order of the view's shape, each read as float64.
  std::vector<double> to_flat_vec() const;
  // A new contiguous strong tensor of the view's dtype.
  PyTensor materialize() const;

  static const binding::ClassDef& python_class();
};

// The body of `Tensor.slice`: a view over the tensor's own storage.
PyTensorView slice(const PyTensor& tensor, uint64_t axis, uint64_t start, uint64_t length,
                   uint64_t step);

}  // namespace karvel::tensor
