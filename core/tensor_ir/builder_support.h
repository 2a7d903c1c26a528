#pragma once
// Building blocks shared by the builder files.

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::builder_support {

// A result shape must have an element count that fits 64 bits, else no value
// of it can exist and every kernel and fused program would size its buffers
// from a wrapped count. A zero extent (an empty slice) holds no element.
inline void check_element_count(std::span<const uint64_t> shape) {
  if (std::find(shape.begin(), shape.end(), uint64_t{0}) != shape.end()) return;
  element_count(shape);
}

// A two-operand operation: both operands checked in argument order, the
// result shape taken from the operand shapes before promotion, then one
// promoted dtype for both operands.
template <typename Op, typename ShapeOf>
NodeId push_shaped_pair(TensorIr& ir, std::string_view name, NodeId lhs, NodeId rhs,
                        ShapeOf shape_of) {
  const Shape& lhs_shape = ir.node(lhs).shape;
  const Shape& rhs_shape = ir.node(rhs).shape;
  Shape shape = shape_of(lhs_shape, rhs_shape);
  check_element_count(shape);
  std::vector<NodeId> operands{lhs, rhs};
  ir.coerce_operand_slice(name, operands);
  return ir.push_derived(Op{operands[0], operands[1]}, std::move(shape));
}

}  // namespace karvel::tensor_ir::builder_support
