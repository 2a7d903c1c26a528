#include "optim/adam_element.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "tensor_ir/elementwise/wide_lanes.h"

#if KARVEL_HOST_WIDE_LANES
#include <immintrin.h>
#endif

namespace karvel::device_optimizer {

namespace {

// The element update runs on one element or on a vector of them, in
// functions compiled for different instruction sets. A vector wider than 16
// bytes never passes by value between functions: the baseline passes it in
// memory and AVX in a register, so a call that is not inlined (as in an
// unoptimised build) between two forms would garble it. The helpers take
// vectors by reference, and are inlined besides.
typedef double Lanes2 __attribute__((vector_size(16)));

// Square roots of every lane, in place; the vector instructions round each
// lane exactly as the scalar square root does (IEEE, correctly rounded), NaNs
// included. The wide ones are compiled for their own instruction set, which
// rules out always_inline (the formula is compiled for the baseline before
// it is inlined); the flattened function of their form inlines them.
inline void lane_sqrt(double& x) {
  x = std::sqrt(x);
}

#if KARVEL_HOST_WIDE_LANES
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

inline void lane_sqrt(Lanes2& x) {
  x = _mm_sqrt_pd(x);
}
__attribute__((target("avx2"))) inline void lane_sqrt(Lanes4& x) {
  x = _mm256_sqrt_pd(x);
}
__attribute__((target("avx512f"))) inline void lane_sqrt(Lanes8& x) {
#if defined(__clang__)
  x = _mm512_sqrt_pd(x);
#else
  // _mm512_sqrt_pd with every lane selected; the unselected-lane source is x
  // itself rather than the undefined value g++ warns about.
  x = __builtin_ia32_sqrtpd512_mask(x, x, static_cast<__mmask8>(0xff), _MM_FROUND_CUR_DIRECTION);
#endif
}
#endif

template <class T>
struct Lane {
  T parameter;
  T first;
  T second;
  T denominator;
};

// The element update, for one element (T = double) or for a vector of
// elements, each lane taking exactly the scalar operations in the scalar
// order: a scalar operand of a vector operation is the same scalar in every
// lane.
template <class T>
__attribute__((always_inline)) inline void formula(Lane<T>& out, const AdamCoefficients& c,
                                                   bool plain, const T& p, const T& g, const T& m,
                                                   const T& v) {
  if (plain) {
    out.first = c.beta1 * m + (1.0 - c.beta1) * g;
    out.second = c.beta2 * v + ((1.0 - c.beta2) * g) * g;
    out.denominator = out.second / c.correction2;
    lane_sqrt(out.denominator);
    out.denominator = out.denominator + c.epsilon;
    out.parameter = p - (c.learning_rate * (out.first / c.correction1)) / out.denominator;
  } else {
    out.first = c.beta1 * m + c.one_minus_beta1 * g;
    out.second = c.beta2 * v + c.one_minus_beta2 * (g * g);
    out.denominator = out.second / c.correction2;
    lane_sqrt(out.denominator);
    out.denominator = out.denominator + c.epsilon;
    T step = (out.first / c.correction1) / out.denominator;
    if (c.weight_decay != 0.0) step = c.weight_decay * p + step;  // NaN counts as nonzero
    out.parameter = p - step * c.learning_rate;
  }
}

// W lanes of a double or float run, widened to float64.
template <class V, int W, class T>
__attribute__((always_inline)) inline void load_lanes(V& v, const T* p) {
  if constexpr (std::is_same_v<T, double>) {
    std::memcpy(&v, p, sizeof(V));
  } else {
    typedef float Narrow __attribute__((vector_size(sizeof(float) * W)));
    Narrow n;
    std::memcpy(&n, p, sizeof(Narrow));
    v = __builtin_convertvector(n, V);
  }
}

// W float64 lanes stored in the run's type, each rounded once.
template <class V, int W, class T>
__attribute__((always_inline)) inline void store_lanes(T* p, const V& v) {
  if constexpr (std::is_same_v<T, double>) {
    std::memcpy(p, &v, sizeof(V));
  } else {
    typedef float Narrow __attribute__((vector_size(sizeof(float) * W)));
    const Narrow n = __builtin_convertvector(v, Narrow);
    std::memcpy(p, &n, sizeof(Narrow));
  }
}

template <class V, int W, class P, class G>
__attribute__((always_inline)) inline bool elements(const AdamCoefficients& c, bool plain,
                                                    AdamRunOf<P, G> run) {
  bool zero = false;
  uint64_t i = 0;
  if constexpr (W > 1) {
    for (; i + W <= run.count; i += W) {
      V p;
      V g;
      V m;
      V v;
      load_lanes<V, W>(p, run.parameter + i);
      load_lanes<V, W>(g, run.gradient + i);
      load_lanes<V, W>(m, run.first + i);
      load_lanes<V, W>(v, run.second + i);
      Lane<V> e;
      formula<V>(e, c, plain, p, g, m, v);
      store_lanes<V, W>(run.new_parameter + i, e.parameter);
      store_lanes<V, W>(run.new_first + i, e.first);
      store_lanes<V, W>(run.new_second + i, e.second);
      const auto is_zero = e.denominator == 0.0;
      for (int l = 0; l < W; ++l) zero |= is_zero[l] != 0;
    }
  }
  for (; i < run.count; ++i) {
    Lane<double> e;
    formula<double>(e, c, plain, static_cast<double>(run.parameter[i]),
                    static_cast<double>(run.gradient[i]), run.first[i], run.second[i]);
    run.new_parameter[i] = static_cast<P>(e.parameter);
    run.new_first[i] = e.first;
    run.new_second[i] = e.second;
    zero |= e.denominator == 0.0;
  }
  return zero;
}

#if KARVEL_HOST_WIDE_LANES
template <class P, class G>
__attribute__((flatten)) KARVEL_WIDE_TARGET bool wide_elements(const AdamCoefficients& c,
                                                               bool plain, AdamRunOf<P, G> run) {
  return elements<Lanes4, 4>(c, plain, run);
}
template <class P, class G>
__attribute__((flatten)) KARVEL_WIDE512_TARGET bool wide512_elements(const AdamCoefficients& c,
                                                                     bool plain,
                                                                     AdamRunOf<P, G> run) {
  return elements<Lanes8, 8>(c, plain, run);
}
#endif

}  // namespace

AdamElement adam_element(const AdamCoefficients& c, bool& division_by_zero, bool plain, double p,
                         double g, double m, double v) {
  Lane<double> e;
  formula<double>(e, c, plain, p, g, m, v);
  division_by_zero =
      division_by_zero || c.correction1 == 0.0 || c.correction2 == 0.0 || e.denominator == 0.0;
  return {e.parameter, e.first, e.second};
}

template <class P, class G>
bool adam_elements(const AdamCoefficients& c, bool plain, AdamRunOf<P, G> run) {
  bool zero = false;
  switch (tensor_ir::host_lane_form()) {
#if KARVEL_HOST_WIDE_LANES
    case tensor_ir::HostLaneForm::Avx512:
      zero = wide512_elements(c, plain, run);
      break;
    case tensor_ir::HostLaneForm::Avx2:
      zero = wide_elements(c, plain, run);
      break;
#endif
    default:
      zero = elements<Lanes2, 2>(c, plain, run);
      break;
  }
  return zero || c.correction1 == 0.0 || c.correction2 == 0.0;
}

template bool adam_elements(const AdamCoefficients&, bool, AdamRunOf<double, double>);
template bool adam_elements(const AdamCoefficients&, bool, AdamRunOf<double, float>);
template bool adam_elements(const AdamCoefficients&, bool, AdamRunOf<float, double>);
template bool adam_elements(const AdamCoefficients&, bool, AdamRunOf<float, float>);

}  // namespace karvel::device_optimizer
