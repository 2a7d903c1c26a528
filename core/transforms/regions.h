#pragma once
// Control flow traced into a graph, without Python objects: the inputs of a
// region body graph, the compilation of bodies into region plans (keeping
// inputs that compiling would prune), the batch admission of the bounded
// loops, the capture bindings, and the appending of region nodes to the
// parent graph. The callables are traced by python/transforms_regions.cpp
// and python/transforms_cond.cpp.
//
// Every failure throws karvel::Error (ValueError at the Python boundary).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::transforms {

using tensor_ir::NodeId;
using tensor_ir::Shape;
using tensor_ir::TensorExecutionPlan;
using tensor_trace::GraphHandle;
using tensor_trace::TensorTraceGraph;
using tensor_trace::TensorTraceResult;
using tensor_trace::TraceTensor;

// A traced region body and the region plan of its output.
struct RegionBranch {
  TensorTraceResult traced;
  TensorExecutionPlan plan;
};

// Every input name of the plan, in ascending byte-wise order.
std::vector<std::string> region_input_names(const TensorExecutionPlan& plan);

// The branch with the region plan of its output.
RegionBranch compile_cpu_region(TensorTraceResult traced);

// Recompiles the branch so that its plan reads every named input (a node
// equal to the output that depends on each of them); unchanged for none.
void retain_region_inputs(RegionBranch& branch, std::span<const std::string> names);

// The region plan of a loop body's output, made to read the carry input
// `carry_name` even when the body ignores it (loop plans require it).
TensorExecutionPlan compile_loop_body(const GraphHandle& graph, NodeId output,
                                      std::string_view carry_name);

// ---- conditional ----

// One spec per operand, "__karvel_cond_capture_{i}".
std::vector<tensor_trace::TensorInputSpec> cond_branch_specs(std::span<const TraceTensor> operands);
// The checks made before any branch is traced: a scalar predicate, no
// vmapped operand, one graph.
void admit_cond(const TraceTensor& predicate, std::span<const TraceTensor> operands);
// Joins the two traced branches into one region node of the predicate's graph.
TraceTensor append_cond(const TraceTensor& predicate, std::span<const TraceTensor> operands,
                        TensorTraceResult on_true, TensorTraceResult on_false);

// ---- scan and fori regions ----

struct BoundedLoop {
  const char* function;  // "tensor_scan_region" or "tensor_fori_loop_region"
  const char* carry;     // the carry input name
  const char* index;     // the index input name
  const char* capture;   // the prefix of the operand inputs
};
extern const BoundedLoop kScanRegion;
extern const BoundedLoop kForiRegion;

// The batch-axis rules of the bounded loops and the one-graph test.
void admit_bounded_loop(const BoundedLoop& loop, const TraceTensor& init,
                        std::span<const TraceTensor> operands);
// The body graph's inputs, in the order the body receives them: index,
// carry, then one per operand (batched where the value is).
std::vector<TraceTensor> add_bounded_loop_inputs(const BoundedLoop& loop,
                                                 const TensorTraceGraph& body,
                                                 const TraceTensor& init,
                                                 std::span<const TraceTensor> operands);
// "{function} body changed carry shape from {} to {}"
void require_carry_shape(std::string_view function, const Shape& init, const Shape& next);

// The scan body plan (next carry, output), the carry kept as an input.
TensorExecutionPlan compile_scan_body(const GraphHandle& body, NodeId next_carry, NodeId output);
// Appends the two scan nodes (and, for a batched carry, the transpose that
// keeps the batch in front); returns (final carry, stacked outputs).
std::pair<TraceTensor, TraceTensor> append_scan(uint64_t lower, uint64_t upper,
                                                const TraceTensor& init,
                                                std::span<const TraceTensor> operands,
                                                TensorExecutionPlan body);
TraceTensor append_fori(uint64_t lower, uint64_t upper, const TraceTensor& init,
                        std::span<const TraceTensor> operands, TensorExecutionPlan body);

// ---- while region ----

// "the tensor_vmap_* helpers cannot batch a while_loop; ..." and the
// one-graph test.
void admit_while(const TraceTensor& init, std::span<const TraceTensor> operands);
// The body graph's inputs: the carry, then one per operand.
std::vector<TraceTensor> add_while_inputs(const TensorTraceGraph& body, const TraceTensor& init,
                                          std::span<const TraceTensor> operands);
TraceTensor append_while(const TraceTensor& init, std::span<const TraceTensor> operands,
                         const TensorTraceResult& predicate, const TensorTraceResult& body);

}  // namespace karvel::transforms
