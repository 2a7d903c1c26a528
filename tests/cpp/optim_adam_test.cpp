// The host Adam optimizer and the element update it shares, against an
// independent float64 re-derivation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "optim/adam.h"
#include "optim/adam_element.h"
#include "test_util.h"

namespace karvel::optim {
namespace {

using karvel::testing::error_message;
using tensor_ir::TensorDType;

TEST(HostAdam, HyperparameterRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string message = "Adam hyperparameters must be positive and betas must be in [0, 1)";
  struct Case {
    double lr, b1, b2, eps;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{1e-3, 0.9, 0.999, 1e-8, true},
                                         {0.0, 0.9, 0.999, 1e-8, false},
                                         {1e-3, 1.0, 0.999, 1e-8, false},
                                         {1e-3, 0.9, -0.1, 1e-8, false},
                                         {1e-3, 0.9, 0.999, 0.0, false},
                                         {nan, 0.9, 0.999, 1e-8, false},
                                         {1e-3, nan, 0.999, 1e-8, false},
                                         {1e-3, 0.0, 0.0, 1e-8, true},
                                         {inf, 0.9, 0.999, inf, true}}) {
    EXPECT_EQ(error_message([&] { HostAdam(c.lr, c.b1, c.b2, c.eps); }),
              c.ok ? "<no error>" : message)
        << c.lr << " " << c.b1 << " " << c.b2 << " " << c.eps;
  }
}

TEST(HostAdam, IntegerPowerIsBinaryExponentiation) {
  // 0.999^t by the runtime's rule: squarings interleaved with products.
  for (int32_t t : {0, 1, 2, 3, 7, 10, 1000}) {
    double r = 1.0, a = 0.999;
    for (int32_t e = t;; a *= a) {
      if (e & 1) r *= a;
      e /= 2;
      if (e == 0) break;
    }
    EXPECT_EQ(HostAdam::integer_power(0.999, t), r) << t;
  }
  EXPECT_EQ(HostAdam::integer_power(2.0, -2), 0.25);
}

TEST(HostAdam, ThreeStepsMatchARederivation) {
  HostAdam adam(0.01, 0.9, 0.999, 1e-8);
  std::vector<double> p = {1.0, -2.0, 0.5};
  std::vector<double> m(3, 0.0), v(3, 0.0);
  const std::vector<std::vector<double>> gradients = {
      {0.5, -1.0, 0.25}, {0.1, 0.2, -0.3}, {-0.7, 0.0, 1.5}};
  for (int t = 1; t <= 3; ++t) {
    const auto& g = gradients[t - 1];
    DynamicTensor parameter({3}, p);
    AdamEntry entry{"w", parameter, DynamicTensor({3}, g)};
    adam.check(entry);
    auto result = adam.step({entry});
    const double c1 = 1.0 - HostAdam::integer_power(0.9, t);
    const double c2 = 1.0 - HostAdam::integer_power(0.999, t);
    for (size_t i = 0; i < 3; ++i) {
      m[i] = 0.9 * m[i] + (1.0 - 0.9) * g[i];
      v[i] = 0.999 * v[i] + ((1.0 - 0.999) * g[i]) * g[i];
      p[i] = p[i] - (0.01 * (m[i] / c1)) / (std::sqrt(v[i] / c2) + 1e-8);
    }
    EXPECT_EQ(result.at("w").data().into_vec(), p) << "step " << t;
  }
  EXPECT_EQ(adam.step_count(), 3u);
}

TEST(HostAdam, FirstStepFromTheDefaults) {
  HostAdam adam(1e-3, 0.9, 0.999, 1e-8);
  auto result = adam.step({AdamEntry{"p", DynamicTensor({}, {1.0}), DynamicTensor({}, {0.5})}});
  EXPECT_EQ(result.at("p").data()[0], 1.0 - (0.001 * 0.5) / 0.50000001);
}

TEST(HostAdam, ChecksAndDtypes) {
  HostAdam adam(0.1, 0.9, 0.999, 1e-8);
  AdamEntry mismatched{"w", DynamicTensor({3}, {1, 2, 3}), DynamicTensor({1, 3}, {1, 2, 3})};
  EXPECT_EQ(error_message([&] { adam.check(mismatched); }),
            "gradient shape does not match parameter \"w\"");

  // A float32 parameter comes back float32, rounded from the float64 result.
  AdamEntry single{"w", DynamicTensor::from_f32({3}, {1, 2, 3}), DynamicTensor({3}, {1, 1, 1})};
  auto result = adam.step({single});
  EXPECT_EQ(result.at("w").dtype(), TensorDType::F32);
  EXPECT_EQ(result.at("w").data()[0],
            static_cast<double>(static_cast<float>(1.0 - (0.1 * 1.0) / (1.0 + 1e-8))));

  // Moments are keyed by name: a 4-element tensor under the same name is refused,
  // a reshaped tensor of 3 elements continues.
  AdamEntry grown{"w", DynamicTensor({4}, {1, 2, 3, 4}), DynamicTensor({4}, {1, 1, 1, 1})};
  EXPECT_EQ(error_message([&] { adam.check(grown); }), "parameter shape changed for \"w\"");
  AdamEntry reshaped{"w", DynamicTensor({3, 1}, {1, 2, 3}), DynamicTensor({3, 1}, {0, 0, 0})};
  EXPECT_EQ(error_message([&] { adam.check(reshaped); }), "<no error>");
}

// The plain form recomputes 1 - beta from the betas; the decoupled form
// reads the one_minus fields. Fields that disagree tell the two apart.
TEST(AdamElementForms, OneMinusFieldsReadOnlyByTheDecoupledForm) {
  device_optimizer::AdamCoefficients c{0.1, 0.5, 0.75, 0.25, 0.125, 1e-8, 0.5, 0.25, 0.0};
  bool flag = false;
  auto plain = device_optimizer::adam_element(c, flag, true, 1.0, 2.0, 0.0, 0.0);
  EXPECT_EQ(plain.first, (1.0 - 0.5) * 2.0);
  EXPECT_EQ(plain.second, ((1.0 - 0.75) * 2.0) * 2.0);
  auto decoupled = device_optimizer::adam_element(c, flag, false, 1.0, 2.0, 0.0, 0.0);
  EXPECT_EQ(decoupled.first, 0.25 * 2.0);
  EXPECT_EQ(decoupled.second, 0.125 * (2.0 * 2.0));
  EXPECT_FALSE(flag);
  c.correction2 = 0.0;
  device_optimizer::adam_element(c, flag, true, 1.0, 2.0, 0.0, 0.0);
  EXPECT_TRUE(flag);
}

// Both forms against a re-derivation written from the update rules, over
// values where a different grouping of the same operations changes the bits;
// the grouping the rules fix is then the only one that passes.
TEST(AdamElementForms, ExactOperationOrderOverManyValues) {
  std::mt19937_64 random(17);
  std::uniform_real_distribution<double> value(-3.0, 3.0);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  int regrouped_differs = 0;
  for (int i = 0; i < 2000; ++i) {
    const double b1 = unit(random), b2 = unit(random), lr = unit(random), eps = 1e-3 * unit(random);
    const double w = i % 3 == 0 ? 0.0 : unit(random);
    const double c1 = 1.0 - b1 * b1, c2 = 1.0 - b2 * b2;
    // one_minus fields that are not 1 - beta: only the decoupled form reads them.
    const double omb1 = unit(random), omb2 = unit(random);
    const device_optimizer::AdamCoefficients c{lr, b1, b2, omb1, omb2, eps, c1, c2, w};
    const double p = value(random), g = value(random), m = value(random);
    const double v = std::abs(value(random));
    bool flag = false;

    const auto plain = device_optimizer::adam_element(c, flag, true, p, g, m, v);
    const double pm = b1 * m + (1.0 - b1) * g;
    const double pv = b2 * v + ((1.0 - b2) * g) * g;
    EXPECT_EQ(plain.first, pm);
    EXPECT_EQ(plain.second, pv);
    EXPECT_EQ(plain.parameter, p - (lr * (pm / c1)) / (std::sqrt(pv / c2) + eps));
    if (b2 * v + (1.0 - b2) * (g * g) != pv) ++regrouped_differs;

    const auto decoupled = device_optimizer::adam_element(c, flag, false, p, g, m, v);
    const double dm = b1 * m + omb1 * g;
    const double dv = b2 * v + omb2 * (g * g);
    double u = (dm / c1) / (std::sqrt(dv / c2) + eps);
    if (w != 0.0) u = w * p + u;
    EXPECT_EQ(decoupled.first, dm);
    EXPECT_EQ(decoupled.second, dv);
    EXPECT_EQ(decoupled.parameter, p - u * lr);
    EXPECT_FALSE(flag);
  }
  EXPECT_GT(regrouped_differs, 0);

  // A NaN weight decay counts as not zero: the decay term is added.
  device_optimizer::AdamCoefficients c{
      0.1, 0.9, 0.999, 0.1, 0.001, 1e-8, 0.1, 0.001, std::numeric_limits<double>::quiet_NaN()};
  bool flag = false;
  EXPECT_TRUE(
      std::isnan(device_optimizer::adam_element(c, flag, false, 1.0, 0.0, 0.0, 0.0).parameter));
}

}  // namespace
}  // namespace karvel::optim
