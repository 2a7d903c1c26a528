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

std::pair<DynamicTensor, DynamicTensor> numeric_jvp(const TensorIr&, NodeId, const TensorValueMap&,
                                                    const TensorValueMap&) {
  unavailable("numeric JVP");
}
std::pair<DynamicTensor, TensorValueMap> numeric_value_and_vjp(const TensorIr&, NodeId,
                                                               const TensorValueMap&,
                                                               DynamicTensor) {
  unavailable("numeric VJP");
}
std::pair<std::vector<DynamicTensor>, TensorValueMap> numeric_value_and_vjp_many(
    const TensorIr&, std::vector<std::pair<NodeId, DynamicTensor>>, const TensorValueMap&) {
  unavailable("numeric multi-output VJP");
}
std::pair<DynamicTensor, TensorValueMap> TensorIr::value_and_vjp(NodeId, const TensorValueMap&,
                                                                 DynamicTensor) const {
  unavailable("numeric VJP");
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
