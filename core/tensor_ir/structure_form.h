#pragma once
// The structure form that every debug text of the graph model, the region
// nodes, the plans and the custom rules is written in:
// "Name { a: 1, b: [2, 3], c: {\"x\": 4} }". One writer, so that nested forms
// (a plan inside a region node inside an operation) read alike.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/text.h"

namespace karvel::tensor_ir {

// "Name { field: value, ... }"; a form without fields is the bare name.
class StructureForm {
 public:
  explicit StructureForm(std::string_view name) : out_(name) {}

  StructureForm& field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  // Integers in decimal. Booleans are written as words (bool_form), so they
  // are kept out of this overload rather than printed as 0 or 1.
  template <class Int>
  requires(std::is_integral_v<Int> &&
           !std::is_same_v<Int, bool>) StructureForm& field(std::string_view name, Int value) {
    return field(name, std::to_string(value));
  }

  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

inline std::string_view bool_form(bool value) {
  return value ? "true" : "false";
}

// "[a, b]": each element written by `format`.
template <class Range, class Format>
std::string list_form(const Range& items, Format&& format) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += format(item);
  }
  out += "]";
  return out;
}

// "{\"a\": value, \"b\": value}" in the range's order; keys are names and
// are written in quoted form.
template <class Range, class Format>
std::string map_form(const Range& entries, Format&& format) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : entries) {
    if (!first) out += ", ";
    first = false;
    out += text::quoted(name);
    out += ": ";
    out += format(value);
  }
  out += "}";
  return out;
}

}  // namespace karvel::tensor_ir
