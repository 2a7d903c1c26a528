// Numeric derivatives of `Linalg` nodes: a one-node graph differentiated by
// the symbolic transforms and evaluated on host values, so the numeric and
// the symbolic roads share one formula per kind.

#include "support/error.h"
#include "tensor_ir/cholesky/cholesky_expansion.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/numeric.h"
#include "tensor_ir/vjp.h"

namespace karvel::tensor_ir {

DynamicTensor evaluate_linalg_derivative(LinalgKind kind, uint8_t mode,
                                         std::span<const DynamicTensor* const> operands) {
  // Direction and cotangent modes take the matrix plus one operand, so the arity is 2. Any other
  // mode takes four operands, in this order: matrix, first direction, second direction, mixed
  // seed.
  const size_t arity = mode == kLinalgDirection || mode == kLinalgCotangent ? 2 : 4;
  if (operands.size() != arity) throw Panic("linear-algebra derivative operand count mismatch");
  const DynamicTensor& matrix = *operands[0];
  TensorIr graph;
  const NodeId input = graph.input_typed("matrix", matrix.shape(), matrix.dtype());
  const NodeId output = graph.linalg(input, kind);
  TensorValueMap inputs;
  inputs.insert_or_assign("matrix", matrix);
  // Each extra operand is cast to the matrix dtype, so every graph input matches the typed
  // "matrix" input. The map is keyed by name, so binding a name again replaces its value.
  const auto bind = [&](const char* name, const DynamicTensor& value) {
    inputs.insert_or_assign(name, value.astype(matrix.dtype()));
  };

  if (mode == kLinalgCotangent) {
    // Reverse mode builds a VJP graph seeded by a "cotangent" input and reads the gradient with
    // respect to "matrix".
    SymbolicVjp vjp = graph.symbolic_vjp(output, "cotangent");
    bind("cotangent", *operands[1]);
    return vjp.graph.evaluate(vjp.gradients.at("matrix"), inputs);
  }
  auto [first, value, tangent] =
      graph.symbolic_jvp_with_tangent_inputs(output, {{"matrix", "direction"}});
  bind("direction", *operands[1]);
  if (mode == kLinalgDirection) return first.evaluate(tangent, inputs);
  // This is the JVP of the JVP graph. "second" perturbs the matrix and "mixed" perturbs the
  // direction, so the tangent of `tangent` is the mixed second-order term.
  auto [second, second_value, mixed] = first.symbolic_jvp_with_tangent_inputs(
      tangent, {{"matrix", "second"}, {"direction", "mixed"}});
  bind("second", *operands[2]);
  bind("mixed", *operands[3]);
  return second.evaluate(mixed, inputs);
}

std::pair<TensorIr, std::vector<NodeId>> expand_cholesky_derivatives(const TensorIr& graph) {
  // The remap table maps node ids of the given graph to ids in the expanded graph.
  TensorCholeskyExpansion expansion = graph.expand_all_cholesky();
  return {std::move(expansion.graph), std::move(expansion.remap)};
}

}  // namespace karvel::tensor_ir
