// The value-and-gradient program of a traced scalar loss: its checks in
// order, its output layout, and its values on the CPU against closed forms.

#include <gtest/gtest.h>

#include "compiler/value_and_grad.h"
#include "compiler_test_support.h"
#include "tensor_ir/cuda_real/library.h"
#include "test_util.h"

namespace karvel::compiler {
namespace {

using karvel::testing::error_message;
using tensor_ir::TensorDType;
using tensor_trace::TensorTraceGraph;
using tensor_trace::TensorTraceResult;
using tensor_trace::TraceTensor;

// loss = sum(x * w) + b * b, with an unused input u and a bool input m.
struct Loss {
  TensorTraceGraph graph;
  TensorTraceResult result;
  Loss() {
    TraceTensor x = graph.add_input("x", {3}, TensorDType::F64);
    TraceTensor w = graph.add_input("w", {3}, TensorDType::F64);
    TraceTensor b = graph.add_input("b", {}, TensorDType::F64);
    graph.add_input("u", {2}, TensorDType::F64);
    graph.add_input("m", {2}, TensorDType::Bool);
    TraceTensor product = TraceTensor::sum_tensor(TraceTensor::binary(x, w, "mul"), std::nullopt);
    TraceTensor loss = TraceTensor::binary(product, TraceTensor::binary(b, b, "mul"), "add");
    result = TensorTraceResult{loss, graph.graph};
  }
};

TEST(ValueAndGradProgram, ChecksInOrder) {
  Loss loss;
  auto build = [&](std::vector<std::string> names) {
    return error_message([&] { build_cuda_scalar_value_and_grad_program(loss.result, names); });
  };
  EXPECT_EQ(build({}), "CUDA value-and-grad requires at least one parameter name");
  EXPECT_EQ(build({"w", "b", "w"}), "duplicate parameter name \"w\"");
  EXPECT_EQ(build({"m"}),
            "cannot differentiate with respect to bool input \"m\"; bool values have no tangent");
  EXPECT_EQ(build({"z"}), "parameter \"z\" is not declared in the loss trace");
  TensorTraceResult vector{loss.graph.existing_input("w"), loss.graph.graph};
  EXPECT_EQ(error_message([&] { build_cuda_scalar_value_and_grad_program(vector, {}); }),
            "CUDA value-and-grad requires at least one parameter name");
  EXPECT_EQ(error_message([&] { build_cuda_scalar_value_and_grad_program(vector, {"w"}); }),
            "CUDA value-and-grad requires a scalar output, got shape [3]");
  EXPECT_EQ(error_message([&] { compile_mlx_scalar_value_and_grad(vector, {"w"}); }),
            "MLX value-and-grad requires a scalar output, got shape [3]");
}

TEST(ValueAndGradProgram, OutputsAreTheLossThenEachGradientInTheCallersOrder) {
  Loss loss;
  auto [program, names] = build_cuda_scalar_value_and_grad_program(loss.result, {"w", "b", "u"});
  EXPECT_EQ(names, (std::vector<std::string>{"w", "b", "u"}));
  ASSERT_EQ(program.outputs.size(), 4u);
  EXPECT_TRUE(program.ir.input_nodes->count(kLossCotangentName));

  auto executable = KarvelCompiler::compile_many(program, KarvelTarget::Cpu, 0);
  auto values = executable.execute({{"x", DynamicTensor({3}, {1, 2, 3})},
                                    {"w", DynamicTensor({3}, {4, 5, 6})},
                                    {"b", DynamicTensor({}, {3})},
                                    {"u", DynamicTensor({2}, {0, 0})},
                                    {kLossCotangentName, DynamicTensor({}, {1.0})}});
  EXPECT_EQ(values[0].data().into_vec(), (std::vector<double>{32.0 + 9.0}));
  EXPECT_EQ(values[1].data().into_vec(), (std::vector<double>{1, 2, 3}));  // d/dw = x
  EXPECT_EQ(values[2].data().into_vec(), (std::vector<double>{6}));        // d/db = 2b
  EXPECT_EQ(values[3].data().into_vec(), (std::vector<double>{0, 0}));     // unused: zeros

  auto [first, named] = value_and_named_outputs({7, 8, 9}, {"w", "b", "extra"});
  EXPECT_EQ(first, 7u);
  EXPECT_EQ(named, (GradientNodes{{"b", 9}, {"w", 8}}));  // pairing stops at the shorter list
}

TEST(ValueAndGradProgram, CompiledRoadsEndAtTheirBackends) {
  Loss loss;
  MlxBatchValueAndGradPlan mlx = compile_mlx_scalar_value_and_grad(loss.result, {"w"});
  EXPECT_EQ(mlx.gradients.size(), 1u);
  TensorValueMap inputs{{kMlxLossCotangentName, DynamicTensor({}, {5.0})}};
  EXPECT_EQ(error_message([&] {
              execute_mlx_value_and_grad_plan(mlx, inputs);
            }).rfind("MLX backend is unavailable: ", 0),
            0u);
  EXPECT_EQ(inputs.at(kMlxLossCotangentName).data()[0], 1.0);  // the seed replaced the caller's

  class EmptyLoader final : public tensor_ir::cuda::DynamicLoader {
    void* open(const char*, std::string&) override { return nullptr; }
    void close(void*) override {}
    void* symbol(void*, const char*) override { return nullptr; }
  } loader;
  tensor_ir::cuda::ScopedDynamicLoader scoped(loader);
  EXPECT_EQ(error_message([&] { compile_cuda_scalar_value_and_grad(loss.result, {"w"}, 0); }),
            kCudaDriverMissingMessage);
}

// The gradient map names nodes of the compiled plan, not of the traced graph:
// pruning renumbers them, and an optimizer addresses the plan's nodes.
TEST(ValueAndGradProgram, GradientMapNamesCompiledPlanOutputs) {
  Loss loss;
  FakeBackend backend;
  ScopedCudaBackend scoped(backend);
  CudaBatchValueAndGradPlan compiled =
      compile_cuda_scalar_value_and_grad(loss.result, {"w", "b"}, 2);
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"compile_float32 on 2"}));
  const TensorExecutionPlan& plan = compiled.plan.plan();
  ASSERT_EQ(plan.output_node_ids.size(), 3u);
  EXPECT_EQ(compiled.loss, plan.output_node_ids[0]);
  EXPECT_EQ(compiled.gradients,
            (GradientNodes{{"b", plan.output_node_ids[2]}, {"w", plan.output_node_ids[1]}}));
  // Evaluated through the plan, each id holds its parameter's gradient.
  TensorValueMap inputs{{"x", DynamicTensor({3}, {1, 2, 3})},
                        {"w", DynamicTensor({3}, {4, 5, 6})},
                        {"b", DynamicTensor({}, {3})},
                        {kLossCotangentName, DynamicTensor({}, {1.0})}};
  std::vector<DynamicTensor> values = plan.evaluate_many(inputs);
  auto value_of = [&](NodeId id) {
    for (size_t i = 0; i < plan.output_node_ids.size(); ++i) {
      if (plan.output_node_ids[i] == id) return values[i].data().into_vec();
    }
    return std::vector<double>{};
  };
  EXPECT_EQ(value_of(compiled.gradients.at("w")), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(value_of(compiled.gradients.at("b")), (std::vector<double>{6}));
  // The traced derivative graph is larger than the pruned plan.
  auto [program, names] = build_cuda_scalar_value_and_grad_program(loss.result, {"w", "b"});
  EXPECT_GT(program.ir.node_count(), plan.node_count());
}

}  // namespace
}  // namespace karvel::compiler
