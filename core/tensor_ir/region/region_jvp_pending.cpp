// Placeholders for the numeric forward passes of while loops and scans; the
// region plan evaluators replace these bodies.

#include "support/error.h"
#include "tensor_ir/region/region_eval.h"

namespace karvel::tensor_ir {

std::pair<DynamicTensor, DynamicTensor> while_plan_jvp(const TensorWhileExecutionPlan&,
                                                       DynamicTensor, DynamicTensor,
                                                       const TensorValueMap&,
                                                       const TensorValueMap&) {
  throw Error("while loop JVP evaluation is not available");
}
TensorScanEvaluation scan_plan_jvp(const TensorScanExecutionPlan&, DynamicTensor, DynamicTensor,
                                   const TensorValueMap&, const TensorValueMap&) {
  throw Error("scan JVP evaluation is not available");
}

}  // namespace karvel::tensor_ir
