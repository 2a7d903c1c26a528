#pragma once
// Shape functions shared by every builder, kernel and transform. Each failing
// call throws karvel::Error with its message.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace karvel::tensor_ir {

using NodeId = uint64_t;
using Shape = std::vector<uint64_t>;

// Number of elements (1 for a scalar). "tensor extents must be greater than
// zero" when any extent is 0; "tensor element count overflows usize" on overflow.
uint64_t element_count(std::span<const uint64_t> shape);

// "cannot broadcast tensor shapes {} and {}".
Shape broadcast_shape(std::span<const uint64_t> a, std::span<const uint64_t> b);

Shape matmul_shape(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs);
Shape solve_shape(std::span<const uint64_t> matrix, std::span<const uint64_t> rhs);
// `axis` is already normalised by the caller.
Shape concat_shape(std::span<const Shape> shapes, uint64_t axis);

// Negative axes count from the end; "axis {} is out of bounds for rank {}".
uint64_t normalize_axis(int64_t axis, uint64_t rank);
// An absent list gives the reversed axis order.
std::vector<uint64_t> normalize_permutation(const std::optional<std::vector<int64_t>>& axes,
                                            uint64_t rank);
void validate_permutation(std::span<const uint64_t> axes, uint64_t rank);
std::vector<uint64_t> inverse_permutation(std::span<const uint64_t> axes);

// Row-major element strides; the caller guarantees the element count fits.
std::vector<uint64_t> contiguous_strides(std::span<const uint64_t> shape);

}  // namespace karvel::tensor_ir
