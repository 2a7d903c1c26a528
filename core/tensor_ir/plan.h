#pragma once
// The frozen execution plan: a pruned, simplified and deduplicated copy of a
// graph's nodes with its requested outputs, its named inputs and its CPU
// fusion partition. Plans are immutable; copying one shares the node list,
// the input map and the fusion partition and copies only the output list.
//
// Guarantees of every compiled plan, which readers rely on without checking:
// dense ids with operands before their users, every node reachable from an
// output, a non-empty output list of valid ids whose first entry is
// `output_node_id`, and an input map holding exactly the surviving `Input`
// nodes.
//
// Every failing call throws karvel::Error with its message.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {

namespace fusion {
struct CpuFusionPlan;  // fusion/fusion.h
}
struct TensorKernelProgram;  // placement.h
struct TensorFusionRegion;   // cuda/fusion_regions.h

// Named host values: the inputs of an evaluation, gradients by input name.
// Ordered by name so that every walk over it is deterministic.
using TensorValueMap = std::map<std::string, DynamicTensor, std::less<>>;

// One reusable buffer of a buffer plan.
struct TensorBufferSlot {
  uint64_t id;
  uint64_t element_count;
};

// A static assignment of a plan's node values to reusable buffers.
struct TensorBufferPlan {
  std::vector<TensorBufferSlot> slots;
  std::vector<std::optional<uint64_t>> node_slots;
  std::vector<std::optional<NodeId>> node_aliases;
  NodeId output_backing_node_id = 0;
};

// What a backend cannot represent: an operation label ("shape" or
// "constant") and the message.
struct MlxValidationError {
  std::string op;
  std::string message;
};

// A graph re-emitted from a plan, with the id of the node that replaced each
// plan node (a builder may add promotion casts, so ids can shift).
struct TensorSpecialization {
  TensorIr graph;
  std::vector<NodeId> node_map;
};

struct TensorExecutionPlan {
  std::shared_ptr<const TensorNodeList> nodes;
  std::shared_ptr<const TensorInputMap> input_nodes;
  NodeId output_node_id = 0;
  std::vector<NodeId> output_node_ids;
  bool fused_elementwise_output = false;
  std::shared_ptr<const fusion::CpuFusionPlan> cpu_fusion;

  size_t node_count() const noexcept { return nodes ? nodes->size() : 0; }

  // ---- accessors ----
  // "execution plan node {} does not exist"
  TensorDType node_dtype(NodeId id) const;
  // "execution plan input {} does not exist" (quoted name)
  TensorDType input_dtype(std::string_view name) const;
  Shape input_shape(std::string_view name) const;
  TensorDType output_dtype() const;
  // "execution plan output node does not exist"
  Shape output_shape() const;
  // The plan printed as the graph of its nodes.
  std::string lower_text() const;
  // One kernel record per node; always passes TensorKernelProgram::validate.
  TensorKernelProgram kernel_ir() const;
  // "TensorExecutionPlan { nodes: [...], input_nodes: {...}, ... }"
  std::string debug_text() const;
  // A graph that shares this plan's node list and input map.
  TensorIr graph_view() const { return TensorIr(nodes, input_nodes); }

  // ---- buffer plan and backend checks ----
  TensorBufferPlan buffer_plan() const;
  // Extents beyond i32 and non-finite scalar constants, region bodies included.
  std::optional<MlxValidationError> validate_mlx() const;
  // The CUDA fusion regions, by ascending output node id; never fails.
  std::vector<TensorFusionRegion> fusion_regions() const;
  // The kernel "karvel_fused_region_{}" of one region (cuda/fused_source.cpp).
  std::string cuda_fusion_region_source(const TensorFusionRegion& region) const;
  // The unit of the single kernel "karvel_fused_elementwise", for a plan whose
  // output is one elementwise graph over its inputs.
  std::string cuda_source() const;

  // ---- execution on the host (evaluator.cpp) ----
  // The output node's value.
  DynamicTensor execute_cpu(const TensorValueMap& inputs) const;
  DynamicTensor evaluate(const TensorValueMap& inputs) const { return execute_cpu(inputs); }
  // One value per entry of output_node_ids, repeats included.
  std::vector<DynamicTensor> evaluate_many(const TensorValueMap& inputs) const;

  // ---- numeric derivatives (through the graph view, without fusion) ----
  std::pair<DynamicTensor, DynamicTensor> jvp(const TensorValueMap& inputs,
                                              const TensorValueMap& input_tangents) const;
  TensorValueMap vjp(const TensorValueMap& inputs, DynamicTensor output_cotangent) const;
  std::pair<DynamicTensor, TensorValueMap> value_and_vjp(const TensorValueMap& inputs,
                                                         DynamicTensor output_cotangent) const;
  // "multi-output plan received {} cotangents, expected {}"
  std::pair<std::vector<DynamicTensor>, TensorValueMap> value_and_vjp_many(
      const TensorValueMap& inputs, std::vector<DynamicTensor> cotangents) const;
  DynamicTensor hvp_scalar(std::string_view input_name, const TensorValueMap& inputs,
                           DynamicTensor input_tangent) const;
  std::vector<std::vector<double>> hessian_scalar(std::string_view input_name,
                                                  const TensorValueMap& inputs) const;

  // ---- data-parallel reference (numeric_specialize.cpp, numeric_data_parallel.cpp) ----
  // The plan replayed through the graph builders with every mapped input's
  // axis-0 extent replaced by `extent`.
  TensorSpecialization specialize_mapped_axis_zero(const std::set<std::string, std::less<>>& mapped,
                                                   uint64_t extent) const;
  // Value and gradients of a scalar loss as if each of `shard_count` replicas
  // took an equal axis-0 shard of the mapped inputs.
  std::pair<DynamicTensor, TensorValueMap> value_and_vjp_data_parallel(
      const TensorValueMap& inputs, DynamicTensor cotangent,
      const std::set<std::string, std::less<>>& mapped, uint64_t shard_count,
      TensorReplicaReduction reduction) const;
};

// Maps source node ids of a graph being compiled to ids of the list being
// built. Hashed when fewer than half of the nodes are kept, dense otherwise.
class TensorNodeRemap {
 public:
  TensorNodeRemap(size_t node_count, size_t kept_count);

  void insert(NodeId source, NodeId target);
  std::optional<NodeId> get(NodeId source) const {
    if (hashed_) {
      auto it = map_.find(source);
      if (it == map_.end()) return std::nullopt;
      return it->second;
    }
    if (source >= dense_.size() || dense_[source] == kAbsent) return std::nullopt;
    return dense_[source];
  }
  bool is_hashed() const noexcept { return hashed_; }

 private:
  static constexpr NodeId kAbsent = ~NodeId{0};
  bool hashed_;
  std::unordered_map<NodeId, NodeId> map_;
  std::vector<NodeId> dense_;
};

// ---- plan compiler (plan_compiler.cpp) ----

struct CompiledPlan {
  TensorExecutionPlan plan;
  std::vector<NodeId> output_node_ids;
};

// Freezes the part of `graph` that `outputs` need. With keep_custom_nodes
// set, `Custom` nodes survive; otherwise each becomes its value operand.
CompiledPlan compile_plan(const TensorIr& graph, std::span<const NodeId> outputs,
                          bool keep_custom_nodes);
TensorExecutionPlan compile_cpu(const TensorIr& graph, NodeId output);
TensorExecutionPlan compile_region(const TensorIr& graph, NodeId output);
CompiledPlan compile_region_many(const TensorIr& graph, std::span<const NodeId> outputs);

// The plan nodes reachable from `outputs`, renumbered densely.
std::pair<TensorNodeList, std::vector<NodeId>> prune_unreachable_tensor_nodes(
    const TensorNodeList& nodes, std::span<const NodeId> outputs);
// Every `Input` node's name to its id (a later node of the same name wins).
TensorInputMap tensor_input_nodes(const TensorNodeList& nodes);

}  // namespace karvel::tensor_ir
