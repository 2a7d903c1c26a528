// Splicing a staged graph under vmap: every callee operation that depends on
// a mapped binding is re-emitted with a leading batch axis. The bindings are
// tracers of one graph (no lifting, no trace-stack fallback).

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/vmap.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace {

std::vector<std::pair<TraceTensor, bool>> TensorTraceGraph::inline_batched_into(
    std::span<const std::string> input_names, std::span<const TraceTensor> bindings,
    const std::vector<bool>& mapped, uint64_t batch_size,
    std::span<const TraceTensor> outputs) const {
  for (const TraceTensor& output : outputs) {
    if (output.graph != graph) throw Error(kForeignOutputMessage);
  }
  if (input_names.size() != bindings.size() || bindings.size() != mapped.size()) {
    throw Error(fmt::format("{} callee inputs with {} bindings and {} mapped flags",
                            input_names.size(), bindings.size(), mapped.size()));
  }
  if (bindings.empty()) throw Error("vmap needs at least one traced binding");
  for (const TraceTensor& binding : bindings) {
    if (!binding.same_graph(bindings[0])) {
      throw Error("the bindings of a vmap splice belong to different traces");
    }
  }
  for (const TraceTensor& binding : bindings) {
    if (binding.batch_axis) {
      throw Error("a batched tracer of a tensor_vmap_* helper cannot be bound to a vmap splice");
    }
  }
  const GraphHandle& target = bindings[0].graph;
  if (target == graph) throw Error("a staged graph cannot be inlined into itself");
  std::vector<NodeId> output_ids;
  output_ids.reserve(outputs.size());
  for (const TraceTensor& output : outputs) output_ids.push_back(output.node_id);

  return graph->with([&](TensorIr& callee) {
    return target->with([&](TensorIr& ir) {
      tensor_ir::TensorBatchBindings map;
      for (size_t i = 0; i < bindings.size(); ++i) {
        if (!map.emplace(input_names[i], tensor_ir::TensorBatched{bindings[i].node_id, mapped[i]})
                 .second) {
          throw Error(fmt::format("callee input {} is bound twice", text::quoted(input_names[i])));
        }
      }
      std::vector<tensor_ir::TensorBatched> spliced;
      try {
        spliced = ir.inline_batched(callee, map, batch_size, output_ids);
      } catch (const tensor_ir::BatchingError& error) {
        // An operation without a batching rule is an unsupported operation
        // of vmap; every other batching failure is an ordinary error.
        if (error.kind() == tensor_ir::BatchingError::Kind::Unsupported) {
          throw UnsupportedOperationError(error.what(), error.op());
        }
        throw Error(error.what());
      }
      std::vector<std::pair<TraceTensor, bool>> result;
      result.reserve(spliced.size());
      for (const tensor_ir::TensorBatched& out : spliced) {
        result.emplace_back(TraceTensor{std::nullopt, ir.node_shape(out.node), target, out.node},
                            out.mapped);
      }
      return result;
    });
  });
}

}  // namespace karvel::tensor_trace
