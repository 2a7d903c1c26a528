#include "tensor_ir/linalg/linalg_kind.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"

namespace karvel::tensor_ir {

LinalgKind linalg_kind_from_name(std::string_view name) {
  for (int code = 0; code < kLinalgKindCount; ++code) {
    auto kind = static_cast<LinalgKind>(code);
    if (linalg_name(kind) == name) return kind;
  }
  throw Error(fmt::format("unknown linalg kind {}", text::quoted(name)));
}

Shape linalg_output_shape(LinalgKind kind, std::span<const uint64_t> input) {
  if (input.size() < 2) {
    throw Error(fmt::format("{} requires a stack of matrices [..., m, n], got {}",
                            linalg_name(kind), text::shape(input)));
  }
  uint64_t m = input[input.size() - 2];
  uint64_t n = input[input.size() - 1];
  uint64_t k = std::min(m, n);
  bool square_kind = kind == LinalgKind::DetSign || kind == LinalgKind::LogAbsDet ||
                     kind == LinalgKind::EighValues || kind == LinalgKind::EighVectors;
  if (square_kind && m != n) {
    throw Error(fmt::format("{} requires a stack of square matrices [..., n, n], got {}",
                            linalg_name(kind), text::shape(input)));
  }
  Shape out(input.begin(), input.end() - 2);
  switch (kind) {
    case LinalgKind::DetSign:
    case LinalgKind::LogAbsDet:
      break;
    case LinalgKind::EighValues:
      out.push_back(n);
      break;
    case LinalgKind::EighVectors:
    case LinalgKind::SvdVhFull:
      out.insert(out.end(), {n, n});
      break;
    case LinalgKind::QrQ:
    case LinalgKind::SvdU:
      out.insert(out.end(), {m, k});
      break;
    case LinalgKind::QrR:
    case LinalgKind::SvdVh:
      out.insert(out.end(), {k, n});
      break;
    case LinalgKind::QrQComplete:
    case LinalgKind::SvdUFull:
      out.insert(out.end(), {m, m});
      break;
    case LinalgKind::SvdS:
      out.push_back(k);
      break;
  }
  return out;
}

}  // namespace karvel::tensor_ir
