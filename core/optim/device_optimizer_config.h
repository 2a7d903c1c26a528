#pragma once
// The settings of the device optimizers: SGD, or Adam (AdamW when the weight
// decay is not zero), with optional global-norm clipping. All float64.

#include <cstdint>
#include <optional>

namespace karvel::device_optimizer {

enum class DeviceOptimizerKind : uint8_t { Sgd = 0, Adam = 1 };

struct DeviceOptimizerConfig {
  DeviceOptimizerKind kind = DeviceOptimizerKind::Adam;
  double learning_rate = 0.0;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double epsilon = 1e-8;
  double weight_decay = 0.0;
  std::optional<double> clip_norm;

  // Throws Error with the first rule broken, in this order: the learning
  // rate, the clip norm, then (Adam only) the betas, epsilon, weight decay.
  void validate() const;
};

}  // namespace karvel::device_optimizer
