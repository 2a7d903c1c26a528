// Builder checks and the per-call signature of the batch callables.

#include "transforms/batch.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/error.h"
#include "support/text.h"

namespace karvel::transforms {

// Only zero throws. Any positive count passes, and there is no upper bound.
void require_batch_inputs(std::string_view function_name, size_t input_count) {
  if (input_count == 0) {
    throw Error(fmt::format("{} requires at least one input name", function_name));
  }
}

// Only zero is rejected. With a capacity of 1, BatchCache serves a single batch size and throws on
// the first different one.
void require_positive_capacity(std::string_view function_name, uint64_t max_specializations) {
  if (max_specializations == 0) {
    throw Error(fmt::format("{} max_specializations must be positive", function_name));
  }
}

// When in_axes is absent, every input is mapped along batch_axis. When it is given, it must have
// exactly one entry per input and is copied unchanged. Axis values are not range-checked here,
// because ranks are only known per call, in normalize_batch_axis.
BatchInAxes batch_in_axes(std::string_view function_name, size_t input_count,
                          const std::optional<BatchInAxes>& in_axes, int64_t batch_axis) {
  BatchInAxes axes;
  if (!in_axes) {
    axes.assign(input_count, batch_axis);
  } else {
    if (in_axes->size() != input_count) {
      throw Error(fmt::format("{} in_axes has length {}, expected {}", function_name,
                              in_axes->size(), input_count));
    }
    axes = *in_axes;
  }
  // A nullopt entry leaves that input unmapped. If every entry is nullopt, for example {nullopt,
  // nullopt}, no call could ever set a batch size, so this is rejected at build time.
  if (std::none_of(axes.begin(), axes.end(), [](const auto& axis) { return axis.has_value(); })) {
    throw Error(fmt::format("{} requires at least one mapped input axis", function_name));
  }
  return axes;
}

BatchInAxes validate_batch_builder(std::string_view function_name, size_t input_count,
                                   const std::optional<BatchInAxes>& in_axes, int64_t batch_axis,
                                   uint64_t max_specializations) {
  // The order of these checks decides which message a caller sees when several arguments are
  // wrong. For example, zero inputs together with zero capacity reports the inputs.
  require_batch_inputs(function_name, input_count);
  require_positive_capacity(function_name, max_specializations);
  return batch_in_axes(function_name, input_count, in_axes, batch_axis);
}

uint64_t normalize_batch_axis(int64_t axis, uint64_t rank, std::string_view input_name) {
  // Negative axes count from the end. At rank 3, axis -1 gives 2, axis -4 gives -1 and throws, and
  // axis 3 throws. At rank 0 every axis throws, so a scalar input can never be mapped.
  int64_t index = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
  if (index < 0 || static_cast<uint64_t>(index) >= rank) {
    throw Error(fmt::format("batch axis {} is out of bounds for input {} rank {}", axis,
                            text::quoted(input_name), rank));
  }
  return static_cast<uint64_t>(index);
}

BatchSignature batch_specialization_signature(const TensorValueMap& values,
                                              const std::vector<std::string>& input_names,
                                              const BatchInAxes& in_axes,
                                              std::string_view function_name) {
  // Equal sizes plus every name being present means the map holds exactly these names. Its own
  // order is irrelevant, because the loop below follows input_names.
  bool keys_match = values.size() == input_names.size() &&
                    std::all_of(input_names.begin(), input_names.end(),
                                [&](const std::string& name) { return values.contains(name); });
  if (!keys_match) {
    std::string names;
    // The message lists every expected name, quoted and comma-separated, in input_names order.
    for (size_t i = 0; i < input_names.size(); ++i) {
      if (i > 0) names += ", ";
      names += text::quoted(input_names[i]);
    }
    throw Error(fmt::format("{} expects exactly inputs [{}]", function_name, names));
  }
  BatchSignature signature;
  std::optional<uint64_t> batch_size;
  // The first mapped input fixes the batch size, and each later mapped input must match it. For
  // example, shapes [4, 3] on axis 0 and [2, 4] on axis 1 both give 4, leaving non-batch shapes
  // [3] and [2].
  for (size_t i = 0; i < input_names.size(); ++i) {
    const std::string& name = input_names[i];
    Shape shape = values.find(name)->second.shape();
    Shape static_shape = shape;
    // in_axes is read by position in input_names, so it needs one entry per name, which is what
    // batch_in_axes returns for the same input count.
    if (in_axes[i]) {
      uint64_t axis = normalize_batch_axis(*in_axes[i], shape.size(), name);
      uint64_t extent = shape[axis];
      if (!batch_size) {
        batch_size = extent;
      } else if (extent != *batch_size) {
        throw Error(fmt::format("mapped input {} has batch size {}, expected {}",
                                text::quoted(name), extent, *batch_size));
      }
      static_shape.erase(static_shape.begin() + static_cast<std::ptrdiff_t>(axis));
    }
    // Unmapped inputs keep their whole shape in static_shapes. input_specs always keep the whole
    // shape, with float64 for every input.
    signature.static_shapes.push_back(std::move(static_shape));
    signature.input_specs.push_back(
        TensorInputSpec{name, std::move(shape), tensor_ir::TensorDType::F64});
  }
  // This throws only when every in_axes entry is nullopt, since any mapped input sets batch_size
  // above.
  if (!batch_size) {
    throw Error(fmt::format("{} requires at least one mapped input axis", function_name));
  }
  signature.batch_size = *batch_size;
  return signature;
}

// An empty list gives "[]".
std::string shape_list_text(const std::vector<Shape>& shapes) {
  std::string out = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::shape(shapes[i]);
  }
  return out + "]";
}

void throw_static_shapes_mismatch(std::string_view function_name,
                                  const std::vector<Shape>& expected,
                                  const std::vector<Shape>& got) {
  throw Error(
      fmt::format("{} only specializes mapped batch axes; expected non-batch shapes {}, got {}",
                  function_name, shape_list_text(expected), shape_list_text(got)));
}

void throw_capacity_reached(std::string_view function_name, uint64_t max_specializations,
                            uint64_t batch_size) {
  throw Error(fmt::format("{} reached max_specializations={} before batch size {}", function_name,
                          max_specializations, batch_size));
}

}  // namespace karvel::transforms
