#pragma once
// The calculus of the elementwise math kinds on the host: value functions,
// first and second derivatives of the unary kinds, partial derivatives of the
// binary kinds, scalar folding, the numeric chain rule and the four-part
// second-order propagation. Every per-element function is a plain function of
// float64 values that never fails; the tensor-level operations throw the
// first error of the kernels they call.

#include <array>
#include <optional>
#include <span>

#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::tensor_ir {

// The four-part value of numeric second-order differentiation: the value, the
// tangents along two directions u and v, and the mixed term. Copies share the
// parts' storages.
struct MixedTangent {
  DynamicTensor value;
  DynamicTensor tangent_u;
  DynamicTensor tangent_v;
  DynamicTensor mixed;
};

using UnaryValueFn = double (*)(double);
using BinaryValueFn = double (*)(double, double);

namespace elementwise {

// The C library's remainder: x − n·y with n = x/y truncated, computed exactly.
double fmod(double x, double y);
// −rint((x − fmod(x, y)) / y): minus the truncated quotient.
double fmod_y_partial(double x, double y);
// d/dx pow(x, y); 0.0 at x = ±0 with y < 1.
double pow_base_derivative(double x, double y);
// d/dy pow(x, y); 0.0 for x <= 0.
double pow_exponent_derivative(double x, double y);

}  // namespace elementwise

namespace unary_math {

// The value function of a kind (the table every host road evaluates with).
UnaryValueFn value_function(UnaryMathKind kind);
// Absent only for Log at x <= 0 or NaN.
std::optional<double> fold_scalar(UnaryMathKind kind, double x);
// First-derivative factor at input x with value y (Cos gives sin x: the sign
// is applied by numeric_chain and numeric_mixed).
double derivative(UnaryMathKind kind, double x, double y);
// Second-derivative factor; 0.0 for kinds with their own mixed rule and for
// Floor, Ceil and Round.
double second_derivative(UnaryMathKind kind, double x, double y);
// tangent × f'(input); absent for Floor, Ceil and Round (no contribution).
std::optional<DynamicTensor> numeric_chain(UnaryMathKind kind, const DynamicTensor& tangent,
                                           const DynamicTensor& input, const DynamicTensor& output);
// The node's four parts from the operand's; shape sizes the zero parts of the
// kinds without a derivative.
MixedTangent numeric_mixed(UnaryMathKind kind, const MixedTangent& input,
                           std::span<const uint64_t> shape);

}  // namespace unary_math

namespace binary_math {

BinaryValueFn value_function(BinaryMathKind kind);
// Partial with respect to operand 0 (lhs) or 1 (rhs); absent only for
// (Fmod, 0), whose partial is exactly 1.
std::optional<BinaryValueFn> partial(BinaryMathKind kind, int operand);
// The partial evaluated elementwise with broadcasting; absent where partial
// is (the caller passes the incoming tangent or cotangent through).
std::optional<DynamicTensor> numeric_partial(BinaryMathKind kind, int operand,
                                             const DynamicTensor& lhs, const DynamicTensor& rhs);
// d/d(operand i) of the partial with respect to operand j, at (a, b).
double second_partial(BinaryMathKind kind, int j, int i, double a, double b);
// The node's four parts; an operand whose active flag is clear contributes nothing.
MixedTangent numeric_mixed(BinaryMathKind kind, const MixedTangent& lhs, const MixedTangent& rhs,
                           std::array<bool, 2> active, std::span<const uint64_t> shape);

}  // namespace binary_math

}  // namespace karvel::tensor_ir
