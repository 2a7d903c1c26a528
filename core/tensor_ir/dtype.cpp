/*
 * Maps each kind enumeration to its debug name and its lower-case message name using constexpr
 * tables indexed by the enum's underlying value. Every accessor is a single pick call, and any
 * value past the end of a table gives "?". Each table's order must follow its enum's declaration
 * order in dtype.h. The unary and linalg tables take their sizes from the count constants declared
 * next to those enums.
 */
#include "tensor_ir/dtype.h"

#include <array>

namespace karvel::tensor_ir {
namespace {

template <size_t N, typename E>
std::string_view pick(const std::array<std::string_view, N>& names, E kind) {
  // The index is the enum's underlying integer, so a table's position i names the enumerator whose
  // value is i.
  auto index = static_cast<size_t>(kind);
  return index < N ? names[index] : std::string_view("?");
}

// Entries 0 to 5 follow the explicit TensorComparison values.
constexpr std::array<std::string_view, 6> kComparisonDebug = {
    "Greater", "GreaterEqual", "Less", "LessEqual", "Equal", "NotEqual"};
constexpr std::array<std::string_view, 6> kComparisonName = {
    "greater", "greater_equal", "less", "less_equal", "equal", "not_equal"};
constexpr std::array<std::string_view, 2> kExtremumDebug = {"Max", "Min"};
// There are 24 entries in the declaration order of UnaryMathKind, from Exp to Round.
constexpr std::array<std::string_view, kUnaryMathKindCount> kUnaryDebug = {
    "Exp",     "Log",     "Log1p",  "Expm1",  "Erf",    "Erfc",  "Sin",  "Cos",
    "Tanh",    "Tan",     "Arcsin", "Arccos", "Arctan", "Sinh",  "Cosh", "Arcsinh",
    "Arccosh", "Arctanh", "Log2",   "Log10",  "Cbrt",   "Floor", "Ceil", "Round"};
constexpr std::array<std::string_view, kUnaryMathKindCount> kUnaryName = {
    "exp",     "log",     "log1p",  "expm1",  "erf",    "erfc",  "sin",  "cos",
    "tanh",    "tan",     "arcsin", "arccos", "arctan", "sinh",  "cosh", "arcsinh",
    "arccosh", "arctanh", "log2",   "log10",  "cbrt",   "floor", "ceil", "round"};
constexpr std::array<std::string_view, 3> kBinaryDebug = {"Pow", "Atan2", "Fmod"};
constexpr std::array<std::string_view, 3> kBinaryName = {"pow", "atan2", "fmod"};
// There are 12 entries in the declaration order of LinalgKind.
constexpr std::array<std::string_view, kLinalgKindCount> kLinalgDebug = {
    "DetSign",     "LogAbsDet", "EighValues", "EighVectors", "QrQ",      "QrR",
    "QrQComplete", "SvdU",      "SvdS",       "SvdVh",       "SvdUFull", "SvdVhFull"};
constexpr std::array<std::string_view, kLinalgKindCount> kLinalgName = {
    "det_sign",      "log_abs_det", "eigh_values", "eigh_vectors", "qr_q",       "qr_r",
    "qr_q_complete", "svd_u",       "svd_s",       "svd_vh",       "svd_u_full", "svd_vh_full"};
// CholeskyAdKind has only a debug table; there is no lower-case name for it.
constexpr std::array<std::string_view, 4> kCholeskyAdDebug = {"Jvp", "Vjp", "Mixed", "VjpJvp"};

}  // namespace

std::string_view comparison_debug(TensorComparison k) {
  return pick(kComparisonDebug, k);
}
std::string_view comparison_name(TensorComparison k) {
  return pick(kComparisonName, k);
}
std::string_view extremum_debug(TensorExtremum k) {
  return pick(kExtremumDebug, k);
}
std::string_view unary_math_debug(UnaryMathKind k) {
  return pick(kUnaryDebug, k);
}
std::string_view unary_math_name(UnaryMathKind k) {
  return pick(kUnaryName, k);
}
std::string_view binary_math_debug(BinaryMathKind k) {
  return pick(kBinaryDebug, k);
}
std::string_view binary_math_name(BinaryMathKind k) {
  return pick(kBinaryName, k);
}
std::string_view linalg_debug(LinalgKind k) {
  return pick(kLinalgDebug, k);
}
std::string_view linalg_name(LinalgKind k) {
  return pick(kLinalgName, k);
}
std::string_view cholesky_ad_debug(CholeskyAdKind k) {
  return pick(kCholeskyAdDebug, k);
}

}  // namespace karvel::tensor_ir
