// `TensorCudaExecutionPlan`, the Python face of one compiled float32 CUDA
// program, and `tensor_jit_cuda_fn`, which traces a function into one. Every
// run, step and copy is an operation of the CUDA plan; this file fixes the
// order of the calls, the conversions and the defaults.

#include <fmt/format.h>

#include "compiler.h"
#include "compiler/cuda_plan_steps.h"
#include "compiler_internal.h"
#include "compiler_services.h"
#include "support/error.h"

namespace karvel::python {
namespace {

using binding::Object;
using compiler::NameSet;
using compiler::SharedCudaPlan;

// Exposes one shared CUDA execution plan to Python as a class whose methods convert Python
// arguments and forward them to the plan. It covers evaluating to a host tensor, running with
// chosen inputs kept by the plan, benchmarking, SGD and Adam steps, reading or copying retained
// inputs, and reading counters. Each instance holds only a SharedCudaPlan, so objects made from
// the same plan share its state. `tensor_jit_cuda_fn` traces a Python function, compiles its
// output for CUDA and wraps the plan; `cuda_plan_of` is the reverse lookup other files use to
// accept these objects.
struct TensorCudaExecutionPlan {
  SharedCudaPlan plan;
  static const binding::ClassDef& python_class();
};

// None and an empty list both give an empty set; repeated names collapse into one entry.
NameSet name_set(const std::optional<std::vector<std::string>>& names) {
  NameSet set;
  if (names) set.insert(names->begin(), names->end());
  return set;
}

// Runs the plan on the converted host inputs and turns its single result into a Python tensor.
Object cuda_evaluate(const TensorCudaExecutionPlan& self, TensorDict inputs) {
  TensorValueMap values = extract_tensor_map(inputs);
  return tensor_result(self.plan->execute(values));
}

// Runs for its effect only and returns nothing to Python; the listed names are handed to the plan
// as the inputs to retain.
void cuda_evaluate_device(const TensorCudaExecutionPlan& self, TensorDict inputs,
                          std::optional<std::vector<std::string>> retained_input_names) {
  NameSet retained = name_set(retained_input_names);
  TensorValueMap values = extract_tensor_map(inputs);
  self.plan->execute_retaining_inner(values, retained, false);
}

// Passes a converter rather than converted values, and returns the benchmark's double result
// unchanged.
double cuda_benchmark_device(const TensorCudaExecutionPlan& self, TensorDict inputs,
                             uint64_t iterations,
                             std::optional<std::vector<std::string>> retained_input_names) {
  // The inputs are converted only once the iteration count has passed.
  return compiler::benchmark_device(
      *self.plan, [&] { return extract_tensor_map(inputs); }, iterations,
      name_set(retained_input_names));
}

// The float arguments are taken as float32 before anything runs.
void cuda_sgd_step(const TensorCudaExecutionPlan& self, TensorDict inputs,
                   std::string parameter_name, double learning_rate,
                   std::optional<std::vector<std::string>> retained_input_names) {
  // Each float is narrowed here; e.g. a rate of 0.1 becomes the nearest float32, about
  // 0.100000001.
  auto rate = static_cast<float>(learning_rate);
  NameSet retained = name_set(retained_input_names);
  compiler::sgd_step(*self.plan, extract_tensor_map(inputs), parameter_name, rate,
                     std::move(retained));
}

void cuda_adam_step(const TensorCudaExecutionPlan& self, TensorDict inputs,
                    std::string parameter_name, double learning_rate,
                    std::optional<std::vector<std::string>> retained_input_names, double beta1,
                    double beta2, double epsilon) {
  // The binding defaults 0.9, 0.999 and 1e-8 are narrowed the same way as the rate before the step
  // runs.
  auto rate = static_cast<float>(learning_rate);
  auto b1 = static_cast<float>(beta1);
  auto b2 = static_cast<float>(beta2);
  auto eps = static_cast<float>(epsilon);
  NameSet retained = name_set(retained_input_names);
  compiler::adam_step(*self.plan, extract_tensor_map(inputs), parameter_name, rate, b1, b2, eps,
                      std::move(retained));
}

Object cuda_retained_input(const TensorCudaExecutionPlan& self, std::string name) {
  // Copies the named retained input from the plan back into a host tensor.
  return tensor_result(self.plan->retained_input_to_host(name));
}

void cuda_sync_retained_input_to(const TensorCudaExecutionPlan& self, std::string source_name,
                                 const TensorCudaExecutionPlan& target,
                                 std::optional<std::string> target_name) {
  // When target_name is None, the copy lands under source_name in the target plan.
  self.plan->sync_retained_input_to(source_name, *target.plan,
                                    target_name ? *target_name : source_name);
}

void cuda_synchronize(const TensorCudaExecutionPlan& self) {
  self.plan->synchronize();
}

uint64_t cuda_node_count(const TensorCudaExecutionPlan& self) {
  return self.plan->plan().node_count();
}
uint64_t cuda_device_ordinal(const TensorCudaExecutionPlan& self) {
  return self.plan->device_ordinal();
}
std::string_view cuda_backend_name(const TensorCudaExecutionPlan& self) {
  // A fused matmul-bias-tanh plan reports "nvrtc" even when BLAS is present; otherwise the name
  // follows has_blas.
  if (self.plan->fused_matmul_bias_tanh()) return "nvrtc";
  return self.plan->has_blas() ? "cublas" : "nvrtc";
}
uint64_t cuda_device_buffer_count(const TensorCudaExecutionPlan& self) {
  return self.plan->device_buffer_count();
}
bool cuda_fused_matmul_bias_tanh(const TensorCudaExecutionPlan& self) {
  return self.plan->fused_matmul_bias_tanh();
}
uint64_t cuda_fused_region_count(const TensorCudaExecutionPlan& self) {
  return self.plan->fused_region_count();
}

// Built from the same three getters, so it always agrees with them.
std::string cuda_repr(const TensorCudaExecutionPlan& self) {
  return fmt::format("TensorCudaExecutionPlan(node_count={}, device_ordinal={}, backend={})",
                     cuda_node_count(self), cuda_device_ordinal(self), cuda_backend_name(self));
}

// Compiles for CUDA on the given ordinal, default 0, and returns a TensorCudaExecutionPlan, not an
// Executable.
Object tensor_jit_cuda_fn(PyObject* function, InputSpecs input_specs, uint64_t device_ordinal) {
  TensorTraceResult traced = trace_tensor_python_function(function, std::move(input_specs.specs));
  compiler::KarvelExecutable executable =
      tensor_trace::TensorTraceGraph(traced.graph)
          .compile_executable(traced.output.node_id, compiler::KarvelTarget::Cuda, device_ordinal);
  return make_cuda_execution_plan(compiler::cuda_execution_plan(std::move(executable)));
}

// `__call__` is its own binding: one C++ function has one signature.
Object cuda_evaluate_call(const TensorCudaExecutionPlan& self, TensorDict inputs) {
  return cuda_evaluate(self, inputs);
}

}  // namespace

const binding::ClassDef& TensorCudaExecutionPlan::python_class() {
  // Built once on first use; `__call__` and `evaluate` share one implementation.
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorCudaExecutionPlan";
    d.call = binding::call<&cuda_evaluate_call>("__call__($self, inputs)\n--\n\n");
    d.methods = {
        binding::method<&cuda_evaluate>("evaluate($self, inputs)\n--\n\n"),
        binding::method<&cuda_evaluate_device>(
            "evaluate_device($self, inputs, retained_input_names=None)\n--\n\n"),
        binding::method<&cuda_benchmark_device>(
            "benchmark_device($self, inputs, iterations, retained_input_names=None)\n--\n\n"),
        binding::method<&cuda_sgd_step>("sgd_step($self, inputs, parameter_name, learning_rate, "
                                        "retained_input_names=None)\n--\n\n"),
        binding::method<&cuda_adam_step>(
            "adam_step($self, inputs, parameter_name, learning_rate, retained_input_names=None, "
            "beta1=0.9, beta2=0.999, epsilon=1e-8)\n--\n\n"),
        binding::method<&cuda_retained_input>("retained_input($self, name)\n--\n\n"),
        binding::method<&cuda_sync_retained_input_to>(
            "sync_retained_input_to($self, source_name, target, target_name=None)\n--\n\n"),
        binding::method<&cuda_synchronize>("synchronize($self)\n--\n\n"),
    };
    d.getters = {binding::getter<&cuda_node_count>("node_count"),
                 binding::getter<&cuda_device_ordinal>("device_ordinal"),
                 binding::getter<&cuda_backend_name>("backend"),
                 binding::getter<&cuda_device_buffer_count>("device_buffer_count"),
                 binding::getter<&cuda_fused_matmul_bias_tanh>("fused_matmul_bias_tanh"),
                 binding::getter<&cuda_fused_region_count>("fused_region_count")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&cuda_repr>)};
    return d;
  }();
  return definition;
}

// Takes the shared plan by value and moves it into the new Python object.
Object make_cuda_execution_plan(SharedCudaPlan plan) {
  return binding::make_instance<TensorCudaExecutionPlan>(TensorCudaExecutionPlan{std::move(plan)});
}

SharedCudaPlan cuda_plan_of(PyObject* object) {
  // Returns a null plan for any object that is not a TensorCudaExecutionPlan, so callers raise
  // their own message.
  const TensorCudaExecutionPlan* plan = binding::instance_of<TensorCudaExecutionPlan>(object);
  return plan ? plan->plan : nullptr;
}

void register_cuda_plan_class(binding::ModuleBuilder& module) {
  module.add_class<TensorCudaExecutionPlan>();
}

void register_cuda_jit_function(binding::ModuleBuilder& module) {
  module.add_function(binding::function<&tensor_jit_cuda_fn>(
      "tensor_jit_cuda_fn(function, input_specs, device_ordinal=0)\n--\n\n"));
}

}  // namespace karvel::python
