// Recorders of arithmetic, comparisons, logic, selection, casts and
// elementwise math: each locks the tracer's graph once, appends through one
// builder and returns a tracer of the new node.

#include <algorithm>

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_trace/recorder_support.h"

namespace karvel::tensor_trace {

namespace detail {

// First pass: collects the node ids, the batch axis (marking disagreement), and the largest
// per-example rank over all operands, batched or not.
std::vector<NodeId> aligned_operands(TensorIr& ir,
                                     std::initializer_list<const TraceTensor*> operands) {
  std::vector<NodeId> ids;
  ids.reserve(operands.size());
  std::optional<uint64_t> axis;
  bool consistent = true;
  uint64_t target_rank = 0;  // the largest per-example rank
  for (const TraceTensor* operand : operands) {
    ids.push_back(operand->node_id);
    if (operand->batch_axis) {
      if (axis && *axis != *operand->batch_axis) consistent = false;
      axis = operand->batch_axis;
    }
    target_rank = std::max<uint64_t>(target_rank, operand->example_rank());
  }
  // Only a leading batch axis is ever made; anything else is left to the builder.
  if (!axis || *axis != 0 || !consistent) return ids;
  size_t i = 0;
  // Second pass: only batched operands short of the target rank are reshaped; unbatched operands
  // keep their ids.
  for (const TraceTensor* operand : operands) {
    if (operand->batch_axis && operand->example_rank() < target_rank) {
      Shape aligned;
      aligned.reserve(target_rank + 1);
      aligned.push_back(operand->shape.at(0));
      // Inserts target_rank minus the operand's per-example rank unit axes right after the batch
      // dimension: [B, 3] against target rank 2 becomes [B, 1, 3].
      aligned.insert(aligned.end(), target_rank - operand->example_rank(), 1);
      aligned.insert(aligned.end(), operand->shape.begin() + 1, operand->shape.end());
      ids[i] = ir.reshape(operand->node_id, std::move(aligned));
    }
    ++i;
  }
  return ids;
}

// Tracers of one graph are returned as they are, without touching the trace stack; otherwise
// lifted_to_common_graph lifts both or throws for an escaped tracer.
std::pair<TraceTensor, TraceTensor> common_graph(const TraceTensor& a, const TraceTensor& b) {
  if (a.same_graph(b)) return {a, b};
  TraceTensor pair[] = {a, b};
  std::vector<TraceTensor> lifted = TraceTensor::lifted_to_common_graph(pair);
  return {std::move(lifted[0]), std::move(lifted[1])};
}

}  // namespace detail

using detail::aligned_operands;
using detail::result_tracer;

namespace {

using Builder = NodeId (TensorIr::*)(NodeId, NodeId);

// The builder of an arithmetic name; null for a name outside the table.
Builder arithmetic_builder(std::string_view name, bool left_scalar) {
  // "greater" is in the table so bool operands can use the arithmetic builder. A left scalar stops
  // before fmod and atan2, so scalar_left_binary refuses those two names.
  if (name == "add") return &TensorIr::add;
  if (name == "sub") return &TensorIr::sub;
  if (name == "mul") return &TensorIr::mul;
  if (name == "div") return &TensorIr::div;
  if (name == "pow") return &TensorIr::pow;
  if (name == "greater") return &TensorIr::greater;
  if (left_scalar) return nullptr;
  if (name == "fmod") return &TensorIr::fmod;
  if (name == "atan2") return &TensorIr::atan2;
  return nullptr;
}

// One builder call on a single tracer; the result keeps its batch axis.
template <typename Build>
TraceTensor record_unary(const TraceTensor& tensor, Build&& build) {
  // Locks the graph once, hands the builder the IR and the operand's node id, and keeps the
  // operand's batch axis.
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = build(ir, tensor.node_id);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

}  // namespace

// ---- arithmetic ----

TraceTensor TraceTensor::binary(const TraceTensor& lhs, const TraceTensor& rhs,
                                std::string_view name) {
  // Tracers of different graphs are first lifted into one graph; the recursive call then sees the
  // same graph and records normally.
  if (!lhs.same_graph(rhs)) {
    auto [l, r] = detail::common_graph(lhs, rhs);
    return binary(l, r, name);
  }
  return lhs.graph->with([&](TensorIr& ir) {
    // The builder is looked up before alignment, so an unknown name throws before any reshape node
    // is appended.
    Builder builder = arithmetic_builder(name, false);
    if (!builder) throw Error(fmt::format("unsupported trace tensor binary op {}", name));
    std::vector<NodeId> ids = aligned_operands(ir, {&lhs, &rhs});
    NodeId id = (ir.*builder)(ids[0], ids[1]);
    Shape shape = ir.node_shape(id);
    std::optional<uint64_t> batch = merged_batch_axis(lhs.batch_axis, rhs.batch_axis);
    return TraceTensor{batch, std::move(shape), lhs.graph, id};
  });
}

// The scalar becomes a rank-0 constant on the right; a rank-0 operand needs no alignment, so the
// tensor's batch axis carries over as is.
TraceTensor TraceTensor::scalar_binary(const TraceTensor& tensor, std::string_view name,
                                       double value) {
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId constant = ir.scalar_constant(value);
    Builder builder = arithmetic_builder(name, false);
    if (!builder) throw Error(fmt::format("unsupported trace tensor scalar op {}", name));
    NodeId id = (ir.*builder)(tensor.node_id, constant);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

// The constant goes on the left: ("sub", 0.0) records 0 - x as used by abs, and ("greater", s)
// records s > x.
TraceTensor TraceTensor::scalar_left_binary(const TraceTensor& tensor, std::string_view name,
                                            double value) {
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId constant = ir.scalar_constant(value);
    Builder builder = arithmetic_builder(name, true);
    if (!builder) throw Error(fmt::format("unsupported left scalar trace op {}", name));
    NodeId id = (ir.*builder)(constant, tensor.node_id);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

// Recorded as x * -1 after bool tensors are refused.
TraceTensor TraceTensor::negative(const TraceTensor& tensor) {
  if (tensor.dtype() == TensorDType::Bool) throw Error(bool_refusal("negative"));
  return scalar_binary(tensor, "mul", -1.0);
}

// ---- comparisons, logic, selection, casts ----

TraceTensor TraceTensor::compare_scalar(const TraceTensor& tensor, TensorComparison kind,
                                        double value) {
  // The scalar is the right operand: Less with 0.0 records x < 0.
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId constant = ir.scalar_constant(value);
    NodeId id = ir.compare(tensor.node_id, constant, kind);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::compare_tensor(const TraceTensor& lhs, const TraceTensor& rhs,
                                        TensorComparison kind) {
  if (!lhs.same_graph(rhs)) {
    auto [l, r] = detail::common_graph(lhs, rhs);
    return compare_tensor(l, r, kind);
  }
  return lhs.graph->with([&](TensorIr& ir) {
    std::vector<NodeId> ids = aligned_operands(ir, {&lhs, &rhs});
    NodeId id = ir.compare(ids[0], ids[1], kind);
    Shape shape = ir.node_shape(id);
    std::optional<uint64_t> batch = merged_batch_axis(lhs.batch_axis, rhs.batch_axis);
    return TraceTensor{batch, std::move(shape), lhs.graph, id};
  });
}

// Mixed graphs are lifted first, like binary; both operands must be bool.
TraceTensor TraceTensor::logical_tensor(const TraceTensor& lhs, const TraceTensor& rhs,
                                        bool is_and) {
  if (!lhs.same_graph(rhs)) {
    auto [l, r] = detail::common_graph(lhs, rhs);
    return logical_tensor(l, r, is_and);
  }
  return lhs.graph->with([&](TensorIr& ir) {
    // The operand dtypes are checked before any alignment node is appended.
    for (const TraceTensor* operand : {&lhs, &rhs}) {
      TensorDType dtype = ir.node_dtype(operand->node_id);
      if (dtype != TensorDType::Bool) {
        throw Error(bool_operand_required(is_and ? "logical_and" : "logical_or", dtype));
      }
    }
    std::vector<NodeId> ids = aligned_operands(ir, {&lhs, &rhs});
    NodeId id = is_and ? ir.logical_and(ids[0], ids[1]) : ir.logical_or(ids[0], ids[1]);
    Shape shape = ir.node_shape(id);
    std::optional<uint64_t> batch = merged_batch_axis(lhs.batch_axis, rhs.batch_axis);
    return TraceTensor{batch, std::move(shape), lhs.graph, id};
  });
}

TraceTensor TraceTensor::logical_not_tensor(const TraceTensor& tensor) {
  return record_unary(tensor, [](TensorIr& ir, NodeId x) { return ir.logical_not(x); });
}

// If any of the three operands lives in another graph, all three are lifted together; they are
// aligned as one group so a batched mask lines up with unbatched branches.
TraceTensor TraceTensor::where_tensor(const TraceTensor& mask, const TraceTensor& on_true,
                                      const TraceTensor& on_false) {
  if (!mask.same_graph(on_true) || !mask.same_graph(on_false)) {
    TraceTensor operands[] = {mask, on_true, on_false};
    std::vector<TraceTensor> lifted = lifted_to_common_graph(operands);
    return where_tensor(lifted[0], lifted[1], lifted[2]);
  }
  return mask.graph->with([&](TensorIr& ir) {
    std::vector<NodeId> ids = aligned_operands(ir, {&mask, &on_true, &on_false});
    NodeId id = ir.where_select(ids[0], ids[1], ids[2]);
    Shape shape = ir.node_shape(id);
    std::optional<uint64_t> batch =
        merged_batch_axis(mask.batch_axis, on_true.batch_axis, on_false.batch_axis);
    return TraceTensor{batch, std::move(shape), mask.graph, id};
  });
}

// Only the graph of `tensor` is used: the result is an unbatched rank-0 constant in that graph.
TraceTensor TraceTensor::scalar_tensor(const TraceTensor& tensor, double value) {
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.scalar_constant(value);
    return TraceTensor{std::nullopt, Shape{}, tensor.graph, id};
  });
}

// The cast keeps shape and batch axis, so both are copied from the input instead of being read
// back from the graph.
TraceTensor TraceTensor::astype_tensor(const TraceTensor& tensor, TensorDType dtype) {
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.cast(tensor.node_id, dtype);
    return TraceTensor{tensor.batch_axis, tensor.shape, tensor.graph, id};
  });
}

// `isnan` chooses between the isnan and isfinite builders; both go through record_unary, keeping
// the batch axis.
TraceTensor TraceTensor::classify_tensor(const TraceTensor& tensor, bool isnan) {
  return record_unary(
      tensor, [isnan](TensorIr& ir, NodeId x) { return isnan ? ir.isnan(x) : ir.isfinite(x); });
}

// ---- elementwise math ----

TraceTensor TraceTensor::exp_tensor(const TraceTensor& tensor) {
  return unary_math_tensor(tensor, UnaryMathKind::Exp);
}

TraceTensor TraceTensor::log1p_tensor(const TraceTensor& tensor) {
  return unary_math_tensor(tensor, UnaryMathKind::Log1p);
}

TraceTensor TraceTensor::sqrt_tensor(const TraceTensor& tensor) {
  return record_unary(tensor, [](TensorIr& ir, NodeId x) { return ir.sqrt(x); });
}

// exp and log1p reach the graph through this one unary_math builder, selected by kind.
TraceTensor TraceTensor::unary_math_tensor(const TraceTensor& tensor, UnaryMathKind kind) {
  return record_unary(tensor, [kind](TensorIr& ir, NodeId x) { return ir.unary_math(x, kind); });
}

TraceTensor TraceTensor::powi_tensor(const TraceTensor& tensor, uint32_t exponent) {
  // The exponent is a non-negative integer and is stored on the node.
  return record_unary(tensor, [exponent](TensorIr& ir, NodeId x) { return ir.powi(x, exponent); });
}

// Recorded like the other unary operations: same node shape path and the same batch axis as the
// input.
TraceTensor TraceTensor::stop_gradient(const TraceTensor& tensor) {
  return record_unary(tensor, [](TensorIr& ir, NodeId x) { return ir.stop_gradient(x); });
}

}  // namespace karvel::tensor_trace
