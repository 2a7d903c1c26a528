#include "tensor_ir/cholesky/cholesky_rules.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"

namespace karvel::tensor_ir::cholesky {
namespace {

// v + d*e1 + e*e2 + h*e1*e2 with e1^2 = e2^2 = 0: a value with two directional
// derivatives and their mixed second-order term.
struct Jet {
  double v = 0.0;
  double d = 0.0;
  double e = 0.0;
  double h = 0.0;
};

struct RoundF64 {
  static double apply(double x) { return x; }
};

// Every elementary float64 result of float32 operands, rounded once to
// float32, equals the float32 operation itself (the float64 significand is
// wide enough that the double rounding is innocuous for + - * / and sqrt).
struct RoundF32 {
  static double apply(double x) { return static_cast<double>(static_cast<float>(x)); }
};

// The Jet operations in one primal precision. The operand order at every call
// site is part of the result's bits: the product is not symmetric in rounding.
template <class Round>
struct JetMath {
  static double r(double x) { return Round::apply(x); }

  static Jet add(const Jet& a, const Jet& b) {
    return {r(a.v + b.v), r(a.d + b.d), r(a.e + b.e), r(a.h + b.h)};
  }
  static Jet sub(const Jet& a, const Jet& b) {
    return {r(a.v - b.v), r(a.d - b.d), r(a.e - b.e), r(a.h - b.h)};
  }
  static Jet neg(const Jet& a) { return {-a.v, -a.d, -a.e, -a.h}; }

  static Jet mul(const Jet& a, const Jet& b) {
    Jet c;
    c.v = r(a.v * b.v);
    c.d = r(r(a.d * b.v) + r(a.v * b.d));
    c.e = r(r(a.e * b.v) + r(a.v * b.e));
    c.h = r(r(a.h * b.v) + r(r(a.d * b.e) + r(r(a.e * b.d) + r(a.v * b.h))));
    return c;
  }

  static Jet divide(const Jet& a, const Jet& b) {
    Jet c;
    c.v = r(a.v / b.v);
    c.d = r(r(a.d - r(c.v * b.d)) / b.v);
    c.e = r(r(a.e - r(c.v * b.e)) / b.v);
    c.h = r(r(r(r(a.h - r(c.d * b.e)) - r(c.e * b.d)) - r(c.v * b.h)) / b.v);
    return c;
  }

  // The k-th derivative of the square root at x (k = 1, 2, 3); zero at a
  // zero residual so that a semi-definite matrix gives finite coefficients.
  static double derivative(double x, int k) {
    if (x == 0.0) return 0.0;
    if (x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    double coefficient = k == 1 ? 0.5 : (k == 2 ? -0.25 : 0.375);
    return r(std::pow(x, 0.5 - k) * coefficient);
  }

  // The square root (k = 0) or its first derivative (k = 1) carried through the Jet.
  static Jet root(const Jet& a, int k) {
    double slope = derivative(a.v, k + 1);
    double curvature = derivative(a.v, k + 2);
    Jet c;
    if (k == 0) {
      if (a.v == 0.0) {
        c.v = 0.0;
      } else if (a.v < 0.0) {
        c.v = std::numeric_limits<double>::quiet_NaN();
      } else {
        c.v = r(std::sqrt(a.v));
      }
    } else {
      c.v = derivative(a.v, 1);
    }
    c.d = r(a.d * slope);
    c.e = r(a.e * slope);
    c.h = r(r(a.h * slope) + r(r(a.e * a.d) * curvature));
    return c;
  }
};

// An operand value in the primal precision.
double to_primal(double x, TensorDType primal) {
  switch (primal) {
    case TensorDType::F64:
      return x;
    case TensorDType::F32:
      return RoundF32::apply(x);
    case TensorDType::Bool:
      return (x != 0.0 || std::isnan(x)) ? 1.0 : 0.0;
  }
  return x;
}

// One n x n matrix; `operands` hold the matrix's n*n values of every operand.
// Nothing when `check` is set and the factor is not finite.
template <class Round>
std::optional<std::vector<double>> rules_matrix(
    CholeskyAdKind kind, const std::vector<std::span<const double>>& operands, uint64_t n,
    TensorDType primal, bool check) {
  using M = JetMath<Round>;
  const uint64_t size = n * n;
  auto value = [&](size_t operand, uint64_t i) { return to_primal(operands[operand][i], primal); };

  std::vector<Jet> seed(size);
  for (uint64_t i = 0; i < size; ++i) {
    switch (kind) {
      case CholeskyAdKind::Jvp:
      case CholeskyAdKind::VjpJvp:
        seed[i] = {value(0, i), value(1, i), 0.0, 0.0};
        break;
      case CholeskyAdKind::Vjp:
        seed[i] = {value(0, i), 0.0, 0.0, 0.0};
        break;
      case CholeskyAdKind::Mixed:
        seed[i] = {value(0, i), value(1, i), value(2, i), value(3, i)};
        break;
    }
  }

  std::vector<Jet> factor(size);
  std::vector<Jet> residual(size);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t m = 0; m <= r; ++m) {
      Jet acc = seed[r * n + m];
      for (uint64_t k = 0; k < m; ++k)
        acc = M::sub(acc, M::mul(factor[m * n + k], factor[r * n + k]));
      residual[r * n + m] = acc;
      factor[r * n + m] = m == r ? M::root(acc, 0) : M::divide(acc, factor[m * n + m]);
    }
  }
  if (check) {
    for (const Jet& l : factor) {
      if (!std::isfinite(l.v)) return std::nullopt;
    }
  }

  std::vector<double> out(size, 0.0);
  if (kind == CholeskyAdKind::Jvp || kind == CholeskyAdKind::Mixed) {
    for (uint64_t i = 0; i < size; ++i) {
      out[i] = kind == CholeskyAdKind::Jvp ? factor[i].d : factor[i].h;
    }
    return out;
  }

  // Reverse sweep: the cotangent of each factor entry is pushed back, last
  // entry first, through the step that computed it.
  std::vector<Jet> cotangent(size);
  for (uint64_t i = 0; i < size; ++i) {
    if (kind == CholeskyAdKind::Vjp) {
      cotangent[i] = {value(1, i), 0.0, 0.0, 0.0};
    } else {
      cotangent[i] = {value(2, i), value(3, i), 0.0, 0.0};
    }
  }
  std::vector<Jet> result(size);
  for (uint64_t i = n; i-- > 0;) {
    for (uint64_t j = i + 1; j-- > 0;) {
      const uint64_t u = i * n + j;
      Jet r;
      if (j == i) {
        r = M::mul(M::root(residual[u], 1), cotangent[u]);
      } else {
        const Jet& pivot = factor[j * n + j];
        r = M::divide(cotangent[u], pivot);
        cotangent[j * n + j] =
            M::sub(cotangent[j * n + j], M::mul(M::divide(residual[u], pivot), r));
      }
      result[u] = r;
      Jet negated = M::neg(r);
      for (uint64_t k = j; k-- > 0;) {
        cotangent[i * n + k] = M::add(cotangent[i * n + k], M::mul(factor[j * n + k], negated));
        cotangent[j * n + k] = M::add(cotangent[j * n + k], M::mul(factor[i * n + k], negated));
      }
    }
  }
  for (uint64_t i = 0; i < size; ++i) {
    out[i] = kind == CholeskyAdKind::Vjp ? result[i].v : result[i].d;
  }
  return out;
}

size_t arity(CholeskyAdKind kind) {
  return kind == CholeskyAdKind::Jvp || kind == CholeskyAdKind::Vjp ? 2 : 4;
}

void validate(CholeskyAdKind kind, std::span<const DynamicTensor* const> operands) {
  if (operands.size() != arity(kind)) throw Error("invalid Cholesky derivative arity");
  const Shape& shape = operands[0]->shape();
  for (const DynamicTensor* operand : operands) {
    if (operand->shape() != shape) throw Error("Cholesky derivative operand shape mismatch");
  }
  if (shape.size() < 2 || shape[shape.size() - 1] != shape[shape.size() - 2]) {
    throw Error(
        fmt::format("cholesky reference tracing requires a square unbatched rank-2 "
                    "tensor, got {}",
                    text::shape(shape)));
  }
}

bool any_non_finite(const DynamicTensor& tensor) {
  for (double v : tensor.storage().iter()) {
    if (!std::isfinite(v)) return true;
  }
  return false;
}

}  // namespace

DynamicTensor evaluate_with_rules(CholeskyAdKind kind,
                                  std::span<const DynamicTensor* const> operands, bool check) {
  validate(kind, operands);
  if (check) {
    for (const DynamicTensor* operand : operands) {
      if (any_non_finite(*operand)) return reference(kind, operands);
    }
  }
  const DynamicTensor& primal = *operands[0];
  const Shape& shape = primal.shape();
  const uint64_t n = shape.back();
  const uint64_t size = n * n;
  const uint64_t count = primal.element_count() / size;

  std::vector<HostElements<double>> values;
  values.reserve(operands.size());
  for (const DynamicTensor* operand : operands) values.push_back(operand->data());

  std::vector<double> out;
  out.reserve(primal.element_count());
  std::vector<std::span<const double>> matrix(operands.size());
  for (uint64_t b = 0; b < count; ++b) {
    for (size_t o = 0; o < operands.size(); ++o)
      matrix[o] = values[o].span().subspan(b * size, size);
    std::optional<std::vector<double>> rules =
        primal.dtype() == TensorDType::F32
            ? rules_matrix<RoundF32>(kind, matrix, n, primal.dtype(), check)
            : rules_matrix<RoundF64>(kind, matrix, n, primal.dtype(), check);
    if (rules) {
      out.insert(out.end(), rules->begin(), rules->end());
      continue;
    }
    // This matrix is not positive definite: its value comes from the expansion.
    std::vector<DynamicTensor> cut;
    cut.reserve(operands.size());
    for (size_t o = 0; o < operands.size(); ++o) {
      std::vector<double> part(matrix[o].begin(), matrix[o].end());
      cut.push_back(DynamicTensor::from_storage(
          Shape{n, n}, HostTensorStorage::from_f64(std::move(part), operands[o]->dtype())));
    }
    std::vector<const DynamicTensor*> cut_refs;
    for (const DynamicTensor& t : cut) cut_refs.push_back(&t);
    DynamicTensor fallback = reference(kind, cut_refs);
    HostElements<double> fallback_values = fallback.data();
    out.insert(out.end(), fallback_values.begin(), fallback_values.end());
  }
  return DynamicTensor(shape, std::move(out)).into_dtype(primal.dtype());
}

DynamicTensor reference(CholeskyAdKind kind, std::span<const DynamicTensor* const> operands) {
  // The expansion of a derivative node into primitive operations and the host
  // evaluation of graphs are provided by the differentiation and evaluation
  // subsystems; until they exist this road reports itself unavailable.
  throw Error("Cholesky derivative reference evaluation is not available");
}

}  // namespace karvel::tensor_ir::cholesky
