// Shape operations, indexing, reductions and axis-wise operations of
// `Tensor`: argument reading here, the bodies in core/tensor.

#include <optional>
#include <vector>

#include "support/error.h"
#include "tensor.h"
#include "tensor/eager_ops.h"
#include "tensor_args.h"
#include "tensor_methods.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor::Axes;

PyTensor reshape(const PyTensor& self, binding::VarArgs shape) {
  // The variadic shape arguments are parsed with self's element count supplied, then try_reshape
  // builds the result.
  return self.try_reshape(parse_reshape_args(shape, self.element_count()));
}

PyTensor broadcast_to(const PyTensor& self, std::vector<uint64_t> shape) {
  return tensor::broadcast_to(self, std::move(shape));
}

PyTensor transpose(const PyTensor& self, std::optional<std::vector<int64_t>> axes) {
  return tensor::transpose(self, axes);
}

PyTensor reversed_axes(const PyTensor& self) {
  // The T getter is transpose with no axes given, so the core's default axis order applies.
  return tensor::transpose(self, std::nullopt);
}

// The step of a gather whose offsets run 0, s, 2s, ... with s > 0, else 0.
uint64_t forward_step(const tensor::IndexGather& gather) {
  const std::vector<uint64_t>& offsets = gather.offsets;
  if (offsets.size() < 2 || offsets[0] != 0 || offsets[1] == 0) return 0;
  const uint64_t step = offsets[1];
  for (size_t k = 2; k < offsets.size(); ++k) {
    if (offsets[k] != offsets[k - 1] + step) return 0;
  }
  return step;
}

// t[key]: strided steps on a view, one copy of the selected elements, then a
// gather per reversed slice and the reshape that inserts new axes. A slice
// with a positive step picks evenly spaced elements of its range, which the
// view's stride expresses directly, so its gather is folded into the copy.
PyTensor get_item(const PyTensor& self, PyObject* key) {
  tensor::IndexPlan plan = parse_index_plan(key, self.shape);
  PyTensor value = self;
  std::vector<tensor::IndexGather> gathers;
  if (!plan.axes.empty()) {
    PyTensorView view = PyTensorView::of(self);
    // axis counts positions in the current view. A Range advances it. An Index removes that axis
    // from shape and strides, so the next plan step again addresses the same position.
    uint64_t axis = 0;
    size_t next_gather = 0;
    for (const tensor::IndexAxis& step : plan.axes) {
      if (const auto* range = std::get_if<tensor::IndexAxis::Range>(&step.step)) {
        // The half-open range [start, stop) as unsigned arithmetic. Without a matching gather the
        // whole range is sliced with stride 1.
        uint64_t length = range->stop - range->start;
        uint64_t stride = 1;
        // The plan's gathers are consumed in order, each matched when its axis equals the current
        // view axis.
        if (next_gather < plan.gathers.size() && plan.gathers[next_gather].axis == axis) {
          tensor::IndexGather& gather = plan.gathers[next_gather++];
          stride = forward_step(gather);
          if (stride != 0) {
            // For example, a range starting at 1 with offsets {0,2,4} becomes slice(axis, 1, 3,
            // 2), which picks elements 1, 3 and 5 with no gather left over.
            length = gather.offsets.size();
          } else {
            stride = 1;
            // Uneven offsets keep the full range in the view. The gather is deferred and applied
            // to the materialized copy below, on the same axis.
            gathers.push_back(std::move(gather));
          }
        }
        view = view.slice(axis, range->start, length, stride);
        ++axis;
      } else {
        const auto& index = std::get<tensor::IndexAxis::Index>(step.step);
        view = view.slice(axis, index.position, 1, 1);
        view.shape.erase(view.shape.begin() + static_cast<std::ptrdiff_t>(axis));
        view.strides.erase(view.strides.begin() + static_cast<std::ptrdiff_t>(axis));
      }
    }
    value = view.materialize();
    // materialize yields a new tensor, so self's weak flag is copied onto it explicitly.
    value.weak = self.weak;
  }
  for (tensor::IndexGather& gather : gathers) {
    value = tensor::gather(value, std::move(gather.offsets), gather.axis);
  }
  // With no axis steps, value is still self, and only the gathers and the reshape, if any, apply.
  if (plan.output_shape) value = value.try_reshape(std::move(*plan.output_shape));
  return value;
}

PyObject* subscript_slot(PyObject* self, PyObject* key) noexcept {
  // get_item's C++ exceptions are caught by guard, which returns nullptr. release hands the new
  // reference to the caller.
  return binding::guard<PyObject*>(nullptr, [&] {
    return make_tensor(get_item(binding::unwrap<PyTensor>(self), key)).release();
  });
}

// ---- reductions ----

PyTensor sum(const PyTensor& self, PyObject* axis, bool keepdims) {
  // The last flag separates mean (true) from sum (false). The extrema and any_all calls below use
  // it for max versus min and any versus all.
  return tensor::reduction(self, extract_reduction_axes(axis), keepdims, false);
}
PyTensor mean(const PyTensor& self, PyObject* axis, bool keepdims) {
  return tensor::reduction(self, extract_reduction_axes(axis), keepdims, true);
}
PyTensor max(const PyTensor& self, PyObject* axis, bool keepdims) {
  return tensor::extrema(self, extract_reduction_axes(axis), keepdims, true);
}
PyTensor min(const PyTensor& self, PyObject* axis, bool keepdims) {
  return tensor::extrema(self, extract_reduction_axes(axis), keepdims, false);
}
PyTensor norm(const PyTensor& self, PyObject* axis, bool keepdims) {
  return tensor::norm(self, extract_reduction_axes(axis), keepdims);
}
PyTensor prod(const PyTensor& self, PyObject* axis, bool keepdims) {
  return tensor::prod(self, extract_reduction_axes(axis), keepdims);
}
PyTensor any(const PyTensor& self, PyObject* axis, bool keepdims) {
  return tensor::any_all(self, extract_reduction_axes(axis), keepdims, true);
}
PyTensor all(const PyTensor& self, PyObject* axis, bool keepdims) {
  return tensor::any_all(self, extract_reduction_axes(axis), keepdims, false);
}

// ---- gather, scatter_add, cumsum ----

PyTensor gather(const PyTensor& self, PyObject* indices, int64_t axis) {
  // The axis is normalized before it indexes self.shape. Indices are then parsed against that
  // axis's length, and the same order is used in scatter_add.
  const uint64_t normal = tensor::normalize_axis(axis, self.shape.size());
  std::vector<uint64_t> positions = parse_axis_indices(indices, self.shape[normal]);
  return tensor::gather(self, std::move(positions), normal);
}

PyTensor scatter_add(const PyTensor& self, PyObject* indices, const PyTensor& updates,
                     int64_t axis) {
  const uint64_t normal = tensor::normalize_axis(axis, self.shape.size());
  std::vector<uint64_t> positions = parse_axis_indices(indices, self.shape[normal]);
  return tensor::scatter_add(self, std::move(positions), updates, normal);
}

PyTensor cumsum(const PyTensor& self, std::optional<int64_t> axis, bool reverse) {
  return tensor::cumsum(self, axis, reverse);
}

}  // namespace

namespace tensor_methods {

void add_shape(Tables& tables) {
  auto& m = tables.methods;
  m.push_back(binding::method<&sum>("sum($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&mean>("mean($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&norm>("norm($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&prod>("prod($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&max>("max($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&min>("min($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&any>("any($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&all>("all($self, axis=None, keepdims=False)\n--\n\n"));
  m.push_back(binding::method<&reshape>("reshape($self, *shape)\n--\n\n"));
  m.push_back(binding::method<&broadcast_to>("broadcast_to($self, shape)\n--\n\n"));
  m.push_back(binding::method<&transpose>("transpose($self, axes=None)\n--\n\n"));
  m.push_back(binding::method<&gather>("gather($self, indices, axis=0)\n--\n\n"));
  m.push_back(
      binding::method<&scatter_add>("scatter_add($self, indices, updates, axis=0)\n--\n\n"));
  m.push_back(binding::method<&cumsum>("cumsum($self, axis=None, reverse=False)\n--\n\n"));
  tables.getters.push_back(
      binding::getter<&reversed_axes>("T", "The tensor with its axes reversed, as `transpose()`."));
  // Indexing is installed as the mapping subscript slot. No assignment slot is registered here.
  tables.slots.push_back(binding::slot(Py_mp_subscript, &subscript_slot));
}

}  // namespace tensor_methods
}  // namespace karvel::python
