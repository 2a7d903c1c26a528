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
std::pair<DynamicTensor, DynamicTensor> numeric_jvp(const TensorIr&, NodeId, const TensorValueMap&,
                                                    const TensorValueMap&) {
  unavailable("numeric JVP");
}
DynamicTensor numeric_hvp_scalar(const TensorIr&, NodeId, std::string_view, const TensorValueMap&,
                                 DynamicTensor) {
  unavailable("numeric Hessian-vector product");
}
std::vector<std::vector<double>> numeric_hessian_scalar(const TensorIr&, NodeId, std::string_view,
                                                        const TensorValueMap&) {
  unavailable("numeric Hessian");
}

}  // namespace karvel::tensor_ir
