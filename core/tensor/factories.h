#pragma once
// Tensors made from a description instead of data: the static factories and
// the random draws of `Tensor`. Every result is a new, strong, contiguous
// tensor; each failing call throws karvel::Error with its message, checking
// its arguments before it allocates.

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/py_tensor.h"

namespace karvel::tensor {

// Every element equal to `value` (+0.0 from zeroed memory), float64.
PyTensor full(Shape shape, double value);
// "eye rows must be positive", "eye cols must be positive", "eye element count overflows usize".
PyTensor eye(uint64_t rows, std::optional<uint64_t> cols);
// Running sums of `step` from `start` while they stay before `stop`.
PyTensor arange(double start, double stop, double step);
// Element i is ((i * (stop - start)) / (num - 1)) + start; num 1 gives [start].
PyTensor linspace(double start, double stop, uint64_t num);

// ---- keys and random tensors: SplitMix64 streams ----

// The SplitMix64 output function.
uint64_t splitmix_mix(uint64_t z);
// Output n (from 1) of the stream whose state starts at `key`.
inline uint64_t stream_output(uint64_t key, uint64_t n) {
  return splitmix_mix(key + n * 0x9e3779b97f4a7c15ULL);
}

// "split_key count must be positive".
std::vector<uint64_t> split_key(uint64_t key, uint64_t count);
uint64_t fold_in_key(uint64_t key, uint64_t data);
PyTensor random_normal(Shape shape, uint64_t key, double mean, double stddev);
PyTensor random_uniform(Shape shape, uint64_t key, double minval, double maxval,
                        std::optional<TensorDType> dtype);
PyTensor glorot_normal(Shape shape, uint64_t key);

// ---- host optimizer updates ----

// p - g * rate, rounded once to the parameter's dtype.
PyTensor sgd_update(const PyTensor& parameter, const PyTensor& gradient, double rate);

struct AdamUpdate {
  PyTensor parameter;
  PyTensor first;
  PyTensor second;
};
// One AdamW leaf step; hyperparameters are (lr, beta1, beta2, epsilon, c1,
// c2). Throws TypeError "Adam update requires floating-point Tensors" and
// Error for shapes, zero corrections and a zero denominator.
AdamUpdate adam_update(const PyTensor& parameter, const PyTensor& gradient, const PyTensor& first,
                       const PyTensor& second, const double (&hyperparameters)[6],
                       double weight_decay);

}  // namespace karvel::tensor
