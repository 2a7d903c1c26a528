// The numeric roads as columns of the shared derivative oracle: numeric
// reverse and forward mode against central differences, and the hyper-dual
// evaluator's mixed term against differences of the numeric gradients.

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/numeric.h"

namespace karvel::tensor_ir {
namespace {

TensorValueMap numeric_gradients(const oracle::OracleCase& c, const DynamicTensor& cotangent) {
  return c.graph.vjp(c.output, c.point, cotangent);
}

// Custom rules are applied by the symbolic transforms only.
bool without_custom_rule(const oracle::OracleCase& c) {
  return !c.has("custom_rule");
}

TEST(NumericOracle, ReverseModeMatchesCentralDifferences) {
  oracle::expect_vjp_road_matches_differences("numeric VJP", numeric_gradients,
                                              without_custom_rule);
}

TEST(NumericOracle, ForwardModeMatchesCentralDifferences) {
  oracle::expect_jvp_road_matches_differences(
      "numeric JVP",
      [](const oracle::OracleCase& c, const TensorValueMap& directions) {
        return c.graph.jvp(c.output, c.point, directions).second;
      },
      without_custom_rule);
}

TEST(NumericOracle, HyperDualMatchesDifferencesOfTheGradients) {
  // Component k of the derivative of the gradient along the directions is
  // <cotangent, f''[directions, e_k]>: one hyper-dual evaluation per input
  // element, with the second direction one-hot on that element.
  auto second = [](const oracle::OracleCase& c, const DynamicTensor& cotangent,
                   const TensorValueMap& directions) {
    TensorValueMap out;
    for (const auto& [name, value] : c.point) {
      const uint64_t n = value.element_count();
      std::vector<double> column(n);
      for (uint64_t k = 0; k < n; ++k) {
        TensorValueMap basis;
        basis.insert_or_assign(name, DynamicTensor::one_hot(value.shape(), k));
        const MixedTangent m = c.graph.evaluate_mixed(c.output, c.point, directions, basis);
        column[k] = m.mixed.mul(cotangent).sum_all().storage().get(0);
      }
      out.insert_or_assign(name, DynamicTensor(value.shape(), std::move(column)));
    }
    return out;
  };
  // The hyper-dual evaluator has no mixed rule for conditionals and scans.
  oracle::expect_second_order_road_matches_differences(
      "hyper-dual", second, numeric_gradients, [](const oracle::OracleCase& c) {
        return without_custom_rule(c) && !c.has("region:cond") && !c.has("region:scan");
      });
}

}  // namespace
}  // namespace karvel::tensor_ir
