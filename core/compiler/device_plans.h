#pragma once
// The device plans the function transforms run: the float32 CUDA execution
// plan of the CUDA backend runtime and the device value-and-gradient
// programs of a traced scalar loss. The transforms reach a device only
// through these calls, so the CUDA runtime fills them in without touching
// the transforms.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/compiler.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"

namespace karvel::tensor_trace {
struct TensorTraceResult;
}

namespace karvel::compiler {

using tensor_ir::DynamicTensor;
using tensor_ir::TensorValueMap;
using RetainedInputNames = std::set<std::string, std::less<>>;

// A compiled float32 CUDA program; copies share the device state.
class CudaExecutionPlan {
 public:
  // The frozen plan inside (its nodes and output node ids).
  const TensorExecutionPlan& plan() const;
  size_t node_count() const { return plan().node_count(); }
  // Whether it was compiled as the fused matmul-bias-tanh epilogue kernel.
  bool fused_matmul_bias_tanh() const;
  // Whether it holds a cuBLAS handle.
  bool has_cublas() const;

  // Runs the program and downloads the primary output.
  DynamicTensor execute(const TensorValueMap& inputs) const;
  // Runs the program; the computed nodes stay on the device for
  // `computed_node_to_host`.
  void execute_retaining_without_output(const TensorValueMap& inputs,
                                        const RetainedInputNames& retained) const;
  DynamicTensor execute_retaining_inner(const TensorValueMap& inputs,
                                        const RetainedInputNames& retained, bool flag) const;
  // The device value of a node of the last run.
  DynamicTensor computed_node_to_host(NodeId node) const;

  std::shared_ptr<const void> state;
};

// The float32 CUDA plan of a Cuda executable; "compiler facade returned a {}
// executable for a {} target" for another kind.
CudaExecutionPlan cuda_execution_plan(const KarvelExecutable& executable);

// Loss then one gradient per parameter, seeded through "__karvel_loss_cotangent".
struct CudaBatchValueAndGradPlan {
  CudaExecutionPlan plan;
  NodeId loss = 0;
  std::map<std::string, NodeId, std::less<>> gradients;
};
CudaBatchValueAndGradPlan compile_cuda_scalar_value_and_grad(
    const tensor_trace::TensorTraceResult& loss, std::vector<std::string> parameter_names,
    uint64_t device_ordinal);

// The MLX counterpart, seeded through "__karvel_mlx_loss_cotangent".
struct MlxBatchValueAndGradPlan {
  TensorExecutionPlan plan;
  NodeId loss = 0;
  std::map<std::string, NodeId, std::less<>> gradients;
};
MlxBatchValueAndGradPlan compile_mlx_scalar_value_and_grad(
    const tensor_trace::TensorTraceResult& loss, std::vector<std::string> parameter_names);
// Adds the seed 1.0 to `inputs` and runs the loss and gradient outputs.
std::pair<DynamicTensor, TensorValueMap> execute_mlx_value_and_grad_plan(
    const MlxBatchValueAndGradPlan& plan, TensorValueMap& inputs);

}  // namespace karvel::compiler
