// The `TraceTensor` members that read index, shape and index-list arguments
// with the parsers the eager tensor shares: reshape, gather, scatter_add and
// `__getitem__`. Shapes and axes count per-example axes.

#include "tensor.h"
#include "tensor_args.h"
#include "tensor_trace.h"
#include "tensor_trace_internal.h"

namespace karvel::python {
namespace {

using binding::Object;

Object reshape(const TraceTensor& self, const binding::VarArgs& shape) {
  // The reshape target is parsed against the per-example element count (6 for an example shape of
  // (2, 3)), so a batch axis stays outside the requested shape.
  uint64_t count = tensor_ir::element_count(self.example_shape());
  tensor::Shape target = parse_reshape_args(shape, count);
  return make_tracer(TraceTensor::reshape_tensor(self, target));
}

Object gather(const TraceTensor& self, PyObject* indices, int64_t axis) {
  // `full_axis` maps the per-example `axis` into the stored shape. The indices are parsed against
  // that axis's length, while the recorder still receives the per-example axis.
  uint64_t full = self.full_axis(axis);
  std::vector<uint64_t> positions = parse_axis_indices(indices, self.shape[full]);
  return make_tracer(TraceTensor::gather_tensor(self, std::move(positions), axis));
}

Object scatter_add(const TraceTensor& self, PyObject* indices, PyObject* updates, int64_t axis) {
  uint64_t full = self.full_axis(axis);
  std::vector<uint64_t> positions = parse_axis_indices(indices, self.shape[full]);
  // The updates are converted as an array operand only after the indices have been parsed.
  TraceTensor operand = array_operand(self, updates, "scatter_add");
  return make_tracer(TraceTensor::scatter_add_tensor(self, std::move(positions), operand, axis));
}

// Slices for ranges (and single positions, which then drop their axis),
// gathers for steps other than 1, and a final reshape for new axes.
Object getitem(PyObject* self_object, PyObject* key) {
  const TraceTensor& self = *as_tracer(self_object);
  tensor::IndexPlan plan = parse_index_plan(key, self.example_shape());
  // `axis` counts axes of `working`. A single position removes its axis, so it does not advance
  // `axis`. Example with example shape (4, 5) and key `[1, 2:4]`: slice axis 0 to [1, 2), reshape
  // to (5), then slice axis 0 to [2, 4), giving (2).
  TraceTensor working = self;
  int64_t axis = 0;
  for (const tensor::IndexAxis& entry : plan.axes) {
    if (const auto* range = std::get_if<tensor::IndexAxis::Range>(&entry.step)) {
      working = TraceTensor::slice_tensor(working, axis, range->start, range->stop);
      ++axis;
    } else {
      uint64_t position = std::get<tensor::IndexAxis::Index>(entry.step).position;
      working = TraceTensor::slice_tensor(working, axis, position, position + 1);
      tensor::Shape shape = working.example_shape();
      shape.erase(shape.begin() + axis);
      working = TraceTensor::reshape_tensor(working, shape);
    }
  }
  // Gathers run after all slices and reshapes, with axes taken from the plan.
  for (const tensor::IndexGather& gather : plan.gathers) {
    working =
        TraceTensor::gather_tensor(working, gather.offsets, static_cast<int64_t>(gather.axis));
  }
  // The final reshape applies the output shape the plan computed, for example for added axes.
  if (plan.output_shape) working = TraceTensor::reshape_tensor(working, *plan.output_shape);
  return make_tracer(std::move(working));
}

}  // namespace

void append_tracer_indexing_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(binding::method<&reshape>("reshape($self, *shape)\n--\n\n"));
  methods.push_back(binding::method<&gather>("gather($self, indices, axis=0)\n--\n\n"));
  methods.push_back(
      binding::method<&scatter_add>("scatter_add($self, indices, updates, axis=0)\n--\n\n"));
}

void append_tracer_indexing_slots(std::vector<PyType_Slot>& slots) {
  slots.push_back(binding::slot(Py_mp_subscript, &binding::binary<&getitem>));
}

}  // namespace karvel::python
