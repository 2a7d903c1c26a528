// Linear-algebra builders. Every operation works on stacks of matrices: the
// last two axes are rows and columns, the leading axes are batch axes.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/builder_support.h"
#include "tensor_ir/linalg/linalg_kind.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

NodeId TensorIr::matmul(NodeId lhs, NodeId rhs) {
  return builder_support::push_shaped_pair<ops::Matmul>(*this, "matmul", lhs, rhs, matmul_shape);
}

NodeId TensorIr::solve(NodeId matrix, NodeId rhs) {
  return builder_support::push_shaped_pair<ops::Solve>(*this, "solve", matrix, rhs, solve_shape);
}

NodeId TensorIr::cholesky(NodeId input) {
  const TensorNode& x = node(input);
  size_t rank = x.shape.size();
  // Stacks [..., n, n] are accepted too: the host kernel factors every
  // trailing matrix.
  if (rank < 2 || x.shape[rank - 1] != x.shape[rank - 2]) {
    throw Error(
        fmt::format("cholesky reference tracing requires a square unbatched rank-2 tensor, "
                    "got {}",
                    text::shape(x.shape)));
  }
  if (x.dtype == TensorDType::Bool) throw Error("cholesky requires a floating-point tensor");
  Shape result = x.shape;
  return push_derived(ops::Cholesky{input}, std::move(result));
}

NodeId TensorIr::triangular(NodeId input, bool lower) {
  const Shape& shape = node(input).shape;
  if (shape.size() < 2) {
    throw Error(fmt::format("triangular projection requires at least rank two, got {}",
                            text::shape(shape)));
  }
  Shape result = shape;
  return push_derived(ops::Triangular{input, lower}, std::move(result));
}

NodeId TensorIr::linalg(NodeId input, LinalgKind kind) {
  const TensorNode& x = node(input);
  if (x.dtype == TensorDType::Bool) {
    throw Error(fmt::format("{} requires a floating-point tensor", linalg_name(kind)));
  }
  Shape result = linalg_output_shape(kind, x.shape);
  builder_support::check_element_count(result);
  return push_derived(ops::Linalg{input, kind}, std::move(result));
}

}  // namespace karvel::tensor_ir
