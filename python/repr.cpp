#include "repr.h"

#include <string>

#include "tensor_repr/tensor_repr.h"

namespace karvel::python::repr {

binding::Object tensor_repr(std::span<const uint64_t> shape,
                            const tensor_ir::HostTensorStorage& storage) {
  const std::string text = karvel::repr::tensor_repr(
      shape, storage.dtype(), [&storage](uint64_t index) { return storage.get(index); });
  return binding::str(text);
}

binding::Object tensor_repr(const tensor_ir::DynamicTensor& tensor) {
  return tensor_repr(tensor.shape(), tensor.storage());
}

}  // namespace karvel::python::repr
