#pragma once
// The value-and-gradient program of a traced scalar loss: outputs the loss,
// then one gradient per parameter in the caller's order; its reverse pass is
// seeded by a reserved cotangent input that every run binds to the float64
// scalar 1.0. Built for CUDA ("__karvel_loss_cotangent") and for MLX
// ("__karvel_mlx_loss_cotangent").

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compiler.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::compiler {

extern const char* const kLossCotangentName;     // "__karvel_loss_cotangent"
extern const char* const kMlxLossCotangentName;  // "__karvel_mlx_loss_cotangent"

// The program and the parameter names in output order (outputs 1, 2, ...).
// Checks, in order: "CUDA value-and-grad requires at least one parameter
// name", "CUDA value-and-grad requires a scalar output, got shape {}", the
// reverse transform's messages, then per name "duplicate parameter name {}",
// the bool-input refusal, "parameter {} is not declared in the loss trace".
std::pair<KarvelMultiOutputProgram, std::vector<std::string>>
build_cuda_scalar_value_and_grad_program(const tensor_trace::TensorTraceResult& loss,
                                         std::vector<std::string> parameter_names);

// The compiled plan, the plan output holding the loss and the plan output
// holding each parameter's gradient (plan ids, after deduplication).
struct CudaBatchValueAndGradPlan {
  CudaExecutionPlan plan;
  NodeId loss = 0;
  GradientNodes gradients;
};
// The program compiled for CUDA without the build check (float32).
CudaBatchValueAndGradPlan compile_cuda_scalar_value_and_grad(
    const tensor_trace::TensorTraceResult& loss, std::vector<std::string> parameter_names,
    uint64_t device_ordinal);

// The first output and each name paired with the output at its position + 1
// (pairing stops at the shorter list).
std::pair<NodeId, GradientNodes> value_and_named_outputs(const std::vector<NodeId>& outputs,
                                                         std::vector<std::string> names);

// The MLX value-and-gradient plan: the MLX plan of the compiled program, the
// loss value node and the gradient node of each parameter (graph ids).
struct MlxBatchValueAndGradPlan {
  MlxPlan plan;
  NodeId loss = 0;
  GradientNodes gradients;
};
// "MLX value-and-grad requires at least one parameter name", "MLX
// value-and-grad requires a scalar output, got shape {}", then as the CUDA
// program.
MlxBatchValueAndGradPlan compile_mlx_scalar_value_and_grad(
    const tensor_trace::TensorTraceResult& loss, const std::vector<std::string>& parameter_names);
// Seeds the cotangent (replacing a caller's value) and runs the plan: the
// loss and the gradients by name. Always the MLX-unavailable message here.
std::pair<DynamicTensor, TensorValueMap> execute_mlx_value_and_grad_plan(
    const MlxBatchValueAndGradPlan& plan, TensorValueMap& inputs);

}  // namespace karvel::compiler
