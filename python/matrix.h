#pragma once
// The Python class `Matrix` over the core value (core/matrix/): operand
// coercion, the number slots and the methods; no arithmetic of its own.

#include <optional>
#include <string>

#include "binding/binding.h"
#include "matrix/matrix.h"
#include "support/error.h"

namespace karvel::python {

using matrix::PyMatrix;

// A new Python `Matrix` holding the value.
inline binding::Object make_matrix(PyMatrix value) {
  return binding::make_instance<PyMatrix>(std::move(value));
}

// The matrix held by `object`, or null when it is not a `Matrix`.
inline const PyMatrix* as_matrix(PyObject* object) noexcept {
  return binding::instance_of<PyMatrix>(object);
}

// The value of `object` by the float protocol (float, int, bool, objects
// with `__float__` or `__index__`), or nothing; the conversion's own error is
// discarded.
std::optional<double> as_float(PyObject* object);

// The value of `object` by the integer protocol when it lies in 0..2^32 - 1
// (bools count, floats do not), or nothing.
std::optional<uint32_t> as_exponent(PyObject* object);

// A tuple (rows, cols) of two ints.
binding::Object shape_tuple(uint64_t rows, uint64_t cols);

void register_matrix(binding::ModuleBuilder& module);

// The number protocol that `Matrix` and `TraceMatrix` share: which side of
// an operator the value may stand on, what a number becomes, and the
// operand errors. `Ops` describes one class: its held type `Value`, its
// name `kName`, and the operations `add`, `mul`, `sub` (value, any
// operand), `reflected_sub` (value, number), `matmul`, `div` (value,
// value), `div_scalar` (value, nonzero number), `power` (value, unsigned
// 32-bit exponent) and `powf` (value, float exponent).
template <typename Ops>
struct NumberSlots {
  using Value = typename Ops::Value;

  static const Value* as_value(PyObject* object) noexcept {
    return binding::instance_of<Value>(object);
  }
  static binding::Object make(Value value) {
    return binding::make_instance<Value>(std::move(value));
  }

  // `+` and `*`: the value is the left operand of the operation whichever
  // side it was written on; the slot never declines once it holds a value.
  template <auto Op>
  static binding::Object commutative(PyObject* left, PyObject* right) {
    if (const Value* a = as_value(left)) return make(Op(*a, right));
    if (const Value* b = as_value(right)) return make(Op(*b, left));
    return binding::not_implemented();
  }

  // `-`: reflected only for a number on the left.
  static binding::Object subtract(PyObject* left, PyObject* right) {
    if (const Value* a = as_value(left)) return make(Ops::sub(*a, right));
    if (const Value* b = as_value(right)) {
      std::optional<double> x = as_float(left);
      if (!x) throw TypeError("expected numeric scalar operand");
      return make(Ops::reflected_sub(*b, *x));
    }
    return binding::not_implemented();
  }

  // `@`: both operands must be values of the class.
  static binding::Object matrix_multiply(PyObject* left, PyObject* right) {
    const Value* a = as_value(left);
    const Value* b = as_value(right);
    if (!a || !b) return binding::not_implemented();
    return make(Ops::matmul(*a, *b));
  }

  // `/`: no reflected form; a number divisor is tried first.
  static binding::Object true_divide(PyObject* left, PyObject* right) {
    const Value* a = as_value(left);
    if (!a) return binding::not_implemented();
    if (std::optional<double> x = as_float(right)) {
      if (*x == 0.0) throw Error("division by zero scalar is not supported");
      return make(Ops::div_scalar(*a, *x));
    }
    if (const Value* b = as_value(right)) return make(Ops::div(*a, *b));
    throw TypeError(std::string("expected ") + Ops::kName + " or numeric scalar divisor");
  }

  // `**` and three-argument pow: no reflected form, no modulo; an unsigned
  // 32-bit integer (bools included) multiplies, any other number is powf.
  static PyObject* power(PyObject* base, PyObject* exponent, PyObject* modulo) noexcept {
    return binding::guard<PyObject*>(nullptr, [&]() -> PyObject* {
      const Value* a = as_value(base);
      if (!a) return binding::not_implemented().release();
      if (modulo && modulo != Py_None) {
        throw TypeError(std::string("modulo argument is not supported for ") + Ops::kName +
                        " power");
      }
      if (std::optional<uint32_t> n = as_exponent(exponent)) {
        return make(Ops::power(*a, *n)).release();
      }
      if (std::optional<double> e = as_float(exponent)) return make(Ops::powf(*a, *e)).release();
      throw TypeError("expected numeric scalar exponent");
    });
  }
};

}  // namespace karvel::python
