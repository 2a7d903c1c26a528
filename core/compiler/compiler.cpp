// The CPU and MLX arms of the compile facade over the plan compiler, and the
// driver check that every CUDA compile meets first.

#include "compiler/compiler.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "tensor_ir/host_storage/dynamic_tensor.h"

namespace karvel::compiler {

const char* const kCudaDriverMissingMessage =
    "CUDA driver library is unavailable. Install an NVIDIA driver that provides libcuda.so to "
    "use device=\"cuda\"";

namespace {

constexpr const char* kMlxUnavailable =
    "MLX backend is unavailable: build karvel on macOS with its MLX option enabled to run MLX "
    "plans";

TensorExecutionPlan freeze(const TensorIr& ir, std::span<const NodeId> outputs) {
  return tensor_ir::compile_plan(ir, outputs, false).plan;
}

// The CUDA backend opens the driver by file name at run time; without it no
// CUDA plan can be made.
[[noreturn]] void compile_cuda(const TensorExecutionPlan&, uint64_t) {
  void* driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!driver) driver = dlopen("libcuda.so", RTLD_LAZY | RTLD_LOCAL);
  if (!driver) throw Error(kCudaDriverMissingMessage);
  dlclose(driver);
  throw Error("the CUDA backend is not available in this build");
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
  return "?";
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

std::vector<tensor_ir::DynamicTensor> KarvelMultiOutputExecutable::execute(
    const tensor_ir::TensorValueMap& inputs) const {
  if (const auto* cpu = std::get_if<KarvelExecutable::Cpu>(&executable.value)) {
    return cpu->plan.evaluate_many(inputs);
  }
  if (std::holds_alternative<KarvelExecutable::Mlx>(executable.value)) throw Error(kMlxUnavailable);
  throw Error("the CUDA backend is not available in this build");
}

size_t KarvelMultiOutputExecutable::node_count() const {
  if (const auto* cpu = std::get_if<KarvelExecutable::Cpu>(&executable.value)) {
    return cpu->plan.node_count();
  }
  if (const auto* mlx = std::get_if<KarvelExecutable::Mlx>(&executable.value)) {
    return mlx->plan.node_count();
  }
  return 0;
}

KarvelExecutable KarvelCompiler::compile_without_build_check(const KarvelProgram& program,
                                                             KarvelTarget target,
                                                             uint64_t device_ordinal) {
  TensorExecutionPlan plan = freeze(program.ir, std::span<const NodeId>(&program.output, 1));
  switch (target) {
    case KarvelTarget::Cpu:
      return KarvelExecutable{KarvelExecutable::Cpu{std::move(plan)}};
    case KarvelTarget::Cuda:
      compile_cuda(plan, device_ordinal);
    case KarvelTarget::Mlx:
      break;
  }
  return KarvelExecutable{KarvelExecutable::Mlx{std::move(plan)}};
}

KarvelMultiOutputExecutable KarvelCompiler::compile_many_without_build_check(
    const KarvelMultiOutputProgram& program, KarvelTarget target, uint64_t device_ordinal) {
  TensorExecutionPlan plan = program.freeze();
  size_t count = program.outputs.size();
  switch (target) {
    case KarvelTarget::Cpu:
      return KarvelMultiOutputExecutable{KarvelExecutable{KarvelExecutable::Cpu{std::move(plan)}},
                                         count};
    case KarvelTarget::Cuda:
      compile_cuda(plan, device_ordinal);
    case KarvelTarget::Mlx:
      break;
  }
  return KarvelMultiOutputExecutable{KarvelExecutable{KarvelExecutable::Mlx{std::move(plan)}},
                                     count};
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
  TensorExecutionPlan plan = [&] {
    try {
      return program.freeze();
    } catch (const KarvelCompileError&) {
      throw;
    } catch (const Error& error) {
      throw KarvelCompileError(Kind::PlanCompile, error.what());
    }
  }();
  if (target == KarvelTarget::Cpu) {
    return KarvelMultiOutputExecutable{KarvelExecutable{KarvelExecutable::Cpu{std::move(plan)}},
                                       program.outputs.size()};
  }
  try {
    compile_cuda(plan, device_ordinal);
  } catch (const Error& error) {
    throw KarvelCompileError(Kind::BackendCompile, error.what());
  }
}

}  // namespace karvel::compiler
