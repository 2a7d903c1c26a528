// The CPU and MLX plan objects: a frozen plan evaluated, differentiated and
// inspected from Python (`TensorCpuExecutionPlan`), and a frozen plan for the
// MLX backend this build lacks (`TensorMlxExecutionPlan`).

#include <fmt/format.h>

#include "compiler.h"
#include "compiler_internal.h"
#include "compiler_services.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor_ir/cuda/fusion_regions.h"
#include "tensor_ir/placement.h"

namespace karvel::python {
namespace {

using binding::Object;
using tensor_ir::TensorExecutionPlan;

// Exposes frozen tensor execution plans to Python through two classes. The CPU class holds a
// TensorExecutionPlan and forwards each method to it, converting input dicts with
// extract_tensor_map. Evaluation, VJP, JVP and sharded value-and-grad return tensors. Lowered
// text, kernel IR, buffer plan and fusion regions come back as lists and dicts of plain Python
// values. The MLX class pairs an MlxPlan with a retained-input store that is reached only through
// retained->with, which hands the store to a callback; the make_mlx_execution_plan overload that
// takes a bare plan gives it a new store.
struct TensorCpuExecutionPlan {
  TensorExecutionPlan plan;
  static const binding::ClassDef& python_class();
};

struct TensorMlxExecutionPlan {
  compiler::MlxPlan plan;
  static const binding::ClassDef& python_class();
};

// Inserts value under key and raises through check_status if the insert fails; value stays alive
// until return, and the dict takes its own reference.
void set_item(PyObject* dict, const char* key, Object value) {
  binding::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// ---- TensorCpuExecutionPlan ----

Object cpu_evaluate(const TensorCpuExecutionPlan& self, TensorDict inputs) {
  return tensor_result(self.plan.evaluate(extract_tensor_map(inputs)));
}

Object cpu_evaluate_vjp(const TensorCpuExecutionPlan& self, TensorDict inputs,
                        const tensor::PyTensor& output_cotangent) {
  TensorValueMap values = extract_tensor_map(inputs);
  // The cotangent is converted to a dynamic tensor; the plan returns the output value and a map of
  // input gradients.
  auto [value, gradients] = self.plan.value_and_vjp(values, output_cotangent.to_dynamic_tensor());
  return pair_result(tensor_result(std::move(value)), tensor_dict_result(std::move(gradients)));
}

Object cpu_evaluate_value_and_vjp(const TensorCpuExecutionPlan& self, TensorDict inputs,
                                  const tensor::PyTensor& output_cotangent) {
  // The same operation as evaluate_vjp, exposed under a second name.
  return cpu_evaluate_vjp(self, inputs, output_cotangent);
}

Object cpu_evaluate_jvp(const TensorCpuExecutionPlan& self, TensorDict inputs,
                        TensorDict input_tangents) {
  TensorValueMap values = extract_tensor_map(inputs);
  TensorValueMap tangents = extract_tensor_map(input_tangents);
  // Forward mode: tangents for the named inputs yield the output value and its tangent.
  auto [value, tangent] = self.plan.jvp(values, tangents);
  return pair_result(tensor_result(std::move(value)), tensor_result(std::move(tangent)));
}

Object cpu_value_and_grad_data_parallel(const TensorCpuExecutionPlan& self, TensorDict inputs,
                                        std::vector<std::string> mapped_input_names,
                                        uint64_t shard_count, std::string_view reduction) {
  // The same two reduction names as the CUDA data-parallel path; any other string fails before the
  // inputs are converted.
  tensor_ir::TensorReplicaReduction kind;
  if (reduction == "sum") {
    kind = tensor_ir::TensorReplicaReduction::Sum;
  } else if (reduction == "mean") {
    kind = tensor_ir::TensorReplicaReduction::Mean;
  } else {
    throw Error("data-parallel reduction must be 'sum' or 'mean'");
  }
  TensorValueMap values = extract_tensor_map(inputs);
  // Mapped names are deduplicated. shard_count is passed on as given, and the seed is a rank-0
  // 1.0, so the gradients are those of the scalar output.
  std::set<std::string, std::less<>> mapped(mapped_input_names.begin(), mapped_input_names.end());
  auto [value, gradients] = self.plan.value_and_vjp_data_parallel(values, DynamicTensor({}, {1.0}),
                                                                  mapped, shard_count, kind);
  return pair_result(tensor_result(std::move(value)), tensor_dict_result(std::move(gradients)));
}

std::string cpu_lower_text(const TensorCpuExecutionPlan& self) {
  return self.plan.lower_text();
}

// Each kernel node becomes one dict; the name key appears only for nodes that carry a name, so it
// cannot be expected on every entry.
Object cpu_kernel_ir(const TensorCpuExecutionPlan& self) {
  tensor_ir::TensorKernelProgram program = self.plan.kernel_ir();
  Object list = binding::check(PyList_New(0));
  for (const tensor_ir::TensorKernelNode& node : program.nodes) {
    Object dict = binding::check(PyDict_New());
    set_item(dict.get(), "id", binding::to_python(node.id));
    set_item(dict.get(), "op", binding::str(node.op));
    set_item(dict.get(), "shape", binding::to_python(node.shape));
    set_item(dict.get(), "dtype", binding::str(tensor_ir::dtype_text(node.dtype)));
    set_item(dict.get(), "layout", binding::str(node.layout));
    set_item(dict.get(), "placement", binding::str(node.placement.text()));
    set_item(dict.get(), "effect", binding::str(node.effect));
    set_item(dict.get(), "alias_of", binding::to_python(node.alias_of));
    set_item(dict.get(), "inputs", binding::to_python(node.inputs));
    if (node.name) set_item(dict.get(), "name", binding::str(*node.name));
    binding::check_status(PyList_Append(list.get(), dict.get()));
  }
  return list;
}

void cpu_validate_kernel_ir(const TensorCpuExecutionPlan& self) {
  // Rebuilds the kernel IR and lets validate throw on a problem; on success nothing is returned.
  self.plan.kernel_ir().validate();
}

// Each slot becomes a dict of id and element count. The node-to-slot map, the alias map and the
// output-backing id are converted as they stand.
Object cpu_buffer_plan(const TensorCpuExecutionPlan& self) {
  tensor_ir::TensorBufferPlan plan = self.plan.buffer_plan();
  Object slots = binding::check(PyList_New(0));
  for (const tensor_ir::TensorBufferSlot& slot : plan.slots) {
    Object dict = binding::check(PyDict_New());
    set_item(dict.get(), "id", binding::to_python(slot.id));
    set_item(dict.get(), "element_count", binding::to_python(slot.element_count));
    binding::check_status(PyList_Append(slots.get(), dict.get()));
  }
  Object dict = binding::check(PyDict_New());
  set_item(dict.get(), "slots", std::move(slots));
  set_item(dict.get(), "node_slots", binding::to_python(plan.node_slots));
  set_item(dict.get(), "node_aliases", binding::to_python(plan.node_aliases));
  set_item(dict.get(), "output_backing_node_id", binding::to_python(plan.output_backing_node_id));
  return dict;
}

// One dict per fusion region, in the order fusion_regions yields them.
Object cpu_fusion_regions(const TensorCpuExecutionPlan& self) {
  Object list = binding::check(PyList_New(0));
  for (const tensor_ir::TensorFusionRegion& region : self.plan.fusion_regions()) {
    Object dict = binding::check(PyDict_New());
    set_item(dict.get(), "output_node_id", binding::to_python(region.output_node_id));
    set_item(dict.get(), "node_ids", binding::to_python(region.node_ids));
    set_item(dict.get(), "input_node_ids", binding::to_python(region.input_node_ids));
    binding::check_status(PyList_Append(list.get(), dict.get()));
  }
  return list;
}

uint64_t cpu_node_count(const TensorCpuExecutionPlan& self) {
  return self.plan.node_count();
}

std::vector<uint64_t> cpu_output_shape(const TensorCpuExecutionPlan& self) {
  return self.plan.output_shape();
}

std::string cpu_repr(const TensorCpuExecutionPlan& self) {
  return fmt::format("TensorCpuExecutionPlan(node_count={})", self.plan.node_count());
}

// ---- TensorMlxExecutionPlan ----

void mlx_evaluate_inner(const TensorMlxExecutionPlan& self, TensorDict inputs) {
  // The inputs are converted inside the callback that receives the store, so conversion and run
  // happen within the same store access.
  self.plan.retained->with([&](compiler::MlxRetainedInputs& store) {
    TensorValueMap values = extract_tensor_map(inputs);
    // Requests only the plan's single output node and passes the store alongside the fresh inputs.
    compiler::MlxBackend{}.execute_many_with_state(self.plan.plan, {self.plan.plan.output_node_id},
                                                   std::move(values), store);
  });
}

Object mlx_evaluate(const TensorMlxExecutionPlan& self, TensorDict inputs) {
  mlx_evaluate_inner(self, inputs);
  // Reached only if the backend call returns normally; a Panic is raised then, so evaluate never
  // hands back a value.
  throw Panic("the MLX backend returned from a run");
}

void mlx_evaluate_device(const TensorMlxExecutionPlan& self, TensorDict inputs) {
  self.plan.retained->with([&](compiler::MlxRetainedInputs& store) {
    TensorValueMap values = extract_tensor_map(inputs);
    // Runs the plan against the store without requesting any output.
    compiler::MlxBackend{}.execute_without_output_with_state(self.plan.plan, std::move(values),
                                                             store);
  });
}

void mlx_retain_inputs(const TensorMlxExecutionPlan& self, TensorDict inputs,
                       std::vector<std::string> input_names) {
  // Each name must be a plan input and present in inputs. Names processed before a failing one
  // have already been replaced in the store and stay replaced.
  TensorValueMap values = extract_tensor_map(inputs);
  self.plan.retained->with([&](compiler::MlxRetainedInputs& store) {
    for (const std::string& name : input_names) {
      if (self.plan.plan.input_nodes->find(name) == self.plan.plan.input_nodes->end()) {
        throw Error(fmt::format("cannot retain {}: it is not a plan input", text::quoted(name)));
      }
      auto value = values.find(name);
      if (value == values.end()) {
        throw Error(fmt::format("cannot retain missing input {}", text::quoted(name)));
      }
      // Replacing means a name retained twice keeps only the latest value.
      store.replace(name, value->second);
    }
  });
}

void mlx_clear_retained_inputs(const TensorMlxExecutionPlan& self) {
  self.plan.retained->with([](compiler::MlxRetainedInputs&) {});
}

std::vector<std::string> mlx_retained_input_names(const TensorMlxExecutionPlan& self) {
  // Reads the names through the same callback access that the runs use.
  return self.plan.retained->with([](compiler::MlxRetainedInputs& store) { return store.names(); });
}

uint64_t mlx_node_count(const TensorMlxExecutionPlan& self) {
  return self.plan.plan.node_count();
}

std::string_view mlx_backend(const TensorMlxExecutionPlan&) {
  return "mlx";
}

std::string mlx_repr(const TensorMlxExecutionPlan& self) {
  return fmt::format("TensorMlxExecutionPlan(node_count={})", self.plan.plan.node_count());
}

// `__call__` is its own binding: one C++ function has one signature.
Object mlx_evaluate_call(const TensorMlxExecutionPlan& self, TensorDict inputs) {
  return mlx_evaluate(self, inputs);
}

}  // namespace

const binding::ClassDef& TensorCpuExecutionPlan::python_class() {
  // A function-local static, so the definition is built once on first use and shared by every
  // instance.
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorCpuExecutionPlan";
    d.methods = {
        binding::method<&cpu_evaluate>("evaluate($self, inputs)\n--\n\n"),
        binding::method<&cpu_evaluate_vjp>("evaluate_vjp($self, inputs, output_cotangent)\n--\n\n"),
        binding::method<&cpu_evaluate_value_and_vjp>(
            "evaluate_value_and_vjp($self, inputs, output_cotangent)\n--\n\n"),
        binding::method<&cpu_evaluate_jvp>("evaluate_jvp($self, inputs, input_tangents)\n--\n\n"),
        binding::method<&cpu_value_and_grad_data_parallel>(
            "value_and_grad_data_parallel($self, inputs, mapped_input_names, shard_count, "
            "reduction=\"mean\")\n--\n\n"),
        binding::method<&cpu_lower_text>("lower_text($self)\n--\n\n"),
        binding::method<&cpu_kernel_ir>("kernel_ir($self)\n--\n\n"),
        binding::method<&cpu_validate_kernel_ir>("validate_kernel_ir($self)\n--\n\n"),
        binding::method<&cpu_buffer_plan>("buffer_plan($self)\n--\n\n"),
        binding::method<&cpu_fusion_regions>("fusion_regions($self)\n--\n\n"),
    };
    d.getters = {binding::getter<&cpu_node_count>("node_count"),
                 binding::getter<&cpu_output_shape>("output_shape")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&cpu_repr>)};
    return d;
  }();
  return definition;
}

const binding::ClassDef& TensorMlxExecutionPlan::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "TensorMlxExecutionPlan";
    d.call = binding::call<&mlx_evaluate_call>("__call__($self, inputs)\n--\n\n");
    d.methods = {
        binding::method<&mlx_evaluate>("evaluate($self, inputs)\n--\n\n"),
        binding::method<&mlx_evaluate_device>(
            "evaluate_device($self, inputs)\n--\n\nEvaluate a fixed MLX plan and synchronize its "
            "GPU output without a host readback."),
        binding::method<&mlx_retain_inputs>(
            "retain_inputs($self, inputs, input_names)\n--\n\nUpload selected bindings once and "
            "reuse their MLX arrays on later calls."),
        binding::method<&mlx_clear_retained_inputs>("clear_retained_inputs($self)\n--\n\n"),
    };
    d.getters = {binding::getter<&mlx_node_count>("node_count"),
                 binding::getter<&mlx_backend>("backend"),
                 binding::getter<&mlx_retained_input_names>("retained_input_names")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&mlx_repr>)};
    return d;
  }();
  return definition;
}

Object make_cpu_execution_plan(TensorExecutionPlan plan) {
  return binding::make_instance<TensorCpuExecutionPlan>(TensorCpuExecutionPlan{std::move(plan)});
}

// Wraps the given MlxPlan, keeping whatever store it already holds.
Object make_mlx_execution_plan(compiler::MlxPlan plan) {
  return binding::make_instance<TensorMlxExecutionPlan>(TensorMlxExecutionPlan{std::move(plan)});
}

Object make_mlx_execution_plan(TensorExecutionPlan plan) {
  // A plan given on its own gets a new retained-input store of its own.
  return make_mlx_execution_plan(
      compiler::MlxPlan{std::move(plan), compiler::new_mlx_retained_inputs()});
}

void register_cpu_plan_class(binding::ModuleBuilder& module) {
  module.add_class<TensorCpuExecutionPlan>();
}

void register_mlx_plan_class(binding::ModuleBuilder& module) {
  module.add_class<TensorMlxExecutionPlan>();
}

}  // namespace karvel::python
