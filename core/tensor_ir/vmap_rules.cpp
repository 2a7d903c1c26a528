// The batching rule of every operation: how one callee node with a mapped
// operand is re-emitted so that it computes every example at once, the batch
// being its leading axis. One case per operation, in the order of the
// operation variant.
//
// The rules differ in what they do with unmapped operands: the broadcasting
// operations leave them as they are and line the mapped ones up with unit
// axes, the operations without broadcasting give every unmapped operand an
// explicit batch axis, and reductions over all elements become reductions
// over one axis. Unless a rule says otherwise the batched node has the shape
// [B, callee shape...] with the callee node's dtype and weak flag, and is
// appended without any builder check: the callee's builder already checked
// one example.

#include <fmt/format.h>

#include "tensor_ir/custom/custom_rule.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/region/region_node.h"
#include "tensor_ir/remap.h"
#include "tensor_ir/vmap.h"

namespace karvel::tensor_ir {
namespace {

class Rules {
 public:
  Rules(TensorIr& caller, const TensorNode& node, const TensorIr& callee, BatchingContext& context)
      : caller_(caller), node_(node), callee_(callee), context_(context) {}

  TensorBatched run() {
    return std::visit(
        Overloaded{
            [&](const ops::Input&) { return operandless(); },
            [&](const ops::ScalarConstant&) { return operandless(); },
            [&](const ops::Constant&) { return operandless(); },
            [&](const ops::Cast&) { return unary_family(); },
            [&](const ops::Add&) { return broadcast_family(); },
            [&](const ops::Sub&) { return broadcast_family(); },
            [&](const ops::Div&) { return broadcast_family(); },
            [&](const ops::Mul&) { return broadcast_family(); },
            [&](const ops::Greater&) { return broadcast_family(); },
            [&](const ops::Compare&) { return broadcast_family(); },
            [&](const ops::Where&) { return broadcast_family(); },
            [&](const ops::Region& o) { return region(o); },
            [&](const ops::Sum& o) { return full_reduction<ops::SumAxis>(o.input); },
            [&](const ops::SumAxis& o) {
              return push(ops::SumAxis{translate(o.input), o.axis + 1});
            },
            [&](const ops::ExtremumAxis& o) {
              return push(ops::ExtremumAxis{translate(o.input), o.axis + 1, o.kind});
            },
            [&](const ops::Matmul&) { return broadcast_family(); },
            [&](const ops::Solve& o) {
              const NodeId matrix = explicit_batch(o.matrix);
              const NodeId rhs = explicit_batch(o.rhs);
              return push(ops::Solve{matrix, rhs});
            },
            [&](const ops::Cholesky& o) { return push(ops::Cholesky{translate(o.input)}); },
            [&](const ops::CholeskyAd& o) {
              return push(ops::CholeskyAd{explicit_batch_list(o.inputs), o.kind});
            },
            [&](const ops::Triangular&) { return unary_family(); },
            [&](const ops::Linalg&) { return unary_family(); },
            [&](const ops::Sqrt&) { return unary_family(); },
            [&](const ops::SqrtDerivative&) { return unary_family(); },
            // The target [B, old target...] is the batched node's shape.
            [&](const ops::Reshape&) { return unary_family(); },
            [&](const ops::Mean& o) { return full_reduction<ops::MeanAxis>(o.input); },
            [&](const ops::MeanAxis& o) {
              return push(ops::MeanAxis{translate(o.input), o.axis + 1});
            },
            [&](const ops::Powi&) { return unary_family(); },
            [&](const ops::Transpose& o) {
              std::vector<uint64_t> axes;
              axes.reserve(o.axes.size() + 1);
              axes.push_back(0);
              for (uint64_t axis : o.axes) axes.push_back(axis + 1);
              return push(ops::Transpose{translate(o.input), std::move(axes)});
            },
            [&](const ops::UnaryMath&) { return unary_family(); },
            [&](const ops::BinaryMath&) { return broadcast_family(); },
            [&](const ops::StopGradient&) { return unary_family(); },
            [&](const ops::CumSum& o) {
              return push(ops::CumSum{translate(o.input), o.axis + 1, o.reverse});
            },
            [&](const ops::Concat& o) {
              return push(ops::Concat{explicit_batch_list(o.inputs), o.axis + 1});
            },
            [&](const ops::Slice& o) {
              return push(ops::Slice{translate(o.input), o.axis + 1, o.start, o.length});
            },
            // The padded length is the batched node's shape.
            [&](const ops::PadSlice& o) {
              return push(ops::PadSlice{translate(o.input), o.axis + 1, o.start});
            },
            [&](const ops::Gather& o) {
              return push(ops::Gather{translate(o.input), o.indices, o.axis + 1});
            },
            [&](const ops::ScatterAdd& o) {
              const NodeId base = explicit_batch(o.base);
              const NodeId updates = explicit_batch(o.updates);
              return push(ops::ScatterAdd{base, updates, o.indices, o.axis + 1});
            },
            [&](const ops::Broadcast&) { return broadcast_family(); },
            [&](const ops::Custom& o) { return custom(o); },
        },
        node_.op);
  }

 private:
  uint64_t batch() const { return context_.batch_size; }

  Shape batched_shape(const Shape& shape) const {
    Shape out;
    out.reserve(shape.size() + 1);
    out.push_back(batch());
    out.insert(out.end(), shape.begin(), shape.end());
    return out;
  }

  NodeId translate(NodeId callee) const { return context_.translate(callee); }
  bool mapped(NodeId callee) const {
    return callee < context_.mapped.size() && context_.mapped[callee];
  }

  // The batched node at [B, callee shape...] with the callee's dtype and weak flag.
  TensorBatched push(TensorOp op) {
    return {caller_.push_node(std::move(op), batched_shape(node_.shape), node_.dtype, node_.weak),
            true};
  }

  TensorBatched operandless() const {
    throw Error(fmt::format("{} has no operand and cannot depend on a mapped input",
                            tensor_op_name(node_.op)));
  }

  // The translated operand, given an explicit batch axis when it is unmapped.
  NodeId explicit_batch(NodeId callee) {
    const NodeId id = translate(callee);
    if (mapped(callee)) return id;
    const TensorNode& value = caller_.node(id);
    Shape shape = batched_shape(value.shape);
    const TensorDType dtype = value.dtype;
    const bool weak = value.weak;
    return caller_.push_node(ops::Broadcast{id}, std::move(shape), dtype, weak);
  }

  std::vector<NodeId> explicit_batch_list(const std::vector<NodeId>& inputs) {
    std::vector<NodeId> out;
    out.reserve(inputs.size());
    for (NodeId input : inputs) out.push_back(explicit_batch(input));
    return out;
  }

  // Mapped operands get unit axes after the batch axis so that they line up
  // with unmapped ones, which the operation's broadcasting matches against
  // the trailing axes. For `Matmul` the batch axis is one more leading batch
  // dimension.
  TensorBatched broadcast_family() {
    const uint64_t rank = node_.shape.size();
    std::unordered_map<NodeId, NodeId> local;
    for (NodeId operand : tensor_op_inputs(node_.op)) {
      NodeId id = translate(operand);
      if (mapped(operand)) id = caller_.pad_batched(id, rank);
      local.insert_or_assign(operand, id);
    }
    return push(remap_tensor_op(node_.op, local));
  }

  // The same operation on the translated operand, every other field kept.
  TensorBatched unary_family() { return push(remap_tensor_op(node_.op, context_.remap)); }

  // A reduction over all elements becomes one over the flattened example.
  template <class AxisOp>
  TensorBatched full_reduction(NodeId input) {
    const uint64_t count = element_count(callee_.node(input).shape);
    const NodeId id = translate(input);
    const TensorNode& value = caller_.node(id);
    const TensorDType dtype = value.dtype;
    const bool weak = value.weak;
    const NodeId flat = caller_.push_node(ops::Reshape{id}, Shape{batch(), count}, dtype, weak);
    return push(AxisOp{flat, 1});
  }

  TensorBatched region(const ops::Region& o) {
    if (o.region && std::holds_alternative<region_kind::Cond>(o.region->kind)) {
      return caller_.push_batched_cond(node_, context_);
    }
    return caller_.push_batched_loop(node_, context_);
  }

  // All members of one callee call join one caller group and share one
  // batched rule, built from the operand flags seen at the first member.
  TensorBatched custom(const ops::Custom& o) {
    NodeId value = translate(o.value);
    if (!mapped(o.value)) value = caller_.broadcast_to(value, batched_shape(node_.shape));
    auto cached = context_.custom_batches.find(o.group);
    if (cached == context_.custom_batches.end()) {
      std::vector<bool> flags;
      flags.reserve(o.operands.size());
      for (NodeId operand : o.operands) flags.push_back(mapped(operand));
      if (!o.rule) throw Panic("custom node without a rule");
      TensorCustomBatch batched{caller_.node_count(), std::make_shared<const TensorCustomRule>(
                                                          o.rule->batched(flags, batch()))};
      cached = context_.custom_batches.emplace(o.group, std::move(batched)).first;
    }
    std::vector<NodeId> operands;
    operands.reserve(o.operands.size());
    for (NodeId operand : o.operands) operands.push_back(translate(operand));
    return push(ops::Custom{value, std::move(operands), cached->second.rule, o.output,
                            cached->second.group});
  }

  TensorIr& caller_;
  const TensorNode& node_;
  const TensorIr& callee_;
  BatchingContext& context_;
};

}  // namespace

TensorBatched TensorIr::push_batched(const TensorNode& node, const TensorIr& callee,
                                     BatchingContext& context) {
  return as_batching_error([&] { return Rules(*this, node, callee, context).run(); });
}

}  // namespace karvel::tensor_ir
