// Placeholder for the multi-output numeric forward pass that the scan plan's
// forward mode runs; numeric differentiation replaces this body.

#include "support/error.h"
#include "tensor_ir/numeric.h"

namespace karvel::tensor_ir {

std::vector<std::pair<DynamicTensor, DynamicTensor>> numeric_jvp_many(const TensorIr&,
                                                                      std::span<const NodeId>,
                                                                      const TensorValueMap&,
                                                                      const TensorValueMap&) {
  throw Error("numeric multi-output JVP is not available");
}

}  // namespace karvel::tensor_ir
