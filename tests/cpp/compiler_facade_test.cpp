// The compile facade: program checks, the CPU and MLX arms, the build check,
// the float64 decision and the mapping of CUDA failures, against a CUDA
// backend that tests control.

#include <gtest/gtest.h>

#include <set>

#include "compiler/compiler.h"
#include "compiler_test_support.h"
#include "tensor_ir/cuda_real/library.h"
#include "test_util.h"

namespace karvel::compiler {
namespace {

using karvel::testing::error_message;
using tensor_ir::TensorDType;

// A loader under which no library exists, whatever the machine has.
class EmptyLoader final : public tensor_ir::cuda::DynamicLoader {
 public:
  // Every open fails by filling the error text and returning null, so library loading fails
  // whatever is installed on the machine; close and symbol therefore never receive a real handle.
  void* open(const char*, std::string& error) override {
    error = "absent";
    return nullptr;
  }
  void close(void*) override {}
  void* symbol(void*, const char*) override { return nullptr; }
};

// x (float32) * 2 and a float64 input y + 1.
struct Fixture {
  TensorIr ir;
  NodeId x, scaled, y, shifted;
  // Both chains share one IR, so a test's choice of outputs decides which inputs the plan needs.
  // Picking scaled gives a pure float32 plan, and picking shifted keeps a float64 node.
  Fixture() {
    x = ir.input_typed("x", {2}, TensorDType::F32);
    scaled = ir.mul(x, ir.scalar_constant(2.0));
    y = ir.input_typed("y", {2}, TensorDType::F64);
    shifted = ir.add(y, ir.scalar_constant(1.0));
  }
  // The program goes through make, which checks the outputs, unlike the brace-built programs used
  // later to bypass those checks.
  KarvelMultiOutputProgram program(std::vector<NodeId> outputs) const {
    return KarvelMultiOutputProgram::make(ir, std::move(outputs));
  }
};

// Returns the KarvelCompileError thrown by the checked compile. The argument 3 is passed through,
// and the fake backend logs it as "on 3". If nothing throws, it records a non-fatal failure and
// returns an empty PlanCompile error, so the caller's expectations still run and fail.
KarvelCompileError checked_error(const KarvelMultiOutputProgram& program, KarvelTarget target,
                                 bool float64) {
  try {
    KarvelCompiler::compile_many_checked_with_precision(program, target, 3, float64);
  } catch (const KarvelCompileError& error) {
    return error;
  }
  ADD_FAILURE() << "no compile error";
  return KarvelCompileError(KarvelCompileError::Kind::PlanCompile, "");
}

TEST(CompilerFacade, ProgramsCheckTheirOutputs) {
  TensorIr ir;
  // The five inputs take ids 0 to 4, which is why 5, 7 and 9 name nodes that do not exist.
  for (int i = 0; i < 5; ++i) ir.input_typed("x" + std::to_string(i), {1}, TensorDType::F64);
  EXPECT_EQ(error_message([&] { KarvelMultiOutputProgram::make(ir, {}); }),
            "execution plan requires at least one output");
  EXPECT_EQ(error_message([&] {
              // Only 7 is reported, the first missing id in list order, even though 9 is missing
              // too.
              KarvelMultiOutputProgram::make(ir, {0, 7, 9});
            }),
            "node 7 does not exist");
  EXPECT_EQ(error_message([&] { KarvelCompiler::program(ir, 5); }), "node 5 does not exist");
  // Duplicate outputs and their order are kept exactly as given.
  EXPECT_EQ(KarvelMultiOutputProgram::make(ir, {4, 4, 0}).outputs, (std::vector<NodeId>{4, 4, 0}));
}

TEST(CompilerFacade, CpuExecutablesRepeatOutputsInPlace) {
  Fixture f;
  // Only y is fed, since none of these outputs reads x. The repeated shifted is returned at both
  // of its positions.
  auto executable =
      KarvelCompiler::compile_many(f.program({f.shifted, f.y, f.shifted}), KarvelTarget::Cpu, 0);
  EXPECT_EQ(executable.executable.target(), "cpu");
  auto values = executable.execute({{"y", DynamicTensor({2}, {1, 2})}});
  ASSERT_EQ(values.size(), 3u);
  // y = {1, 2} plus the constant 1 gives {2, 3}.
  EXPECT_EQ(values[0].data().into_vec(), (std::vector<double>{2, 3}));
  EXPECT_EQ(values[1].data().into_vec(), (std::vector<double>{1, 2}));
  EXPECT_EQ(values[2].data().into_vec(), (std::vector<double>{2, 3}));
  // The checked form ignores the float64 flag on the CPU.
  auto checked = KarvelCompiler::compile_many_checked_with_precision(f.program({f.scaled}),
                                                                     KarvelTarget::Cpu, 0, true);
  // Even with float64 requested, the CPU arm returns the Cpu alternative.
  EXPECT_TRUE(std::holds_alternative<KarvelExecutable::Cpu>(checked.executable.value));
}

TEST(CompilerFacade, MlxRoads) {
  Fixture f;
  // Without the build check the frozen plan is wrapped; running it fails.
  auto unchecked =
      KarvelCompiler::compile_many_without_build_check(f.program({f.y}), KarvelTarget::Mlx, 0);
  EXPECT_EQ(unchecked.executable.target(), "mlx");
  // rfind with position 0 returning 0 checks only that the message starts with this prefix; the
  // remainder is not pinned.
  EXPECT_EQ(error_message([&] { unchecked.execute({}); }).rfind("MLX backend is unavailable: ", 0),
            0u);
  // With the build check, the same program is rejected before any plan is wrapped.
  EXPECT_EQ(
      error_message([&] { KarvelCompiler::compile_many(f.program({f.y}), KarvelTarget::Mlx, 0); }),
      "mlx target is unavailable in this build");

  // The checked form refuses MLX before compiling: even a program whose plan
  // would not compile reports the MLX refusal.
  auto broken = KarvelMultiOutputProgram{f.ir, {}};
  // Freezing broken would fail for having no outputs, yet the MLX refusal is what comes back, so
  // the target check precedes plan compilation.
  KarvelCompileError unavailable = checked_error(broken, KarvelTarget::Mlx, false);
  EXPECT_EQ(unavailable.kind(), KarvelCompileError::Kind::TargetUnavailable);
  EXPECT_STREQ(unavailable.what(), "mlx target is unavailable in this build");
  // With float64 requested, the float64 refusal wins over the unavailable-target refusal.
  KarvelCompileError float64 = checked_error(broken, KarvelTarget::Mlx, true);
  EXPECT_EQ(float64.kind(), KarvelCompileError::Kind::Unsupported);
  EXPECT_EQ(float64.op(), "float64");
  EXPECT_STREQ(float64.what(),
               "MLX has no float64 arithmetic; precision=\"float64\" is supported on the CPU and "
               "CUDA");

  // Unwrapping the MLX executable yields its plan, whose retained input store starts with no
  // names.
  MlxPlan plan = mlx_execution_plan(unchecked.executable);
  EXPECT_TRUE(plan.retained->with([](MlxRetainedInputs& store) { return store.names(); }).empty());
  // Unwrapping an executable of another target throws a message that names both the actual and the
  // requested target.
  EXPECT_EQ(error_message([&] {
              mlx_execution_plan(KarvelCompiler::compile_without_build_check(
                  KarvelCompiler::program(f.ir, f.y), KarvelTarget::Cpu, 0));
            }),
            "compiler facade returned a cpu executable for a mlx target");
}

TEST(CompilerFacade, Float64IsChosenOnlyWhenRequestedAndPresentAfterFolding) {
  Fixture f;
  FakeBackend backend;
  ScopedCudaBackend scoped(backend);
  // Returns the variant index of the compiled executable. Per the expectations below, index 1 is
  // the float32 CUDA plan and index 2 is CudaF64.
  auto kind = [&](std::vector<NodeId> outputs, bool float64) {
    return KarvelCompiler::compile_many_checked_with_precision(f.program(outputs),
                                                               KarvelTarget::Cuda, 3, float64)
        .executable.value.index();
  };
  EXPECT_EQ(kind({f.scaled}, true), 1u);    // all float32: an ordinary float32 plan
  EXPECT_EQ(kind({f.shifted}, true), 2u);   // a float64 node survives: CudaF64
  EXPECT_EQ(kind({f.shifted}, false), 1u);  // not requested: float32
  // Every compile calls validate first. validate_float64 and compile_float64 appear only in the
  // second case, where float64 is requested and a float64 node exists. The first case asked for
  // float64 but had none, so it went straight to compile_float32.
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"validate", "compile_float32 on 3", "validate",
                                                     "validate_float64", "compile_float64 on 3",
                                                     "validate", "compile_float32 on 3"}));

  // A float64 value that folding turns into a float32 constant does not count.
  TensorIr folded;
  NodeId x = folded.input_typed("x", {2}, TensorDType::F32);
  NodeId constant =
      folded.cast(folded.cast(folded.scalar_constant(2.0), TensorDType::F64), TensorDType::F32);
  // constant - 1 is the inner cast to F64, proving the IR held a float64 node before freezing.
  ASSERT_EQ(folded.node_dtype(constant - 1), TensorDType::F64);
  NodeId out = folded.mul(x, constant);
  auto program = KarvelMultiOutputProgram::make(folded, {out});
  TensorExecutionPlan frozen = program.freeze();
  // Folding leaves no F64 node in the frozen plan, so the float64 request below still yields the
  // float32 plan at index 1.
  for (const auto& node : *frozen.nodes) ASSERT_NE(node.dtype, TensorDType::F64);
  EXPECT_EQ(
      KarvelCompiler::compile_many_checked_with_precision(program, KarvelTarget::Cuda, 0, true)
          .executable.value.index(),
      1u);
}

TEST(CompilerFacade, CudaFailuresKeepTheirKinds) {
  Fixture f;
  FakeBackend backend;
  ScopedCudaBackend scoped(backend);
  // The refusal is raised on the float64 path. Its op and message are kept, and its kind becomes
  // Unsupported, even though the op is named float32.
  backend.float64_refusal = CudaRefusal{"float32", "float32 node refused"};
  KarvelCompileError refused =
      checked_error(f.program({f.shifted, f.scaled}), KarvelTarget::Cuda, true);
  EXPECT_EQ(refused.kind(), KarvelCompileError::Kind::Unsupported);
  EXPECT_EQ(refused.op(), "float32");
  EXPECT_STREQ(refused.what(), "float32 node refused");

  // Setting a refusal on the ordinary validate path gives the same Unsupported mapping for a
  // float32 compile.
  backend.refusal = CudaRefusal{"While", "loop refused"};
  KarvelCompileError loop = checked_error(f.program({f.scaled}), KarvelTarget::Cuda, false);
  EXPECT_EQ(loop.kind(), KarvelCompileError::Kind::Unsupported);
  EXPECT_EQ(loop.op(), "While");

  // The refusal is cleared so compilation is reached; a compile failure then maps to
  // BackendCompile with its message unchanged.
  backend.refusal.reset();
  backend.compile_failure = "failed to load CUDA device program: boom";
  KarvelCompileError failed = checked_error(f.program({f.scaled}), KarvelTarget::Cuda, false);
  EXPECT_EQ(failed.kind(), KarvelCompileError::Kind::BackendCompile);
  EXPECT_STREQ(failed.what(), "failed to load CUDA device program: boom");
  // Without the build check the message arrives as it is.
  EXPECT_EQ(error_message([&] {
              // The unchecked path rethrows the backend's message without wrapping it in a
              // KarvelCompileError kind.
              KarvelCompiler::compile_without_build_check(KarvelCompiler::program(f.ir, f.scaled),
                                                          KarvelTarget::Cuda, 0);
            }),
            "failed to load CUDA device program: boom");

  // A program made without its checks, so that the plan compiler refuses it.
  KarvelCompileError plan =
      checked_error(KarvelMultiOutputProgram{f.ir, {}}, KarvelTarget::Cuda, false);
  // A program built by braces skips make's check, so the same complaint surfaces from the plan
  // compiler and maps to PlanCompile.
  EXPECT_EQ(plan.kind(), KarvelCompileError::Kind::PlanCompile);
  EXPECT_STREQ(plan.what(), "execution plan requires at least one output");
}

TEST(CompilerFacade, CudaExecutablesRunAndUnwrap) {
  Fixture f;
  FakeBackend backend;
  ScopedCudaBackend scoped(backend);
  auto executable = KarvelCompiler::compile_many_without_build_check(
      f.program({f.shifted, f.shifted}), KarvelTarget::Cuda, 1);
  EXPECT_EQ(executable.executable.target(), "cuda");
  // Both positions of the repeated output are returned.
  EXPECT_EQ(executable.execute({{"y", DynamicTensor({2}, {0, 1})}}).size(), 2u);
  EXPECT_NE(cuda_execution_plan(executable.executable), nullptr);

  auto f64 = KarvelCompiler::compile_many_checked_with_precision(f.program({f.shifted}),
                                                                 KarvelTarget::Cuda, 0, true);
  // The float64 request produced the CudaF64 alternative, so unwrapping it as the plain CUDA plan
  // throws, even though both are cuda targets.
  EXPECT_EQ(error_message([&] { cuda_execution_plan(f64.executable); }),
            "compiler facade returned a cuda executable for a cuda target");
  EXPECT_EQ(error_message([&] {
              cuda_execution_plan(KarvelCompiler::compile_without_build_check(
                  KarvelCompiler::program(f.ir, f.y), KarvelTarget::Cpu, 0));
            }),
            "compiler facade returned a cpu executable for a cuda target");
}

TEST(CompilerFacade, BuiltInCudaArmStopsAtTheDriverCheck) {
  Fixture f;
  EmptyLoader loader;
  // No ScopedCudaBackend is installed, so the built-in CUDA backend runs and loads libraries
  // through EmptyLoader until the scope ends.
  tensor_ir::cuda::ScopedDynamicLoader scoped(loader);
  EXPECT_EQ(error_message([&] {
              KarvelCompiler::compile_without_build_check(KarvelCompiler::program(f.ir, f.scaled),
                                                          KarvelTarget::Cuda, 0);
            }),
            kCudaDriverMissingMessage);
  // The checked path maps the missing driver to BackendCompile and keeps its message.
  KarvelCompileError error = checked_error(f.program({f.scaled}), KarvelTarget::Cuda, false);
  EXPECT_EQ(error.kind(), KarvelCompileError::Kind::BackendCompile);
  EXPECT_STREQ(error.what(), kCudaDriverMissingMessage);
}

TEST(CompilerFacade, BuiltInDataParallelChecksOrdinalsBeforeTheDriver) {
  Fixture f;
  EmptyLoader loader;
  tensor_ir::cuda::ScopedDynamicLoader scoped(loader);
  auto compile = [&](std::vector<uint64_t> ordinals) {
    return error_message([&] {
      // compile_data_parallel is called directly on the built-in backend, bypassing the facade.
      cuda_backend().compile_data_parallel(KarvelMultiOutputProgram::make(f.ir, {f.y}).freeze(),
                                           ordinals);
    });
  };
  // Ordinals are checked before any driver load: one ordinal is too few, and {1, 0, 1} repeats 1.
  // Only {0, 1} passes both checks and then fails on the absent driver.
  EXPECT_EQ(compile({0}), "CUDA data-parallel execution requires at least two device ordinals");
  EXPECT_EQ(compile({1, 0, 1}), "CUDA data-parallel device ordinals must be unique");
  EXPECT_EQ(compile({0, 1}), kCudaDriverMissingMessage);
}

}  // namespace
}  // namespace karvel::compiler
