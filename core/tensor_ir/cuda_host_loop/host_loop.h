#pragma once
// Loops that do not lower to one device kernel run region by region from the
// host. The program generator skips their nodes and the plan validation asks
// whether such a loop can run this way.
//
// The host-driven loop runner is not built yet: no node runs host-driven, and
// every loop is refused with kCudaHostLoopsUnavailable.

#include <optional>
#include <set>

#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/plan.h"

namespace karvel::tensor_ir::host_loop {

extern const char* const kCudaHostLoopsUnavailable;

// The loop nodes (with their whole groups) that run host-driven.
std::set<NodeId> cuda_host_driven_nodes(const TensorExecutionPlan& plan);

// None when the loop node of `op` can run as a host-driven region loop, else
// the refused operation ("loop") and why.
std::optional<cuda::CudaValidationError> validate_cuda_host_loop(const TensorOp& op);

}  // namespace karvel::tensor_ir::host_loop
