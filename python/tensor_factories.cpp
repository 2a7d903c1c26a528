// Static factories, random keys and tensors, and the host optimizer updates
// of `Tensor`: argument conversion over the core bodies (core/tensor/factories).

#include <optional>
#include <vector>

#include "dtype.h"
#include "tensor.h"
#include "tensor/factories.h"
#include "tensor_methods.h"

namespace karvel::python {

// The six Adam hyperparameters: exactly a tuple of six numbers.
struct AdamHyperparameters {
  // Filled in the order the converter below reads them: learning rate, beta1, beta2, epsilon, c1,
  // c2. The whole array is handed to tensor::adam_update as one argument.
  double values[6];
};

}  // namespace karvel::python

namespace karvel::binding {
template <>
struct Converter<python::AdamHyperparameters> {
  // Lets a bound method declare AdamHyperparameters as a parameter type. Only a real tuple passes
  // the first check, so a list of six numbers is rejected. Each entry goes through to_double, so a
  // non-numeric entry fails during the loop.
  static python::AdamHyperparameters convert(PyObject* object) {
    if (!PyTuple_Check(object)) throw_conversion_error(object, "tuple");
    // The size is checked before the loop so PyTuple_GET_ITEM, which does no bounds check, never
    // reads past the tuple. A tuple of five or seven numbers raises TypeError here.
    if (PyTuple_GET_SIZE(object) != 6) {
      throw Error::with_message(PyExc_TypeError,
                                "expected a tuple of six numbers (learning rate, beta1, beta2, "
                                "epsilon, c1, c2)");
    }
    python::AdamHyperparameters result{};
    for (Py_ssize_t i = 0; i < 6; ++i) result.values[i] = to_double(PyTuple_GET_ITEM(object, i));
    return result;
  }
};
}  // namespace karvel::binding

namespace karvel::python {
namespace {

using binding::Object;
using tensor::Shape;

// zeros and ones are full with a fixed fill value of 0.0 or 1.0. The shape is moved into the core
// call, not copied.
PyTensor zeros(Shape shape) {
  return tensor::full(std::move(shape), 0.0);
}
PyTensor ones(Shape shape) {
  return tensor::full(std::move(shape), 1.0);
}
PyTensor full(Shape shape, double value) {
  return tensor::full(std::move(shape), value);
}
// An absent cols stays empty and is passed on unchanged, so tensor::eye decides the column count.
PyTensor eye(uint64_t rows, std::optional<uint64_t> cols) {
  return tensor::eye(rows, cols);
}
PyTensor arange(double start, double stop, double step) {
  return tensor::arange(start, stop, step);
}
PyTensor linspace(double start, double stop, uint64_t num) {
  return tensor::linspace(start, stop, num);
}

std::vector<uint64_t> split_key(uint64_t key, uint64_t count) {
  return tensor::split_key(key, count);
}
uint64_t fold_in_key(uint64_t key, uint64_t data) {
  return tensor::fold_in_key(key, data);
}
PyTensor random_normal(Shape shape, uint64_t key, double mean, double stddev) {
  return tensor::random_normal(std::move(shape), key, mean, stddev);
}
// A null dtype, which is the Python default None, leaves chosen empty. The core body then uses its
// own default, which the docstring gives as float64.
PyTensor random_uniform(Shape shape, uint64_t key, double minval, double maxval,
                        const PyDType* dtype) {
  std::optional<tensor_ir::TensorDType> chosen;
  if (dtype) chosen = dtype->dtype();
  return tensor::random_uniform(std::move(shape), key, minval, maxval, chosen);
}
PyTensor glorot_normal(Shape shape, uint64_t key) {
  return tensor::glorot_normal(std::move(shape), key);
}

PyTensor sgd_update(const PyTensor& self, const PyTensor& gradient, double rate) {
  return tensor::sgd_update(self, gradient, rate);
}

// The three result tensors are wrapped into owning Objects first, so an exception from a later
// make_tensor still releases the earlier ones. PyTuple_Pack takes its own references, and the
// Objects drop theirs on return.
Object adam_update(const PyTensor& self, const PyTensor& gradient, const PyTensor& first,
                   const PyTensor& second, AdamHyperparameters hyperparameters,
                   double weight_decay) {
  tensor::AdamUpdate update =
      tensor::adam_update(self, gradient, first, second, hyperparameters.values, weight_decay);
  Object parameter = make_tensor(std::move(update.parameter));
  Object m = make_tensor(std::move(update.first));
  Object v = make_tensor(std::move(update.second));
  return binding::check(PyTuple_Pack(3, parameter.get(), m.get(), v.get()));
}

}  // namespace

namespace tensor_methods {

// Registers the factories as static methods with no self. The two underscore optimizer updates are
// bound as ordinary methods that take the tensor as self. Each docstring opens with a signature
// line, then "--" and a blank line, the form CPython reads as __text_signature__.
void add_factories(Tables& tables) {
  auto& m = tables.methods;
  m.push_back(binding::static_method<&zeros>("zeros(shape)\n--\n\n"));
  m.push_back(binding::static_method<&ones>("ones(shape)\n--\n\n"));
  m.push_back(binding::static_method<&full>("full(shape, value)\n--\n\n"));
  m.push_back(binding::static_method<&eye>("eye(rows, cols=None)\n--\n\n"));
  m.push_back(binding::static_method<&arange>("arange(start, stop, step=1.0)\n--\n\n"));
  m.push_back(binding::static_method<&linspace>("linspace(start, stop, num)\n--\n\n"));
  m.push_back(binding::static_method<&split_key>("split_key(key, count)\n--\n\n"));
  m.push_back(binding::static_method<&fold_in_key>(
      "fold_in_key(key, data)\n--\n\n"
      "A key derived from `key` and the integer `data` by SplitMix64 mixing,\n"
      "distinct from the keys `split_key(key, count)` returns."));
  m.push_back(binding::static_method<&random_normal>(
      "random_normal(shape, key, mean=0.0, stddev=1.0)\n--\n\n"));
  m.push_back(binding::static_method<&random_uniform>(
      "random_uniform(shape, key, minval=0.0, maxval=1.0, dtype=None)\n--\n\n"
      "Uniform samples of `dtype` (default `float64`) in `[minval, maxval)`\n"
      "from the SplitMix64 stream seeded by `key`, one stream output per\n"
      "element: its top 53 bits give `k * 2^-53` in `[0, 1)`, scaled to the\n"
      "interval. Rounding the scaled value, or narrowing it to `float32`,\n"
      "can land on `maxval` (or below `minval`), so each sample is clamped\n"
      "to the representable values of `dtype` inside the interval."));
  m.push_back(binding::static_method<&glorot_normal>("glorot_normal(shape, key)\n--\n\n"));
  m.push_back(binding::method<&sgd_update>(
      "_sgd_update($self, gradient, rate)\n--\n\n"
      "Pure host SGD leaf update with one final rounding and owned output."));
  m.push_back(binding::method<&adam_update>(
      "_adam_update($self, gradient, first, second, hyperparameters, weight_decay=0.0)\n--\n\n"
      "Pure host Adam leaf update: the parameter and the float64 moment buffers\n"
      "are kept apart, the arithmetic follows the operation order of the eager\n"
      "expression, and the parameter is rounded once to its own dtype. A nonzero\n"
      "`weight_decay` gives AdamW's decoupled decay (the step becomes\n"
      "`learning_rate * (delta + weight_decay * parameter)`, with the parameter\n"
      "before the update); a zero `weight_decay` keeps the Adam expression exactly,\n"
      "also for infinite parameters, where 0 * inf would otherwise bring in a NaN."));
}

}  // namespace tensor_methods
}  // namespace karvel::python
