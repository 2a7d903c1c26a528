#pragma once
// The text rules shared by every message, listing and repr: quoted names,
// shapes and float64 values. One helper per rule so that every caller writes
// the same bytes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace karvel::text {

// A name in quoted form: between double quotes, with \0 \t \n \r \\ \" escaped
// and every non-printable or grapheme-extending character written as
// \u{hex} (lower-case, no leading zeros). A single quote is written plainly.
std::string quoted(std::string_view name);

// A shape as "[2, 3]"; a scalar as "[]". Any list of integers prints the same way.
std::string list(std::span<const uint64_t> values);
std::string list(std::span<const int64_t> values);
inline std::string shape(std::span<const uint64_t> extents) {
  return list(extents);
}

// The shortest decimal that reads back to the same float64, positional (never
// an exponent), without a fraction when integral: "2", "0.5", "0.0000001",
// "-0", "NaN", "inf", "-inf".
std::string float_text(double value);

// The debug form of a float64: the shortest round-trip digits, always with a
// fraction or an exponent: "2.0", "0.5", "1e-7", "1e16", "NaN", "inf", "-inf".
// Magnitudes from 1e-4 up to (not including) 1e16 are positional.
std::string float_debug(double value);

}  // namespace karvel::text
