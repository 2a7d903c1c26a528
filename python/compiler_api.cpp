// `Compiler`, `Program` and `Executable`: tracing a function into a program,
// inspecting and differentiating it, and compiling it through the facade.

#include <fmt/format.h>

#include "compiler.h"
#include "compiler_internal.h"
#include "compiler_services.h"
#include "support/error.h"
#include "support/text.h"
#include "tensor_ir/overloaded.h"
#include "tensor_trace.h"

namespace karvel::python {
namespace {

using binding::Object;
using compiler::KarvelCompileError;
using compiler::KarvelCompiler;
using compiler::KarvelTarget;
using tensor_ir::Shape;
using tensor_trace::GraphHandle;
using tensor_trace::TensorTraceGraph;

// Wraps tracing, differentiation and compilation for Python. `Compiler.trace` runs a Python
// function through the tensor tracer and yields a `Program`, which holds either one output node or
// a list of outputs over a shared graph handle. `jvp` and `vjp` work only on the single form, and
// each yields new single-output Programs. `compile` picks a target and builds an `Executable`; its
// variant records which plan kind was built and routes evaluation, target name and node count to
// that plan. The constant below is the message each single-output-only operation raises on a
// multi-output Program.
constexpr const char* kSingleOutputOnly =
    "Program transforms require a single-output Compiler.trace program; use Python transforms "
    "before lowering a multi-output function";

// Has no fields: each Compiler method ignores its receiver and works from its arguments alone.
struct PyKarvelCompiler {
  static const binding::ClassDef& python_class();
};

// `Executable`: one compiled plan.
struct PyKarvelExecutable {
  struct Cpu {
    tensor_ir::TensorExecutionPlan plan;
  };
  struct Cuda {
    compiler::SharedCudaPlan plan;
  };
  struct Mlx {
    compiler::MlxPlan plan;
  };
  struct Multi {
    compiler::KarvelMultiOutputExecutable executable;
  };
  // Cpu, Cuda and Mlx come from a single-output Program and Multi from a multi-output one.
  // program_compile picks the alternative, and every Executable method dispatches on it.
  std::variant<Cpu, Cuda, Mlx, Multi> form;

  static const binding::ClassDef& python_class();
};

// Matching is exact, so "CPU" or " cpu" raise Error like any other unknown name.
KarvelTarget parse_target(std::string_view target) {
  if (target == "cuda") return KarvelTarget::Cuda;
  if (target == "cpu") return KarvelTarget::Cpu;
  if (target == "mlx") return KarvelTarget::Mlx;
  throw Error("target must be one of 'cpu', 'cuda', or 'mlx'");
}

// Lists output node ids in the Program's own order: one id for the single form, otherwise one per
// traced output, which may be none for an empty multi-output Program.
std::vector<tensor_ir::NodeId> output_ids(const PyKarvelProgram& program) {
  std::vector<tensor_ir::NodeId> ids;
  if (const auto* single = std::get_if<PyKarvelProgram::Single>(&program.form)) {
    ids.push_back(single->output.node_id);
  } else {
    for (const TraceTensor& output : std::get<PyKarvelProgram::Multi>(program.form).outputs) {
      ids.push_back(output.node_id);
    }
  }
  return ids;
}

// Both forms hold a `graph` member, so one generic lambda returns it by reference without copying
// the handle.
const GraphHandle& graph_of(const PyKarvelProgram& program) {
  return std::visit([](const auto& form) -> const GraphHandle& { return form.graph; },
                    program.form);
}

// Gate for operations that need exactly one output; `op` names the refused operation in the raised
// error.
const PyKarvelProgram::Single& single_output(const PyKarvelProgram& program, const char* op) {
  if (const auto* single = std::get_if<PyKarvelProgram::Single>(&program.form)) return *single;
  throw UnsupportedOperationError(kSingleOutputOnly, op);
}

// Every Program built by trace, jvp and vjp goes through here and so is single-output;
// multi-output Programs come only from from_outputs.
Object new_program(TraceTensor output, GraphHandle graph) {
  return binding::make_instance<PyKarvelProgram>(
      PyKarvelProgram{PyKarvelProgram::Single{std::move(output), std::move(graph)}});
}

// The ids are gathered first, then every shape is read inside a single `with` call over the graph,
// returned in output order.
std::vector<Shape> shapes_of(const PyKarvelProgram& program) {
  std::vector<tensor_ir::NodeId> ids = output_ids(program);
  return graph_of(program)->with([&](tensor_ir::TensorIr& ir) {
    std::vector<Shape> shapes;
    for (tensor_ir::NodeId id : ids) shapes.push_back(ir.node_shape(id));
    return shapes;
  });
}

// Joins each text::shape inside brackets with ", " between entries; an empty list gives "[]".
std::string shapes_text(const std::vector<Shape>& shapes) {
  std::vector<std::string> parts;
  for (const Shape& shape : shapes) parts.push_back(text::shape(shape));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// ---- Compiler ----

Object compiler_new() {
  return binding::make_instance<PyKarvelCompiler>();
}

// The receiver is unused; the traced function's output and its graph are moved into a new
// single-output Program.
Object compiler_trace(const PyKarvelCompiler&, PyObject* function, InputSpecs input_specs) {
  TensorTraceResult traced = trace_tensor_python_function(function, std::move(input_specs.specs));
  return new_program(std::move(traced.output), std::move(traced.graph));
}

// Unknown target strings raise through parse_target rather than returning false.
bool compiler_capability(const PyKarvelCompiler&, std::string_view target) {
  // The build, not the machine: CUDA is built in even where no driver is.
  return parse_target(target) != KarvelTarget::Mlx;
}

// Reports the same fixed answers as capability, keyed by target name. Each value is converted to a
// Python bool before insertion, and a failed insertion raises through check_status.
Object compiler_capabilities(const PyKarvelCompiler&) {
  Object dict = binding::check(PyDict_New());
  for (auto [name, available] : {std::pair{"cpu", true}, {"cuda", true}, {"mlx", false}}) {
    binding::check_status(
        PyDict_SetItemString(dict.get(), name, binding::to_python(available).get()));
  }
  return dict;
}

// ---- Program ----

std::vector<uint64_t> program_output_shape(const PyKarvelProgram& self) {
  // Refuses multi-output Programs, unlike output_shapes, which accepts both forms.
  const auto& single = single_output(self, "output_shape");
  return single.graph->with(
      [&](tensor_ir::TensorIr& ir) { return ir.node_shape(single.output.node_id); });
}

// A single-output Program gives a one-element list; an empty multi-output Program gives an empty
// one.
std::vector<std::vector<uint64_t>> program_output_shapes(const PyKarvelProgram& self) {
  return shapes_of(self);
}

// The receiver's output and graph are copied into a temporary result, not moved, so the receiver
// stays usable. The derivative with respect to `input_name` comes back as a fresh single-output
// Program.
Object program_jvp(const PyKarvelProgram& self, std::string input_name) {
  const auto& single = single_output(self, "jvp");
  TensorTraceResult result = TensorTraceResult::symbolic_jvp_result(
      TensorTraceResult{single.output, single.graph}, input_name);
  return new_program(std::move(result.output), std::move(result.graph));
}

// Returns a dict of single-output Programs keyed by the names the symbolic VJP returns. Each
// result is moved into its Program because `results` is discarded afterwards.
Object program_vjp(const PyKarvelProgram& self, std::string cotangent_name) {
  const auto& single = single_output(self, "vjp");
  auto results = TensorTraceResult::symbolic_vjp_results(
      TensorTraceResult{single.output, single.graph}, cotangent_name);
  Object dict = binding::check(PyDict_New());
  for (auto& [name, result] : results) {
    Object program = new_program(std::move(result.output), std::move(result.graph));
    binding::check_status(PyDict_SetItem(dict.get(), binding::str(name).get(), program.get()));
  }
  return dict;
}

Object program_compile(const PyKarvelProgram& self, std::string_view target,
                       uint64_t device_ordinal) {
  // The target is parsed first, so an unknown string fails before any graph work on either form.
  KarvelTarget code = parse_target(target);
  if (const auto* multi = std::get_if<PyKarvelProgram::Multi>(&self.form)) {
    // An empty multi-output Program is refused here rather than passed to the facade.
    if (multi->outputs.empty()) {
      throw UnsupportedOperationError(
          "an inspection Program with no array outputs has no native executable; use "
          "Lowered.compile() to assemble constant outputs",
          "compile");
    }
    compiler::KarvelMultiOutputProgram program =
        TensorTraceGraph::into_multi_output_program(multi->graph, output_ids(self));
    // Compile errors are translated by kind. An unavailable target reports "compile" as the
    // operation, and an unsupported operation reports the facade's op name; both carry the target
    // string. Any other kind becomes a plain Error.
    try {
      return binding::make_instance<PyKarvelExecutable>(
          PyKarvelExecutable{PyKarvelExecutable::Multi{
              KarvelCompiler::compile_many_checked(program, code, device_ordinal)}});
    } catch (const KarvelCompileError& error) {
      switch (error.kind()) {
        case KarvelCompileError::Kind::TargetUnavailable:
          throw UnsupportedOperationError(error.what(), "compile", std::string(target));
        case KarvelCompileError::Kind::Unsupported:
          throw UnsupportedOperationError(error.what(), error.op(), std::string(target));
        default:
          throw Error(error.what());
      }
    }
  }
  // Reaching this line means the form is Single, so std::get cannot throw.
  const auto& single = std::get<PyKarvelProgram::Single>(self.form);
  TensorTraceGraph graph(single.graph);
  // Cpu and Cuda return inside the switch, and the CPU path ignores device_ordinal. Mlx breaks out
  // to the construction below, which pairs the MLX plan with a fresh retained-input store.
  switch (code) {
    case KarvelTarget::Cpu:
      return binding::make_instance<PyKarvelExecutable>(PyKarvelExecutable{
          PyKarvelExecutable::Cpu{graph.compile_cpu_plan(single.output.node_id)}});
    case KarvelTarget::Cuda:
      return binding::make_instance<PyKarvelExecutable>(PyKarvelExecutable{
          PyKarvelExecutable::Cuda{compiler::cuda_execution_plan(graph.compile_executable(
              single.output.node_id, KarvelTarget::Cuda, device_ordinal))}});
    case KarvelTarget::Mlx:
      break;
  }
  return binding::make_instance<PyKarvelExecutable>(
      PyKarvelExecutable{PyKarvelExecutable::Mlx{compiler::MlxPlan{
          graph.compile_mlx_plan(single.output.node_id), compiler::new_mlx_retained_inputs()}}});
}

std::string program_lower_text(const PyKarvelProgram& self) {
  // The listing covers the whole graph. Only multi-output Programs append a newline and an
  // "outputs:" line built from shapes_text.
  std::string listing = TensorTraceGraph(graph_of(self)).lower_text();
  if (std::holds_alternative<PyKarvelProgram::Single>(self.form)) return listing;
  return fmt::format("{}\noutputs: {}\n", listing, shapes_text(shapes_of(self)));
}

std::string program_repr(const PyKarvelProgram& self) {
  // Reading the shapes may fail (a poisoned lock); the repr never does.
  std::vector<Shape> shapes;
  try {
    shapes = shapes_of(self);
  } catch (const Error&) {
    shapes.clear();
  }
  // When reading the shapes failed, a Single Program prints output_shape=[] and a Multi one prints
  // output_shapes=[].
  if (std::holds_alternative<PyKarvelProgram::Single>(self.form)) {
    return fmt::format("Program(output_shape={})",
                       shapes.empty() ? std::string("[]") : text::shape(shapes.front()));
  }
  return fmt::format("Program(output_shapes={})", shapes_text(shapes));
}

// ---- Executable ----

Object executable_evaluate(const PyKarvelExecutable& self, TensorDict inputs) {
  // The input dict is converted once, before dispatch, so conversion errors surface the same way
  // for every target. Cpu and Cuda return one tensor; Multi returns a list in the executable's
  // output order.
  TensorValueMap values = extract_tensor_map(inputs);
  return std::visit(
      tensor_ir::Overloaded{
          [&](const PyKarvelExecutable::Cpu& cpu) {
            return tensor_result(cpu.plan.evaluate(values));
          },
          [&](const PyKarvelExecutable::Cuda& cuda) {
            return tensor_result(cuda.plan->execute(values));
          },
          [&](const PyKarvelExecutable::Mlx& mlx) -> Object {
            // Runs inside the retained-input store's `with`, so the backend receives that store as
            // its state, and only the plan's own output node is requested. The backend call is
            // expected to raise; a normal return is turned into Panic.
            return mlx.plan.retained->with([&](compiler::MlxRetainedInputs& store) -> Object {
              compiler::MlxBackend{}.execute_many_with_state(
                  mlx.plan.plan, {mlx.plan.plan.output_node_id}, std::move(values), store);
              throw Panic("the MLX backend returned from a run");
            });
          },
          [&](const PyKarvelExecutable::Multi& multi) {
            std::vector<DynamicTensor> outputs = multi.executable.execute(values);
            // PyList_SET_ITEM takes over each released reference into a list created with exactly
            // outputs.size() slots, so every slot is filled before the list is returned.
            Object list = binding::check(PyList_New(static_cast<Py_ssize_t>(outputs.size())));
            for (size_t i = 0; i < outputs.size(); ++i) {
              PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                              tensor_result(std::move(outputs[i])).release());
            }
            return list;
          }},
      self.form);
}

std::string_view executable_target(const PyKarvelExecutable& self) {
  return std::visit(tensor_ir::Overloaded{
                        [](const PyKarvelExecutable::Cpu&) { return std::string_view("cpu"); },
                        [](const PyKarvelExecutable::Cuda&) { return std::string_view("cuda"); },
                        [](const PyKarvelExecutable::Mlx&) { return std::string_view("mlx"); },
                        [](const PyKarvelExecutable::Multi& multi) {
                          // Multi reports whatever target the compiled executable names rather
                          // than a fixed string.
                          return multi.executable.executable.target();
                        }},
                    self.form);
}

uint64_t executable_node_count(const PyKarvelExecutable& self) {
  return std::visit(
      tensor_ir::Overloaded{
          [](const PyKarvelExecutable::Cpu& cpu) { return cpu.plan.node_count(); },
          [](const PyKarvelExecutable::Cuda& cuda) { return cuda.plan->plan().node_count(); },
          [](const PyKarvelExecutable::Mlx& mlx) { return mlx.plan.plan.node_count(); },
          [](const PyKarvelExecutable::Multi& multi) { return multi.executable.node_count(); }},
      self.form);
}

// Reads both getters, so the repr always matches what target and node_count report.
std::string executable_repr(const PyKarvelExecutable& self) {
  return fmt::format("Executable(target={}, node_count={})", executable_target(self),
                     executable_node_count(self));
}

const binding::ClassDef& compiler_class() {
  // Built once on first use by a function-local static, then returned by reference.
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "Compiler";
    d.doc = "Compiler()\n--\n\n";
    d.constructor = binding::constructor<&compiler_new>(d.doc);
    d.methods = {
        binding::method<&compiler_trace>("trace($self, function, input_specs)\n--\n\n"),
        binding::method<&compiler_capability>("capability($self, target)\n--\n\n"),
        binding::method<&compiler_capabilities>("capabilities($self)\n--\n\n"),
    };
    return d;
  }();
  return definition;
}

// `__call__` is its own binding: one C++ function has one signature.
Object executable_evaluate_call(const PyKarvelExecutable& self, TensorDict inputs) {
  return executable_evaluate(self, inputs);
}

}  // namespace

const binding::ClassDef& PyKarvelCompiler::python_class() {
  return compiler_class();
}

const binding::ClassDef& PyKarvelProgram::python_class() {
  // No constructor is set in this definition; the Programs in this file come from new_program and
  // from_outputs.
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "Program";
    d.methods = {
        binding::method<&program_jvp>("jvp($self, input_name)\n--\n\n"),
        binding::method<&program_vjp>("vjp($self, cotangent_name)\n--\n\n"),
        binding::method<&program_compile>(
            "compile($self, target=\"cpu\", device_ordinal=0)\n--\n\n"),
        binding::method<&program_lower_text>("lower_text($self)\n--\n\n"),
    };
    d.getters = {binding::getter<&program_output_shape>("output_shape"),
                 binding::getter<&program_output_shapes>("output_shapes")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&program_repr>)};
    return d;
  }();
  return definition;
}

// Each output's shape is read and discarded inside the graph's `with`, so any failure from
// node_shape surfaces before the Multi Program is created. The outputs and the graph handle are
// copied in.
Object PyKarvelProgram::from_outputs(const GraphHandle& graph,
                                     const std::vector<TraceTensor>& outputs) {
  graph->with([&](tensor_ir::TensorIr& ir) {
    for (const TraceTensor& output : outputs) ir.node_shape(output.node_id);
  });
  return binding::make_instance<PyKarvelProgram>(
      PyKarvelProgram{PyKarvelProgram::Multi{outputs, graph}});
}

const binding::ClassDef& PyKarvelExecutable::python_class() {
  static const binding::ClassDef definition = [] {
    binding::ClassDef d;
    d.name = "Executable";
    d.call = binding::call<&executable_evaluate_call>("__call__($self, inputs)\n--\n\n");
    d.methods = {binding::method<&executable_evaluate>("evaluate($self, inputs)\n--\n\n")};
    d.getters = {binding::getter<&executable_target>("target"),
                 binding::getter<&executable_node_count>("node_count")};
    d.slots = {binding::slot(Py_tp_repr, &binding::unary<&executable_repr>)};
    return d;
  }();
  return definition;
}

// Registers the three classes of this file on the given module.
void register_compiler(binding::ModuleBuilder& module) {
  module.add_class<PyKarvelCompiler>();
  module.add_class<PyKarvelProgram>();
  module.add_class<PyKarvelExecutable>();
}

}  // namespace karvel::python

namespace karvel::python {

// Registers the CPU, CUDA and MLX plan classes, then the CUDA and MLX optimizer classes, in that
// order.
void register_plan_classes(binding::ModuleBuilder& module) {
  register_cpu_plan_class(module);
  register_cuda_plan_class(module);
  register_mlx_plan_class(module);
  register_cuda_optimizer_class(module);
  register_mlx_optimizer_class(module);
}

}  // namespace karvel::python
