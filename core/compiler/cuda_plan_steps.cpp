#include "compiler/cuda_plan_steps.h"

#include <chrono>

#include "support/error.h"

namespace karvel::compiler {
namespace {

void run_for_step(CudaPlan& plan, const TensorValueMap& inputs, const std::string& parameter,
                  NameSet& retained) {
  retained.insert(parameter);
  if (!plan.execute_retaining_inner(inputs, retained, true)) {
    throw Error("CUDA execution did not materialize an output");
  }
}

}  // namespace

double benchmark_device(CudaPlan& plan, const std::function<TensorValueMap()>& inputs,
                        uint64_t iterations, const NameSet& retained) {
  if (iterations == 0) throw Error("CUDA device benchmark iterations must be positive");
  const TensorValueMap values = inputs();
  plan.execute_retaining_without_output(values, retained);  // warm-up, not timed
  plan.synchronize();
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < iterations; ++i) plan.execute_retaining_inner(values, retained, false);
  plan.synchronize();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9;
}

void sgd_step(CudaPlan& plan, const TensorValueMap& inputs, const std::string& parameter,
              float learning_rate, NameSet retained) {
  run_for_step(plan, inputs, parameter, retained);
  plan.sgd_step_input_from_output(parameter, learning_rate);
}

void adam_step(CudaPlan& plan, const TensorValueMap& inputs, const std::string& parameter,
               float learning_rate, float beta1, float beta2, float epsilon, NameSet retained) {
  run_for_step(plan, inputs, parameter, retained);
  plan.adam_step_input_from_output(parameter, learning_rate, beta1, beta2, epsilon);
}

}  // namespace karvel::compiler
