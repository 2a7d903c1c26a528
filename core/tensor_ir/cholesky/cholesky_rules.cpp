#include "tensor_ir/cholesky/cholesky_rules.h"

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/tensor_ir.h"

namespace karvel::tensor_ir::cholesky {
namespace {

// v + d*e1 + e*e2 + h*e1*e2 with e1^2 = e2^2 = 0: a value with two directional
// derivatives and their mixed second-order term, in the primal's precision.
// A float32 primal computes in float itself: every product, quotient, sum,
// difference and square root is then one float32 operation, which is the
// float64 operation rounded once to float32. Rounding float64 results through
// casts instead is not safe: an optimiser that packs two such products into
// one vector operation has been seen to drop the narrowing casts.
template <class T>
struct Jet {
  T v = 0;
  T d = 0;
  T e = 0;
  T h = 0;
};

// The Jet operations, each formula in its written order. The operand order at
// every call site is part of the result's bits: the product is not symmetric
// in rounding.
template <class T>
struct JetMath {
  using J = Jet<T>;

  static J add(const J& a, const J& b) { return {a.v + b.v, a.d + b.d, a.e + b.e, a.h + b.h}; }
  static J sub(const J& a, const J& b) { return {a.v - b.v, a.d - b.d, a.e - b.e, a.h - b.h}; }
  static J neg(const J& a) { return {-a.v, -a.d, -a.e, -a.h}; }

  static J mul(const J& a, const J& b) {
    J c;
    c.v = a.v * b.v;
    c.d = a.d * b.v + a.v * b.d;
    c.e = a.e * b.v + a.v * b.e;
    c.h = a.h * b.v + (a.d * b.e + (a.e * b.d + a.v * b.h));
    return c;
  }

  static J divide(const J& a, const J& b) {
    J c;
    c.v = a.v / b.v;
    c.d = (a.d - c.v * b.d) / b.v;
    c.e = (a.e - c.v * b.e) / b.v;
    c.h = (((a.h - c.d * b.e) - c.e * b.d) - c.v * b.h) / b.v;
    return c;
  }

  // The k-th derivative of the square root at x (k = 1, 2, 3), computed in
  // float64 and rounded once to the primal's precision; zero at a zero
  // residual so that a semi-definite matrix gives finite coefficients.
  static T derivative(T x, int k) {
    if (x == 0) return 0;
    if (x < 0) return std::numeric_limits<T>::quiet_NaN();
    double coefficient = k == 1 ? 0.5 : (k == 2 ? -0.25 : 0.375);
    return static_cast<T>(std::pow(static_cast<double>(x), 0.5 - k) * coefficient);
  }

  // The square root (k = 0) or its first derivative (k = 1) carried through the Jet.
  static J root(const J& a, int k) {
    T slope = derivative(a.v, k + 1);
    T curvature = derivative(a.v, k + 2);
    J c;
    if (k == 0) {
      if (a.v == 0) {
        c.v = 0;
      } else if (a.v < 0) {
        c.v = std::numeric_limits<T>::quiet_NaN();
      } else {
        c.v = std::sqrt(a.v);
      }
    } else {
      c.v = derivative(a.v, 1);
    }
    c.d = a.d * slope;
    c.e = a.e * slope;
    c.h = a.h * slope + (a.e * a.d) * curvature;
    return c;
  }
};

// An operand value in the primal precision (a bool primal computes in float64
// on 0.0 and 1.0).
template <class T>
T to_primal(double x, TensorDType primal) {
  if (primal == TensorDType::Bool) return (x != 0.0 || std::isnan(x)) ? 1 : 0;
  return static_cast<T>(x);
}

// One n x n matrix; `operands` hold the matrix's n*n values of every operand.
// Nothing when `check` is set and the factor is not finite.
template <class T>
std::optional<std::vector<double>> rules_matrix(
    CholeskyAdKind kind, const std::vector<std::span<const double>>& operands, uint64_t n,
    TensorDType primal, bool check) {
  using M = JetMath<T>;
  using J = Jet<T>;
  const uint64_t size = n * n;
  auto value = [&](size_t operand, uint64_t i) {
    return to_primal<T>(operands[operand][i], primal);
  };

  std::vector<J> seed(size);
  for (uint64_t i = 0; i < size; ++i) {
    switch (kind) {
      case CholeskyAdKind::Jvp:
      case CholeskyAdKind::VjpJvp:
        seed[i] = {value(0, i), value(1, i), 0, 0};
        break;
      case CholeskyAdKind::Vjp:
        seed[i] = {value(0, i), 0, 0, 0};
        break;
      case CholeskyAdKind::Mixed:
        seed[i] = {value(0, i), value(1, i), value(2, i), value(3, i)};
        break;
    }
  }

  std::vector<J> factor(size);
  std::vector<J> residual(size);
  for (uint64_t r = 0; r < n; ++r) {
    for (uint64_t m = 0; m <= r; ++m) {
      J acc = seed[r * n + m];
      for (uint64_t k = 0; k < m; ++k)
        acc = M::sub(acc, M::mul(factor[m * n + k], factor[r * n + k]));
      residual[r * n + m] = acc;
      factor[r * n + m] = m == r ? M::root(acc, 0) : M::divide(acc, factor[m * n + m]);
    }
  }
  if (check) {
    for (const J& l : factor) {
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
  std::vector<J> cotangent(size);
  for (uint64_t i = 0; i < size; ++i) {
    if (kind == CholeskyAdKind::Vjp) {
      cotangent[i] = {value(1, i), 0, 0, 0};
    } else {
      cotangent[i] = {value(2, i), value(3, i), 0, 0};
    }
  }
  std::vector<J> result(size);
  for (uint64_t i = n; i-- > 0;) {
    for (uint64_t j = i + 1; j-- > 0;) {
      const uint64_t u = i * n + j;
      J r;
      if (j == i) {
        r = M::mul(M::root(residual[u], 1), cotangent[u]);
      } else {
        const J& pivot = factor[j * n + j];
        r = M::divide(cotangent[u], pivot);
        cotangent[j * n + j] =
            M::sub(cotangent[j * n + j], M::mul(M::divide(residual[u], pivot), r));
      }
      result[u] = r;
      J negated = M::neg(r);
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

bool any_non_finite(std::span<const double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return true;
  }
  return false;
}

}  // namespace

DynamicTensor evaluate_with_rules(CholeskyAdKind kind,
                                  std::span<const DynamicTensor* const> operands, bool check) {
  validate(kind, operands);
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
    // Each matrix of a stack is judged on its own: trouble in one sends only
    // that matrix to the reference evaluation.
    bool trouble = false;
    for (size_t o = 0; o < operands.size(); ++o) {
      matrix[o] = values[o].span().subspan(b * size, size);
      trouble = trouble || (check && any_non_finite(matrix[o]));
    }
    if (!trouble) {
      std::optional<std::vector<double>> rules =
          primal.dtype() == TensorDType::F32
              ? rules_matrix<float>(kind, matrix, n, primal.dtype(), check)
              : rules_matrix<double>(kind, matrix, n, primal.dtype(), check);
      if (rules) {
        out.insert(out.end(), rules->begin(), rules->end());
        continue;
      }
    }
    // A non-finite operand or factor: this matrix's value comes from the
    // expansion, over the operands themselves for a rank-2 input and over its
    // own n x n operands, in their own dtypes, for a matrix of a stack.
    std::vector<DynamicTensor> cut;
    std::vector<const DynamicTensor*> cut_refs(operands.begin(), operands.end());
    if (shape.size() > 2) {
      cut.reserve(operands.size());
      for (size_t o = 0; o < operands.size(); ++o) {
        std::vector<double> part(matrix[o].begin(), matrix[o].end());
        cut.push_back(DynamicTensor::from_storage(
            Shape{n, n}, HostTensorStorage::from_f64(std::move(part), operands[o]->dtype())));
        cut_refs[o] = &cut.back();
      }
    }
    DynamicTensor fallback = reference(kind, cut_refs);
    HostElements<double> fallback_values = fallback.data();
    out.insert(out.end(), fallback_values.begin(), fallback_values.end());
  }
  return DynamicTensor(shape, std::move(out)).into_dtype(primal.dtype());
}

DynamicTensor reference(CholeskyAdKind kind, std::span<const DynamicTensor* const> operands) {
  // The node's value through its expansion into primitive operations over
  // one graph input per operand.
  TensorIr graph;
  TensorValueMap inputs;
  std::vector<NodeId> ids;
  ids.reserve(operands.size());
  for (size_t c = 0; c < operands.size(); ++c) {
    std::string name = fmt::format("cholesky_argument_{}", c);
    ids.push_back(graph.input_typed(name, operands[c]->shape(), operands[c]->dtype()));
    inputs.insert_or_assign(std::move(name), *operands[c]);
  }
  NodeId output = graph.expanded_cholesky_ad(ids, kind);
  return graph.evaluate(output, inputs);
}

}  // namespace karvel::tensor_ir::cholesky
