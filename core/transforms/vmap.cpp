// The vmap signature, the layout moves at a vmapped callable's boundary and
// the per-example HVP graph.

#include "transforms/vmap.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/vjp.h"

namespace karvel::transforms {

using tensor_ir::TensorIr;

uint64_t normalize_vmap_axis(int64_t axis, uint64_t rank, std::string_view label) {
  int64_t normalized = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
  if (normalized < 0 || static_cast<uint64_t>(normalized) >= rank) {
    throw Error(fmt::format("{} axis {} is out of bounds for rank {}", label, axis, rank));
  }
  return static_cast<uint64_t>(normalized);
}

void check_in_axes_length(const std::optional<std::vector<std::optional<int64_t>>>& in_axes,
                          size_t input_count) {
  if (in_axes && in_axes->size() != input_count) {
    throw Error(fmt::format("in_axes has length {}, but function has {} inputs", in_axes->size(),
                            input_count));
  }
}

VmapSignature make_vmap_signature(std::span<const TensorInputSpec> specs,
                                  const std::optional<std::vector<std::optional<int64_t>>>& in_axes,
                                  int64_t out_axis, uint64_t output_rank) {
  check_in_axes_length(in_axes, specs.size());
  VmapSignature signature;
  for (size_t i = 0; i < specs.size(); ++i) {
    std::optional<int64_t> entry = in_axes ? (*in_axes)[i] : std::optional<int64_t>(0);
    if (entry) {
      signature.in_axes.emplace_back(
          normalize_vmap_axis(*entry, specs[i].shape.size() + 1, specs[i].name));
    } else {
      signature.in_axes.emplace_back(std::nullopt);
    }
  }
  for (const TensorInputSpec& spec : specs) signature.input_names.push_back(spec.name);
  signature.out_axis = normalize_vmap_axis(out_axis, output_rank, "out_axes");
  return signature;
}

void check_batched_result(const TraceTensor& result, uint64_t batch_size) {
  if (result.shape.empty() || result.shape[0] != batch_size) {
    throw Error(fmt::format(
        "tensor_vmap_fn function must keep the batch of {} examples on the leading axis of its "
        "result, got shape {}",
        batch_size, text::shape(result.shape)));
  }
}

DynamicTensor move_axis(DynamicTensor value, uint64_t source, uint64_t destination) {
  if (source == destination) return value;
  uint64_t rank = value.shape().size();
  if (source >= rank || destination >= rank) {
    throw Error(fmt::format("cannot move axis {} to {} for rank {}", source, destination, rank));
  }
  std::vector<uint64_t> order;
  order.reserve(rank);
  for (uint64_t axis = 0; axis < rank; ++axis) {
    if (axis != source) order.push_back(axis);
  }
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(destination), source);
  return value.permute(order);
}

void vmap_canonical_inputs(const VmapSignature& signature, TensorValueMap& values) {
  for (size_t i = 0; i < signature.input_names.size(); ++i) {
    if (!signature.in_axes[i]) continue;
    const std::string& name = signature.input_names[i];
    auto found = values.find(name);
    if (found == values.end()) {
      throw Error(fmt::format("missing input {}", text::quoted(name)));
    }
    found->second = move_axis(std::move(found->second), *signature.in_axes[i], 0);
  }
}

TensorValueMap vmap_gradient_outputs(const VmapSignature& signature, TensorValueMap gradients) {
  for (auto& [name, gradient] : gradients) {
    auto declared = std::find(signature.input_names.begin(), signature.input_names.end(), name);
    if (declared == signature.input_names.end()) continue;
    const auto& axis = signature.in_axes[declared - signature.input_names.begin()];
    if (axis) gradient = move_axis(std::move(gradient), 0, *axis);
  }
  return gradients;
}

bool trace_input_is_bool(const GraphHandle& graph, std::string_view name) {
  return graph->with([&](TensorIr& ir) {
    auto found = ir.input_nodes->find(name);
    return found != ir.input_nodes->end() &&
           ir.node_dtype(found->second) == tensor_ir::TensorDType::Bool;
  });
}

VmapHvpGraph build_vmap_hvp_scalar_graph(const tensor_trace::TensorTraceResult& traced,
                                         const VmapSignature& signature, uint64_t batch_size,
                                         std::string_view input_name) {
  const TraceTensor& result = traced.output;
  if (result.shape != Shape{batch_size} || result.batch_axis != std::optional<uint64_t>(0)) {
    throw Error(fmt::format(
        "tensor_vmap_hvp_scalar_fn requires one scalar output per mapped example, got shape {}",
        text::shape(result.shape)));
  }
  auto declared = std::find(signature.input_names.begin(), signature.input_names.end(), input_name);
  if (declared == signature.input_names.end()) {
    throw Error(fmt::format("input {} is absent from the trace", text::quoted(input_name)));
  }
  traced.graph->with([&](TensorIr& ir) { ir.ensure_differentiable_input(input_name); });
  const auto& axis = signature.in_axes[declared - signature.input_names.begin()];
  if (!axis) {
    throw Error(fmt::format("tensor_vmap_hvp_scalar_fn requires input {} to be mapped",
                            text::quoted(input_name)));
  }
  std::string cotangent_name(kVmapHvpCotangent);
  std::string tangent_name = fmt::format("{}{}", kVmapHvpTangentPrefix, input_name);
  for (const std::string& name : signature.input_names) {
    if (name == cotangent_name || name == tangent_name) {
      throw Error(fmt::format("tensor_vmap_hvp_scalar_fn reserves input names {} and {}",
                              text::quoted(cotangent_name), text::quoted(tangent_name)));
    }
  }
  tensor_ir::SymbolicVjp reverse = traced.graph->with([&](TensorIr& ir) {
    NodeId total = ir.sum(result.node_id);
    return ir.symbolic_vjp(total, cotangent_name);
  });
  auto gradient = reverse.gradients.find(input_name);
  if (gradient == reverse.gradients.end()) {
    throw Error(fmt::format("vmap HVP input {} is absent from the VJP", text::quoted(input_name)));
  }
  std::map<std::string, std::string, std::less<>> tangents = {
      {std::string(input_name), tangent_name}};
  auto [forward, value, tangent] =
      reverse.graph.symbolic_jvp_with_tangent_inputs(gradient->second, tangents);
  return VmapHvpGraph{std::move(cotangent_name),
                      std::make_shared<tensor_trace::SharedTraceGraph>(std::move(forward)), tangent,
                      *axis, std::move(tangent_name)};
}

void vmap_hvp_inputs(TensorValueMap& values, const VmapHvpGraph& names, DynamicTensor tangent) {
  DynamicTensor moved = move_axis(std::move(tangent), names.input_axis, 0);
  values.insert_or_assign(names.cotangent_name, DynamicTensor::filled({}, 1.0));
  values.insert_or_assign(names.tangent_name, std::move(moved));
}

}  // namespace karvel::transforms
