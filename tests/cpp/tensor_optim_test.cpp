/*
 * Checks adam_element, which takes coefficients, a flag, a form switch, a parameter, a gradient
 * and two previous moments, and returns the new first and second moments and the updated
 * parameter. coefficients() builds the record used by each test, with only the weight decay
 * varying. The checks use exact equality, so each reference expression repeats the
 * implementation's order of operations, and reordering the arithmetic on either side can change
 * the last bit and fail. The flag is only ever set to true, never cleared, when a divisor is zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "optim/adam_element.h"

namespace karvel::device_optimizer {
namespace {

AdamCoefficients coefficients(double weight_decay) {
  return {0.001, 0.9, 0.999, 1.0 - 0.9, 1.0 - 0.999, 1e-8, 1.0 - 0.9, 1.0 - 0.999, weight_decay};
}

TEST(AdamElement, PlainFormOperationOrder) {
  bool flag = false;
  const auto c = coefficients(0.0);
  // The gradient is 0.5 and the previous moments are 0.1 and 0.01. The true argument picks the
  // plain form.
  const AdamElement e = adam_element(c, flag, true, 1.0, 0.5, 0.1, 0.01);
  const double m = 0.9 * 0.1 + (1.0 - 0.9) * 0.5;
  // In the plain form the gradient is multiplied in twice, as ((1-b2)*g)*g. The decoupled form
  // squares it first, as (1-b2)*(g*g).
  const double v = 0.999 * 0.01 + ((1.0 - 0.999) * 0.5) * 0.5;
  const double d = std::sqrt(v / c.correction2) + c.epsilon;
  EXPECT_EQ(e.first, m);
  EXPECT_EQ(e.second, v);
  EXPECT_EQ(e.parameter, 1.0 - (0.001 * (m / c.correction1)) / d);
  EXPECT_FALSE(flag);
}

TEST(AdamElement, DecoupledFormDecayOnlyWhenNonzero) {
  bool flag = false;
  const double inf = std::numeric_limits<double>::infinity();
  // With zero decay an infinite parameter passes through. With decay 0.01 the decay term is still
  // computed, and inf minus the product on inf gives NaN, so the decay term is skipped exactly
  // when the decay is zero.
  EXPECT_EQ(adam_element(coefficients(0.0), flag, false, inf, 0.5, 0.0, 0.0).parameter, inf);
  EXPECT_TRUE(
      std::isnan(adam_element(coefficients(0.01), flag, false, inf, 0.5, 0.0, 0.0).parameter));
  const AdamElement decayed = adam_element(coefficients(0.01), flag, false, 2.0, 0.5, 0.0, 0.0);
  const double m = 0.9 * 0.0 + (1.0 - 0.9) * 0.5;
  const double v = 0.999 * 0.0 + (1.0 - 0.999) * (0.5 * 0.5);
  const double u = (m / (1.0 - 0.9)) / (std::sqrt(v / (1.0 - 0.999)) + 1e-8);
  EXPECT_EQ(decayed.parameter, 2.0 - (0.01 * 2.0 + u) * 0.001);
  EXPECT_FALSE(flag);
}

TEST(AdamElement, FlagIsStickyAndSetByAnyZeroDivisor) {
  bool flag = false;
  AdamCoefficients c = coefficients(0.0);
  c.epsilon = 0.0;
  // With epsilon 0 and a zero gradient, the denominator sqrt(0)+0 is 0, so the flag is set.
  adam_element(c, flag, false, 1.0, 0.0, 0.0, 0.0);
  EXPECT_TRUE(flag);
  // A healthy later call leaves the flag true, which shows it is sticky.
  adam_element(coefficients(0.0), flag, false, 1.0, 0.5, 0.0, 0.0);
  EXPECT_TRUE(flag);
  bool other = false;
  c = coefficients(0.0);
  // A negative zero counts as a zero divisor too.
  c.correction1 = -0.0;
  adam_element(c, other, true, 1.0, 0.5, 0.0, 0.0);
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace karvel::device_optimizer
