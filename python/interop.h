#pragma once
// Data exchange between tensors and Python: importing buffer-protocol
// objects and nested sequences into host tensors, turning elements back into
// Python numbers and lists, and exporting a tensor's storage as a read-only
// buffer. Everything here produces or consumes `DynamicTensor` and
// `HostTensorStorage`; the `Tensor` class wraps the results.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "binding/object.h"
#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::python::interop {

// ---- buffer import ----

// A new host tensor holding a private copy of the buffer's elements, or
// nullopt when `value` exports no buffer. Accepts bool, 8- to 64-bit
// integers, float32 and float64 in native byte order (a non-contiguous
// buffer is read in row-major order), converted to `dtype` or a default per
// source type (float32 -> F32, bool -> Bool, otherwise F64). Throws
// TypeError for a format that cannot be imported, BufferError for an item
// size that does not match its format or misaligned memory, ValueError for
// a shape that is not a tensor shape, and lets the exporter's own errors
// through.
std::optional<tensor_ir::DynamicTensor> tensor_from_buffer(
    PyObject* value, std::optional<tensor_ir::TensorDType> dtype);

// ---- nested sequences ----

// Nesting deeper than this is refused: no real tensor has this many axes,
// and a list that contains itself would otherwise nest without end.
inline constexpr size_t kMaxNestingDepth = 64;

// A host tensor from nested lists and tuples of numbers (a bare number gives
// a scalar). The shape is read from the first element at each level; the
// dtype is `dtype`, else Bool when every leaf is exactly a Python bool, else
// F64. Throws ValueError for an empty or ragged sequence or one nested
// deeper than kMaxNestingDepth, TypeError for a leaf that is not a number.
tensor_ir::DynamicTensor tensor_from_nested(PyObject* value,
                                            std::optional<tensor_ir::TensorDType> dtype);

// Appends the leaves below `object` (at `depth`) in row-major order; clears
// `all_bool` at the first leaf that is not exactly a bool.
void fill_nested(PyObject* object, std::span<const uint64_t> shape, size_t depth,
                 std::vector<double>& elements, bool& all_bool);

// ValueError "nested sequence is ragged: ..." for the inferred shape and depth.
[[noreturn]] void ragged_error(std::span<const uint64_t> shape, size_t depth);

// ---- Python values ----

// The elements (row-major, as float64) as nested Python lists of floats, or
// of bools for Bool; a scalar gives a bare float or bool.
binding::Object nested_list(std::span<const uint64_t> shape, std::span<const double> elements,
                            tensor_ir::TensorDType dtype);

// The one element as a Python float or bool; ValueError "item() requires a
// tensor with exactly one element, got shape {}" otherwise.
binding::Object single_item(std::span<const uint64_t> shape, std::span<const double> elements,
                            tensor_ir::TensorDType dtype);

// ---- buffer export ----

// What an exported view keeps alive while a consumer holds it: a second
// reference to the storage (its elements are never written once shared) and
// the view's shape and row-major byte strides.
struct BufferExport {
  tensor_ir::HostTensorStorage storage;
  std::vector<Py_ssize_t> shape;
  std::vector<Py_ssize_t> strides;

  // `dtype` must be the storage's dtype (a mismatch is a panic).
  BufferExport(std::span<const uint64_t> shape, tensor_ir::HostTensorStorage storage,
               tensor_ir::TensorDType dtype);
};

// Fills the consumer's view over the record's storage: read-only,
// C-contiguous, format "d", "f" or "?". The view takes over the record and
// the owner reference. On a refusal (null view, writable request, a
// Fortran-order request for a tensor with two or more extents above 1)
// both are released and BufferError is thrown; nothing is written into the
// view.
void fill_buffer(Py_buffer* view, int flags, BufferExport record, binding::Object owner);

// The get-buffer slot in one call: exports `storage` with `shape` for the
// Python object `exporter`. Returns 0, or -1 with the BufferError set.
int get_buffer(PyObject* exporter, Py_buffer* view, int flags, std::span<const uint64_t> shape,
               const tensor_ir::HostTensorStorage& storage) noexcept;

// The release-buffer slot: drops the record of the view (and with it the
// storage reference). A view whose record is already gone is left alone.
void release_buffer(PyObject* exporter, Py_buffer* view) noexcept;

}  // namespace karvel::python::interop
