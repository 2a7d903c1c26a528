#include "compiler/data_parallel.h"

#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"

namespace karvel::compiler {
namespace {

std::string shape_map_text(const ShapeMap& shapes) {
  std::vector<std::string> parts;
  for (const auto& [name, shape] : shapes) {
    parts.push_back(fmt::format("{}: {}", text::quoted(name), text::shape(shape)));
  }
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

}  // namespace

SharedTiming new_data_parallel_timing() {
  return std::make_shared<PoisonLock<std::optional<CudaDataParallelTiming>>>(
      "CUDA data-parallel timing");
}

std::pair<DynamicTensor, TensorValueMap> CudaDataParallelValueAndGrad::call(
    const TensorValueMap& inputs) const {
  // Dtypes are not compared here; the run checks them.
  bool matches = inputs.size() == input_shapes.size();
  for (const auto& [name, shape] : input_shapes) {
    auto it = inputs.find(name);
    if (it == inputs.end() || it->second.shape() != shape) matches = false;
  }
  if (!matches) {
    throw Error(fmt::format("CUDA data-parallel value-and-grad expects exactly input shapes {}",
                            shape_map_text(input_shapes)));
  }
  uint64_t replicas = plan->replica_count();
  if (replicas == 0) throw Error("CUDA data-parallel plan has no compiled replicas");
  // Mapped inputs are copied once into their shards; the others are shared.
  std::vector<TensorValueMap> replica_inputs(replicas);
  for (uint64_t r = 0; r < replicas; ++r) {
    for (const auto& [name, tensor] : inputs) {
      if (mapped_input_names.count(name)) {
        uint64_t rows = tensor.shape()[0] / replicas;
        replica_inputs[r].insert_or_assign(name, tensor.slice_axis(0, r * rows, rows));
      } else {
        replica_inputs[r].insert_or_assign(name, tensor);
      }
    }
    replica_inputs[r].insert_or_assign(cotangent_name, DynamicTensor({}, {1.0}));
  }
  CudaDataParallelResult result = plan->execute_replicas(replica_inputs, reduction);
  // A node listed twice answers with its later position.
  std::map<NodeId, size_t> position;
  const std::vector<NodeId>& outputs = plan->output_node_ids();
  for (size_t i = 0; i < outputs.size(); ++i) position.insert_or_assign(outputs[i], i);
  auto output_at = [&](NodeId node, auto not_retained, auto missing) -> DynamicTensor {
    auto it = position.find(node);
    if (it == position.end()) throw Error(not_retained());
    if (it->second >= result.outputs.size()) throw Error(missing());
    return result.outputs[it->second];
  };
  DynamicTensor loss = output_at(
      loss_output, [] { return std::string("CUDA data-parallel loss output was not retained"); },
      [] { return std::string("CUDA data-parallel loss output is missing"); });
  TensorValueMap gradients;
  for (const auto& [input_name, node] : gradient_outputs) {
    // A named copy: lambdas capture no structured binding on every compiler.
    const std::string& name = input_name;
    gradients.insert_or_assign(
        name, output_at(
                  node,
                  [&] {
                    return fmt::format("CUDA data-parallel gradient output for {} was not retained",
                                       text::quoted(name));
                  },
                  [&] {
                    return fmt::format("CUDA data-parallel gradient output for {} is missing",
                                       text::quoted(name));
                  }));
  }
  last_timing->with([&](std::optional<CudaDataParallelTiming>& timing) { timing = result.timing; });
  return {std::move(loss), std::move(gradients)};
}

std::optional<CudaDataParallelTiming> CudaDataParallelValueAndGrad::timing() const {
  return last_timing->with([](std::optional<CudaDataParallelTiming>& stored) { return stored; });
}

}  // namespace karvel::compiler
