// The float64 rewrite of generated CUDA C: one pass over the tokens after
// three literal replacements. It knows the single-precision vocabulary the
// generators use and refuses the other single-precision names it recognises,
// so a new generator cannot slip a float-only construct into a float64 program.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "support/error.h"
#include "tensor_ir/cuda_real/cuda_real.h"

namespace karvel::tensor_ir::cuda {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLiterals{{
    {"__int_as_float(0x7fc00000)", "__longlong_as_double(0x7ff8000000000000LL)"},
    {"__int_as_float(0x7f800000)", "__longlong_as_double(0x7ff0000000000000LL)"},
    {"3.4028234663852886e38f", "1.7976931348623157e308"},
}};

// Byte-sorted, so a binary search finds a name.
constexpr std::array<std::string_view, 62> kMathNames{
    "acosf",      "acoshf",     "asinf",      "asinhf",   "atan2f",      "atanf",   "atanhf",
    "cbrtf",      "ceilf",      "copysignf",  "cosf",     "coshf",       "cospif",  "erfcf",
    "erfcinvf",   "erfcxf",     "erff",       "erfinvf",  "exp10f",      "exp2f",   "expf",
    "expm1f",     "fabsf",      "fdimf",      "floorf",   "fmaf",        "fmaxf",   "fminf",
    "fmodf",      "frexpf",     "hypotf",     "ilogbf",   "ldexpf",      "lgammaf", "llrintf",
    "llroundf",   "log10f",     "log1pf",     "log2f",    "logbf",       "logf",    "lrintf",
    "lroundf",    "nearbyintf", "nextafterf", "normcdff", "normcdfinvf", "powf",    "rcbrtf",
    "remainderf", "rintf",      "roundf",     "rsqrtf",   "sincosf",     "sinf",    "sinhf",
    "sinpif",     "sqrtf",      "tanf",       "tanhf",    "tgammaf",     "truncf",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRounding{{
    {"__fadd_", "__dadd_"},
    {"__fsub_", "__dsub_"},
    {"__fmul_", "__dmul_"},
    {"__fdiv_", "__ddiv_"},
    {"__fsqrt_", "__dsqrt_"},
    {"__frcp_", "__drcp_"},
    {"__fmaf_", "__fma_"},
}};

constexpr std::array<std::string_view, 9> kFastIntrinsics{
    "__expf", "__logf", "__sinf", "__cosf", "__tanf", "__powf", "__log2f", "__exp10f", "__log10f",
};

constexpr std::array<std::string_view, 11> kRefused{
    "FLT_MAX",        "FLT_MIN",         "FLT_EPSILON",     "CUDART_INF_F",
    "CUDART_NAN_F",   "__saturatef",     "__fdividef",      "__int_as_float",
    "__float_as_int", "__uint_as_float", "__float_as_uint",
};

constexpr std::array<std::string_view, 5> kRefusedPrefixes{
    "__float2", "__int2float", "__uint2float", "__ll2float", "__ull2float",
};

constexpr std::string_view kAtomicAddFallback =
    "#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ < 600\n"
    "__device__ double atomicAdd(double* address, double value) {\n"
    "unsigned long long* bits = (unsigned long long*)address;\n"
    "unsigned long long old = *bits, assumed;\n"
    "do {\n"
    "assumed = old;\n"
    "old = atomicCAS(bits, assumed, __double_as_longlong(value + __longlong_as_double(assumed)));\n"
    "} while (assumed != old);\n"
    "return __longlong_as_double(old);\n"
    "}\n"
    "#endif\n";

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_word(char c) {
  return is_letter(c) || is_digit(c) || c == '_';
}

bool refused(std::string_view id) {
  if (std::find(kRefused.begin(), kRefused.end(), id) != kRefused.end()) return true;
  for (std::string_view prefix : kRefusedPrefixes) {
    if (id.starts_with(prefix)) return true;
  }
  // The vector types and their constructors (float2, make_float4, ...).
  return (id.starts_with("float") || id.starts_with("make_float")) && is_digit(id.back());
}

void rewrite_identifier(std::string_view id, std::string& out) {
  if (id == "float") {
    out += "double";
    return;
  }
  if (std::binary_search(kMathNames.begin(), kMathNames.end(), id)) {
    out += id.substr(0, id.size() - 1);
    return;
  }
  for (auto [single, twin] : kRounding) {
    if (id.starts_with(single) && id.size() == single.size() + 2) {
      std::string_view mode = id.substr(single.size());
      if (mode == "rn" || mode == "rz" || mode == "ru" || mode == "rd") {
        out += twin;
        out += mode;
        return;
      }
    }
  }
  if (std::find(kFastIntrinsics.begin(), kFastIntrinsics.end(), id) != kFastIntrinsics.end()) {
    out += id.substr(2, id.size() - 3);
    return;
  }
  if (refused(id)) {
    throw Error(fmt::format(
        "CUDA float64 lowering cannot rewrite the single-precision identifier \"{}\" of a "
        "generated kernel",
        id));
  }
  out += id;
}

}  // namespace

std::string cuda_float64_source(std::string text) {
  for (auto [single, twin] : kLiterals) {
    for (size_t at = text.find(single); at != std::string::npos;
         at = text.find(single, at + twin.size())) {
      text.replace(at, single.size(), twin);
    }
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    size_t start = i;
    if (c == '"' || c == '\'') {
      ++i;
      while (i < n && text[i] != c) i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, n);
      out.append(text, start, i - start);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      size_t end = text.find('\n', i);
      i = end == std::string::npos ? n : end;
      out.append(text, start, i - start);
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
      out.append(text, start, i - start);
    } else if (is_letter(c) || c == '_') {
      while (i < n && is_word(text[i])) ++i;
      rewrite_identifier(std::string_view(text).substr(start, i - start), out);
    } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(text[i + 1]))) {
      bool hex = c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X');
      while (i < n) {
        char d = text[i];
        if (is_letter(d) || is_digit(d) || d == '.') {
          ++i;
        } else if (!hex && (d == '+' || d == '-') && (text[i - 1] == 'e' || text[i - 1] == 'E')) {
          ++i;
        } else {
          break;
        }
      }
      std::string_view number = std::string_view(text).substr(start, i - start);
      if (!hex && (number.back() == 'f' || number.back() == 'F')) number.remove_suffix(1);
      out += number;
    } else {
      out += c;
      ++i;
    }
  }
  if (out.find("atomicAdd(") != std::string::npos) out.insert(0, kAtomicAddFallback);
  return out;
}

}  // namespace karvel::tensor_ir::cuda
