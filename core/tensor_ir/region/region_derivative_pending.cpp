// Placeholders for the derivative plans that differentiate a loop body with
// the symbolic transforms; they are replaced once those transforms exist.

#include "support/error.h"
#include "tensor_ir/region/region_plans.h"

namespace karvel::tensor_ir {

TensorRegionVjpPlan TensorRegionVjpPlan::create(const TensorExecutionPlan&, std::span<const NodeId>,
                                                const TensorCaptureShapes&, std::string_view) {
  throw Error("symbolic VJP transform is not available");
}

TensorRegionJvpPlan TensorRegionJvpPlan::create(const TensorExecutionPlan&, NodeId, TensorNameMap) {
  throw Error("symbolic JVP transform is not available");
}

TensorForiVjpJvpExecutionPlan TensorForiVjpJvpExecutionPlan::create(TensorForiExecutionPlan,
                                                                    const std::string&) {
  throw Error("symbolic VJP transform is not available");
}

TensorScanVjpJvpExecutionPlan TensorScanVjpJvpExecutionPlan::create(TensorScanExecutionPlan,
                                                                    const std::string&) {
  throw Error("symbolic VJP transform is not available");
}

}  // namespace karvel::tensor_ir
