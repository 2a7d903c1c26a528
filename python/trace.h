#pragma once
// The Python classes of the scalar trace layer (`TraceGraph`, `TraceMatrix`,
// `TraceResult`, `CpuExecutionPlan`, the callables of the transforms) over
// the core of core/trace/, and the conversions they share: input specs,
// dictionaries of named matrices, and the tracing entry that calls the
// user's function.

#include <string>
#include <vector>

#include "binding/binding.h"
#include "matrix.h"
#include "trace/trace.h"

namespace karvel::python {

using trace::TraceMatrix;

// A `dict` argument (or an instance of a subclass), tested for its type when
// the arguments are converted and read later with `extract_matrix_map`.
struct MatrixDict {
  PyObject* object;
};

// The dictionary's entries as a map from name to a copy of each `Matrix`;
// TypeError for a key that is not a `str` or a value that is not a `Matrix`.
trace::MatrixMap extract_matrix_map(PyObject* dict);
// A new `dict` from name to a new `Matrix` per entry.
binding::Object matrix_dict(const trace::MatrixMap& map);
// The tuples of the derivative roads: (value, tangent) as two `Matrix`
// objects, and (value, gradients) as a `Matrix` and a `dict`.
binding::Object value_and_tangent(PyMatrix value, PyMatrix tangent);
binding::Object value_and_gradients(PyMatrix value, const trace::MatrixMap& gradients);

// The matrix held by `object`, or null when it is not a `TraceMatrix`.
inline const TraceMatrix* as_trace_matrix(PyObject* object) noexcept {
  return binding::instance_of<TraceMatrix>(object);
}
inline binding::Object make_trace_matrix(TraceMatrix value) {
  return binding::make_instance<TraceMatrix>(std::move(value));
}

// Makes a fresh graph with one input per spec, calls `function` with their
// `TraceMatrix` values and returns the graph with the matrix it returned.
trace::TraceResult trace_python_function(PyObject* function, std::vector<trace::InputSpec> specs);

void register_trace_classes(binding::ModuleBuilder& module);
void register_trace_functions(binding::ModuleBuilder& module);

}  // namespace karvel::python

namespace karvel::binding {
template <>
struct Converter<python::MatrixDict> {
  static python::MatrixDict convert(PyObject* object) {
    if (!PyDict_Check(object)) throw_conversion_error(object, "dict");
    return python::MatrixDict{object};
  }
};
// (name, (rows, cols)): a tuple of a str and a tuple of two non-negative ints.
template <>
struct Converter<trace::InputSpec> {
  static trace::InputSpec convert(PyObject* object);
};
}  // namespace karvel::binding
