// Constant folding of the plan compiler: operations whose operands are all
// rank-0 scalar constants fold with plain float64 arithmetic; operations with
// a tensor-constant operand fold with the host kernels. Either way a value
// is computed exactly as evaluating the node would compute it: operands read
// in their own dtype, the result brought to the node's dtype.
//
// A kernel's error only means "not folded". Running out of memory is not such
// an error: std::bad_alloc always propagates.

#include <cmath>

#include "support/error.h"
#include "tensor_ir/elementwise/math_kinds.h"
#include "tensor_ir/elementwise/scalar_ops.h"
#include "tensor_ir/host_storage/element_access.h"
#include "tensor_ir/overloaded.h"
#include "tensor_ir/plan_node_pass.h"

namespace karvel::tensor_ir {

namespace {

using host_detail::round_to;

// The value of a rank-0 scalar constant operand, read in that node's dtype:
// evaluating the node stores its value in its dtype, and a scalar constant
// of a float32 or bool node may hold a value that dtype rounds (a constant
// made to match another node's dtype holds the value as given), so folding
// reads what its users would read.
std::optional<double> scalar_operand(const TensorNodeList& nodes, NodeId id) {
  if (id >= nodes.size()) return std::nullopt;
  const TensorNode& node = nodes[id];
  auto* constant = std::get_if<ops::ScalarConstant>(&node.op);
  if (!constant || !node.shape.empty()) return std::nullopt;
  return round_to(constant->value, node.dtype);
}

bool comparison_holds(TensorComparison kind, double a, double b) {
  switch (kind) {
    case TensorComparison::Greater:
      return a > b;
    case TensorComparison::GreaterEqual:
      return a >= b;
    case TensorComparison::Less:
      return a < b;
    case TensorComparison::LessEqual:
      return a <= b;
    case TensorComparison::Equal:
      return a == b;
    case TensorComparison::NotEqual:
      return a != b;
  }
  return false;
}

// Which of two NaN operands a sum or product returns depends on the operand
// order of the compiled code, so that case is computed by the host kernel
// that evaluating the node would run, on operands of the nodes' own dtypes
// (the kernel's loop differs by element type).
double commutative(const TensorNodeList& nodes, NodeId lhs, NodeId rhs, double a, double b,
                   bool add) {
  if (std::isnan(a) && std::isnan(b)) {
    DynamicTensor x = DynamicTensor::filled({}, a).into_dtype(nodes[lhs].dtype);
    DynamicTensor y = DynamicTensor::filled({}, b).into_dtype(nodes[rhs].dtype);
    return (add ? x.add(y) : x.mul(y)).storage().get(0);
  }
  return add ? a + b : a * b;
}

}  // namespace

std::optional<double> fold_scalar_constant_op(const TensorOp& op, TensorDType dtype,
                                              const TensorNodeList& nodes) {
  auto unary = [&](NodeId input, auto&& f) -> std::optional<double> {
    auto a = scalar_operand(nodes, input);
    if (!a) return std::nullopt;
    return f(*a);
  };
  auto binary = [&](NodeId lhs, NodeId rhs, auto&& f) -> std::optional<double> {
    auto a = scalar_operand(nodes, lhs);
    if (!a) return std::nullopt;
    auto b = scalar_operand(nodes, rhs);
    if (!b) return std::nullopt;
    return f(*a, *b);
  };
  std::optional<double> folded = std::visit(
      Overloaded{
          [&](const ops::Cast& o) { return unary(o.input, [](double a) { return a; }); },
          [&](const ops::Add& o) {
            return binary(o.lhs, o.rhs, [&](double a, double b) {
              return commutative(nodes, o.lhs, o.rhs, a, b, true);
            });
          },
          [&](const ops::Sub& o) {
            return binary(o.lhs, o.rhs, [](double a, double b) { return a - b; });
          },
          [&](const ops::Mul& o) {
            return binary(o.lhs, o.rhs, [&](double a, double b) {
              return commutative(nodes, o.lhs, o.rhs, a, b, false);
            });
          },
          [&](const ops::Div& o) -> std::optional<double> {
            auto a = scalar_operand(nodes, o.lhs);
            auto b = scalar_operand(nodes, o.rhs);
            // A zero divisor is left to evaluation; a NaN divisor folds.
            if (!a || !b || *b == 0.0) return std::nullopt;
            return *a / *b;
          },
          [&](const ops::Greater& o) {
            return binary(o.lhs, o.rhs, [](double a, double b) { return a > b ? 1.0 : 0.0; });
          },
          [&](const ops::Compare& o) {
            return binary(o.lhs, o.rhs, [&](double a, double b) {
              return comparison_holds(o.kind, a, b) ? 1.0 : 0.0;
            });
          },
          [&](const ops::Powi& o) -> std::optional<double> {
            if (o.exponent > 0x7fffffffu) return std::nullopt;  // a negative signed exponent
            return unary(o.input, [&](double a) { return elementwise::powi(a, o.exponent); });
          },
          [&](const ops::UnaryMath& o) -> std::optional<double> {
            auto a = scalar_operand(nodes, o.input);
            if (!a) return std::nullopt;
            return unary_math::fold_scalar(o.kind, *a);
          },
          [&](const ops::BinaryMath& o) {
            BinaryValueFn f = binary_math::value_function(o.kind);
            return binary(o.lhs, o.rhs, [&](double a, double b) { return f(a, b); });
          },
          [](const auto&) -> std::optional<double> { return std::nullopt; },
      },
      op);
  if (!folded) return std::nullopt;
  return round_to(*folded, dtype);
}

namespace {

// The constant value of an operand: a `Constant` node's tensor (borrowed),
// or a rank-0 scalar constant made into a tensor of its own dtype.
struct ConstantValue {
  const DynamicTensor* tensor = nullptr;
  std::optional<DynamicTensor> owned;
  bool is_tensor_constant = false;

  const DynamicTensor& get() const { return owned ? *owned : *tensor; }
};

std::optional<ConstantValue> constant_value(const TensorNodeList& nodes, NodeId id) {
  if (id >= nodes.size()) return std::nullopt;
  const TensorNode& node = nodes[id];
  if (auto* constant = std::get_if<ops::Constant>(&node.op)) {
    if (!constant->value) return std::nullopt;
    ConstantValue value;
    value.tensor = constant->value.get();
    value.is_tensor_constant = true;
    return value;
  }
  if (auto* scalar = std::get_if<ops::ScalarConstant>(&node.op)) {
    if (!node.shape.empty()) return std::nullopt;
    ConstantValue value;
    try {
      value.owned = DynamicTensor::filled({}, scalar->value).into_dtype(node.dtype);
    } catch (const Error&) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TensorConstant> fold_tensor_constant_op(const TensorOp& op, TensorDType dtype,
                                                      const TensorNodeList& nodes) {
  // Only the ten operations that scalar folding handles fold here too.
  const bool foldable =
      std::holds_alternative<ops::Cast>(op) || std::holds_alternative<ops::Add>(op) ||
      std::holds_alternative<ops::Sub>(op) || std::holds_alternative<ops::Mul>(op) ||
      std::holds_alternative<ops::Div>(op) || std::holds_alternative<ops::Greater>(op) ||
      std::holds_alternative<ops::Compare>(op) || std::holds_alternative<ops::Powi>(op) ||
      std::holds_alternative<ops::UnaryMath>(op) || std::holds_alternative<ops::BinaryMath>(op);
  if (!foldable) return std::nullopt;
  const std::vector<NodeId> operands = tensor_op_inputs(op);
  std::vector<ConstantValue> values;
  values.reserve(operands.size());
  bool any_tensor = false;
  for (NodeId id : operands) {
    auto value = constant_value(nodes, id);
    if (!value) return std::nullopt;
    any_tensor = any_tensor || value->is_tensor_constant;
    values.push_back(std::move(*value));
  }
  if (!any_tensor) return std::nullopt;

  std::optional<DynamicTensor> result;
  try {
    const DynamicTensor& a = values[0].get();
    result = std::visit(
        Overloaded{
            [&](const ops::Cast&) -> std::optional<DynamicTensor> { return a; },
            [&](const ops::Add&) -> std::optional<DynamicTensor> { return a.add(values[1].get()); },
            [&](const ops::Sub&) -> std::optional<DynamicTensor> { return a.sub(values[1].get()); },
            [&](const ops::Mul&) -> std::optional<DynamicTensor> { return a.mul(values[1].get()); },
            [&](const ops::Div&) -> std::optional<DynamicTensor> { return a.div(values[1].get()); },
            [&](const ops::Greater&) -> std::optional<DynamicTensor> {
              return a.greater(values[1].get());
            },
            [&](const ops::Compare& o) -> std::optional<DynamicTensor> {
              return a.compare(values[1].get(), o.kind);
            },
            [&](const ops::Powi& o) -> std::optional<DynamicTensor> { return a.powi(o.exponent); },
            [&](const ops::UnaryMath& o) -> std::optional<DynamicTensor> {
              UnaryValueFn f = unary_math::value_function(o.kind);
              HostElements<double> data = a.data();
              std::vector<double> out(data.size());
              for (size_t i = 0; i < out.size(); ++i) out[i] = f(data[i]);
              return DynamicTensor(a.shape(), std::move(out));
            },
            [&](const ops::BinaryMath& o) -> std::optional<DynamicTensor> {
              return a.elementwise(values[1].get(), binary_math::value_function(o.kind));
            },
            [](const auto&) -> std::optional<DynamicTensor> { return std::nullopt; },
        },
        op);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!result) return std::nullopt;
  Shape shape = result->shape();
  HostTensorStorage storage = result->storage();
  result.reset();
  return std::make_shared<const DynamicTensor>(
      DynamicTensor::from_storage(std::move(shape), std::move(storage).into_dtype(dtype)));
}

}  // namespace karvel::tensor_ir
