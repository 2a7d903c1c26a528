#pragma once
// The text that repr (and str) gives for a tensor: "Tensor(", the elements in
// nested brackets laid out like numpy arrays, ", dtype=" and the dtype name.
// Large tensors are summarised with "...", numbers share one layout
// (positional or scientific) and one width, and lines stay within 75
// columns. Only the shown elements are read, so printing a huge tensor is
// cheap. Pure text: no Python object is involved.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tensor_ir/dtype.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::repr {

// Returns the element at a flat row-major index as float64 (float32 widened
// exactly, bool as 1.0 or 0.0).
using ElementReader = tensor_ir::ElementFnRef<double(uint64_t)>;

// The three texts of one finite number: integer part with its sign, fraction
// digits, and exponent text ("" in positional style, else "e+08", "e-05" ...).
struct ElementParts {
  std::string integer;
  std::string fraction;
  std::string exponent;
};

// The whole repr. Never fails.
std::string tensor_repr(std::span<const uint64_t> shape, tensor_ir::TensorDType dtype,
                        ElementReader reader);
// The same over a host tensor (its storage's elements and dtype).
std::string tensor_repr(const tensor_ir::DynamicTensor& tensor);

// The flat indices of the shown elements, in display order.
std::vector<uint64_t> collect_printed(std::span<const uint64_t> shape, bool summarise);
// One text per shown value, padded to a common width (bool is never padded).
std::vector<std::string> format_elements(std::span<const double> values,
                                         tensor_ir::TensorDType dtype);
// The parts of a finite value; `is_f32` formats the value as the float32 it holds.
ElementParts positional_parts(bool is_f32, double value);
ElementParts scientific_parts(bool is_f32, double value);
// The bracketed text of the whole array, consuming the element texts in order.
std::string render(std::span<const uint64_t> shape, bool summarise,
                   std::span<const std::string> texts);

}  // namespace karvel::repr
