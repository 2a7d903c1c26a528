// Compiling trace graphs through the compile facade: snapshots, program
// checks, the CPU arm and the refusals of the targets this build lacks.

#include <gtest/gtest.h>

#include "compiler/compiler.h"
#include "tensor_trace/tensor_trace.h"
#include "test_util.h"

namespace karvel::tensor_trace {
namespace {

using compiler::KarvelCompileError;
using compiler::KarvelCompiler;
using compiler::KarvelMultiOutputProgram;
using compiler::KarvelTarget;
using karvel::testing::error_message;
using tensor_ir::DynamicTensor;

// Five inputs take node ids 0 to 4, so ids 5, 7 and 9 name no node.
TEST(TraceCompile, ProgramChecksOutputs) {
  TensorTraceGraph graph;
  for (int i = 0; i < 5; ++i) graph.add_input("x" + std::to_string(i), {1}, TensorDType::F64);
  EXPECT_EQ(error_message([&] { TensorTraceGraph::into_multi_output_program(graph.graph, {}); }),
            "execution plan requires at least one output");
  // The message names 7, the first missing id in the list, not 9.
  EXPECT_EQ(error_message([&] {
              TensorTraceGraph::into_multi_output_program(graph.graph, {0, 7, 9});
            }),
            "node 7 does not exist");
  EXPECT_EQ(error_message([&] { graph.compile_cpu_plan(5); }), "node 5 does not exist");
}

TEST(TraceCompile, CpuPlansSnapshotTheGraphAndRepeatOutputs) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2}, TensorDType::F64);
  TraceTensor y = TraceTensor::scalar_binary(x, "mul", 3.0);
  // Not reachable from `y`, so the compiled plan leaves it out and has fewer nodes than the graph.
  TraceTensor unused = TraceTensor::binary(x, x, "mul");
  tensor_ir::TensorExecutionPlan plan = graph.compile_cpu_plan(y.node_id);
  EXPECT_LT(plan.node_count(), graph.node_count());
  TraceTensor::scalar_binary(y, "add", 1.0);  // appended after compiling
  // The plan still computes 3 * x = {3, 6}, unaffected by the node appended after compiling.
  EXPECT_EQ(plan.evaluate({{"x", DynamicTensor({2}, {1, 2})}}).data().into_vec(),
            (std::vector<double>{3, 6}));

  // `y` is requested twice. Each requested position gets its own result: position 2 repeats `y`
  // and position 1 is the input itself.
  KarvelMultiOutputProgram program =
      TensorTraceGraph::into_multi_output_program(graph.graph, {y.node_id, x.node_id, y.node_id});
  auto executable = KarvelCompiler::compile_many(program, KarvelTarget::Cpu, 0);
  std::vector<DynamicTensor> values = executable.execute({{"x", DynamicTensor({2}, {1, 2})}});
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[2].data().into_vec(), (std::vector<double>{3, 6}));
  EXPECT_EQ(values[1].data().into_vec(), (std::vector<double>{1, 2}));
  // Running with no bindings fails and names the missing input.
  EXPECT_EQ(error_message([&] { executable.execute({}); }), "missing input \"x\"");
  (void)unused;
}

TEST(TraceCompile, MlxAndCudaRefusals) {
  TensorTraceGraph graph;
  TraceTensor x = graph.add_input("x", {2}, TensorDType::F64);
  KarvelMultiOutputProgram program =
      TensorTraceGraph::into_multi_output_program(graph.graph, {x.node_id});
  EXPECT_EQ(error_message([&] { KarvelCompiler::compile_many(program, KarvelTarget::Mlx, 0); }),
            "mlx target is unavailable in this build");
  try {
    // Asking MLX for float64 precision is refused with kind Unsupported, naming "float64" as the
    // operation.
    KarvelCompiler::compile_many_checked_with_precision(program, KarvelTarget::Mlx, 0, true);
    FAIL();
  } catch (const KarvelCompileError& error) {
    EXPECT_EQ(error.kind(), KarvelCompileError::Kind::Unsupported);
    EXPECT_EQ(error.op(), "float64");
  }
  // The float64 flag plays no part on the CPU.
  auto cpu =
      KarvelCompiler::compile_many_checked_with_precision(program, KarvelTarget::Cpu, 0, true);
  EXPECT_EQ(cpu.executable.target(), "cpu");
  // The MLX plan is built; every run fails.
  auto mlx = KarvelCompiler::compile_many_without_build_check(program, KarvelTarget::Mlx, 0);
  EXPECT_EQ(mlx.executable.target(), "mlx");
  // rfind from position 0 returns 0 only when the message starts with the given prefix.
  EXPECT_EQ(error_message([&] { mlx.execute({}); }).rfind("MLX backend is unavailable: ", 0), 0u);
  // The plan holds only the input node.
  EXPECT_EQ(graph.compile_mlx_plan(x.node_id).node_count(), 1u);
  EXPECT_EQ(error_message([&] { graph.compile_executable(x.node_id, KarvelTarget::Cuda, 0); }),
            compiler::kCudaDriverMissingMessage);
}

}  // namespace
}  // namespace karvel::tensor_trace
