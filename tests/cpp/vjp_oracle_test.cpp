// Symbolic reverse mode over the oracle table: the gradients of the built
// graph, evaluated, against central differences; then forward over reverse
// against differences of the gradients.

#include <optional>

#include <gtest/gtest.h>

#include "derivative_oracle.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {
namespace {

// Name of the extra input that carries the output cotangent, bound next to the case's point
// inputs.
constexpr const char* kCotangent = "__oracle_cotangent";

// Builds the VJP of the case output with a named cotangent input and evaluates every gradient in
// one pass. It maps each value back to its input name. Both loops walk the same unchanged
// gradients container, so values[i] lines up with the i-th name.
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
  // The oracle compares these gradients with central differences over its table of cases.
  oracle::expect_vjp_road_matches_differences("symbolic VJP", symbolic_gradients);
}

TEST(VjpOracle, ForwardOverReverseMatchesDifferencesOfTheGradients) {
  // Forward over reverse: each gradient is differentiated with a tangent input named after its
  // input with the suffix __tangent. The tangent outputs are the Hessian applied to the
  // directions.
  auto second = [](const oracle::OracleCase& c, const DynamicTensor& cotangent,
                   const TensorValueMap& directions) {
    SymbolicVjp vjp = c.graph.symbolic_vjp(c.output, kCotangent);
    std::vector<NodeId> gradients;
    std::map<std::string, std::string, std::less<>> tangent_names;
    for (const auto& [name, id] : vjp.gradients) {
      gradients.push_back(id);
      tangent_names.emplace(name, name + "__tangent");
    }
    // tangent_outputs follow the order of the gradients vector, which is the same order used to
    // read values back below.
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
  // The gradient road is passed too, so the oracle can difference the first-order gradients
  // against this second-order result.
  oracle::expect_second_order_road_matches_differences("symbolic JVP of VJP", second,
                                                       symbolic_gradients);
}

}  // namespace
}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir {
namespace {

// Reverse over reverse: the gradient of <gradient, direction> is the Hessian
// of <cotangent, output> along the direction, the same quantity the forward-
// over-reverse column computes.
TEST(VjpOracle, ReverseOverReverseMatchesDifferencesOfTheGradients) {
  // Reverse over reverse: each gradient gets a direction input of its own shape and dtype. The sum
  // of gradient * direction is accumulated into one scalar, which is differentiated again with a
  // scalar cotangent of 1.
  auto second = [](const oracle::OracleCase& c, const DynamicTensor& cotangent,
                   const TensorValueMap& directions) {
    SymbolicVjp vjp = c.graph.symbolic_vjp(c.output, kCotangent);
    TensorIr graph = vjp.graph;
    std::optional<NodeId> total;
    for (const auto& [name, gradient] : vjp.gradients) {
      const TensorNode& node = graph.node(gradient);
      NodeId direction = graph.input_typed(name + "__direction", node.shape, node.dtype);
      NodeId term = graph.sum(graph.mul(gradient, direction));
      // The first term starts the total and each later term is added onto it, so the total is a
      // single scalar node.
      total = total ? graph.add(*total, term) : term;
    }
    SymbolicVjp again = graph.symbolic_vjp(*total, "__oracle_second_cotangent");
    TensorValueMap inputs = c.point;
    inputs.insert_or_assign(kCotangent, cotangent);
    // A unit second cotangent makes the second gradients exactly the Hessian-direction products.
    inputs.insert_or_assign("__oracle_second_cotangent", DynamicTensor(Shape{}, {1.0}));
    for (const auto& [name, direction] : directions) {
      inputs.insert_or_assign(name + "__direction", direction);
    }
    std::vector<NodeId> outputs;
    // Outputs follow the order of c.point, not the gradient map. at() throws if a point input has
    // no second gradient.
    for (const auto& [name, value] : c.point) outputs.push_back(again.gradients.at(name));
    std::vector<DynamicTensor> values = oracle::evaluate_many(again.graph, outputs, inputs);
    TensorValueMap out;
    size_t i = 0;
    for (const auto& [name, value] : c.point) out.insert_or_assign(name, values[i++]);
    return out;
  };
  oracle::expect_second_order_road_matches_differences("symbolic VJP of VJP", second,
                                                       symbolic_gradients);
}

}  // namespace
}  // namespace karvel::tensor_ir
