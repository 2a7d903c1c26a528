// Compiling a trace graph: a snapshot of its lists is taken under the lock
// and handed to the compile facade after the lock is released, so tracing
// into the same graph can go on meanwhile.

#include <fmt/format.h>

#include "compiler/compiler.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace {

using compiler::KarvelCompiler;
using compiler::KarvelExecutable;
using compiler::KarvelTarget;

KarvelExecutable TensorTraceGraph::compile_executable(NodeId output, KarvelTarget target,
                                                      uint64_t device_ordinal) const {
  compiler::KarvelProgram program = KarvelCompiler::program(snapshot(), output);
  return KarvelCompiler::compile_without_build_check(program, target, device_ordinal);
}

tensor_ir::TensorExecutionPlan TensorTraceGraph::compile_cpu_plan(NodeId output) const {
  KarvelExecutable executable = compile_executable(output, KarvelTarget::Cpu, 0);
  if (auto* cpu = std::get_if<KarvelExecutable::Cpu>(&executable.value)) return cpu->plan;
  throw Error(fmt::format("compiler facade returned a {} executable for a {} target",
                          executable.target(), "cpu"));
}

tensor_ir::TensorExecutionPlan TensorTraceGraph::compile_mlx_plan(NodeId output) const {
  KarvelExecutable executable = compile_executable(output, KarvelTarget::Mlx, 0);
  if (auto* mlx = std::get_if<KarvelExecutable::Mlx>(&executable.value)) return mlx->plan;
  throw Error(fmt::format("compiler facade returned a {} executable for a {} target",
                          executable.target(), "mlx"));
}

tensor_ir::TensorExecutionPlan TensorTraceGraph::compile_region_plan(NodeId output) const {
  return graph->with([&](TensorIr& ir) { return tensor_ir::compile_region(ir, output); });
}

compiler::KarvelMultiOutputProgram TensorTraceGraph::into_multi_output_program(
    GraphHandle graph, std::vector<NodeId> outputs) {
  TensorIr ir = TensorTraceGraph(std::move(graph)).snapshot();
  return compiler::KarvelMultiOutputProgram::make(std::move(ir), std::move(outputs));
}

}  // namespace karvel::tensor_trace
