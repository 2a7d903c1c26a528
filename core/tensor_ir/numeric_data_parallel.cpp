// The host reference of data-parallel value and gradient: the plan is
// specialised once to the shard size, then every shard runs the numeric
// reverse pass on its axis-0 slice of the mapped inputs, and the replicas'
// results are combined by sum or mean.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/plan.h"

namespace karvel::tensor_ir {

std::pair<DynamicTensor, TensorValueMap> TensorExecutionPlan::value_and_vjp_data_parallel(
    const TensorValueMap& inputs, DynamicTensor cotangent,
    const std::set<std::string, std::less<>>& mapped, uint64_t shard_count,
    TensorReplicaReduction reduction) const {
  if (shard_count == 0) throw Error("data-parallel shard_count must be positive");
  if (mapped.empty()) throw Error("data-parallel execution requires at least one mapped input");
  if (output_node_id >= node_count()) throw Error("execution plan output node does not exist");
  const Shape& loss_shape = (*nodes)[output_node_id].shape;
  if (!loss_shape.empty()) {
    throw Error(fmt::format("data-parallel reference requires a scalar loss, got shape {}",
                            text::shape(loss_shape)));
  }
  if (!cotangent.shape().empty()) {
    throw Error(fmt::format("data-parallel scalar loss requires a scalar cotangent, got shape {}",
                            text::shape(cotangent.shape())));
  }
  std::optional<uint64_t> batch;
  for (const std::string& name : mapped) {
    auto it = inputs.find(name);
    if (it == inputs.end()) {
      throw Error(fmt::format("data-parallel mapped input {} is missing", text::quoted(name)));
    }
    const Shape& shape = it->second.shape();
    if (shape.empty()) {
      throw Error(fmt::format("data-parallel mapped input {} must have rank at least one",
                              text::quoted(name)));
    }
    if (shape[0] == 0) {
      throw Error(
          fmt::format("data-parallel mapped input {} has an empty axis zero", text::quoted(name)));
    }
    if (!batch) {
      batch = shape[0];
    } else if (shape[0] != *batch) {
      throw Error(fmt::format("data-parallel mapped input {} has batch extent {}, expected {}",
                              text::quoted(name), shape[0], *batch));
    }
  }
  if (!batch) throw Error("data-parallel execution could not determine a mapped batch extent");
  if (*batch % shard_count != 0) {
    throw Error(fmt::format("data-parallel batch extent {} is not divisible by shard_count {}",
                            *batch, shard_count));
  }
  const uint64_t shard = *batch / shard_count;
  // The specialised graph's ids can differ from the plan's (a builder may add
  // a promotion cast), so the loss is found through the old-to-new table.
  const TensorSpecialization specialized = specialize_mapped_axis_zero(mapped, shard);
  const TensorExecutionPlan plan =
      compile_cpu(specialized.graph, specialized.node_map.at(output_node_id));

  const double w =
      reduction == TensorReplicaReduction::Mean ? 1.0 / static_cast<double>(shard_count) : 1.0;
  const DynamicTensor scaled = cotangent.scale(w);
  std::optional<DynamicTensor> value;
  TensorValueMap replicated;
  std::map<std::string, std::vector<DynamicTensor>, std::less<>> mapped_gradients;
  for (uint64_t k = 0; k < shard_count; ++k) {
    TensorValueMap shard_inputs = inputs;
    for (const std::string& name : mapped) {
      auto it = shard_inputs.find(name);
      if (it == shard_inputs.end()) {
        throw Error(fmt::format("data-parallel mapped input {} is missing", text::quoted(name)));
      }
      it->second = it->second.slice_axis(0, k * shard, shard);
    }
    auto [shard_value, gradients] = plan.value_and_vjp(shard_inputs, scaled);
    DynamicTensor weighted = shard_value.scale(w);
    value = value ? value->add(weighted) : std::move(weighted);
    for (auto& [name, gradient] : gradients) {
      if (mapped.count(name)) {
        mapped_gradients[name].push_back(std::move(gradient));
        continue;
      }
      auto it = replicated.find(name);
      if (it == replicated.end()) {
        replicated.emplace(name, std::move(gradient));
      } else {
        it->second = it->second.add(gradient);
      }
    }
  }
  for (auto& [name, parts] : mapped_gradients) {
    replicated.insert_or_assign(name, DynamicTensor::concat(parts, 0));
  }
  return {std::move(*value), std::move(replicated)};
}

}  // namespace karvel::tensor_ir
