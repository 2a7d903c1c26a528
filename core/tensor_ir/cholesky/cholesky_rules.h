#pragma once
// Host evaluation of `CholeskyAd` nodes: derivatives of the lower Cholesky
// factor L of A = L * L^T computed directly, by running the factorisation once
// per matrix in a truncated two-direction Taylor arithmetic and, for the
// reverse kinds, sweeping the cotangent back through it in the same
// arithmetic. Only the lower triangle (diagonal included) of every operand is
// read; every result is zero strictly above the diagonal.

#include <span>

#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir::cholesky {

// Operands, primal matrix first, all of its shape [..., n, n]:
//   Jvp (A, T), Vjp (A, G), Mixed (A, T1, T2, T12), VjpJvp (A, T, G, GT).
// The result has A's shape and dtype; a float32 primal rounds every
// elementary operation to float32. With `check` set, a non-finite operand
// element, or a matrix whose factor is not finite (not positive definite),
// is evaluated by `reference` instead.
DynamicTensor evaluate_with_rules(CholeskyAdKind kind,
                                  std::span<const DynamicTensor* const> operands, bool check);

// The same value through the primitive-operation expansion of the node,
// evaluated on host values.
DynamicTensor reference(CholeskyAdKind kind, std::span<const DynamicTensor* const> operands);

}  // namespace karvel::tensor_ir::cholesky
