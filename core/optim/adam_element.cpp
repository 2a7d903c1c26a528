#include "optim/adam_element.h"

#include <cmath>

namespace karvel::device_optimizer {

AdamElement adam_element(const AdamCoefficients& c, bool& division_by_zero, bool plain, double p,
                         double g, double m, double v) {
  double first = 0.0;
  double second = 0.0;
  double denominator = 0.0;
  double updated = 0.0;
  if (plain) {
    first = c.beta1 * m + (1.0 - c.beta1) * g;
    second = c.beta2 * v + ((1.0 - c.beta2) * g) * g;
    denominator = std::sqrt(second / c.correction2) + c.epsilon;
    updated = p - (c.learning_rate * (first / c.correction1)) / denominator;
  } else {
    first = c.beta1 * m + c.one_minus_beta1 * g;
    second = c.beta2 * v + c.one_minus_beta2 * (g * g);
    denominator = std::sqrt(second / c.correction2) + c.epsilon;
    double step = (first / c.correction1) / denominator;
    if (c.weight_decay != 0.0) step = c.weight_decay * p + step;  // NaN counts as nonzero
    updated = p - step * c.learning_rate;
  }
  division_by_zero =
      division_by_zero || c.correction1 == 0.0 || c.correction2 == 0.0 || denominator == 0.0;
  return {updated, first, second};
}

}  // namespace karvel::device_optimizer
