#pragma once
// The host Adam optimizer: float64 moments kept per parameter name, one
// element update per parameter element (adam_element, plain form), new
// parameter values in the parameter's dtype. A step validates every entry
// before it changes anything.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::optim {

using tensor_ir::DynamicTensor;

// One parameter of a step and its gradient.
struct AdamEntry {
  std::string name;
  DynamicTensor parameter;
  DynamicTensor gradient;
};

class HostAdam {
 public:
  // "Adam hyperparameters must be positive and betas must be in [0, 1)"
  HostAdam(double learning_rate, double beta1, double beta2, double epsilon);

  // The checks of one entry, without changing anything: "gradient shape does
  // not match parameter {}", "parameter shape changed for {}".
  void check(const AdamEntry& entry) const;
  // Counts the step and updates every (already checked) entry in order; the
  // new values by name.
  std::map<std::string, DynamicTensor, std::less<>> step(const std::vector<AdamEntry>& entries);

  uint64_t step_count() const noexcept { return step_; }

  // base^exponent by binary exponentiation, as the C runtime's integer power.
  static double integer_power(double base, int32_t exponent);

 private:
  double learning_rate_;
  double beta1_;
  double beta2_;
  double epsilon_;
  uint64_t step_ = 0;
  std::map<std::string, std::pair<std::vector<double>, std::vector<double>>, std::less<>> moments_;
};

}  // namespace karvel::optim
