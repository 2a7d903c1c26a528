#pragma once
// Steps shared by the recorders: building the result tracer and lining up
// batched and unbatched operands of one operation.

#include <initializer_list>
#include <vector>

#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace::detail {

// A tracer of `id` in `like`'s graph with the given batch axis; its shape is
// read back from the graph.
inline TraceTensor result_tracer(const TensorIr& ir, const TraceTensor& like, NodeId id,
                                 std::optional<uint64_t> batch_axis) {
  return TraceTensor{batch_axis, ir.node_shape(id), like.graph, id};
}

// The node ids of operands of one broadcasting operation, with the batched
// ones reshaped so that their batch axis lines up: a batched operand whose
// per-example rank is below that of another operand gets unit axes after its
// batch axis ([B, 3] against an unbatched [2, 3] becomes [B, 1, 3]), so that
// unbatched operands broadcast against the per-example axes only and never
// against the batch axis. Operands of different batch axes are left alone
// (the caller reports the conflict).
std::vector<NodeId> aligned_operands(TensorIr& ir,
                                     std::initializer_list<const TraceTensor*> operands);

// Both tracers in one graph: themselves, or lifted into the innermost of their traces.
std::pair<TraceTensor, TraceTensor> common_graph(const TraceTensor& a, const TraceTensor& b);

}  // namespace karvel::tensor_trace::detail
