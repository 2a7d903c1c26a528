#pragma once
// The Python face of the compile API and the plan objects: `Compiler`,
// `Program`, `Executable`, the plan classes of the three backends, the CUDA
// and MLX optimizer executors, and the builders that make them. What other
// modules of the extension make of them is declared here.

#include <variant>
#include <vector>

#include "binding/binding.h"
#include "compiler/compiler.h"
#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {

// A new `TensorCpuExecutionPlan` object holding the plan.
binding::Object make_cpu_execution_plan(tensor_ir::TensorExecutionPlan plan);
// A new `TensorMlxExecutionPlan` holding the frozen plan and a new, empty
// retained-input store.
binding::Object make_mlx_execution_plan(tensor_ir::TensorExecutionPlan plan);
binding::Object make_mlx_execution_plan(compiler::MlxPlan plan);
// A new `TensorCudaExecutionPlan` over a float32 CUDA plan.
binding::Object make_cuda_execution_plan(compiler::SharedCudaPlan plan);

// `Program`: one traced output, or an ordered (possibly empty) list of them,
// over a shared trace graph.
struct PyKarvelProgram {
  struct Single {
    tensor_trace::TraceTensor output;
    tensor_trace::GraphHandle graph;
  };
  struct Multi {
    std::vector<tensor_trace::TraceTensor> outputs;
    tensor_trace::GraphHandle graph;
  };
  std::variant<Single, Multi> form;

  // A new `Program` over the graph for the ordered output tracers (their
  // nodes checked under the graph lock).
  static binding::Object from_outputs(const tensor_trace::GraphHandle& graph,
                                      const std::vector<tensor_trace::TraceTensor>& outputs);
  static const binding::ClassDef& python_class();
};

// ---- registration, in the module's order (module.cpp) ----

// Compiler, Program, Executable.
void register_compiler(binding::ModuleBuilder& module);
// TensorCpuExecutionPlan, TensorCudaExecutionPlan, TensorMlxExecutionPlan,
// TensorCudaAdamOptimizer, TensorMlxAdamOptimizer.
void register_plan_classes(binding::ModuleBuilder& module);
// tensor_jit_cuda_fn.
void register_cuda_jit_function(binding::ModuleBuilder& module);
// tensor_value_and_grad_data_parallel_cuda_fn.
void register_data_parallel_function(binding::ModuleBuilder& module);
// mlx_adam_loss_optimizer.
void register_mlx_optimizer_function(binding::ModuleBuilder& module);
// cuda_adam_step, cuda_adam_optimizer, cuda_adam_vjp_optimizer, cuda_adam_loss_optimizer.
void register_cuda_optimizer_functions(binding::ModuleBuilder& module);
// _cuda_trainer_optimizer, _mlx_trainer_optimizer (attributes, not in __all__).
void register_trainer_functions(binding::ModuleBuilder& module);

}  // namespace karvel::python
