#include "compiler/mlx_backend.h"

#include "support/error.h"

namespace karvel::compiler {

const char* const kMlxUnavailableMessage =
    "MLX backend is unavailable: build karvel on macOS with its MLX option enabled to run MLX "
    "plans";

namespace {
[[noreturn]] void unavailable() {
  throw Error(kMlxUnavailableMessage);
}
}  // namespace

void MlxRetainedInputs::replace(std::string_view, DynamicTensor) {
  unavailable();
}

SharedMlxRetainedInputs new_mlx_retained_inputs() {
  return std::make_shared<PoisonLock<MlxRetainedInputs>>("MLX retained input");
}

DynamicTensor MlxBackend::execute(TensorExecutionPlan, TensorValueMap) const {
  unavailable();
}
std::vector<DynamicTensor> MlxBackend::execute_many(TensorExecutionPlan, std::vector<NodeId>,
                                                    TensorValueMap) const {
  unavailable();
}
std::vector<DynamicTensor> MlxBackend::execute_many_with_state(TensorExecutionPlan,
                                                               std::vector<NodeId>, TensorValueMap,
                                                               MlxRetainedInputs&) const {
  unavailable();
}
void MlxBackend::execute_without_output_with_state(TensorExecutionPlan, TensorValueMap,
                                                   MlxRetainedInputs&) const {
  unavailable();
}

MlxAdamPlan MlxAdamPlan::make(TensorExecutionPlan, std::map<std::string, uint64_t, std::less<>>,
                              NameSet, float, float, float, float, uint64_t, uint64_t) {
  unavailable();
}
MlxAdamPlan MlxAdamPlan::with_config(TensorExecutionPlan,
                                     std::map<std::string, uint64_t, std::less<>>, NameSet,
                                     const device_optimizer::DeviceOptimizerConfig&, uint64_t,
                                     uint64_t) {
  unavailable();
}
DynamicTensor MlxAdamPlan::loss(TensorValueMap) {
  unavailable();
}
void MlxAdamPlan::step(TensorValueMap) {
  unavailable();
}
DynamicTensor MlxAdamPlan::parameter(std::string_view) const {
  unavailable();
}
void MlxAdamPlan::set_learning_rate(float) {
  unavailable();
}

}  // namespace karvel::compiler
