// Symbolic forward mode over the oracle table: the tangent of the built
// graph, evaluated, against central differences along random directions.

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "tensor_ir/jvp.h"

namespace karvel::tensor_ir {
namespace {

TEST(JvpOracle, TangentsMatchCentralDifferences) {
  auto road = [](const oracle::OracleCase& c, const TensorValueMap& directions) {
    std::map<std::string, std::string, std::less<>> tangent_names;
    for (const auto& [name, value] : c.point) tangent_names.emplace(name, name + "__tangent");
    auto [graph, value, tangent] =
        c.graph.symbolic_jvp_with_tangent_inputs(c.output, tangent_names);
    TensorValueMap inputs = c.point;
    for (const auto& [name, direction] : directions) {
      inputs.insert_or_assign(name + "__tangent", direction);
    }
    return oracle::evaluate(graph, tangent, inputs);
  };
  oracle::expect_jvp_road_matches_differences("symbolic JVP", road);
}

}  // namespace
}  // namespace karvel::tensor_ir
