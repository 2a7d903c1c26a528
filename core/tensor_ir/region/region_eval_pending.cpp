// Placeholders for the host evaluation of region plans; the region plan
// evaluators replace these bodies.

#include "support/error.h"
#include "tensor_ir/region/region_eval.h"

namespace karvel::tensor_ir {

namespace {
// Marked noreturn, so callers need no return statement after it. The message is the argument
// followed by " is not available", for example "scan evaluation is not available".
[[noreturn]] void unavailable(const char* what) {
  throw Error(std::string(what) + " is not available");
}
}  // namespace

// Each service below ignores its arguments and throws karvel::Error naming the loop kind and mode
// requested.
DynamicTensor evaluate_while_plan(const TensorWhileExecutionPlan&, DynamicTensor,
                                  const TensorValueMap&) {
  unavailable("while loop evaluation");
}
DynamicTensor evaluate_fori_plan(const TensorForiExecutionPlan&, DynamicTensor,
                                 const TensorValueMap&) {
  unavailable("fori loop evaluation");
}
// Covers only the symbolic forward pass. The numeric while, scan and runtime services are not
// defined here.
std::pair<DynamicTensor, DynamicTensor> fori_plan_jvp(const TensorForiExecutionPlan&, DynamicTensor,
                                                      DynamicTensor, const TensorValueMap&,
                                                      const TensorValueMap&) {
  unavailable("fori loop JVP evaluation");
}
std::pair<DynamicTensor, TensorForiVjpEvaluation> fori_plan_value_and_vjp(
    const TensorForiExecutionPlan&, DynamicTensor, const TensorValueMap&, DynamicTensor) {
  unavailable("fori loop VJP evaluation");
}
// Forward-over-reverse for fori loops; the scan variant below takes two more cotangent pairs.
TensorForiVjpJvpEvaluation fori_vjp_jvp_plan_jvp(const TensorForiVjpJvpExecutionPlan&,
                                                 DynamicTensor, DynamicTensor,
                                                 const TensorValueMap&, const TensorValueMap&,
                                                 DynamicTensor, DynamicTensor) {
  unavailable("fori loop VJP JVP evaluation");
}
TensorScanEvaluation evaluate_scan_plan(const TensorScanExecutionPlan&, DynamicTensor,
                                        const TensorValueMap&) {
  unavailable("scan evaluation");
}
TensorScanVjpEvaluation scan_plan_vjp(const TensorScanExecutionPlan&, DynamicTensor,
                                      const TensorValueMap&, DynamicTensor, DynamicTensor) {
  unavailable("scan VJP evaluation");
}
// Has the same signature as the scan forward-over-reverse service in region_eval.cpp.
TensorForiVjpJvpEvaluation scan_vjp_jvp_plan_jvp(const TensorScanVjpJvpExecutionPlan&,
                                                 DynamicTensor, DynamicTensor,
                                                 const TensorValueMap&, const TensorValueMap&,
                                                 DynamicTensor, DynamicTensor, DynamicTensor,
                                                 DynamicTensor) {
  unavailable("scan VJP JVP evaluation");
}

}  // namespace karvel::tensor_ir
