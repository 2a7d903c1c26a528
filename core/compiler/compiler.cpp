// The compile facade over the plan compiler and the CUDA and MLX backends.

#include "compiler/compiler.h"

#include <fmt/format.h>

#include "tensor_ir/cuda_real/library.h"
#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::compiler {

const char* const kCudaDriverMissingMessage = tensor_ir::cuda::kCudaDriverMissingMessage;

namespace {

// Always the top-level form: the region-body form changes how custom nodes
// compile, which only region plans want.
TensorExecutionPlan freeze(const TensorIr& ir, std::span<const NodeId> outputs) {
  return tensor_ir::compile_plan(ir, outputs, false).plan;
}

// The backend validates the plan itself; its refusals arrive as messages.
KarvelExecutable compile_frozen(TensorExecutionPlan plan, KarvelTarget target,
                                uint64_t device_ordinal) {
  switch (target) {
    case KarvelTarget::Cpu:
      return KarvelExecutable{KarvelExecutable::Cpu{std::move(plan)}};
    case KarvelTarget::Cuda:
      return KarvelExecutable{
          KarvelExecutable::Cuda{cuda_backend().compile_float32(std::move(plan), device_ordinal)}};
    case KarvelTarget::Mlx:
      break;
  }
  return KarvelExecutable{KarvelExecutable::Mlx{std::move(plan)}};
}

[[noreturn]] void wrong_executable(const KarvelExecutable& executable, KarvelTarget requested) {
  throw Error(fmt::format("compiler facade returned a {} executable for a {} target",
                          executable.target(), target_name(requested)));
}

bool has_float64_node(const TensorExecutionPlan& plan) {
  for (const tensor_ir::TensorNode& node : *plan.nodes) {
    if (node.dtype == tensor_ir::TensorDType::F64) return true;
  }
  return false;
}

}  // namespace

std::string_view target_name(KarvelTarget target) {
  switch (target) {
    case KarvelTarget::Cpu:
      return "cpu";
    case KarvelTarget::Cuda:
      return "cuda";
    case KarvelTarget::Mlx:
      return "mlx";
  }
  throw Panic("unknown compile target");
}

KarvelProgram KarvelProgram::make(TensorIr ir, NodeId output) {
  ir.node_shape(output);
  return KarvelProgram{std::move(ir), output};
}

KarvelMultiOutputProgram KarvelMultiOutputProgram::make(TensorIr ir, std::vector<NodeId> outputs) {
  if (outputs.empty()) throw Error("execution plan requires at least one output");
  for (NodeId id : outputs) ir.node_shape(id);
  return KarvelMultiOutputProgram{std::move(ir), std::move(outputs)};
}

TensorExecutionPlan KarvelMultiOutputProgram::freeze() const {
  return compiler::freeze(ir, outputs);
}

std::string_view KarvelExecutable::target() const {
  switch (value.index()) {
    case 0:
      return "cpu";
    case 1:
    case 2:
      return "cuda";
    default:
      return "mlx";
  }
}

const TensorExecutionPlan& KarvelExecutable::frozen_plan() const {
  if (const auto* cpu = std::get_if<Cpu>(&value)) return cpu->plan;
  if (const auto* cuda = std::get_if<Cuda>(&value)) return cuda->plan->plan();
  if (const auto* cuda = std::get_if<CudaF64>(&value)) return cuda->plan->plan();
  return std::get<Mlx>(value).plan;
}

std::vector<DynamicTensor> KarvelMultiOutputExecutable::execute(
    const TensorValueMap& inputs) const {
  if (const auto* cpu = std::get_if<KarvelExecutable::Cpu>(&executable.value)) {
    return cpu->plan.evaluate_many(inputs);
  }
  if (const auto* cuda = std::get_if<KarvelExecutable::Cuda>(&executable.value)) {
    return cuda->plan->execute_many(inputs);
  }
  if (const auto* cuda = std::get_if<KarvelExecutable::CudaF64>(&executable.value)) {
    return cuda->plan->execute_many(inputs);
  }
  throw Error(kMlxUnavailableMessage);
}

KarvelExecutable KarvelCompiler::compile_without_build_check(const KarvelProgram& program,
                                                             KarvelTarget target,
                                                             uint64_t device_ordinal) {
  return compile_frozen(freeze(program.ir, std::span<const NodeId>(&program.output, 1)), target,
                        device_ordinal);
}

KarvelMultiOutputExecutable KarvelCompiler::compile_many_without_build_check(
    const KarvelMultiOutputProgram& program, KarvelTarget target, uint64_t device_ordinal) {
  return KarvelMultiOutputExecutable{compile_frozen(program.freeze(), target, device_ordinal),
                                     program.outputs.size()};
}

KarvelMultiOutputExecutable KarvelCompiler::compile_many(const KarvelMultiOutputProgram& program,
                                                         KarvelTarget target,
                                                         uint64_t device_ordinal) {
  if (target == KarvelTarget::Mlx) {
    throw Error(fmt::format("{} target is unavailable in this build", target_name(target)));
  }
  return compile_many_without_build_check(program, target, device_ordinal);
}

KarvelMultiOutputExecutable KarvelCompiler::compile_many_checked_with_precision(
    const KarvelMultiOutputProgram& program, KarvelTarget target, uint64_t device_ordinal,
    bool float64) {
  using Kind = KarvelCompileError::Kind;
  // MLX is refused before anything is compiled.
  if (target == KarvelTarget::Mlx) {
    if (float64) {
      throw KarvelCompileError(
          Kind::Unsupported,
          "MLX has no float64 arithmetic; precision=\"float64\" is supported on the CPU and CUDA",
          "float64");
    }
    throw KarvelCompileError(
        Kind::TargetUnavailable,
        fmt::format("{} target is unavailable in this build", target_name(target)));
  }
  TensorExecutionPlan plan;
  try {
    plan = program.freeze();
  } catch (const Error& error) {
    throw KarvelCompileError(Kind::PlanCompile, error.what());
  }
  size_t count = program.outputs.size();
  if (target == KarvelTarget::Cpu) {
    return KarvelMultiOutputExecutable{KarvelExecutable{KarvelExecutable::Cpu{std::move(plan)}},
                                       count};
  }
  // Float64 only when asked for and meaningful: a node of the frozen plan
  // (after folding, not the graph it came from) computes in float64.
  bool use_float64 = float64 && has_float64_node(plan);
  CudaBackendSeam& backend = cuda_backend();
  if (auto refusal = backend.validate_plan(plan)) {
    throw KarvelCompileError(Kind::Unsupported, refusal->message, refusal->op);
  }
  if (use_float64) {
    if (auto refusal = backend.validate_float64_plan(plan)) {
      throw KarvelCompileError(Kind::Unsupported, refusal->message, refusal->op);
    }
  }
  try {
    if (use_float64) {
      return KarvelMultiOutputExecutable{
          KarvelExecutable{
              KarvelExecutable::CudaF64{backend.compile_float64(std::move(plan), device_ordinal)}},
          count};
    }
    return KarvelMultiOutputExecutable{
        KarvelExecutable{
            KarvelExecutable::Cuda{backend.compile_float32(std::move(plan), device_ordinal)}},
        count};
  } catch (const KarvelCompileError&) {
    throw;
  } catch (const Error& error) {
    throw KarvelCompileError(Kind::BackendCompile, error.what());
  }
}

SharedCudaPlan cuda_execution_plan(KarvelExecutable executable) {
  if (auto* cuda = std::get_if<KarvelExecutable::Cuda>(&executable.value)) {
    return std::move(cuda->plan);
  }
  wrong_executable(executable, KarvelTarget::Cuda);
}

MlxPlan mlx_execution_plan(KarvelExecutable executable) {
  if (auto* mlx = std::get_if<KarvelExecutable::Mlx>(&executable.value)) {
    return MlxPlan{std::move(mlx->plan), new_mlx_retained_inputs()};
  }
  wrong_executable(executable, KarvelTarget::Mlx);
}

}  // namespace karvel::compiler
