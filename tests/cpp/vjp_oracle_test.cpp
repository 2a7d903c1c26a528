// Symbolic reverse mode over the oracle table: the gradients of the built
// graph, evaluated, against central differences; then forward over reverse
// against differences of the gradients.

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

constexpr const char* kCotangent = "__oracle_cotangent";

TensorValueMap symbolic_gradients(const oracle::OracleCase& c, const DynamicTensor& cotangent) {
  SymbolicVjp vjp = c.graph.symbolic_vjp(c.output, kCotangent);
  std::vector<NodeId> outputs;
  for (const auto& [name, id] : vjp.gradients) outputs.push_back(id);
  TensorValueMap inputs = c.point;
  inputs.insert_or_assign(kCotangent, cotangent);
  std::vector<DynamicTensor> values = oracle::evaluate_many(vjp.graph, outputs, inputs);
  TensorValueMap out;
  size_t i = 0;
  for (const auto& [name, id] : vjp.gradients) out.insert_or_assign(name, values[i++]);
  return out;
}

TEST(VjpOracle, GradientsMatchCentralDifferences) {
  oracle::expect_vjp_road_matches_differences("symbolic VJP", symbolic_gradients);
}

TEST(VjpOracle, ForwardOverReverseMatchesDifferencesOfTheGradients) {
  auto second = [](const oracle::OracleCase& c, const DynamicTensor& cotangent,
                   const TensorValueMap& directions) {
    SymbolicVjp vjp = c.graph.symbolic_vjp(c.output, kCotangent);
    std::vector<NodeId> gradients;
    std::map<std::string, std::string, std::less<>> tangent_names;
    for (const auto& [name, id] : vjp.gradients) {
      gradients.push_back(id);
      tangent_names.emplace(name, name + "__tangent");
    }
    SymbolicJvp jvp = vjp.graph.symbolic_jvp_many_with_tangent_inputs(gradients, tangent_names);
    TensorValueMap inputs = c.point;
    inputs.insert_or_assign(kCotangent, cotangent);
    for (const auto& [name, direction] : directions) {
      inputs.insert_or_assign(name + "__tangent", direction);
    }
    std::vector<DynamicTensor> values =
        oracle::evaluate_many(jvp.graph, jvp.tangent_outputs, inputs);
    TensorValueMap out;
    size_t i = 0;
    for (const auto& [name, id] : vjp.gradients) out.insert_or_assign(name, values[i++]);
    return out;
  };
  oracle::expect_second_order_road_matches_differences("symbolic JVP of VJP", second,
                                                       symbolic_gradients);
}

}  // namespace
}  // namespace karvel::tensor_ir
