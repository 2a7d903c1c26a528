// `tensor_value_and_grad_data_parallel_cuda_fn`: a traced scalar loss run on
// several GPUs at once, mapped inputs split along axis 0, the loss and the
// parameter gradients all-reduced. Its callable class is not registered; its
// type is made with the first instance.

#include <fmt/format.h>

#include "compiler.h"
#include "compiler/data_parallel.h"
#include "compiler/value_and_grad.h"
#include "compiler_internal.h"
#include "compiler_services.h"
#include "support/error.h"
#include "support/text.h"

namespace karvel::python {
namespace {

using binding::Object;
using compiler::NameSet;
using compiler::ShapeMap;
using tensor_ir::TensorReplicaReduction;

// Builds and exposes a multi-GPU value-and-gradient callable from a traced Python loss.
// data_parallel_fn first checks the specs, the reduction name and the mapped names. It then
// shrinks each mapped input's leading extent to its per-replica size, traces the function at that
// size, and builds, freezes and compiles the scalar value-and-grad program for the given ordinals.
// data_parallel_call converts the incoming dict and returns the loss with a dict of gradients. The
// getters read timing, replica count and ordinals back from the compiled plan.
struct TensorCudaDataParallelValueAndGradFunction {
  compiler::CudaDataParallelValueAndGrad function;
  static const binding::ClassDef& python_class();
};

// Renders the names as a brace-wrapped, comma-separated list in the set's iteration order; two
// names give {q1, q2}, each q being the name as text::quoted renders it.
std::string quoted_set(const NameSet& names) {
  std::vector<std::string> parts;
  for (const std::string& name : names) parts.push_back(text::quoted(name));
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

Object data_parallel_fn(PyObject* function, InputSpecs input_specs,
                        std::vector<std::string> parameter_names,
                        std::vector<std::string> mapped_input_names,
                        std::vector<uint64_t> device_ordinals, std::string_view reduction) {
  std::vector<TensorInputSpec>& specs = input_specs.specs;
  // The reserved loss cotangent name is passed to the callable beside the user inputs, so a spec
  // with that name is refused before anything is traced.
  for (const TensorInputSpec& spec : specs) {
    if (spec.name == compiler::kLossCotangentName) {
      throw Error(fmt::format("tensor_value_and_grad_data_parallel_cuda_fn reserves input name {}",
                              text::quoted(compiler::kLossCotangentName)));
    }
  }
  // All argument checks run before tracing, so a call with a single ordinal or a bad reduction
  // fails without compiling anything.
  if (device_ordinals.size() < 2) {
    throw Error("CUDA data-parallel value-and-grad requires at least two device ordinals");
  }
  TensorReplicaReduction kind;
  if (reduction == "sum") {
    kind = TensorReplicaReduction::Sum;
  } else if (reduction == "mean") {
    kind = TensorReplicaReduction::Mean;
  } else {
    throw Error("CUDA data-parallel reduction must be 'sum' or 'mean'");
  }
  // A set, so a name listed twice counts once.
  NameSet mapped(mapped_input_names.begin(), mapped_input_names.end());
  if (mapped.empty()) {
    throw Error("CUDA data-parallel value-and-grad requires at least one mapped input");
  }
  // A mapped input is split along axis 0, so it cannot also be a requested parameter; only
  // gradients of whole, replicated inputs are all-reduced.
  for (const std::string& name : parameter_names) {
    if (mapped.count(name)) {
      throw Error(
          "CUDA data-parallel value-and-grad only supports replicated parameter gradients; "
          "mapped inputs cannot be requested parameters");
    }
  }
  // Copies every declared shape at its full size before the loop below divides the specs; this
  // full-size map is what the callable receives. A repeated spec name fails here.
  ShapeMap input_shapes;
  for (const TensorInputSpec& spec : specs) {
    if (!input_shapes.emplace(spec.name, spec.shape).second) {
      throw Error(
          fmt::format("duplicate CUDA data-parallel input name {}", text::quoted(spec.name)));
    }
  }
  // One undeclared mapped name fails the call, and the message lists the whole mapped set rather
  // than only the missing name.
  for (const std::string& name : mapped) {
    if (!input_shapes.count(name)) {
      throw Error(
          fmt::format("CUDA data-parallel mapped inputs must be declared in input_specs: {}",
                      quoted_set(mapped)));
    }
  }
  // Each mapped spec is shrunk in place to one shard. With 2 ordinals, an extent of 8 becomes 4; 6
  // with 4 ordinals fails because 6 % 4 = 2. Rank-0 inputs have no axis 0 and are refused.
  uint64_t replicas = device_ordinals.size();
  for (TensorInputSpec& spec : specs) {
    if (!mapped.count(spec.name)) continue;
    if (spec.shape.empty()) {
      throw Error(fmt::format("CUDA data-parallel mapped input {} must have rank at least one",
                              text::quoted(spec.name)));
    }
    if (spec.shape[0] % replicas != 0) {
      throw Error(fmt::format(
          "CUDA data-parallel mapped input {} batch extent {} is not divisible by {} replicas",
          text::quoted(spec.name), spec.shape[0], replicas));
    }
    spec.shape[0] /= replicas;
  }
  // The specs reach the trace after the division, so the traced program works at per-replica
  // shapes while input_shapes keeps the full ones.
  TensorTraceResult loss = trace_tensor_python_function(function, std::move(specs));
  auto [program, names] =
      compiler::build_cuda_scalar_value_and_grad_program(loss, std::move(parameter_names));
  tensor_ir::TensorExecutionPlan plan = program.freeze();
  // Splits the frozen plan's output ids into the loss output and one output per gradient name.
  auto [loss_output, gradient_outputs] =
      compiler::value_and_named_outputs(plan.output_node_ids, std::move(names));
  std::shared_ptr<compiler::CudaDataParallelPlan> compiled =
      compiler::cuda_backend().compile_data_parallel(std::move(plan), device_ordinals);
  return binding::make_instance<TensorCudaDataParallelValueAndGradFunction>(
      TensorCudaDataParallelValueAndGradFunction{compiler::CudaDataParallelValueAndGrad{
          std::move(compiled), compiler::kLossCotangentName, compiler::new_data_parallel_timing(),
          std::move(input_shapes), std::move(mapped), loss_output, std::move(gradient_outputs),
          kind}});
}

Object data_parallel_call(const TensorCudaDataParallelValueAndGradFunction& self,
                          TensorDict values) {
  auto [loss, gradients] = self.function.call(extract_tensor_map(values));
  return pair_result(tensor_result(std::move(loss)), tensor_dict_result(std::move(gradients)));
}

// Converts whole seconds and the nanosecond remainder separately; 1,500,000,000 ns gives 1 +
// 500,000,000 / 1e9 = 1.5.
double seconds(std::chrono::nanoseconds duration) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
}

Object data_parallel_last_timing(const TensorCudaDataParallelValueAndGradFunction& self) {
  // None while the callable holds no timing record; otherwise a dict of three phase durations in
  // seconds.
  std::optional<compiler::CudaDataParallelTiming> timing = self.function.timing();
  if (!timing) return binding::none();
  Object dict = binding::check(PyDict_New());
  // Keys in ascending order, as every name-keyed dict the module returns.
  for (auto [key, value] : {std::pair{"collective", timing->collective},
                            {"output_readback", timing->output_readback},
                            {"replica_enqueue", timing->replica_enqueue}}) {
    binding::check_status(
        PyDict_SetItemString(dict.get(), key, binding::to_python(seconds(value)).get()));
  }
  return dict;
}

uint64_t data_parallel_replica_count(const TensorCudaDataParallelValueAndGradFunction& self) {
  return self.function.plan->replica_count();
}

std::vector<uint64_t> data_parallel_device_ordinals(
    const TensorCudaDataParallelValueAndGradFunction& self) {
  return self.function.plan->device_ordinals();
}

}  // namespace

const binding::ClassDef& TensorCudaDataParallelValueAndGradFunction::python_class() {
  // A function-local static, so the definition is built once on first use and every later call
  // returns the same object.
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorCudaDataParallelValueAndGradFunction";
    d.call = binding::call<&data_parallel_call>("__call__($self, values)\n--\n\n");
    d.getters = {binding::getter<&data_parallel_last_timing>("last_timing"),
                 binding::getter<&data_parallel_replica_count>("replica_count"),
                 binding::getter<&data_parallel_device_ordinals>("device_ordinals")};
    return d;
  }();
  return definition;
}

void register_data_parallel_function(binding::ModuleBuilder& module) {
  module.add_function(binding::function<&data_parallel_fn>(
      "tensor_value_and_grad_data_parallel_cuda_fn(function, input_specs, parameter_names, "
      "mapped_input_names, device_ordinals, reduction=\"mean\")\n--\n\n"
      "Creates a fixed-shape, single-node CUDA data-parallel value-and-gradient\n"
      "callable. Mapped inputs are split along axis zero; requested parameters must\n"
      "be replicated and are therefore the only gradients all-reduced by NCCL."));
}

}  // namespace karvel::python
