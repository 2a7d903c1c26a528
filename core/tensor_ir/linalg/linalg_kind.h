#pragma once
// Names and result shapes of the linear-algebra kinds carried by `Linalg`
// nodes. Light on purpose: the graph builders include it.

#include <span>
#include <string_view>

#include "tensor_ir/dtype.h"
#include "tensor_ir/shape.h"

namespace karvel::tensor_ir {

// The kind whose name ("det_sign", "svd_vh_full", ...) equals `name` exactly;
// anything else throws "unknown linalg kind {}" with the name quoted.
LinalgKind linalg_kind_from_name(std::string_view name);

// The result shape of `kind` for a stack of matrices of shape `input`: the
// batch extents followed by the kind's own extents. Throws "{} requires a
// stack of matrices [..., m, n], got {}" below rank 2 and, for the
// determinant and eigh kinds, "{} requires a stack of square matrices
// [..., n, n], got {}".
Shape linalg_output_shape(LinalgKind kind, std::span<const uint64_t> input);

}  // namespace karvel::tensor_ir
