// Placeholders for the CUDA backend runtime and the device value-and-gradient
// programs; the issues that build them replace these bodies.

#include "compiler/device_plans.h"
#include "support/error.h"

namespace karvel::compiler {

namespace {
[[noreturn]] void unavailable(const char* what) {
  throw Error(std::string(what) + " is not available");
}
}  // namespace

const TensorExecutionPlan& CudaExecutionPlan::plan() const {
  unavailable("the CUDA execution plan");
}
bool CudaExecutionPlan::fused_matmul_bias_tanh() const {
  unavailable("the CUDA execution plan");
}
bool CudaExecutionPlan::has_cublas() const {
  unavailable("the CUDA execution plan");
}
DynamicTensor CudaExecutionPlan::execute(const TensorValueMap&) const {
  unavailable("CUDA execution");
}
void CudaExecutionPlan::execute_retaining_without_output(const TensorValueMap&,
                                                         const RetainedInputNames&) const {
  unavailable("CUDA execution");
}
DynamicTensor CudaExecutionPlan::execute_retaining_inner(const TensorValueMap&,
                                                         const RetainedInputNames&, bool) const {
  unavailable("CUDA execution");
}
DynamicTensor CudaExecutionPlan::computed_node_to_host(NodeId) const {
  unavailable("CUDA node readback");
}
CudaExecutionPlan cuda_execution_plan(const KarvelExecutable&) {
  unavailable("the CUDA execution plan");
}
CudaBatchValueAndGradPlan compile_cuda_scalar_value_and_grad(const tensor_trace::TensorTraceResult&,
                                                             std::vector<std::string>, uint64_t) {
  unavailable("the CUDA scalar value-and-gradient program");
}
MlxBatchValueAndGradPlan compile_mlx_scalar_value_and_grad(const tensor_trace::TensorTraceResult&,
                                                           std::vector<std::string>) {
  unavailable("the MLX scalar value-and-gradient program");
}
std::pair<DynamicTensor, TensorValueMap> execute_mlx_value_and_grad_plan(
    const MlxBatchValueAndGradPlan&, TensorValueMap&) {
  unavailable("the MLX value-and-gradient runner");
}

}  // namespace karvel::compiler
