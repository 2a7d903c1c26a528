#pragma once
// One call of a data-parallel value and gradient: the inputs checked against
// their declared full shapes, every mapped input split along axis 0 into one
// contiguous shard per replica (other inputs shared whole), the loss seed
// bound, the replicas run and all-reduced by the plan, and the loss and the
// parameter gradients picked out of the reduced outputs by position.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "compiler/cuda_seam.h"
#include "support/poison_lock.h"

namespace karvel::compiler {

using ShapeMap = std::map<std::string, tensor_ir::Shape, std::less<>>;
using SharedTiming = std::shared_ptr<PoisonLock<std::optional<CudaDataParallelTiming>>>;

struct CudaDataParallelValueAndGrad {
  std::shared_ptr<CudaDataParallelPlan> plan;
  std::string cotangent_name;
  // The phase durations of the last successful call.
  SharedTiming last_timing;
  ShapeMap input_shapes;  // full, unsharded shapes
  NameSet mapped_input_names;
  NodeId loss_output = 0;
  GradientNodes gradient_outputs;
  tensor_ir::TensorReplicaReduction reduction = tensor_ir::TensorReplicaReduction::Mean;

  // "CUDA data-parallel value-and-grad expects exactly input shapes {}"
  // before any device work; the plan's messages; the defensive messages on
  // outputs that are not there; "CUDA data-parallel timing lock is poisoned".
  std::pair<DynamicTensor, TensorValueMap> call(const TensorValueMap& inputs) const;
  std::optional<CudaDataParallelTiming> timing() const;
};

SharedTiming new_data_parallel_timing();

}  // namespace karvel::compiler
