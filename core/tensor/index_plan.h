#pragma once
// The argument rules shared by eager and traced tensors, apart from the
// reading of Python objects: index plans for square-bracket indexing, the
// inferred extent of reshape, and the position lists of gather/scatter_add.
// The Python layer classifies each argument and these functions apply the
// rules, so both tensor kinds accept exactly the same arguments and fail
// with the same exceptions in the same order.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tensor_ir/shape.h"

namespace karvel::tensor {

using tensor_ir::Shape;

// One step of an index plan on a source axis.
struct IndexAxis {
  // A single position, already normalised; the axis is dropped.
  struct Index {
    uint64_t position;
  };
  // Positions start..stop-1 (start < stop <= extent); the axis is kept.
  struct Range {
    uint64_t start;
    uint64_t stop;
  };
  using Variant = std::variant<Index, Range>;
  Variant step;
};

struct IndexGather {
  uint64_t axis;                  // counted before any new axis is inserted
  std::vector<uint64_t> offsets;  // relative to the start of that axis's range
};

struct IndexPlan {
  std::vector<IndexAxis> axes;
  std::vector<IndexGather> gathers;
  std::optional<Shape> output_shape;  // present only when the key holds a None
};

// One item of an indexing key, as the Python layer classifies it.
struct IndexItem {
  struct NewAxis {};   // None
  struct Ellipsis {};  // ...
  struct Integer {     // an int or an object with __index__ that fits 64 bits
    int64_t value;
  };
  struct Slice {  // a built-in slice, resolved at its turn
    size_t ordinal;
  };
  struct Unsupported {};  // anything else
  using Variant = std::variant<NewAxis, Ellipsis, Integer, Slice, Unsupported>;
  Variant item;
};

// A slice resolved against an extent: first position, step and count.
struct SliceBounds {
  int64_t start;
  int64_t step;
  int64_t count;
};

// Resolves slice `ordinal` against an axis extent; its failures (a zero step,
// bounds of the wrong kind) propagate unchanged.
class SliceResolver {
 public:
  virtual SliceBounds resolve(size_t ordinal, uint64_t extent) = 0;

 protected:
  ~SliceResolver() = default;
};

// Throws IndexError "an index can only have a single ellipsis ('...')",
// IndexError "too many indices for tensor of rank {}: got {}", IndexError
// "index {} is out of bounds for axis {} with extent {}", TypeError "Tensor
// indexing supports integers, slices, None, and ... only", Error "Tensor
// indexing currently rejects empty slices", in that order of checks (the
// last three in key order).
IndexPlan build_index_plan(std::span<const IndexItem> items, std::span<const uint64_t> shape,
                           SliceResolver& slices);

// The requested extents of reshape with one -1 inferred against `count`:
// "reshape can only infer one dimension (-1)", "negative reshape extent {}",
// "cannot reshape an array of size {} into shape {}". Zero extents pass.
Shape infer_reshape(std::span<const int64_t> requested, uint64_t count);

// Gather/scatter positions made non-negative against `extent`: "gather/scatter
// indices must not be empty", IndexError "index {} is out of bounds for axis
// extent {}".
std::vector<uint64_t> normalize_axis_indices(std::span<const int64_t> indices, uint64_t extent);

// A signed axis made non-negative against `rank`; "axis {} is out of bounds
// for rank {}" with the axis as written.
uint64_t normalize_axis(int64_t axis, uint64_t rank);

}  // namespace karvel::tensor
