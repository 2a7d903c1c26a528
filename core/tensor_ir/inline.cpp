// Operand renumbering and graph inlining: copying the part of one graph that
// some outputs need into another, with callee inputs bound to caller nodes.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/plan.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/remap.h"

namespace karvel::tensor_ir {
namespace {

[[noreturn]] void missing_from_remap(NodeId id) {
  throw Error(fmt::format("node {} is missing from execution plan remap", id));
}

class Remapper {
 public:
  explicit Remapper(TensorIdMapping mapping) : mapping_(mapping) {}

  NodeId operator()(NodeId id) const {
    std::optional<NodeId> mapped = mapping_(id);
    if (!mapped) missing_from_remap(id);
    return *mapped;
  }

  std::vector<NodeId> list(const std::vector<NodeId>& ids) const {
    std::vector<NodeId> out;
    out.reserve(ids.size());
    for (NodeId id : ids) out.push_back((*this)(id));
    return out;
  }

 private:
  TensorIdMapping mapping_;
};

// A copy of the region node with its operand slots renumbered in place.
RegionNode remap_region(const RegionNode& region, const Remapper& map) {
  RegionNode copy = region;
  for (NodeId* slot : copy.operands_mut()) *slot = map(*slot);
  return copy;
}

std::string aval_text(const Shape& shape, TensorDType dtype) {
  return fmt::format("{}{}", dtype_text(dtype), text::shape(shape));
}

}  // namespace

TensorOp remap_tensor_op(const TensorOp& op, TensorIdMapping mapping) {
  const Remapper map(mapping);
  return std::visit(
      Overloaded{
          [](const ops::Input& o) -> TensorOp { return o; },
          [](const ops::ScalarConstant& o) -> TensorOp { return o; },
          [](const ops::Constant& o) -> TensorOp { return o; },
          [&](const ops::Cast& o) -> TensorOp { return ops::Cast{map(o.input)}; },
          [&](const ops::Add& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::Add{lhs, map(o.rhs)};
          },
          [&](const ops::Sub& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::Sub{lhs, map(o.rhs)};
          },
          [&](const ops::Div& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::Div{lhs, map(o.rhs)};
          },
          [&](const ops::Mul& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::Mul{lhs, map(o.rhs)};
          },
          [&](const ops::Greater& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::Greater{lhs, map(o.rhs)};
          },
          [&](const ops::Compare& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::Compare{lhs, map(o.rhs), o.kind};
          },
          [&](const ops::Where& o) -> TensorOp {
            NodeId condition = map(o.condition);
            NodeId on_true = map(o.on_true);
            return ops::Where{condition, on_true, map(o.on_false)};
          },
          [&](const ops::Region& o) -> TensorOp {
            if (!o.region) throw Panic("region operation without a region node");
            return ops::Region{std::make_shared<const RegionNode>(remap_region(*o.region, map))};
          },
          [&](const ops::Sum& o) -> TensorOp { return ops::Sum{map(o.input)}; },
          [&](const ops::SumAxis& o) -> TensorOp {
            return ops::SumAxis{map(o.input), o.axis};
          },
          [&](const ops::ExtremumAxis& o) -> TensorOp {
            return ops::ExtremumAxis{map(o.input), o.axis, o.kind};
          },
          [&](const ops::Matmul& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::Matmul{lhs, map(o.rhs)};
          },
          [&](const ops::Solve& o) -> TensorOp {
            NodeId matrix = map(o.matrix);
            return ops::Solve{matrix, map(o.rhs)};
          },
          [&](const ops::Cholesky& o) -> TensorOp { return ops::Cholesky{map(o.input)}; },
          [&](const ops::CholeskyAd& o) -> TensorOp {
            return ops::CholeskyAd{map.list(o.inputs), o.kind};
          },
          [&](const ops::Triangular& o) -> TensorOp {
            return ops::Triangular{map(o.input), o.lower};
          },
          [&](const ops::Linalg& o) -> TensorOp {
            return ops::Linalg{map(o.input), o.kind};
          },
          [&](const ops::Sqrt& o) -> TensorOp { return ops::Sqrt{map(o.input)}; },
          [&](const ops::SqrtDerivative& o) -> TensorOp {
            return ops::SqrtDerivative{map(o.input), o.order};
          },
          [&](const ops::Reshape& o) -> TensorOp { return ops::Reshape{map(o.input)}; },
          [&](const ops::Mean& o) -> TensorOp { return ops::Mean{map(o.input)}; },
          [&](const ops::MeanAxis& o) -> TensorOp {
            return ops::MeanAxis{map(o.input), o.axis};
          },
          [&](const ops::Powi& o) -> TensorOp {
            return ops::Powi{map(o.input), o.exponent};
          },
          [&](const ops::Transpose& o) -> TensorOp {
            return ops::Transpose{map(o.input), o.axes};
          },
          [&](const ops::UnaryMath& o) -> TensorOp {
            return ops::UnaryMath{map(o.input), o.kind};
          },
          [&](const ops::BinaryMath& o) -> TensorOp {
            NodeId lhs = map(o.lhs);
            return ops::BinaryMath{lhs, map(o.rhs), o.kind};
          },
          [&](const ops::StopGradient& o) -> TensorOp { return ops::StopGradient{map(o.input)}; },
          [&](const ops::CumSum& o) -> TensorOp {
            return ops::CumSum{map(o.input), o.axis, o.reverse};
          },
          [&](const ops::Concat& o) -> TensorOp {
            return ops::Concat{map.list(o.inputs), o.axis};
          },
          [&](const ops::Slice& o) -> TensorOp {
            return ops::Slice{map(o.input), o.axis, o.start, o.length};
          },
          [&](const ops::PadSlice& o) -> TensorOp {
            return ops::PadSlice{map(o.input), o.axis, o.start};
          },
          // Gather and scatter positions are element positions, never node ids.
          [&](const ops::Gather& o) -> TensorOp {
            return ops::Gather{map(o.input), o.indices, o.axis};
          },
          [&](const ops::ScatterAdd& o) -> TensorOp {
            NodeId base = map(o.base);
            return ops::ScatterAdd{base, map(o.updates), o.indices, o.axis};
          },
          [&](const ops::Broadcast& o) -> TensorOp { return ops::Broadcast{map(o.input)}; },
          [&](const ops::Custom& o) -> TensorOp {
            NodeId value = map(o.value);
            return ops::Custom{value, map.list(o.operands), o.rule, o.output, o.group};
          },
      },
      op);
}

TensorOp remap_tensor_op(const TensorOp& op, const std::unordered_map<NodeId, NodeId>& remap) {
  return remap_tensor_op(op, [&remap](NodeId id) -> std::optional<NodeId> {
    auto it = remap.find(id);
    if (it == remap.end()) return std::nullopt;
    return it->second;
  });
}

TensorOp remap_tensor_op(const TensorOp& op, std::span<const NodeId> remap) {
  return remap_tensor_op(op, [remap](NodeId id) -> std::optional<NodeId> {
    if (id >= remap.size()) return std::nullopt;
    return remap[id];
  });
}

TensorOp remap_tensor_op(const TensorOp& op, const TensorNodeRemap& remap) {
  return remap_tensor_op(op, [&remap](NodeId id) { return remap.get(id); });
}

// ---- Splicing ----

std::vector<bool> TensorIr::reachable_from(std::span<const NodeId> roots) const {
  // The walk takes roots from the end of the list first and every operand it
  // meets exists, so the root it would fail on is the last missing one.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    if (*it >= nodes->size()) throw Error(fmt::format("node {} does not exist", *it));
  }
  return tensor_output_reachability(*nodes, roots);
}

NodeId TensorIr::push_spliced(const TensorNode& node,
                              const std::unordered_map<NodeId, NodeId>& node_remap,
                              std::unordered_map<uint64_t, uint64_t>& group_remap) {
  // Copied before appending: `node` may live in this graph's own list.
  TensorOp op = remap_tensor_op(node.op, node_remap);
  Shape shape = node.shape;
  const TensorDType dtype = node.dtype;
  const bool weak = node.weak;

  const NodeId id = node_count();
  // Groups of different source graphs must not collide: a source group takes
  // the id of the first of its nodes spliced here.
  auto renumber = [&](uint64_t& group) {
    group = group_remap.try_emplace(group, id).first->second;
  };
  if (auto* call = std::get_if<ops::Custom>(&op)) {
    renumber(call->group);
  } else if (auto* region = std::get_if<ops::Region>(&op)) {
    RegionNode copy = *region->region;
    if (uint64_t* group = copy.group_mut()) {
      renumber(*group);
      region->region = std::make_shared<const RegionNode>(std::move(copy));
    }
  }
  return push_node(std::move(op), std::move(shape), dtype, weak);
}

TensorCalleeInputs::TensorCalleeInputs(const TensorNodeList& list) : list_(list) {
  for (NodeId id = 0; id < list.size(); ++id) {
    if (const auto* input = std::get_if<ops::Input>(&list[id].op)) {
      ids_.insert_or_assign(input->name, id);
    }
  }
}

const TensorNode& TensorCalleeInputs::bound(std::string_view name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) {
    throw Error(fmt::format("inline binds {}, which is not a callee input", text::quoted(name)));
  }
  return list_[it->second];
}

std::vector<NodeId> TensorIr::inline_graph(const TensorIr& callee,
                                           const TensorInlineBindings& bindings,
                                           std::span<const NodeId> outputs) {
  // Holding the callee's list keeps it alive and unchanged while this graph
  // grows, also when the callee is this very graph.
  const std::shared_ptr<const TensorNodeList> callee_nodes = callee.nodes;
  const TensorNodeList& list = *callee_nodes;

  const TensorCalleeInputs callee_inputs(list);
  for (const auto& [name, bound] : bindings) {
    const TensorNode& expected = callee_inputs.bound(name);
    const TensorNode& given = node(bound);
    if (given.shape != expected.shape || given.dtype != expected.dtype) {
      throw Error(fmt::format(
          "inline binds callee input {} ({}) to node {} ({}); the shape and dtype must match",
          text::quoted(name), aval_text(expected.shape, expected.dtype), bound,
          aval_text(given.shape, given.dtype)));
    }
  }

  const std::vector<bool> needed = callee.reachable_from(outputs);

  std::unordered_map<NodeId, NodeId> node_remap;
  std::unordered_map<uint64_t, uint64_t> group_remap;
  for (NodeId id = 0; id < list.size(); ++id) {
    if (!needed[id]) continue;
    const TensorNode& source = list[id];
    if (const auto* input = std::get_if<ops::Input>(&source.op)) {
      auto it = bindings.find(input->name);
      if (it == bindings.end()) {
        throw Error(
            fmt::format("inline leaves callee input {} unbound", text::quoted(input->name)));
      }
      node_remap.emplace(id, it->second);
      continue;
    }
    node_remap.emplace(id, push_spliced(source, node_remap, group_remap));
  }

  std::vector<NodeId> result;
  result.reserve(outputs.size());
  for (NodeId output : outputs) result.push_back(node_remap.at(output));
  return result;
}

}  // namespace karvel::tensor_ir
