// Dtype promotion (operand coercion and derived dtypes) and the elementwise
// builders: constants, casts, arithmetic, comparisons, selection, logical
// functions, predicates and the maths operations.
//
// The weak flag marks a value that stands for a Python scalar literal: in a
// mixed operation it yields to the dtype of the strong operands.

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_ir/builder_support.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir {
namespace {

// Builds the error for two non-weak numeric operands whose dtypes differ; both
// coerce_operand_slice and push_derived throw it.
Error mismatched_dtypes(std::string_view op, TensorDType first, TensorDType second) {
  return Error(fmt::format(
      "{} operands have mismatched dtypes {} and {}; convert one of them explicitly with astype",
      op, dtype_text(first), dtype_text(second)));
}

// Thrown by push_derived for an operation outside defined_for_bool whose value operands are bool,
// and by binary_math for any bool operand.
Error bool_not_defined(std::string_view op) {
  return Error(fmt::format(
      "{} is not defined for bool tensors; use logical_and/logical_or/logical_not (& | ~) or "
      "convert explicitly with astype",
      op));
}

// Thrown by the logical functions when an operand is not bool; the message names the dtype that
// was found.
Error bool_operands_required(std::string_view op, TensorDType dtype) {
  return Error(fmt::format(
      "{} requires bool operands, got dtype {}; build a mask with a comparison or convert "
      "explicitly with astype",
      op, dtype_text(dtype)));
}

// The operations that are defined on bool values: selection and the pure
// data movements (Where, Reshape, Transpose, StopGradient, Concat, Slice,
// PadSlice, Gather, Broadcast, Custom).
bool defined_for_bool(const TensorOp& op) {
  return std::holds_alternative<ops::Where>(op) || std::holds_alternative<ops::Reshape>(op) ||
         std::holds_alternative<ops::Transpose>(op) ||
         std::holds_alternative<ops::StopGradient>(op) || std::holds_alternative<ops::Concat>(op) ||
         std::holds_alternative<ops::Slice>(op) || std::holds_alternative<ops::PadSlice>(op) ||
         std::holds_alternative<ops::Gather>(op) || std::holds_alternative<ops::Broadcast>(op) ||
         std::holds_alternative<ops::Custom>(op);
}

// The operands whose dtypes make the result's: the branches of a selection,
// the value of a custom output, every operand otherwise.
std::vector<NodeId> value_operands(const TensorOp& op) {
  if (auto* where = std::get_if<ops::Where>(&op)) return {where->on_true, where->on_false};
  if (auto* custom = std::get_if<ops::Custom>(&op)) return {custom->value};
  return tensor_op_inputs(op);
}

// Rounds a double as if it were stored in the given dtype. F32 narrows through float, so 0.1 comes
// back as about 0.10000000149; Bool collapses the value to 1.0 or 0.0.
double read_in_dtype(double value, TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32:
      return static_cast<double>(static_cast<float>(value));
    case TensorDType::F64:
      return value;
    case TensorDType::Bool:
      return value != 0.0 ? 1.0 : 0.0;  // NaN reads as true
  }
  return value;
}

}  // namespace

// ---- Promotion ----

void TensorIr::coerce_operand_slice(std::string_view op_name, std::vector<NodeId>& operands) {
  // Holds the dtype of the first non-weak numeric operand; every later non-weak numeric operand
  // must match it exactly, or the call throws.
  std::optional<TensorDType> strong;
  bool has_bool = false;
  bool has_numeric = false;
  for (NodeId id : operands) {
    const TensorNode& operand = node(id);
    // Bool operands are only noted here: they never set or conflict with the strong dtype and are
    // converted below.
    if (operand.dtype == TensorDType::Bool) {
      has_bool = true;
      continue;
    }
    has_numeric = true;
    // Weak numeric operands (scalar literals) neither fix the dtype nor conflict with it; they are
    // cast to the strong dtype later.
    if (operand.weak) continue;
    if (!strong) {
      strong = operand.dtype;
    } else if (*strong != operand.dtype) {
      throw mismatched_dtypes(op_name, *strong, operand.dtype);
    }
  }
  // Bools are converted only when they sit beside a numeric operand, so an all-bool slice is left
  // as it is. Example: [mask, strong f32] casts the mask to non-weak f32, while [mask, weak
  // literal] casts it to weak f64.
  if (has_bool && has_numeric) {
    // Without a strong operand the bool joins the weak literals as a weak f64.
    TensorDType target = strong.value_or(TensorDType::F64);
    bool weak = !strong.has_value();
    for (NodeId& id : operands) {
      // Direct indexing is used here because every id was already looked up through node() in the
      // first loop.
      if ((*nodes)[id].dtype != TensorDType::Bool) continue;
      // The shape is copied out before push_node appends to the node list.
      Shape shape = (*nodes)[id].shape;
      // The Cast is pushed directly instead of through cast(), which would always mark the result
      // non-weak.
      id = push_node(ops::Cast{id}, std::move(shape), target, weak);
    }
  }
  // With a strong dtype, each remaining operand, including weak literals, is cast to it and so
  // becomes non-weak. Without one, weak operands keep their own dtypes.
  if (strong) {
    for (NodeId& id : operands) {
      if ((*nodes)[id].dtype != *strong) id = cast(id, *strong);
    }
  }
}

// The result takes the dtype of the first value operand, and every value operand must already
// match it, so callers coerce first. The result is weak only if every value operand is weak: two
// weak literals stay weak, but a literal coerced beside a strong tensor does not.
NodeId TensorIr::push_derived(TensorOp op, Shape shape) {
  std::vector<NodeId> values = value_operands(op);
  std::string_view name = tensor_op_name(op);
  if (values.empty()) {
    throw Error(fmt::format("{} has no value operand to derive a dtype from", name));
  }
  TensorDType dtype = node(values[0]).dtype;
  // Only the first value operand is tested for bool; the loop below then makes sure the others
  // share its dtype.
  if (dtype == TensorDType::Bool && !defined_for_bool(op)) throw bool_not_defined(name);
  builder_support::check_element_count(shape);
  bool weak = true;
  for (NodeId id : values) {
    const TensorNode& operand = node(id);
    if (operand.dtype != dtype) throw mismatched_dtypes(name, dtype, operand.dtype);
    weak = weak && operand.weak;
  }
  return push_node(std::move(op), std::move(shape), dtype, weak);
}

// Returns nullopt for an id past the list, a constant that is not rank 0, or any node that is
// neither a Cast nor a ScalarConstant.
std::optional<double> TensorIr::scalar_constant_value(NodeId id) const {
  // Walk down the chain of casts to the constant, then apply the casts on the
  // way back up. Operands precede their users, so the walk always descends.
  const TensorNodeList& list = *nodes;
  std::vector<TensorDType> casts;
  NodeId current = id;
  double value;
  while (true) {
    if (current >= list.size()) return std::nullopt;
    const TensorNode& n = list[current];
    if (auto* constant = std::get_if<ops::ScalarConstant>(&n.op)) {
      if (!n.shape.empty()) return std::nullopt;
      value = constant->value;
      break;
    }
    auto* cast = std::get_if<ops::Cast>(&n.op);
    // The cast input must have a smaller id than the cast itself, so each step descends and the
    // loop ends even on a malformed graph.
    if (!cast || cast->input >= current) return std::nullopt;
    casts.push_back(n.dtype);
    current = cast->input;
  }
  // The casts were collected outermost first, so iterating in reverse applies the innermost cast
  // first; f64 0.1 cast to F32 and then back to F64 yields the float-rounded value.
  for (auto it = casts.rbegin(); it != casts.rend(); ++it) value = read_in_dtype(value, *it);
  return value;
}

// ---- Constants and casts ----

NodeId TensorIr::scalar_constant(double value) {
  // Literal scalars are rank-0 weak f64 values, so in a mixed operation they take the dtype of the
  // strong operand.
  return push_node(ops::ScalarConstant{value}, Shape{}, TensorDType::F64, true);
}

// The shape and dtype come from the tensor itself; only the weak flag is chosen by the caller.
NodeId TensorIr::constant(TensorConstant value, bool weak) {
  if (!value) throw Panic("constant node without a tensor");
  Shape shape = value->shape();
  TensorDType dtype = value->dtype();
  return push_node(ops::Constant{std::move(value)}, std::move(shape), dtype, weak);
}

NodeId TensorIr::cast(NodeId x, TensorDType dtype) {
  const TensorNode& input = node(x);
  // A numeric-to-bool cast is built as x != 0 rather than as a Cast node. The weak zero literal is
  // coerced to x's dtype whenever x is strong.
  if (dtype == TensorDType::Bool && input.dtype != TensorDType::Bool) {
    // Nonzero (and NaN) becomes true.
    NodeId zero = scalar_constant(0.0);
    return compare(x, zero, TensorComparison::NotEqual);
  }
  Shape shape = input.shape;
  // Every other cast, including bool to numeric or a cast to the same dtype, is a plain Cast node
  // and is never weak.
  return push_node(ops::Cast{x}, std::move(shape), dtype, false);
}

// ---- Arithmetic and comparisons ----

namespace {

// The shape is broadcast from the operands before coercion. This is valid because coercion only
// adds casts of the same shape.
template <typename Op>
NodeId push_arithmetic(TensorIr& ir, std::string_view name, NodeId lhs, NodeId rhs) {
  return builder_support::push_shaped_pair<Op>(
      ir, name, lhs, rhs, [](const Shape& a, const Shape& b) { return broadcast_shape(a, b); });
}

}  // namespace

NodeId TensorIr::add(NodeId lhs, NodeId rhs) {
  return push_arithmetic<ops::Add>(*this, "add", lhs, rhs);
}
NodeId TensorIr::sub(NodeId lhs, NodeId rhs) {
  return push_arithmetic<ops::Sub>(*this, "sub", lhs, rhs);
}
NodeId TensorIr::mul(NodeId lhs, NodeId rhs) {
  return push_arithmetic<ops::Mul>(*this, "mul", lhs, rhs);
}
NodeId TensorIr::div(NodeId lhs, NodeId rhs) {
  return push_arithmetic<ops::Div>(*this, "div", lhs, rhs);
}
NodeId TensorIr::greater(NodeId lhs, NodeId rhs) {
  return push_arithmetic<ops::Greater>(*this, "greater", lhs, rhs);
}

// The result is always a non-weak bool of the broadcast shape. It is pushed directly, so bool
// operands are accepted without going through defined_for_bool. Example: comparing a weak literal
// 2.0 with an f32 [3] tensor casts the literal to f32 and yields bool [3].
NodeId TensorIr::compare(NodeId lhs, NodeId rhs, TensorComparison kind) {
  const Shape& lhs_shape = node(lhs).shape;
  const Shape& rhs_shape = node(rhs).shape;
  Shape shape = broadcast_shape(lhs_shape, rhs_shape);
  builder_support::check_element_count(shape);
  std::vector<NodeId> operands{lhs, rhs};
  coerce_operand_slice(comparison_name(kind), operands);
  return push_node(ops::Compare{operands[0], operands[1], kind}, std::move(shape),
                   TensorDType::Bool, false);
}

// The condition takes part in broadcasting but not in coercion. Only the two branches must agree,
// and value_operands makes their dtype the result's.
NodeId TensorIr::where_select(NodeId condition, NodeId on_true, NodeId on_false) {
  const Shape& condition_shape = node(condition).shape;
  const Shape& true_shape = node(on_true).shape;
  const Shape& false_shape = node(on_false).shape;
  Shape shape = broadcast_shape(broadcast_shape(condition_shape, true_shape), false_shape);
  builder_support::check_element_count(shape);
  std::vector<NodeId> branches{on_true, on_false};
  coerce_operand_slice("where", branches);
  return push_derived(ops::Where{condition, branches[0], branches[1]}, std::move(shape));
}

// ---- Logical functions and predicates ----

namespace {

void require_bool(const TensorIr& ir, std::string_view op, NodeId id) {
  TensorDType dtype = ir.node(id).dtype;
  if (dtype != TensorDType::Bool) throw bool_operands_required(op, dtype);
}

void require_floating(const TensorIr& ir, std::string_view op, NodeId id) {
  TensorDType dtype = ir.node(id).dtype;
  if (dtype == TensorDType::Bool) {
    throw Error(fmt::format("{} requires a floating operand, got dtype {}", op, dtype_text(dtype)));
  }
}

}  // namespace

// For bools, where(a, b, a) yields b where a is true and false elsewhere, which is a AND b. Where
// is defined for bool, so push_derived accepts it.
NodeId TensorIr::logical_and(NodeId a, NodeId b) {
  require_bool(*this, "logical_and", a);
  require_bool(*this, "logical_and", b);
  return where_select(a, b, a);
}

// where(a, a, b) yields true wherever a is true and b elsewhere.
NodeId TensorIr::logical_or(NodeId a, NodeId b) {
  require_bool(*this, "logical_or", a);
  require_bool(*this, "logical_or", b);
  return where_select(a, a, b);
}

// The false value is pushed as a non-weak bool rather than built with scalar_constant, which would
// make a weak f64. Testing a for equality with it flips every element.
NodeId TensorIr::logical_not(NodeId a) {
  require_bool(*this, "logical_not", a);
  NodeId false_value = push_node(ops::ScalarConstant{0.0}, Shape{}, TensorDType::Bool, false);
  return compare(a, false_value, TensorComparison::Equal);
}

// NaN is the only value that is unequal to itself.
NodeId TensorIr::isnan(NodeId x) {
  require_floating(*this, "isnan", x);
  return compare(x, x, TensorComparison::NotEqual);
}

// Only a bool operand is refused; any other dtype passes.
NodeId TensorIr::isfinite(NodeId x) {
  require_floating(*this, "isfinite", x);
  // x - x is 0 for finite x and NaN for infinities and NaN.
  NodeId difference = sub(x, x);
  NodeId zero = scalar_constant(0.0);
  return compare(difference, zero, TensorComparison::Equal);
}

// ---- Maths ----

NodeId TensorIr::unary_math(NodeId x, UnaryMathKind kind) {
  // push_derived refuses a bool input here, because UnaryMath is not in defined_for_bool.
  Shape shape = node(x).shape;
  return push_derived(ops::UnaryMath{x, kind}, std::move(shape));
}

NodeId TensorIr::binary_math(NodeId lhs, NodeId rhs, BinaryMathKind kind) {
  std::string_view name = binary_math_name(kind);
  // Unlike arithmetic, a bool operand is refused even beside a numeric one.
  if (node(lhs).dtype == TensorDType::Bool) throw bool_not_defined(name);
  if (node(rhs).dtype == TensorDType::Bool) throw bool_not_defined(name);
  Shape shape = broadcast_shape(node(lhs).shape, node(rhs).shape);
  builder_support::check_element_count(shape);
  std::vector<NodeId> operands{lhs, rhs};
  coerce_operand_slice(name, operands);
  return push_derived(ops::BinaryMath{operands[0], operands[1], kind}, std::move(shape));
}

NodeId TensorIr::sqrt(NodeId x) {
  Shape shape = node(x).shape;
  return push_derived(ops::Sqrt{x}, std::move(shape));
}

NodeId TensorIr::powi(NodeId x, uint32_t exponent) {
  // Exponents from 2^31 upward are refused: 2147483647 passes and 2147483648 throws.
  if (exponent >= (uint32_t{1} << 31)) {
    throw Error("powi exponent must fit in a signed 32-bit integer");
  }
  Shape shape = node(x).shape;
  return push_derived(ops::Powi{x, exponent}, std::move(shape));
}

// StopGradient is in defined_for_bool, so unlike sqrt it accepts bool inputs.
NodeId TensorIr::stop_gradient(NodeId x) {
  Shape shape = node(x).shape;
  return push_derived(ops::StopGradient{x}, std::move(shape));
}

}  // namespace karvel::tensor_ir
