#pragma once
// The layout bookkeeping of the vmap transforms, without Python objects: the
// signature a vmapped function is traced with, the axis moves between the
// public layout a caller chooses (`in_axes`, `out_axis`) and the canonical
// layout of the plan (batch on axis 0), the check of a batched result, and
// the per-example Hessian-vector-product graph.
//
// Every failure throws karvel::Error (ValueError at the Python boundary).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::transforms {

using tensor_ir::DynamicTensor;
using tensor_ir::NodeId;
using tensor_ir::Shape;
using tensor_ir::TensorValueMap;
using tensor_trace::GraphHandle;
using tensor_trace::TensorInputSpec;
using tensor_trace::TraceTensor;

// The layout of one vmapped function, fixed when it is traced.
struct VmapSignature {
  std::vector<std::string> input_names;
  // Per input: absent for an unmapped input, else the public position of its
  // batch axis, normalised into [0, rank of the example + 1).
  std::vector<std::optional<uint64_t>> in_axes;
  uint64_t out_axis = 0;
};

// A negative axis counts from `rank`; "{label} axis {} is out of bounds for rank {}".
uint64_t normalize_vmap_axis(int64_t axis, uint64_t rank, std::string_view label);

// "in_axes has length {}, but function has {} inputs"
void check_in_axes_length(const std::optional<std::vector<std::optional<int64_t>>>& in_axes,
                          size_t input_count);

// Without `in_axes` every input is mapped on axis 0. `output_rank` counts the
// batch axis.
VmapSignature make_vmap_signature(std::span<const TensorInputSpec> specs,
                                  const std::optional<std::vector<std::optional<int64_t>>>& in_axes,
                                  int64_t out_axis, uint64_t output_rank);

// A traced result with a batch marker must lead with the batch extent: a
// function that reduces or moves the batch axis would otherwise hand back a
// result of the wrong extent, and `out_axis` would move the wrong axis.
void check_batched_result(const TraceTensor& result, uint64_t batch_size);

// Axis `source` of the value moved to `destination`; the value itself when
// the two are equal. "cannot move axis {} to {} for rank {}".
DynamicTensor move_axis(DynamicTensor value, uint64_t source, uint64_t destination);

// Moves every mapped input of `values` from its public batch axis to axis 0;
// "missing input {}" for a mapped input without a value.
void vmap_canonical_inputs(const VmapSignature& signature, TensorValueMap& values);

// Moves each gradient of a mapped input from axis 0 back to its public axis.
TensorValueMap vmap_gradient_outputs(const VmapSignature& signature, TensorValueMap gradients);

// Whether the graph input `name` is bool; false for a name that is no input.
bool trace_input_is_bool(const GraphHandle& graph, std::string_view name);

// The graph of per-example Hessian-vector products of a vmapped scalar loss.
struct VmapHvpGraph {
  std::string cotangent_name;
  GraphHandle graph;
  NodeId output = 0;
  uint64_t input_axis = 0;
  std::string tangent_name;
};

inline constexpr std::string_view kVmapHvpCotangent = "__karvel_vmap_hvp_cotangent";
inline constexpr std::string_view kVmapHvpTangentPrefix = "__karvel_vmap_hvp_tangent_";

// Reverse mode over the summed per-example losses, forward mode over the
// gradient of `input_name`.
VmapHvpGraph build_vmap_hvp_scalar_graph(const tensor_trace::TensorTraceResult& traced,
                                         const VmapSignature& signature, uint64_t batch_size,
                                         std::string_view input_name);

// The plan inputs of one HVP call: the seed 1.0 under the cotangent name and
// the tangent, moved to canonical layout, under the tangent name.
void vmap_hvp_inputs(TensorValueMap& values, const VmapHvpGraph& names, DynamicTensor tangent);

}  // namespace karvel::transforms
