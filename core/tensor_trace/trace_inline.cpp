// Splicing a staged graph into the trace that calls it. The callee is only
// read; the target is the graph of the traced bindings (lifted into the
// innermost of their traces) or, with none, the innermost trace in progress.
// Both graphs are locked for the splice, the callee first.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/remap.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor_trace {

std::vector<TraceTensor> TensorTraceGraph::inline_into(std::span<const std::string> input_names,
                                                       std::vector<InlineBinding> bindings,
                                                       std::span<const TraceTensor> outputs) const {
  // Plain inlining: the finish step hands back the spliced output ids unchanged.
  return inline_into_with(
      input_names, std::move(bindings), outputs,
      [](TensorIr&, std::span<const NodeId>, std::vector<NodeId> spliced) { return spliced; });
}

std::vector<TraceTensor> TensorTraceGraph::inline_into_with(
    std::span<const std::string> input_names, std::vector<InlineBinding> bindings,
    std::span<const TraceTensor> outputs, const InlineFinish& finish) const {
  // Only Traced bindings take part in choosing the target graph; scalar and constant bindings
  // become new nodes of that target inside the splice.
  std::vector<TraceTensor> traced;
  for (const InlineBinding& binding : bindings) {
    if (const auto* t = std::get_if<InlineBinding::Traced>(&binding.value)) {
      traced.push_back(t->tracer);
    }
  }
  bool one_graph = true;
  // one_graph stays true when there are zero or one traced bindings.
  for (const TraceTensor& tracer : traced) one_graph = one_graph && tracer.same_graph(traced[0]);
  // With tracers from two or more graphs, liftability is checked first, before the output and
  // count checks.
  if (traced.size() >= 2 && !one_graph) TraceTensor::ensure_liftable(traced);
  for (const TraceTensor& output : outputs) {
    if (output.graph != graph) throw Error(kForeignOutputMessage);
  }
  if (input_names.size() != bindings.size()) {
    throw Error(
        fmt::format("{} callee inputs with {} bindings", input_names.size(), bindings.size()));
  }
  // The target is the first traced binding's graph or, with none, the innermost trace in progress;
  // with neither, inlining fails.
  GraphHandle target;
  if (!traced.empty()) {
    target = traced[0].graph;
  } else if (std::optional<GraphHandle> innermost = innermost_trace_graph()) {
    target = *innermost;
  } else {
    throw Error("inlining needs at least one traced binding");
  }
  if (traced.size() >= 2 && !one_graph) traced = TraceTensor::lifted_to_common_graph(traced);
  // Lifting can move the tracers into another graph, so the target is taken again from the first
  // lifted tracer; the batch and self-inlining checks come after this on purpose.
  if (!traced.empty()) target = traced[0].graph;
  for (const TraceTensor& tracer : traced) {
    if (tracer.batch_axis)
      throw Error("a batched (vmap) tracer cannot be bound to an inlined graph");
  }
  if (target == graph) throw Error("a staged graph cannot be inlined into itself");

  std::vector<NodeId> output_ids;
  output_ids.reserve(outputs.size());
  for (const TraceTensor& output : outputs) output_ids.push_back(output.node_id);

  return graph->with([&](TensorIr& callee) {
    return target->with([&](TensorIr& ir) {
      tensor_ir::TensorInlineBindings map;
      std::vector<NodeId> bound;
      bound.reserve(bindings.size());
      // next_traced walks the (possibly lifted) traced list in the order Traced bindings appear,
      // so the k-th Traced binding takes the k-th entry.
      size_t next_traced = 0;
      for (size_t i = 0; i < bindings.size(); ++i) {
        const std::string& name = input_names[i];
        NodeId node = 0;
        if (std::holds_alternative<InlineBinding::Traced>(bindings[i].value)) {
          node = traced[next_traced++].node_id;
        } else if (const auto* scalar = std::get_if<InlineBinding::Scalar>(&bindings[i].value)) {
          // The scalar constant is cast unless the callee input it binds is F64; binding 2.0 to an
          // F32 input adds a constant node and a cast node.
          node = ir.scalar_constant(scalar->value);
          TensorDType dtype = callee.node_dtype(callee.input_node_id(name));
          if (dtype != TensorDType::F64) node = ir.cast(node, dtype);
        } else {
          auto& constant = std::get<InlineBinding::Constant>(bindings[i].value);
          node =
              ir.constant(std::make_shared<const tensor_ir::DynamicTensor>(constant.value), false);
        }
        // A duplicate name fails only after that binding's scalar or constant node has already
        // been added to the target.
        if (!map.emplace(name, node).second) {
          throw Error(fmt::format("callee input {} is bound twice", text::quoted(name)));
        }
        bound.push_back(node);
      }
      std::vector<NodeId> spliced = ir.inline_graph(callee, map, output_ids);
      // finish receives the target IR, the bound node of each input in input order, and the
      // spliced outputs; the ids it returns become the result tracers.
      std::vector<NodeId> ids = finish(ir, bound, std::move(spliced));
      std::vector<TraceTensor> result;
      result.reserve(ids.size());
      for (NodeId id : ids)
        result.push_back(TraceTensor{std::nullopt, ir.node_shape(id), target, id});
      return result;
    });
  });
}

}  // namespace karvel::tensor_trace
