// Derivative graphs of traced outputs. The source graph is only read, under
// its lock; each transform builds a new graph, which is wrapped in a fresh
// shared graph that nothing else can reach yet.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/jvp.h"
#include "tensor_ir/vjp.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace {

namespace {

// A new shared graph that carries over which inputs hold a batch axis.
GraphHandle derived_graph(const SharedTraceGraph& source, TensorIr ir) {
  // The transformed IR gets its own shared graph; batched input names are copied from the source
  // so inputs that keep their names keep their batch status.
  auto handle = std::make_shared<SharedTraceGraph>(std::move(ir));
  for (const std::string& name : source.batched_inputs()) handle->mark_batched_input(name);
  return handle;
}

void check_outputs(const GraphHandle& graph, std::span<const TraceTensor> tracers) {
  for (const TraceTensor& tracer : tracers) {
    // Every tracer must be a node of exactly this graph; node ids from another graph would index
    // the wrong lists.
    if (tracer.graph != graph) throw Error(kForeignOutputMessage);
  }
}

// A gradient has its input's shape: it carries a batch axis exactly when
// that input does, whatever the output it came from.
std::optional<uint64_t> gradient_batch_axis(const SharedTraceGraph& source,
                                            std::string_view input) {
  // A batched input holds its batch axis at position 0, so its gradient does too.
  return source.is_batched_input(input) ? std::optional<uint64_t>(0) : std::nullopt;
}

}  // namespace

SymbolicVjpTracers TensorTraceGraph::symbolic_vjp_many(
    std::span<const TraceTensor> outputs,
    std::span<const std::optional<std::string>> cotangent_names,
    std::span<const TraceTensor> retained) const {
  // Each differentiated output needs one cotangent entry, named or empty.
  if (outputs.size() != cotangent_names.size()) {
    throw Error(fmt::format("{} differentiated outputs with {} cotangent names", outputs.size(),
                            cotangent_names.size()));
  }
  check_outputs(graph, outputs);
  check_outputs(graph, retained);
  std::vector<std::pair<NodeId, tensor_ir::SymbolicCotangent>> requests;
  requests.reserve(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    // A named entry makes the cotangent a named input of the new graph; an empty one seeds that
    // output with ones.
    requests.emplace_back(outputs[i].node_id,
                          cotangent_names[i]
                              ? tensor_ir::SymbolicCotangent::named(*cotangent_names[i])
                              : tensor_ir::SymbolicCotangent::ones());
  }
  // The transform runs under the source graph's lock and returns a separate graph, so the source
  // is left unchanged.
  tensor_ir::SymbolicVjpMany transformed =
      graph->with([&](TensorIr& ir) { return ir.symbolic_vjp_many(std::move(requests)); });
  std::vector<NodeId> retained_ids;
  retained_ids.reserve(retained.size());
  for (const TraceTensor& tracer : retained) {
    // Retained tracers are mapped through value_nodes to their copies in the new graph; at throws
    // std::out_of_range for a node with no copy.
    retained_ids.push_back(transformed.value_nodes.at(tracer.node_id));
  }
  std::vector<std::string> names;
  std::vector<NodeId> gradient_ids;
  // Names and ids are split in the iteration order of gradients, so gradients[i] below pairs with
  // names[i].
  for (const auto& [name, id] : transformed.gradients) {
    names.push_back(name);
    gradient_ids.push_back(id);
  }
  // Both retained and gradient tracers are built on the one derived graph, which the returned
  // value also holds.
  TensorTraceGraph result(derived_graph(*graph, std::move(transformed.graph)));
  SymbolicVjpTracers tracers{result, result.tracers(retained_ids), {}};
  std::vector<TraceTensor> gradients = result.tracers(gradient_ids);
  for (size_t i = 0; i < names.size(); ++i) {
    tracers.gradients.emplace_back(std::move(names[i]), std::move(gradients[i]));
  }
  return tracers;
}

SymbolicJvpTracers TensorTraceGraph::symbolic_jvp_many(
    std::span<const TraceTensor> outputs,
    const std::map<std::string, std::string, std::less<>>& tangent_inputs) const {
  check_outputs(graph, outputs);
  std::vector<NodeId> ids;
  ids.reserve(outputs.size());
  for (const TraceTensor& output : outputs) ids.push_back(output.node_id);
  // tangent_inputs is passed through as given; the transform returns value and tangent outputs as
  // node ids of the new graph.
  tensor_ir::SymbolicJvp transformed = graph->with(
      [&](TensorIr& ir) { return ir.symbolic_jvp_many_with_tangent_inputs(ids, tangent_inputs); });
  TensorTraceGraph result(derived_graph(*graph, std::move(transformed.graph)));
  // Value outputs and tangent outputs come back as two separate tracer lists.
  return SymbolicJvpTracers{result, result.tracers(transformed.value_outputs),
                            result.tracers(transformed.tangent_outputs)};
}

TensorTraceResult TensorTraceResult::symbolic_jvp_result(const TensorTraceResult& result,
                                                         std::string_view input_name) {
  return result.graph->with([&](TensorIr& ir) {
    // Only the new graph and the tangent id are used; the value id is discarded.
    auto [graph, value, tangent_id] = ir.symbolic_jvp(result.output.node_id, input_name);
    (void)value;
    // A named copy: lambdas capture no structured binding on every compiler.
    const NodeId tangent = tangent_id;
    // The derived graph is created while the source lock is still held, and its own lock is taken
    // inside to read the tangent's shape.
    GraphHandle handle = derived_graph(*result.graph, std::move(graph));
    return handle->with([&](TensorIr& derived) {
      // The tangent has the output's shape, batch axis included.
      TraceTensor output{result.output.batch_axis, derived.node_shape(tangent), handle, tangent};
      return TensorTraceResult{std::move(output), handle};
    });
  });
}

std::vector<std::pair<std::string, TensorTraceResult>> TensorTraceResult::symbolic_vjp_results(
    const TensorTraceResult& result, std::string_view cotangent_name) {
  return result.graph->with([&](TensorIr& ir) {
    tensor_ir::SymbolicVjp transformed = ir.symbolic_vjp(result.output.node_id, cotangent_name);
    // The derived graph inherits the source's batched inputs before the cotangent input is added
    // to them.
    GraphHandle handle = derived_graph(*result.graph, std::move(transformed.graph));
    // The cotangent input has the output's shape, so it is batched with it.
    if (result.output.batch_axis) handle->mark_batched_input(std::string(cotangent_name));
    return handle->with([&](TensorIr& derived) {
      std::vector<std::pair<std::string, TensorTraceResult>> results;
      for (const auto& [name, id] : transformed.gradients) {
        // Each gradient's batch axis is looked up by input name on the source graph, not on the
        // output being differentiated.
        TraceTensor output{gradient_batch_axis(*result.graph, name), derived.node_shape(id), handle,
                           id};
        results.emplace_back(name, TensorTraceResult{std::move(output), handle});
      }
      return results;
    });
  });
}

SymbolicVjpGraph TensorTraceResult::symbolic_vjp_graph(NodeId output, const GraphHandle& graph,
                                                       std::string_view cotangent_name) {
  tensor_ir::SymbolicVjp transformed =
      graph->with([&](TensorIr& ir) { return ir.symbolic_vjp(output, cotangent_name); });
  // Unlike the results above, this returns the bare graph with the output and gradient node ids,
  // without building tracers.
  return SymbolicVjpGraph{derived_graph(*graph, std::move(transformed.graph)), transformed.output,
                          std::move(transformed.gradients)};
}

}  // namespace karvel::tensor_trace
