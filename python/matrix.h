#pragma once
// The Python class `Matrix` over the core value (core/matrix/): operand
// coercion, the number slots and the methods; no arithmetic of its own.

#include <optional>

#include "binding/binding.h"
#include "matrix/matrix.h"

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

}  // namespace karvel::python
