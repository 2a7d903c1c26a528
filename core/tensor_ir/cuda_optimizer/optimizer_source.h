#pragma once
// The device optimizer kernels that every CUDA program carries, and the
// generator of their update formulas. The Adam element update is written once
// over an arithmetic (`AdamArith`): over float64 numbers it is the host
// update, over CUDA C text (`CudaSourceArith`) it prints the kernel
// statements, so both follow the same order of operations.

#include <cstdint>
#include <string>
#include <string_view>

namespace karvel::tensor_ir::optimizer {

// The per-step constants of one Adam update, in the arithmetic's value type.
template <typename V>
struct AdamCoefficients {
  V learning_rate;
  V beta1;
  V beta2;
  V one_minus_beta1;
  V one_minus_beta2;
  V epsilon;
  V correction1;  // 1 - beta1^t
  V correction2;  // 1 - beta2^t
  V weight_decay;
};

// The updated parameter and moments of one element.
template <typename V>
struct AdamUpdate {
  V parameter;
  V first;
  V second;
};

// The Adam element update over an arithmetic A (add, sub, mul, div, sqrt,
// one, bind, decay). `plain`: Adam with 1 - beta formed from the betas and no
// decay; otherwise the decoupled form with the caller's 1 - beta values and
// the decay term only when the weight decay is not zero.
template <typename A, typename V>
AdamUpdate<V> adam_update(A& a, const AdamCoefficients<V>& c, bool plain, const V& p, const V& g,
                          const V& m, const V& v) {
  if (plain) {
    V first = a.bind("first", a.add(a.mul(c.beta1, m), a.mul(a.sub(a.one(), c.beta1), g)));
    V second =
        a.bind("second", a.add(a.mul(c.beta2, v), a.mul(a.mul(a.sub(a.one(), c.beta2), g), g)));
    V parameter = a.sub(p, a.div(a.mul(c.learning_rate, a.div(first, c.correction1)),
                                 a.add(a.sqrt(a.div(second, c.correction2)), c.epsilon)));
    return {parameter, first, second};
  }
  V first = a.bind("first", a.add(a.mul(m, c.beta1), a.mul(g, c.one_minus_beta1)));
  V second = a.bind("second", a.add(a.mul(v, c.beta2), a.mul(a.mul(g, g), c.one_minus_beta2)));
  V delta = a.bind("delta", a.div(a.div(first, c.correction1),
                                  a.add(a.sqrt(a.div(second, c.correction2)), c.epsilon)));
  delta = a.decay(delta, c.weight_decay, p);
  V parameter = a.sub(p, a.mul(delta, c.learning_rate));
  return {parameter, first, second};
}

// The arithmetic over CUDA C expression texts.
class CudaSourceArith {
 public:
  std::string add(const std::string& a, const std::string& b) const;
  std::string sub(const std::string& a, const std::string& b) const;
  std::string mul(const std::string& a, const std::string& b) const;
  std::string div(const std::string& a, const std::string& b) const;
  std::string sqrt(const std::string& a) const;
  std::string one() const;
  // Declares `name` = value in the statements and stands for it.
  std::string bind(std::string_view name, const std::string& value);
  // "if (weight_decay != 0.0f) v = (v + (weight_decay * p));"
  std::string decay(const std::string& value, const std::string& weight_decay,
                    const std::string& parameter);
  // The coefficients as the kernel parameter names of the same fields.
  static AdamCoefficients<std::string> coefficients();

  const std::string& statements() const { return statements_; }

 private:
  std::string statements_;
};

struct CudaAdamSource {
  std::string statements;  // one declaration per line, each ending in a newline
  std::string parameter;
  std::string first;
  std::string second;
};

// (parameter - (gradient * learning_rate))
std::string cuda_sgd_update(std::string_view parameter, std::string_view gradient);
CudaAdamSource cuda_adam_update(bool plain, std::string_view parameter, std::string_view gradient,
                                std::string_view first_moment, std::string_view second_moment);

// The optimizer kernels: karvel_sgd, karvel_adam, karvel_global_norm_combine,
// karvel_global_norm_partials, karvel_global_norm_reduce, karvel_device_sgd,
// karvel_device_adam. Built once per process.
const std::string& cuda_optimizer_source();

// Blocks of the partials kernel for `count` elements: ceil(count / 256), at most 256.
uint64_t global_norm_blocks(uint64_t count);

struct CudaLaunchConfig {
  uint32_t grid[3];
  uint32_t block[3];
  uint32_t shared_bytes;
};
// "CUDA global-norm block count exceeds u32"
CudaLaunchConfig reduction_config(uint64_t blocks);

}  // namespace karvel::tensor_ir::optimizer
