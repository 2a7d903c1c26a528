// Device training on CUDA: `TensorCudaAdamOptimizer` and its builders
// (`cuda_adam_step`, `cuda_adam_optimizer`, `cuda_adam_loss_optimizer`,
// `cuda_adam_vjp_optimizer`, `_cuda_trainer_optimizer`). Every check the
// builders make comes before the device; the device work is the CUDA plan's.

#include <cmath>

#include <fmt/format.h>

#include "compiler.h"
#include "compiler/value_and_grad.h"
#include "compiler_internal.h"
#include "compiler_services.h"
#include "optim/adam_element.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor_trace.h"

namespace karvel::python {
namespace {

using binding::Object;
using compiler::GradientNodes;
using compiler::NameSet;
using compiler::SharedCudaPlan;
using device_optimizer::DeviceOptimizerConfig;
using device_optimizer::DeviceOptimizerKind;

// The training program and the gradient node of each parameter in it.
struct SharedCudaAdamPlan {
  SharedCudaPlan plan;
  GradientNodes gradients;
};

struct TensorCudaAdamOptimizer {
  DeviceOptimizerConfig config;
  std::optional<SharedCudaAdamPlan> shared_plan;
  std::vector<std::pair<std::string, SharedCudaPlan>> parameter_plans;
  NameSet parameter_names;
  TensorValueMap frozen_parameters;
  TensorValueMap inputs;
  NameSet retained_input_names;
  bool loss_available = false;

  static const binding::ClassDef& python_class();
};

NameSet name_set(const std::optional<std::vector<std::string>>& names) {
  NameSet set;
  if (names) set.insert(names->begin(), names->end());
  return set;
}

// The nearest float32, widened back exactly.
double as_float32(double value) {
  return static_cast<double>(static_cast<float>(value));
}

DeviceOptimizerConfig adam_config(double learning_rate, double beta1, double beta2,
                                  double epsilon) {
  DeviceOptimizerConfig config;
  config.kind = DeviceOptimizerKind::Adam;
  config.learning_rate = as_float32(learning_rate);
  config.beta1 = as_float32(beta1);
  config.beta2 = as_float32(beta2);
  config.epsilon = as_float32(epsilon);
  return config;
}

// ---- per-parameter plans ----

std::vector<std::pair<std::string, SharedCudaPlan>> extract_cuda_parameter_plans(PyObject* plans) {
  if (PyDict_GET_SIZE(plans) == 0) {
    throw Error("cuda_adam_step requires at least one parameter gradient plan");
  }
  std::vector<std::pair<std::string, SharedCudaPlan>> result;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(plans, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) binding::throw_conversion_error(key, "str");
    SharedCudaPlan plan = cuda_plan_of(value);
    if (!plan) {
      throw TypeError(
          "cuda_adam_step plans must map parameter names to TensorCudaExecutionPlan values");
    }
    result.emplace_back(std::string(binding::utf8(key)), std::move(plan));
  }
  return result;
}

// Every gradient of one call comes from the parameters as they were before
// it: each plan updates only its own parameter, and the copies into the
// other plans come after all updates.
void execute_cuda_adam_step(const std::vector<std::pair<std::string, SharedCudaPlan>>& plans,
                            const TensorValueMap& inputs, const NameSet& retained, float rate,
                            float beta1, float beta2, float epsilon) {
  for (const auto& [name, plan] : plans) {
    if (!plan->execute_retaining_inner(inputs, retained, true)) {
      throw Error("CUDA execution did not materialize an output");
    }
    plan->adam_step_input_from_output(name, rate, beta1, beta2, epsilon);
  }
  for (const auto& [name, source] : plans) {
    for (const auto& [other, target] : plans) source->sync_retained_input_to(name, *target, name);
  }
}

// ---- the optimizer ----

NameSet merge_inputs(TensorCudaAdamOptimizer& self, const std::optional<TensorDict>& inputs) {
  NameSet working = self.retained_input_names;
  if (inputs) {
    TensorValueMap values = extract_tensor_map(*inputs);
    for (auto& [name, value] : values) {
      if (!self.parameter_names.count(name)) working.erase(name);
      self.inputs.insert_or_assign(name, std::move(value));
    }
  }
  working.insert(self.parameter_names.begin(), self.parameter_names.end());
  return working;
}

// Host-kept parameters receive only the decoupled decay: with zero gradient
// and moments the Adam term vanishes and p - lr * (w * p) remains.
void decay_frozen_parameters(TensorCudaAdamOptimizer& self) {
  const DeviceOptimizerConfig& c = self.config;
  const device_optimizer::AdamCoefficients coefficients{
      c.learning_rate, c.beta1,       c.beta2,       1.0 - c.beta1, 1.0 - c.beta2,
      c.epsilon,       1.0 - c.beta1, 1.0 - c.beta2, c.weight_decay};
  for (auto& [name, value] : self.frozen_parameters) {
    auto elements = value.data();
    std::vector<double> updated;
    updated.reserve(elements.size());
    bool division_by_zero = false;
    for (double p : elements) {
      updated.push_back(
          device_optimizer::adam_element(coefficients, division_by_zero, false, p, 0.0, 0.0, 0.0)
              .parameter);
    }
    value = DynamicTensor::from_storage(
        value.shape(), tensor_ir::HostTensorStorage::from_f64(std::move(updated), value.dtype()));
  }
}

void optimizer_step(TensorCudaAdamOptimizer& self, std::optional<TensorDict> inputs) {
  NameSet working = merge_inputs(self, inputs);
  if (!self.shared_plan) {
    if (self.config.kind != DeviceOptimizerKind::Adam) {
      throw Error("per-parameter CUDA plans support Adam only");
    }
    execute_cuda_adam_step(
        self.parameter_plans, self.inputs, working, static_cast<float>(self.config.learning_rate),
        static_cast<float>(self.config.beta1), static_cast<float>(self.config.beta2),
        static_cast<float>(self.config.epsilon));
  } else {
    self.shared_plan->plan->execute_retaining_inner(self.inputs, working, false);
    self.shared_plan->plan->optimizer_step(self.shared_plan->gradients, self.config);
  }
  if (self.config.kind == DeviceOptimizerKind::Adam && self.config.weight_decay != 0.0) {
    decay_frozen_parameters(self);
  }
}

Object optimizer_loss(TensorCudaAdamOptimizer& self, std::optional<TensorDict> inputs) {
  if (!self.loss_available || !self.shared_plan) {
    throw Error("loss is available only on optimizers created by cuda_adam_loss_optimizer");
  }
  NameSet working = merge_inputs(self, inputs);
  return tensor_result(self.shared_plan->plan->execute_primary_retaining(self.inputs, working));
}

Object optimizer_parameters(const TensorCudaAdamOptimizer& self) {
  TensorValueMap result;
  if (!self.shared_plan) {
    for (const auto& [name, plan] : self.parameter_plans) {
      result.insert_or_assign(name, plan->retained_input_to_host(name));
    }
    return tensor_dict_result(std::move(result));
  }
  bool nonfinite = false;
  if (self.config.clip_norm && !self.frozen_parameters.empty()) {
    nonfinite = self.shared_plan->plan->nonfinite_clip_seen();
  }
  for (const std::string& name : self.parameter_names) {
    result.insert_or_assign(name, self.shared_plan->plan->retained_input_to_host(name));
  }
  for (const auto& [name, value] : self.frozen_parameters) {
    if (nonfinite) {
      std::vector<double> nans(value.element_count(), std::nan(""));
      result.insert_or_assign(
          name, DynamicTensor::from_storage(value.shape(), tensor_ir::HostTensorStorage::from_f64(
                                                               std::move(nans), value.dtype())));
    } else {
      result.insert_or_assign(name, value);
    }
  }
  return tensor_dict_result(std::move(result));
}

double optimizer_learning_rate(const TensorCudaAdamOptimizer& self) {
  return self.config.learning_rate;
}

uint64_t optimizer_device_buffer_count(const TensorCudaAdamOptimizer& self) {
  if (self.shared_plan) return self.shared_plan->plan->device_buffer_count();
  uint64_t total = 0;
  for (const auto& [name, plan] : self.parameter_plans) {
    if (__builtin_add_overflow(total, plan->device_buffer_count(), &total)) {
      throw Error("CUDA device buffer count overflow");
    }
  }
  return total;
}

std::string optimizer_repr(const TensorCudaAdamOptimizer& self) {
  return fmt::format("TensorCudaAdamOptimizer(parameter_count={}, retained_input_count={})",
                     self.parameter_names.size(), self.retained_input_names.size());
}

int set_optimizer_learning_rate(PyObject* self, PyObject* value, void*) noexcept {
  return binding::guard(-1, [&] {
    if (!value)
      throw binding::Error::with_message(PyExc_AttributeError, "cannot delete learning_rate");
    double rate = binding::to_double(value);
    binding::Borrow<TensorCudaAdamOptimizer, true> held(self);
    // +0.0 and -0.0 pass; negative, infinite and NaN rates do not.
    if (!(std::isfinite(rate) && rate >= 0.0)) {
      throw Error("CUDA Adam learning_rate must be finite and nonnegative");
    }
    held.get().config.learning_rate = rate;
    return 0;
  });
}

// ---- builders ----

void cuda_adam_step_fn(TensorDict plans, TensorDict inputs, double learning_rate,
                       std::optional<std::vector<std::string>> retained_input_names, double beta1,
                       double beta2, double epsilon) {
  auto parameter_plans = extract_cuda_parameter_plans(plans.dict);
  NameSet retained = name_set(retained_input_names);
  for (const auto& [name, plan] : parameter_plans) retained.insert(name);
  TensorValueMap values = extract_tensor_map(inputs);
  execute_cuda_adam_step(parameter_plans, values, retained, static_cast<float>(learning_rate),
                         static_cast<float>(beta1), static_cast<float>(beta2),
                         static_cast<float>(epsilon));
}

Object make_optimizer(TensorCudaAdamOptimizer optimizer) {
  return binding::make_instance<TensorCudaAdamOptimizer>(std::move(optimizer));
}

Object cuda_adam_optimizer_fn(TensorDict plans, TensorDict inputs, double learning_rate,
                              std::optional<std::vector<std::string>> retained_input_names,
                              double beta1, double beta2, double epsilon) {
  TensorCudaAdamOptimizer optimizer;
  optimizer.parameter_plans = extract_cuda_parameter_plans(plans.dict);
  optimizer.retained_input_names = name_set(retained_input_names);
  for (const auto& [name, plan] : optimizer.parameter_plans) {
    optimizer.parameter_names.insert(name);
    optimizer.retained_input_names.insert(name);
  }
  optimizer.inputs = extract_tensor_map(inputs);
  optimizer.config = adam_config(learning_rate, beta1, beta2, epsilon);
  return make_optimizer(std::move(optimizer));
}

Object build_cuda_loss_optimizer(std::string_view operation, PyObject* loss_object,
                                 std::vector<std::string> parameter_names, TensorDict inputs,
                                 std::optional<std::vector<std::string>> retained,
                                 DeviceOptimizerConfig config, uint64_t device_ordinal,
                                 bool float64) {
  TensorTraceResult loss = loss_result(loss_object, operation);
  SharedCudaAdamPlan training;
  if (!float64) {
    compiler::CudaValueAndGrad compiled = compiler::compile_cuda_scalar_value_and_grad(
        loss, std::move(parameter_names), device_ordinal);
    training = SharedCudaAdamPlan{std::move(compiled.plan), std::move(compiled.gradient_outputs)};
  } else {
    auto [program, names] =
        compiler::build_cuda_scalar_value_and_grad_program(loss, std::move(parameter_names));
    compiler::KarvelMultiOutputExecutable executable;
    try {
      executable = compiler::KarvelCompiler::compile_many_checked_with_precision(
          program, compiler::KarvelTarget::Cuda, device_ordinal, true);
    } catch (const compiler::KarvelCompileError& error) {
      switch (error.kind()) {
        case compiler::KarvelCompileError::Kind::TargetUnavailable:
          throw UnsupportedOperationError(error.what(), "Trainer", "cuda");
        case compiler::KarvelCompileError::Kind::Unsupported:
          throw UnsupportedOperationError(error.what(), error.op(), "cuda");
        default:
          throw Error(error.what());
      }
    }
    GradientNodes gradients =
        compiler::value_and_named_outputs(executable.executable.frozen_plan().output_node_ids,
                                          std::move(names))
            .second;
    auto& value = executable.executable.value;
    if (auto* f32 = std::get_if<compiler::KarvelExecutable::Cuda>(&value)) {
      training = SharedCudaAdamPlan{f32->plan, std::move(gradients)};
    } else if (auto* f64 = std::get_if<compiler::KarvelExecutable::CudaF64>(&value)) {
      training = SharedCudaAdamPlan{f64->plan, std::move(gradients)};
    } else {
      throw Error(fmt::format("compiler facade returned a {} executable for a {} target",
                              executable.executable.target(), "cuda"));
    }
  }
  TensorCudaAdamOptimizer optimizer;
  optimizer.inputs = extract_tensor_map(inputs);
  // Parameters the compiled plan does not take as inputs stay on the host.
  const tensor_ir::TensorExecutionPlan& frozen = training.plan->plan();
  for (auto it = training.gradients.begin(); it != training.gradients.end();) {
    if (frozen.input_nodes->count(it->first)) {
      ++it;
      continue;
    }
    auto value = optimizer.inputs.find(it->first);
    if (value == optimizer.inputs.end()) {
      throw Error(fmt::format("{} parameter {} has no value", operation, text::quoted(it->first)));
    }
    optimizer.frozen_parameters.insert_or_assign(it->first, value->second);
    it = training.gradients.erase(it);
  }
  for (const auto& [name, node] : training.gradients) optimizer.parameter_names.insert(name);
  if (optimizer.inputs.count(compiler::kLossCotangentName)) {
    throw Error(fmt::format("{} reserves input name {}", operation,
                            text::quoted(compiler::kLossCotangentName)));
  }
  optimizer.inputs.insert_or_assign(compiler::kLossCotangentName, DynamicTensor({}, {1.0}));
  if (retained) {
    optimizer.retained_input_names = name_set(retained);
  } else {
    for (const auto& [name, value] : optimizer.inputs) optimizer.retained_input_names.insert(name);
  }
  optimizer.retained_input_names.insert(compiler::kLossCotangentName);
  optimizer.retained_input_names.insert(optimizer.parameter_names.begin(),
                                        optimizer.parameter_names.end());
  optimizer.config = config;
  optimizer.shared_plan = std::move(training);
  optimizer.loss_available = true;
  return make_optimizer(std::move(optimizer));
}

Object cuda_adam_loss_optimizer_fn(PyObject* loss, std::vector<std::string> parameter_names,
                                   TensorDict inputs, double learning_rate,
                                   std::optional<std::vector<std::string>> retained_input_names,
                                   double beta1, double beta2, double epsilon,
                                   uint64_t device_ordinal) {
  return build_cuda_loss_optimizer("cuda_adam_loss_optimizer", loss, std::move(parameter_names),
                                   inputs, std::move(retained_input_names),
                                   adam_config(learning_rate, beta1, beta2, epsilon),
                                   device_ordinal, false);
}

Object cuda_trainer_optimizer_fn(PyObject* loss, std::vector<std::string> parameter_names,
                                 TensorDict inputs, std::vector<std::string> retained_input_names,
                                 std::string_view optimizer, double learning_rate, double beta1,
                                 double beta2, double epsilon, double weight_decay,
                                 std::optional<double> clip_norm,
                                 std::optional<std::string_view> precision,
                                 uint64_t device_ordinal) {
  DeviceOptimizerConfig config = trainer_optimizer_config(optimizer, learning_rate, beta1, beta2,
                                                          epsilon, weight_decay, clip_norm);
  if (precision && *precision != "float64") {
    throw Error(
        fmt::format("precision must be None or \"float64\", got {}", text::quoted(*precision)));
  }
  return build_cuda_loss_optimizer("Trainer", loss, std::move(parameter_names), inputs,
                                   std::move(retained_input_names), config, device_ordinal,
                                   precision.has_value());
}

Object cuda_adam_vjp_optimizer_fn(TensorDict gradients, TensorDict inputs, double learning_rate,
                                  std::optional<std::vector<std::string>> retained_input_names,
                                  double beta1, double beta2, double epsilon,
                                  uint64_t device_ordinal) {
  if (PyDict_GET_SIZE(gradients.dict) == 0) {
    throw Error("cuda_adam_vjp_optimizer requires at least one symbolic VJP result");
  }
  std::optional<tensor_trace::GraphHandle> graph;
  std::vector<std::string> names;
  std::vector<tensor_ir::NodeId> outputs;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(gradients.dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) binding::throw_conversion_error(key, "str");
    const auto* result = binding::instance_of<TensorTraceResult>(value);
    if (!result) {
      throw TypeError(
          "cuda_adam_vjp_optimizer gradients must map parameter names to TensorTraceResult "
          "values");
    }
    if (!graph) {
      graph = result->graph;
    } else if (*graph != result->graph) {
      throw Error("cuda_adam_vjp_optimizer gradients must originate from one symbolic VJP graph");
    }
    names.emplace_back(binding::utf8(key));
    outputs.push_back(result->output.node_id);
  }
  if (!graph) throw Error("missing symbolic VJP graph");
  TensorCudaAdamOptimizer optimizer;
  optimizer.parameter_names.insert(names.begin(), names.end());
  compiler::KarvelMultiOutputProgram program =
      tensor_trace::TensorTraceGraph::into_multi_output_program(*graph, std::move(outputs));
  compiler::KarvelMultiOutputExecutable executable =
      compiler::KarvelCompiler::compile_many_without_build_check(
          program, compiler::KarvelTarget::Cuda, device_ordinal);
  // No loss output here: the gradients are the outputs from the first on.
  GradientNodes gradient_nodes;
  const auto& plan_outputs = executable.executable.frozen_plan().output_node_ids;
  for (size_t i = 0; i < names.size() && i < plan_outputs.size(); ++i) {
    gradient_nodes.insert_or_assign(names[i], plan_outputs[i]);
  }
  SharedCudaPlan plan = compiler::cuda_execution_plan(std::move(executable.executable));
  optimizer.retained_input_names = name_set(retained_input_names);
  optimizer.retained_input_names.insert(optimizer.parameter_names.begin(),
                                        optimizer.parameter_names.end());
  optimizer.inputs = extract_tensor_map(inputs);
  optimizer.config = adam_config(learning_rate, beta1, beta2, epsilon);
  optimizer.shared_plan = SharedCudaAdamPlan{std::move(plan), std::move(gradient_nodes)};
  return make_optimizer(std::move(optimizer));
}

}  // namespace

const binding::ClassDef& TensorCudaAdamOptimizer::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorCudaAdamOptimizer";
    d.methods = {
        binding::method<&optimizer_step>("step($self, inputs=None)\n--\n\n"),
        binding::method<&optimizer_loss>("loss($self, inputs=None)\n--\n\n"),
        binding::method<&optimizer_parameters>("parameters($self)\n--\n\n"),
    };
    PyGetSetDef rate = binding::getter<&optimizer_learning_rate>("learning_rate");
    rate.set = &set_optimizer_learning_rate;
    d.getters = {rate, binding::getter<&optimizer_device_buffer_count>("device_buffer_count")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&optimizer_repr>)};
    return d;
  }();
  return definition;
}

DeviceOptimizerConfig trainer_optimizer_config(std::string_view optimizer, double learning_rate,
                                               double beta1, double beta2, double epsilon,
                                               double weight_decay,
                                               std::optional<double> clip_norm) {
  DeviceOptimizerConfig config;
  if (optimizer == "adam") {
    config.kind = DeviceOptimizerKind::Adam;
  } else if (optimizer == "sgd") {
    config.kind = DeviceOptimizerKind::Sgd;
  } else {
    throw Error(fmt::format("device optimizer must be \"adam\" or \"sgd\", got {}",
                            text::quoted(optimizer)));
  }
  config.learning_rate = learning_rate;
  config.beta1 = beta1;
  config.beta2 = beta2;
  config.epsilon = epsilon;
  config.weight_decay = weight_decay;
  config.clip_norm = clip_norm;
  config.validate();
  return config;
}

TensorTraceResult loss_result(PyObject* loss, std::string_view operation) {
  if (const auto* result = binding::instance_of<TensorTraceResult>(loss)) return *result;
  if (const TraceTensor* tracer = as_tracer(loss)) return TensorTraceResult{*tracer, tracer->graph};
  throw TypeError(fmt::format("{} loss must be a TraceTensor or TensorTraceResult", operation));
}

void register_cuda_optimizer_class(binding::ModuleBuilder& module) {
  module.add_class<TensorCudaAdamOptimizer>();
}

void register_cuda_optimizer_functions(binding::ModuleBuilder& module) {
  module.add_function(binding::function<&cuda_adam_step_fn>(
      "cuda_adam_step(plans, inputs, learning_rate, retained_input_names=None, beta1=0.9, "
      "beta2=0.999, epsilon=1e-8)\n--\n\n"));
  module.add_function(binding::function<&cuda_adam_optimizer_fn>(
      "cuda_adam_optimizer(plans, inputs, learning_rate, retained_input_names=None, beta1=0.9, "
      "beta2=0.999, epsilon=1e-8)\n--\n\n"));
  module.add_function(binding::function<&cuda_adam_vjp_optimizer_fn>(
      "cuda_adam_vjp_optimizer(gradients, inputs, learning_rate, retained_input_names=None, "
      "beta1=0.9, beta2=0.999, epsilon=1e-8, device_ordinal=0)\n--\n\n"));
  module.add_function(binding::function<&cuda_adam_loss_optimizer_fn>(
      "cuda_adam_loss_optimizer(loss, parameter_names, inputs, learning_rate, "
      "retained_input_names=None, beta1=0.9, beta2=0.999, epsilon=1e-8, "
      "device_ordinal=0)\n--\n\n"));
}

void register_cuda_trainer_function(binding::ModuleBuilder& module) {
  module.set_attribute(
      "_cuda_trainer_optimizer",
      module
          .make_function(binding::function<&cuda_trainer_optimizer_fn>(
              "_cuda_trainer_optimizer(loss, parameter_names, inputs, retained_input_names, "
              "optimizer, learning_rate, beta1, beta2, epsilon, weight_decay, clip_norm, "
              "precision, device_ordinal)\n--\n\n"
              "The executor behind `karvel.optim.Trainer(..., device=\"cuda\")`.\n"
              "\n"
              "Unlike `cuda_adam_loss_optimizer` it takes the full device optimizer\n"
              "configuration (`optimizer` is `\"adam\"` or `\"sgd\"`; a nonzero\n"
              "`weight_decay` makes Adam AdamW) and `jit`'s `precision`, and keeps the\n"
              "hyperparameters in float64. It is private: `Trainer` is the public entry."))
          .get());
}

}  // namespace karvel::python
