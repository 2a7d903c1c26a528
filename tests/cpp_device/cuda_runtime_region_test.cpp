// Region runs of a plan (the road of Cond branches and primary plans) with
// bindings to buffers of an enclosing run, and the failures of the plan-level
// read-backs, copies and synchronisation.

#include "cuda_runtime_support.h"

#include "support/error.h"
#include "tensor_ir/cuda_real/driver.h"

namespace karvel::cuda_runtime_testing {
namespace {

using ::karvel::testing::error_message;
using ::karvel::testing::plan_over;
using tensor_ir::cuda::cuda_error_text;
using tensor_ir::cuda::CudaBindings;
using tensor_ir::cuda::DeviceBuffer;
namespace cuda = tensor_ir::cuda;

std::string driver_text(int status) {
  return cuda_error_text(static_cast<cuda_api::CUresult>(status));
}

DeviceBuffer<float> device_values(const CudaExecutionPlan<float>& on, std::vector<float> values) {
  cuda::CudaBufferPool<float> scratch;
  DeviceBuffer<float> buffer = cuda::take_cuda_buffer(on.stream, scratch, values.size(), 0);
  EXPECT_EQ(cuda::copy_host_to_device(*on.stream, buffer, values.data(), values.size()),
            cuda_api::CUDA_SUCCESS);
  return buffer;
}

std::vector<float> host_values(const CudaExecutionPlan<float>& on, const DeviceBuffer<float>& b) {
  std::vector<float> values;
  EXPECT_EQ(cuda::copy_device_to_host(*on.stream, b, values), cuda_api::CUDA_SUCCESS);
  return values;
}

using CudaRuntimeRegions = CudaRuntimeTest;

TEST_F(CudaRuntimeRegions, BranchOutputsAreWrittenIntoTheGivenBuffer) {
  TensorIr parent_graph;
  NodeId p = parent_graph.input_typed("p", {1}, TensorDType::F32);
  CudaExecutionPlan<float> parent = compile<float>(plan_over(parent_graph, {p}));

  TensorIr g;
  NodeId a = g.input_typed("a", {2}, TensorDType::F32);
  NodeId b = g.input_typed("b", {3}, TensorDType::F32);
  NodeId k = g.constant(std::make_shared<const DynamicTensor>(DynamicTensor::from_f32({2}, {7, 8})),
                        false);
  NodeId product = g.mul(g.mul(a, a), k);
  auto region = [&](NodeId output) {
    return CudaBackend{0}.compile_in_context<float>(plan_over(g, {output}), &parent.context);
  };
  CudaExecutionPlan<float> computed = region(product);
  CudaExecutionPlan<float> captured = region(a);
  CudaExecutionPlan<float> constant = region(k);
  EXPECT_FALSE(computed.fused_elementwise);

  DeviceBuffer<float> bound_a = device_values(parent, {2, 3});
  DeviceBuffer<float> bound_b = device_values(parent, {1, 1, 1});
  CudaBindings<float> bindings{{"a", &bound_a}, {"b", &bound_b}};
  for (int run = 0; run < 2; ++run) {
    DeviceBuffer<float> out = device_values(parent, {0, 0});
    const cuda_api::CUdeviceptr given = out.device_ptr();
    DeviceBuffer<float> result = computed.execute_region(bindings, std::move(out));
    EXPECT_EQ(result.device_ptr(), given);  // written in place
    EXPECT_EQ(host_values(parent, result), (std::vector<float>{28, 72}));

    DeviceBuffer<float> copy = captured.execute_region(bindings, device_values(parent, {0, 0}));
    EXPECT_EQ(host_values(parent, copy), (std::vector<float>{2, 3}));
    EXPECT_NE(copy.device_ptr(), bound_a.device_ptr());

    DeviceBuffer<float> k_out = constant.execute_region(bindings, device_values(parent, {0, 0}));
    EXPECT_EQ(host_values(parent, k_out), (std::vector<float>{7, 8}));
  }
  EXPECT_EQ(constant.constant_uploads->load(), 1u);
  EXPECT_EQ(host_values(parent, bound_a), (std::vector<float>{2, 3}));

  // Binding errors come before any node runs.
  CudaBindings<float> partial{{"a", &bound_a}};
  EXPECT_EQ(error_message([&] {
              computed.execute_region(partial, device_values(parent, {0, 0}));
            }),
            "CUDA Cond region capture \"b\" is not bound");
  CudaBindings<float> short_b{{"a", &bound_a}, {"b", &bound_a}};
  EXPECT_EQ(error_message([&] {
              computed.execute_region(short_b, device_values(parent, {0, 0}));
            }),
            "CUDA Cond region capture \"b\" has 2 elements, expected shape [3]");
  EXPECT_EQ(error_message([&] {
              computed.execute_region({}, device_values(parent, {0, 0}));
            }),
            "missing input \"a\"");
  karvel_emu_inject_failure("cuMemcpyDtoDAsync_v2", 1, 1);
  EXPECT_EQ(error_message([&] {
              captured.execute_region(bindings, device_values(parent, {0, 0}));
            }),
            fmt::format("failed to bind CUDA region capture \"a\": {}", driver_text(1)));
  // Calls 1 and 2 bind the region's two inputs; the third copies the constant.
  karvel_emu_inject_failure("cuMemcpyDtoDAsync_v2", 3, 1);
  EXPECT_EQ(error_message([&] {
              constant.execute_region(bindings, device_values(parent, {0, 0}));
            }),
            fmt::format("failed to copy the CUDA Cond region constant output: {}", driver_text(1)));
  EXPECT_EQ(host_values(parent, computed.execute_region(bindings, device_values(parent, {0, 0}))),
            (std::vector<float>{28, 72}));
  EXPECT_THROW(computed.state->with([](auto&) -> int { throw Panic("poisoned by the test"); }),
               Panic);
  EXPECT_EQ(error_message([&] {
              computed.execute_region(bindings, device_values(parent, {0, 0}));
            }),
            "CUDA Cond region state lock is poisoned");
  (void)b;
}

TEST_F(CudaRuntimeRegions, ReadbackCopyAndSynchronisationFailures) {
  TensorIr g;
  NodeId x = g.input_typed("x", {3}, TensorDType::F32);
  NodeId y = g.input_typed("y", {3}, TensorDType::F32);
  NodeId loss = g.sum(g.mul(x, y));
  NodeId grad = g.exp(y);
  TensorExecutionPlan plan = plan_over(g, {loss, grad});
  TensorValueMap inputs = table_inputs(plan);
  CudaExecutionPlan<float> device = compile<float>(plan);
  CudaExecutionPlan<float> other = compile<float>(plan);
  CudaNameSet retained{"x"};
  device.execute_retaining_without_output(inputs, retained);
  other.execute_retaining_without_output(inputs, retained);
  struct Case {
    const char* entry;
    std::function<void()> run;
    std::string message;
  };
  const Case cases[] = {
      {"cuMemcpyDtoHAsync_v2", [&] { device.execute_many(inputs); },
       fmt::format("failed to copy CUDA multi-output node {}: {}", loss, driver_text(1))},
      {"cuMemcpyDtoHAsync_v2", [&] { device.retained_input_to_host("x"); },
       fmt::format("failed to copy CUDA input \"x\" to host: {}", driver_text(1))},
      {"cuMemcpyDtoHAsync_v2", [&] { device.computed_node_to_host(grad); },
       fmt::format("failed to copy CUDA node {} to host: {}", grad, driver_text(1))},
      {"cuMemcpyDtoDAsync_v2", [&] { device.sync_retained_input_to("x", other, "x"); },
       fmt::format("failed to synchronize CUDA input \"x\" to \"x\": {}", driver_text(1))},
      {"cuStreamSynchronize", [&] { device.synchronize(); },
       fmt::format("failed to synchronize CUDA execution plan: {}", driver_text(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    device.execute_retaining_without_output(inputs, retained);
    karvel_emu_inject_failure(c.entry, 1, 1);
    EXPECT_EQ(error_message(c.run), c.message);
    EXPECT_EQ(error_message(c.run), "<no error>");
  }

  // The primary plan's output comes straight from the driver on every call.
  device.execute_primary_retaining(inputs, retained);
  long long before = allocations();
  device.execute_primary_retaining(inputs, retained);
  EXPECT_EQ(allocations() - before, 1);
  karvel_emu_inject_failure("cuMemAllocAsync", 1, 2);
  EXPECT_EQ(error_message([&] { device.execute_primary_retaining(inputs, retained); }),
            fmt::format("failed to allocate CUDA primary output: {}", driver_text(2)));
  karvel_emu_inject_failure("cuMemcpyDtoHAsync_v2", 1, 1);
  EXPECT_EQ(error_message([&] { device.execute_primary_retaining(inputs, retained); }),
            fmt::format("failed to copy CUDA primary output: {}", driver_text(1)));
  EXPECT_EQ(device.execute_primary_retaining(inputs, retained).storage().to_vec(),
            plan.evaluate(inputs).storage().to_vec());
}

TEST_F(CudaRuntimeRegions, CondBranchesCompileInTheParentContext) {
  TensorIr branch;
  NodeId v = branch.input_typed("v", {2}, TensorDType::F32);
  TensorExecutionPlan doubled = plan_over(branch, {branch.add(v, v)});
  TensorExecutionPlan negated = plan_over(branch, {branch.sub(v, branch.add(v, v))});
  TensorIr g;
  NodeId x = g.input_typed("x", {2}, TensorDType::F32);
  NodeId predicate = g.input_typed("p", {}, TensorDType::F32);
  NodeId cond = g.cond_with_captures(
      predicate, tensor_ir::TensorCondExecutionPlan::create(doubled, negated), {{"v", x}});
  TensorExecutionPlan plan = plan_over(g, {cond});
  CudaExecutionPlan<float> device = compile<float>(plan);
  ASSERT_EQ(device.cond_branches.size(), 1u);
  const auto& branches = device.cond_branches.at(cond);
  EXPECT_EQ(branches.on_true.context, device.context);
  EXPECT_EQ(branches.on_false.context, device.context);
  EXPECT_NE(branches.on_true.state, branches.on_false.state);
  // Clones share the compiled branches' states.
  CudaExecutionPlan<float> clone = device;
  EXPECT_EQ(clone.cond_branches.at(cond).on_true.state, branches.on_true.state);
  // The second module load is the true branch's.
  karvel_emu_inject_failure("cuModuleLoadDataEx", 2, 218);
  EXPECT_EQ(error_message([&] { compile<float>(plan); }),
            fmt::format("CUDA Cond node {} region cannot lower: failed to load CUDA device "
                        "program: {}",
                        cond, driver_text(218)));
}

}  // namespace
}  // namespace karvel::cuda_runtime_testing
