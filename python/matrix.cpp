// The `Matrix` class: construction from rows, the methods, and the number
// slots, which coerce numbers to matrices of the receiver's shape and decide
// which side of an operator the matrix is on.

#include "matrix.h"

#include <cmath>

#include <fmt/format.h>

#include "module.h"
#include "support/error.h"

namespace karvel::python {

using binding::Object;

std::optional<double> as_float(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

std::optional<uint32_t> as_exponent(PyObject* object) {
  if (!PyIndex_Check(object)) return std::nullopt;
  PyObject* index = PyNumber_Index(object);
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  Object owned = Object::steal(index);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow || value < 0 || value > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Object shape_tuple(uint64_t rows, uint64_t cols) {
  Object r = binding::to_python(rows);
  Object c = binding::to_python(cols);
  return binding::check(PyTuple_Pack(2, r.get(), c.get()));
}

namespace {

// A Matrix operand as it is, or a number as a matrix of the receiver's shape.
PyMatrix matrix_or_scalar_operand(uint64_t rows, uint64_t cols, PyObject* operand) {
  if (const PyMatrix* matrix = as_matrix(operand)) return *matrix;
  if (std::optional<double> value = as_float(operand)) return PyMatrix::filled(rows, cols, *value);
  throw TypeError("expected Matrix or numeric scalar operand");
}

PyMatrix construct(std::vector<std::vector<double>> rows) {
  return PyMatrix::from_rows(std::move(rows));
}

Object shape(const PyMatrix& self) {
  return shape_tuple(self.rows, self.cols);
}

std::vector<std::vector<double>> to_list(const PyMatrix& self) {
  return self.to_rows();
}

PyMatrix sum(const PyMatrix& self, std::optional<uint64_t> axis) {
  if (!axis) return PyMatrix::filled(1, 1, self.total());
  return self.sum_axis(*axis);
}

PyMatrix mean(const PyMatrix& self, std::optional<uint64_t> axis) {
  if (!axis) return PyMatrix::filled(1, 1, self.total() / static_cast<double>(self.size()));
  return self.mean_axis(*axis);
}

double sqrt_of(double x) {
  return std::sqrt(x);
}

PyMatrix tanh_of(const PyMatrix& self) {
  return self.map(&::tanh);
}
PyMatrix exp_of(const PyMatrix& self) {
  return self.map(&::exp);
}
PyMatrix log_of(const PyMatrix& self) {
  return self.map(&::log);
}
PyMatrix sqrt_method(const PyMatrix& self) {
  return self.map(&sqrt_of);
}
PyMatrix sin_of(const PyMatrix& self) {
  return self.map(&::sin);
}
PyMatrix cos_of(const PyMatrix& self) {
  return self.map(&::cos);
}

PyMatrix gt(const PyMatrix& self, PyObject* rhs) {
  return PyMatrix::try_gt(self, matrix_or_scalar_operand(self.rows, self.cols, rhs));
}

PyMatrix transposed(const PyMatrix& self) {
  return self.transpose();
}

PyMatrix reshape(const PyMatrix& self, uint64_t rows, uint64_t cols) {
  return self.try_reshape(rows, cols);
}

PyMatrix add(const PyMatrix& self, PyObject* rhs) {
  return PyMatrix::try_add(self, matrix_or_scalar_operand(self.rows, self.cols, rhs));
}
PyMatrix sub(const PyMatrix& self, PyObject* rhs) {
  return PyMatrix::try_sub(self, matrix_or_scalar_operand(self.rows, self.cols, rhs));
}
PyMatrix mul(const PyMatrix& self, PyObject* rhs) {
  return PyMatrix::try_mul(self, matrix_or_scalar_operand(self.rows, self.cols, rhs));
}

PyMatrix matmul(const PyMatrix& self, const PyMatrix& rhs) {
  return PyMatrix::try_matmul(self, rhs);
}

std::string repr(const PyMatrix& self) {
  return fmt::format("Matrix(shape=({}, {}))", self.rows, self.cols);
}

// ---- number slots ----

struct MatrixOps {
  using Value = PyMatrix;
  static constexpr const char* kName = "Matrix";
  static PyMatrix sub(const PyMatrix& a, PyObject* rhs) { return karvel::python::sub(a, rhs); }
  static PyMatrix reflected_sub(const PyMatrix& b, double x) {
    return PyMatrix::try_sub(PyMatrix::filled(b.rows, b.cols, x), b);
  }
  static PyMatrix matmul(const PyMatrix& a, const PyMatrix& b) {
    return PyMatrix::try_matmul(a, b);
  }
  static PyMatrix div(const PyMatrix& a, const PyMatrix& b) { return PyMatrix::try_div(a, b); }
  static PyMatrix div_scalar(const PyMatrix& a, double x) { return PyMatrix::div_scalar(a, x); }
  static PyMatrix power(const PyMatrix& a, uint32_t n) { return a.power(n); }
  static PyMatrix powf(const PyMatrix& a, double e) { return a.elementwise_powf(e); }
};
using Slots = NumberSlots<MatrixOps>;

PyMatrix negative(const PyMatrix& self) {
  return PyMatrix::try_mul_scalar(self, -1.0);
}

}  // namespace

void register_matrix(binding::ModuleBuilder& module) {
  module.add_class<PyMatrix>();
}

}  // namespace karvel::python

namespace karvel::matrix {

const binding::ClassDef& PyMatrix::python_class() {
  using namespace karvel::python;
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "Matrix";
    d.doc = "Matrix(rows)\n--\n\n";
    d.constructor = binding::constructor<&construct>("Matrix(rows)\n--\n\n");
    d.methods = {
        binding::method<&to_list>("to_list($self)\n--\n\n"),
        binding::method<&sum>("sum($self, axis=None)\n--\n\n"),
        binding::method<&mean>("mean($self, axis=None)\n--\n\n"),
        binding::method<&tanh_of>("tanh($self)\n--\n\n"),
        binding::method<&exp_of>("exp($self)\n--\n\n"),
        binding::method<&log_of>("log($self)\n--\n\n"),
        binding::method<&sqrt_method>("sqrt($self)\n--\n\n"),
        binding::method<&sin_of>("sin($self)\n--\n\n"),
        binding::method<&cos_of>("cos($self)\n--\n\n"),
        binding::method<&gt>("gt($self, rhs)\n--\n\n"),
        binding::method<&transposed>("transpose($self)\n--\n\n"),
        binding::method<&reshape>("reshape($self, rows, cols)\n--\n\n"),
        binding::method<&add>("add($self, rhs)\n--\n\n"),
        binding::method<&sub>("sub($self, rhs)\n--\n\n"),
        binding::method<&mul>("mul($self, rhs)\n--\n\n"),
        binding::method<&matmul>("matmul($self, rhs)\n--\n\n"),
    };
    d.getters = {binding::getter<&shape>("shape"), binding::getter<&transposed>("T")};
    d.slots = {
        binding::slot(Py_tp_repr, &binding::unary<&repr>),
        binding::slot(Py_nb_negative, &binding::unary<&negative>),
        binding::slot(Py_nb_add, &binding::binary<&Slots::commutative<&add>>),
        binding::slot(Py_nb_subtract, &binding::binary<&Slots::subtract>),
        binding::slot(Py_nb_multiply, &binding::binary<&Slots::commutative<&mul>>),
        binding::slot(Py_nb_matrix_multiply, &binding::binary<&Slots::matrix_multiply>),
        binding::slot(Py_nb_true_divide, &binding::binary<&Slots::true_divide>),
        binding::slot(Py_nb_power, &Slots::power),
    };
    return d;
  }();
  return definition;
}

}  // namespace karvel::matrix
