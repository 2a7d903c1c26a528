#pragma once
// Bounded batch specialisation: a callable that traces its function once per
// observed batch size keeps one compiled specialisation per size, up to a
// fixed capacity, and requires every call to present the non-batch shapes
// of its first successful call. Nothing here touches a Python object; the
// callables (python/transforms_batch.cpp) trace and compile on a miss.
//
// Every failure throws karvel::Error (ValueError at the Python boundary).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensor_ir/host_storage/dynamic_tensor.h"
#include "tensor_ir/plan.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::transforms {

using tensor_ir::Shape;
using tensor_ir::TensorValueMap;
using tensor_trace::TensorInputSpec;

using BatchInAxes = std::vector<std::optional<int64_t>>;

// The per-call layout of a batch callable.
struct BatchSignature {
  std::vector<Shape> static_shapes;  // per input, the shape without its batch axis
  uint64_t batch_size = 0;
  std::vector<TensorInputSpec> input_specs;  // whole shapes, float64
};

// The builder checks shared by every batch callable, in order: "{F} requires
// at least one input name", "{F} max_specializations must be positive",
// "{F} in_axes has length {}, expected {}", "{F} requires at least one
// mapped input axis". Returns the per-input axes (`batch_axis` for every
// input when `in_axes` is absent).
BatchInAxes validate_batch_builder(std::string_view function_name, size_t input_count,
                                   const std::optional<BatchInAxes>& in_axes, int64_t batch_axis,
                                   uint64_t max_specializations);
// The checks that the value-and-grad builders interleave: the first two
// above, for calls that check parameter names in between.
void require_batch_inputs(std::string_view function_name, size_t input_count);
void require_positive_capacity(std::string_view function_name, uint64_t max_specializations);
BatchInAxes batch_in_axes(std::string_view function_name, size_t input_count,
                          const std::optional<BatchInAxes>& in_axes, int64_t batch_axis);

// "batch axis {} is out of bounds for input {} rank {}"
uint64_t normalize_batch_axis(int64_t axis, uint64_t rank, std::string_view input_name);

// "{F} expects exactly inputs [...]", the axis message, "mapped input {} has
// batch size {}, expected {}", "{F} requires at least one mapped input axis".
BatchSignature batch_specialization_signature(const TensorValueMap& values,
                                              const std::vector<std::string>& input_names,
                                              const BatchInAxes& in_axes,
                                              std::string_view function_name);

// The specialisations of one batch callable. Single-thread: each method is
// one step of a call, so a function that calls the same callable again
// while it is traced meets a consistent cache.
template <typename Entry>
class BatchCache {
 public:
  BatchCache(std::string function_name, uint64_t max_specializations)
      : function_name_(std::move(function_name)), max_specializations_(max_specializations) {}

  uint64_t max_specializations() const noexcept { return max_specializations_; }
  uint64_t specialization_count() const noexcept { return entries_.size(); }
  const std::optional<std::vector<Shape>>& static_shapes() const noexcept { return static_shapes_; }

  // "{F} only specializes mapped batch axes; expected non-batch shapes {}, got {}"
  // once shapes are fixed and these differ.
  void check_static_shapes(const std::vector<Shape>& shapes) const;
  // The entry of that batch size, or nothing; "{F} reached max_specializations={}
  // before batch size {}" on a miss at capacity.
  const Entry* find_or_check_capacity(uint64_t batch_size) const;
  const Entry& insert(uint64_t batch_size, Entry entry) {
    return entries_.insert_or_assign(batch_size, std::move(entry)).first->second;
  }
  void erase(uint64_t batch_size) { entries_.erase(batch_size); }
  // The non-batch shapes are fixed by the first call that succeeds: a first
  // call whose trace, compilation or run fails must not lock later, correct
  // calls out.
  void commit_static_shapes(std::vector<Shape> shapes) {
    if (!static_shapes_) static_shapes_ = std::move(shapes);
  }
  const std::string& function_name() const noexcept { return function_name_; }

 private:
  std::string function_name_;
  uint64_t max_specializations_;
  std::optional<std::vector<Shape>> static_shapes_;
  std::map<uint64_t, Entry> entries_;
};

// The shape-list text of the static-shapes message: "[[2, 3], []]".
std::string shape_list_text(const std::vector<Shape>& shapes);
[[noreturn]] void throw_static_shapes_mismatch(std::string_view function_name,
                                               const std::vector<Shape>& expected,
                                               const std::vector<Shape>& got);
[[noreturn]] void throw_capacity_reached(std::string_view function_name,
                                         uint64_t max_specializations, uint64_t batch_size);

template <typename Entry>
void BatchCache<Entry>::check_static_shapes(const std::vector<Shape>& shapes) const {
  if (static_shapes_ && *static_shapes_ != shapes) {
    throw_static_shapes_mismatch(function_name_, *static_shapes_, shapes);
  }
}

template <typename Entry>
const Entry* BatchCache<Entry>::find_or_check_capacity(uint64_t batch_size) const {
  auto found = entries_.find(batch_size);
  if (found != entries_.end()) return &found->second;
  if (entries_.size() >= max_specializations_) {
    throw_capacity_reached(function_name_, max_specializations_, batch_size);
  }
  return nullptr;
}

}  // namespace karvel::transforms
