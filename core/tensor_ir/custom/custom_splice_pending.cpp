// Placeholders for splicing a custom rule's graphs into a caller graph; the
// custom-rule splices replace these bodies.

#include "support/error.h"
#include "tensor_ir/custom/custom_rule.h"

namespace karvel::tensor_ir {

std::vector<NodeId> TensorCustomRule::splice_forward(TensorIr&, std::span<const NodeId>) const {
  throw Error("custom rule forward splicing is not available");
}
std::vector<NodeId> TensorCustomRule::splice_tangent(TensorIr&, std::span<const NodeId>,
                                                     std::span<const NodeId>,
                                                     std::span<const NodeId>) const {
  throw Error("custom rule tangent splicing is not available");
}
std::vector<std::optional<NodeId>> TensorCustomRule::splice_backward(
    TensorIr&, std::span<const NodeId>, std::span<const NodeId>) const {
  throw Error("custom rule backward splicing is not available");
}

}  // namespace karvel::tensor_ir
