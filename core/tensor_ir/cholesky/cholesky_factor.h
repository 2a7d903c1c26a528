#pragma once
// The host lower Cholesky factor of one n×n block, with the per-operation
// rounding of an element type. DynamicTensor::cholesky runs it per trailing
// matrix.

#include <cstdint>
#include <span>

#include "tensor_ir/dtype.h"

namespace karvel::tensor_ir::cholesky {

// Writes L (upper triangle 0.0) of the n×n block a into l, reading only the
// lower triangle of a. Not positive definite is not an error: a negative
// pivot gives NaN, a zero pivot 0.0 with infinite or NaN entries below it.
void factor_block(std::span<const double> a, std::span<double> l, uint64_t n,
                  TensorDType element_type);

}  // namespace karvel::tensor_ir::cholesky
