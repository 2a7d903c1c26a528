#pragma once
// The Python classes of tensor tracing (`TensorTraceGraph`, `TraceTensor`,
// `TensorTraceResult`, and the unregistered `CustomRule` and
// `StagedExecutable`) over the core of core/tensor_trace/, and the operand
// conversions the eager tensor and the module functions share with them.

#include <optional>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "tensor/py_tensor.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::python {

using tensor_trace::TracedBinary;
using tensor_trace::TraceTensor;

// The tracer held by `object`, or null when it is not a `TraceTensor`.
inline const TraceTensor* as_tracer(PyObject* object) noexcept {
  return binding::instance_of<TraceTensor>(object);
}

// A new Python `TraceTensor` holding the tracer.
inline binding::Object make_tracer(TraceTensor tracer) {
  return binding::make_instance<TraceTensor>(std::move(tracer));
}

}  // namespace karvel::python

namespace karvel::binding {
// A `TraceTensor` argument by value: a copy of the tracer (items of sequences
// of tracers convert this way).
template <>
struct Converter<tensor_trace::TraceTensor> {
  static tensor_trace::TraceTensor convert(PyObject* object) {
    return unwrap<tensor_trace::TraceTensor>(object);
  }
};
// A declared input: a tuple (name, shape), float64, or (name, shape, dtype);
// TypeError "tensor input spec must be (name, shape) or (name, shape, dtype)
// with a karvel dtype" for anything else.
template <>
struct Converter<tensor_trace::TensorInputSpec> {
  static tensor_trace::TensorInputSpec convert(PyObject* object);
};
}  // namespace karvel::binding

namespace karvel::python {

// The operand conversion of every tracer operation: a tracer (checked to be
// liftable when it belongs to another graph), an eager tensor or view
// captured as a constant of the receiver's graph, or nothing for any other
// object (numbers included).
std::optional<TraceTensor> traced_operand(const TraceTensor& receiver, PyObject* value);
// traced_operand, refusing "nothing" with TypeError "{} expects a TraceTensor
// or Tensor operand".
TraceTensor array_operand(const TraceTensor& receiver, PyObject* value, std::string_view name);

// An eager tensor operation whose other operand is a tracer: the tensor is
// captured into the tracer's graph and the operation recorded there, the
// tensor on the left when `tensor_on_left`. Nothing when `other` is no tracer.
std::optional<binding::Object> eager_traced_binary(const tensor::PyTensor& tensor, PyObject* other,
                                                   const TracedBinary& op, bool tensor_on_left);

}  // namespace karvel::python
