#pragma once
// The eager tensor record behind the Python class `Tensor`: a dense,
// contiguous, row-major, immutable array over a shared host storage. Nothing
// here touches a Python object; the Python class (python/tensor.cpp) holds
// this value in place.
//
// Invariants every constructor establishes: each extent is at least 1, the
// element count fits 64 bits, the storage holds exactly that many elements
// and its variant matches `dtype` by name. No routine ever writes into a
// storage a `PyTensor` holds, so every tensor, host value and graph constant
// sharing the buffer sees the same elements for as long as it lives.

#include <cstdint>
#include <vector>

#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/shape.h"

namespace karvel::binding {
struct ClassDef;
}

namespace karvel::tensor {

using tensor_ir::DynamicTensor;
using tensor_ir::HostTensorStorage;
using tensor_ir::Shape;
using tensor_ir::TensorDType;

struct PyTensor {
  HostTensorStorage storage;
  Shape shape;
  // Stands for a Python number: in a mixed operation its dtype yields to the
  // other operand's.
  bool weak = false;
  TensorDType dtype = TensorDType::F64;

  // A float64 tensor over `data` itself (no copy), strong. Throws the
  // element-count messages and "tensor data length {} does not match shape {}
  // with {} elements".
  static PyTensor from_shape_data(Shape shape, std::vector<double> data);
  // Shares the value's storage; strong.
  static PyTensor from_dynamic_tensor(DynamicTensor value);
  // The host value sharing this tensor's storage (the weak flag is not carried).
  DynamicTensor to_dynamic_tensor() const;

  // The storage converted to `target` (shared when it already matches); the
  // result is always strong.
  PyTensor astype(TensorDType target) const;
  // Same storage, a new shape of the same element count; keeps weak and
  // dtype. "cannot reshape tensor with {} elements to shape {}".
  PyTensor try_reshape(Shape new_shape) const;

  uint64_t element_count() const noexcept { return storage.len(); }

  // Defined by the Python module (python/tensor.cpp).
  static const binding::ClassDef& python_class();
};

// Row-major element strides; empty for rank 0.
std::vector<uint64_t> contiguous_strides(std::span<const uint64_t> shape);
// Number of elements (1 for rank 0): "tensor extents must be greater than
// zero" when any extent is 0 (tested before any product), "tensor element
// count overflows usize" on overflow.
uint64_t element_count(std::span<const uint64_t> shape);

}  // namespace karvel::tensor
