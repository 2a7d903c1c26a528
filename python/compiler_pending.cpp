// Placeholders for the plan objects and the Python compile API; the issue
// that builds them replaces these bodies.

#include "compiler.h"
#include "support/error.h"

namespace karvel::python {

binding::Object make_cpu_execution_plan(tensor_ir::TensorExecutionPlan) {
  throw Error("TensorCpuExecutionPlan is not available");
}

binding::Object make_mlx_execution_plan(tensor_ir::TensorExecutionPlan) {
  throw Error("TensorMlxExecutionPlan is not available");
}

binding::Object PyKarvelProgram::from_outputs(const tensor_trace::GraphHandle&,
                                              const std::vector<tensor_trace::TraceTensor>&) {
  throw Error("Program is not available");
}

}  // namespace karvel::python
