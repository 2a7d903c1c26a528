#pragma once
// Host evaluation of `Linalg` nodes over stacks of matrices: the determinant
// kinds computed here, the decomposition kinds through decompositions.h.

#include <cstdint>
#include <span>

#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir::linalg {

struct Determinant {
  double sign;     // 1.0, -1.0, or 0.0 when singular
  double log_abs;  // ln |det|, -inf when singular
};

// Gaussian elimination with partial pivoting on a copy of the n x n matrix
// `x` (finite values expected; evaluate handles non-finite matrices).
Determinant determinant(std::span<const double> x, uint64_t n);

// The value of `kind` for every matrix of the stack `input`, as a float64
// tensor of shape linalg_output_shape(kind, input.shape()). A matrix with a
// NaN or infinite entry, or whose decomposition does not converge,
// contributes NaN everywhere; other matrices of the stack are unaffected.
// Throws the shape messages of linalg_output_shape and of element_count.
DynamicTensor evaluate(LinalgKind kind, const DynamicTensor& input);

}  // namespace karvel::tensor_ir::linalg
