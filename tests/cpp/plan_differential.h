#pragma once
// The differential check of plan evaluation: every road that evaluates a
// graph must give the same bits. Other test files add their own graphs by
// calling this function.

#include <span>

#include "tensor_ir/plan.h"

namespace karvel::tensor_ir::plan_testing {

// Compiles `graph` for `outputs` and checks, output by output, that the
// fused plan, the same plan without fusion (release and keep-all modes) and
// node-by-node evaluation of the source graph agree bit for bit (dtype,
// shape, every element's bits). Reports through GoogleTest expectations.
void expect_same_bits_on_every_road(const TensorIr& graph, std::span<const NodeId> outputs,
                                    const TensorValueMap& inputs);

}  // namespace karvel::tensor_ir::plan_testing
