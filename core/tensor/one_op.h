#pragma once
// The graph road of eager operations: the operation is recorded, by the same
// recorders that trace Python functions, into a private graph whose only
// sources are constants holding the operands, and that graph is evaluated on
// the host. An eager result therefore has the dtype, weak flag, value and
// error message of the same operation in a traced function.
//
// The private graph is reachable only from the current call, so it never
// joins a trace in progress, and it is freed on every path.

#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>

#include "tensor/py_tensor.h"
#include "tensor_trace/tensor_trace.h"

namespace karvel::tensor {

using tensor_trace::TraceTensor;

// A borrowed reference to the recording step: a callable from the operand
// tracers (in operand order) to the output tracer.
class Recorder {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Recorder> &&
                                              std::is_invocable_r_v<TraceTensor, const F&,
                                                                    std::span<const TraceTensor>>>>
  Recorder(const F& f) noexcept  // NOLINT(google-explicit-constructor)
      : object_(&f), call_([](const void* o, std::span<const TraceTensor> tracers) {
          return TraceTensor((*static_cast<const F*>(o))(tracers));
        }) {}
  TraceTensor operator()(std::span<const TraceTensor> tracers) const {
    return call_(object_, tracers);
  }

 private:
  const void* object_;
  TraceTensor (*call_)(const void*, std::span<const TraceTensor>);
};

// Converts the operands into constants of a fresh graph (storage shared, weak
// flag carried), records with `record` and evaluates its output. The result
// takes the evaluated value and the output node's weak flag. Throws the
// messages of the recorder and of the evaluation.
PyTensor evaluate_eager_all(std::span<const PyTensor* const> operands, Recorder record);

inline PyTensor evaluate_eager_all(std::initializer_list<const PyTensor*> operands,
                                   Recorder record) {
  return evaluate_eager_all(std::span<const PyTensor* const>(operands.begin(), operands.size()),
                            record);
}

// The fixed-arity forms: `f` takes the N operand tracers.
template <class F>
PyTensor evaluate_eager(const PyTensor& x, const F& f) {
  return evaluate_eager_all({&x}, [&](std::span<const TraceTensor> t) { return f(t[0]); });
}
template <class F>
PyTensor evaluate_eager(const PyTensor& x, const PyTensor& y, const F& f) {
  return evaluate_eager_all({&x, &y},
                            [&](std::span<const TraceTensor> t) { return f(t[0], t[1]); });
}
template <class F>
PyTensor evaluate_eager(const PyTensor& x, const PyTensor& y, const PyTensor& z, const F& f) {
  return evaluate_eager_all({&x, &y, &z},
                            [&](std::span<const TraceTensor> t) { return f(t[0], t[1], t[2]); });
}

}  // namespace karvel::tensor
