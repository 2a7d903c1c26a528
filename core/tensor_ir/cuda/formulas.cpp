// The one rule that turns an elementwise operation into a float32 CUDA
// expression. Every kernel kind (per-node, fused, device loop) goes through
// it with its own operand renderer, so the arithmetic of a node is written
// the same way everywhere.

#include <fmt/format.h>

#include <cmath>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/cuda/cuda_source.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor_ir {

namespace {

// Maps each unary kind to its single-precision CUDA math function; the empty string after the
// switch is reached only by a value outside the enumerators.
std::string_view unary_function(UnaryMathKind kind) {
  switch (kind) {
    case UnaryMathKind::Exp:
      return "expf";
    case UnaryMathKind::Log:
      return "logf";
    case UnaryMathKind::Log1p:
      return "log1pf";
    case UnaryMathKind::Expm1:
      return "expm1f";
    case UnaryMathKind::Erf:
      return "erff";
    case UnaryMathKind::Erfc:
      return "erfcf";
    case UnaryMathKind::Sin:
      return "sinf";
    case UnaryMathKind::Cos:
      return "cosf";
    case UnaryMathKind::Tanh:
      return "tanhf";
    case UnaryMathKind::Tan:
      return "tanf";
    case UnaryMathKind::Arcsin:
      return "asinf";
    case UnaryMathKind::Arccos:
      return "acosf";
    case UnaryMathKind::Arctan:
      return "atanf";
    case UnaryMathKind::Sinh:
      return "sinhf";
    case UnaryMathKind::Cosh:
      return "coshf";
    case UnaryMathKind::Arcsinh:
      return "asinhf";
    case UnaryMathKind::Arccosh:
      return "acoshf";
    case UnaryMathKind::Arctanh:
      return "atanhf";
    case UnaryMathKind::Log2:
      return "log2f";
    case UnaryMathKind::Log10:
      return "log10f";
    case UnaryMathKind::Cbrt:
      return "cbrtf";
    case UnaryMathKind::Floor:
      return "floorf";
    case UnaryMathKind::Ceil:
      return "ceilf";
    case UnaryMathKind::Round:
      return "rintf";  // half to even, like the host
  }
  return "";
}

std::string_view binary_function(BinaryMathKind kind) {
  switch (kind) {
    case BinaryMathKind::Pow:
      return "powf";
    case BinaryMathKind::Atan2:
      return "atan2f";
    case BinaryMathKind::Fmod:
      return "fmodf";
  }
  return "";
}

// Yields the C comparison operator; cuda_elementwise_formula turns its boolean result into 1.0f or
// 0.0f.
std::string_view comparison_operator(TensorComparison kind) {
  switch (kind) {
    case TensorComparison::Greater:
      return ">";
    case TensorComparison::GreaterEqual:
      return ">=";
    case TensorComparison::Less:
      return "<";
    case TensorComparison::LessEqual:
      return "<=";
    case TensorComparison::Equal:
      return "==";
    case TensorComparison::NotEqual:
      return "!=";
  }
  return "";
}

// Operands are rendered into named locals, lhs first, because a renderer may depend on call order:
// cuda_node_formula hands out operands positionally, and C++ leaves the evaluation order of
// function arguments unspecified.
std::string infix(const CudaOperandRenderer& render, NodeId lhs, std::string_view op, NodeId rhs) {
  std::string l = render(lhs);
  std::string r = render(rhs);
  return fmt::format("({} {} {})", l, op, r);
}

}  // namespace

// Example: 0.5 is exact in float32 and becomes a plain float literal, while 0.1 is not and is
// written through the cast.
std::string cuda_scalar_literal(double value) {
  // A value exact in float32 is written as a float literal; any other goes
  // through a cast so that the CUDA compiler rounds the exact float64 value
  // to float32 the way the host does.
  if (static_cast<double>(static_cast<float>(value)) == value) {
    return fmt::format("{}f", text::float_debug(value));
  }
  return fmt::format("((float){})", text::float_debug(value));
}

// The coefficient is the product of (0.5−k) for k<order and the exponent is 0.5−order; order 2
// gives −0.25·x^−1.5, and order 0 gives 1·x^0.5. The operand text is rendered once by callers but
// pasted three times into the result.
std::string cuda_sqrt_derivative_expression(std::string_view operand, uint32_t order) {
  double coefficient = 1.0;
  for (uint32_t k = 0; k < order; ++k) coefficient *= 0.5 - static_cast<double>(k);
  double exponent = 0.5 - static_cast<double>(order);
  return fmt::format(
      "(({} == 0.0f) ? 0.0f : (({} < 0.0f) ? __int_as_float(0x7fc00000) : ({} * powf({}, {}))))",
      operand, operand, cuda_scalar_literal(coefficient), operand, cuda_scalar_literal(exponent));
}

std::optional<std::string> cuda_elementwise_formula(const TensorOp& op,
                                                    const CudaOperandRenderer& render) {
  // Operations outside the elementwise set fall to the generic lambda and yield nullopt, which
  // callers read as "not an elementwise formula".
  return std::visit(Overloaded{
                        [&](const ops::Add& o) -> std::optional<std::string> {
                          return infix(render, o.lhs, "+", o.rhs);
                        },
                        [&](const ops::Sub& o) -> std::optional<std::string> {
                          return infix(render, o.lhs, "-", o.rhs);
                        },
                        [&](const ops::Div& o) -> std::optional<std::string> {
                          return infix(render, o.lhs, "/", o.rhs);
                        },
                        [&](const ops::Mul& o) -> std::optional<std::string> {
                          return infix(render, o.lhs, "*", o.rhs);
                        },
                        [&](const ops::Greater& o) -> std::optional<std::string> {
                          // Greater has its own case but renders the same 1.0f/0.0f form as
                          // Compare with the > operator.
                          std::string l = render(o.lhs);
                          std::string r = render(o.rhs);
                          return fmt::format("(({} > {}) ? 1.0f : 0.0f)", l, r);
                        },
                        [&](const ops::Compare& o) -> std::optional<std::string> {
                          std::string l = render(o.lhs);
                          std::string r = render(o.rhs);
                          return fmt::format("(({} {} {}) ? 1.0f : 0.0f)", l,
                                             comparison_operator(o.kind), r);
                        },
                        [&](const ops::Where& o) -> std::optional<std::string> {
                          // Any nonzero condition selects on_true; NaN counts as nonzero, since
                          // NaN != 0.0f is true.
                          std::string c = render(o.condition);
                          std::string t = render(o.on_true);
                          std::string f = render(o.on_false);
                          return fmt::format("(({} != 0.0f) ? {} : {})", c, t, f);
                        },
                        [&](const ops::Sqrt& o) -> std::optional<std::string> {
                          return fmt::format("sqrtf({})", render(o.input));
                        },
                        [&](const ops::SqrtDerivative& o) -> std::optional<std::string> {
                          return cuda_sqrt_derivative_expression(render(o.input), o.order);
                        },
                        [&](const ops::Powi& o) -> std::optional<std::string> {
                          // Powi defers to the karvel_powi helper, with the exponent written as an
                          // unsigned literal.
                          return fmt::format("karvel_powi({}, {}U)", render(o.input), o.exponent);
                        },
                        [&](const ops::UnaryMath& o) -> std::optional<std::string> {
                          return fmt::format("{}({})", unary_function(o.kind), render(o.input));
                        },
                        [&](const ops::BinaryMath& o) -> std::optional<std::string> {
                          std::string l = render(o.lhs);
                          std::string r = render(o.rhs);
                          return fmt::format("{}({}, {})", binary_function(o.kind), l, r);
                        },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    op);
}

// Each operand renders as karvel_value_ followed by its node id, so a repeated operand reads the
// same name.
std::optional<std::string> cuda_scalar_expression(const TensorOp& op) {
  return cuda_elementwise_formula(op, [](NodeId id) { return fmt::format("karvel_value_{}", id); });
}

}  // namespace karvel::tensor_ir

namespace karvel::tensor_ir::cuda {

// Operands are consumed in render order, not by NodeId: Mul(x,x) takes operands[0] and
// operands[1], and Where takes three in condition, on_true, on_false order. A list shorter than
// the formula's reads throws, and entries past the last one read are ignored.
std::optional<std::string> cuda_node_formula(const TensorOp& op, NodeId node,
                                             const std::vector<std::string>& operands) {
  size_t next = 0;
  return cuda_elementwise_formula(op, [&](NodeId) -> std::string {
    if (next >= operands.size()) {
      throw Error(fmt::format("CUDA node {} reads a missing operand {}", node, next));
    }
    return operands[next++];
  });
}

// Erfc is refused and reported as nullopt, the same answer as for a non-elementwise operation;
// every other operation follows cuda_elementwise_formula.
std::optional<std::string> cuda_loop_formula(const TensorOp& op,
                                             const tensor_ir::CudaOperandRenderer& render) {
  if (auto* unary = std::get_if<ops::UnaryMath>(&op); unary && unary->kind == UnaryMathKind::Erfc) {
    return std::nullopt;
  }
  return cuda_elementwise_formula(op, render);
}

}  // namespace karvel::tensor_ir::cuda
