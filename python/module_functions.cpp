// The module functions that work across value families: the NumPy-style
// comparison, logical and predicate functions, which call the method of the
// same meaning on their tensor operand, and `where`, `concat`, `stack` and
// `einsum`, which pick the family of their operands in a fixed order of
// attempts. None of them computes anything itself.

#include <fmt/format.h>

#include <string>

#include "module.h"
#include "support/error.h"
#include "tensor.h"

namespace karvel::python {
namespace {

using binding::Object;

// ---- comparisons, logic and predicates ----

// A `Tensor` or a `TraceTensor`: the two classes whose methods these
// functions call. Views, matrices, numbers and arrays are not.
bool is_tensor_operand(PyObject* object) {
  return PyObject_TypeCheck(object, binding::type<PyTensor>());
}

[[noreturn]] void operand_kind_error(const char* function) {
  throw TypeError(fmt::format("{} expects a Tensor or TraceTensor operand", function));
}

// Looked up by name at each call, so the method of the object's own class
// answers, and its errors pass through unchanged.
Object call_method(PyObject* receiver, const char* name, PyObject* argument) {
  Object method_name = binding::check(PyUnicode_InternFromString(name));
  if (argument == nullptr) {
    return binding::check(PyObject_CallMethodNoArgs(receiver, method_name.get()));
  }
  return binding::check(PyObject_CallMethodOneArg(receiver, method_name.get(), argument));
}

// `function(lhs, rhs)`: the method on lhs, else the mirrored method (the
// comparison with its sides swapped) on rhs.
Object compare(const char* function, const char* mirror, PyObject* lhs, PyObject* rhs) {
  if (is_tensor_operand(lhs)) return call_method(lhs, function, rhs);
  if (is_tensor_operand(rhs)) return call_method(rhs, mirror, lhs);
  operand_kind_error(function);
}

Object greater(PyObject* lhs, PyObject* rhs) {
  return compare("greater", "less", lhs, rhs);
}
Object greater_equal(PyObject* lhs, PyObject* rhs) {
  return compare("greater_equal", "less_equal", lhs, rhs);
}
Object less(PyObject* lhs, PyObject* rhs) {
  return compare("less", "greater", lhs, rhs);
}
Object less_equal(PyObject* lhs, PyObject* rhs) {
  return compare("less_equal", "greater_equal", lhs, rhs);
}
Object equal(PyObject* lhs, PyObject* rhs) {
  return compare("equal", "equal", lhs, rhs);
}
Object not_equal(PyObject* lhs, PyObject* rhs) {
  return compare("not_equal", "not_equal", lhs, rhs);
}

// Logical functions do not mirror: only a tensor on the left is used.
Object logical(const char* function, PyObject* lhs, PyObject* rhs) {
  if (!is_tensor_operand(lhs)) operand_kind_error(function);
  return call_method(lhs, function, rhs);
}
Object logical_and(PyObject* lhs, PyObject* rhs) {
  return logical("logical_and", lhs, rhs);
}
Object logical_or(PyObject* lhs, PyObject* rhs) {
  return logical("logical_or", lhs, rhs);
}

Object unary(const char* function, PyObject* value) {
  if (!is_tensor_operand(value)) operand_kind_error(function);
  return call_method(value, function, nullptr);
}
Object logical_not(PyObject* value) {
  return unary("logical_not", value);
}
Object isnan(PyObject* value) {
  return unary("isnan", value);
}
Object isfinite(PyObject* value) {
  return unary("isfinite", value);
}

}  // namespace

void register_comparison_functions(binding::ModuleBuilder& module) {
  module.add_functions({
      &binding::function<&greater>("greater(lhs, rhs)\n--\n\n"),
      &binding::function<&greater_equal>("greater_equal(lhs, rhs)\n--\n\n"),
      &binding::function<&less>("less(lhs, rhs)\n--\n\n"),
      &binding::function<&less_equal>("less_equal(lhs, rhs)\n--\n\n"),
      &binding::function<&equal>("equal(lhs, rhs)\n--\n\n"),
      &binding::function<&not_equal>("not_equal(lhs, rhs)\n--\n\n"),
      &binding::function<&logical_and>("logical_and(lhs, rhs)\n--\n\n"),
      &binding::function<&logical_or>("logical_or(lhs, rhs)\n--\n\n"),
      &binding::function<&logical_not>("logical_not(value)\n--\n\n"),
      &binding::function<&isnan>("isnan(value)\n--\n\n"),
      &binding::function<&isfinite>("isfinite(value)\n--\n\n"),
  });
}

}  // namespace karvel::python
