// Shape, indexing and reduction builders. Each checks its operands and
// attributes, computes the result shape and appends through push_derived,
// which also refuses bool operands where the operation is not defined.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/builder_support.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

Shape without_axis(const Shape& shape, uint64_t axis) {
  Shape result = shape;
  result.erase(result.begin() + static_cast<std::ptrdiff_t>(axis));
  return result;
}

// Gather and scatter positions: the axis exists, the list is not empty and
// every position lies within the axis, the first bad one reported.
void check_positions(std::string_view kind, const TensorIndexList& indices, uint64_t axis,
                     const Shape& shape) {
  if (axis >= shape.size()) {
    throw Error(
        fmt::format("{} axis {} is out of bounds for shape {}", kind, axis, text::shape(shape)));
  }
  if (!indices || indices->empty()) throw Error(fmt::format("{} indices must not be empty", kind));
  for (uint64_t index : *indices) {
    if (index >= shape[axis]) {
      throw Error(fmt::format("{} index {} is out of bounds for axis {} with extent {}", kind,
                              index, axis, shape[axis]));
    }
  }
}

}  // namespace

NodeId TensorIr::sum(NodeId input) {
  node(input);
  return push_derived(ops::Sum{input}, Shape{});
}

NodeId TensorIr::mean(NodeId input) {
  node(input);
  return push_derived(ops::Mean{input}, Shape{});
}

NodeId TensorIr::sum_axis(NodeId input, int64_t axis) {
  const Shape& shape = node(input).shape;
  uint64_t normalized = normalize_axis(axis, shape.size());
  Shape result = without_axis(shape, normalized);
  return push_derived(ops::SumAxis{input, normalized}, std::move(result));
}

NodeId TensorIr::mean_axis(NodeId input, int64_t axis) {
  const Shape& shape = node(input).shape;
  uint64_t normalized = normalize_axis(axis, shape.size());
  Shape result = without_axis(shape, normalized);
  return push_derived(ops::MeanAxis{input, normalized}, std::move(result));
}

NodeId TensorIr::extremum_axis(NodeId input, int64_t axis, TensorExtremum kind) {
  const Shape& shape = node(input).shape;
  uint64_t normalized = normalize_axis(axis, shape.size());
  if (shape[normalized] == 0) throw Error("max/min reduction requires a non-empty reduced axis");
  Shape result = without_axis(shape, normalized);
  return push_derived(ops::ExtremumAxis{input, normalized, kind}, std::move(result));
}

NodeId TensorIr::cumsum(NodeId input, int64_t axis, bool reverse) {
  const Shape& shape = node(input).shape;
  uint64_t normalized = normalize_axis(axis, shape.size());
  Shape result = shape;
  return push_derived(ops::CumSum{input, normalized, reverse}, std::move(result));
}

NodeId TensorIr::reshape(NodeId input, Shape target) {
  const Shape& shape = node(input).shape;
  uint64_t target_count = element_count(target);
  uint64_t input_count = element_count(shape);
  if (target_count != input_count) {
    throw Error(fmt::format("cannot reshape tensor shape {} to {}", text::shape(shape),
                            text::shape(target)));
  }
  return push_derived(ops::Reshape{input}, std::move(target));
}

NodeId TensorIr::broadcast_to(NodeId input, Shape target) {
  const Shape& shape = node(input).shape;
  // Broadcasting may only add leading axes or stretch extents of 1 in the
  // input; anything that would change the target is refused.
  if (broadcast_shape(shape, target) != target) {
    throw Error(fmt::format("cannot broadcast tensor shape {} to {}", text::shape(shape),
                            text::shape(target)));
  }
  // A target that passes the rule may still stretch an extent of 1 to 0 or
  // overflow the element count: no value of that shape can exist.
  element_count(target);
  return push_derived(ops::Broadcast{input}, std::move(target));
}

NodeId TensorIr::transpose(NodeId input, const std::optional<std::vector<int64_t>>& axes) {
  const Shape& shape = node(input).shape;
  std::vector<uint64_t> permutation = normalize_permutation(axes, shape.size());
  validate_permutation(permutation, shape.size());
  Shape result(shape.size());
  for (size_t i = 0; i < permutation.size(); ++i) result[i] = shape[permutation[i]];
  return push_derived(ops::Transpose{input, std::move(permutation)}, std::move(result));
}

NodeId TensorIr::slice(NodeId input, uint64_t axis, uint64_t start, uint64_t length) {
  const Shape& shape = node(input).shape;
  uint64_t end = start + length;  // wraps on overflow; the message shows the wrapped value
  bool overflow = end < start;
  if (overflow || axis >= shape.size() || end > shape[axis]) {
    throw Error(fmt::format("invalid slice [{}..{}) on axis {} for shape {}", start, end, axis,
                            text::shape(shape)));
  }
  // A zero-length window would be a node with a zero extent: no value can
  // have that shape, so no evaluator, validator or plan could handle it.
  if (length == 0) throw Error("slice length must be greater than zero");
  Shape result = shape;
  result[axis] = length;
  return push_derived(ops::Slice{input, axis, start, length}, std::move(result));
}

NodeId TensorIr::slice_axis(NodeId input, int64_t axis, uint64_t start, uint64_t stop) {
  uint64_t normalized = normalize_axis(axis, node(input).shape.size());
  if (stop < start) {
    throw Error(
        fmt::format("slice stop {} must be greater than or equal to start {}", stop, start));
  }
  return slice(input, normalized, start, stop - start);
}

NodeId TensorIr::pad_slice(NodeId input, Shape target, uint64_t axis, uint64_t start) {
  const Shape& shape = node(input).shape;
  bool fits = target.size() == shape.size() && axis < shape.size();
  for (size_t i = 0; fits && i < shape.size(); ++i) {
    if (i != axis && target[i] != shape[i]) fits = false;
  }
  if (fits) {
    uint64_t end = shape[axis] + start;
    fits = end >= start && end <= target[axis];
  }
  if (!fits) {
    throw Error(fmt::format("cannot pad tensor shape {} into {} along axis {}", text::shape(shape),
                            text::shape(target), axis));
  }
  // The target grows one axis; its element count must still fit.
  element_count(target);
  return push_derived(ops::PadSlice{input, axis, start}, std::move(target));
}

NodeId TensorIr::concat(std::vector<NodeId> inputs, int64_t axis) {
  if (inputs.empty()) throw Error("concat requires at least one input");
  for (NodeId id : inputs) node(id);
  uint64_t normalized = normalize_axis(axis, (*nodes)[inputs[0]].shape.size());
  std::vector<Shape> shapes;
  shapes.reserve(inputs.size());
  for (NodeId id : inputs) shapes.push_back((*nodes)[id].shape);
  Shape result = concat_shape(shapes, normalized);
  builder_support::check_element_count(result);
  coerce_operand_slice("concat", inputs);
  return push_derived(ops::Concat{std::move(inputs), normalized}, std::move(result));
}

NodeId TensorIr::gather(NodeId input, TensorIndexList indices, uint64_t axis) {
  const Shape& shape = node(input).shape;
  check_positions("gather", indices, axis, shape);
  Shape result = shape;
  result[axis] = indices->size();
  builder_support::check_element_count(result);
  return push_derived(ops::Gather{input, std::move(indices), axis}, std::move(result));
}

NodeId TensorIr::scatter_add(NodeId base, NodeId updates, TensorIndexList indices, uint64_t axis) {
  const Shape& base_shape = node(base).shape;
  const Shape& updates_shape = node(updates).shape;
  check_positions("scatter", indices, axis, base_shape);
  Shape expected = base_shape;
  expected[axis] = indices->size();
  if (updates_shape != expected) {
    throw Error(fmt::format(
        "scatter updates shape {} is incompatible with base shape {}, axis {}, and {} indices",
        text::shape(updates_shape), text::shape(base_shape), axis, indices->size()));
  }
  Shape result = base_shape;
  std::vector<NodeId> operands{base, updates};
  coerce_operand_slice("scatter_add", operands);
  return push_derived(ops::ScatterAdd{operands[0], operands[1], std::move(indices), axis},
                      std::move(result));
}

NodeId TensorIr::prod_axis(NodeId input, int64_t axis) {
  const TensorNode& x = node(input);
  if (x.dtype == TensorDType::Bool) {
    throw Error("prod is not defined for bool tensors; convert explicitly with astype");
  }
  uint64_t normalized = normalize_axis(axis, x.shape.size());
  uint64_t n = x.shape[normalized];
  if (n == 0) throw Error("prod requires a non-empty reduced axis");
  // Check the final shape before appending anything, so a failure leaves no
  // unreferenced intermediate nodes behind.
  Shape result = without_axis(x.shape, normalized);
  element_count(result);
  // Pairwise tree: position i meets position i + h, and an odd last position
  // moves to the end of the next pass. The pairing is part of the result's
  // rounding, so it must not change.
  NodeId current = input;
  while (n > 1) {
    uint64_t half = n / 2;
    NodeId a = slice(current, normalized, 0, half);
    NodeId b = slice(current, normalized, half, half);
    NodeId m = mul(a, b);
    if (n % 2 == 1) {
      NodeId last = slice(current, normalized, n - 1, 1);
      m = concat({m, last}, static_cast<int64_t>(normalized));
    }
    n = half + n % 2;
    current = m;
  }
  return reshape(current, std::move(result));
}

}  // namespace karvel::tensor_ir
