// Reduction recorders. Only sum, mean and the single-axis extremum are IR
// operations; product, norm, any and all are composed from other recorders.
// The batch axis is never reduced.

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "support/error.h"
#include "tensor_trace/recorder_support.h"

namespace karvel::tensor_trace {

using detail::result_tracer;

// Sorting happens after negative axes are resolved, so duplicates written in different forms are
// still caught. Example for rank 3: {-1, 0} becomes {2, 0} and then {0, 2}, while {1, -2} becomes
// {1, 1} and throws. An empty list returns empty. The rank check keeps the cast to int64_t from
// wrapping.
std::vector<uint64_t> normalize_reduction_axes(std::vector<int64_t> axes, uint64_t rank) {
  if (rank > static_cast<uint64_t>(INT64_MAX)) throw Error("tensor rank exceeds isize");
  std::vector<uint64_t> result;
  result.reserve(axes.size());
  auto signed_rank = static_cast<int64_t>(rank);
  for (int64_t axis : axes) {
    int64_t normalized = axis < 0 ? axis + signed_rank : axis;
    if (normalized < 0 || normalized >= signed_rank) {
      throw Error(fmt::format("axis {} is out of bounds for rank {}", axis, rank));
    }
    result.push_back(static_cast<uint64_t>(normalized));
  }
  std::sort(result.begin(), result.end());
  if (std::adjacent_find(result.begin(), result.end()) != result.end()) {
    throw Error("reduction axes must be unique");
  }
  return result;
}

namespace {

// One sum or mean step over one per-example axis, or over all of them.
TraceTensor sum_or_mean(const TraceTensor& tensor, std::optional<int64_t> axis, bool mean) {
  // There are three cases. A given axis is shifted past the batch axis by full_axis. With no axis
  // and no batch, the tensor reduces to rank 0. With no axis and a batch, every per-example axis
  // is reduced one at a time.
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = tensor.node_id;
    if (axis) {
      uint64_t full = tensor.full_axis(*axis);
      id = mean ? ir.mean_axis(id, static_cast<int64_t>(full))
                : ir.sum_axis(id, static_cast<int64_t>(full));
    } else if (!tensor.batch_axis) {
      id = mean ? ir.mean(id) : ir.sum(id);
    } else {
      // Axes go from last down to 1, so removing one axis never renumbers the axes still to come,
      // and axis 0 (the batch) is kept. Example: [B,2,3] becomes [B,2] and then [B]. Each mean
      // averages equal-sized groups, so chained means equal the overall mean.
      for (int64_t full = static_cast<int64_t>(tensor.shape.size()) - 1; full >= 1; --full) {
        id = mean ? ir.mean_axis(id, full) : ir.sum_axis(id, full);
      }
    }
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

// An all-ones shape used for keepdims after a full reduction; rank 3 gives [1,1,1].
Shape ones(uint64_t rank) {
  return Shape(rank, 1);
}

// The running tracer's per-example shape with an extent 1 inserted at `axis`.
TraceTensor keep_axis(const TraceTensor& tensor, uint64_t axis) {
  // reshape_tensor puts the batch extent back in front, so `axis` counts per-example axes only.
  Shape shape = tensor.example_shape();
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), 1);
  return TraceTensor::reshape_tensor(tensor, shape);
}

// Highest axis first, so each reduction leaves the lower axis numbers unchanged.
std::vector<uint64_t> descending(const std::vector<int64_t>& axes, uint64_t rank) {
  std::vector<uint64_t> sorted = normalize_reduction_axes(axes, rank);
  std::reverse(sorted.begin(), sorted.end());
  return sorted;
}

// full_axis is worked out before the graph lock is taken; an out-of-range axis throws before any
// node is appended.
TraceTensor prod_step(const TraceTensor& tensor, uint64_t axis) {
  uint64_t full = tensor.full_axis(static_cast<int64_t>(axis));
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.prod_axis(tensor.node_id, static_cast<int64_t>(full));
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

}  // namespace

TraceTensor TraceTensor::sum_tensor(const TraceTensor& tensor, std::optional<int64_t> axis) {
  return sum_or_mean(tensor, axis, false);
}

TraceTensor TraceTensor::mean_tensor(const TraceTensor& tensor, std::optional<int64_t> axis) {
  return sum_or_mean(tensor, axis, true);
}

TraceTensor TraceTensor::reduce_axes_tensor(const TraceTensor& tensor,
                                            const std::optional<std::vector<int64_t>>& axes,
                                            bool keepdims, bool mean) {
  // With no axes, everything per-example is reduced to a per-example scalar, and keepdims then
  // reshapes it to all ones.
  if (!axes) {
    TraceTensor reduced = sum_or_mean(tensor, std::nullopt, mean);
    if (keepdims) reduced = reshape_tensor(reduced, ones(tensor.example_rank()));
    return reduced;
  }
  TraceTensor running = tensor;
  // Example: per-example [2,3,4] with axes {0,2} is handled as 2 then 0. With keepdims this gives
  // [2,3], then [2,3,1], then [3,1], then [1,3,1]. The descending order is what keeps the
  // reinsertion index right.
  for (uint64_t axis : descending(*axes, tensor.example_rank())) {
    running = sum_or_mean(running, static_cast<int64_t>(axis), mean);
    if (keepdims) running = keep_axis(running, axis);
  }
  return running;
}

TraceTensor TraceTensor::prod_axes_tensor(const TraceTensor& tensor,
                                          const std::optional<std::vector<int64_t>>& axes,
                                          bool keepdims) {
  // Bool input is refused before any node is recorded.
  if (tensor.dtype() == TensorDType::Bool) throw Error(bool_refusal("prod"));
  if (!axes) {
    // Flattening lets a single prod_axis over axis 0 cover every element. Example: [2,3] becomes
    // [6], then a scalar.
    Shape flat{tensor_ir::element_count(tensor.example_shape())};
    TraceTensor reduced = prod_step(reshape_tensor(tensor, flat), 0);
    if (keepdims) reduced = reshape_tensor(reduced, ones(tensor.example_rank()));
    return reduced;
  }
  TraceTensor running = tensor;
  for (uint64_t axis : descending(*axes, tensor.example_rank())) {
    running = prod_step(running, axis);
    if (keepdims) running = keep_axis(running, axis);
  }
  return running;
}

TraceTensor TraceTensor::extrema_axes_tensor(const TraceTensor& tensor,
                                             const std::optional<std::vector<int64_t>>& axes,
                                             bool keepdims, bool maximum) {
  // The IR node reduces only the last axis. Kept axes are therefore moved to the front in their
  // own order and reduced axes to the back, and the reduced axes are then merged into one.
  if (tensor.dtype() == TensorDType::Bool) throw Error(bool_refusal(maximum ? "max" : "min"));
  Shape example = tensor.example_shape();
  uint64_t rank = example.size();
  std::vector<uint64_t> reduced;
  if (axes) {
    reduced = normalize_reduction_axes(*axes, rank);
  } else {
    reduced.resize(rank);
    std::iota(reduced.begin(), reduced.end(), 0);
  }
  // An empty axis list, or a rank-0 input with no axes, returns the input unchanged and records
  // nothing.
  if (reduced.empty()) return tensor;
  std::vector<int64_t> permutation;
  std::vector<bool> is_reduced(rank, false);
  for (uint64_t axis : reduced) is_reduced[axis] = true;
  Shape collapsed;
  for (uint64_t axis = 0; axis < rank; ++axis) {
    if (!is_reduced[axis]) {
      permutation.push_back(static_cast<int64_t>(axis));
      collapsed.push_back(example[axis]);
    }
  }
  // Example: per-example [2,3,4] with axes {0,2} gives permutation [1,0,2], collapsed [3] and
  // reduced_extent 8. The reshape is to [3,8] and the result is [3].
  uint64_t reduced_extent = 1;
  for (uint64_t axis : reduced) {
    permutation.push_back(static_cast<int64_t>(axis));
    reduced_extent *= example[axis];
  }
  TraceTensor running = tensor;
  bool identity = true;
  // A single trailing axis, such as {2} at rank 3, gives [0,1,2]; this is the identity, so the
  // transpose is skipped.
  for (size_t i = 0; i < permutation.size(); ++i) {
    identity = identity && permutation[i] == static_cast<int64_t>(i);
  }
  if (!identity) running = transpose_tensor(running, permutation);
  // With only one reduced axis, the transpose has already made it last, so no reshape is needed.
  if (reduced.size() > 1) {
    collapsed.push_back(reduced_extent);
    running = reshape_tensor(running, collapsed);
  }
  TraceTensor result = running.graph->with([&](TensorIr& ir) {
    NodeId id =
        ir.extremum_axis(running.node_id, -1,
                         maximum ? tensor_ir::TensorExtremum::Max : tensor_ir::TensorExtremum::Min);
    return result_tracer(ir, running, id, running.batch_axis);
  });
  // The reduced extents become 1 in the original per-example shape. In the example above this
  // gives [1,3,1].
  if (keepdims) {
    Shape kept = example;
    for (uint64_t axis : reduced) kept[axis] = 1;
    result = reshape_tensor(result, kept);
  }
  return result;
}

TraceTensor TraceTensor::norm_tensor(const TraceTensor& tensor,
                                     const std::optional<std::vector<int64_t>>& axes,
                                     bool keepdims) {
  // This is a scaled 2-norm: dividing by the largest magnitude before squaring keeps large values
  // finite. Example: [3e200, 4e200] has scale 4e200 and quotient [0.75, 1]. The sum is 1.5625, the
  // root is 1.25, and the result is 5e200.
  if (tensor.dtype() == TensorDType::Bool) throw Error(bool_refusal("norm"));
  TraceTensor magnitude = composite::abs(tensor);
  TraceTensor scale = extrema_axes_tensor(magnitude, axes, true, true);
  // Only a positive scale that passes the classify_tensor check divides. Otherwise 1.0 is used, so
  // an all-zero input gives 0·1 = 0.
  TraceTensor positive = compare_scalar(scale, TensorComparison::Greater, 0.0);
  TraceTensor finite = classify_tensor(scale, false);
  TraceTensor usable = logical_tensor(positive, finite, true);
  TraceTensor one = scalar_tensor(scale, 1.0);
  TraceTensor safe = where_tensor(usable, scale, one);
  TraceTensor quotient = binary(tensor, safe, "div");
  TraceTensor squared = powi_tensor(quotient, 2);
  TraceTensor summed = reduce_axes_tensor(squared, axes, keepdims, false);
  TraceTensor root = sqrt_tensor(summed);
  // `safe` was built with keepdims on, so without keepdims it must drop its unit axes to match
  // root. Example: per-example [2,1] becomes [2].
  TraceTensor safe_reshaped = reshape_tensor(safe, root.example_shape());
  return binary(root, safe_reshaped, "mul");
}

TraceTensor TraceTensor::any_all_tensor(const TraceTensor& tensor,
                                        const std::optional<std::vector<int64_t>>& axes,
                                        bool keepdims, bool any) {
  TensorDType dtype = tensor.dtype();
  // `any` counts true entries and `all` counts false ones after negation; the counts are summed as
  // F64. Example: [true,false] gives any = 1 > 0, which is true, and all = 1 == 0, which is false.
  if (dtype != TensorDType::Bool) throw Error(bool_operand_required(any ? "any" : "all", dtype));
  TraceTensor counted = any ? tensor : logical_not_tensor(tensor);
  counted = astype_tensor(counted, TensorDType::F64);
  TraceTensor summed = reduce_axes_tensor(counted, axes, keepdims, false);
  return compare_scalar(summed, any ? TensorComparison::Greater : TensorComparison::Equal, 0.0);
}

}  // namespace karvel::tensor_trace
