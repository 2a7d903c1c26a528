#pragma once
// Small pieces shared by the reverse-mode and forward-over-reverse device
// loops: the line splice of their templates, broadcasting tests, the reserved
// cotangent input names and the capture positions of a region node.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tensor_ir/cuda/cuda_loops.h"

namespace karvel::tensor_ir::cuda::reverse_loops {

// A newline, a line holding one backslash, a newline: the CUDA preprocessor
// joins the two lines again.
inline constexpr std::string_view kSplice = "\n\\\n";

inline constexpr std::string_view kForiCotangent = "__karvel_cuda_fori_vjp_cotangent";
inline constexpr std::string_view kScanCarryCotangent = "__karvel_cuda_scan_vjp_carry_cotangent";
inline constexpr std::string_view kScanOutputCotangent = "__karvel_cuda_scan_vjp_output_cotangent";

// `from` has no more axes than `to` and, aligned on the trailing axes, every
// extent of `from` is 1 or equal to that of `to`.
inline bool broadcasts_to(std::span<const uint64_t> from, std::span<const uint64_t> to) {
  if (from.size() > to.size()) return false;
  size_t lead = to.size() - from.size();
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] != 1 && from[i] != to[lead + i]) return false;
  }
  return true;
}

inline bool same_shape(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// "const float* capture_{}" for positions [0, count), joined with ", ", each
// followed by ", " (the fixed parameters come next).
std::string capture_parameters(uint64_t count);

// The reverse-mode bindings of a loop body: carry, index, the cotangent input
// and every capture of the region node at its position.
CudaElementwiseBindings region_gradient_bindings(std::string_view carry_name,
                                                 std::string_view index_name,
                                                 std::string_view cotangent_input,
                                                 std::string_view cotangent_text,
                                                 const TensorCaptureList& captures);

// The target's name (the carry name for `Carry`).
template <typename Target>
std::string target_name(const Target& target, std::string_view carry_name) {
  if (const std::string* name = target.external_name()) return *name;
  return std::string(carry_name);
}

// The opening every reverse loop kernel shares: its signature, the lane index
// and its bound `count`, and the lane's initial carry.
std::string reverse_kernel_opening(NodeId id, std::string_view parameters, std::string_view count);

// The head of the backward sweep from `upper` down to `lower`: `declarations`
// go before the loop on its line, then the step, its loop index and the carry
// restored from the tape by `restore_text`.
std::string reverse_sweep_head(uint64_t lower, uint64_t upper, std::string_view declarations,
                               std::string_view restore_text);

}  // namespace karvel::tensor_ir::cuda::reverse_loops
