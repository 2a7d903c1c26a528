#pragma once
// The repr of `Tensor` as a Python string. The text itself is built in
// core/tensor_repr; this only reads the storage and makes the str object.

#include <cstdint>
#include <span>

#include "binding/object.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::python::repr {

// The text of a tensor of this shape over this storage (the storage's dtype
// is the tensor's), as a new str. Only the shown elements are read.
binding::Object tensor_repr(std::span<const uint64_t> shape,
                            const tensor_ir::HostTensorStorage& storage);
binding::Object tensor_repr(const tensor_ir::DynamicTensor& tensor);

}  // namespace karvel::python::repr
