#pragma once
// The MLX backend of this build: MLX is not built in, so every execution,
// retention and training operation fails at once with the MLX-unavailable
// message, after releasing what it was given. Plans are still made for the
// MLX target, so everything before the backend is reached behaves as usual.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/cuda_seam.h"
#include "support/poison_lock.h"
#include "tensor_ir/plan.h"

namespace karvel::compiler {

// "MLX backend is unavailable: ..." (one line).
extern const char* const kMlxUnavailableMessage;

// The inputs a plan keeps on the MLX device between runs; nothing can be
// added to it in this build.
struct MlxRetainedInputs {
  // Always fails with the MLX-unavailable message.
  void replace(std::string_view name, DynamicTensor value);
  // The names held: always none.
  std::vector<std::string> names() const { return {}; }
};
// "MLX retained input lock is poisoned"
using SharedMlxRetainedInputs = std::shared_ptr<PoisonLock<MlxRetainedInputs>>;
SharedMlxRetainedInputs new_mlx_retained_inputs();

// A frozen plan destined for MLX with its retained-input store.
struct MlxPlan {
  TensorExecutionPlan plan;
  SharedMlxRetainedInputs retained;

  size_t node_count() const { return plan.node_count(); }
};

// A backend that runs a frozen plan from named host inputs.
class TensorBackend {
 public:
  virtual ~TensorBackend() = default;
  virtual DynamicTensor execute(TensorExecutionPlan plan, TensorValueMap inputs) const = 0;
};

struct MlxBackend final : TensorBackend {
  DynamicTensor execute(TensorExecutionPlan plan, TensorValueMap inputs) const override;
  std::vector<DynamicTensor> execute_many(TensorExecutionPlan plan, std::vector<NodeId> outputs,
                                          TensorValueMap inputs) const;
  std::vector<DynamicTensor> execute_many_with_state(TensorExecutionPlan plan,
                                                     std::vector<NodeId> outputs,
                                                     TensorValueMap inputs,
                                                     MlxRetainedInputs& retained) const;
  void execute_without_output_with_state(TensorExecutionPlan plan, TensorValueMap inputs,
                                         MlxRetainedInputs& retained) const;
};

// A device Adam training plan on MLX; no value of it can be made here.
class MlxAdamPlan {
 public:
  static MlxAdamPlan make(TensorExecutionPlan plan, std::map<std::string, uint64_t, std::less<>>,
                          NameSet retained, float learning_rate, float beta1, float beta2,
                          float epsilon, uint64_t value_node, uint64_t output_count);
  static MlxAdamPlan with_config(TensorExecutionPlan plan,
                                 std::map<std::string, uint64_t, std::less<>>, NameSet retained,
                                 const device_optimizer::DeviceOptimizerConfig& config,
                                 uint64_t value_node, uint64_t output_count);
  DynamicTensor loss(TensorValueMap inputs);
  void step(TensorValueMap inputs);
  DynamicTensor parameter(std::string_view name) const;
  void set_learning_rate(float learning_rate);

 private:
  MlxAdamPlan() = default;
};

}  // namespace karvel::compiler
