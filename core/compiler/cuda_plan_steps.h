#pragma once
// What the CUDA plan object does with its plan beyond one call: timing
// repeated device runs, and one run followed by an SGD or Adam update of a
// resident parameter with the run's output as the gradient. The run always
// comes first, so a step the plan refuses still ran.

#include <cstdint>
#include <functional>
#include <string>

#include "compiler/cuda_seam.h"

namespace karvel::compiler {

// "CUDA device benchmark iterations must be positive" before `inputs` is
// asked for its values; then one untimed warm-up run, a synchronisation, and
// `iterations` runs without output read-back up to a closing
// synchronisation: the whole interval in seconds.
double benchmark_device(CudaPlan& plan, const std::function<TensorValueMap()>& inputs,
                        uint64_t iterations, const NameSet& retained);

// One run with `parameter` retained and the output read back ("CUDA execution
// did not materialize an output"), then the plan's update of the parameter.
void sgd_step(CudaPlan& plan, const TensorValueMap& inputs, const std::string& parameter,
              float learning_rate, NameSet retained);
void adam_step(CudaPlan& plan, const TensorValueMap& inputs, const std::string& parameter,
               float learning_rate, float beta1, float beta2, float epsilon, NameSet retained);

}  // namespace karvel::compiler
