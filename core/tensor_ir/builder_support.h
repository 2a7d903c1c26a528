#pragma once
// Building blocks shared by the builder files.

#include <string_view>
#include <vector>

#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::builder_support {

// A two-operand operation: both operands checked in argument order, the
// result shape taken from the operand shapes before promotion, then one
// promoted dtype for both operands.
template <typename Op, typename ShapeOf>
NodeId push_shaped_pair(TensorIr& ir, std::string_view name, NodeId lhs, NodeId rhs,
                        ShapeOf shape_of) {
  const Shape& lhs_shape = ir.node(lhs).shape;
  const Shape& rhs_shape = ir.node(rhs).shape;
  Shape shape = shape_of(lhs_shape, rhs_shape);
  std::vector<NodeId> operands{lhs, rhs};
  ir.coerce_operand_slice(name, operands);
  return ir.push_derived(Op{operands[0], operands[1]}, std::move(shape));
}

}  // namespace karvel::tensor_ir::builder_support
