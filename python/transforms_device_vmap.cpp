// The device vmap transforms: the batched trace of the CPU vmap, with the
// derivatives built symbolically into one "union" program that a CUDA
// device or the MLX backend runs in one go. The device itself is reached
// only through the compile facade and the CUDA plan (compiler/).

#include <fmt/format.h>

#include "compiler/compiler.h"
#include "compiler/device_plans.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor.h"
#include "tensor_trace.h"
#include "transforms.h"
#include "transforms_device.h"
#include "transforms_vmap.h"

namespace karvel::python {

using binding::Object;
using compiler::CudaExecutionPlan;
using compiler::KarvelCompiler;
using compiler::KarvelMultiOutputExecutable;
using compiler::KarvelTarget;
using tensor_ir::TensorDType;
using tensor_ir::TensorIr;
using tensor_trace::GraphHandle;
using tensor_trace::TensorTraceGraph;
using transforms::VmapSignature;

namespace {

constexpr std::string_view kCudaTangentPrefix = "__karvel_cuda_vmap_tangent_";
constexpr std::string_view kMlxTangentPrefix = "__karvel_mlx_vmap_tangent_";
constexpr std::string_view kCudaVjpCotangent = "__karvel_vmap_cotangent";
constexpr std::string_view kMlxVjpCotangent = "__karvel_mlx_loss_cotangent";

using TangentNames = std::map<std::string, std::string, std::less<>>;
using GradientOutputs = std::map<std::string, NodeId, std::less<>>;

// ---- derivative programs shared by the CUDA and MLX builders ----

// Input name to its reserved tangent input, for every non-bool spec;
// "{builder} reserves input names beginning with {}" on an exact clash.
TangentNames tangent_input_names(const std::vector<TensorInputSpec>& specs, std::string_view prefix,
                                 std::string_view builder) {
  std::set<std::string, std::less<>> declared;
  for (const TensorInputSpec& spec : specs) declared.insert(spec.name);
  TangentNames names;
  for (const TensorInputSpec& spec : specs) {
    if (spec.dtype != TensorDType::Bool) {
      names.emplace(spec.name, fmt::format("{}{}", prefix, spec.name));
    }
  }
  for (const auto& [name, tangent] : names) {
    if (declared.contains(tangent)) {
      throw Error(
          fmt::format("{} reserves input names beginning with {}", builder, text::quoted(prefix)));
    }
  }
  return names;
}

void refuse_reserved_input(const std::vector<TensorInputSpec>& specs, std::string_view reserved,
                           std::string_view builder) {
  for (const TensorInputSpec& spec : specs) {
    if (spec.name == reserved) {
      throw Error(fmt::format("{} reserves input name {}", builder, text::quoted(reserved)));
    }
  }
}

struct Program {
  GraphHandle graph;
  std::vector<NodeId> outputs;
  std::vector<std::string> gradient_names;  // VJP: one per output after the value
};

Program jvp_program(const VmapTrace& traced, const TangentNames& tangents) {
  auto [graph, value, tangent] = traced.result.graph->with([&](TensorIr& ir) {
    return ir.symbolic_jvp_with_tangent_inputs(traced.result.output.node_id, tangents);
  });
  return Program{
      std::make_shared<tensor_trace::SharedTraceGraph>(std::move(graph)), {value, tangent}, {}};
}

Program vjp_program(const VmapTrace& traced, std::string_view cotangent_name) {
  tensor_trace::SymbolicVjpGraph reverse = TensorTraceResult::symbolic_vjp_graph(
      traced.result.output.node_id, traced.result.graph, cotangent_name);
  Program program{reverse.graph, {reverse.output}, {}};
  for (const std::string& name : traced.signature.input_names) {
    if (transforms::trace_input_is_bool(traced.result.graph, name)) continue;
    auto gradient = reverse.gradients.find(name);
    if (gradient == reverse.gradients.end()) {
      throw Error(fmt::format("vmap VJP input {} is absent from the trace", text::quoted(name)));
    }
    program.gradient_names.push_back(name);
    program.outputs.push_back(gradient->second);
  }
  return program;
}

KarvelMultiOutputExecutable compile_program(Program& program, KarvelTarget target,
                                            uint64_t device_ordinal) {
  compiler::KarvelMultiOutputProgram frozen =
      TensorTraceGraph::into_multi_output_program(program.graph, program.outputs);
  return KarvelCompiler::compile_many_without_build_check(frozen, target, device_ordinal);
}

GradientOutputs pair_gradients(const std::vector<std::string>& names,
                               const std::vector<NodeId>& compiled_outputs) {
  GradientOutputs outputs;
  for (size_t i = 0; i < names.size() && i + 1 < compiled_outputs.size(); ++i) {
    outputs.emplace(names[i], compiled_outputs[i + 1]);
  }
  return outputs;
}

// Moves each tangent into the values under its reserved name.
void insert_tangents(TensorValueMap& values, TensorValueMap& tangents,
                     const TangentNames& tangent_names) {
  for (const auto& [name, reserved] : tangent_names) {
    auto tangent = tangents.find(name);
    if (tangent == tangents.end()) {
      throw Error(fmt::format("missing input tangent {}", text::quoted(name)));
    }
    values.insert_or_assign(reserved, std::move(tangent->second));
  }
}

void insert_cotangent(TensorValueMap& values, const VmapSignature& signature,
                      const tensor::PyTensor& output_cotangent, std::string_view name) {
  DynamicTensor cotangent =
      transforms::move_axis(output_cotangent.to_dynamic_tensor(), signature.out_axis, 0);
  values.insert_or_assign(std::string(name), std::move(cotangent));
}

std::string cuda_backend(const CudaExecutionPlan& plan) {
  if (plan.fused_matmul_bias_tanh()) return "nvrtc";
  return plan.has_cublas() ? "cublas" : "nvrtc";
}

}  // namespace

// ---- CUDA ----

struct VmapCuda {
  CudaExecutionPlan plan;
  VmapSignature signature;
};

struct TensorVmapCudaFunction {
  VmapCuda vmap;
  static const binding::ClassDef& python_class();
};
struct TensorVmapCudaJvpFunction {
  VmapCuda vmap;
  NodeId value_output = 0;
  NodeId tangent_output = 0;
  TangentNames tangent_input_names;
  static const binding::ClassDef& python_class();
};
struct TensorVmapCudaVjpFunction {
  VmapCuda vmap;
  std::string cotangent_name;
  NodeId value_output = 0;
  GradientOutputs gradient_outputs;
  static const binding::ClassDef& python_class();
};
struct TensorVmapCudaHvpScalarFunction {
  CudaExecutionPlan plan;
  VmapSignature signature;
  std::string input_name;
  transforms::VmapHvpGraph names;
  static const binding::ClassDef& python_class();
};

// ---- MLX: the compile facade's multi-output executable for "mlx" ----

struct VmapMlx {
  KarvelMultiOutputExecutable executable;
  VmapSignature signature;
};

struct TensorVmapMlxFunction {
  VmapMlx vmap;
  static const binding::ClassDef& python_class();
};
struct TensorVmapMlxJvpFunction {
  VmapMlx vmap;
  NodeId value_output = 0;
  NodeId tangent_output = 0;
  TangentNames tangent_input_names;
  static const binding::ClassDef& python_class();
};
struct TensorVmapMlxVjpFunction {
  VmapMlx vmap;
  std::string cotangent_name;
  NodeId value_output = 0;
  GradientOutputs gradient_outputs;
  static const binding::ClassDef& python_class();
};

namespace {

const std::vector<NodeId>& mlx_output_ids(const KarvelMultiOutputExecutable& executable) {
  const auto* mlx = std::get_if<compiler::KarvelExecutable::Mlx>(&executable.executable.value);
  if (!mlx) {
    throw Error(fmt::format("compiler facade returned a {} executable for a {} target",
                            executable.executable.target(), "mlx"));
  }
  return mlx->plan.output_node_ids;
}

// ---- builders ----

TensorVmapCudaFunction tensor_vmap_cuda_fn(PyObject* function, InputSpecs input_specs,
                                           uint64_t batch_size, InAxes in_axes, int64_t out_axis,
                                           uint64_t device_ordinal) {
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  compiler::KarvelExecutable executable =
      TensorTraceGraph(traced.result.graph)
          .compile_executable(traced.result.output.node_id, KarvelTarget::Cuda, device_ordinal);
  return {VmapCuda{compiler::cuda_execution_plan(executable), std::move(traced.signature)}};
}

TensorVmapCudaJvpFunction tensor_vmap_jvp_cuda_fn(PyObject* function, InputSpecs input_specs,
                                                  uint64_t batch_size, InAxes in_axes,
                                                  int64_t out_axis, uint64_t device_ordinal) {
  TangentNames tangents =
      tangent_input_names(input_specs.specs, kCudaTangentPrefix, "tensor_vmap_jvp_cuda_fn");
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  Program program = jvp_program(traced, tangents);
  KarvelMultiOutputExecutable executable =
      compile_program(program, KarvelTarget::Cuda, device_ordinal);
  CudaExecutionPlan plan = compiler::cuda_execution_plan(executable.executable);
  const std::vector<NodeId>& ids = plan.plan().output_node_ids;
  return {VmapCuda{plan, std::move(traced.signature)}, ids.at(0), ids.at(1), std::move(tangents)};
}

TensorVmapCudaVjpFunction tensor_vmap_vjp_cuda_fn(PyObject* function, InputSpecs input_specs,
                                                  uint64_t batch_size, InAxes in_axes,
                                                  int64_t out_axis, uint64_t device_ordinal) {
  refuse_reserved_input(input_specs.specs, kCudaVjpCotangent, "tensor_vmap_vjp_cuda_fn");
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  Program program = vjp_program(traced, kCudaVjpCotangent);
  KarvelMultiOutputExecutable executable =
      compile_program(program, KarvelTarget::Cuda, device_ordinal);
  CudaExecutionPlan plan = compiler::cuda_execution_plan(executable.executable);
  const std::vector<NodeId>& ids = plan.plan().output_node_ids;
  return {VmapCuda{plan, std::move(traced.signature)}, std::string(kCudaVjpCotangent), ids.at(0),
          pair_gradients(program.gradient_names, ids)};
}

TensorVmapCudaHvpScalarFunction tensor_vmap_hvp_scalar_cuda_fn(
    PyObject* function, InputSpecs input_specs, uint64_t batch_size, std::string input_name,
    InAxes in_axes, int64_t out_axis, uint64_t device_ordinal) {
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  transforms::VmapHvpGraph hvp = transforms::build_vmap_hvp_scalar_graph(
      traced.result, traced.signature, batch_size, input_name);
  compiler::KarvelExecutable executable = TensorTraceGraph(hvp.graph).compile_executable(
      hvp.output, KarvelTarget::Cuda, device_ordinal);
  CudaExecutionPlan plan = compiler::cuda_execution_plan(executable);
  hvp.graph.reset();
  return {std::move(plan), std::move(traced.signature), std::move(input_name), std::move(hvp)};
}

TensorVmapMlxFunction tensor_vmap_mlx_fn(PyObject* function, InputSpecs input_specs,
                                         uint64_t batch_size, InAxes in_axes, int64_t out_axis) {
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  Program program{traced.result.graph, {traced.result.output.node_id}, {}};
  return {VmapMlx{compile_program(program, KarvelTarget::Mlx, 0), std::move(traced.signature)}};
}

TensorVmapMlxJvpFunction tensor_vmap_jvp_mlx_fn(PyObject* function, InputSpecs input_specs,
                                                uint64_t batch_size, InAxes in_axes,
                                                int64_t out_axis) {
  TangentNames tangents =
      tangent_input_names(input_specs.specs, kMlxTangentPrefix, "tensor_vmap_jvp_mlx_fn");
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  Program program = jvp_program(traced, tangents);
  KarvelMultiOutputExecutable executable = compile_program(program, KarvelTarget::Mlx, 0);
  const std::vector<NodeId> ids = mlx_output_ids(executable);
  return {VmapMlx{std::move(executable), std::move(traced.signature)}, ids.at(0), ids.at(1),
          std::move(tangents)};
}

TensorVmapMlxVjpFunction tensor_vmap_vjp_mlx_fn(PyObject* function, InputSpecs input_specs,
                                                uint64_t batch_size, InAxes in_axes,
                                                int64_t out_axis) {
  refuse_reserved_input(input_specs.specs, kMlxVjpCotangent, "tensor_vmap_vjp_mlx_fn");
  VmapTrace traced = trace_tensor_vmap_python_function(function, std::move(input_specs.specs),
                                                       batch_size, in_axes, out_axis);
  Program program = vjp_program(traced, kMlxVjpCotangent);
  KarvelMultiOutputExecutable executable = compile_program(program, KarvelTarget::Mlx, 0);
  const std::vector<NodeId> ids = mlx_output_ids(executable);
  return {VmapMlx{std::move(executable), std::move(traced.signature)},
          std::string(kMlxVjpCotangent), ids.at(0), pair_gradients(program.gradient_names, ids)};
}

// ---- calls ----

Object cuda_call(const TensorVmapCudaFunction& self, TensorDict inputs) {
  TensorValueMap values = vmap_inputs(self.vmap.signature, inputs);
  return vmap_output(self.vmap.signature.out_axis, self.vmap.plan.execute(values));
}

Object cuda_jvp_call(const TensorVmapCudaJvpFunction& self, TensorDict values,
                     TensorDict input_tangents) {
  TensorValueMap inputs = vmap_inputs(self.vmap.signature, values);
  TensorValueMap tangents = vmap_inputs(self.vmap.signature, input_tangents);
  insert_tangents(inputs, tangents, self.tangent_input_names);
  self.vmap.plan.execute_retaining_without_output(inputs, {});
  DynamicTensor value = self.vmap.plan.computed_node_to_host(self.value_output);
  DynamicTensor tangent = self.vmap.plan.computed_node_to_host(self.tangent_output);
  Object first = vmap_output(self.vmap.signature.out_axis, std::move(value));
  return pair_result(std::move(first),
                     vmap_output(self.vmap.signature.out_axis, std::move(tangent)));
}

Object cuda_vjp_call(const TensorVmapCudaVjpFunction& self, TensorDict values,
                     const tensor::PyTensor& output_cotangent) {
  TensorValueMap inputs = vmap_inputs(self.vmap.signature, values);
  insert_cotangent(inputs, self.vmap.signature, output_cotangent, self.cotangent_name);
  self.vmap.plan.execute_retaining_without_output(inputs, {});
  DynamicTensor value = self.vmap.plan.computed_node_to_host(self.value_output);
  TensorValueMap gradients;
  for (const auto& [name, node] : self.gradient_outputs) {
    gradients.emplace(name, self.vmap.plan.computed_node_to_host(node));
  }
  Object first = vmap_output(self.vmap.signature.out_axis, std::move(value));
  return pair_result(std::move(first),
                     vmap_gradient_dict(self.vmap.signature, std::move(gradients)));
}

Object cuda_hvp_call(const TensorVmapCudaHvpScalarFunction& self, TensorDict values,
                     const tensor::PyTensor& input_tangent) {
  TensorValueMap inputs = vmap_inputs(self.signature, values);
  transforms::vmap_hvp_inputs(inputs, self.names, input_tangent.to_dynamic_tensor());
  DynamicTensor products = self.plan.execute(inputs);
  return tensor_result(transforms::move_axis(std::move(products), 0, self.names.input_axis));
}

Object mlx_call(const TensorVmapMlxFunction& self, TensorDict inputs) {
  TensorValueMap values = vmap_inputs(self.vmap.signature, inputs);
  std::vector<DynamicTensor> results = self.vmap.executable.execute(values);
  return vmap_output(self.vmap.signature.out_axis, std::move(results.at(0)));
}

Object mlx_jvp_call(const TensorVmapMlxJvpFunction& self, TensorDict values,
                    TensorDict input_tangents) {
  TensorValueMap inputs = vmap_inputs(self.vmap.signature, values);
  TensorValueMap tangents = vmap_inputs(self.vmap.signature, input_tangents);
  insert_tangents(inputs, tangents, self.tangent_input_names);
  // The program's outputs are [value, tangent].
  std::vector<DynamicTensor> results = self.vmap.executable.execute(inputs);
  if (results.empty()) throw Error("MLX vmap JVP produced no primal output");
  if (results.size() < 2) throw Error("MLX vmap JVP produced no tangent output");
  Object first = vmap_output(self.vmap.signature.out_axis, std::move(results[0]));
  return pair_result(std::move(first),
                     vmap_output(self.vmap.signature.out_axis, std::move(results[1])));
}

Object mlx_vjp_call(const TensorVmapMlxVjpFunction& self, TensorDict values,
                    const tensor::PyTensor& output_cotangent) {
  TensorValueMap inputs = vmap_inputs(self.vmap.signature, values);
  insert_cotangent(inputs, self.vmap.signature, output_cotangent, self.cotangent_name);
  // The program's outputs are the value, then the gradients in signature
  // order; they are paired with their names through the output node ids.
  std::vector<DynamicTensor> results = self.vmap.executable.execute(inputs);
  if (results.empty()) throw Error("MLX vmap VJP produced no primal output");
  const std::vector<NodeId>& ids = mlx_output_ids(self.vmap.executable);
  TensorValueMap gradients;
  for (const auto& [name, node] : self.gradient_outputs) {
    for (size_t i = 1; i < ids.size() && i < results.size(); ++i) {
      if (ids[i] == node) {
        gradients.emplace(name, results[i]);
        break;
      }
    }
  }
  Object first = vmap_output(self.vmap.signature.out_axis, std::move(results[0]));
  return pair_result(std::move(first),
                     vmap_gradient_dict(self.vmap.signature, std::move(gradients)));
}

// ---- attributes and reprs ----

template <typename T>
uint64_t cuda_node_count(const T& self) {
  return self.vmap.plan.node_count();
}
template <typename T>
std::string cuda_backend_name(const T& self) {
  return cuda_backend(self.vmap.plan);
}
template <typename T>
std::string cuda_repr(const T& self) {
  return fmt::format("{}(node_count={})", T::python_class().name, self.vmap.plan.node_count());
}
uint64_t cuda_hvp_node_count(const TensorVmapCudaHvpScalarFunction& self) {
  return self.plan.node_count();
}
std::string cuda_hvp_backend(const TensorVmapCudaHvpScalarFunction& self) {
  return cuda_backend(self.plan);
}
std::string cuda_hvp_repr(const TensorVmapCudaHvpScalarFunction& self) {
  return fmt::format("TensorVmapCudaHvpScalarFunction(input_name={}, node_count={})",
                     text::quoted(self.input_name), self.plan.node_count());
}

template <typename T>
uint64_t mlx_node_count(const T& self) {
  return self.vmap.executable.node_count();
}
template <typename T>
std::string mlx_backend_name(const T&) {
  return "mlx";
}
template <typename T>
std::string mlx_repr(const T& self) {
  return fmt::format("{}(node_count={})", T::python_class().name,
                     self.vmap.executable.node_count());
}
std::string mlx_vjp_repr(const TensorVmapMlxVjpFunction& self) {
  return fmt::format("TensorVmapMlxVjpFunction(parameter_count={}, node_count={})",
                     self.gradient_outputs.size(), self.vmap.executable.node_count());
}

template <auto Call, auto Count, auto Backend, auto Repr>
binding::ClassDef device_class(const char* name, const char* call_doc, const char* doc = nullptr) {
  binding::ClassDef d;
  d.name = name;
  d.doc = doc;
  d.call = binding::call<Call>(call_doc);
  d.getters = {binding::getter<Count>("node_count"), binding::getter<Backend>("backend")};
  d.slots = {binding::slot(Py_tp_repr, &binding::unary<Repr>)};
  return d;
}

}  // namespace

#define KARVEL_CUDA_VMAP_CLASS(Type, Call, CallDoc)                                              \
  const binding::ClassDef& Type::python_class() {                                                \
    static const binding::ClassDef definition =                                                  \
        device_class<&Call, &cuda_node_count<Type>, &cuda_backend_name<Type>, &cuda_repr<Type>>( \
            #Type, CallDoc);                                                                     \
    return definition;                                                                           \
  }
KARVEL_CUDA_VMAP_CLASS(TensorVmapCudaFunction, cuda_call, "__call__($self, inputs)\n--\n\n")
KARVEL_CUDA_VMAP_CLASS(TensorVmapCudaJvpFunction, cuda_jvp_call,
                       "__call__($self, values, input_tangents)\n--\n\n")
KARVEL_CUDA_VMAP_CLASS(TensorVmapCudaVjpFunction, cuda_vjp_call,
                       "__call__($self, values, output_cotangent)\n--\n\n")
#undef KARVEL_CUDA_VMAP_CLASS

const binding::ClassDef& TensorVmapCudaHvpScalarFunction::python_class() {
  static const binding::ClassDef definition =
      device_class<&cuda_hvp_call, &cuda_hvp_node_count, &cuda_hvp_backend, &cuda_hvp_repr>(
          "TensorVmapCudaHvpScalarFunction", "__call__($self, values, input_tangent)\n--\n\n",
          "CUDA counterpart of [`TensorVmapHvpScalarFunction`].");
  return definition;
}

#define KARVEL_MLX_VMAP_CLASS(Type, Call, Repr, CallDoc)                                     \
  const binding::ClassDef& Type::python_class() {                                            \
    static const binding::ClassDef definition =                                              \
        device_class<&Call, &mlx_node_count<Type>, &mlx_backend_name<Type>, &Repr>(#Type,    \
                                                                                   CallDoc); \
    return definition;                                                                       \
  }
KARVEL_MLX_VMAP_CLASS(TensorVmapMlxFunction, mlx_call, mlx_repr<TensorVmapMlxFunction>,
                      "__call__($self, inputs)\n--\n\n")
KARVEL_MLX_VMAP_CLASS(TensorVmapMlxJvpFunction, mlx_jvp_call, mlx_repr<TensorVmapMlxJvpFunction>,
                      "__call__($self, values, input_tangents)\n--\n\n")
KARVEL_MLX_VMAP_CLASS(TensorVmapMlxVjpFunction, mlx_vjp_call, mlx_vjp_repr,
                      "__call__($self, values, output_cotangent)\n--\n\n")
#undef KARVEL_MLX_VMAP_CLASS

void register_device_vmap_classes_head(binding::ModuleBuilder& module) {
  module.add_class<TensorVmapCudaFunction>();
  module.add_class<TensorVmapCudaHvpScalarFunction>();
  module.add_class<TensorVmapCudaJvpFunction>();
  module.add_class<TensorVmapMlxFunction>();
  module.add_class<TensorVmapMlxJvpFunction>();
  module.add_class<TensorVmapMlxVjpFunction>();
}

void register_device_vmap_classes_tail(binding::ModuleBuilder& module) {
  module.add_class<TensorVmapCudaVjpFunction>();
}

#define KARVEL_DEFINITION(Name, F, Doc) \
  const PyMethodDef& Name() {           \
    return binding::function<&F>(Doc);  \
  }
KARVEL_DEFINITION(tensor_vmap_cuda_fn_definition, tensor_vmap_cuda_fn,
                  "tensor_vmap_cuda_fn(function, input_specs, batch_size, in_axes=None, "
                  "out_axis=0, device_ordinal=0)\n--\n\n"
                  "Trace a fixed-size vectorized function into one reusable CUDA plan.")
KARVEL_DEFINITION(tensor_vmap_jvp_cuda_fn_definition, tensor_vmap_jvp_cuda_fn,
                  "tensor_vmap_jvp_cuda_fn(function, input_specs, batch_size, in_axes=None, "
                  "out_axis=0, device_ordinal=0)\n--\n\n"
                  "Trace a fixed-size vectorized JVP into one reusable CUDA union plan.")
KARVEL_DEFINITION(tensor_vmap_vjp_cuda_fn_definition, tensor_vmap_vjp_cuda_fn,
                  "tensor_vmap_vjp_cuda_fn(function, input_specs, batch_size, in_axes=None, "
                  "out_axis=0, device_ordinal=0)\n--\n\n")
KARVEL_DEFINITION(tensor_vmap_hvp_scalar_cuda_fn_definition, tensor_vmap_hvp_scalar_cuda_fn,
                  "tensor_vmap_hvp_scalar_cuda_fn(function, input_specs, batch_size, input_name, "
                  "in_axes=None, out_axis=0, device_ordinal=0)\n--\n\n"
                  "CUDA variant of [`tensor_vmap_hvp_scalar_fn`]. It emits the existing\n"
                  "structural VJP-JVP IR, so Scan and Fori regions remain in the CUDA plan.")
KARVEL_DEFINITION(tensor_vmap_mlx_fn_definition, tensor_vmap_mlx_fn,
                  "tensor_vmap_mlx_fn(function, input_specs, batch_size, in_axes=None, "
                  "out_axis=0)\n--\n\n"
                  "Trace a fixed-size vectorized function into one reusable MLX plan.")
KARVEL_DEFINITION(tensor_vmap_jvp_mlx_fn_definition, tensor_vmap_jvp_mlx_fn,
                  "tensor_vmap_jvp_mlx_fn(function, input_specs, batch_size, in_axes=None, "
                  "out_axis=0)\n--\n\n"
                  "Trace a fixed-size vectorized JVP into one reusable MLX multi-output plan.")
KARVEL_DEFINITION(tensor_vmap_vjp_mlx_fn_definition, tensor_vmap_vjp_mlx_fn,
                  "tensor_vmap_vjp_mlx_fn(function, input_specs, batch_size, in_axes=None, "
                  "out_axis=0)\n--\n\n"
                  "Trace a fixed-size vectorized VJP into one reusable MLX multi-output plan.")
#undef KARVEL_DEFINITION

}  // namespace karvel::python
