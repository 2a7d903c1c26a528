#pragma once
// Where a tensor lives (no placement, one device, or a mesh of devices,
// replicated or sharded) and the kernel view of an execution plan: one flat,
// explicitly annotated record per plan node, with a consistency check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tensor_ir/dtype.h"
#include "tensor_ir/shape.h"

namespace karvel::tensor_ir {

enum class TensorDeviceBackend : uint8_t { Cpu, Cuda, Mlx };

// "cpu", "cuda", "mlx".
std::string_view device_backend_text(TensorDeviceBackend backend);

struct TensorDeviceId {
  uint64_t ordinal = 0;
  TensorDeviceBackend backend = TensorDeviceBackend::Cpu;

  bool operator==(const TensorDeviceId&) const = default;
  // "cuda:0".
  std::string text() const;
};

// A logical grid of devices; how the device list fills the grid is left open.
struct TensorDeviceMesh {
  std::vector<TensorDeviceId> devices;
  std::vector<std::string> axis_names;
  Shape shape;

  // Throws Error with the first problem found.
  void validate() const;
  // The same checks as `validate`, the message returned instead of thrown.
  std::optional<std::string> problem() const;
};

// The tensor axis that is split and the mesh axis it is split over.
struct TensorMeshSharding {
  uint64_t tensor_axis = 0;
  std::string mesh_axis;
};

struct TensorPlacement {
  struct Unplaced {};
  struct Device {
    TensorDeviceId device;
  };
  struct Mesh {
    TensorDeviceMesh mesh;
    // Absent: the tensor is replicated on every device of the mesh.
    std::optional<TensorMeshSharding> sharding;
  };
  using Kind = std::variant<Unplaced, Device, Mesh>;

  Kind kind = Unplaced{};

  static TensorPlacement unplaced() { return {}; }
  static TensorPlacement device(TensorDeviceId id) { return {Device{id}}; }
  static TensorPlacement mesh(TensorDeviceMesh mesh,
                              std::optional<TensorMeshSharding> sharding = std::nullopt) {
    return {Mesh{std::move(mesh), std::move(sharding)}};
  }

  // Throws Error when the placement cannot hold a tensor of this shape.
  void validate_for_shape(std::span<const uint64_t> shape) const;
  std::optional<std::string> problem_for_shape(std::span<const uint64_t> shape) const;
  // "unplaced", "device[cuda:0]", "mesh[cuda:0,cuda:1]{replicated}",
  // "mesh[cuda:0,cuda:1]{sharded:tensor_axis=0,mesh_axis=data}".
  std::string text() const;
};

struct TensorKernelNode {
  NodeId id = 0;
  std::string op;
  Shape shape;
  TensorDType dtype = TensorDType::F64;
  std::string layout;
  TensorPlacement placement;
  std::string effect;
  std::optional<NodeId> alias_of;
  std::vector<NodeId> inputs;
  std::optional<std::string> name;
};

struct TensorKernelProgram {
  std::vector<TensorKernelNode> nodes;
  NodeId output_node_id = 0;

  // Throws Error naming the first inconsistency found.
  void validate() const;
  std::optional<std::string> problem() const;
};

}  // namespace karvel::tensor_ir
