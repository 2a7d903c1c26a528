// The `TraceTensor` class: attributes, the refusals of concrete values, the
// operator slots and the recording methods. Each method converts its
// operands (tracer, eager tensor or view, Python number), records through
// the core recorders and wraps the new tracer.

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "dtype.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor_args.h"
#include "tensor_trace.h"
#include "tensor_trace_internal.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor_ir::TensorComparison;
using tensor_ir::TensorDType;
using tensor_ir::UnaryMathKind;
namespace composite = tensor_trace::composite;

// ---- attributes and refusals ----

uint64_t get_node_id(const TraceTensor& self) {
  // Read-only `node_id` attribute, the same value that `repr` prints.
  return self.node_id;
}

// Returns the stored shape as is. The indexing members map per-example axes into this vector with
// `full_axis`, so a `vmap` batch axis, when present, is counted here.
std::vector<uint64_t> get_shape(const TraceTensor& self) {
  return self.shape;
}

// `dtype()` can throw `Error` (`repr` guards against that), and such an error then surfaces from
// this getter.
Object get_dtype(const TraceTensor& self) {
  return make_dtype(self.dtype());
}

// True exactly when `batch_axis` holds a value.
bool get_batched(const TraceTensor& self) {
  return self.batch_axis.has_value();
}

// Passing no axes to `transpose_tensor` gives the reversed-axes form described in the `T`
// docstring. Each read of `.T` records a new transpose node, so nothing is cached between reads.
Object get_transposed(const TraceTensor& self) {
  return make_tracer(TraceTensor::transpose_tensor(self, std::nullopt));
}

// Names used only by `repr`. The trailing "?" covers a value outside the three enumerators, so the
// function always returns a string.
const char* dtype_name(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32:
      return "float32";
    case TensorDType::F64:
      return "float64";
    case TensorDType::Bool:
      return "bool";
  }
  return "?";
}

// Looking up the dtype can throw `Error`. In that case the fallback format leaves the dtype out,
// so printing a tracer does not fail for that reason.
std::string repr(const TraceTensor& self) {
  try {
    TensorDType dtype = self.dtype();
    return fmt::format("TraceTensor(node_id={}, shape={}, dtype={})", self.node_id,
                       text::shape(self.shape), dtype_name(dtype));
  } catch (const Error&) {
    return fmt::format("TraceTensor(node_id={}, shape={})", self.node_id, text::shape(self.shape));
  }
}

// Hashes by object address. `==` also falls back to identity (see `compare`), so tracers work as
// dict keys and set members without recording anything.
int64_t identity_hash(PyObject* self) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(self));
}

// Always throws `TracerError` naming the requested operation. Callers are declared to return
// `Object` only to fit the binding wrappers; they never return.
[[noreturn]] void refuse_concrete(std::string_view what) {
  throw TracerError(fmt::format(
      "{} needs a concrete value, but a TraceTensor is symbolic inside a traced function; "
      "return it from the function and convert the result, or keep computing with karvel "
      "operations",
      what));
}

// The `nb_bool` slot, reached by `if x:`, `while`, `not`, `and`/`or`. `guard` turns the thrown
// `TracerError` into a Python exception and returns -1, the slot's error value.
int truth(PyObject*) noexcept {
  return binding::guard(-1, []() -> int {
    throw TracerError(
        "TraceTensor cannot drive Python control flow; use karvel.where for elementwise "
        "selection or an explicit control-flow primitive");
  });
}

// `int()`, `float()`, `__index__` and the methods below all end in `refuse_concrete`. A tracer
// therefore cannot be used as a list index, a range bound or a Python number.
Object to_int(const TraceTensor&) {
  refuse_concrete("int()");
}
Object to_float(const TraceTensor&) {
  refuse_concrete("float()");
}
Object to_index(const TraceTensor&) {
  refuse_concrete("an integer index");
}
Object item(const TraceTensor&) {
  refuse_concrete("item()");
}
Object numpy(const TraceTensor&) {
  refuse_concrete("numpy()");
}
Object tolist(const TraceTensor&) {
  refuse_concrete("tolist()");
}
// The `dtype` and `copy` arguments of `__array__` are accepted only so that NumPy's call matches
// the signature; the conversion is refused whatever they hold.
Object to_array(const TraceTensor&, PyObject*, PyObject*) {
  refuse_concrete("conversion to a NumPy array");
}

// ---- operand functions ----

TraceTensor trace_tensor_or_extract_scalar(const TraceTensor& self, PyObject* other,
                                           std::string_view name) {
  // An array operand (tracer, eager tensor or view) is tried before a Python number. `self` always
  // ends up as the left operand of the recorded binary op.
  if (std::optional<TraceTensor> operand = traced_operand(self, other)) {
    return TraceTensor::binary(self, *operand, name);
  }
  if (std::optional<double> value = extract_scalar(other)) {
    return TraceTensor::scalar_binary(self, name, *value);
  }
  // Raised for any operand that is neither convertible array nor number, e.g. a string or a list.
  throw TypeError("expected a TraceTensor, Tensor, or numeric scalar operand");
}

TraceTensor trace_scalar_left_operand(const TraceTensor& self, PyObject* other,
                                      std::string_view name) {
  // Used when the tracer was the right-hand Python operand. The other value is placed on the left
  // so that sub, div and pow keep source order: `2 - x` records `scalar_left_binary(x, "sub",
  // 2.0)`.
  if (std::optional<TraceTensor> operand = traced_operand(self, other)) {
    return TraceTensor::binary(*operand, self, name);
  }
  if (std::optional<double> value = extract_scalar(other)) {
    return TraceTensor::scalar_left_binary(self, name, *value);
  }
  throw TypeError("expected a Tensor or numeric scalar as the left TraceTensor operand");
}

// Same dispatch order as the arithmetic path, but the recorders produce a comparison result rather
// than a binary arithmetic node.
TraceTensor trace_compare_operand(const TraceTensor& self, PyObject* other, TensorComparison kind) {
  if (std::optional<TraceTensor> operand = traced_operand(self, other)) {
    return TraceTensor::compare_tensor(self, *operand, kind);
  }
  if (std::optional<double> value = extract_scalar(other)) {
    return TraceTensor::compare_scalar(self, kind, *value);
  }
  throw TypeError("expected a TraceTensor, Tensor, or numeric scalar operand");
}

TraceTensor matmul_operand(const TraceTensor& self, PyObject* other) {
  // Matrix products take only array operands. A Python number raises TypeError here rather than
  // being turned into a constant.
  std::optional<TraceTensor> operand = traced_operand(self, other);
  if (!operand) throw TypeError("expected a TraceTensor or Tensor matmul operand");
  return std::move(*operand);
}

// ---- operator slots (forward when the tracer is on the left) ----

template <const char* Name>
Object arithmetic_slot(PyObject* left, PyObject* right) {
  // Python passes forward and reflected calls in source order, so the left operand is checked
  // first. For `x + 1` the first branch runs, for `1 + x` the second. If both are tracers, the
  // left one records with the right one as its operand.
  if (const TraceTensor* self = as_tracer(left)) {
    return make_tracer(trace_tensor_or_extract_scalar(*self, right, Name));
  }
  if (const TraceTensor* self = as_tracer(right)) {
    return make_tracer(trace_scalar_left_operand(*self, left, Name));
  }
  // NotImplemented when neither side is a tracer, so Python moves on to the other operand's slot.
  return binding::not_implemented();
}

// Character arrays with static storage so they can be template arguments. The strings are the op
// names handed to the binary recorders.
constexpr char kAdd[] = "add";
constexpr char kSub[] = "sub";
constexpr char kMul[] = "mul";
constexpr char kDiv[] = "div";

Object negate(const TraceTensor& self) {
  return make_tracer(TraceTensor::negative(self));
}

// The exponent as an unsigned 32-bit integer, when Python's integer
// conversion gives one in range; any failure is discarded.
std::optional<uint32_t> small_exponent(PyObject* exponent) {
  // `PyIndex_Check` rejects floats, so `x ** 2.0` skips this path and records a general pow with a
  // scalar.
  if (!PyIndex_Check(exponent)) return std::nullopt;
  PyObject* index = PyNumber_Index(exponent);
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  // `overflow` is set for values beyond `long long`; a -1 with a pending error means the
  // conversion itself failed.
  long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Only 0 through 2^32-1 qualify. For example, `x ** 3` becomes `powi` with 3, while `x ** -1`
  // and `x ** (2**40)` fall back to the scalar pow path.
  if (overflow || value < 0 || value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The ternary `nb_power` slot. `guard` returns null with the Python error set if anything below
// throws, which is the slot's failure convention.
PyObject* power(PyObject* base, PyObject* exponent, PyObject* modulo) noexcept {
  return binding::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const TraceTensor* self = as_tracer(base);
    // The reflected case is considered only when the base is not a tracer, so `x ** y` with two
    // tracers is always recorded with `x` as the base.
    const TraceTensor* reflected = self ? nullptr : as_tracer(exponent);
    // `release` hands the new reference to Python, since this slot returns a raw pointer rather
    // than an `Object`.
    if (!self && !reflected) return binding::not_implemented().release();
    // `None` is what Python passes for the two-argument form. Any real modulus, as in `pow(x, 2,
    // 5)`, is refused.
    if (modulo && modulo != Py_None) {
      throw TypeError("modulo argument is not supported for TraceTensor power");
    }
    if (self) {
      if (std::optional<uint32_t> small = small_exponent(exponent)) {
        return make_tracer(TraceTensor::powi_tensor(*self, *small)).release();
      }
      return make_tracer(trace_tensor_or_extract_scalar(*self, exponent, "pow")).release();
    }
    // A tracer exponent (`2 ** x`) never takes the `powi` path; it records pow with the number on
    // the left.
    return make_tracer(trace_scalar_left_operand(*reflected, base, "pow")).release();
  });
}

Object matmul_slot(PyObject* left, PyObject* right) {
  // Same left-first order as the arithmetic slots. Because `matmul_operand` throws, a number on
  // either side gives TypeError rather than NotImplemented.
  if (const TraceTensor* self = as_tracer(left)) {
    return make_tracer(TraceTensor::matmul_tensor(*self, matmul_operand(*self, right)));
  }
  if (const TraceTensor* self = as_tracer(right)) {
    return make_tracer(TraceTensor::matmul_tensor(matmul_operand(*self, left), *self));
  }
  return binding::not_implemented();
}

template <bool IsAnd>
Object logical_slot(PyObject* left, PyObject* right) {
  // `&` and `|` record logical and/or rather than bitwise ops. The name is passed to
  // `array_operand` together with the other operand, and source order is kept in the recorded
  // node.
  const char* name = IsAnd ? "logical_and" : "logical_or";
  if (const TraceTensor* self = as_tracer(left)) {
    return make_tracer(
        TraceTensor::logical_tensor(*self, array_operand(*self, right, name), IsAnd));
  }
  if (const TraceTensor* self = as_tracer(right)) {
    return make_tracer(TraceTensor::logical_tensor(array_operand(*self, left, name), *self, IsAnd));
  }
  return binding::not_implemented();
}

// `~x` records a logical not, the same node as `logical_not`, not a bitwise inversion.
Object invert(const TraceTensor& self) {
  return make_tracer(TraceTensor::logical_not_tensor(self));
}

Object compare(PyObject* self, PyObject* other, int op) {
  // Python invokes this type's richcompare with an instance of the type first, swapping operands
  // and mirroring the op for reflected calls, so `self` is always a tracer here.
  const TraceTensor& tracer = *as_tracer(self);
  switch (op) {
    case Py_LT:
      return make_tracer(trace_compare_operand(tracer, other, TensorComparison::Less));
    case Py_LE:
      return make_tracer(trace_compare_operand(tracer, other, TensorComparison::LessEqual));
    case Py_GT:
      return make_tracer(trace_compare_operand(tracer, other, TensorComparison::Greater));
    case Py_GE:
      return make_tracer(trace_compare_operand(tracer, other, TensorComparison::GreaterEqual));
    // `Py_EQ` is absent from the switch and falls to NotImplemented, so `==` ends in Python's
    // identity comparison. Elementwise equality is available through the `equal` and `not_equal`
    // methods instead.
    case Py_NE: {
      // The negation of the full Python equality, which ends in identity.
      Object equal = binding::check(PyObject_RichCompare(self, other, Py_EQ));
      // `check_status` throws if truth testing of the equality result failed (it returns -1 then).
      int truth_value = binding::check_status(PyObject_IsTrue(equal.get()));
      // A plain Python bool, consistent with the identity-based `==` and `identity_hash`.
      return binding::to_python(truth_value == 0);
    }
    default:
      return binding::not_implemented();
  }
}

// ---- arithmetic, comparison and logical methods ----

template <const char* Name>
Object arithmetic_method(const TraceTensor& self, PyObject* rhs) {
  // Named method form: there is no reflected case, and the tracer is always the left operand.
  return make_tracer(trace_tensor_or_extract_scalar(self, rhs, Name));
}

// Op name for `gt`. It goes through the arithmetic binary recorder, whereas `greater` uses the
// comparison recorder.
constexpr char kGreater[] = "greater";

template <TensorComparison Kind>
Object compare_method(const TraceTensor& self, PyObject* rhs) {
  return make_tracer(trace_compare_operand(self, rhs, Kind));
}

template <bool IsAnd>
Object logical_method(const TraceTensor& self, PyObject* rhs) {
  // Unlike the `&`/`|` slots, the method form always keeps `self` on the left.
  TraceTensor operand = array_operand(self, rhs, IsAnd ? "logical_and" : "logical_or");
  return make_tracer(TraceTensor::logical_tensor(self, operand, IsAnd));
}

Object logical_not(const TraceTensor& self) {
  return make_tracer(TraceTensor::logical_not_tensor(self));
}

template <bool IsNan>
Object classify(const TraceTensor& self) {
  // `true` selects `isnan` and `false` selects `isfinite` in the method table.
  return make_tracer(TraceTensor::classify_tensor(self, IsNan));
}

Object where_select(const TraceTensor& self, PyObject* on_true, PyObject* on_false) {
  // `self` is the condition. Both branches are converted with the same op name before recording,
  // so an unusable branch raises before any node is added.
  TraceTensor when_true = array_operand(self, on_true, "where");
  TraceTensor when_false = array_operand(self, on_false, "where");
  return make_tracer(TraceTensor::where_tensor(self, when_true, when_false));
}

Object astype(const TraceTensor& self, const PyDType& dtype) {
  return make_tracer(TraceTensor::astype_tensor(self, dtype.dtype()));
}

// ---- elementwise math ----

template <UnaryMathKind Kind>
Object unary_math(const TraceTensor& self) {
  // One instantiation per `UnaryMathKind`; the kind is fixed per method in the table below.
  return make_tracer(TraceTensor::unary_math_tensor(self, Kind));
}

Object sqrt(const TraceTensor& self) {
  return make_tracer(TraceTensor::sqrt_tensor(self));
}

Object powi(const TraceTensor& self, uint32_t exponent) {
  return make_tracer(TraceTensor::powi_tensor(self, exponent));
}

Object stop_gradient(const TraceTensor& self) {
  return make_tracer(TraceTensor::stop_gradient(self));
}

// fmod and atan2: a number operand of a bool tracer is refused before the
// constant is appended.
Object binary_math(const TraceTensor& self, PyObject* other, std::string_view name) {
  // An array operand skips the bool check here and goes straight to the binary recorder; the dtype
  // is read only on the number path.
  if (std::optional<TraceTensor> operand = traced_operand(self, other)) {
    return make_tracer(TraceTensor::binary(self, *operand, name));
  }
  std::optional<double> value = extract_scalar(other);
  if (!value) throw TypeError("expected a TraceTensor, Tensor, or numeric scalar operand");
  if (self.dtype() == TensorDType::Bool) throw Error(tensor_trace::bool_refusal(name));
  return make_tracer(TraceTensor::scalar_binary(self, name, *value));
}

Object fmod(const TraceTensor& self, PyObject* y) {
  return binary_math(self, y, "fmod");
}

// `self` is the first argument of `atan2`, so `y.atan2(x)` means `atan2(y, x)`.
Object atan2(const TraceTensor& self, PyObject* x) {
  return binary_math(self, x, "atan2");
}

// ---- composites ----

Object abs(const TraceTensor& self) {
  // These four delegate to the `tensor_trace::composite` recorders rather than to a single
  // `TraceTensor` recorder.
  return make_tracer(composite::abs(self));
}
Object relu(const TraceTensor& self) {
  return make_tracer(composite::relu(self));
}
Object sigmoid(const TraceTensor& self) {
  return make_tracer(composite::sigmoid(self));
}
Object softplus(const TraceTensor& self) {
  return make_tracer(composite::softplus(self));
}

template <bool Maximum>
Object extremum(const TraceTensor& self, PyObject* rhs) {
  // Array operand first, then a number through the scalar variant. `Maximum` picks `maximum` or
  // `minimum` at compile time.
  if (std::optional<TraceTensor> operand = traced_operand(self, rhs)) {
    return make_tracer(Maximum ? composite::maximum(self, *operand)
                               : composite::minimum(self, *operand));
  }
  std::optional<double> value = extract_scalar(rhs);
  if (!value) throw TypeError("expected a TraceTensor, Tensor, or numeric scalar operand");
  return make_tracer(Maximum ? composite::maximum_scalar(self, *value)
                             : composite::minimum_scalar(self, *value));
}

// ---- shape ----

Object transpose(const TraceTensor& self, std::optional<std::vector<int64_t>> axes) {
  // `nullopt` (Python `None`) gives the reversed-axes transpose, the same one `T` records.
  return make_tracer(TraceTensor::transpose_tensor(self, axes));
}

Object broadcast_to(const TraceTensor& self, std::vector<uint64_t> shape) {
  return make_tracer(TraceTensor::broadcast_to_tensor(self, shape));
}

Object slice(const TraceTensor& self, int64_t axis, uint64_t start, uint64_t stop) {
  // Half-open range `[start, stop)`: `getitem` keeps a single position `p` with `start = p, stop =
  // p + 1`.
  return make_tracer(TraceTensor::slice_tensor(self, axis, start, stop));
}

Object cumsum(const TraceTensor& self, std::optional<int64_t> axis, bool reverse) {
  return make_tracer(TraceTensor::cumsum_tensor(self, axis, reverse));
}

template <bool Lower>
Object triangular(const TraceTensor& self) {
  // `true` selects `tril` and `false` selects `triu`.
  return make_tracer(TraceTensor::triangular_tensor(self, Lower));
}

// ---- reductions ----

enum class Reduction { Sum, Mean, Prod, Max, Min, Norm, Any, All };

template <Reduction Kind>
Object reduce(const TraceTensor& self, PyObject* axis, bool keepdims) {
  // The axis argument is parsed before the switch, so a bad `axis` raises the same way for every
  // reduction kind.
  std::optional<std::vector<int64_t>> axes = extract_reduction_axes(axis);
  // `Kind` is a template argument, so each instantiation uses exactly one branch.
  switch (Kind) {
    case Reduction::Sum:
      // Sum and mean share a recorder; the last flag selects the mean.
      return make_tracer(TraceTensor::reduce_axes_tensor(self, axes, keepdims, false));
    case Reduction::Mean:
      return make_tracer(TraceTensor::reduce_axes_tensor(self, axes, keepdims, true));
    case Reduction::Prod:
      return make_tracer(TraceTensor::prod_axes_tensor(self, axes, keepdims));
    case Reduction::Max:
      // One recorder for both extrema; `true` selects the maximum.
      return make_tracer(TraceTensor::extrema_axes_tensor(self, axes, keepdims, true));
    case Reduction::Min:
      return make_tracer(TraceTensor::extrema_axes_tensor(self, axes, keepdims, false));
    case Reduction::Norm:
      return make_tracer(TraceTensor::norm_tensor(self, axes, keepdims));
    case Reduction::Any:
      // One recorder for any and all; `true` selects any.
      return make_tracer(TraceTensor::any_all_tensor(self, axes, keepdims, true));
    case Reduction::All:
      return make_tracer(TraceTensor::any_all_tensor(self, axes, keepdims, false));
  }
  // Not reached for any enumerator, since every case returns.
  return binding::none();
}

// ---- linear algebra ----

Object matmul(const TraceTensor& self, PyObject* rhs) {
  return make_tracer(TraceTensor::matmul_tensor(self, matmul_operand(self, rhs)));
}

Object solve(const TraceTensor& self, PyObject* rhs) {
  // The right-hand side is converted as an array with the op name "solve"; numbers are not turned
  // into constants here.
  return make_tracer(TraceTensor::solve_tensor(self, array_operand(self, rhs, "solve")));
}

Object solve_triangular(const TraceTensor& self, PyObject* rhs, bool lower, bool transpose) {
  TraceTensor operand = array_operand(self, rhs, "solve_triangular");
  // `lower` and `transpose` are passed to the recorder unchanged; their defaults come from the
  // signature text in the method table.
  return make_tracer(TraceTensor::solve_triangular_tensor(self, operand, lower, transpose));
}

Object cholesky(const TraceTensor& self) {
  return make_tracer(TraceTensor::cholesky_tensor(self));
}

Object linalg(const TraceTensor& self, std::string_view kind) {
  // `kind` is a string handed to the core recorder, which decides whether the name is valid.
  return make_tracer(TraceTensor::linalg_tensor(self, kind));
}

using binding::method;

// Builds the table each time it is called. `python_class` calls it once and keeps the result in a
// static definition.
std::vector<PyMethodDef> tracer_methods() {
  std::vector<PyMethodDef> methods = {
      method<&item>("item($self)\n--\n\n"),
      method<&numpy>("numpy($self)\n--\n\n"),
      method<&tolist>("tolist($self)\n--\n\n"),
      method<&to_array>("__array__($self, dtype=None, copy=None)\n--\n\n"),
      // arithmetic
      method<&arithmetic_method<kAdd>>("add($self, rhs)\n--\n\n"),
      method<&arithmetic_method<kSub>>("sub($self, rhs)\n--\n\n"),
      method<&arithmetic_method<kMul>>("mul($self, rhs)\n--\n\n"),
      method<&arithmetic_method<kDiv>>("div($self, rhs)\n--\n\n"),
      method<&arithmetic_method<kGreater>>("gt($self, rhs)\n--\n\n"),
      // comparisons, logic, selection, casts
      method<&compare_method<TensorComparison::Greater>>(
          "greater($self, rhs)\n--\n\n"
          "Elementwise `self > rhs` as a `bool` tensor (unlike `gt`, which keeps\n"
          "returning a 0/1 float mask)."),
      method<&compare_method<TensorComparison::GreaterEqual>>("greater_equal($self, rhs)\n--\n\n"),
      method<&compare_method<TensorComparison::Less>>("less($self, rhs)\n--\n\n"),
      method<&compare_method<TensorComparison::LessEqual>>("less_equal($self, rhs)\n--\n\n"),
      method<&compare_method<TensorComparison::Equal>>("equal($self, rhs)\n--\n\n"),
      method<&compare_method<TensorComparison::NotEqual>>("not_equal($self, rhs)\n--\n\n"),
      method<&logical_method<true>>("logical_and($self, rhs)\n--\n\n"),
      method<&logical_method<false>>("logical_or($self, rhs)\n--\n\n"),
      method<&logical_not>("logical_not($self)\n--\n\n"),
      method<&classify<true>>("isnan($self)\n--\n\n"),
      method<&classify<false>>("isfinite($self)\n--\n\n"),
      method<&where_select>("where_select($self, on_true, on_false)\n--\n\n"),
      method<&astype>("astype($self, dtype)\n--\n\n"
                      "Traces an explicit dtype conversion (see `TensorIr::cast`)."),
      // elementwise math
      method<&unary_math<UnaryMathKind::Exp>>("exp($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Log>>("log($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Log1p>>("log1p($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Expm1>>("expm1($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Erf>>("erf($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Erfc>>("erfc($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Sin>>("sin($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Cos>>("cos($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Tanh>>("tanh($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Tan>>("tan($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Arcsin>>("arcsin($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Arccos>>("arccos($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Arctan>>("arctan($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Sinh>>("sinh($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Cosh>>("cosh($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Arcsinh>>("arcsinh($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Arccosh>>("arccosh($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Arctanh>>("arctanh($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Log2>>("log2($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Log10>>("log10($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Cbrt>>("cbrt($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Floor>>("floor($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Ceil>>("ceil($self)\n--\n\n"),
      method<&unary_math<UnaryMathKind::Round>>("round($self)\n--\n\n"),
      method<&sqrt>("sqrt($self)\n--\n\n"),
      method<&powi>("powi($self, exponent)\n--\n\n"),
      method<&stop_gradient>("stop_gradient($self)\n--\n\n"
                             "The value with a zero derivative in every transform."),
      method<&fmod>("fmod($self, y)\n--\n\n"
                    "C `fmod(self, y)` of an array or Python number `y`: the remainder of\n"
                    "the quotient truncated toward zero, with the sign of `self`."),
      method<&atan2>("atan2($self, x)\n--\n\n"
                     "`atan2(self, x)` of an array or Python number `x`."),
      // composites
      method<&abs>("abs($self)\n--\n\n"),
      method<&relu>("relu($self)\n--\n\n"),
      method<&sigmoid>("sigmoid($self)\n--\n\n"),
      method<&softplus>("softplus($self)\n--\n\n"),
      method<&extremum<true>>("maximum($self, rhs)\n--\n\n"),
      method<&extremum<false>>("minimum($self, rhs)\n--\n\n"),
      // shape
      method<&transpose>("transpose($self, axes=None)\n--\n\n"),
      method<&broadcast_to>("broadcast_to($self, shape)\n--\n\n"),
      method<&slice>("slice($self, axis, start, stop)\n--\n\n"),
      method<&cumsum>("cumsum($self, axis=None, reverse=False)\n--\n\n"),
      method<&triangular<true>>("tril($self)\n--\n\n"),
      method<&triangular<false>>("triu($self)\n--\n\n"),
      // reductions
      method<&reduce<Reduction::Sum>>("sum($self, axis=None, keepdims=False)\n--\n\n"),
      method<&reduce<Reduction::Mean>>("mean($self, axis=None, keepdims=False)\n--\n\n"),
      method<&reduce<Reduction::Prod>>("prod($self, axis=None, keepdims=False)\n--\n\n"),
      method<&reduce<Reduction::Max>>("max($self, axis=None, keepdims=False)\n--\n\n"),
      method<&reduce<Reduction::Min>>("min($self, axis=None, keepdims=False)\n--\n\n"),
      method<&reduce<Reduction::Norm>>("norm($self, axis=None, keepdims=False)\n--\n\n"),
      method<&reduce<Reduction::Any>>("any($self, axis=None, keepdims=False)\n--\n\n"),
      method<&reduce<Reduction::All>>("all($self, axis=None, keepdims=False)\n--\n\n"),
      // linear algebra
      method<&matmul>("matmul($self, rhs)\n--\n\n"),
      method<&solve>("solve($self, rhs)\n--\n\n"),
      method<&solve_triangular>(
          "solve_triangular($self, rhs, lower=True, transpose=False)\n--\n\n"),
      method<&cholesky>("cholesky($self)\n--\n\n"),
      method<&linalg>("_linalg($self, kind)\n--\n\n"
                      "One output of a dense decomposition of each matrix (`kind` is a\n"
                      "`karvel_core` `LinalgKind` name); the backing op of `karvel.linalg`."),
  };
  // Staging and indexing methods come from other files and are appended after the core table; the
  // indexing file adds `reshape`, `gather` and `scatter_add`.
  append_tracer_staging_methods(methods);
  append_tracer_indexing_methods(methods);
  return methods;
}

}  // namespace
}  // namespace karvel::python

namespace karvel::tensor_trace {

const binding::ClassDef& TraceTensor::python_class() {
  using namespace karvel::python;
  // A function-local static is initialised once, on first use, so the method and slot tables are
  // built a single time per process.
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TraceTensor";
    d.methods = tracer_methods();
    d.getters = {
        binding::getter<&get_node_id>("node_id"),
        binding::getter<&get_shape>("shape"),
        binding::getter<&get_dtype>("dtype"),
        binding::getter<&get_batched>("_batched",
                                      "Whether the tracer carries a `vmap` batch axis."),
        binding::getter<&get_transposed>("T", "The traced tensor with its axes reversed"),
    };
    // Each `binding::unary`/`binary`/`hash`/`richcompare` wrapper adapts a typed C++ function to
    // the raw slot signature. `truth` and `power` are already raw slot functions.
    d.slots = {
        binding::slot(Py_tp_repr, &binding::unary<&repr>),
        binding::slot(Py_tp_hash, &binding::hash<&identity_hash>),
        binding::slot(Py_tp_richcompare, &binding::richcompare<&compare>),
        binding::slot(Py_nb_bool, &truth),
        binding::slot(Py_nb_int, &binding::unary<&to_int>),
        binding::slot(Py_nb_float, &binding::unary<&to_float>),
        binding::slot(Py_nb_index, &binding::unary<&to_index>),
        binding::slot(Py_nb_add, &binding::binary<&arithmetic_slot<kAdd>>),
        binding::slot(Py_nb_subtract, &binding::binary<&arithmetic_slot<kSub>>),
        binding::slot(Py_nb_multiply, &binding::binary<&arithmetic_slot<kMul>>),
        binding::slot(Py_nb_true_divide, &binding::binary<&arithmetic_slot<kDiv>>),
        binding::slot(Py_nb_power, &power),
        binding::slot(Py_nb_negative, &binding::unary<&python::negate>),
        binding::slot(Py_nb_matrix_multiply, &binding::binary<&matmul_slot>),
        binding::slot(Py_nb_and, &binding::binary<&logical_slot<true>>),
        binding::slot(Py_nb_or, &binding::binary<&logical_slot<false>>),
        binding::slot(Py_nb_invert, &binding::unary<&invert>),
    };
    // Adds the `Py_mp_subscript` slot for `x[key]`, defined with the indexing members.
    append_tracer_indexing_slots(d.slots);
    return d;
  }();
  return definition;
}

}  // namespace karvel::tensor_trace
