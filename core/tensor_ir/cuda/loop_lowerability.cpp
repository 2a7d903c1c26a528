// Whether a fori or scan body can run as one device kernel with one thread
// per carry lane: every value a lane computes may depend only on its own
// carry element, the loop index and capture elements that broadcast onto the
// lane. The first failing rule is the reason the loop runs host-driven.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_loops.h"
#include "tensor_ir/cuda/cuda_source.h"

namespace karvel::tensor_ir::cuda {

namespace {

// Ops accepted with no further shape check. Both the fori and scan checks fall back to this for
// any op without a rule of its own.
bool always_lowerable(const TensorOp& op) {
  return std::holds_alternative<ops::Cast>(op) || std::holds_alternative<ops::Add>(op) ||
         std::holds_alternative<ops::Sub>(op) || std::holds_alternative<ops::Div>(op) ||
         std::holds_alternative<ops::Mul>(op) || std::holds_alternative<ops::Greater>(op) ||
         std::holds_alternative<ops::Compare>(op) || std::holds_alternative<ops::Where>(op) ||
         std::holds_alternative<ops::Sqrt>(op) || std::holds_alternative<ops::SqrtDerivative>(op) ||
         std::holds_alternative<ops::Powi>(op) || std::holds_alternative<ops::BinaryMath>(op) ||
         std::holds_alternative<ops::StopGradient>(op) ||
         std::holds_alternative<ops::Broadcast>(op) || std::holds_alternative<ops::Custom>(op);
}

// `from` broadcasts to `to`: no more axes, each trailing-aligned extent 1 or equal.
bool broadcasts_to(std::span<const uint64_t> from, std::span<const uint64_t> to) {
  // Trailing-aligned check. [3] against [2, 3] has lead 1 and compares 3 with 3, so it passes; [2]
  // against [2, 3] compares 2 with 3 and fails. An empty shape broadcasts to any shape.
  if (from.size() > to.size()) return false;
  size_t lead = to.size() - from.size();
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] != 1 && from[i] != to[lead + i]) return false;
  }
  return true;
}

// True only for equal length and equal extents in order.
bool same_shape(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Array constants get their own error naming the node index, so the message says that arrays must
// enter through captures.
Error array_constant(size_t index) {
  return Error(fmt::format(
      "body node {} is an array constant; fused CUDA device loops read arrays only through "
      "captures",
      index));
}

// A packed concatenation: the two halves [1, ...] of a [2, ...] value joined on axis 0.
bool packed_concat_ok(const TensorNodeList& nodes, const TensorNode& node,
                      const ops::Concat& concat, uint64_t lanes) {
  if (concat.axis != 0 || node.shape.empty() || node.shape[0] != 2) return false;
  uint64_t half = element_count(std::span<const uint64_t>(node.shape).subspan(1));
  uint64_t doubled = 0;
  // Overflow of the result's count throws. An input whose count overflows or cannot be computed
  // only makes the concat unsupported.
  if (__builtin_mul_overflow(half, uint64_t{2}, &doubled)) {
    throw Error("CUDA Scan packed concat element count overflows usize");
  }
  if (lanes != doubled) return false;
  for (NodeId input : concat.inputs) {
    const Shape& shape = nodes[input].shape;
    if (shape.empty() || shape[0] != 1) return false;
    uint64_t rest = 0;
    try {
      rest = element_count(std::span<const uint64_t>(shape).subspan(1));
    } catch (const Error&) {
      return false;
    }
    uint64_t twice = 0;
    if (__builtin_mul_overflow(rest, uint64_t{2}, &twice) || twice != lanes) return false;
  }
  return true;
}

// One half [1, ...] of the packed carry, sliced on axis 0.
bool packed_slice_ok(const TensorNodeList& nodes, const TensorNode& node, const ops::Slice& slice,
                     std::span<const uint64_t> carry) {
  // Accepts only a length-1 slice on axis 0 of a node shaped exactly like the carry. The result
  // must equal the carry shape except for a leading 1: for carry [2, 4] it must be [1, 4].
  if (slice.axis != 0 || !same_shape(nodes[slice.input].shape, carry) || slice.length != 1) {
    return false;
  }
  const Shape& shape = node.shape;
  if (shape.size() != carry.size() || shape.empty() || shape[0] != 1) return false;
  return std::equal(shape.begin() + 1, shape.end(), carry.begin() + 1);
}

}  // namespace

// Checks nodes in order and throws at the first one that cannot be rendered per lane, naming its
// index. Returns normally when all nodes pass.
void cuda_fori_body_is_lowerable(const TensorForiExecutionPlan& plan) {
  const Shape carry = plan.carry_shape();
  const Shape output = plan.body.plan.output_shape();
  // The body result replaces the carry each step, so any other output shape is refused before the
  // nodes are examined.
  if (output != carry) throw Error("body output shape does not match carry shape");
  const TensorNodeList& nodes = *plan.body.plan.nodes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TensorOp& op = nodes[i].op;
    bool supported = false;
    if (auto* input = std::get_if<ops::Input>(&op)) {
      if (!plan.body.captures.count(input->name)) {
        throw Error(
            fmt::format("body input {} is not a declared capture", text::quoted(input->name)));
      }
      supported = true;
    } else if (auto* constant = std::get_if<ops::ScalarConstant>(&op)) {
      // Only finite scalars pass; NaN and infinities are refused.
      supported = std::isfinite(constant->value);
    } else if (std::holds_alternative<ops::Constant>(op)) {
      throw array_constant(i);
    } else if (auto* reshape = std::get_if<ops::Reshape>(&op)) {
      // Only reshapes that keep the shape unchanged pass, so no lane reads an element laid out
      // differently.
      supported = nodes[reshape->input].shape == nodes[i].shape;
    } else if (auto* unary = std::get_if<ops::UnaryMath>(&op)) {
      supported = unary->kind != UnaryMathKind::Erfc;
    } else {
      supported = always_lowerable(op);
    }
    if (!supported) {
      throw Error(fmt::format("body node {} uses unsupported {} operation", i, cuda_op_name(op)));
    }
  }
}

void cuda_scan_body_is_lowerable(const TensorScanExecutionPlan& plan) {
  const Shape carry = plan.carry_shape();
  const TensorMultiRegion& body = plan.body;
  // Output and capture shapes are checked before any node, so a bad capture is reported ahead of a
  // bad node.
  if (body.output_shapes.size() < 2) throw Error("Scan body output is missing");
  const Shape& output = body.output_shapes[1];
  const uint64_t output_count = element_count(output);
  uint64_t carry_count = element_count(carry);
  // Output lanes must match the carry in count or be a broadcast of it. Carry [3] with output [2,
  // 3] passes; carry [2] with output [2, 3] throws.
  if (output_count != carry_count && !broadcasts_to(carry, output)) {
    throw Error(fmt::format("Scan body output shape {} must broadcast the carry shape {}",
                            text::shape(output), text::shape(carry)));
  }
  // Slices and concats are accepted only when the carry's leading axis is 2.
  const bool packed = !carry.empty() && carry[0] == 2;
  carry_count = element_count(carry);
  // equal_lanes holds when output and carry counts match and every capture is scalar or
  // carry-sized. It is the second way a reshape can pass below.
  bool equal_lanes = output_count == carry_count;
  for (const auto& [name, shape] : plan.external_captures) {
    uint64_t count = element_count(shape);
    equal_lanes = equal_lanes && (count == 1 || count == carry_count);
  }
  for (const auto& [name, shape] : plan.external_captures) {
    if (!broadcasts_to(shape, carry)) {
      throw Error(fmt::format("Scan capture {} shape {} cannot broadcast to carry shape {}",
                              text::quoted(name), text::shape(shape), text::shape(carry)));
    }
    // A capture with as many elements as the output is accepted even when it does not broadcast to
    // the output shape.
    if (element_count(shape) != output_count && !broadcasts_to(shape, output)) {
      throw Error(fmt::format("Scan capture {} shape {} cannot broadcast to output shape {}",
                              text::quoted(name), text::shape(shape), text::shape(output)));
    }
  }

  const TensorNodeList& nodes = *body.plan.nodes;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TensorNode& node = nodes[i];
    const TensorOp& op = node.op;
    const uint64_t lanes = element_count(node.shape);
    bool supported = false;
    if (auto* input = std::get_if<ops::Input>(&op)) {
      if (!body.captures.count(input->name)) {
        throw Error(
            fmt::format("Scan body input {} is not a declared capture", text::quoted(input->name)));
      }
      supported = true;
    } else if (auto* constant = std::get_if<ops::ScalarConstant>(&op)) {
      supported = std::isfinite(constant->value);
    } else if (std::holds_alternative<ops::Constant>(op)) {
      throw array_constant(i);
    } else if (auto* unary = std::get_if<ops::UnaryMath>(&op)) {
      supported = unary->kind != UnaryMathKind::Erfc;
    } else if (auto* reshape = std::get_if<ops::Reshape>(&op)) {
      const Shape& from = nodes[reshape->input].shape;
      // Passes when the shapes differ only in leading unit axes, as [1, 3] to [3]. It also passes
      // when the node has carry_count lanes and equal_lanes holds.
      if (!cuda_shapes_match_without_leading_units(from, node.shape) &&
          !(lanes == carry_count && equal_lanes)) {
        throw Error(fmt::format(
            "Scan body node {} reshape {} -> {} changes the per-lane broadcast layout; CUDA Scan "
            "lowers only reshapes that add or drop leading unit axes, or equal-lane reshapes whose "
            "captures are scalar or carry-sized",
            i, text::shape(from), text::shape(node.shape)));
      }
      supported = true;
    } else if (auto* concat = std::get_if<ops::Concat>(&op)) {
      // packed is tested first, so without a packed carry these nodes fail without calling the
      // helpers.
      supported = packed && packed_concat_ok(nodes, node, *concat, lanes);
    } else if (auto* slice = std::get_if<ops::Slice>(&op)) {
      supported = packed && packed_slice_ok(nodes, node, *slice, carry);
    } else {
      supported = always_lowerable(op);
    }
    if (!supported) {
      // Adds the node shape and the op_debug text to the index and op name.
      throw Error(fmt::format("Scan body node {} uses unsupported {} operation with shape {}: {}",
                              i, cuda_op_name(op), text::shape(node.shape), op_debug(op)));
    }
  }
}

}  // namespace karvel::tensor_ir::cuda
