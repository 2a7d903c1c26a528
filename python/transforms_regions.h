#pragma once
// The helpers every traced region shares: a traced branch with its compiled
// region plan, the input names of a plan, and the two ways of keeping a
// region input that compiling would prune.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {

// A traced region body and the region plan of its output.
struct RegionBranch {
  tensor_trace::TensorTraceResult traced;
  tensor_ir::TensorExecutionPlan plan;
};

// Every input name of the plan, in ascending byte-wise order.
std::vector<std::string> region_input_names(const tensor_ir::TensorExecutionPlan& plan);

// The branch with the region plan of its output.
RegionBranch compile_cpu_region(tensor_trace::TensorTraceResult traced);

// Recompiles the branch so that its plan reads every named input (a node
// equal to the output that depends on each of them); unchanged for none.
void retain_region_inputs(RegionBranch& branch, std::span<const std::string> names);

// The region plan of a loop body's output, made to read the carry input
// `carry_name` even when the body ignores it (loop plans require it).
tensor_ir::TensorExecutionPlan compile_loop_body(const tensor_trace::GraphHandle& graph,
                                                 tensor_ir::NodeId output,
                                                 std::string_view carry_name);

}  // namespace karvel::python
