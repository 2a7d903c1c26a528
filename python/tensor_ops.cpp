// The arithmetic, comparison, logical and elementwise math surface of
// `Tensor`: operator slots and named methods. Each operation tries, in
// order, the trace road (the other operand is a tracer), the kernel road and
// the graph road (core/tensor/eager_ops); this file only classifies the
// Python operands and raises the operand-kind errors.

#include <fmt/format.h>

#include <bit>

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "tensor.h"
#include "tensor/composite.h"
#include "tensor/eager_ops.h"
#include "tensor_args.h"
#include "tensor_methods.h"
#include "tensor_trace.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor::TracedBinary;
using tensor_ir::BinaryMathKind;
using tensor_ir::EagerKernel;
using tensor_ir::TensorComparison;
using tensor_ir::TensorDType;
using tensor_ir::UnaryMathKind;

// ---- the trace road ----

// The recorded tracer when `other` is a tracer, else nothing.
std::optional<Object> trace_road(const PyTensor& self, PyObject* other, const TracedBinary& op,
                                 bool tensor_on_left) {
  // tensor_on_left records which side self was on, so a reflected call such as 2 - tracer keeps
  // the operand order in the recorded node.
  return eager_traced_binary(self, other, op, tensor_on_left);
}

// The matmul and logical slots use this to return NotImplemented for anything that is neither a
// tensor nor a tracer. Python can then try the other operand's reflected method.
bool is_array_operand(PyObject* object) {
  return as_tensor(object) != nullptr || as_tracer(object) != nullptr;
}

// ---- operand helpers ----

const PyTensor& self_of(PyObject* object) {
  return binding::unwrap<PyTensor>(object);
}

// Builds the type name for error messages. Every failure (no __name__, a non-string name, a failed
// UTF-8 conversion) clears the pending Python error and yields a fixed text, so building a message
// never raises by itself.
std::string type_name_or_unknown(PyObject* object) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__");
  if (!name) {
    PyErr_Clear();
    return "an unknown type";
  }
  // Taking ownership here releases the name on every return path below, including the early
  // non-string return.
  binding::Object held = binding::Object::steal(name);
  if (!PyUnicode_Check(name)) return "an unknown type";
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (!text) {
    PyErr_Clear();
    return "an unknown type";
  }
  return std::string(text, static_cast<size_t>(size));
}

// Used only by operations that have no scalar form (matmul, logical_and/or, solve,
// solve_triangular). A scalar operand is rejected here, giving for example "matmul expects a
// Tensor operand, got int".
const PyTensor& tensor_operand(PyObject* object, std::string_view operation) {
  if (const PyTensor* tensor = as_tensor(object)) return *tensor;
  throw TypeError(
      fmt::format("{} expects a Tensor operand, got {}", operation, type_name_or_unknown(object)));
}

// ---- arithmetic ----

constexpr const char* kOperand = "expected Tensor or numeric scalar operand";
// The divisor message serves t / x; the reflected x / t uses the dividend message, which
// arithmetic_slot receives as a separate template argument.
constexpr const char* kDivisor = "expected Tensor or numeric scalar divisor";
constexpr const char* kDividend = "expected Tensor or numeric scalar dividend";

// One binary arithmetic operation. name keys both the traced record and the scalar path. kernel
// serves the tensor-tensor case. type_error is raised by forward when the other operand is neither
// a tensor nor a scalar.
struct Arithmetic {
  std::string_view name;
  EagerKernel kernel;
  const char* type_error;
};

// Namespace-scope objects with static storage, so their addresses can be passed as template
// arguments to arithmetic_slot.
const Arithmetic kAdd{"add", EagerKernel::Add{}, kOperand};
const Arithmetic kSub{"sub", EagerKernel::Sub{}, kOperand};
const Arithmetic kMul{"mul", EagerKernel::Mul{}, kOperand};
const Arithmetic kDiv{"div", EagerKernel::Div{}, kDivisor};
// gt goes through the arithmetic path with the Greater kernel, not through compare_method. Its
// result is therefore the kernel's 0/1 mask rather than the bool tensor that greater returns.
const Arithmetic kGreater{"greater", EagerKernel::Greater{}, kOperand};

// The order is tracer first, then tensor, then scalar. The trace road must run before as_tensor,
// because a tracer operand would otherwise fall through to the scalar path and raise. An
// unsupported operand raises TypeError instead of returning NotImplemented.
Object forward(const PyTensor& self, PyObject* other, const Arithmetic& op) {
  const TracedBinary traced{TracedBinary::Arithmetic{op.name}};
  if (auto traced_result = trace_road(self, other, traced, true)) return std::move(*traced_result);
  if (const PyTensor* rhs = as_tensor(other)) {
    return make_tensor(tensor::binary_op(self, *rhs, op.kernel, traced));
  }
  std::optional<double> value = extract_scalar(other);
  if (!value) throw TypeError(op.type_error);
  // false means the scalar is the right operand, as in t - 2.
  return make_tensor(tensor::scalar_arithmetic(self, op.name, false, *value));
}

// self is the right operand of `other op self`, other not a Tensor.
Object reflected(const PyTensor& self, PyObject* other, const Arithmetic& op, bool commutes,
                 const char* type_error) {
  // Only reached with other not a tensor, because arithmetic_slot sends tensor-tensor pairs to
  // forward.
  const TracedBinary traced{TracedBinary::Arithmetic{op.name}};
  if (auto traced_result = trace_road(self, other, traced, false)) return std::move(*traced_result);
  // For add and mul, 2 + t equals t + 2, so forward is reused with self on the left. For sub and
  // div, the scalar is passed with the reversed flag set to true, so 2 - t is computed as 2 minus
  // each element.
  if (commutes) return forward(self, other, op);
  std::optional<double> value = extract_scalar(other);
  if (!value) throw TypeError(type_error);
  return make_tensor(tensor::scalar_arithmetic(self, op.name, true, *value));
}

// One plain function per (operation, commutes, message) triple, bound at compile time. A tensor on
// the left takes forward, which also covers tensor-tensor pairs. A tensor on the right with a
// non-tensor left takes the reflected path. Anything else yields NotImplemented.
template <const Arithmetic& Op, bool Commutes, const char* ReflectedError>
Object arithmetic_slot(PyObject* left, PyObject* right) {
  if (const PyTensor* self = as_tensor(left)) return forward(*self, right, Op);
  if (const PyTensor* self = as_tensor(right)) {
    return reflected(*self, left, Op, Commutes, ReflectedError);
  }
  return binding::not_implemented();
}

Object add(const PyTensor& self, PyObject* rhs) {
  return forward(self, rhs, kAdd);
}
Object sub(const PyTensor& self, PyObject* rhs) {
  return forward(self, rhs, kSub);
}
Object mul(const PyTensor& self, PyObject* rhs) {
  return forward(self, rhs, kMul);
}
Object div(const PyTensor& self, PyObject* rhs) {
  return forward(self, rhs, kDiv);
}
Object gt(const PyTensor& self, PyObject* rhs) {
  return forward(self, rhs, kGreater);
}

Object matmul(const PyTensor& self, PyObject* rhs) {
  const TracedBinary traced{TracedBinary::Matmul{}};
  if (auto traced_result = trace_road(self, rhs, traced, true)) return std::move(*traced_result);
  // matmul has no scalar form, so a non-tensor, non-tracer operand raises TypeError.
  const PyTensor& other = tensor_operand(rhs, "matmul");
  return make_tensor(tensor::binary_op(self, other, EagerKernel::Matmul{}, traced));
}

// There is no reflected matmul. list @ t returns NotImplemented here because the left operand is
// not a tensor, and so does t @ 3 because 3 is not an array operand.
Object matmul_slot(PyObject* left, PyObject* right) {
  const PyTensor* self = as_tensor(left);
  if (!self || !is_array_operand(right)) return binding::not_implemented();
  return matmul(*self, right);
}

// The unsigned 32-bit value of an int-like exponent, without raising.
std::optional<uint32_t> as_uint32(PyObject* object) {
  // Only ints and objects with __index__ qualify. 2.0 fails this check and reaches the scalar path
  // of power instead. bool passes PyLong_Check, so t ** True reaches powi with exponent 1.
  if (!PyLong_Check(object) && !PyIndex_Check(object)) return std::nullopt;
  PyObject* index = PyNumber_Index(object);
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  // Out-of-range values set overflow instead of raising. A -1 together with a pending error is a
  // real failure, which is cleared so that power can try its other paths.
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Negative exponents and exponents above 2^32 - 1 are left to the later paths. For example t **
  // -1 falls through, while t ** 3 becomes powi(self, 3).
  if (overflow || value < 0 || value > 4294967295LL) return std::nullopt;
  return static_cast<uint32_t>(value);
}

constexpr const char* kModulo = "modulo argument is not supported for Tensor power";

// Order: tracer, then a non-negative integer exponent through powi, then a tensor exponent through
// the Pow kernel, and last any other number through scalar pow.
Object power(const PyTensor& self, PyObject* exponent) {
  const TracedBinary traced{TracedBinary::Arithmetic{"pow"}};
  if (auto traced_result = trace_road(self, exponent, traced, true)) {
    return std::move(*traced_result);
  }
  if (std::optional<uint32_t> integer = as_uint32(exponent)) {
    return make_tensor(tensor::powi(self, *integer));
  }
  if (const PyTensor* rhs = as_tensor(exponent)) {
    return make_tensor(
        tensor::binary_op(self, *rhs, EagerKernel::BinaryMath{BinaryMathKind::Pow}, traced));
  }
  std::optional<double> value = extract_scalar(exponent);
  if (!value) throw TypeError("expected a Tensor or numeric scalar exponent");
  return make_tensor(tensor::scalar_arithmetic(self, "pow", false, *value));
}

// Written by hand because nb_power takes a third modulo argument. The modulo check comes first, so
// pow(t, 2, 5) raises whatever the operands are. Exceptions thrown inside are caught by guard,
// which is given nullptr to return. Each branch releases its Object because the slot must hand
// back a raw new reference.
PyObject* power_slot(PyObject* base, PyObject* exponent, PyObject* modulo) noexcept {
  return binding::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (modulo != Py_None) throw TypeError(kModulo);
    if (const PyTensor* self = as_tensor(base)) return power(*self, exponent).release();
    const PyTensor* self = as_tensor(exponent);
    if (!self) return binding::not_implemented().release();
    std::optional<double> value = extract_scalar(base);
    if (!value) throw TypeError("expected a numeric scalar base");
    // Only reached with a tensor exponent and a non-tensor base, as in 2 ** t. The true flag marks
    // the scalar as the left operand.
    return make_tensor(tensor::scalar_arithmetic(*self, "pow", true, *value)).release();
  });
}

PyTensor negative(const PyTensor& self) {
  return tensor::negative(self);
}

// ---- comparisons and logic ----

Object compare_operand(const PyTensor& self, PyObject* other, TensorComparison kind) {
  // Unlike gt, this returns the boolean tensor of compare_scalar or the Compare kernel.
  const TracedBinary traced{TracedBinary::Compare{kind}};
  if (auto traced_result = trace_road(self, other, traced, true)) return std::move(*traced_result);
  if (const PyTensor* rhs = as_tensor(other)) {
    return make_tensor(tensor::binary_op(self, *rhs, EagerKernel::Compare{kind}, traced));
  }
  std::optional<double> value = extract_scalar(other);
  if (!value) throw TypeError(kOperand);
  return make_tensor(tensor::compare_scalar(self, kind, *value));
}

template <TensorComparison Kind>
Object compare_method(const PyTensor& self, PyObject* rhs) {
  return compare_operand(self, rhs, Kind);
}

// The four ordering operators give elementwise tensors. Py_EQ falls to the default and returns
// NotImplemented, so Python falls back to identity.
Object rich_compare(PyObject* self_object, PyObject* other, int op) {
  const PyTensor& self = self_of(self_object);
  switch (op) {
    case Py_LT:
      return compare_operand(self, other, TensorComparison::Less);
    case Py_LE:
      return compare_operand(self, other, TensorComparison::LessEqual);
    case Py_GT:
      return compare_operand(self, other, TensorComparison::Greater);
    case Py_GE:
      return compare_operand(self, other, TensorComparison::GreaterEqual);
    case Py_NE: {
      // The opposite of the full equality protocol, which for tensors is identity.
      const int equal = binding::check_status(PyObject_RichCompareBool(self_object, other, Py_EQ));
      return binding::to_python(equal == 0);
    }
    default:
      return binding::not_implemented();
  }
}

Object logical_operand(const PyTensor& self, PyObject* other, bool is_and) {
  const TracedBinary traced{TracedBinary::Logical{is_and}};
  if (auto traced_result = trace_road(self, other, traced, true)) return std::move(*traced_result);
  // Logical operations take no scalar operand, so anything but a tensor raises here.
  const PyTensor& rhs = tensor_operand(other, is_and ? "logical_and" : "logical_or");
  return make_tensor(tensor::logical(self, rhs, is_and));
}

Object logical_and(const PyTensor& self, PyObject* rhs) {
  return logical_operand(self, rhs, true);
}
Object logical_or(const PyTensor& self, PyObject* rhs) {
  return logical_operand(self, rhs, false);
}

template <bool IsAnd>
Object logical_slot(PyObject* left, PyObject* right) {
  const PyTensor* self = as_tensor(left);
  if (!self || !is_array_operand(right)) return binding::not_implemented();
  return logical_operand(*self, right, IsAnd);
}

PyTensor logical_not(const PyTensor& self) {
  return tensor::logical_not(self);
}
PyTensor isnan(const PyTensor& self) {
  return tensor::isnan(self);
}
PyTensor isfinite(const PyTensor& self) {
  return tensor::isfinite(self);
}

// ---- elementwise math ----

template <UnaryMathKind Kind>
PyTensor unary(const PyTensor& self) {
  return tensor::unary_math(self, Kind);
}

PyTensor sqrt(const PyTensor& self) {
  return tensor::sqrt(self);
}
PyTensor powi(const PyTensor& self, uint32_t exponent) {
  return tensor::powi(self, exponent);
}

Object binary_math(const PyTensor& self, PyObject* other, std::string_view name,
                   BinaryMathKind kind) {
  const TracedBinary traced{TracedBinary::Arithmetic{name}};
  if (auto traced_result = trace_road(self, other, traced, true)) return std::move(*traced_result);
  if (const PyTensor* rhs = as_tensor(other)) {
    return make_tensor(tensor::binary_op(self, *rhs, EagerKernel::BinaryMath{kind}, traced));
  }
  std::optional<double> value = extract_scalar(other);
  if (!value) throw TypeError(kOperand);
  return make_tensor(tensor::scalar_math(self, name, *value));
}

Object fmod(const PyTensor& self, PyObject* y) {
  return binary_math(self, y, "fmod", BinaryMathKind::Fmod);
}
Object atan2(const PyTensor& self, PyObject* x) {
  return binary_math(self, x, "atan2", BinaryMathKind::Atan2);
}

PyTensor stop_gradient(const PyTensor& self) {
  // Returns a copy of the PyTensor value without calling any tensor:: body.
  return self;
}

// ---- composites ----

template <tensor::CompositeKind Kind>
PyTensor composite_unary(const PyTensor& self) {
  // A unary composite is keyed only by its kind and receives a one-element operand array.
  const PyTensor* operands[1] = {&self};
  return tensor::composite({Kind}, operands);
}

// A tensor operand builds a two-operand composite keyed by kind alone. A scalar builds a
// one-operand composite whose key also holds the scalar's bit pattern, and the value is passed as
// well.
Object extremum(const PyTensor& self, PyObject* rhs, bool maximum) {
  const TracedBinary traced =
      maximum ? TracedBinary{TracedBinary::Maximum{}} : TracedBinary{TracedBinary::Minimum{}};
  if (auto traced_result = trace_road(self, rhs, traced, true)) return std::move(*traced_result);
  using tensor::CompositeKind;
  if (const PyTensor* other = as_tensor(rhs)) {
    const PyTensor* operands[2] = {&self, other};
    return make_tensor(
        tensor::composite({maximum ? CompositeKind::Maximum : CompositeKind::Minimum}, operands));
  }
  std::optional<double> value = extract_scalar(rhs);
  if (!value) throw TypeError(kOperand);
  const PyTensor* operands[1] = {&self};
  // std::bit_cast keeps the exact bits, so maximum(t, 0.0) and maximum(t, -0.0) get different
  // keys: 0 versus 0x8000000000000000.
  const tensor::CompositeKey key{
      maximum ? CompositeKind::MaximumScalar : CompositeKind::MinimumScalar,
      std::bit_cast<uint64_t>(*value)};
  return make_tensor(tensor::composite(key, operands, *value));
}

Object maximum(const PyTensor& self, PyObject* rhs) {
  return extremum(self, rhs, true);
}
Object minimum(const PyTensor& self, PyObject* rhs) {
  return extremum(self, rhs, false);
}

// ---- linear algebra ----

Object solve(const PyTensor& self, PyObject* rhs) {
  const TracedBinary traced{TracedBinary::Solve{}};
  if (auto traced_result = trace_road(self, rhs, traced, true)) return std::move(*traced_result);
  const PyTensor& other = tensor_operand(rhs, "solve");
  // No eager kernel is given, so binary_op has only the traced description, Solve or
  // SolveTriangular, to go by.
  return make_tensor(tensor::binary_op(self, other, std::nullopt, traced));
}

Object solve_triangular(const PyTensor& self, PyObject* rhs, bool lower, bool transpose) {
  const TracedBinary traced{TracedBinary::SolveTriangular{lower, transpose}};
  if (auto traced_result = trace_road(self, rhs, traced, true)) return std::move(*traced_result);
  const PyTensor& other = tensor_operand(rhs, "solve_triangular");
  return make_tensor(tensor::binary_op(self, other, std::nullopt, traced));
}

PyTensor cholesky(const PyTensor& self) {
  return tensor::cholesky(self);
}
PyTensor tril(const PyTensor& self) {
  return tensor::triangular(self, true);
}
PyTensor triu(const PyTensor& self) {
  return tensor::triangular(self, false);
}
// kind is passed through unchanged; tensor::linalg interprets the name.
PyTensor linalg(const PyTensor& self, std::string_view kind) {
  return tensor::linalg(self, kind);
}

// char arrays with the same text as kOperand and kDividend. Template parameters need an object
// with linkage, which arrays provide and a pointer to a string literal does not.
constexpr char kOperandRef[] = "expected Tensor or numeric scalar operand";
constexpr char kDividendRef[] = "expected Tensor or numeric scalar dividend";

}  // namespace

namespace tensor_methods {

// Fills both the named methods and the number-protocol slots. The slots route through
// arithmetic_slot, power_slot, matmul_slot and logical_slot, while the named methods call forward
// or compare_operand directly and never return NotImplemented.
void add_operators(Tables& tables) {
  auto& m = tables.methods;
  m.push_back(binding::method<&add>("add($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&sub>("sub($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&mul>("mul($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&div>("div($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&matmul>("matmul($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&gt>("gt($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&compare_method<TensorComparison::Greater>>(
      "greater($self, rhs)\n--\n\n"
      "Elementwise `self > rhs` as a `bool` tensor (unlike `gt`, which keeps\n"
      "returning a 0/1 float mask)."));
  m.push_back(binding::method<&compare_method<TensorComparison::GreaterEqual>>(
      "greater_equal($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&compare_method<TensorComparison::Less>>("less($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&compare_method<TensorComparison::LessEqual>>(
      "less_equal($self, rhs)\n--\n\n"));
  m.push_back(
      binding::method<&compare_method<TensorComparison::Equal>>("equal($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&compare_method<TensorComparison::NotEqual>>(
      "not_equal($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&logical_and>("logical_and($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&logical_or>("logical_or($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&logical_not>("logical_not($self)\n--\n\n"));
  m.push_back(binding::method<&isnan>("isnan($self)\n--\n\n"));
  m.push_back(binding::method<&isfinite>("isfinite($self)\n--\n\n"));

  auto& s = tables.slots;
  // add and mul are registered as commuting and reuse forward when reflected. sub and div are not,
  // so a scalar on their left goes through the reversed scalar path.
  s.push_back(
      binding::slot(Py_nb_add, &binding::binary<&arithmetic_slot<kAdd, true, kOperandRef>>));
  s.push_back(
      binding::slot(Py_nb_subtract, &binding::binary<&arithmetic_slot<kSub, false, kOperandRef>>));
  s.push_back(
      binding::slot(Py_nb_multiply, &binding::binary<&arithmetic_slot<kMul, true, kOperandRef>>));
  s.push_back(binding::slot(Py_nb_true_divide,
                            &binding::binary<&arithmetic_slot<kDiv, false, kDividendRef>>));
  // power_slot already has the ternary slot signature, so it is registered without a binding
  // wrapper.
  s.push_back(binding::slot(Py_nb_power, &power_slot));
  s.push_back(binding::slot(Py_nb_negative, &binding::unary<&negative>));
  s.push_back(binding::slot(Py_nb_matrix_multiply, &binding::binary<&matmul_slot>));
  s.push_back(binding::slot(Py_nb_and, &binding::binary<&logical_slot<true>>));
  s.push_back(binding::slot(Py_nb_or, &binding::binary<&logical_slot<false>>));
  // ~t is logical_not, the same body as the logical_not method.
  s.push_back(binding::slot(Py_nb_invert, &binding::unary<&logical_not>));
  s.push_back(binding::slot(Py_tp_richcompare, &binding::richcompare<&rich_compare>));
}

// Elementwise math comes in two groups. UnaryMathKind operations go through tensor::unary_math.
// abs, relu, sigmoid, softplus and the extrema are built through tensor::composite.
void add_math(Tables& tables) {
  auto& m = tables.methods;
  using K = UnaryMathKind;
  m.push_back(binding::method<&unary<K::Tanh>>("tanh($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Exp>>("exp($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Log>>("log($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Log1p>>("log1p($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Expm1>>("expm1($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Erf>>("erf($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Erfc>>("erfc($self)\n--\n\n"));
  m.push_back(
      binding::method<&atan2>("atan2($self, x)\n--\n\n"
                              "`atan2(self, x)` of a tensor or Python number `x`."));
  m.push_back(binding::method<&fmod>(
      "fmod($self, y)\n--\n\n"
      "C `fmod(self, y)` of a tensor or Python number `y`: the remainder of\n"
      "the quotient truncated toward zero, with the sign of `self`."));
  m.push_back(binding::method<&unary<K::Tan>>("tan($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Arcsin>>("arcsin($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Arccos>>("arccos($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Arctan>>("arctan($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Sinh>>("sinh($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Cosh>>("cosh($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Arcsinh>>("arcsinh($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Arccosh>>("arccosh($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Arctanh>>("arctanh($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Log2>>("log2($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Log10>>("log10($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Cbrt>>("cbrt($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Floor>>("floor($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Ceil>>("ceil($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Round>>("round($self)\n--\n\n"));
  m.push_back(binding::method<&stop_gradient>(
      "stop_gradient($self)\n--\n\n"
      "The value itself: outside a transform nothing is differentiated.\n"
      "Traced code records a `stop_gradient` node with a zero derivative."));
  m.push_back(binding::method<&sqrt>("sqrt($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Sin>>("sin($self)\n--\n\n"));
  m.push_back(binding::method<&unary<K::Cos>>("cos($self)\n--\n\n"));
  m.push_back(binding::method<&powi>("powi($self, exponent)\n--\n\n"));

  using C = tensor::CompositeKind;
  m.push_back(binding::method<&composite_unary<C::Abs>>("abs($self)\n--\n\n"));
  m.push_back(binding::method<&composite_unary<C::Relu>>("relu($self)\n--\n\n"));
  m.push_back(binding::method<&composite_unary<C::Sigmoid>>("sigmoid($self)\n--\n\n"));
  m.push_back(binding::method<&composite_unary<C::Softplus>>("softplus($self)\n--\n\n"));
  m.push_back(binding::method<&maximum>("maximum($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&minimum>("minimum($self, rhs)\n--\n\n"));

  m.push_back(binding::method<&solve>("solve($self, rhs)\n--\n\n"));
  m.push_back(binding::method<&solve_triangular>(
      "solve_triangular($self, rhs, lower=True, transpose=False)\n--\n\n"));
  m.push_back(binding::method<&cholesky>("cholesky($self)\n--\n\n"));
  m.push_back(binding::method<&linalg>(
      "_linalg($self, kind)\n--\n\n"
      "One output of a dense decomposition of each matrix (`kind` is a\n"
      "`karvel_core` `LinalgKind` name); the backing op of `karvel.linalg`."));
  m.push_back(binding::method<&tril>("tril($self)\n--\n\n"));
  m.push_back(binding::method<&triu>("triu($self)\n--\n\n"));
}

}  // namespace tensor_methods
}  // namespace karvel::python
