#pragma once
// Reading the Python arguments of tensor operations: numbers, axes, index
// keys, reshape extents and position lists. Shared by the eager tensor and
// the tracer, so both accept the same arguments with the same errors; the
// rules themselves live in core/tensor/index_plan.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binding/binding.h"
#include "tensor/eager_ops.h"
#include "tensor/index_plan.h"

namespace karvel::python {

// Nothing for a `Tensor`; otherwise the Python float conversion of the
// object, or nothing when it fails (the failure is discarded).
std::optional<double> extract_scalar(PyObject* object);

// The `axis` argument of a reduction: nothing for absent or None, a one-item
// list for an integer, the list of a sequence of integers; TypeError "axis
// must be None, an integer, or a sequence of integers".
tensor::Axes extract_reduction_axes(PyObject* axis);

// The index plan of a `t[key]` key over `shape`.
tensor::IndexPlan parse_index_plan(PyObject* key, std::span<const uint64_t> shape);

// The target shape of `reshape(*shape)` for `count` elements; TypeError
// "reshape expects ints or a single sequence of ints".
tensor::Shape parse_reshape_args(const binding::VarArgs& args, uint64_t count);

// The positions of `gather`/`scatter_add` on an axis of `extent`; TypeError
// "indices must be a sequence of integers".
std::vector<uint64_t> parse_axis_indices(PyObject* indices, uint64_t extent);

}  // namespace karvel::python
