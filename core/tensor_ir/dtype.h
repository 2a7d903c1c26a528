#pragma once
// Element types and the kind enumerations carried by operations. Kept apart
// from the graph header so host kernels can use them without the graph model.

#include <cstdint>
#include <string_view>

namespace karvel::tensor_ir {

enum class TensorDType : uint8_t { F32 = 0, F64 = 1, Bool = 2 };

// Display form: "f32", "f64", "bool".
constexpr std::string_view dtype_text(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32:
      return "f32";
    case TensorDType::F64:
      return "f64";
    case TensorDType::Bool:
      return "bool";
  }
  return "?";
}

// Debug form: "F32", "F64", "Bool".
constexpr std::string_view dtype_debug(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32:
      return "F32";
    case TensorDType::F64:
      return "F64";
    case TensorDType::Bool:
      return "Bool";
  }
  return "?";
}

enum class TensorComparison : uint8_t {
  Greater = 0,
  GreaterEqual = 1,
  Less = 2,
  LessEqual = 3,
  Equal = 4,
  NotEqual = 5,
};

enum class TensorExtremum : uint8_t { Max = 0, Min = 1 };

enum class UnaryMathKind : uint8_t {
  Exp,
  Log,
  Log1p,
  Expm1,
  Erf,
  Erfc,
  Sin,
  Cos,
  Tanh,
  Tan,
  Arcsin,
  Arccos,
  Arctan,
  Sinh,
  Cosh,
  Arcsinh,
  Arccosh,
  Arctanh,
  Log2,
  Log10,
  Cbrt,
  Floor,
  Ceil,
  Round,
};
inline constexpr int kUnaryMathKindCount = 24;

enum class BinaryMathKind : uint8_t { Pow = 0, Atan2 = 1, Fmod = 2 };

enum class LinalgKind : uint8_t {
  DetSign,
  LogAbsDet,
  EighValues,
  EighVectors,
  QrQ,
  QrR,
  QrQComplete,
  SvdU,
  SvdS,
  SvdVh,
  SvdUFull,
  SvdVhFull,
};
inline constexpr int kLinalgKindCount = 12;

enum class CholeskyAdKind : uint8_t { Jvp = 0, Vjp = 1, Mixed = 2, VjpJvp = 3 };

// Variant names (debug forms) and the lower-case names used in messages.
std::string_view comparison_debug(TensorComparison kind);
std::string_view comparison_name(TensorComparison kind);  // "greater", "greater_equal", ...
std::string_view extremum_debug(TensorExtremum kind);     // "Max", "Min"
std::string_view unary_math_debug(UnaryMathKind kind);    // "Exp", ...
std::string_view unary_math_name(UnaryMathKind kind);     // "exp", "arcsin", ...
std::string_view binary_math_debug(BinaryMathKind kind);  // "Pow", ...
std::string_view binary_math_name(BinaryMathKind kind);   // "pow", "atan2", "fmod"
std::string_view linalg_debug(LinalgKind kind);           // "DetSign", ...
std::string_view linalg_name(LinalgKind kind);            // "det_sign", ...
std::string_view cholesky_ad_debug(CholeskyAdKind kind);  // "Jvp", ...

}  // namespace karvel::tensor_ir
