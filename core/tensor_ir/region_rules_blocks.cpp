// The graph-building steps that the symbolic transforms and the region rules
// share. Each appends a short fixed sequence of nodes: the derived graphs are
// exactly these nodes, and the weak flags of the constants decide how the
// results promote.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/region/region_plans.h"
#include "tensor_ir/region_rules.h"

namespace karvel::tensor_ir {

TensorCaptureList symbolic_map_captures(const TensorCaptureList& captures,
                                        const SymbolicValueMap& values, std::string_view what) {
  TensorCaptureList mapped;
  mapped.reserve(captures.size());
  for (const auto& [name, id] : captures) {
    // Only the bound is checked, so an entry holding kNoSymbolicNode is copied through unchanged.
    if (id >= values.size()) {
      throw Error(fmt::format("{} capture node {} has no symbolic value", what, id));
    }
    mapped.emplace_back(name, values[id]);
  }
  return mapped;
}

NodeId symbolic_zero_tangent(TensorIr& ir, const Shape& shape) {
  // The zero is a weak float64 scalar, so how it promotes depends on the values it is combined
  // with. A scalar shape returns this node without a broadcast.
  NodeId zero = ir.push_node(ops::ScalarConstant{0.0}, Shape{}, TensorDType::F64, true);
  if (shape.empty()) return zero;
  return ir.broadcast_to(zero, shape);
}

void symbolic_accumulate(TensorIr& ir, SymbolicCotangentTable& table, NodeId slot,
                         NodeId contribution) {
  // The slot must lie within the table, since the vector is indexed directly.
  std::optional<NodeId>& entry = table[slot];
  if (!entry) {
    entry = contribution;
    return;
  }
  entry = ir.add(*entry, contribution);
}

// For example, take from [2,3,4] and to [3,1], so lead is 1. Both alignment checks pass. At j=2,
// to[1] is 1 while from[2] is 4, so axis 2 is summed. At j=1 the extents match, so nothing
// happens. At j=0 the axis is leading, so it is summed, leaving [3]. A final reshape gives [3,1].
NodeId symbolic_reduce_to_shape(TensorIr& ir, NodeId node, const Shape& from, const Shape& to) {
  const size_t f = from.size();
  const size_t t = to.size();
  if (f < t) {
    throw Error(fmt::format("cannot symbolically reduce tensor shape {} to higher-rank shape {}",
                            text::shape(from), text::shape(to)));
  }
  const size_t lead = f - t;
  for (size_t i = 0; i < t; ++i) {
    if (to[i] != from[lead + i] && to[i] != 1) {
      throw Error(fmt::format("cannot symbolically reduce tensor shape {} to {}", text::shape(from),
                              text::shape(to)));
    }
  }
  // From the last axis to the first, so removing an axis never renumbers one
  // still to be visited.
  NodeId current = node;
  for (size_t j = f; j-- > 0;) {
    bool leading = j < lead;
    bool collapsed = !leading && to[j - lead] == 1 && from[j] != 1;
    if (leading || collapsed) current = ir.sum_axis(current, static_cast<int64_t>(j));
  }
  return ir.reshape(current, to);
}

NodeId symbolic_broadcast_like(TensorIr& ir, NodeId cotangent, NodeId node) {
  // The ones follow node's shape, so the product spreads the cotangent over that shape.
  NodeId ones = symbolic_full_like(ir, node, 1.0);
  return ir.mul(cotangent, ones);
}

NodeId symbolic_transpose_last_two(TensorIr& ir, NodeId node, const Shape& shape) {
  const size_t rank = shape.size();
  if (rank < 2) {
    throw Error(fmt::format("symbolic VJP matmul requires rank-two operands, got shape {}",
                            text::shape(shape)));
  }
  std::vector<int64_t> axes(rank);
  // For rank 3 this gives the permutation [0,2,1]. Any rank below 2 throws.
  for (size_t i = 0; i < rank; ++i) axes[i] = static_cast<int64_t>(i);
  std::swap(axes[rank - 1], axes[rank - 2]);
  return ir.transpose(node, axes);
}

// For example, with input shape [2,3,4] and axis 1, the cotangent must be [2,4]. It is reshaped to
// [2,1,4] and then broadcast to [2,3,4].
NodeId symbolic_expand_reduced_axis(TensorIr& ir, NodeId cotangent, NodeId input, uint64_t axis) {
  Shape shape = ir.node(input).shape;
  if (axis >= shape.size()) {
    throw Error(fmt::format("cannot expand symbolic reduced axis {} for shape {}", axis,
                            text::shape(shape)));
  }
  Shape kept = shape;
  kept[axis] = 1;
  const Shape& reduced = ir.node(cotangent).shape;
  Shape expected = shape;
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(axis));
  if (reduced != expected) {
    throw Error(fmt::format("cannot expand symbolic reduced tensor shape {} along axis {} to {}",
                            text::shape(reduced), axis, text::shape(shape)));
  }
  NodeId reshaped = ir.reshape(cotangent, std::move(kept));
  return ir.broadcast_to(reshaped, std::move(shape));
}

namespace {

Shape with_leading(uint64_t extent, const Shape& shape) {
  Shape out{extent};
  out.insert(out.end(), shape.begin(), shape.end());
  return out;
}

}  // namespace

// For shape [3], each tensor is reshaped to [1,3], and concatenating them on axis 0 gives [2,3].
NodeId symbolic_pack_tensor_pair(TensorIr& ir, NodeId first, NodeId second, const Shape& shape) {
  NodeId a = ir.reshape(first, with_leading(1, shape));
  NodeId b = ir.reshape(second, with_leading(1, shape));
  return ir.concat({a, b}, 0);
}

std::pair<NodeId, NodeId> symbolic_unpack_tensor_pair(TensorIr& ir, NodeId packed,
                                                      const Shape& shape) {
  // Each component is the slice at index 0 or 1 of axis 0, reshaped back to `shape`.
  NodeId a = ir.slice(packed, 0, 0, 1);
  NodeId first = ir.reshape(a, shape);
  NodeId b = ir.slice(packed, 0, 1, 1);
  NodeId second = ir.reshape(b, shape);
  return {first, second};
}

std::pair<NodeId, NodeId> symbolic_unpack_tensor_pair_axis(TensorIr& ir, NodeId packed,
                                                           const Shape& shape) {
  Shape expected = shape;
  // `shape` is one component with its pair axis removed. With packed [5,2,3] and shape [5,3], each
  // slice must be [5,1,3]. The check runs after all four nodes have been appended.
  expected.insert(expected.begin() + 1, 1);
  NodeId a = ir.slice(packed, 1, 0, 1);
  NodeId first = ir.reshape(a, shape);
  NodeId b = ir.slice(packed, 1, 1, 1);
  NodeId second = ir.reshape(b, shape);
  if (ir.node(a).shape != expected) {
    throw Error("symbolic tensor pair slice has an invalid component shape");
  }
  return {first, second};
}

NodeId symbolic_clone_with_input_replacements(
    TensorIr& target, const TensorNodeList& nodes, NodeId output,
    const std::map<std::string, NodeId, std::less<>>& replacements) {
  if (output >= nodes.size()) throw Error(fmt::format("node {} does not exist", output));
  // Node ids are visited in order, so every operand with a lower id is already in remap when
  // push_spliced copies its user. The group map is local to each call, so every call renumbers
  // groups afresh.
  std::unordered_map<NodeId, NodeId> remap;
  // Loop and custom groups are renumbered as splicing does: a body copied
  // twice into one graph must not merge its groups with the first copy's.
  std::unordered_map<uint64_t, uint64_t> groups;
  for (NodeId id = 0; id < nodes.size(); ++id) {
    const TensorNode& node = nodes[id];
    // Inputs are never copied, only replaced. An output that is an Input returns its replacement
    // node directly. The error text names Fori JVP whichever rule calls this.
    if (auto* input = std::get_if<ops::Input>(&node.op)) {
      auto found = replacements.find(input->name);
      if (found == replacements.end()) {
        throw Error(fmt::format("symbolic Fori JVP is missing input replacement {}",
                                text::quoted(input->name)));
      }
      remap.emplace(id, found->second);
      continue;
    }
    remap.emplace(id, target.push_spliced(node, remap, groups));
  }
  auto found = remap.find(output);
  if (found == remap.end()) {
    throw Error(fmt::format("symbolic Fori JVP output node {} is missing", output));
  }
  return found->second;
}

}  // namespace karvel::tensor_ir
