#pragma once
// The Python face of the compile API and the plan objects (Compiler,
// Program, Executable, TensorCpuExecutionPlan, TensorCudaExecutionPlan,
// TensorMlxExecutionPlan): what other modules of the extension make of them.

#include <vector>

#include "binding/binding.h"
#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {

// A new `TensorCpuExecutionPlan` object holding the plan.
binding::Object make_cpu_execution_plan(tensor_ir::TensorExecutionPlan plan);
// A new `TensorMlxExecutionPlan` object holding the frozen plan.
binding::Object make_mlx_execution_plan(tensor_ir::TensorExecutionPlan plan);

struct PyKarvelProgram {
  // A new `Program` over the graph for the ordered output tracers (their ids
  // and shapes read under the graph lock).
  static binding::Object from_outputs(const tensor_trace::GraphHandle& graph,
                                      const std::vector<tensor_trace::TraceTensor>& outputs);
};

}  // namespace karvel::python
