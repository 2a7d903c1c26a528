/*
 * Computes and checks tensor shapes: element counts, the result shapes of broadcast, matmul, solve
 * and concat, axis and permutation normalisation, and row-major strides. Each function is a pure
 * computation over extent spans that throws karvel::Error on bad input, formatting shapes through
 * text::shape. matmul_shape reuses broadcast_shape for its batch axes, and inverse_permutation
 * validates its input before indexing with it.
 */
#include "tensor_ir/shape.h"

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"

namespace karvel::tensor_ir {

using text::shape;

uint64_t element_count(std::span<const uint64_t> extents) {
  // All extents are checked for zero before any multiplication, so a zero is reported even when a
  // later product would overflow; an empty span yields 1.
  for (uint64_t e : extents)
    if (e == 0) throw Error("tensor extents must be greater than zero");
  uint64_t count = 1;
  for (uint64_t e : extents)
    if (__builtin_mul_overflow(count, e, &count))
      throw Error("tensor element count overflows usize");
  return count;
}

Shape broadcast_shape(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  // Axes are aligned from the end, and missing leading axes count as 1: {3,1} with {4,1,5} gives
  // 5, then 3, then 4, so the result is {4,3,5}.
  for (size_t k = 0; k < rank; ++k) {
    uint64_t ea = k < a.size() ? a[a.size() - 1 - k] : 1;
    uint64_t eb = k < b.size() ? b[b.size() - 1 - k] : 1;
    uint64_t r;
    // When ea is 1 the result takes eb, which also covers the case where both are 1.
    if (ea == eb || ea == 1) {
      r = eb;
    } else if (eb == 1) {
      r = ea;
    } else {
      throw Error(fmt::format("cannot broadcast tensor shapes {} and {}", shape(a), shape(b)));
    }
    out[rank - 1 - k] = r;
  }
  return out;
}

Shape matmul_shape(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs) {
  if (lhs.size() < 2 || rhs.size() < 2)
    throw Error(fmt::format("matmul requires tensors with at least two dimensions, got {} and {}",
                            shape(lhs), shape(rhs)));
  // The last axis of lhs is contracted against the second-to-last axis of rhs: {2,3,4} × {4,5}
  // broadcasts the batch axes {2} and {} to {2}, then appends 3 and 5, giving {2,3,5}.
  uint64_t inner_l = lhs[lhs.size() - 1], inner_r = rhs[rhs.size() - 2];
  if (inner_l != inner_r)
    throw Error(
        fmt::format("cannot matmul tensor shapes {} and {}: inner dimensions {} and {} differ",
                    shape(lhs), shape(rhs), inner_l, inner_r));
  Shape out = broadcast_shape(lhs.first(lhs.size() - 2), rhs.first(rhs.size() - 2));
  out.push_back(lhs[lhs.size() - 2]);
  out.push_back(rhs[rhs.size() - 1]);
  return out;
}

Shape solve_shape(std::span<const uint64_t> matrix, std::span<const uint64_t> rhs) {
  size_t rank = matrix.size();
  if (rank < 2 || rank != rhs.size())
    throw Error(fmt::format(
        "solve requires matrix and right-hand side tensors of the same rank, at least two, got {} "
        "and {}",
        shape(matrix), shape(rhs)));
  if (matrix[rank - 1] != matrix[rank - 2])
    throw Error(fmt::format("solve requires square coefficient matrices, got {}", shape(matrix)));
  if (matrix[rank - 2] != rhs[rank - 2])
    throw Error(
        fmt::format("solve requires matrix shape {} and right-hand side shape {} to agree on rows",
                    shape(matrix), shape(rhs)));
  // Writing the bound as k + 2 < rank keeps the unsigned arithmetic from wrapping. The last axis
  // of rhs is never compared, and the result copies rhs.
  for (size_t k = 0; k + 2 < rank; ++k)
    if (matrix[k] != rhs[k])
      throw Error(fmt::format(
          "solve requires matrix shape {} and right-hand side shape {} to have the same batch axes",
          shape(matrix), shape(rhs)));
  return Shape(rhs.begin(), rhs.end());
}

Shape concat_shape(std::span<const Shape> shapes, uint64_t axis) {
  if (shapes.empty()) throw Error("concat requires at least one input");
  const Shape& first = shapes[0];
  // Only the first shape's rank is checked against axis; every later shape must have that same
  // rank.
  if (axis >= first.size())
    throw Error(fmt::format("axis {} is out of bounds for rank {}", axis, first.size()));
  Shape out = first;
  for (size_t i = 1; i < shapes.size(); ++i) {
    const Shape& s = shapes[i];
    bool agrees = s.size() == first.size();
    for (size_t k = 0; agrees && k < s.size(); ++k)
      if (k != axis && s[k] != first[k]) agrees = false;
    if (!agrees)
      throw Error(fmt::format("cannot concatenate shapes {} and {} along axis {}", shape(first),
                              shape(s), axis));
    // The axis extent accumulates: {2,3} and {2,5} along axis 1 give {2,8}.
    if (__builtin_add_overflow(out[axis], s[axis], &out[axis]))
      throw Error("concatenated tensor extent overflows usize");
  }
  return out;
}

uint64_t normalize_axis(int64_t axis, uint64_t rank) {
  int64_t r = static_cast<int64_t>(rank);
  // With rank 3, axis -1 becomes 2, while -4 becomes -1 and fails; the message reports the
  // original axis.
  int64_t a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) throw Error(fmt::format("axis {} is out of bounds for rank {}", axis, rank));
  return static_cast<uint64_t>(a);
}

std::vector<uint64_t> normalize_permutation(const std::optional<std::vector<int64_t>>& axes,
                                            uint64_t rank) {
  std::vector<uint64_t> out;
  if (!axes) {
    out.reserve(rank);
    // Rank 3 yields {2,1,0}.
    for (uint64_t k = rank; k > 0; --k) out.push_back(k - 1);
    return out;
  }
  if (axes->size() != rank)
    throw Error(fmt::format("transpose axes must have length {}, got {}", rank, axes->size()));
  out.reserve(rank);
  // Duplicate axes pass here; only validate_permutation rejects them.
  for (int64_t a : *axes) out.push_back(normalize_axis(a, rank));
  return out;
}

void validate_permutation(std::span<const uint64_t> axes, uint64_t rank) {
  if (axes.size() != rank)
    throw Error(fmt::format("transpose axes must have length {}, got {}", rank, axes.size()));
  std::vector<bool> seen(rank, false);
  for (uint64_t a : axes) {
    if (a >= rank || seen[a])
      throw Error(
          fmt::format("transpose axes {} are not a permutation of 0..{}", text::list(axes), rank));
    seen[a] = true;
  }
}

std::vector<uint64_t> inverse_permutation(std::span<const uint64_t> axes) {
  validate_permutation(axes, axes.size());
  std::vector<uint64_t> out(axes.size());
  // {2,0,1} yields {1,2,0}.
  for (size_t i = 0; i < axes.size(); ++i) out[axes[i]] = i;
  return out;
}

std::vector<uint64_t> contiguous_strides(std::span<const uint64_t> extents) {
  std::vector<uint64_t> out(extents.size());
  uint64_t stride = 1;
  // The stride products are not checked for overflow: {2,3,4} gives {12,4,1}.
  for (size_t k = extents.size(); k > 0; --k) {
    out[k - 1] = stride;
    stride *= extents[k - 1];
  }
  return out;
}

}  // namespace karvel::tensor_ir
