// MLX training: `TensorMlxAdamOptimizer` and its builders. MLX is not built
// in, so making the MLX Adam plan fails and no optimizer is ever returned;
// every check before that point behaves as on a build with MLX.

#include <fmt/format.h>

#include "compiler.h"
#include "compiler/value_and_grad.h"
#include "compiler_internal.h"
#include "compiler_services.h"
#include "support/error.h"
#include "support/text.h"

namespace karvel::python {
namespace {

using binding::Object;
using compiler::NameSet;

// Wraps a compiled MLX Adam plan as a Python optimizer that keeps its own input bindings between
// calls. Both builders run prepare, which traces the loss and compiles value-and-grad. prepare
// also takes parameter names from the compiled gradients, adds a unit scalar seed under the
// reserved cotangent name and settles which inputs are retained. The builder then makes the Adam
// plan, and make_optimizer moves the names, inputs and plan into the instance. step and loss merge
// any new inputs into the stored map before calling the plan, and parameters reads each named
// parameter back.
struct TensorMlxAdamOptimizer {
  // Taken from the compiled gradients rather than the requested list; parameters and repr both go
  // by this set.
  NameSet parameter_names;
  // The accumulated bindings, seed included; every step or loss call hands the whole map to the
  // plan.
  TensorValueMap inputs;
  compiler::MlxAdamPlan plan;

  static const binding::ClassDef& python_class();
};

// A value replaces an earlier one of the same name, and names not given keep their old values.
// None therefore reuses the last bindings unchanged.
void merge(TensorMlxAdamOptimizer& self, const std::optional<TensorDict>& inputs) {
  if (!inputs) return;
  for (auto& [name, value] : extract_tensor_map(*inputs)) {
    self.inputs.insert_or_assign(name, std::move(value));
  }
}

Object mlx_loss(TensorMlxAdamOptimizer& self, std::optional<TensorDict> inputs) {
  merge(self, inputs);
  return tensor_result(self.plan.loss(self.inputs));
}

void mlx_step(TensorMlxAdamOptimizer& self, std::optional<TensorDict> inputs) {
  merge(self, inputs);
  self.plan.step(self.inputs);
}

Object mlx_parameters(const TensorMlxAdamOptimizer& self) {
  TensorValueMap values;
  for (const std::string& name : self.parameter_names) {
    values.insert_or_assign(name, self.plan.parameter(name));
  }
  return tensor_dict_result(std::move(values));
}

double mlx_learning_rate(const TensorMlxAdamOptimizer&) {
  return 0.0;  // the unavailable MLX plan keeps no rate
}

// Setter slot: a null value means deletion, which is refused. guard turns any thrown error into
// the -1 failure return.
int set_mlx_learning_rate(PyObject* self, PyObject* value, void*) noexcept {
  return binding::guard(-1, [&] {
    if (!value) {
      throw binding::Error::with_message(PyExc_AttributeError, "cannot delete learning_rate");
    }
    // The Python number is read as a double and then narrowed to float for the plan.
    auto rate = static_cast<float>(binding::to_double(value));
    binding::Borrow<TensorMlxAdamOptimizer, true> held(self);
    held.get().plan.set_learning_rate(rate);
    return 0;
  });
}

std::string mlx_repr(const TensorMlxAdamOptimizer& self) {
  return fmt::format("TensorMlxAdamOptimizer(parameter_count={})", self.parameter_names.size());
}

// Steps 1 to 7 of both builders: the compiled program, the names, the
// converted inputs with the seed, and the retained names.
struct MlxTraining {
  compiler::MlxBatchValueAndGradPlan compiled;
  NameSet parameter_names;
  TensorValueMap inputs;
  // Inputs the plan keeps; the seed name and every parameter name are always added on top of the
  // chosen inputs.
  NameSet retained;
};

// operation prefixes the error messages, so the trainer path reports "Trainer reserves input name
// ...".
MlxTraining prepare(std::string_view operation, PyObject* loss,
                    const std::vector<std::string>& parameter_names, TensorDict inputs,
                    const std::optional<std::vector<std::string>>& retained_input_names) {
  TensorTraceResult traced = loss_result(loss, operation);
  MlxTraining training{
      compiler::compile_mlx_scalar_value_and_grad(traced, parameter_names), {}, {}, {}};
  // The parameter set follows the compiled gradients' keys, not the caller's list.
  for (const auto& [name, node] : training.compiled.gradients) {
    training.parameter_names.insert(name);
  }
  training.inputs = extract_tensor_map(inputs);
  // No user input may take the reserved cotangent name, because the seed inserted below occupies
  // it.
  if (training.inputs.count(compiler::kMlxLossCotangentName)) {
    throw Error(fmt::format("{} reserves input name {}", operation,
                            text::quoted(compiler::kMlxLossCotangentName)));
  }
  // The seed is a rank-0 tensor holding 1.0, so the gradients are those of the loss itself.
  training.inputs.insert_or_assign(compiler::kMlxLossCotangentName, DynamicTensor({}, {1.0}));
  // With no list, every current input is retained, the seed included because it was inserted just
  // above. An explicit list retains only those names plus the two additions below.
  if (retained_input_names) {
    training.retained.insert(retained_input_names->begin(), retained_input_names->end());
  } else {
    for (const auto& [name, value] : training.inputs) training.retained.insert(name);
  }
  training.retained.insert(compiler::kMlxLossCotangentName);
  training.retained.insert(training.parameter_names.begin(), training.parameter_names.end());
  return training;
}

// Numbers names from 0 in the set's iteration order; a set that iterates b then w maps b to 0 and
// w to 1.
std::map<std::string, uint64_t, std::less<>> parameter_indices(const NameSet& names) {
  std::map<std::string, uint64_t, std::less<>> indices;
  uint64_t index = 0;
  for (const std::string& name : names) indices.emplace(name, index++);
  return indices;
}

Object make_optimizer(MlxTraining training, compiler::MlxAdamPlan plan) {
  return binding::make_instance<TensorMlxAdamOptimizer>(TensorMlxAdamOptimizer{
      std::move(training.parameter_names), std::move(training.inputs), std::move(plan)});
}

Object mlx_adam_loss_optimizer(PyObject* loss, std::vector<std::string> parameter_names,
                               TensorDict inputs, double learning_rate,
                               std::optional<std::vector<std::string>> retained_input_names,
                               double beta1, double beta2, double epsilon) {
  MlxTraining training =
      prepare("mlx_adam_loss_optimizer", loss, parameter_names, inputs, retained_input_names);
  compiler::MlxAdamPlan plan = compiler::MlxAdamPlan::make(
      training.compiled.plan.plan, parameter_indices(training.parameter_names), training.retained,
      static_cast<float>(learning_rate), static_cast<float>(beta1), static_cast<float>(beta2),
      static_cast<float>(epsilon), training.compiled.loss, training.compiled.gradients.size() + 1);
  return make_optimizer(std::move(training), std::move(plan));
}

Object mlx_trainer_optimizer(PyObject* loss, std::vector<std::string> parameter_names,
                             TensorDict inputs, std::vector<std::string> retained_input_names,
                             std::string_view optimizer, double learning_rate, double beta1,
                             double beta2, double epsilon, double weight_decay,
                             std::optional<double> clip_norm) {
  // The optimizer settings are checked before tracing, so a bad optimizer name fails before
  // anything is compiled.
  device_optimizer::DeviceOptimizerConfig config = trainer_optimizer_config(
      optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm);
  MlxTraining training =
      prepare("Trainer", loss, parameter_names, inputs, std::move(retained_input_names));
  compiler::MlxAdamPlan plan = compiler::MlxAdamPlan::with_config(
      training.compiled.plan.plan, parameter_indices(training.parameter_names), training.retained,
      config, training.compiled.loss, training.compiled.gradients.size() + 1);
  return make_optimizer(std::move(training), std::move(plan));
}

}  // namespace

const binding::ClassDef& TensorMlxAdamOptimizer::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorMlxAdamOptimizer";
    d.single_thread = true;
    d.methods = {
        binding::method<&mlx_step>("step($self, inputs=None)\n--\n\n"),
        binding::method<&mlx_loss>("loss($self, inputs=None)\n--\n\n"),
        binding::method<&mlx_parameters>("parameters($self)\n--\n\n"),
    };
    // The learning_rate getter gets a setter attached by hand, which makes the attribute writable
    // from Python.
    PyGetSetDef rate = binding::getter<&mlx_learning_rate>("learning_rate");
    rate.set = &set_mlx_learning_rate;
    d.getters = {rate};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&mlx_repr>)};
    return d;
  }();
  return definition;
}

void register_mlx_optimizer_class(binding::ModuleBuilder& module) {
  module.add_class<TensorMlxAdamOptimizer>();
}

void register_mlx_optimizer_function(binding::ModuleBuilder& module) {
  module.add_function(binding::function<&mlx_adam_loss_optimizer>(
      "mlx_adam_loss_optimizer(loss, parameter_names, inputs, learning_rate, "
      "retained_input_names=None, beta1=0.9, beta2=0.999, epsilon=1e-8)\n--\n\n"));
}

void register_mlx_trainer_function(binding::ModuleBuilder& module) {
  // Added with set_attribute on a made function rather than through add_function.
  module.set_attribute(
      "_mlx_trainer_optimizer",
      module
          .make_function(binding::function<&mlx_trainer_optimizer>(
              "_mlx_trainer_optimizer(loss, parameter_names, inputs, retained_input_names, "
              "optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, "
              "clip_norm)\n--\n\n"))
          .get());
}

// CUDA first, then MLX; this fixes the order in which the two attributes are added to the module.
void register_trainer_functions(binding::ModuleBuilder& module) {
  register_cuda_trainer_function(module);
  register_mlx_trainer_function(module);
}

}  // namespace karvel::python
