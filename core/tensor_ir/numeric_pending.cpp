// Placeholders for numeric differentiation; the numeric differentiation
// engine replaces these bodies.

#include "support/error.h"
#include "tensor_ir/numeric.h"

namespace karvel::tensor_ir {

namespace {
[[noreturn]] void unavailable(const char* what) {
  throw Error(std::string(what) + " is not available");
}
}  // namespace

DynamicTensor evaluate_linalg_derivative(LinalgKind, uint8_t,
                                         std::span<const DynamicTensor* const>) {
  unavailable("linear-algebra derivative evaluation");
}
std::pair<TensorIr, std::vector<NodeId>> expand_cholesky_derivatives(const TensorIr&) {
  unavailable("Cholesky derivative expansion");
}
TensorHvpGraph TensorIr::scalar_hvp_graph(NodeId, std::string_view) const {
  unavailable("symbolic Hessian-vector-product graph construction");
}

}  // namespace karvel::tensor_ir
