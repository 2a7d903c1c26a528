/*
 * Formats a tensor as text of the form "Tensor([...], dtype=...)". tensor_repr decides whether to
 * summarise, asks collect_printed for the row-major indices of the shown elements, reads them
 * through the reader, turns them into equal-width strings with format_elements, and nests them in
 * brackets with render. collect_printed and render walk the same shown positions in the same
 * order, so the i-th text always lands in the i-th printed slot. The dtype suffix then goes on the
 * last line, or on a line of its own when it would pass the width limit.
 */
#include "tensor_repr/tensor_repr.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace karvel::repr {
namespace {

using tensor_ir::TensorDType;

constexpr uint64_t kSummaryThreshold = 1000;  // summarise from 1001 elements
// Entries kept on each side of an ellipsis.
constexpr uint64_t kEdgeItems = 3;
constexpr uint64_t kIndent = 7;     // the width of "Tensor("
constexpr size_t kLineWidth = 75;   // limit for the dtype suffix
constexpr size_t kWrapColumn = 71;  // an item may end at column 73 with its comma
constexpr int kMaxFractionDigits = 8;

// Whether an axis of `extent` entries shows its edges around an ellipsis.
bool shortened(uint64_t extent, bool summarise) {
  // Only axes of more than six entries are shortened: an axis of seven shows 0, 1, 2, ..., 4, 5,
  // 6.
  return summarise && extent > 2 * kEdgeItems;
}

// The shown positions of an axis; UINT64_MAX marks the ellipsis.
constexpr uint64_t kEllipsis = std::numeric_limits<uint64_t>::max();
// For example, extent 10 while summarising gives {0, 1, 2, kEllipsis, 7, 8, 9}; otherwise every
// position from 0 to extent - 1.
std::vector<uint64_t> shown_positions(uint64_t extent, bool summarise) {
  std::vector<uint64_t> positions;
  if (shortened(extent, summarise)) {
    positions = {0, 1, 2, kEllipsis, extent - 3, extent - 2, extent - 1};
  } else {
    positions.reserve(extent);
    for (uint64_t i = 0; i < extent; ++i) positions.push_back(i);
  }
  return positions;
}

// Shortest round-trip text of the magnitude in the given format, as the
// float32 value for float32 data.
std::string shortest(bool is_f32, double magnitude, std::chars_format format) {
  char buffer[512];
  std::to_chars_result result =
      is_f32 ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(magnitude), format)
             : std::to_chars(buffer, buffer + sizeof buffer, magnitude, format);
  // to_chars writes no terminator, so the text ends at result.ptr.
  return std::string(buffer, result.ptr);
}

std::string strip_trailing_zeros(std::string text) {
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

// Splits a mantissa/exponent text "d.ddde-05" (or "de+00") into parts.
ElementParts split_scientific(std::string_view text, bool negative) {
  // from_chars does not take a leading '+', so it is skipped. For example "1.5e-05" gives integer
  // "1", fraction "5" and exponent "e-05".
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  ElementParts parts;
  size_t point = mantissa.find('.');
  parts.integer = std::string(negative ? "-" : "") + std::string(mantissa.substr(0, point));
  if (point != std::string_view::npos) {
    parts.fraction = strip_trailing_zeros(std::string(mantissa.substr(point + 1)));
  }
  // The exponent gets at least two digits: 5 becomes "e+05", while 100 stays "e+100".
  parts.exponent = fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return parts;
}

// Never truncates: text at or above the width comes back unchanged.
std::string pad_left(std::string_view text, size_t width, char fill = ' ') {
  std::string out;
  if (text.size() < width) out.append(width - text.size(), fill);
  out += text;
  return out;
}

std::string pad_right(std::string_view text, size_t width, char fill) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), fill);
  return out;
}

std::string_view dtype_name(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32:
      return "float32";
    case TensorDType::F64:
      return "float64";
    case TensorDType::Bool:
      return "bool";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

}  // namespace

ElementParts positional_parts(bool is_f32, double value) {
  // The sign comes from signbit, so -0.0 prints with a "-".
  const bool negative = std::signbit(value);
  std::string digits = shortest(is_f32, std::fabs(value), std::chars_format::fixed);
  size_t point = digits.find('.');
  // For example, one third as a double has the shortest text "0.3333333333333333"; it has more
  // than eight fraction digits and becomes "0.33333333".
  if (point != std::string::npos && digits.size() - point - 1 > kMaxFractionDigits) {
    // Too many digits for the layout: the value correctly rounded to eight
    // places, without the zeros the rounding leaves at the end.
    digits = strip_trailing_zeros(fmt::format("{:.8f}", std::fabs(value)));
    point = digits.find('.');
  }
  ElementParts parts;
  // The sign travels on the integer part, so it is counted in the integer width.
  parts.integer = std::string(negative ? "-" : "") + digits.substr(0, point);
  if (point != std::string::npos) parts.fraction = digits.substr(point + 1);
  return parts;
}

ElementParts scientific_parts(bool is_f32, double value) {
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  std::string text = shortest(is_f32, magnitude, std::chars_format::scientific);
  size_t point = text.find('.');
  size_t e = text.find('e');
  // When the mantissa is a single digit such as "1e+05", there is no point and the shortest text
  // is kept. "{:.8e}" keeps its trailing zeros, and split_scientific strips them.
  if (point != std::string::npos && e - point - 1 > kMaxFractionDigits) {
    text = fmt::format("{:.8e}", magnitude);
  }
  return split_scientific(text, negative);
}

// The row-major indices of the printed elements. Walked as an odometer over
// the shown positions of every axis rather than by recursion: a tensor may
// have more axes than the C++ stack has room for frames.
std::vector<uint64_t> collect_printed(std::span<const uint64_t> shape, bool summarise) {
  const size_t rank = shape.size();
  // A scalar has its one element at index 0.
  if (rank == 0) return {0};
  // Each axis's shown positions with the ellipsis dropped.
  std::vector<std::vector<uint64_t>> shown(rank);
  for (size_t axis = 0; axis < rank; ++axis) {
    for (uint64_t position : shown_positions(shape[axis], summarise)) {
      if (position != kEllipsis) shown[axis].push_back(position);
    }
  }
  std::vector<size_t> at(rank, 0);
  std::vector<uint64_t> out;
  for (;;) {
    uint64_t offset = 0;
    // Row-major offset: in shape [2, 3], at = {1, 2} gives 1 * 3 + 2 = 5.
    for (size_t axis = 0; axis < rank; ++axis)
      offset = offset * shape[axis] + shown[axis][at[axis]];
    out.push_back(offset);
    size_t axis = rank;
    // Advances the last axis first and carries leftwards; once axis 0 wraps, every combination has
    // been emitted.
    for (;;) {
      if (axis == 0) return out;
      --axis;
      if (++at[axis] < shown[axis].size()) break;
      at[axis] = 0;
    }
  }
}

std::vector<std::string> format_elements(std::span<const double> values, TensorDType dtype) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  if (dtype == TensorDType::Bool) {
    // Any non-zero value prints as True.
    for (double value : values) texts.emplace_back(value == 0.0 ? "False" : "True");
    return texts;
  }
  const bool is_f32 = dtype == TensorDType::F32;

  // Style from the finite non-zero magnitudes; zeros, NaN and infinities
  // never decide it.
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
  bool any = false;
  for (double value : values) {
    if (!std::isfinite(value) || value == 0.0) continue;
    double magnitude = std::fabs(value);
    largest = std::max(largest, magnitude);
    smallest = std::min(smallest, magnitude);
    any = true;
  }
  // For example, magnitudes 1 and 2000 have a ratio above 1000 and switch to scientific. Values
  // that are all zero or non-finite stay positional.
  const bool scientific = any && (largest >= 1e8 || smallest < 1e-4 || largest / smallest > 1000.0);

  // Entries for NaN and infinities stay empty and do not count towards the widths.
  std::vector<ElementParts> parts(values.size());
  size_t integer_width = 0, fraction_width = 0, exponent_width = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) continue;
    parts[i] =
        scientific ? scientific_parts(is_f32, values[i]) : positional_parts(is_f32, values[i]);
    integer_width = std::max(integer_width, parts[i].integer.size());
    fraction_width = std::max(fraction_width, parts[i].fraction.size());
    exponent_width = std::max(exponent_width, parts[i].exponent.size());
  }

  size_t widest = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double value = values[i];
    std::string text;
    if (std::isnan(value)) {
      text = "nan";
    } else if (std::isinf(value)) {
      text = value > 0 ? "inf" : "-inf";
    } else if (scientific) {
      const ElementParts& p = parts[i];
      // Exponent text is "e", the sign and at least two digits.
      const size_t digits = exponent_width >= 2 ? exponent_width - 2 : 0;
      // Columns line up on the point. Scientific fractions are padded with zeros and positional
      // ones with spaces: 1.5 and 2.25 give "1.5 " and "2.25".
      text = pad_left(p.integer, integer_width) + "." + pad_right(p.fraction, fraction_width, '0') +
             "e" + p.exponent[1] + pad_left(std::string_view(p.exponent).substr(2), digits, '0');
    } else {
      const ElementParts& p = parts[i];
      text = pad_left(p.integer, integer_width) + "." + pad_right(p.fraction, fraction_width, ' ');
    }
    widest = std::max(widest, text.size());
    texts.push_back(std::move(text));
  }
  // Right-aligns every text, nan and inf included, to the widest one.
  for (std::string& text : texts) text = pad_left(text, widest);
  return texts;
}

// The bracketed body. One frame per open axis on an explicit stack, for the
// same reason as collect_printed; the text is appended in place.
std::string render(std::span<const uint64_t> shape, bool summarise,
                   std::span<const std::string> texts) {
  const uint64_t rank = shape.size();
  // A scalar is just its one text, with no brackets.
  if (rank == 0) return texts[0];
  // One frame per open axis: the shown positions of that axis and how many of them have been
  // emitted so far.
  struct Frame {
    std::vector<uint64_t> positions;
    size_t shown = 0;
  };
  std::string out;
  size_t next = 0;
  std::vector<Frame> frames;
  out += "[";
  frames.push_back({shown_positions(shape[0], summarise)});
  while (!frames.empty()) {
    const size_t depth = frames.size() - 1;
    // indent + 1 is the column where this axis's items start, just after its opening bracket; for
    // depth 0 that is the width of "Tensor([".
    const uint64_t indent = kIndent + depth;
    Frame& frame = frames.back();
    // The innermost axis emits all its items in one pass. column tracks the length of the current
    // line, and the frame is closed right away.
    if (depth + 1 == rank) {
      size_t column = 0;
      for (size_t k = 0; k < frame.positions.size(); ++k) {
        const std::string_view item = frame.positions[k] == kEllipsis
                                          ? std::string_view("...")
                                          : std::string_view(texts[next++]);
        if (k == 0) {
          out += item;
          column = indent + 1 + item.size();
          continue;
        }
        out += ",";
        if (column + item.size() <= kWrapColumn) {
          out += " ";
          out += item;
          column += 2 + item.size();
        } else {
          out += "\n";
          out.append(indent + 1, ' ');
          out += item;
          column = indent + 1 + item.size();
        }
      }
      out += "]";
      frames.pop_back();
      continue;
    }
    // Every child has been emitted, so the axis is closed.
    if (frame.shown == frame.positions.size()) {
      out += "]";
      frames.pop_back();
      continue;
    }
    if (frame.shown > 0) {
      out += ",";
      // One newline per axis inside the child: in rank 3 at depth 0 that gives two, so a blank
      // line separates the matrices.
      out.append(rank - depth - 1, '\n');
      out.append(indent + 1, ' ');
    }
    const uint64_t position = frame.positions[frame.shown++];
    // An ellipsis on an outer axis stands for the skipped sub-blocks and has no brackets; the next
    // child's comma follows it.
    if (position == kEllipsis) {
      out += "...";
      continue;
    }
    out += "[";
    // Opens the child axis, whose own frame is handled on the next iteration.
    frames.push_back({shown_positions(shape[depth + 1], summarise)});
  }
  return out;
}

std::string tensor_repr(std::span<const uint64_t> shape, TensorDType dtype, ElementReader reader) {
  uint64_t count = 1;
  // An empty shape gives 1, and any zero extent gives 0.
  for (uint64_t extent : shape) count *= extent;
  // A scalar is never summarised; otherwise only tensors of more than 1000 elements are.
  const bool summarise = !shape.empty() && count > kSummaryThreshold;

  const std::vector<uint64_t> indices = collect_printed(shape, summarise);
  std::vector<double> values;
  values.reserve(indices.size());
  for (uint64_t index : indices) values.push_back(reader(index));

  std::vector<std::string> texts = format_elements(values, dtype);
  std::string body = render(shape, summarise, texts);

  const std::string suffix = fmt::format("dtype={})", dtype_name(dtype));
  size_t newline = body.rfind('\n');
  // The length of the body's last line; a one-line body also counts the "Tensor(" before it.
  size_t last_line =
      newline == std::string::npos ? body.size() + kIndent : body.size() - newline - 1;
  // The 2 is the ", " before the suffix. Past 75 columns the suffix moves to a new line indented
  // to the width of "Tensor(".
  if (last_line + suffix.size() + 2 > kLineWidth) {
    return "Tensor(" + body + ",\n" + std::string(kIndent, ' ') + suffix;
  }
  return "Tensor(" + body + ", " + suffix;
}

std::string tensor_repr(const tensor_ir::DynamicTensor& tensor) {
  const tensor_ir::HostTensorStorage& storage = tensor.storage();
  // Each printed element is read from storage by its flat row-major index.
  return tensor_repr(tensor.shape(), tensor.dtype(),
                     [&storage](uint64_t index) { return storage.get(index); });
}

}  // namespace karvel::repr
