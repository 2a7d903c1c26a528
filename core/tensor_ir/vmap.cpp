// Batched inline: the vmap of one graph into another. Nodes that depend on no
// mapped binding are spliced unchanged; every other node is re-emitted by its
// operation's batching rule (vmap_rules.cpp).

#include "tensor_ir/vmap.h"

#include <fmt/format.h>

#include "support/text.h"
#include "tensor_ir/remap.h"

namespace karvel::tensor_ir {

// Keeps the operation name both in the message and in op(), so callers can tell this failure apart
// by kind() and op().
BatchingError BatchingError::unsupported(std::string_view op) {
  return BatchingError(
      Kind::Unsupported,
      fmt::format(
          "vmap cannot batch a {} node that depends on a mapped argument: it has no batching rule",
          op),
      std::string(op));
}

// The text is kept as given, and op() stays empty.
BatchingError BatchingError::message(std::string message) {
  return BatchingError(Kind::Message, std::move(message), {});
}

// Fails whenever the callee node has no caller node yet, for example an operand not yet emitted or
// a node skipped as unneeded.
NodeId BatchingContext::translate(NodeId callee) const {
  auto it = remap.find(callee);
  if (it == remap.end()) {
    throw BatchingError::message(fmt::format("node {} is missing from the vmap remap", callee));
  }
  return it->second;
}

TensorBatched BatchingContext::lookup(NodeId callee) const {
  const NodeId node = translate(callee);
  // Ids past the mapped table count as unmapped.
  return TensorBatched{node, callee < mapped.size() && mapped[callee]};
}

std::vector<TensorBatched> TensorIr::inline_batched(const TensorIr& callee,
                                                    const TensorBatchBindings& bindings,
                                                    uint64_t batch_size,
                                                    std::span<const NodeId> outputs) {
  // Any Error thrown inside, including the checks below, comes out as a BatchingError::Message
  // with the same text.
  return as_batching_error([&] {
    if (batch_size == 0) throw Error("vmap requires a batch size above zero");
    // Holding the callee's lists keeps them alive and unchanged while this
    // graph grows, also when the callee is this very graph.
    const TensorIr source(callee.nodes, callee.input_nodes);
    const TensorNodeList& list = *source.nodes;

    const TensorCalleeInputs callee_inputs(list);
    // Every binding is checked, needed or not. With batch size 4 and input shape [2, 3], a mapped
    // binding must have shape [4, 2, 3] and an unmapped one [2, 3], in the input's dtype.
    for (const auto& [name, bound] : bindings) {
      const TensorNode& expected = callee_inputs.bound(name);
      const TensorNode& given = node(bound.node);
      Shape want;
      if (bound.mapped) want.push_back(batch_size);
      want.insert(want.end(), expected.shape.begin(), expected.shape.end());
      if (given.shape != want || given.dtype != expected.dtype) {
        throw Error(fmt::format(
            "vmap binds callee input {} ({}{}, {}) to node {} ({}{}); a mapped binding must have "
            "shape [{}, *input shape] and an unmapped one the input shape, both with the input "
            "dtype",
            text::quoted(name), dtype_text(expected.dtype), text::shape(expected.shape),
            bound.mapped ? "mapped" : "unmapped", bound.node, dtype_text(given.dtype),
            text::shape(given.shape), batch_size));
      }
    }

    // Only nodes the outputs reach are emitted, so an input that no output needs may stay unbound.
    const std::vector<bool> needed = source.reachable_from(outputs);

    BatchingContext context;
    context.batch_size = batch_size;
    context.mapped.assign(list.size(), false);
    std::unordered_map<uint64_t, uint64_t> group_remap;
    // Callee nodes go in ascending id order, and every operand is looked up in the remap built so
    // far.
    for (NodeId id = 0; id < list.size(); ++id) {
      if (!needed[id]) continue;
      const TensorNode& callee_node = list[id];
      if (const auto* input = std::get_if<ops::Input>(&callee_node.op)) {
        auto it = bindings.find(input->name);
        if (it == bindings.end()) {
          throw Error(
              fmt::format("inline leaves callee input {} unbound", text::quoted(input->name)));
        }
        // An input takes the bound caller node itself and its mapped flag, with nothing emitted.
        context.remap.insert_or_assign(id, it->second.node);
        context.mapped[id] = it->second.mapped;
        continue;
      }
      // A node needs its batching rule exactly when at least one operand is mapped.
      bool depends = false;
      for (NodeId operand : tensor_op_inputs(callee_node.op)) {
        if (operand < context.mapped.size() && context.mapped[operand]) {
          depends = true;
          break;
        }
      }
      NodeId result;
      if (depends) {
        const TensorBatched batched = push_batched(callee_node, source, context);
        result = batched.node;
        // The rule reports whether its result carries the batch axis. Spliced nodes keep the false
        // flag set above.
        context.mapped[id] = batched.mapped;
      } else {
        // group_remap is shared by every spliced node of this call.
        result = push_spliced(callee_node, context.remap, group_remap);
      }
      context.remap.insert_or_assign(id, result);
    }

    std::vector<TensorBatched> results;
    results.reserve(outputs.size());
    // Each output comes back with its caller node and whether it carries the batch axis.
    for (NodeId output : outputs) results.push_back(context.lookup(output));
    return results;
  });
}

// Inserts unit axes right after the batch axis until the node has rank + 1 axes. For example, [B,
// 3] with rank 3 becomes [B, 1, 1, 3]. This lines it up with unmapped operands that broadcast
// against the trailing axes.
NodeId TensorIr::pad_batched(NodeId id, uint64_t rank) {
  const TensorNode& value = node(id);
  const Shape& shape = value.shape;
  const uint64_t k = shape.size();
  // k - 1 < rank, written so that a rank-0 node (never a mapped value) cannot wrap.
  if (k >= rank + 1 || k == 0) return id;
  Shape padded;
  padded.reserve(rank + 1);
  padded.push_back(shape[0]);
  padded.insert(padded.end(), rank + 1 - k, 1);
  padded.insert(padded.end(), shape.begin() + 1, shape.end());
  const TensorDType dtype = value.dtype;
  const bool weak = value.weak;
  // The reshape keeps the value's dtype and weak flag.
  return push_node(ops::Reshape{id}, std::move(padded), dtype, weak);
}

NodeId TensorIr::bool_count_reduction(std::string_view op_name, NodeId id,
                                      std::optional<uint64_t> axis, bool invert) {
  const TensorDType dtype = node(id).dtype;
  if (dtype != TensorDType::Bool) {
    throw Error(fmt::format(
        "{} requires bool operands, got dtype {}; build a mask with a comparison or convert "
        "explicitly with astype",
        op_name, dtype_text(dtype)));
  }
  // With invert, the false entries are counted instead.
  NodeId flags = invert ? logical_not(id) : id;
  Shape shape = node(flags).shape;
  // True counts 1.0 and false 0.0.
  const NodeId counts = push_node(ops::Cast{flags}, std::move(shape), TensorDType::F64, false);
  // With an axis, one count per remaining position; without one, a single scalar count.
  const NodeId total = axis ? sum_axis(counts, static_cast<int64_t>(*axis))
                            : push_derived(ops::Sum{counts}, Shape{});
  const NodeId zero = push_node(ops::ScalarConstant{0.0}, Shape{}, TensorDType::F64, true);
  // Without invert the result is true where at least one entry is true. With invert it is true
  // where no entry is false, that is, where all entries are true.
  return compare(total, zero, invert ? TensorComparison::Equal : TensorComparison::Greater);
}

}  // namespace karvel::tensor_ir
