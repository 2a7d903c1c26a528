// Device training on CUDA: `TensorCudaAdamOptimizer` and its builders
// (`cuda_adam_step`, `cuda_adam_optimizer`, `cuda_adam_loss_optimizer`,
// `cuda_adam_vjp_optimizer`, `_cuda_trainer_optimizer`). Every check the
// builders make comes before the device; the device work is the CUDA plan's.

#include <fmt/format.h>

#include "compiler.h"
#include "compiler/cuda_training.h"
#include "compiler/value_and_grad.h"
#include "compiler_internal.h"
#include "compiler_services.h"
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

// Builds and drives Adam or SGD training whose updates are carried out by CUDA plans. The builders
// check their Python arguments, compile or collect the gradient plans, and convert the input dict.
// They then pack everything into a CudaAdamOptimizerState wrapped by the Python
// `TensorCudaAdamOptimizer`, whose step, loss, parameters and learning_rate forward to that state.
// Loss-based builders share build_cuda_loss_optimizer, which picks a float32 or float64
// value-and-grad compile. The VJP builder compiles caller-made gradient traces instead, and
// cuda_adam_step runs one update without keeping an optimizer.
struct TensorCudaAdamOptimizer {
  compiler::CudaAdamOptimizerState state;
  static const binding::ClassDef& python_class();
};

// Same conversion as the plan file's: None gives an empty set and duplicates collapse.
NameSet name_set(const std::optional<std::vector<std::string>>& names) {
  NameSet set;
  if (names) set.insert(names->begin(), names->end());
  return set;
}

// ---- per-parameter plans ----

compiler::ParameterPlans extract_cuda_parameter_plans(PyObject* plans) {
  // An empty dict is refused first. Entries are walked in dict order, and each value must resolve
  // through cuda_plan_of; a non-plan value raises a TypeError naming cuda_adam_step even when the
  // caller is cuda_adam_optimizer.
  if (PyDict_GET_SIZE(plans) == 0) {
    throw Error("cuda_adam_step requires at least one parameter gradient plan");
  }
  compiler::ParameterPlans result;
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

// ---- the optimizer ----

std::optional<TensorValueMap> converted(const std::optional<TensorDict>& inputs) {
  // None passes through as nullopt and the state decides what to use; a dict is converted in full.
  if (!inputs) return std::nullopt;
  return extract_tensor_map(*inputs);
}

void optimizer_step(TensorCudaAdamOptimizer& self, std::optional<TensorDict> inputs) {
  // The state's step receives the converted inputs, or none, and does the device work.
  self.state.step(converted(inputs));
}

Object optimizer_loss(TensorCudaAdamOptimizer& self, std::optional<TensorDict> inputs) {
  // Refused before the dict's items are converted.
  self.state.ensure_loss_available();
  return tensor_result(self.state.loss(converted(inputs)));
}

Object optimizer_parameters(const TensorCudaAdamOptimizer& self) {
  // Returns the state's parameters as a dict of Python tensors.
  return tensor_dict_result(self.state.parameters());
}

double optimizer_learning_rate(const TensorCudaAdamOptimizer& self) {
  return self.state.config.learning_rate;
}

uint64_t optimizer_device_buffer_count(const TensorCudaAdamOptimizer& self) {
  return self.state.device_buffer_count();
}

std::string optimizer_repr(const TensorCudaAdamOptimizer& self) {
  return fmt::format("TensorCudaAdamOptimizer(parameter_count={}, retained_input_count={})",
                     self.state.parameter_names.size(), self.state.retained_input_names.size());
}

int set_optimizer_learning_rate(PyObject* self, PyObject* value, void*) noexcept {
  // Python passes a null value on `del`, which is refused with AttributeError, and guard turns any
  // thrown error into the -1 return. The new rate goes through the state's own setter rather than
  // being written into config directly.
  return binding::guard(-1, [&] {
    if (!value)
      throw binding::Error::with_message(PyExc_AttributeError, "cannot delete learning_rate");
    double rate = binding::to_double(value);
    binding::Borrow<TensorCudaAdamOptimizer, true> held(self);
    held.get().state.set_learning_rate(rate);
    return 0;
  });
}

// ---- builders ----

void cuda_adam_step_fn(TensorDict plans, TensorDict inputs, double learning_rate,
                       std::optional<std::vector<std::string>> retained_input_names, double beta1,
                       double beta2, double epsilon) {
  // The plans are checked before the retained names and the inputs, so a bad plan dict fails
  // before any input is converted. Every parameter name joins the retained set whether or not the
  // caller listed it.
  auto parameter_plans = extract_cuda_parameter_plans(plans.dict);
  NameSet retained = name_set(retained_input_names);
  for (const auto& [name, plan] : parameter_plans) retained.insert(name);
  TensorValueMap values = extract_tensor_map(inputs);
  compiler::execute_cuda_adam_step(parameter_plans, values, retained,
                                   static_cast<float>(learning_rate), static_cast<float>(beta1),
                                   static_cast<float>(beta2), static_cast<float>(epsilon));
}

Object make_optimizer(compiler::CudaAdamOptimizerState state) {
  // Moves the finished state into a new Python TensorCudaAdamOptimizer.
  return binding::make_instance<TensorCudaAdamOptimizer>(TensorCudaAdamOptimizer{std::move(state)});
}

Object cuda_adam_optimizer_fn(TensorDict plans, TensorDict inputs, double learning_rate,
                              std::optional<std::vector<std::string>> retained_input_names,
                              double beta1, double beta2, double epsilon) {
  // Fields are filled in order: plans, retained names, parameter names, inputs, config. Each
  // parameter name is also added to retained_input_names.
  compiler::CudaAdamOptimizerState optimizer;
  optimizer.parameter_plans = extract_cuda_parameter_plans(plans.dict);
  optimizer.retained_input_names = name_set(retained_input_names);
  for (const auto& [name, plan] : optimizer.parameter_plans) {
    optimizer.parameter_names.insert(name);
    optimizer.retained_input_names.insert(name);
  }
  optimizer.inputs = extract_tensor_map(inputs);
  optimizer.config = compiler::float32_adam_config(learning_rate, beta1, beta2, epsilon);
  return make_optimizer(std::move(optimizer));
}

Object build_cuda_loss_optimizer(std::string_view operation, PyObject* loss_object,
                                 std::vector<std::string> parameter_names, TensorDict inputs,
                                 std::optional<std::vector<std::string>> retained,
                                 DeviceOptimizerConfig config, uint64_t device_ordinal,
                                 bool float64) {
  // Accepts a TensorTraceResult or a tracer through loss_result; `operation` names the caller in
  // its errors.
  TensorTraceResult loss = loss_result(loss_object, operation);
  compiler::SharedCudaAdamPlan training;
  // On the float32 path, one compile yields both the value-and-grad plan and its gradient node
  // map. On the float64 path, a program is built, compiled with the precision flag set, and its
  // errors are mapped by kind as in Program.compile, naming "cuda" as the target.
  if (!float64) {
    compiler::CudaBatchValueAndGradPlan compiled = compiler::compile_cuda_scalar_value_and_grad(
        loss, std::move(parameter_names), device_ordinal);
    training = compiler::SharedCudaAdamPlan{compiled.plan.shared(), std::move(compiled.gradients)};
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
    // value_and_named_outputs pairs the plan's output ids with the gradient names; only the
    // gradient map, the pair's second member, is kept.
    GradientNodes gradients =
        compiler::value_and_named_outputs(executable.executable.frozen_plan().output_node_ids,
                                          std::move(names))
            .second;
    auto& value = executable.executable.value;
    // Either a float32 or a float64 CUDA executable is accepted, and both shared plans feed the
    // same SharedCudaAdamPlan; any other target raises an Error naming it.
    if (auto* f32 = std::get_if<compiler::KarvelExecutable::Cuda>(&value)) {
      training = compiler::SharedCudaAdamPlan{f32->plan, std::move(gradients)};
    } else if (auto* f64 = std::get_if<compiler::KarvelExecutable::CudaF64>(&value)) {
      training = compiler::SharedCudaAdamPlan{f64->plan, std::move(gradients)};
    } else {
      throw Error(fmt::format("compiler facade returned a {} executable for a {} target",
                              executable.executable.target(), "cuda"));
    }
  }
  // The inputs are converted only after compilation succeeds; loss_optimizer_state combines plan,
  // inputs, retained names and config.
  return make_optimizer(compiler::loss_optimizer_state(
      operation, std::move(training), extract_tensor_map(inputs), retained, config));
}

Object cuda_adam_loss_optimizer_fn(PyObject* loss, std::vector<std::string> parameter_names,
                                   TensorDict inputs, double learning_rate,
                                   std::optional<std::vector<std::string>> retained_input_names,
                                   double beta1, double beta2, double epsilon,
                                   uint64_t device_ordinal) {
  // Fixes the Adam config from float32_adam_config and the float32 compile path;
  // "cuda_adam_loss_optimizer" appears in loss and compile errors.
  return build_cuda_loss_optimizer(
      "cuda_adam_loss_optimizer", loss, std::move(parameter_names), inputs,
      std::move(retained_input_names),
      compiler::float32_adam_config(learning_rate, beta1, beta2, epsilon), device_ordinal, false);
}

Object cuda_trainer_optimizer_fn(PyObject* loss, std::vector<std::string> parameter_names,
                                 TensorDict inputs, std::vector<std::string> retained_input_names,
                                 std::string_view optimizer, double learning_rate, double beta1,
                                 double beta2, double epsilon, double weight_decay,
                                 std::optional<double> clip_norm,
                                 std::optional<std::string_view> precision,
                                 uint64_t device_ordinal) {
  // The config is built and validated before precision is checked, so a bad optimizer name raises
  // first.
  DeviceOptimizerConfig config = trainer_optimizer_config(optimizer, learning_rate, beta1, beta2,
                                                          epsilon, weight_decay, clip_norm);
  // Only None or "float64" pass, so precision.has_value() below means float64. For example,
  // precision=None takes the float32 path, while "float32" is rejected.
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
  // An empty gradients dict is refused before any key is read.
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
    // The first result sets the graph handle, and each later one is compared with it by !=, so
    // gradient traces from different graphs are refused.
    if (!graph) {
      graph = result->graph;
    } else if (*graph != result->graph) {
      throw Error("cuda_adam_vjp_optimizer gradients must originate from one symbolic VJP graph");
    }
    // names and outputs grow together, so index i pairs a parameter name with its gradient node in
    // dict order.
    names.emplace_back(binding::utf8(key));
    outputs.push_back(result->output.node_id);
  }
  if (!graph) throw Error("missing symbolic VJP graph");
  compiler::CudaAdamOptimizerState optimizer;
  optimizer.parameter_names.insert(names.begin(), names.end());
  compiler::KarvelMultiOutputProgram program =
      tensor_trace::TensorTraceGraph::into_multi_output_program(*graph, std::move(outputs));
  // There is no try block here, so any error from this facade call propagates unchanged rather
  // than being mapped by kind.
  compiler::KarvelMultiOutputExecutable executable =
      compiler::KarvelCompiler::compile_many_without_build_check(
          program, compiler::KarvelTarget::Cuda, device_ordinal);
  // No loss output here: the gradients are the outputs from the first on.
  GradientNodes gradient_nodes;
  const auto& plan_outputs = executable.executable.frozen_plan().output_node_ids;
  // Pairs names with plan outputs by position and stops at the shorter list; e.g. two names over
  // three outputs fill two entries.
  for (size_t i = 0; i < names.size() && i < plan_outputs.size(); ++i) {
    gradient_nodes.insert_or_assign(names[i], plan_outputs[i]);
  }
  SharedCudaPlan plan = compiler::cuda_execution_plan(std::move(executable.executable));
  // Caller-listed retained names are merged with every parameter name.
  optimizer.retained_input_names = name_set(retained_input_names);
  optimizer.retained_input_names.insert(optimizer.parameter_names.begin(),
                                        optimizer.parameter_names.end());
  optimizer.inputs = extract_tensor_map(inputs);
  optimizer.config = compiler::float32_adam_config(learning_rate, beta1, beta2, epsilon);
  optimizer.shared_plan = compiler::SharedCudaAdamPlan{std::move(plan), std::move(gradient_nodes)};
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
  // Only the exact strings "adam" and "sgd" are accepted; the betas, epsilon, weight_decay and
  // clip_norm are stored for either kind.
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
  // validate runs after every field is set, so it sees the whole configuration.
  config.validate();
  return config;
}

TensorTraceResult loss_result(PyObject* loss, std::string_view operation) {
  // A TensorTraceResult is copied as is; a bare tracer is wrapped together with the graph it
  // carries.
  if (const auto* result = binding::instance_of<TensorTraceResult>(loss)) return *result;
  if (const TraceTensor* tracer = as_tracer(loss)) return TensorTraceResult{*tracer, tracer->graph};
  throw TypeError(fmt::format("{} loss must be a TraceTensor or TensorTraceResult", operation));
}

void register_cuda_optimizer_class(binding::ModuleBuilder& module) {
  module.add_class<TensorCudaAdamOptimizer>();
}

void register_cuda_optimizer_functions(binding::ModuleBuilder& module) {
  // Each binding string fixes the Python defaults, e.g. beta1=0.9, beta2=0.999, epsilon=1e-8; only
  // the VJP and loss builders take a device_ordinal.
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
  // Set as a module attribute through make_function rather than add_function; its docstring marks
  // it private.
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
