// Linear-algebra recorders. Matrix checks look at the per-example shape: a
// batched tracer's batch axis is a stack axis, never a matrix axis.

#include <numeric>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/linalg/linalg_kind.h"
#include "tensor_trace/recorder_support.h"

namespace karvel::tensor_trace {

using detail::result_tracer;

TraceTensor TraceTensor::matmul_tensor(const TraceTensor& lhs, const TraceTensor& rhs) {
  if (!lhs.same_graph(rhs)) {
    auto [l, r] = detail::common_graph(lhs, rhs);
    return matmul_tensor(l, r);
  }
  // A batched operand's batch axis is a stack axis: the matrix axes are
  // those of one example, so a batched vector is refused as it is alone.
  if (lhs.batch_axis || rhs.batch_axis) {
    if (lhs.example_rank() < 2 || rhs.example_rank() < 2) {
      throw Error(fmt::format("matmul requires tensors with at least two dimensions, got {} and {}",
                              text::shape(lhs.example_shape()), text::shape(rhs.example_shape())));
    }
  }
  return lhs.graph->with([&](TensorIr& ir) {
    // Unit stack axes after the batch axis keep an unbatched operand with
    // more stack axes from pairing its leading axis with the examples.
    std::vector<NodeId> ids = detail::aligned_operands(ir, {&lhs, &rhs});
    NodeId id = ir.matmul(ids[0], ids[1]);
    Shape shape = ir.node_shape(id);
    std::optional<uint64_t> batch = merged_batch_axis(lhs.batch_axis, rhs.batch_axis);
    return TraceTensor{batch, std::move(shape), lhs.graph, id};
  });
}

TraceTensor TraceTensor::solve_tensor(const TraceTensor& matrix, const TraceTensor& rhs) {
  if (!matrix.same_graph(rhs)) {
    auto [m, r] = detail::common_graph(matrix, rhs);
    return solve_tensor(m, r);
  }
  std::optional<uint64_t> batch = merged_batch_axis(matrix.batch_axis, rhs.batch_axis);
  // The rank rule applies to one example; the broadcast below would
  // otherwise let a batched vector pass as a matrix.
  if (batch) {
    const uint64_t rank = matrix.example_rank();
    if (rank < 2 || rank != rhs.example_rank()) {
      throw Error(fmt::format(
          "solve requires matrix and right-hand side tensors of the same rank, at least two, got "
          "{} and {}",
          text::shape(matrix.example_shape()), text::shape(rhs.example_shape())));
    }
  }
  return matrix.graph->with([&](TensorIr& ir) {
    NodeId matrix_id = matrix.node_id;
    NodeId rhs_id = rhs.node_id;
    if (matrix.batch_axis && !rhs.batch_axis) {
      Shape target{matrix.shape.at(*matrix.batch_axis)};
      target.insert(target.end(), rhs.shape.begin(), rhs.shape.end());
      rhs_id = ir.broadcast_to(rhs_id, std::move(target));
    } else if (rhs.batch_axis && !matrix.batch_axis) {
      Shape target{rhs.shape.at(*rhs.batch_axis)};
      target.insert(target.end(), matrix.shape.begin(), matrix.shape.end());
      matrix_id = ir.broadcast_to(matrix_id, std::move(target));
    }
    NodeId id = ir.solve(matrix_id, rhs_id);
    return result_tracer(ir, matrix, id, batch);
  });
}

TraceTensor TraceTensor::solve_triangular_tensor(const TraceTensor& matrix, const TraceTensor& rhs,
                                                 bool lower, bool transpose) {
  TraceTensor triangle = triangular_tensor(matrix, lower);
  if (transpose) {
    uint64_t rank = triangle.example_rank();
    if (rank < 2) {
      throw Error(fmt::format("solve_triangular requires a stack of matrices [..., n, n], got {}",
                              text::shape(triangle.example_shape())));
    }
    std::vector<int64_t> permutation(rank);
    std::iota(permutation.begin(), permutation.end(), 0);
    std::swap(permutation[rank - 1], permutation[rank - 2]);
    triangle = transpose_tensor(triangle, permutation);
  }
  return solve_tensor(triangle, rhs);
}

TraceTensor TraceTensor::cholesky_tensor(const TraceTensor& tensor) {
  Shape example = tensor.example_shape();
  size_t rank = example.size();
  if (rank < 2 || example[rank - 1] != example[rank - 2]) {
    throw Error(fmt::format("cholesky requires a stack of square matrices [..., n, n], got {}",
                            text::shape(example)));
  }
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.cholesky(tensor.node_id);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::linalg_tensor(const TraceTensor& tensor, std::string_view kind_name) {
  tensor_ir::LinalgKind kind = tensor_ir::linalg_kind_from_name(kind_name);
  return tensor.graph->with([&](TensorIr& ir) {
    // The matrix checks of a batched tracer run on one example's shape.
    if (tensor.batch_axis && ir.node_dtype(tensor.node_id) != TensorDType::Bool) {
      tensor_ir::linalg_output_shape(kind, tensor.example_shape());
    }
    NodeId id = ir.linalg(tensor.node_id, kind);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

}  // namespace karvel::tensor_trace
