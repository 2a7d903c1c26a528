// Shape and indexing recorders. Axes, shapes and permutations given to them
// count per-example axes; a batched tracer keeps its batch axis in front.

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_trace/recorder_support.h"

namespace karvel::tensor_trace {

using detail::result_tracer;

TraceTensor TraceTensor::reshape_tensor(const TraceTensor& tensor,
                                        std::span<const uint64_t> shape) {
  // example_shape prefixes the batch extent, so a reshape never moves data across examples.
  // Example: B=5 with [2,3] gives [5,2,3].
  Shape full = tensor.example_shape(shape);
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.reshape(tensor.node_id, std::move(full));
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::broadcast_to_tensor(const TraceTensor& tensor,
                                             std::span<const uint64_t> shape) {
  Shape full = tensor.example_shape(shape);
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId source = tensor.node_id;
    // New per-example axes go after the batch axis, never in front of it:
    // broadcasting [B, 3] straight to [B, 4, 3] would pair the examples
    // with the new axis.
    const uint64_t rank = tensor.example_rank();
    // Example: per-example rank 1, target [4,3]. One unit axis is added after the batch, giving
    // [B,1,3], which then broadcasts to [B,4,3].
    if (tensor.batch_axis && shape.size() > rank) {
      Shape aligned{tensor.shape.at(0)};
      aligned.insert(aligned.end(), shape.size() - rank, 1);
      aligned.insert(aligned.end(), tensor.shape.begin() + 1, tensor.shape.end());
      source = ir.reshape(source, std::move(aligned));
    }
    NodeId id = ir.broadcast_to(source, std::move(full));
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::transpose_tensor(const TraceTensor& tensor,
                                          const std::optional<std::vector<int64_t>>& axes) {
  // An unbatched tracer passes `axes` through as given. A batched one fixes axis 0, and each
  // per-example axis is normalised and shifted by one.
  std::optional<std::vector<int64_t>> permutation = axes;
  if (tensor.batch_axis) {
    std::vector<int64_t> full{0};
    if (!axes) {
      // The default reverses only the per-example axes. Example: [B,2,3,4] gives [0,3,2,1]; given
      // {1,0,2}, the result is [0,2,1,3].
      for (int64_t axis = static_cast<int64_t>(tensor.shape.size()) - 1; axis >= 1; --axis) {
        full.push_back(axis);
      }
    } else {
      for (int64_t axis : *axes) full.push_back(static_cast<int64_t>(tensor.full_axis(axis)));
    }
    permutation = std::move(full);
  }
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.transpose(tensor.node_id, permutation);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::slice_tensor(const TraceTensor& tensor, int64_t axis, uint64_t start,
                                      uint64_t stop) {
  return tensor.graph->with([&](TensorIr& ir) {
    // Only the axis is shifted past the batch; start and stop are passed to the IR unchanged.
    uint64_t full = tensor.full_axis(axis);
    NodeId id = ir.slice_axis(tensor.node_id, static_cast<int64_t>(full), start, stop);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::gather_tensor(const TraceTensor& tensor, std::vector<uint64_t> positions,
                                       int64_t axis) {
  // Indices are checked against the full shape before recording. Empty lists and out-of-range
  // entries throw, duplicates are accepted, and the message names the caller's axis, not the
  // shifted one.
  uint64_t full = tensor.full_axis(axis);
  if (positions.empty()) throw Error("gather indices must not be empty");
  uint64_t extent = tensor.shape[full];
  for (uint64_t position : positions) {
    if (position >= extent) {
      throw Error(
          fmt::format("gather index is out of bounds for axis {} with extent {}", axis, extent));
    }
  }
  // The positions are moved into one immutable shared vector that the node receives.
  auto shared = std::make_shared<const std::vector<uint64_t>>(std::move(positions));
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.gather(tensor.node_id, shared, full);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::scatter_add_tensor(const TraceTensor& base,
                                            std::vector<uint64_t> positions,
                                            const TraceTensor& updates, int64_t axis) {
  // Operands from different traces are first brought into one graph by detail::common_graph, and
  // the call is then made again on the pair it returns.
  if (!base.same_graph(updates)) {
    auto [b, u] = detail::common_graph(base, updates);
    return scatter_add_tensor(b, std::move(positions), u, axis);
  }
  uint64_t full = base.full_axis(axis);
  if (positions.empty()) throw Error("scatter indices must not be empty");
  uint64_t extent = base.shape[full];
  for (uint64_t position : positions) {
    if (position >= extent) {
      throw Error(
          fmt::format("scatter index is out of bounds for axis {} with extent {}", axis, extent));
    }
  }
  // Under vmap one of the two may be shared by every example (unbatched):
  // the shapes are then compared per example and the shared operand is
  // broadcast over the batch, as the other recorders line operands up.
  const bool mixed = base.batch_axis.has_value() != updates.batch_axis.has_value();
  // Example: base [B,5,3] at axis 0 has full axis 1. Two indices then expect updates of [B,2,3].
  bool compatible = false;
  if (mixed) {
    Shape expected = base.example_shape();
    // `full` counts base's full axes; subtracting the batch offset turns it back into a
    // per-example index.
    expected[full - (base.batch_axis ? 1 : 0)] = positions.size();
    compatible = updates.example_shape() == expected;
  } else {
    Shape expected = base.shape;
    expected[full] = positions.size();
    compatible = updates.shape == expected && updates.batch_axis == base.batch_axis;
  }
  if (!compatible) {
    // A mixed pair is described per example, as each example alone sees it.
    throw Error(fmt::format(
        "scatter updates shape {} is incompatible with base shape {}, axis {}, and {} indices",
        text::shape(mixed ? updates.example_shape() : updates.shape),
        text::shape(mixed ? base.example_shape() : base.shape), axis, positions.size()));
  }
  auto shared = std::make_shared<const std::vector<uint64_t>>(std::move(positions));
  return base.graph->with([&](TensorIr& ir) {
    NodeId base_id = base.node_id;
    NodeId updates_id = updates.node_id;
    std::optional<uint64_t> batch = base.batch_axis;
    uint64_t target_axis = full;
    // Only the updates are batched. The base is copied over the batch, e.g. [5,3] becomes [B,5,3].
    // The result takes the updates' batch axis, and the target axis moves one place right.
    if (mixed && updates.batch_axis) {
      Shape target{updates.shape.at(0)};
      target.insert(target.end(), base.shape.begin(), base.shape.end());
      base_id = ir.broadcast_to(base_id, std::move(target));
      batch = updates.batch_axis;
      ++target_axis;
    } else if (mixed) {
      Shape target{base.shape.at(0)};
      target.insert(target.end(), updates.shape.begin(), updates.shape.end());
      updates_id = ir.broadcast_to(updates_id, std::move(target));
    }
    NodeId id = ir.scatter_add(base_id, updates_id, shared, target_axis);
    return result_tracer(ir, base, id, batch);
  });
}

TraceTensor TraceTensor::cumsum_tensor(const TraceTensor& tensor, std::optional<int64_t> axis,
                                       bool reverse) {
  // With no axis, the per-example data is flattened and the result stays flat. Example: batched
  // [2,3] becomes [B,6] and is summed along axis 1.
  if (tensor.dtype() == TensorDType::Bool) throw Error(bool_refusal("cumsum"));
  TraceTensor summed = tensor;
  uint64_t full = 0;
  if (axis) {
    full = tensor.full_axis(*axis);
  } else {
    Shape flat{tensor_ir::element_count(tensor.example_shape())};
    summed = reshape_tensor(tensor, flat);
    full = summed.batch_axis ? 1 : 0;
  }
  return summed.graph->with([&](TensorIr& ir) {
    NodeId id = ir.cumsum(summed.node_id, static_cast<int64_t>(full), reverse);
    return result_tracer(ir, summed, id, summed.batch_axis);
  });
}

TraceTensor TraceTensor::triangular_tensor(const TraceTensor& tensor, bool lower) {
  // The projection works on the last two axes of each example: the batch
  // axis must never count as a matrix axis.
  if (tensor.batch_axis && tensor.example_rank() < 2) {
    throw Error(fmt::format("triangular projection requires at least rank two, got {}",
                            text::shape(tensor.example_shape())));
  }
  return tensor.graph->with([&](TensorIr& ir) {
    NodeId id = ir.triangular(tensor.node_id, lower);
    return result_tracer(ir, tensor, id, tensor.batch_axis);
  });
}

TraceTensor TraceTensor::try_concat(std::span<const TraceTensor> tensors, uint64_t axis) {
  if (tensors.empty()) throw Error("concat requires at least one TraceTensor");
  // Graph equality is transitive, so comparing neighbours is enough. A single mismatch lifts every
  // operand into the common graph and retries.
  for (size_t i = 1; i < tensors.size(); ++i) {
    if (!tensors[i].same_graph(tensors[i - 1])) {
      std::vector<TraceTensor> lifted = lifted_to_common_graph(tensors);
      return try_concat(lifted, axis);
    }
  }
  std::optional<uint64_t> batch;
  std::optional<uint64_t> batch_extent;
  // The batch axis and extent come from the first batched operand. Different batch axes throw;
  // extents are not compared here.
  for (const TraceTensor& tensor : tensors) {
    if (!tensor.batch_axis) continue;
    if (batch && *batch != *tensor.batch_axis) {
      throw Error("cannot combine vmap tensors with different batch axes");
    }
    if (!batch) {
      batch = tensor.batch_axis;
      batch_extent = tensor.shape.at(*tensor.batch_axis);
    }
  }
  const TraceTensor& first = tensors.front();
  return first.graph->with([&](TensorIr& ir) {
    std::vector<NodeId> ids;
    ids.reserve(tensors.size());
    for (const TraceTensor& tensor : tensors) {
      // An unbatched operand is broadcast to [extent, shape...] so that it joins every example.
      // The concat axis then moves past the batch.
      if (batch && !tensor.batch_axis) {
        Shape target{*batch_extent};
        target.insert(target.end(), tensor.shape.begin(), tensor.shape.end());
        ids.push_back(ir.broadcast_to(tensor.node_id, std::move(target)));
      } else {
        ids.push_back(tensor.node_id);
      }
    }
    NodeId id = ir.concat(std::move(ids), static_cast<int64_t>(batch ? axis + 1 : axis));
    return result_tracer(ir, first, id, batch);
  });
}

TraceTensor TraceTensor::try_stack(std::span<const TraceTensor> tensors, int64_t axis) {
  if (tensors.empty()) throw Error("stack requires at least one TraceTensor");
  // Per-example shapes: an unbatched operand is shared by every example of
  // a batched one, and the concat below broadcasts it over the batch.
  const Shape first = tensors.front().example_shape();
  // Shapes are compared per example, so a batched operand and an unbatched one of the same
  // per-example shape can be stacked.
  for (const TraceTensor& tensor : tensors) {
    if (tensor.example_shape() != first) {
      throw Error("stack requires TraceTensor values with identical shapes");
    }
  }
  int64_t rank = static_cast<int64_t>(tensors.front().example_rank());
  // The new axis may sit after the last one, so the bound is rank + 1. Example: rank 2 with axis
  // -1 gives 2, and axis 3 throws for rank 3.
  int64_t normalized = axis < 0 ? axis + rank + 1 : axis;
  if (normalized < 0 || normalized > rank) {
    throw Error(fmt::format("axis {} is out of bounds for rank {}", axis, rank + 1));
  }
  std::vector<TraceTensor> expanded;
  expanded.reserve(tensors.size());
  // Each operand gets a unit axis at the stack position and is concatenated along it. Example: n
  // tensors [2,3] stacked at 1 become [2,1,3] each, and then [2,n,3].
  for (const TraceTensor& tensor : tensors) {
    Shape shape = tensor.example_shape();
    shape.insert(shape.begin() + normalized, 1);
    expanded.push_back(reshape_tensor(tensor, shape));
  }
  return try_concat(expanded, static_cast<uint64_t>(normalized));
}

}  // namespace karvel::tensor_trace
