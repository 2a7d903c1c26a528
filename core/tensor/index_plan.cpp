/*
 * Turns a classified indexing key into an IndexPlan, infers the -1 extent of a reshape, and makes
 * gather/scatter positions non-negative. Each routine throws the shared exceptions.
 * build_index_plan makes two passes. The first counts ellipses and axis-consuming items, so an
 * ellipsis knows how many source axes it spans. The second walks a source-axis cursor across the
 * key, adding one IndexAxis per named axis and a gather for each slice whose step is not 1. Slices
 * are resolved through the SliceResolver at their turn, so its failures surface in key order.
 */
#include "tensor/index_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/overloaded.h"

namespace karvel::tensor {

using tensor_ir::Overloaded;

IndexPlan build_index_plan(std::span<const IndexItem> items, std::span<const uint64_t> shape,
                           SliceResolver& slices) {
  const uint64_t rank = shape.size();
  size_t ellipses = 0;
  // Unsupported items count as consuming too, so a key with too many items fails the rank check
  // before any TypeError is reached.
  uint64_t consuming = 0;
  for (const IndexItem& item : items) {
    if (std::holds_alternative<IndexItem::Ellipsis>(item.item)) {
      ++ellipses;
    } else if (!std::holds_alternative<IndexItem::NewAxis>(item.item)) {
      ++consuming;
    }
  }
  if (ellipses > 1) throw IndexError("an index can only have a single ellipsis ('...')");
  // Checking this before the second pass keeps every later shape[source] read inside the rank: the
  // ellipsis adds exactly rank - consuming axes, so the cursor never passes rank.
  if (consuming > rank) {
    throw IndexError(
        fmt::format("too many indices for tensor of rank {}: got {}", rank, consuming));
  }
  IndexPlan plan;
  Shape output;
  bool new_axis = false;
  uint64_t source = 0;  // input-axis cursor
  // Only Range steps advance this, and new axes never do, so it matches IndexGather.axis as the
  // header defines it.
  uint64_t result = 0;  // output-axis counter of the gathers
  for (const IndexItem& item : items) {
    std::visit(
        Overloaded{
            [&](const IndexItem::NewAxis&) {
              output.push_back(1);
              new_axis = true;
            },
            [&](const IndexItem::Ellipsis&) {
              // With rank 3 and key (0, ..., 1), consuming is 2, so the ellipsis expands to one
              // full range over axis 1.
              for (uint64_t k = 0; k < rank - consuming; ++k, ++source, ++result) {
                plan.axes.push_back({IndexAxis::Range{0, shape[source]}});
                output.push_back(shape[source]);
              }
            },
            [&](const IndexItem::Integer& integer) {
              const uint64_t extent = shape[source];
              const int64_t i = integer.value;
              const bool negative = i < 0;
              // The negation is done in unsigned arithmetic, so INT64_MIN yields its magnitude
              // without signed overflow.
              const uint64_t magnitude =
                  negative ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
              // Negative indices may reach the extent itself, positive ones must stay below it:
              // with extent 4, -4 maps to 0, while -5 and 4 throw.
              if ((negative && magnitude > extent) || (!negative && magnitude >= extent)) {
                throw IndexError(fmt::format("index {} is out of bounds for axis {} with extent {}",
                                             i, source, extent));
              }
              // An integer drops its axis, so `result` is not advanced.
              plan.axes.push_back({IndexAxis::Index{negative ? extent - magnitude : magnitude}});
              ++source;
            },
            [&](const IndexItem::Slice& slice) {
              const uint64_t extent = shape[source];
              const SliceBounds b = slices.resolve(slice.ordinal, extent);
              if (b.count <= 0) throw Error("Tensor indexing currently rejects empty slices");
              // The range covers every picked position whatever the step's sign. For start 5, step
              // -2, count 3: last is 1, the range is [1, 6) and the offsets are 4, 2, 0.
              const int64_t last = b.start + b.step * (b.count - 1);
              const int64_t lo = std::min(b.start, last);
              const int64_t hi = std::max(b.start, last);
              plan.axes.push_back(
                  {IndexAxis::Range{static_cast<uint64_t>(lo), static_cast<uint64_t>(hi) + 1}});
              // A step of 1 is fully described by its Range. Any other step needs the gather to
              // pick positions inside the range in slice order, which for a negative step means
              // reversed.
              if (b.step != 1) {
                IndexGather gather{result, {}};
                gather.offsets.reserve(static_cast<size_t>(b.count));
                for (int64_t k = 0; k < b.count; ++k) {
                  gather.offsets.push_back(static_cast<uint64_t>(b.start - lo + k * b.step));
                }
                plan.gathers.push_back(std::move(gather));
              }
              output.push_back(static_cast<uint64_t>(b.count));
              ++source;
              ++result;
            },
            [&](const IndexItem::Unsupported&) {
              throw TypeError("Tensor indexing supports integers, slices, None, and ... only");
            },
        },
        item.item);
  }
  // Trailing axes the key does not name keep their full extent in the output but get no IndexAxis
  // entry.
  for (; source < rank; ++source) output.push_back(shape[source]);
  // Otherwise output_shape stays empty, keeping the header's rule that it appears only when the
  // key holds a None.
  if (new_axis) plan.output_shape = std::move(output);
  return plan;
}

// The product of the explicit extents saturates instead of wrapping, so an overflowing request
// cannot wrap to a small divisor of count. Without a -1 the product is never compared with count
// here.
Shape infer_reshape(std::span<const int64_t> requested, uint64_t count) {
  std::optional<size_t> inferred;
  uint64_t product = 1;
  for (size_t i = 0; i < requested.size(); ++i) {
    const int64_t extent = requested[i];
    if (extent == -1) {
      if (inferred) throw Error("reshape can only infer one dimension (-1)");
      inferred = i;
    } else if (extent < 0) {
      throw Error(fmt::format("negative reshape extent {}", extent));
    } else if (__builtin_mul_overflow(product, static_cast<uint64_t>(extent), &product)) {
      product = std::numeric_limits<uint64_t>::max();
    }
  }
  Shape shape(requested.size());
  for (size_t i = 0; i < requested.size(); ++i) {
    // The -1 slot is written as 0 until it is inferred below.
    shape[i] = requested[i] < 0 ? 0 : static_cast<uint64_t>(requested[i]);
  }
  if (inferred) {
    // A zero explicit extent next to a -1 leaves the inferred extent undefined, so it is rejected.
    // For count 12 and (3, -1), product is 3 and the shape becomes (3, 4).
    if (product == 0 || count % product != 0) {
      throw Error(fmt::format("cannot reshape an array of size {} into shape {}", count,
                              text::list(requested)));
    }
    shape[*inferred] = count / product;
  }
  return shape;
}

// Uses the same negative-index rule as integer indexing: with extent 5, -1 gives 4. Duplicate
// positions pass through unchanged and in order.
std::vector<uint64_t> normalize_axis_indices(std::span<const int64_t> indices, uint64_t extent) {
  if (indices.empty()) throw Error("gather/scatter indices must not be empty");
  std::vector<uint64_t> positions;
  positions.reserve(indices.size());
  for (const int64_t p : indices) {
    const bool negative = p < 0;
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(p) : static_cast<uint64_t>(p);
    if ((negative && magnitude > extent) || (!negative && magnitude >= extent)) {
      throw IndexError(fmt::format("index {} is out of bounds for axis extent {}", p, extent));
    }
    positions.push_back(negative ? extent - magnitude : magnitude);
  }
  return positions;
}

uint64_t normalize_axis(int64_t axis, uint64_t rank) {
  return tensor_ir::normalize_axis(axis, rank);
}

}  // namespace karvel::tensor
