/*
 * Implements the text forms and consistency checks for placements, device meshes and kernel
 * programs. Each check has a problem form that returns the first failing message, or nullopt, and
 * a validate form that throws Error with that message. The placement check reuses the mesh check,
 * and the kernel program check runs the placement check on each node with that node's shape. The
 * kernel check expects exactly the annotations that kernel_ir writes: layout from rank, effect
 * from op, alias for reshape, and operands before users.
 */
#include "tensor_ir/placement.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"

namespace karvel::tensor_ir {
namespace {

std::string optional_id_text(const std::optional<NodeId>& id) {
  // Prints "Some(4)" for a present id and "None" otherwise; used only in alias mismatch messages.
  return id ? fmt::format("Some({})", *id) : std::string("None");
}

}  // namespace

std::string_view device_backend_text(TensorDeviceBackend backend) {
  switch (backend) {
    case TensorDeviceBackend::Cpu:
      return "cpu";
    case TensorDeviceBackend::Cuda:
      return "cuda";
    case TensorDeviceBackend::Mlx:
      return "mlx";
  }
  // Reached only for a value outside the three enumerators, such as one produced by a cast.
  return "?";
}

std::string TensorDeviceId::text() const {
  return fmt::format("{}:{}", device_backend_text(backend), ordinal);
}

std::optional<std::string> TensorDeviceMesh::problem() const {
  if (axis_names.empty() || shape.empty()) return "tensor device mesh requires at least one axis";
  if (axis_names.size() != shape.size()) {
    return fmt::format("tensor device mesh has {} axis names but {} shape extents",
                       axis_names.size(), shape.size());
  }
  for (const auto& name : axis_names) {
    if (name.empty()) return "tensor device mesh axis names must be non-empty";
  }
  // Sorted views are checked for equal neighbours, which finds duplicates while leaving axis_names
  // in its original order.
  std::vector<std::string_view> names(axis_names.begin(), axis_names.end());
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return "tensor device mesh axis names must be unique";
  }
  // The product is formed first so that an overflow wins over a later zero extent.
  uint64_t product = 1;
  for (uint64_t extent : shape) {
    // The GCC/Clang builtin returns true on overflow; for example, shape {2^32, 2^32} overflows a
    // 64-bit product.
    if (__builtin_mul_overflow(product, extent, &product)) {
      return "tensor device mesh shape product overflows usize";
    }
  }
  for (uint64_t extent : shape) {
    // With a zero extent the product would be 0, so this runs before the device-count check.
    if (extent == 0) return "tensor device mesh extents must be positive";
  }
  // For example, shape {2, 4} needs exactly 8 devices.
  if (devices.size() != product) {
    return fmt::format("tensor device mesh shape requires {} devices, got {}", product,
                       devices.size());
  }
  // Devices are keyed by backend and ordinal, so cuda:0 and cpu:0 count as different devices.
  std::vector<std::pair<TensorDeviceBackend, uint64_t>> keys;
  keys.reserve(devices.size());
  for (const auto& device : devices) keys.emplace_back(device.backend, device.ordinal);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    return "tensor device mesh devices must be unique";
  }
  return std::nullopt;
}

void TensorDeviceMesh::validate() const {
  if (auto message = problem()) throw Error(*message);
}

std::optional<std::string> TensorPlacement::problem_for_shape(
    std::span<const uint64_t> shape) const {
  const auto* mesh = std::get_if<Mesh>(&kind);
  if (mesh == nullptr) return std::nullopt;  // unplaced and single-device fit every shape
  // An invalid mesh is reported before any sharding problem.
  if (auto message = mesh->mesh.problem()) return message;
  if (!mesh->sharding) return std::nullopt;
  const TensorMeshSharding& sharding = *mesh->sharding;
  // tensor_axis must name an existing dimension of the given shape.
  if (sharding.tensor_axis >= shape.size()) {
    return fmt::format("sharded tensor axis {} is out of bounds for rank {}", sharding.tensor_axis,
                       shape.size());
  }
  const auto& names = mesh->mesh.axis_names;
  size_t axis = 0;
  while (axis < names.size() && names[axis] != sharding.mesh_axis) ++axis;
  if (axis == names.size()) {
    return fmt::format("tensor device mesh has no axis {}", text::quoted(sharding.mesh_axis));
  }
  uint64_t extent = shape[sharding.tensor_axis];
  uint64_t mesh_extent = mesh->mesh.shape[axis];  // positive: the mesh passed validation
  // For example, extent 10 over a mesh axis of extent 4 fails, while 8 over 4 passes.
  if (extent % mesh_extent != 0) {
    return fmt::format("tensor extent {} on axis {} is not divisible by mesh axis {} extent {}",
                       extent, sharding.tensor_axis, text::quoted(sharding.mesh_axis), mesh_extent);
  }
  return std::nullopt;
}

void TensorPlacement::validate_for_shape(std::span<const uint64_t> shape) const {
  if (auto message = problem_for_shape(shape)) throw Error(*message);
}

std::string TensorPlacement::text() const {
  if (std::holds_alternative<Unplaced>(kind)) return "unplaced";
  if (const auto* device = std::get_if<Device>(&kind)) {
    return fmt::format("device[{}]", device->device.text());
  }
  const auto& mesh = std::get<Mesh>(kind);
  std::string devices;
  for (size_t i = 0; i < mesh.mesh.devices.size(); ++i) {
    if (i > 0) devices += ',';
    devices += mesh.mesh.devices[i].text();
  }
  // Doubled braces are fmt escapes for literal braces.
  if (!mesh.sharding) return fmt::format("mesh[{}]{{replicated}}", devices);
  return fmt::format("mesh[{}]{{sharded:tensor_axis={},mesh_axis={}}}", devices,
                     mesh.sharding->tensor_axis, mesh.sharding->mesh_axis);
}

std::optional<std::string> TensorKernelProgram::problem() const {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TensorKernelNode& node = nodes[i];
    // Node ids must be dense and equal to their positions.
    if (node.id != i) {
      return fmt::format("kernel node id {} does not match its position {}", node.id, i);
    }
    // Rank-0 shapes have no extents and pass; any zero extent in a shape fails.
    for (uint64_t extent : node.shape) {
      if (extent == 0) return fmt::format("kernel node {} has a zero tensor extent", node.id);
    }
    // The expected layout depends only on rank.
    std::string_view layout = node.shape.empty() ? "scalar" : "row_major_contiguous";
    if (node.layout != layout) {
      return fmt::format("kernel node {} has layout {}, expected {}", node.id,
                         text::quoted(node.layout), layout);
    }
    if (auto message = node.placement.problem_for_shape(node.shape)) {
      return fmt::format("kernel node {} has invalid placement: {}", node.id, *message);
    }
    // Only nodes whose op is "input" may carry the input effect; every other node must be "pure".
    bool is_input = node.op == "input";
    std::string_view effect = is_input ? "input" : "pure";
    if (node.effect != effect) {
      return fmt::format("kernel node {} has effect {}, expected {}", node.id,
                         text::quoted(node.effect), effect);
    }
    std::optional<NodeId> alias;
    // Only a reshape with at least one input aliases, and then its first input; every other node
    // must have no alias.
    if (node.op == "reshape" && !node.inputs.empty()) alias = node.inputs.front();
    if (node.alias_of != alias) {
      return fmt::format("kernel node {} has alias {}, expected {}", node.id,
                         optional_id_text(node.alias_of), optional_id_text(alias));
    }
    for (NodeId input : node.inputs) {
      // Operands must have strictly smaller ids, which rules out self-references and cycles.
      if (input >= i) {
        return fmt::format("kernel node {} references non-dominating input {}", node.id, input);
      }
    }
    if (is_input && !node.name) return fmt::format("input kernel node {} has no name", node.id);
  }
  // Checked after the loop, so an empty program always fails here, because 0 >= 0.
  if (output_node_id >= nodes.size()) {
    return fmt::format("kernel output node {} does not exist", output_node_id);
  }
  return std::nullopt;
}

void TensorKernelProgram::validate() const {
  if (auto message = problem()) throw Error(*message);
}

}  // namespace karvel::tensor_ir
