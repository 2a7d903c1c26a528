#include "optim/device_optimizer_config.h"

#include <cmath>

#include "support/error.h"

namespace karvel::device_optimizer {

void DeviceOptimizerConfig::validate() const {
  // Every comparison is written so that NaN fails it.
  if (!(std::isfinite(learning_rate) && learning_rate >= 0.0)) {
    throw Error("device optimizer learning_rate must be finite and nonnegative");
  }
  if (clip_norm && !(std::isfinite(*clip_norm) && *clip_norm > 0.0)) {
    throw Error("device optimizer clip_norm must be positive and finite");
  }
  if (kind == DeviceOptimizerKind::Sgd) return;
  if (!(beta1 >= 0.0 && beta1 < 1.0 && beta2 >= 0.0 && beta2 < 1.0)) {
    throw Error("device Adam beta1 and beta2 must be in [0, 1)");
  }
  if (!(std::isfinite(epsilon) && epsilon > 0.0)) {
    throw Error("device Adam epsilon must be positive and finite");
  }
  if (!(std::isfinite(weight_decay) && weight_decay >= 0.0)) {
    throw Error("device AdamW weight_decay must be finite and nonnegative");
  }
}

}  // namespace karvel::device_optimizer
