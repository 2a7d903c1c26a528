#include "support/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace karvel::text {
namespace {

struct CodePointRange {
  uint32_t lo, hi;
};
#include "support/unicode_tables.inc"

bool needs_escape(uint32_t cp) {
  // Binary search over the sorted, disjoint ranges.
  size_t lo = 0, hi = std::size(kEscapedRanges);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kEscapedRanges[mid].hi < cp) {
      lo = mid + 1;
    } else if (kEscapedRanges[mid].lo > cp) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, 0 when malformed.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Splits the shortest round-trip representation into its digits and decimal
// exponent: value = 0.d1d2d3... * 10^point.
void shortest_digits(double magnitude, std::string& digits, int& point) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  size_t e = sci.find('e');
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  digits.clear();
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  point = exponent + 1;
}

std::string positional(const std::string& digits, int point) {
  std::string out;
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

template <typename T>
std::string join(std::span<const T> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += fmt::to_string(values[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < name.size();) {
    uint32_t cp;
    size_t len = decode_utf8(name, i, cp);
    if (len == 0) {
      // Not text at all: show the byte rather than pass it through.
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (needs_escape(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
        } else {
          out.append(name.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string list(std::span<const uint64_t> values) {
  return join(values);
}
std::string list(std::span<const int64_t> values) {
  return join(values);
}

std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0";
  std::string digits;
  int point;
  shortest_digits(std::fabs(value), digits, point);
  return sign + positional(digits, point);
}

std::string float_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(value) ? "-" : "";
  double magnitude = std::fabs(value);
  if (magnitude == 0) return sign + "0.0";
  std::string digits;
  int point;
  shortest_digits(magnitude, digits, point);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    std::string out = positional(digits, point);
    if (out.find('.') == std::string::npos) out += ".0";
    return sign + out;
  }
  std::string mantissa = digits.substr(0, 1);
  if (digits.size() > 1) mantissa += "." + digits.substr(1);
  return fmt::format("{}{}e{}", sign, mantissa, point - 1);
}

}  // namespace karvel::text
