#pragma once
// The one-pair matrix product block shared by the batched host product and
// the eager kernels. The products of DynamicTensor (matmul, solve) are
// declared with the tensor in host_storage/dynamic_tensor.h.

#include <cstdint>
#include <span>

namespace karvel::tensor_ir {

struct MatmulDims {
  uint64_t m;
  uint64_t k;
  uint64_t n;
};

// Adds left · right into out, which the caller has zero-filled: left is m×k,
// right k×n and out m×n, row-major, starting at the first element of each
// span (the spans may be longer). Loop order i-k-j: every output element
// accumulates its k products in increasing p, each a float64 multiplication
// followed by a float64 addition; float32 elements are widened on load.
// Spans too short for the dimensions are a caller fault (karvel::Panic).
void matmul_host_float_block(std::span<const double> left, std::span<const double> right,
                             std::span<double> out, MatmulDims dims);
void matmul_host_float_block(std::span<const float> left, std::span<const float> right,
                             std::span<double> out, MatmulDims dims);

}  // namespace karvel::tensor_ir
